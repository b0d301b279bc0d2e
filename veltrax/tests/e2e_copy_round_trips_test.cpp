// Copies between a Markdown folder, a Linear team and a GitHub board, each
// over its fake on loopback: a copy repeated with nothing changed settles
// to reads only, and a round trip with nothing changed comes back
// `unchanged`, leaving the folder's files as they were and the hosted
// item's upload record in place.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sha256.hpp"
#include "tests/support/fake_clock_server.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/fake_github_board.hpp"
#include "tests/support/fake_github_uploads.hpp"
#include "tests/support/fake_linear.hpp"
#include "tests/support/fake_linear_items.hpp"
#include "tests/support/fake_linear_uploads.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Names = std::vector<std::string>;

constexpr std::string_view kTripsLinearKey = "lin_api_trips_e2e_0123456789";
constexpr std::string_view kTripsGitHubToken = "ghp_trips_e2e_0123456789abcdef";
const std::string kTripsPng = "\x89PNG\r\n\x1a\ntrip";

// Linear team ENG (labels bug, feature and chore, no issues yet), board
// acme/7 with the origin text field, the issue I_1 labelled bug and the
// document I_50, two Markdown folders, `md` and `back`, and the in-memory
// task mem:E whose content is empty.
class RoundTrips {
 public:
  // `more` is appended to the configuration's sources, each `{work}` in it
  // standing for the sandbox's working folder.
  explicit RoundTrips(std::string more = "")
      : linear_(test::FakeLinear::start(std::string(kTripsLinearKey))) {
    test::FakeLinearWorkspace team;
    team.workflow_states = {{"s-todo", "Todo", "unstarted"},
                            {"s-doing", "In Progress", "started"},
                            {"s-done", "Done", "completed"}};
    team.project_statuses = {{"ps-todo", "Todo", "planned", 1.0}};
    linear_->serve_workspace(team);
    test::FakeLinearItems items = test::FakeLinearItems::generate(0);
    linear_state_ = test::FakeLinearState::attach(*linear_, std::move(items));
    linear_uploads_ = test::FakeLinearUploads::attach(*linear_, std::string(kTripsLinearKey));

    test::FakeBoardProject project = test::roadmap_project();
    project.fields.push_back(test::text_field("F_ORIGIN", "veltrax.origin"));
    board_->projects.push_back(project);
    test::FakeBoardIssue issue;
    issue.issue.id = "I_1";
    issue.issue.title = "Broken";
    issue.issue.body = "It breaks.";
    issue.issue.labels = {{"LA_bug", "bug", "d73a4a"}};
    issue.memberships.push_back({"PVTI_I_1", "PVT_1", {{"Status", "Todo"}}});
    board_->issues.push_back(std::move(issue));
    test::FakeBoardIssue document;
    document.issue.id = "I_50";
    document.issue.number = 50;
    document.issue.title = "DESIGN: Notes";
    document.issue.body = "Written down.";
    document.memberships.push_back({"PVTI_I_50", "PVT_1", {}});
    board_->issues.push_back(std::move(document));
    test::serve_board(*github_, board_);
    github_uploads_ = test::FakeGitHubUploads::attach(*github_, std::string(kTripsGitHubToken));

    for (const char* folder : {"md", "back"}) {
      for (const char* kind : {"tasks", "projects", "documents"}) {
        fs::create_directories(sandbox_.work() / folder / kind);
      }
    }
    sandbox_.write_user_config(
        "sources:\n"
        "  lin:\n    plugin: linear\n    config:\n      endpoint: \"" +
        linear_->endpoint() +
        "\"\n      team: ENG\n      status_mapping: {todo: Todo, in-progress: In Progress, done: "
        "Done}\n"
        "  gh:\n    plugin: github-projects\n    config: {owner: acme, project_number: 7, "
        "repository: acme/web, endpoint: \"" +
        github_->endpoint() +
        "\"}\n"
        "  md:\n    plugin: local-md\n    config: {root: \"" +
        (sandbox_.work() / "md").string() +
        "\"}\n"
        "  back:\n    plugin: local-md\n    config: {root: \"" +
        (sandbox_.work() / "back").string() +
        "\"}\n"
        "  mem:\n    plugin: in-memory\n    config:\n      tasks:\n"
        "        - {id: E, title: Empty, status: {category: todo, name: todo}, labels: [],"
        " content: \"\"}\n" +
        [&] {
          const std::string work = sandbox_.work().string();
          for (auto at = more.find("{work}"); at != std::string::npos; at = more.find("{work}")) {
            more.replace(at, 6, work);
          }
          return more;
        }());
  }
  const fs::path& work() const { return sandbox_.work(); }

  void write(const std::string& path, const std::string& text) const {
    fs::create_directories((sandbox_.work() / path).parent_path());
    std::ofstream(sandbox_.work() / path, std::ios::binary) << text;
  }
  std::string read(const std::string& path) const {
    std::ifstream file(sandbox_.work() / path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
  }
  // Every file of the folder, by its path below it.
  std::map<std::string, std::string> files(const std::string& folder) const {
    std::map<std::string, std::string> held;
    for (const auto& entry : fs::recursive_directory_iterator(sandbox_.work() / folder)) {
      if (entry.is_regular_file()) {
        held[fs::relative(entry.path(), sandbox_.work()).string()] =
            read(fs::relative(entry.path(), sandbox_.work()).string());
      }
    }
    return held;
  }

  Run run(const std::vector<std::string>& args) const {
    Run run = sandbox_.run(args, {{"LINEAR_API_KEY", std::string(kTripsLinearKey)},
                                  {"GH_PROJECTS_TOKEN", std::string(kTripsGitHubToken)},
                                  {"QZV_SIMULATED_CLOCK", clock_.variable()}});
    for (const std::string* text : {&run.out, &run.err}) {
      EXPECT_EQ(text->find(kTripsLinearKey.substr(0, 12)), std::string::npos) << *text;
      EXPECT_EQ(text->find(kTripsGitHubToken.substr(0, 12)), std::string::npos) << *text;
    }
    return run;
  }
  json run_json(std::vector<std::string> args) const {
    args.insert(args.begin(), "--json");
    const Run ran = run(args);
    EXPECT_EQ(ran.exit_code, 0) << ran.err << ran.out;
    return ran.out.empty() ? json() : json::parse(ran.out, nullptr, false);
  }

  // The writes each fake took since the last call: Linear's mutations, and
  // GitHub's documents that are no read, with its REST uploads.
  Names take_writes() {
    Names writes;
    const Names names = linear_->names();
    for (std::size_t i = linear_seen_; i < names.size(); ++i) {
      if (names[i].ends_with("_mutation")) writes.push_back("lin " + names[i]);
    }
    linear_seen_ = names.size();
    const Names keys = github_->keys();
    for (std::size_t i = github_seen_; i < keys.size(); ++i) {
      if (!keys[i].starts_with("READ_") && !keys[i].starts_with("SEARCH_")) {
        writes.push_back("gh " + keys[i]);
      }
    }
    github_seen_ = keys.size();
    const auto requests = github_->requests();
    for (std::size_t i = github_requests_seen_; i < requests.size(); ++i) {
      if (requests[i].method == "POST" && requests[i].path != "/graphql") {
        writes.push_back("gh POST " + requests[i].path);
      }
    }
    github_requests_seen_ = requests.size();
    return writes;
  }

  void set_github_body(std::string_view id, std::optional<std::string> body) {
    for (test::FakeBoardIssue& held : board_->issues) {
      if (held.issue.id == id) held.issue.body = std::move(body);
    }
  }
  test::FakeLinearItems linear_items() { return linear_state_->items(); }
  const test::FakeLinearIssue* linear_issue(const std::string& id) {
    held_ = linear_state_->items();
    const auto found = std::ranges::find(held_.issues, id, &test::FakeLinearIssue::id);
    return found == held_.issues.end() ? nullptr : &*found;
  }
  const test::FakeBoardIssue* github_issue(std::string_view id) const {
    for (const test::FakeBoardIssue& held : board_->issues) {
      if (held.issue.id == id) return &held;
    }
    return nullptr;
  }

 private:
  std::unique_ptr<test::FakeLinear> linear_;
  std::shared_ptr<test::FakeLinearState> linear_state_;
  std::shared_ptr<test::FakeLinearUploads> linear_uploads_;
  std::unique_ptr<test::FakeGitHub> github_ = test::FakeGitHub::start();
  std::shared_ptr<test::FakeBoard> board_ = std::make_shared<test::FakeBoard>();
  std::shared_ptr<test::FakeGitHubUploads> github_uploads_;
  test::FakeClockServer clock_{test::FakeClockServer::Answering{}};
  Sandbox sandbox_;
  std::size_t linear_seen_ = 0;
  std::size_t github_seen_ = 0;
  std::size_t github_requests_seen_ = 0;
  test::FakeLinearItems held_;
};

std::string destination_of(const json& report, std::size_t item = 0) {
  return report.at("items").at(item).at("destination").get<std::string>();
}

// Copied into Linear three times with nothing changed, each item settles:
// the second copy may bring a copy record up to date once (with comments
// only), the third sends reads only.
TEST(E2eCopyRoundTrips, RepeatedCopiesIntoLinearSettle) {
  struct Case {
    std::string name;
    std::vector<std::string> copy;
  };
  const Case cases[] = {
      {"a labelled task", {"task", "copy", "md:labelled"}},
      {"a task depending on one outside the copy", {"task", "copy", "md:ui"}},
      {"a GitHub issue with its repository and label", {"task", "copy", "gh:I_1"}},
      {"a GitHub document with its repository", {"document", "copy", "gh:I_50"}},
  };
  for (const bool comments : {false, true}) {
    for (const Case& c : cases) {
      // Comments travel with tasks only.
      if (comments && c.copy[0] != "task") continue;
      RoundTrips trips;
      trips.write("md/tasks/labelled.md",
                  "---\ntitle: Labelled\nstatus: todo\nlabels: [bug, feature]\n---\nIt has "
                  "labels.\n");
      trips.write("md/tasks/api.md", "---\ntitle: Api\nstatus: todo\n---\nThe api.\n");
      trips.write("md/tasks/ui.md",
                  "---\ntitle: Ui\nstatus: in progress\ndepends_on:\n  - api\n---\nThe ui.\n");
      std::vector<std::string> args = c.copy;
      args.insert(args.end(), {"--to", "lin"});
      if (comments) args.push_back("--comments");
      const std::string what = c.name + (comments ? " with comments" : "");

      EXPECT_EQ(copy_actions(trips.run_json(args)), Names{"created"}) << what;
      trips.take_writes();
      const json second = trips.run_json(args);
      const Names second_writes = trips.take_writes();
      EXPECT_EQ(copy_actions(second), Names{"unchanged"}) << what << second.dump();
      EXPECT_LE(second_writes.size(), comments ? 1u : 0u) << what << json(second_writes).dump();
      const json third = trips.run_json(args);
      EXPECT_EQ(copy_actions(third), Names{"unchanged"}) << what << third.dump();
      EXPECT_EQ(trips.take_writes(), Names{}) << what;
    }
  }
}

// A folder's tasks copied into Linear or onto the board and back with
// nothing changed: the way back reports `unchanged` and the folder's files
// keep their bytes, and so does a second way back.
TEST(E2eCopyRoundTrips, AFolderCopiedOutAndBackIsUnchanged) {
  struct Case {
    std::string to;
    std::string labels;
  };
  // A board creates no labels, so the tasks copied onto it hold none.
  const Case cases[] = {{"lin", "labels: [bug]\n"}, {"gh", ""}};
  for (const bool comments : {false, true}) {
    for (const Case& c : cases) {
      RoundTrips trips;
      trips.write("md/tasks/api.md",
                  "---\ntitle: Api\nstatus: Todo\n" + c.labels + "---\nThe api.\n");
      trips.write("md/tasks/ui.md", "---\ntitle: Ui\nstatus: Done\n" + c.labels +
                                        "depends_on:\n  - api\n---\nThe ui.\n\nMore of it.\n");
      trips.write("md/tasks/bare.md", "---\ntitle: Bare\nstatus: Todo\n---\n");
      std::vector<std::string> out = {"task", "copy", "md:api", "md:ui", "md:bare", "--to", c.to};
      if (comments) out.push_back("--comments");
      const json copied = trips.run_json(out);
      ASSERT_EQ(copy_actions(copied), (Names{"created", "created", "created"})) << copied.dump();
      const std::map<std::string, std::string> before = trips.files("md");

      std::vector<std::string> back = {"task",
                                       "copy",
                                       destination_of(copied, 0),
                                       destination_of(copied, 1),
                                       destination_of(copied, 2),
                                       "--to",
                                       "md"};
      if (comments) back.push_back("--comments");
      const std::string what = c.to + (comments ? " with comments" : "");
      const json returned = trips.run_json(back);
      EXPECT_EQ(copy_actions(returned), (Names{"unchanged", "unchanged", "unchanged"}))
          << what << returned.dump();
      // A copy back onto the items a copy came from gives them no copy
      // record, with comments or without.
      const std::map<std::string, std::string> after = trips.files("md");
      EXPECT_EQ(after, before) << what;
      trips.take_writes();
      const json again = trips.run_json(back);
      EXPECT_EQ(copy_actions(again), (Names{"unchanged", "unchanged", "unchanged"})) << what;
      EXPECT_EQ(trips.files("md"), after) << what;
      EXPECT_EQ(trips.take_writes(), Names{}) << what;
    }
  }
}

// A hosted task holding an uploaded image, copied into a folder and back
// with nothing changed: the way back is `unchanged`, writes nothing, and the
// task still records its upload; changed in the folder, the way back writes
// it and the record stays.
TEST(E2eCopyRoundTrips, AHostedTaskKeepsItsUploadRecordThroughAFolder) {
  for (const std::string to : {"lin", "gh"}) {
    RoundTrips trips;
    trips.write("md/tasks/shot.md",
                "---\ntitle: Take the shot\nstatus: todo\n---\nLook: ![shot](./a.png)\n");
    trips.write("md/tasks/shot.assets/a.png", kTripsPng);
    const std::string hosted =
        destination_of(trips.run_json({"task", "copy", "md:shot", "--to", to}));
    const auto record = [&]() -> std::string {
      const std::string native = hosted.substr(hosted.find(':') + 1);
      if (to == "lin") return trips.linear_issue(native)->description.value_or("");
      return trips.github_issue(native)->issue.body.value_or("");
    };
    const json out = trips.run_json({"task", "copy", hosted, "--to", "back"});
    const std::string held = record();
    ASSERT_NE(held.find("\"veltrax.assets\":{\"a.png\""), std::string::npos) << held;
    trips.take_writes();
    const json returned = trips.run_json({"task", "copy", destination_of(out), "--to", to});
    EXPECT_EQ(copy_actions(returned), Names{"unchanged"}) << to << returned.dump();
    EXPECT_EQ(trips.take_writes(), Names{}) << to;
    EXPECT_EQ(record(), held) << to;

    // Retitled in the folder, the task is written again, its record kept.
    const e2e::Run retitled =
        trips.run({"task", "update", destination_of(out), "--title", "Take another"});
    ASSERT_EQ(retitled.exit_code, 0) << retitled.err;
    const json changed = trips.run_json({"task", "copy", destination_of(out), "--to", to});
    EXPECT_EQ(copy_actions(changed), Names{"updated"}) << to << changed.dump();
    EXPECT_NE(record().find("\"veltrax.assets\":{\"a.png\""), std::string::npos) << record();
    if (to == "gh") {
      // The board lists the assets its record holds.
      const e2e::Run shown = trips.run({"task", "show", hosted});
      EXPECT_NE(shown.out.find("title:     Take another"), std::string::npos) << shown.out;
      EXPECT_NE(shown.out.find("assets: 1\n  a.png  image/png"), std::string::npos) << shown.out;
    }
  }
}

// Hosted tasks copied out into a folder and back with comments, then one
// of them given another status in the folder: its copy back is `updated`,
// recording the status name the destination stores for the category, so
// the next copy back writes nothing. A task with an empty body settles too.
TEST(E2eCopyRoundTrips, AStatusChangedInTheFolderSettlesInOneCopyBack) {
  for (const std::string to : {"lin", "gh"}) {
    RoundTrips trips;
    trips.write("md/tasks/api.md", "---\ntitle: Api\nstatus: todo\n---\nThe api.\n");
    trips.write("md/tasks/bare.md", "---\ntitle: Bare\nstatus: todo\n---\n");
    const json hosted =
        trips.run_json({"task", "copy", "md:api", "md:bare", "--to", to, "--comments"});
    const json out = trips.run_json({"task", "copy", destination_of(hosted, 0),
                                     destination_of(hosted, 1), "--to", "back", "--comments"});
    const std::vector<std::string> back = {
        "task", "copy", destination_of(out, 0), destination_of(out, 1), "--to", to, "--comments"};
    trips.run_json(back);
    const e2e::Run set = trips.run({"task", "status", "set", destination_of(out, 0), "done"});
    ASSERT_EQ(set.exit_code, 0) << set.err;

    trips.take_writes();
    EXPECT_EQ(copy_actions(trips.run_json(back)), (Names{"updated", "unchanged"})) << to;
    EXPECT_FALSE(trips.take_writes().empty()) << to;
    EXPECT_EQ(copy_actions(trips.run_json(back)), (Names{"unchanged", "unchanged"})) << to;
    EXPECT_EQ(trips.take_writes(), Names{}) << to;
  }
}

// A task whose content is empty, rather than none, copied into a folder
// that reads an empty body back as none: the second copy is `unchanged`
// and leaves the file as it was.
TEST(E2eCopyRoundTrips, AnEmptyContentSettlesInAFolder) {
  RoundTrips trips;
  EXPECT_EQ(copy_actions(trips.run_json({"task", "copy", "mem:E", "--to", "md"})),
            Names{"created"});
  const std::map<std::string, std::string> written = trips.files("md");
  EXPECT_EQ(copy_actions(trips.run_json({"task", "copy", "mem:E", "--to", "md"})),
            Names{"unchanged"});
  EXPECT_EQ(trips.files("md"), written);
}

// A board issue whose body is empty, however the fake holds it (GitHub
// answers "" for an issue made without one), reads as the empty content.
TEST(E2eCopyRoundTrips, AnEmptyBoardBodyReadsAsAnEmptyContent) {
  for (const std::optional<std::string>& body :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    RoundTrips trips;
    trips.set_github_body("I_1", body);
    const json shown = trips.run_json({"task", "show", "gh:I_1"}).at("items").at(0).at("item");
    EXPECT_EQ(shown.at("content"), "") << shown.dump();
  }
}

// A labelled issue copied from the board into Linear and back lands: Linear's
// label of the same name is the board's label. Nothing changed, the way back
// is `unchanged`; with its title changed in Linear, it is updated and keeps
// its label.
TEST(E2eCopyRoundTrips, ALabelledIssueGoesFromTheBoardIntoLinearAndBack) {
  RoundTrips trips;
  const json in = trips.run_json({"task", "copy", "gh:I_1", "--to", "lin"});
  const std::string copy = destination_of(in);
  const test::FakeLinearIssue* issue = trips.linear_issue(copy.substr(4));
  ASSERT_NE(issue, nullptr) << in.dump();
  EXPECT_EQ(issue->labels, Names{"bug"});

  trips.take_writes();
  const json back = trips.run_json({"task", "copy", copy, "--to", "gh"});
  EXPECT_EQ(copy_actions(back), Names{"unchanged"}) << back.dump();
  EXPECT_EQ(destination_of(back), "gh:I_1");
  const Names quiet = trips.take_writes();
  EXPECT_TRUE(std::ranges::none_of(quiet, [](const std::string& w) {
    return w.starts_with("gh ");
  })) << json(quiet).dump();

  const e2e::Run renamed = trips.run({"task", "update", copy, "--title", "Broken badly"});
  ASSERT_EQ(renamed.exit_code, 0) << renamed.err;
  const json changed = trips.run_json({"task", "copy", copy, "--to", "gh"});
  EXPECT_EQ(copy_actions(changed), Names{"updated"}) << changed.dump();
  EXPECT_EQ(trips.github_issue("I_1")->issue.title, "Broken badly");
  ASSERT_EQ(trips.github_issue("I_1")->issue.labels.size(), 1u);
  EXPECT_EQ(trips.github_issue("I_1")->issue.labels[0].name, "bug");
}

// ---- A → B → A with nothing changed --------------------------------------------------

// Besides the fixture's sources: `plug`, a folder served by `veltrax-source`
// as a plug-in, whose status words include its own `review`; and `solo`, an
// in-memory source holding T-1, in progress under the name `In Progress`.
const std::string kPlugAndSolo =
    "  plug:\n    plugin: subprocess\n    config:\n      command: " VELTRAX_SOURCE_BIN
    "\n      settings:\n        kind: local-md\n        config:\n          root: "
    "\"{work}/plugged\"\n          status_mapping: {todo: todo, in progress: in-progress, "
    "review: in-progress, done: done}\n"
    "  solo:\n    plugin: in-memory\n    config:\n      tasks:\n"
    "        - {id: T-1, title: Started, status: {category: in-progress, name: In Progress},"
    " labels: [], content: Going.}\n";

// The line `key: ...` of an item file's front matter, or "".
std::string front_matter_line(const std::string& text, const std::string& key) {
  const std::size_t end = text.find("\n---", 3);
  std::size_t at = text.find("\n" + key + ":");
  if (at == std::string::npos || at > end) return "";
  ++at;
  return text.substr(at, text.find('\n', at) - at);
}

// In folder `md`: project `rel` with the templated task `chore` (its answers
// stored, labels `bug` and `Bug` when `labels`, an image when `images`), the
// task `plain` under no project and the document `notes` of `rel` (with an
// image when `images`). Answers the qualified id of the templated task.
std::string write_home(RoundTrips& trips, bool labels, bool images) {
  fs::create_directories(trips.work() / "plugged");
  trips.write("md/projects/rel.md", "---\ntitle: Release\nstatus: todo\n---\nThe release.\n");
  trips.write("t.md",
              "---\nveltrax_template: 1\nvariables:\n  what:\n    description: What to wash\n"
              "---\nWash the {{ what }}.\n" +
                  std::string(images ? "\n![pic](./pic.png)\n" : ""));
  trips.write("pic.png", kTripsPng);
  std::vector<std::string> create = {"task",      "create",     "md",
                                     "--project", "rel",        "--title",
                                     "Chore",     "--template", (trips.work() / "t.md").string(),
                                     "--var",     "what=dishes"};
  if (images) create.insert(create.end(), {"--asset", (trips.work() / "pic.png").string()});
  if (labels) create.insert(create.end(), {"--label", "bug", "--label", "Bug"});
  const json created = trips.run_json(create);
  trips.write("md/tasks/plain.md", "---\ntitle: Plain\nstatus: todo\n---\nNo project.\n");
  trips.write("md/documents/notes.md", "---\ntitle: Notes\nproject: rel\n---\nSee " +
                                           std::string(images ? "![a](./a.png)" : "them") +
                                           " here.\n");
  if (images) trips.write("md/documents/notes.assets/a.png", kTripsPng + "a");
  return created.at("items").at(0).at("id").get<std::string>();
}

// A folder's templated task, a task under no project and a document, each
// copied into another folder, Linear, the board or a plug-in and back with
// nothing changed: every item comes back `unchanged`, the folder keeps every
// byte, the other side takes no write, and the answers and the project's
// tasks read as before. Copied out again, nothing is written either.
// Retitled on the other side, the way back
// writes the title and keeps the project, the stored answers, the folder's
// own image and its labels' spellings.
void check_folder_round_trips(const bool comments) {
  struct Case {
    std::string to;
    // A board creates no labels.
    bool labels;
    // A plug-in's items show no stored images, so none is copied back out.
    bool images;
    // Where the other side keeps its files, when it is a folder.
    std::string folder;
  };
  const Case cases[] = {{"back", true, true, "back"},
                        {"lin", true, true, ""},
                        {"gh", false, true, ""},
                        {"plug", true, false, "plugged"}};
  for (const Case& c : cases) {
    const std::string what = c.to + (comments ? " with comments" : "");
    RoundTrips trips(kPlugAndSolo);
    const std::string chore = write_home(trips, c.labels, c.images);
    const auto with = [&](std::vector<std::string> args) {
      if (comments && args[0] == "task") args.push_back("--comments");
      return args;
    };
    const auto answers = [&] { return trips.run({"task", "answers", chore}); };
    const auto listed = [&] { return trips.run({"task", "list", "--project", "md:rel"}); };
    const e2e::Run answers_before = answers();
    const e2e::Run listed_before = listed();
    ASSERT_EQ(answers_before.exit_code, 0) << what << answers_before.err;
    ASSERT_NE(listed_before.out.find("Chore"), std::string::npos) << listed_before.out;

    const json tasks = trips.run_json(with({"task", "copy", chore, "md:plain", "--to", c.to}));
    ASSERT_EQ(copy_actions(tasks), (Names{"created", "created"})) << what << tasks.dump();
    const json document = trips.run_json({"document", "copy", "md:notes", "--to", c.to});
    ASSERT_EQ(copy_actions(document), Names{"created"}) << what << document.dump();
    const std::vector<std::string> back =
        with({"task", "copy", destination_of(tasks, 0), destination_of(tasks, 1), "--to", "md"});
    const std::vector<std::string> document_back = {"document", "copy", destination_of(document),
                                                    "--to", "md"};
    const std::map<std::string, std::string> home = trips.files("md");
    const json shown = trips.run_json({"task", "show", chore}).at("items").at(0).at("item");
    trips.take_writes();

    const json returned = trips.run_json(back);
    EXPECT_EQ(copy_actions(returned), (Names{"unchanged", "unchanged"})) << what << returned.dump();
    const json document_returned = trips.run_json(document_back);
    EXPECT_EQ(copy_actions(document_returned), Names{"unchanged"})
        << what << document_returned.dump();
    EXPECT_EQ(trips.files("md"), home) << what;
    EXPECT_EQ(trips.take_writes(), Names{}) << what;
    EXPECT_EQ(answers().out, answers_before.out) << what;
    EXPECT_EQ(listed().out, listed_before.out) << what;

    // Copied out again, the first copy after the change of direction writes
    // nothing, and neither does the next.
    const std::vector<std::string> out_again =
        with({"task", "copy", chore, "md:plain", "--to", c.to});
    EXPECT_EQ(copy_actions(trips.run_json(out_again)), (Names{"unchanged", "unchanged"})) << what;
    EXPECT_EQ(copy_actions(trips.run_json({"document", "copy", "md:notes", "--to", c.to})),
              Names{"unchanged"})
        << what;
    EXPECT_EQ(trips.take_writes(), Names{}) << what;
    const std::map<std::string, std::string> there =
        c.folder.empty() ? std::map<std::string, std::string>{} : trips.files(c.folder);
    EXPECT_EQ(copy_actions(trips.run_json(out_again)), (Names{"unchanged", "unchanged"})) << what;
    EXPECT_EQ(trips.take_writes(), Names{}) << what;
    if (!c.folder.empty()) {
      EXPECT_EQ(trips.files(c.folder), there) << what;
    }
    EXPECT_EQ(trips.files("md"), home) << what;

    // Retitled there, the task comes back with its new title and keeps what
    // only the folder holds.
    const e2e::Run retitled =
        trips.run({"task", "update", destination_of(tasks, 0), "--title", "Chore, renamed"});
    ASSERT_EQ(retitled.exit_code, 0) << what << retitled.err;
    trips.take_writes();
    const json changed = trips.run_json(back);
    EXPECT_EQ(copy_actions(changed), (Names{"updated", "unchanged"})) << what << changed.dump();
    // Read as it was but for its title, its body (content and stored
    // answers) byte for byte.
    const json now = trips.run_json({"task", "show", chore}).at("items").at(0).at("item");
    EXPECT_EQ(now.at("title"), "Chore, renamed") << what;
    for (const char* field : {"labels", "project", "status", "content"}) {
      EXPECT_EQ(now.at(field), shown.at(field)) << what << " " << field;
    }
    const std::string path = "md/tasks/" + chore.substr(3) + ".md";
    const auto body = [](const std::string& text) { return text.substr(text.find("\n---\n")); };
    EXPECT_EQ(body(trips.read(path)), body(home.at(path))) << what;
    EXPECT_EQ(answers().out, answers_before.out) << what;
    EXPECT_NE(listed().out.find("Chore, renamed"), std::string::npos) << what;
    EXPECT_EQ(trips.take_writes(), Names{}) << what;
  }
}

TEST(E2eCopyRoundTrips, AFolderRoundTripKeepsWhatTheOtherSideCannotHold) {
  check_folder_round_trips(false);
}

TEST(E2eCopyRoundTrips, AFolderRoundTripWithCommentsKeepsWhatTheOtherSideCannotHold) {
  check_folder_round_trips(true);
}

// A task of an in-memory source or a plug-in copied into a folder comes in
// under the folder's word for its status; copied back with nothing changed
// it is `unchanged`, its own status name kept, the plug-in's file untouched.
TEST(E2eCopyRoundTrips, AStatusNameComesBackAsItsSourceNamedIt) {
  RoundTrips trips(kPlugAndSolo);
  trips.write("plugged/tasks/rev.md",
              "---\ntitle: Reviewed\nstatus: review\nlabels: [bug, Bug]\n---\nUnder review.\n");
  for (const std::string task : {"solo:T-1", "plug:rev"}) {
    const json out = trips.run_json({"task", "copy", task, "--to", "md"});
    ASSERT_EQ(copy_actions(out), Names{"created"}) << task << out.dump();
    const std::string copy = destination_of(out);
    EXPECT_EQ(front_matter_line(trips.read("md/tasks/" + copy.substr(3) + ".md"), "status"),
              "status: in progress")
        << task;
    const std::map<std::string, std::string> plugged = trips.files("plugged");
    const json back =
        trips.run_json({"task", "copy", copy, "--to", task.substr(0, task.find(':'))});
    EXPECT_EQ(copy_actions(back), Names{"unchanged"}) << task << back.dump();
    EXPECT_EQ(trips.files("plugged"), plugged) << task;
  }
}

// ---- A → B → A with a change B cannot hold ---------------------------------------------

// The items of a project copy's report by their source ids.
std::map<std::string, std::string> destinations_of(const json& report) {
  std::map<std::string, std::string> held;
  for (const json& item : report.at("items")) {
    if (item.contains("destination")) {
      held[item.at("source").get<std::string>()] = item.at("destination").get<std::string>();
    }
  }
  return held;
}

// The project an item shows, qualified with its source, or "none".
std::string shown_project(RoundTrips& trips, const std::string& kind, const std::string& id) {
  const json shown = trips.run_json({kind, "show", id}).at("items").at(0).at("item");
  if (!shown.contains("project") || shown.at("project").is_null()) return "none";
  return id.substr(0, id.find(':') + 1) + shown.at("project").get<std::string>();
}

// Over every ordered pair of a folder, Linear, a board and a plug-in: at A
// a task and a document are moved from project P into project Q, which B
// holds no copy of. Copied to B they stay filed under P's copy there;
// copied back (the task with its project, the document alone) they keep Q,
// the copy says so, and the next copy either way writes nothing. A title
// changed at B comes back with the project still kept.
TEST(E2eCopyRoundTrips, AMoveIntoAProjectTheOtherSideLacksSurvivesTheRoundTrip) {
  const Names sources = {"md", "lin", "plug", "gh"};
  for (const std::string& a : sources) {
    for (const std::string& b : sources) {
      if (a == b) continue;
      const std::string what = a + " -> " + b;
      RoundTrips trips(kPlugAndSolo);
      fs::create_directories(trips.work() / "plugged");
      // The items are written in a folder that is not B, and copied to A
      // when A is not that folder.
      const std::string seed = b == "md" ? "back" : "md";
      trips.write(seed + "/projects/rel.md",
                  "---\ntitle: Release\nstatus: todo\n---\nThe release.\n");
      trips.write(seed + "/projects/other.md",
                  "---\ntitle: Other\nstatus: todo\n---\nOther work.\n");
      const auto write_m = [&](const std::string& project) {
        trips.write(seed + "/tasks/m.md", "---\ntitle: Move me\nstatus: todo\nproject: " + project +
                                              "\n---\nThe task.\n");
        trips.write(seed + "/documents/d.md",
                    "---\ntitle: Notes\nproject: " + project + "\n---\nThe notes.\n");
      };
      write_m("rel");
      std::string p = seed + ":rel", q = seed + ":other", m = seed + ":m", d = seed + ":d";
      if (a != seed) {
        const auto in = destinations_of(trips.run_json({"project", "copy", p, "--to", a}));
        q = destinations_of(trips.run_json({"project", "copy", q, "--to", a, "--no-tasks"})).at(q);
        d = destination_of(trips.run_json({"document", "copy", d, "--to", a}));
        p = in.at(p);
        m = in.at(m);
      }
      const auto out = destinations_of(trips.run_json({"project", "copy", p, "--to", b}));
      ASSERT_TRUE(out.contains(m)) << what;
      const std::string bm = out.at(m);
      const std::string bd = destination_of(trips.run_json({"document", "copy", d, "--to", b}));
      const std::string bp = out.at(p);
      ASSERT_EQ(shown_project(trips, "task", bm), bp) << what;

      // Moved at A into Q, which B holds no copy of.
      write_m("other");
      if (a != seed) {
        trips.run_json({"task", "copy", seed + ":m", "--to", a});
        trips.run_json({"document", "copy", seed + ":d", "--to", a});
      }
      ASSERT_EQ(shown_project(trips, "task", m), q) << what;
      ASSERT_EQ(shown_project(trips, "document", d), q) << what;
      EXPECT_EQ(copy_actions(trips.run_json({"task", "copy", m, "--to", b})), Names{"unchanged"})
          << what;
      EXPECT_EQ(copy_actions(trips.run_json({"document", "copy", d, "--to", b})),
                Names{"unchanged"})
          << what;
      EXPECT_EQ(shown_project(trips, "task", bm), bp) << what;

      // Back to A: nothing is written, Q is kept, and the copy says so.
      trips.take_writes();
      const e2e::Run returned = trips.run({"project", "copy", bp, "--to", a});
      ASSERT_EQ(returned.exit_code, 0) << what << returned.err;
      EXPECT_NE(returned.out.find("unchanged"), std::string::npos) << what << returned.out;
      EXPECT_EQ(returned.out.find("updated"), std::string::npos) << what << returned.out;
      EXPECT_NE(returned.err.find(m + " keeps its project " + q + ": " + b +
                                  " holds no copy of it for " + bm + " to be filed under"),
                std::string::npos)
          << what << returned.err;
      const e2e::Run document_back = trips.run({"document", "copy", bd, "--to", a});
      ASSERT_EQ(document_back.exit_code, 0) << what << document_back.err;
      EXPECT_NE(document_back.out.find("unchanged"), std::string::npos)
          << what << document_back.out;
      EXPECT_NE(document_back.err.find(d + " keeps its project " + q), std::string::npos)
          << what << document_back.err;
      EXPECT_EQ(shown_project(trips, "task", m), q) << what;
      EXPECT_EQ(shown_project(trips, "document", d), q) << what;
      EXPECT_EQ(copy_actions(trips.run_json({"task", "copy", m, "--to", b})), Names{"unchanged"})
          << what;
      EXPECT_EQ(trips.take_writes(), Names{}) << what;

      // Retitled at B, the title comes back and the project stays.
      const e2e::Run retitled = trips.run({"task", "update", bm, "--title", "Moved"});
      ASSERT_EQ(retitled.exit_code, 0) << what << retitled.err;
      EXPECT_EQ(copy_actions(trips.run_json({"task", "copy", bm, "--to", a})), Names{"updated"})
          << what;
      const json now = trips.run_json({"task", "show", m}).at("items").at(0).at("item");
      EXPECT_EQ(now.at("title"), "Moved") << what;
      EXPECT_EQ(shown_project(trips, "task", m), q) << what;
    }
  }
}

// With comments, a copy that finds a task unchanged may settle the next one
// from change tokens; that never hides where the task is to be filed. Into
// a folder, Linear, a board and a plug-in: a task moved into a project the
// destination holds no copy of, copied (unchanged), is filed under that
// project's copy once it has one, and a copy of the old project back leaves
// the move in place; a task copied before its project had a copy there is
// filed under the project's copy once the project is copied. Each copy
// after that writes nothing.
TEST(E2eCopyRoundTrips, WithCommentsAMoveIsFiledOnceItsProjectIsCopied) {
  const std::string comment =
      "\n## Comments\n\n<!-- veltrax:comment id=\"c1\" author=\"Ada\" "
      "created_at=\"2025-03-01T09:00:00Z\" updated_at=\"2025-03-01T09:00:00Z\" -->\n"
      "### Ada — 2025-03-01T09:00:00Z\n\nLooks right.\n\n<!-- /veltrax:comment -->\n";
  for (const std::string b : {"back", "lin", "gh", "plug"}) {
    RoundTrips trips(kPlugAndSolo);
    fs::create_directories(trips.work() / "plugged");
    trips.write("md/projects/rel.md", "---\ntitle: Release\nstatus: todo\n---\nThe release.\n");
    trips.write("md/projects/other.md", "---\ntitle: Other\nstatus: todo\n---\nOther work.\n");
    trips.write("md/projects/late.md", "---\ntitle: Late\nstatus: todo\n---\nLater work.\n");
    const auto write_task = [&](const std::string& id, const std::string& project) {
      trips.write("md/tasks/" + id + ".md", "---\ntitle: Task " + id + "\nstatus: todo\nproject: " +
                                                project + "\n---\nThe task.\n" + comment);
    };
    write_task("m", "rel");
    write_task("n", "late");
    const auto copy = [&](std::vector<std::string> args) {
      args.insert(args.end(), {"--to", b, "--comments"});
      return trips.run_json(args);
    };

    const auto out = destinations_of(copy({"project", "copy", "md:rel"}));
    const std::string bm = out.at("md:m");
    ASSERT_EQ(shown_project(trips, "task", bm), out.at("md:rel")) << b;
    const json first_n = copy({"task", "copy", "md:n"});
    EXPECT_EQ(copy_actions(first_n), Names{"created"}) << b << first_n.dump();
    const std::string bn = destination_of(first_n);
    EXPECT_EQ(shown_project(trips, "task", bn), "none") << b;

    // Moved into Q, which the destination holds no copy of yet.
    write_task("m", "other");
    EXPECT_EQ(copy_actions(copy({"task", "copy", "md:m"})), Names{"unchanged"}) << b;
    EXPECT_EQ(shown_project(trips, "task", bm), out.at("md:rel")) << b;

    const auto other = destinations_of(copy({"project", "copy", "md:other"}));
    EXPECT_EQ(shown_project(trips, "task", bm), other.at("md:other")) << b;
    const auto late = destinations_of(copy({"project", "copy", "md:late"}));
    EXPECT_EQ(shown_project(trips, "task", bn), late.at("md:late")) << b;

    // The old project back: the move holds on both sides.
    const auto md_before = trips.files("md");
    const json back =
        trips.run_json({"project", "copy", out.at("md:rel"), "--to", "md", "--comments"});
    for (const std::string& action : copy_actions(back)) EXPECT_EQ(action, "unchanged") << b;
    EXPECT_EQ(trips.files("md"), md_before) << b;
    EXPECT_EQ(shown_project(trips, "task", "md:m"), "md:other") << b;
    EXPECT_EQ(shown_project(trips, "task", bm), other.at("md:other")) << b;

    trips.take_writes();
    const auto plugged = trips.files("plugged");
    const auto folder = trips.files("back");
    for (const std::string task : {"md:m", "md:n"}) {
      const json again = copy({"task", "copy", task});
      EXPECT_EQ(copy_actions(again), Names{"unchanged"}) << b << again.dump();
    }
    EXPECT_EQ(trips.take_writes(), Names{}) << b;
    EXPECT_EQ(trips.files("md"), md_before) << b;
    EXPECT_EQ(trips.files("plugged"), plugged) << b;
    EXPECT_EQ(trips.files("back"), folder) << b;
  }
}

// ---- Images and a plug-in ----------------------------------------------------------------

// A plug-in is sent an item's images but lists none back, so no image goes
// into one: a folder task's or document's image copied there, and a task
// created there from a template with one, are refused naming the image and
// why, the dry run as the copy, and nothing reaches the served folder. A
// plug-in item whose content shows an image is refused on its way out,
// without advice to store the image there.
TEST(E2eCopyRoundTrips, AnImageNeverGoesIntoAPlugInThatCannotGiveItBack) {
  RoundTrips trips(kPlugAndSolo);
  fs::create_directories(trips.work() / "plugged");
  trips.write("md/tasks/shot.md", "---\ntitle: Shot\nstatus: todo\n---\nSee ![p](./probe.png)\n");
  trips.write("md/tasks/shot.assets/probe.png", kTripsPng);
  trips.write("md/documents/page.md", "---\ntitle: Page\n---\nSee ![p](./probe.png)\n");
  trips.write("md/documents/page.assets/probe.png", kTripsPng);
  trips.write("t.md", "---\nveltrax_template: 1\n---\nLook: ![p](./probe.png)\n");
  trips.write("probe.png", kTripsPng);
  trips.write("plugged/projects/rel.md", "---\ntitle: Release\nstatus: todo\n---\n");
  const std::map<std::string, std::string> served = trips.files("plugged");
  const std::string why =
      "so that it comes back: it is a plug-in source, and the plug-in protocol carries an item's "
      "images in but lists none of them back, so no read of plug would show or copy the "
      "image\nnext: write the record to a built-in source that stores assets — such as local-md — "
      "or remove the reference to ./probe.png from its content.";
  struct Case {
    std::vector<std::string> args;
    std::string item;
  };
  const Case cases[] = {
      {{"task", "copy", "md:shot", "--to", "plug"}, "md:shot"},
      {{"task", "copy", "md:shot", "--to", "plug", "--dry-run"}, "md:shot"},
      {{"document", "copy", "md:page", "--to", "plug"}, "md:page"},
      {{"document", "copy", "md:page", "--to", "plug", "--dry-run"}, "md:page"},
      {{"task", "create", "plug", "--project", "rel", "--title", "Made", "--template",
        (trips.work() / "t.md").string(), "--asset", (trips.work() / "probe.png").string()},
       ""},
  };
  for (const Case& c : cases) {
    const e2e::Run ran = trips.run(c.args);
    EXPECT_EQ(ran.exit_code, 1) << c.args[0] << " " << c.args[1] << ran.out;
    EXPECT_NE(ran.err.find("source plug cannot store the asset probe.png of "), std::string::npos)
        << ran.err;
    EXPECT_NE(ran.err.find(c.item + " " + why), std::string::npos) << ran.err;
  }
  EXPECT_EQ(trips.files("plugged"), served);

  // Out of the plug-in, an image its item shows cannot be read.
  trips.write("plugged/tasks/img.md",
              "---\ntitle: Img\nstatus: todo\n---\nSee ![p](./probe.png)\n");
  trips.write("plugged/tasks/img.assets/probe.png", kTripsPng);
  for (const bool dry_run : {false, true}) {
    std::vector<std::string> args = {"task", "copy", "plug:img", "--to", "md"};
    if (dry_run) args.push_back("--dry-run");
    const e2e::Run ran = trips.run(args);
    EXPECT_EQ(ran.exit_code, 1) << ran.out;
    EXPECT_NE(ran.err.find("plug:img's content references the asset ./probe.png, which plug cannot "
                           "give back: it is a plug-in source, and the plug-in protocol lists no "
                           "image assets\nnext: remove the reference from the item's content, or "
                           "copy the item from a source that holds the image, then copy again."),
              std::string::npos)
        << ran.err;
    EXPECT_EQ(ran.err.find("--asset"), std::string::npos) << ran.err;
  }
}

// A folder project whose content shows its own image: a copy writes a
// project without images, so the copy is refused naming the image, into
// every kind of destination, the dry run as the copy, and nothing is
// written.
TEST(E2eCopyRoundTrips, AProjectShowingAnImageIsRefusedNamingIt) {
  for (const std::string to : {"back", "lin", "gh", "plug"}) {
    RoundTrips trips(kPlugAndSolo);
    fs::create_directories(trips.work() / "plugged");
    trips.write("md/projects/imgp.md", "---\ntitle: Green\nstatus: todo\n---\n![g](./green.png)\n");
    trips.write("md/projects/imgp.assets/green.png", kTripsPng);
    trips.take_writes();
    for (const bool dry_run : {false, true}) {
      std::vector<std::string> args = {"project", "copy", "md:imgp", "--to", to};
      if (dry_run) args.push_back("--dry-run");
      const e2e::Run ran = trips.run(args);
      EXPECT_EQ(ran.exit_code, 1) << to << ran.out;
      EXPECT_NE(ran.err.find("source " + to +
                             " cannot take the asset green.png of md:imgp: a copy writes a "
                             "project without its images, so the project's ./green.png would "
                             "point at nothing there\nnext: remove the image from the project's "
                             "content (a document of the project can show it), then copy again."),
                std::string::npos)
          << to << ran.err;
    }
    EXPECT_EQ(trips.take_writes(), Names{}) << to;
    EXPECT_FALSE(fs::exists(trips.work() / "back" / "projects" / "imgp.md")) << to;
    EXPECT_TRUE(fs::is_empty(trips.work() / "plugged")) << to;
  }
}

// A folder project lists the image files beside it as a task or document
// does: the ones its content shows first, then the rest by name; a project
// without any lists none, and a plug-in's project none, since the protocol
// lists no images.
TEST(E2eCopyRoundTrips, AFolderProjectShowsItsImages) {
  RoundTrips trips(kPlugAndSolo);
  trips.write("md/projects/imgp.md", "---\ntitle: Green\nstatus: todo\n---\n![g](./green.png)\n");
  trips.write("md/projects/imgp.assets/green.png", kTripsPng);
  trips.write("md/projects/imgp.assets/a-spare.png", kTripsPng + "2");
  trips.write("md/projects/bare.md", "---\ntitle: Bare\nstatus: todo\n---\nNo image.\n");
  trips.write("plugged/projects/imgp.md",
              "---\ntitle: Green\nstatus: todo\n---\n![g](./green.png)\n");
  trips.write("plugged/projects/imgp.assets/green.png", kTripsPng);
  const fs::path folder = trips.work() / "md" / "projects" / "imgp.assets";
  const std::string green = platform::sha256_hex(kTripsPng);
  const std::string spare = platform::sha256_hex(kTripsPng + "2");

  const e2e::Run text = trips.run({"project", "show", "md:imgp"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(text.out.ends_with("![g](./green.png)\n\nassets: 2\n  green.png    image/png  " +
                                 green + "  " + (folder / "green.png").string() +
                                 "\n  a-spare.png  image/png  " + spare + "  " +
                                 (folder / "a-spare.png").string() + "\n\n"))
      << text.out;
  const json shown = trips.run_json({"project", "show", "md:imgp"});
  EXPECT_EQ(shown.at("assets"), json::parse(R"([{"name":"green.png","sha256":")" + green +
                                            R"(","content_type":"image/png","path":)" +
                                            json((folder / "green.png").string()).dump() +
                                            R"(},{"name":"a-spare.png",)" + R"("sha256":")" +
                                            spare + R"(","content_type":"image/png","path":)" +
                                            json((folder / "a-spare.png").string()).dump() + "}]"));

  const e2e::Run bare = trips.run({"project", "show", "md:bare"});
  ASSERT_EQ(bare.exit_code, 0) << bare.err;
  EXPECT_EQ(bare.out.find("assets:"), std::string::npos) << bare.out;
  EXPECT_EQ(trips.run_json({"project", "show", "md:bare"}).at("assets"), json::array());
  EXPECT_EQ(trips.run_json({"project", "show", "plug:imgp"}).at("assets"), json::array());
}

}  // namespace
}  // namespace veltrax::e2e
