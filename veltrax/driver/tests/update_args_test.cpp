// The values of `task update` turned into the update a source is asked to
// make: what each flag becomes, and which refusal of several is reported.
#include "veltrax/driver/update_args.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace veltrax::driver::update_args_test {

namespace fs = std::filesystem;

// The native id "T-1" is what each dependency edge must start at. The source "work" is shared with
// one of the targets below, which lets the test cover a dependency inside the task's own source.
const QualifiedId kUpdated{"work", "T-1"};

// "<kind>: <message>", or "built".
std::string outcome(const std::expected<api::TaskUpdate, Failure>& built) {
  return built ? "built" : built.error().kind + ": " + built.error().message;
}

TEST(ParseMetadataArgument, SplitsAtTheFirstEqualsAndRefusesWhatIsNotKeyAndJson) {
  // The first "=" is at index 9, so the key is team.note and the rest, "a=b" with its quotes, is
  // read as one JSON string that keeps its own "=".
  const auto entry = parse_metadata_argument(R"(team.note="a=b")");
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->first.str(), "team.note");
  EXPECT_EQ(entry->second, nlohmann::json("a=b"));

  // The rows follow the order of the parser's checks: no "=" at all, then a key that is refused,
  // then a value that is not JSON.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"team.note",
       "invalid-metadata-key: --metadata team.note: that is not KEY=JSON\nnext: write it as "
       "--metadata myapp.key='\"value\"'."},
      {"veltrax.x=1",
       "invalid-metadata-key: --metadata veltrax.x=1: the metadata key \"veltrax.x\" is in the "
       "`veltrax.` namespace, which this product owns and keeps in step itself; next: name the "
       "key under a namespace of your own"},
      {"team.note=bare",
       "invalid-metadata-value: --metadata team.note=bare: the value is not JSON: "},
  };
  for (const auto& [text, expected] : refusals) {
    const auto refused = parse_metadata_argument(text);
    ASSERT_FALSE(refused) << text;
    const std::string got = refused.error().kind + ": " + refused.error().message;
    // The JSON reader's own description of the fault is its own.
    EXPECT_EQ(got.substr(0, expected.size()), expected) << text;
  }
  // The prefix comparison above stops where the JSON reader's text begins, so the advice that
  // follows that text is checked here by its ending.
  const auto value = parse_metadata_argument("team.note=bare");
  EXPECT_TRUE(value.error().message.ends_with(
      "\nnext: pass exactly one JSON value — quote a string as '\"text\"'."));
}

TEST(BuildTaskUpdate, NamesEveryFieldItsFlagsGive) {
  const fs::path body = fs::temp_directory_path() / "veltrax-update-args-body.md";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before build_task_update reads it.
  std::ofstream(body) << "New body\n";
  cli::TaskUpdateArgs args;
  args.status = cli::StatusCategory::InProgress;
  // None is a priority that was given, not a missing one, so it has to arrive in the update as a
  // set field.
  args.priority = cli::Priority::None;
  args.title = "Renamed";
  args.body_file = body;
  // team.owner appears twice on purpose: the entries are applied in order, so "bob" replaces
  // "ann".
  args.metadata = {"team.owner=\"ann\"", "team.size=2", "team.owner=\"bob\""};
  args.remove_metadata = {"team.old"};
  args.delivers = {"ops:O-1", "work:T-2"};
  args.depends_on = {"work:T-3", "ops:O-2"};

  const auto built = build_task_update(kUpdated, args);
  // The update holds the text itself by now, so the file can go before the checks, and a failed
  // ASSERT cannot leave it behind.
  fs::remove(body);

  ASSERT_TRUE(built) << outcome(built);
  // Without a status name, the category's own word stands in for it.
  EXPECT_EQ(built->status, (api::Status{api::StatusCategory::in_progress, "in-progress"}));
  EXPECT_EQ(built->priority, api::Priority::none);
  EXPECT_EQ(built->title, "Renamed");
  EXPECT_EQ(built->content, "New body\n");
  EXPECT_EQ(nlohmann::json(built->metadata_set.at(*api::MetadataKey::create("team.owner"))),
            nlohmann::json("bob"));
  EXPECT_EQ(built->metadata_remove.size(), 1u);
  std::vector<std::string> delivers;
  for (const auto& entry : *built->delivers) delivers.push_back(entry.str());
  EXPECT_EQ(delivers, (std::vector<std::string>{"ops:O-1", "work:T-2"}));
  // Each dependency starts at the task's own bare id and keeps its target
  // qualified, its own source included.
  ASSERT_EQ(built->depends_on->size(), 2u);
  for (const auto& edge : *built->depends_on) {
    EXPECT_EQ(edge.from, api::DependencyEndpoint::local("T-1", api::ItemKind::task));
    EXPECT_TRUE(edge.to.is_qualified());
    EXPECT_EQ(edge.kind, api::DependencyKind::blocks);
  }
  // work:T-3 is in the same source as the task, yet its id keeps the "work:" prefix.
  EXPECT_EQ((*built->depends_on)[0].to.id(), "work:T-3");

  // args is reused, so the category is still InProgress and just the name changes. The body file
  // has been deleted, and leaving its path set would make this build fail on reading it.
  args.status_name = "Doing";
  args.body_file.reset();
  const auto named = build_task_update(kUpdated, args);
  ASSERT_TRUE(named) << outcome(named);
  EXPECT_EQ(named->status->name, "Doing");
}

TEST(BuildTaskUpdate, GivesEmptyListsForTheNoFlagsAndNoFieldForNoFlag) {
  cli::TaskUpdateArgs args;
  // This holds only if the build succeeded and its update equals a default one, so a field set
  // without a flag would fail it.
  EXPECT_EQ(build_task_update(kUpdated, args), api::TaskUpdate{});
  args.no_delivers = true;
  args.no_depends_on = true;
  const auto built = build_task_update(kUpdated, args);
  ASSERT_TRUE(built);
  // An optional without a value never equals a vector, so these two checks prove that the lists
  // are present and empty, not left out.
  EXPECT_EQ(built->delivers, std::vector<api::TaskRef>{});
  EXPECT_EQ(built->depends_on, std::vector<api::DependencyEdge>{});
}

TEST(BuildTaskUpdate, ReportsTheFirstRefusalInItsConversionOrder) {
  struct Case {
    const char* name;
    cli::TaskUpdateArgs args;
    std::string starts;
  };
  // Each case starts from valid metadata, so the conversion gets past that step unless the case
  // replaces it.
  const auto with = [](auto change) {
    cli::TaskUpdateArgs args;
    args.metadata = {"team.ok=1"};
    change(args);
    return args;
  };
  const std::vector<Case> cases = {
      {"metadata before removals", with([](auto& a) {
         a.metadata = {"nokey=1"};
         a.remove_metadata = {"bad"};
       }),
       "invalid-metadata-key: --metadata nokey=1: the metadata key \"nokey\" has no namespace"},
      {"removals before ids", with([](auto& a) {
         a.remove_metadata = {"bad"};
         a.delivers = {"nocolon"};
       }),
       "invalid-metadata-key: --remove-metadata bad: the metadata key \"bad\" has no namespace"},
      {"delivers before depends-on", with([](auto& a) {
         // This id has its colon but a refused source name, while the other list's id has no
         // colon. The differing messages show which list was converted first.
         a.delivers = {"Ops:O-1"};
         a.depends_on = {"nocolon"};
       }),
       "invalid-id: source name \"Ops\""},
      {"ids before the body file", with([](auto& a) {
         a.depends_on = {"nocolon"};
         a.body_file = "/nonexistent/body.md";
       }),
       "invalid-id: \"nocolon\" is not a qualified id"},
      {"an unreadable body file", with([](auto& a) { a.body_file = "/nonexistent/body.md"; }),
       "body-file: --body-file /nonexistent/body.md: could not read it: "},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(build_task_update(kUpdated, c.args));
    // Comparing just the prefix leaves out the system's own wording for the unreadable file.
    EXPECT_EQ(got.substr(0, c.starts.size()), c.starts) << c.name << "\n" << got;
  }
}

}  // namespace veltrax::driver::update_args_test
