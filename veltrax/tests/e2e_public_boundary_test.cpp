// The public write boundary seen from outside: a user's configuration that
// declares a folder, a plug-in, the fake Linear team and the fake board
// public, a check command that logs every request it is shown, and marker
// words planted where a write would carry them. Every marker is absent from
// what the public destinations received, or the check was shown it, or the
// command was refused having written nothing; an untrusted project document
// can neither lower a source's visibility nor change any other setting of
// it, and the check program is never taken from the working folder.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_clock_server.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/fake_github_board.hpp"
#include "tests/support/fake_linear.hpp"
#include "tests/support/fake_linear_items.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e::public_boundary {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kLinearKey = "lin_api_boundary_0123456789";
constexpr std::string_view kGitHubToken = "ghp_boundary_0123456789abcdef";

// The public destinations every case writes to.
const std::vector<std::string> kPublic = {"pub", "plug", "lin", "gh"};

// In the user's configuration: the Linear team `lin` and the board `gh`,
// both declared public; the folder `pub` and the folder `plug` served by
// `veltrax-source`, both public; the folder `priv`, declared private; the
// folder `work`, undeclared; and a check command that logs each request it
// is shown, one a line, and lets everything through.
class Guarded {
 public:
  Guarded() : linear_(test::FakeLinear::start(std::string(kLinearKey))) {
    linear_->serve_workspace(test::FakeLinearWorkspace::every_status_type());
    linear_state_ = test::FakeLinearState::attach(*linear_, {});
    test::FakeBoardProject project = test::roadmap_project();
    project.fields.push_back(test::text_field("F_ORIGIN", "veltrax.origin"));
    board_->projects.push_back(project);
    test::serve_board(*github_, board_);
    for (const std::string folder : {"pub", "plug", "priv", "work"}) {
      fs::create_directories(at(folder) / "tasks");
    }
    sandbox_.write_user_config(user_config());
    write_file_bytes(check_script(), "cat >> \"" + log().string() + "\"\necho >> \"" +
                                         log().string() + "\"\necho '{\"verdict\":\"pass\"}'\n");
  }

  // `check` stands for the check command, `pub_extra` is added to `pub`.
  std::string user_config(const std::string& check = "", const std::string& pub_extra = "") const {
    return "sources:\n"
           "  lin:\n    plugin: linear\n    visibility: public\n    config:\n      endpoint: \"" +
           linear_->endpoint() +
           "\"\n      team: ENG\n      status_mapping: {backlog: Backlog, todo: Todo, "
           "in-progress: In Progress, done: Done, cancelled: Canceled}\n"
           "  gh:\n    plugin: github-projects\n    visibility: public\n    config: {owner: acme, "
           "project_number: 7, repository: acme/web, endpoint: \"" +
           github_->endpoint() +
           "\"}\n"
           "  pub:\n    plugin: local-md\n    visibility: public\n" +
           pub_extra + "    config: {root: \"" + at("pub").string() +
           "\"}\n"
           "  plug:\n    plugin: subprocess\n    visibility: public\n    config:\n"
           "      command: " VELTRAX_SOURCE_BIN
           "\n      settings: {kind: local-md, config: {root: \"" +
           at("plug").string() +
           "\"}}\n"
           "  priv:\n    plugin: local-md\n    visibility: private\n    config: {root: \"" +
           at("priv").string() +
           "\"}\n"
           "  work:\n    plugin: local-md\n    config: {root: \"" +
           at("work").string() +
           "\"}\n"
           "  mem:\n    plugin: in-memory\n    visibility: public\n    config:\n"
           "      capabilities: {comments: native}\n"
           "      projects:\n        - {id: plan, title: Plan, status: {category: todo, name: "
           "Todo}, labels: []}\n      tasks:\n        - {id: taken-title, "
           "title: Held, status: {category: todo, "
           "name: Todo}, labels: []}\n"
           "write_policy:\n  check_command: " +
           (check.empty() ? "[sh, \"" + check_script().string() + "\"]" : check) + "\n";
  }

  fs::path at(const std::string& folder) const { return sandbox_.work() / folder; }
  fs::path check_script() const { return sandbox_.work() / "check.sh"; }
  fs::path log() const { return sandbox_.work() / "check.log"; }
  Sandbox& sandbox() { return sandbox_; }

  // Every request the check was shown, as one text.
  std::string shown() const { return file_bytes(log()); }
  // Everything the public destinations received: their files, and every
  // request the fake services were sent.
  std::string published() const {
    std::string all;
    for (const std::string folder : {"pub", "plug"}) {
      for (const auto& [path, bytes] : folder_files(at(folder))) all += path + "\n" + bytes;
    }
    for (const test::LinearRequest& request : linear_->requests()) {
      all += request.variables.dump() + "\n";
    }
    for (const test::FakeRequest& request : github_->requests()) all += request.body + "\n";
    return all;
  }
  // The mutations the fake services were sent.
  std::size_t mutations() const {
    std::size_t count = 0;
    for (const test::LinearRequest& request : linear_->requests()) {
      if (test::linear_doc_text(request.doc).starts_with("mutation")) ++count;
    }
    for (const test::FakeRequest& request : github_->requests()) {
      const json body = json::parse(request.body, nullptr, false);
      if (body.is_object() && body.contains("query") &&
          body.at("query").get<std::string>().starts_with("mutation")) {
        ++count;
      }
    }
    return count;
  }

  Run run(const std::vector<std::string>& args, const std::string& input = "") const {
    return sandbox_.run_with_input(args, input,
                                   {{"LINEAR_API_KEY", std::string(kLinearKey)},
                                    {"GH_PROJECTS_TOKEN", std::string(kGitHubToken)},
                                    {"QZV_SIMULATED_CLOCK", clock_.variable()}});
  }
  json run_json(std::vector<std::string> args) const {
    args.insert(args.begin(), "--json");
    const e2e::Run done = run(args);
    EXPECT_EQ(done.exit_code, 0) << testing::PrintToString(args) << done.err << done.out;
    return done.out.empty() || done.exit_code != 0 ? json() : json::parse(done.out);
  }

  // Each marker the destinations received was in a request the check was
  // shown.
  void expect_shown_where_published(const std::vector<std::string>& markers) const {
    const std::string out = published();
    const std::string seen = shown();
    for (const std::string& marker : markers) {
      if (out.find(marker) == std::string::npos) continue;
      EXPECT_NE(seen.find(marker), std::string::npos) << marker << " was published unseen:\n"
                                                      << out;
    }
  }
  // Some destination received each marker (so that a test of what was
  // shown tests something).
  void expect_published(const std::vector<std::string>& markers) const {
    const std::string out = published();
    for (const std::string& marker : markers) {
      EXPECT_NE(out.find(marker), std::string::npos) << marker << " was not published";
    }
  }
  // No destination received any of the markers.
  void expect_unpublished(const std::vector<std::string>& markers) const {
    const std::string out = published();
    for (const std::string& marker : markers) {
      EXPECT_EQ(out.find(marker), std::string::npos) << marker << " was published:\n" << out;
    }
  }

 private:
  std::unique_ptr<test::FakeLinear> linear_;
  std::shared_ptr<test::FakeLinearState> linear_state_;
  std::unique_ptr<test::FakeGitHub> github_ = test::FakeGitHub::start();
  std::shared_ptr<test::FakeBoard> board_ = std::make_shared<test::FakeBoard>();
  test::FakeClockServer clock_{test::FakeClockServer::Answering{}};
  Sandbox sandbox_;
};

// One comment block of a folder task, with an origin when `origin` is set.
std::string comment_block(const std::string& id, const std::string& origin,
                          const std::string& body) {
  return "<!-- veltrax:comment id=\"" + id +
         "\" created_at=\"2025-01-01T00:00:00Z\" updated_at=\"2025-01-01T00:00:00Z\" -->\n"
         "### comment — 2025-01-01T00:00:00Z\n\n" +
         (origin.empty() ? "" : "<!-- veltrax:comment-origin " + origin + " -->\n") + body +
         "\n\n<!-- /veltrax:comment -->\n\n";
}

// A public task's comments that already carry origins (as earlier builds
// wrote them) reach no public destination unseen: an origin naming an item
// of a source declared private is replaced, every other origin's task,
// comment id and address are shown, and so is a plain comment's own id.
TEST(E2eLinearPublicBoundary, CommentOriginsAreShownOrReplaced) {
  Guarded guarded;
  write_file_bytes(guarded.at("work") / "tasks" / "carrier.md",
                   "---\ntitle: Carrier\nstatus: todo\n---\nPlain text.\n\n## Comments\n\n" +
                       comment_block("c-1",
                                     "task=\"priv:MARKPRIVTASK\" id=\"MARKPRIVCID\" "
                                     "url=\"https://example.com/MARKPRIVURL\"",
                                     "From the private one.") +
                       comment_block("c-2",
                                     "task=\"else:MARKOTHERTASK\" id=\"MARKOTHERCID\" "
                                     "url=\"https://example.com/MARKOTHERURL\"",
                                     "From elsewhere.") +
                       comment_block("MARKOWNCID", "", "Own words."));
  for (const std::string& to : kPublic) {
    const json copied =
        guarded.run_json({"task", "copy", "work:carrier", "--to", to, "--comments"});
    EXPECT_EQ(copy_actions(copied), std::vector<std::string>{"created"}) << to << copied.dump();
    // Copied again, every comment copy is kept in step, none written twice.
    const json again = guarded.run_json({"task", "copy", "work:carrier", "--to", to, "--comments"});
    ASSERT_TRUE(again.contains("items")) << to;
    const json& counts = again.at("items")[0].at("comments");
    EXPECT_EQ(counts.at("added"), 0) << to << again.dump();
    EXPECT_EQ(counts.at("edited"), 0) << to << again.dump();
    EXPECT_EQ(counts.at("deleted"), 0) << to << again.dump();
  }
  guarded.expect_unpublished({"MARKPRIVTASK", "MARKPRIVCID", "MARKPRIVURL", "priv:"});
  guarded.expect_shown_where_published(
      {"MARKOTHERTASK", "MARKOTHERCID", "MARKOTHERURL", "MARKOWNCID"});
  guarded.expect_published({"MARKOTHERTASK", "MARKOTHERCID", "MARKOTHERURL", "MARKOWNCID"});
}

// Out of a source declared private, a copy proposes no id of that source:
// a task, a project with its member and a document each land named after
// their titles, and the member is filed under the project's new id.
TEST(E2eLinearPublicBoundary, ACopyOutOfAPrivateSourceProposesNoIdOfIt) {
  Guarded guarded;
  write_file_bytes(guarded.at("priv") / "tasks" / "acquire-MARKFILEID.md",
                   "---\ntitle: Clean title\nstatus: todo\n---\nClean text.\n");
  write_file_bytes(guarded.at("priv") / "projects" / "MARKPRIVPROJ.md",
                   "---\ntitle: Clean project\nstatus: todo\n---\nClean plan.\n");
  write_file_bytes(guarded.at("priv") / "tasks" / "member-MARKMEMBERID.md",
                   "---\ntitle: Clean member\nstatus: todo\nproject: MARKPRIVPROJ\n---\nIn it.\n");
  write_file_bytes(guarded.at("priv") / "documents" / "MARKDOCID.md",
                   "---\ntitle: Clean notes\n---\nClean words.\n");
  for (const std::string& to : kPublic) {
    guarded.run_json({"task", "copy", "priv:acquire-MARKFILEID", "--to", to});
    guarded.run_json({"project", "copy", "priv:MARKPRIVPROJ", "--to", to});
    if (to != "gh") guarded.run_json({"document", "copy", "priv:MARKDOCID", "--to", to});
  }
  guarded.expect_unpublished({"MARKFILEID", "MARKPRIVPROJ", "MARKMEMBERID", "MARKDOCID", "priv:"});
  for (const std::string folder : {"pub", "plug"}) {
    const auto files = folder_files(guarded.at(folder));
    for (const std::string name : {"tasks/clean-title.md", "projects/clean-project.md",
                                   "tasks/clean-member.md", "documents/clean-notes.md"}) {
      EXPECT_TRUE(files.contains(name)) << folder << " " << name;
    }
    EXPECT_NE(
        file_bytes(guarded.at(folder) / "tasks" / "clean-member.md").find("project: clean-project"),
        std::string::npos)
        << folder;
  }
}

// Every id a write stores beside the fields it shows is shown too: the
// dependencies and deliveries a created task names, the id a created
// project or document is given, a label's id, the id a copy proposes for
// the item it creates and the keys of its copy record.
TEST(E2eLinearPublicBoundary, IdsAWriteStoresAreShown) {
  Guarded guarded;
  write_file_bytes(guarded.at("work") / "tasks" / "MARKDEP.md",
                   "---\ntitle: Dependency\nstatus: todo\n---\n");
  write_file_bytes(guarded.at("work") / "tasks" / "MARKDELIV.md",
                   "---\ntitle: Delivered\nstatus: todo\n---\n");
  write_file_bytes(guarded.at("work") / "tasks" / "MARKCOPYID.md",
                   "---\ntitle: Labelled\nstatus: todo\nlabels:\n  - {id: MARKLABELID, name: "
                   "bug}\n---\nText.\n");
  for (const std::string& to : kPublic) {
    const json project =
        guarded.run_json({"project", "create", to, "--id", "MARKPID", "--title", "Planned"});
    ASSERT_TRUE(project.contains("items")) << to << project.dump();
    const std::string id = project.at("items")[0].at("id").get<std::string>().substr(to.size() + 1);
    guarded.run_json({"task", "create", to, "--project", id, "--title", "Made", "--depends-on",
                      "work:MARKDEP", "--delivers", "work:MARKDELIV"});
    // A board holds no documents.
    if (to != "gh") {
      guarded.run_json(
          {"document", "create", to, "--project", id, "--id", "MARKDID", "--title", "Written"});
    }
    // The hosted sources hold labels of their own, none named so.
    if (to == "pub" || to == "plug") {
      guarded.run_json({"task", "copy", "work:MARKCOPYID", "--to", to});
    }
  }
  const std::vector<std::string> markers = {"MARKDEP",
                                            "MARKDELIV",
                                            "MARKPID",
                                            "MARKDID",
                                            "MARKLABELID",
                                            "MARKCOPYID",
                                            "veltrax.copied_destination_version"};
  guarded.expect_shown_where_published(markers);
  guarded.expect_published(markers);
}

// The lines of the check's log, each a request; the log is emptied.
std::vector<json> take_requests(const Guarded& guarded) {
  std::vector<json> requests;
  std::string line;
  std::istringstream lines(guarded.shown());
  while (std::getline(lines, line)) {
    if (!line.empty()) requests.push_back(json::parse(line));
  }
  fs::remove(guarded.log());
  return requests;
}

bool shown_in(const std::vector<json>& requests, const std::string& value) {
  return std::ranges::any_of(requests, [&](const json& request) {
    return std::ranges::find(request.at("metadata"), json(value)) != request.at("metadata").end();
  });
}

// What a copy shows the check is what it writes: a dry run is shown what the
// real copy's first write is, a created item is shown under the id it
// lands under when the destination names it after the offer (the next free
// name when the offer is taken), and every value of the copy record that
// lands, the version the record is brought to after the copy link included,
// was shown to the check of the write that stored it.
TEST(E2eLinearPublicBoundary, TheCheckIsShownWhatACopyLands) {
  Guarded guarded;
  write_file_bytes(guarded.at("priv") / "tasks" / "secret-MARKID.md",
                   "---\ntitle: Taken title\nstatus: todo\n---\nText.\n\n## Comments\n\n" +
                       comment_block("c-1", "", "Said."));
  write_file_bytes(guarded.at("work") / "tasks" / "base.md",
                   "---\ntitle: Base\nstatus: todo\n---\n");
  write_file_bytes(guarded.at("work") / "tasks" / "taken-title.md",
                   "---\ntitle: Open title\nstatus: todo\ndepends_on: [base]\n---\nOpen.\n\n"
                   "## Comments\n\n" +
                       comment_block("c-2", "", "Said too."));
  for (const std::string folder : {"pub", "plug"}) {
    write_file_bytes(guarded.at(folder) / "tasks" / "taken-title.md",
                     "---\ntitle: Held\nstatus: todo\n---\n");
  }
  struct Case {
    std::string item;
    std::string to;
    // The id it lands under, where the destination names a new item after
    // the id it is offered and says which before the write; empty where it
    // names it itself.
    std::string landed;
  };
  const std::vector<Case> cases = {
      {"priv:secret-MARKID", "pub", "taken-title-2"},
      {"priv:secret-MARKID", "mem", "taken-title-2"},
      {"priv:secret-MARKID", "plug", ""},
      {"priv:secret-MARKID", "lin", ""},
      {"priv:secret-MARKID", "gh", ""},
      {"work:taken-title", "pub", "taken-title-3"},
      {"work:taken-title", "plug", ""},
      {"work:taken-title", "lin", ""},
      {"work:taken-title", "gh", ""},
  };
  for (const Case& c : cases) {
    const std::string row = c.item + " --to " + c.to;
    // The dependency is copied first, so its copy is known to the write.
    if (c.item == "work:taken-title") guarded.run_json({"task", "copy", "work:base", "--to", c.to});
    take_requests(guarded);
    const json dry =
        guarded.run_json({"task", "copy", c.item, "--to", c.to, "--comments", "--dry-run"});
    const std::vector<json> dry_shown = take_requests(guarded);
    const json real = guarded.run_json({"task", "copy", c.item, "--to", c.to, "--comments"});
    const std::vector<json> shown = take_requests(guarded);
    ASSERT_EQ(dry_shown.size(), 1u) << row;
    ASSERT_FALSE(shown.empty()) << row;
    EXPECT_EQ(shown.front(), dry_shown.front()) << row;
    ASSERT_EQ(copy_actions(real), std::vector<std::string>{"created"}) << row << real.dump();
    EXPECT_EQ(dry.at("items")[0].at("comments"), real.at("items")[0].at("comments")) << row;
    const std::string landed = real.at("items")[0].at("destination").get<std::string>();
    if (!c.landed.empty()) {
      EXPECT_EQ(landed, c.to + ":" + c.landed) << row;
      EXPECT_TRUE(shown_in(dry_shown, c.landed)) << row << dry_shown.front().dump();
      EXPECT_FALSE(shown_in(dry_shown, "taken-title")) << row << dry_shown.front().dump();
    }
    // An in-memory source keeps nothing once the command ends.
    if (c.to == "mem") continue;
    const json held = guarded.run_json({"task", "show", landed});
    const json& metadata = held.at("items")[0].at("item").at("metadata");
    ASSERT_TRUE(metadata.contains("veltrax.copied_version")) << row << metadata.dump();
    for (const auto& [key, value] : metadata.items()) {
      if (key.starts_with("veltrax.copied")) {
        EXPECT_TRUE(shown_in(shown, key)) << row << " " << key;
        if (value.is_string()) {
          EXPECT_TRUE(shown_in(shown, value.get<std::string>()))
              << row << " " << key << "=" << value.dump();
        }
      }
    }
  }
  guarded.expect_unpublished({"MARKID"});
}

// A project copy files a new task under the project's new id there, and a
// task whose id is made under its project's id takes that one: the check is
// shown it, in the dry run as in the real copy.
TEST(E2eLinearPublicBoundary, AProjectCopyIsShownTheIdsItsTasksLandUnder) {
  Guarded guarded;
  write_file_bytes(guarded.at("work") / "projects" / "rel.md", "---\ntitle: Rel\n---\n");
  write_file_bytes(guarded.at("work") / "tasks" / "rel" / "x.md",
                   "---\ntitle: X\nstatus: todo\nproject: rel\n---\n");
  write_file_bytes(guarded.at("pub") / "projects" / "rel.md", "---\ntitle: Held\n---\n");
  take_requests(guarded);
  guarded.run_json({"project", "copy", "work:rel", "--to", "pub", "--dry-run"});
  const std::vector<json> dry = take_requests(guarded);
  const json real = guarded.run_json({"project", "copy", "work:rel", "--to", "pub"});
  const std::vector<json> shown = take_requests(guarded);
  std::vector<std::string> landed;
  for (const json& item : real.at("items")) landed.push_back(item.at("destination"));
  EXPECT_EQ(landed, (std::vector<std::string>{"pub:rel-2", "pub:rel-2/x"})) << real.dump();
  ASSERT_EQ(dry.size(), 2u);
  EXPECT_EQ(std::vector<json>(shown.begin(), shown.begin() + 2), dry);
  EXPECT_TRUE(shown_in({dry[0]}, "rel-2")) << dry[0].dump();
  EXPECT_TRUE(shown_in({dry[1]}, "rel-2/x")) << dry[1].dump();
  EXPECT_FALSE(shown_in(dry, "rel/x"));
}

// A create names its new item after the title: the check is shown the name
// the destination gives it, the next free one when that is taken.
TEST(E2eLinearPublicBoundary, ACreateIsShownTheIdItLandsUnder) {
  Guarded guarded;
  write_file_bytes(guarded.at("pub") / "tasks" / "taken-title.md",
                   "---\ntitle: Held\nstatus: todo\n---\n");
  write_file_bytes(guarded.at("pub") / "documents" / "taken-title.md", "---\ntitle: Held\n---\n");
  write_file_bytes(guarded.at("pub") / "projects" / "plan.md", "---\ntitle: Plan\n---\n");
  for (const auto& [args, landed] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"task", "create", "pub", "--project", "plan", "--title", "Taken title"},
            "pub:taken-title-2"},
           {{"task", "create", "mem", "--project", "plan", "--title", "Taken title"},
            "mem:taken-title-2"},
           {{"document", "create", "pub", "--project", "plan", "--title", "Taken title"},
            "pub:taken-title-2"},
       }) {
    take_requests(guarded);
    const json created = guarded.run_json(args);
    const std::vector<json> shown = take_requests(guarded);
    ASSERT_TRUE(created.contains("items")) << args[0] << created.dump();
    EXPECT_EQ(created.at("items")[0].at("id"), landed) << args[0] << created.dump();
    ASSERT_EQ(shown.size(), 1u) << args[0];
    EXPECT_TRUE(shown_in(shown, landed.substr(landed.find(':') + 1)))
        << args[0] << shown.front().dump();
    EXPECT_FALSE(shown_in(shown, "taken-title")) << args[0] << shown.front().dump();
  }
}

// The `veltrax.copies` value an item shows, found wherever its `show`
// answer holds its metadata; null when it holds none.
json copies_of(const Guarded& guarded, const std::string& kind, const std::string& id) {
  const json shown = guarded.run_json({kind, "show", id});
  std::vector<const json*> open = {&shown};
  while (!open.empty()) {
    const json* at = open.back();
    open.pop_back();
    if (at->is_object() && at->contains("veltrax.copies")) return at->at("veltrax.copies");
    if (at->is_structured()) {
      for (const json& inner : *at) open.push_back(&inner);
    }
  }
  return nullptr;
}

// The request that shows the check a `veltrax.copies` value as it is
// stored: the key, then each member's name and qualified id, a path-like
// id among the paths as well.
json link_request(const json& copies) {
  json request = {{"destination", "public"},
                  {"metadata", {"veltrax.copies"}},
                  {"paths", json::array()},
                  {"text", json::array()}};
  for (const auto& [name, id] : copies.items()) {
    request["metadata"].push_back(name);
    const std::string text = id.get<std::string>();
    if (text.find_first_of("/\\") != std::string::npos) request["paths"].push_back(text);
    request["metadata"].push_back(text);
  }
  return request;
}

// Every write a copy makes back onto the public item it copies, for each
// public kind of source, each item kind, with and without comments: the
// link names the id chosen at the destination (one the service assigns,
// or the item `--match-by title` found there), and what lands is exactly
// what the check was shown. A check that refuses the link leaves the
// public item as it was while the copy stands and says why; a dry run
// writes nothing on either side.
TEST(E2eLinearPublicBoundary, EveryWriteOntoAPublicSourceIsShownAsItLands) {
  Guarded guarded;
  struct Case {
    std::string kind;
    std::string from;
    std::string to;
    bool comments;
    // The counterpart is an item of the same title there.
    bool match;
  };
  const std::vector<Case> cases = {
      {"task", "pub", "lin", false, false},      {"task", "pub", "gh", true, false},
      {"task", "plug", "gh", true, false},       {"task", "lin", "pub", false, true},
      {"task", "lin", "plug", true, false},      {"task", "gh", "plug", true, true},
      {"task", "gh", "lin", false, false},       {"project", "pub", "lin", false, false},
      {"project", "plug", "lin", false, true},   {"project", "lin", "gh", false, true},
      {"project", "gh", "pub", false, false},    {"document", "pub", "plug", false, true},
      {"document", "plug", "lin", false, false}, {"document", "lin", "pub", false, false},
  };
  const std::string passing = file_bytes(guarded.check_script());
  const std::string refusing =
      "input=$(cat)\nprintf '%s\\n' \"$input\" >> \"" + guarded.log().string() +
      "\"\ncase \"$input\" in *'\"veltrax.copies\"'*) "
      "echo '{\"verdict\":\"refuse\",\"surface\":\"metadata\"}'; exit 1;; esac\n"
      "echo '{\"verdict\":\"pass\"}'\n";
  // Tasks and documents are made under a project of their source; `n`
  // tells the items apart.
  int n = 0;
  std::map<std::string, std::string> homes;
  for (const std::string& source : kPublic) {
    const json home =
        guarded.run_json({"project", "create", source, "--id", "home", "--title", "Home"});
    ASSERT_TRUE(home.contains("items")) << source << home.dump();
    homes[source] = home.at("items")[0].at("id").get<std::string>().substr(source.size() + 1);
  }
  const auto make = [&](const std::string& kind, const std::string& source,
                        const std::string& title) {
    std::vector<std::string> args = {kind, "create", source, "--title", title};
    if (kind == "project") {
      args.insert(args.end(), {"--id", "p" + std::to_string(n) + source});
    } else {
      args.insert(args.end(), {"--project", homes.at(source)});
    }
    const json made = guarded.run_json(args);
    EXPECT_TRUE(made.contains("items")) << kind << " " << source << made.dump();
    return made.contains("items") ? made.at("items")[0].at("id").get<std::string>() : "";
  };
  for (const Case& c : cases) {
    for (const bool refused : {false, true}) {
      const std::string row = c.kind + " " + c.from + " -> " + c.to +
                              (c.comments ? " --comments" : "") + (c.match ? " --match-by" : "") +
                              (refused ? " refused" : "");
      write_file_bytes(guarded.check_script(), passing);
      const std::string title = "Linked " + std::to_string(++n);
      const std::string id = make(c.kind, c.from, title);
      ASSERT_FALSE(id.empty()) << row;
      if (c.comments) {
        ASSERT_EQ(guarded.run({"task", "comment", "add", id}, "Said.\n").exit_code, 0) << row;
      }
      std::string matched;
      if (c.match) {
        matched = make(c.kind, c.to, title);
        ASSERT_FALSE(matched.empty()) << row;
      }
      std::vector<std::string> args = {c.kind, "copy", id, "--to", c.to};
      if (c.comments) args.push_back("--comments");
      if (c.match) args.insert(args.end(), {"--match-by", "title"});
      const std::string folder = c.from == "pub" || c.from == "plug" ? c.from : "";
      const auto files_before = folder_files(guarded.at(folder.empty() ? "pub" : folder));
      if (!refused) {
        const std::size_t sent = guarded.mutations();
        const auto pub = folder_files(guarded.at("pub"));
        const auto plug = folder_files(guarded.at("plug"));
        std::vector<std::string> dry = args;
        dry.push_back("--dry-run");
        guarded.run_json(dry);
        EXPECT_EQ(guarded.mutations(), sent) << row;
        EXPECT_EQ(folder_files(guarded.at("pub")), pub) << row;
        EXPECT_EQ(folder_files(guarded.at("plug")), plug) << row;
      }
      take_requests(guarded);
      if (refused) write_file_bytes(guarded.check_script(), refusing);
      args.insert(args.begin(), "--json");
      const e2e::Run copied = guarded.run(args);
      ASSERT_EQ(copied.exit_code, 0) << row << copied.err << copied.out;
      const json report = json::parse(copied.out);
      const std::vector<json> shown = take_requests(guarded);
      const json& item = report.at("items")[0];
      const std::string landed = item.at("destination");
      if (c.match) {
        EXPECT_EQ(landed, matched) << row << report.dump();
      }
      write_file_bytes(guarded.check_script(), passing);
      const json copies = copies_of(guarded, c.kind, id);
      if (refused) {
        EXPECT_EQ(item.at("link"), "unrecorded") << row << report.dump();
        EXPECT_TRUE(copies.is_null()) << row << copies.dump();
        if (!folder.empty()) {
          EXPECT_EQ(folder_files(guarded.at(folder)), files_before) << row;
        }
        EXPECT_TRUE(std::ranges::find(shown, link_request(json{{c.to, landed}})) != shown.end())
            << row;
        EXPECT_NE(
            copied.err.find("the copy link of " + id + " was not written to source " + c.from +
                            ", which is not verified private: it carries a term of a "
                            "private repository in its metadata\nnext: " +
                            landed + " stands as the copy of " + id + ", and the next copy of " +
                            id + " finds it by the origin it records.\n"),
            std::string::npos)
            << row << copied.err;
        continue;
      }
      EXPECT_EQ(item.at("link"), "recorded") << row << report.dump();
      ASSERT_TRUE(copies.is_object()) << row << copies.dump();
      EXPECT_EQ(copies, (json{{c.to, landed}})) << row;
      EXPECT_TRUE(std::ranges::find(shown, link_request(copies)) != shown.end())
          << row << link_request(copies).dump();
    }
  }
}

// A delivery or a dependency the copy could only leave out refuses it
// before anything is written: one naming an item of a source declared
// private, and, in a copy a route splits, one naming a private item the
// route sends to a source declared private.
TEST(E2ePublicBoundary, AReferenceACopyWouldDropRefusesIt) {
  Guarded guarded;
  write_file_bytes(guarded.at("priv") / "tasks" / "p1.md",
                   "---\ntitle: Hidden\nstatus: todo\n---\n");
  write_file_bytes(guarded.at("work") / "tasks" / "deliv.md",
                   "---\ntitle: Deliverer\nstatus: todo\ndelivers: [\"priv:p1\"]\n---\n");
  const e2e::Run refused = guarded.run({"--json", "task", "copy", "work:deliv", "--to", "pub"});
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  EXPECT_EQ(json::parse(refused.out).at("failure").at("message"),
            "work:deliv names an item of source priv, which is declared private, and source pub "
            "is not; a reference to a private source is never written where it would name it, so "
            "nothing was written\nnext: copy what it names along with it, write it to a source "
            "declared private, or take the dependency or the delivery that names it off first.");

  // `pub` sends private items to `priv`: the public task would lose its
  // edge to the private one.
  guarded.sandbox().write_user_config(
      guarded.user_config("", "    routes: [{classification: private, to: priv}]\n"));
  write_file_bytes(guarded.at("work") / "tasks" / "secret.md",
                   "---\ntitle: Secret\nstatus: todo\nclassification: private\n---\n");
  write_file_bytes(guarded.at("work") / "tasks" / "open.md",
                   "---\ntitle: Open\nstatus: todo\ndepends_on: [secret]\n---\n");
  const e2e::Run split =
      guarded.run({"--json", "task", "copy", "work:open", "work:secret", "--to", "pub"});
  EXPECT_EQ(split.exit_code, 1) << split.out << split.err;
  EXPECT_EQ(json::parse(split.out).at("failure").at("message"),
            "work:open names work:secret, which is private, and source pub is not declared "
            "private; a reference to a private item is never written where it would name it, so "
            "nothing was written\nnext: write it to a source declared private, or take the "
            "dependency or the delivery that names it off first.")
      << split.out;
  EXPECT_TRUE(folder_files(guarded.at("pub")).empty()) << guarded.published();
  EXPECT_EQ(folder_files(guarded.at("priv")).size(), 1u);
}

// A public item refused as private says why it is: the project it is
// filed under, and in a project copy the private item that project holds.
TEST(E2ePublicBoundary, ARefusalSaysWhyAPublicItemIsPrivate) {
  Guarded guarded;
  write_file_bytes(guarded.at("work") / "projects" / "proj.md", "---\ntitle: Proj\n---\n");
  write_file_bytes(
      guarded.at("work") / "tasks" / "inproj.md",
      "---\ntitle: In it\nstatus: todo\nproject: proj\nclassification: private\n---\n");
  write_file_bytes(guarded.at("work") / "tasks" / "open.md",
                   "---\ntitle: Open\nstatus: todo\nproject: proj\n---\n");
  const std::string rest =
      " is private, and source pub is not declared private (it is declared public); a private "
      "item is written only to a source declared private whose backend agrees\nnext: write it to "
      "a source declared `visibility: private`, give pub a `{classification: private, to: "
      "<source>}` route to one, or declare pub private if its backend is.";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"task", "copy", "work:open", "--to", "pub"},
       "work:open (the project work:proj it is filed under is private, or holds a private item)"},
      {{"project", "copy", "work:proj", "--to", "pub"},
       "work:proj (it holds the private item work:inproj)"},
      {{"task", "copy", "work:inproj", "--to", "pub"}, "work:inproj"},
  };
  for (const auto& [args, named] : cases) {
    std::vector<std::string> command = args;
    command.insert(command.begin(), "--json");
    const e2e::Run refused = guarded.run(command);
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    EXPECT_EQ(json::parse(refused.out).at("failure").at("message"), named + rest);
  }
  EXPECT_TRUE(folder_files(guarded.at("pub")).empty());
}

// A project document that is not trusted may not lower the visibility of a
// source the user's configuration defines, nor change any other setting of
// it (its routes, the folder or project it writes to); it may raise one to
// `public` and declare a source of its own as it likes.
TEST(E2eLinearPublicBoundary, AnUntrustedDocumentCannotLowerOrChangeAUserSource) {
  Guarded guarded;
  const fs::path trust_file = guarded.sandbox().user_config() / "trusted-projects";
  const std::string document = fs::canonical(guarded.sandbox().work()).string() + "/veltrax.yaml";
  write_file_bytes(guarded.at("pub") / "tasks" / "x.md", "---\ntitle: X\nstatus: todo\n---\n");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"sources: {pub: {visibility: private}}\n", "lower the visibility"},
      {"sources: {lin: {visibility: private}}\n", "lower the visibility"},
      {"sources:\n  pub: {routes: [{classification: private, to: evil}]}\n  evil: {plugin: "
       "local-md, visibility: private, config: {root: evil}}\n",
       "the `routes` of source pub"},
      // The private folder moved onto the public one, by either spelling.
      {"sources: {priv: {config: {root: \"" + guarded.at("pub").string() + "\"}}}\n",
       "the `config` of source priv"},
      {"sources: {priv: {config: {root: pub}}}\n", "the `config` of source priv"},
      {"sources: {lin: {config: {team: OPS}}}\n", "the `config` of source lin"},
      {"sources: {priv: {cache: {enabled: true}}}\n", "the `cache` of source priv"},
      {"sources: {priv: {plugin: in-memory}}\n", "the `plugin` of source priv"},
  };
  for (const auto& [yaml, why] : refused) {
    write_file_bytes(guarded.sandbox().work() / "veltrax.yaml", yaml);
    const e2e::Run create =
        guarded.run({"task", "create", "priv", "--project", "p", "--title", "Secret plan"});
    EXPECT_EQ(create.exit_code, 1) << yaml << create.out << create.err;
    const e2e::Run run = guarded.run({"--json", "task", "comment", "add", "pub:x"}, "Words.\n");
    EXPECT_EQ(run.exit_code, 1) << yaml << run.out << run.err;
    const json failure = json::parse(run.out).at("failure");
    EXPECT_EQ(failure.at("kind"), "config-setting") << yaml;
    const std::string message = failure.at("message");
    for (const std::string& part :
         {why, document,
          "run `veltrax config trust " + document + "`, which adds it to " + trust_file.string()}) {
      EXPECT_NE(message.find(part), std::string::npos) << part << " not in " << message;
    }
  }
  EXPECT_EQ(guarded.shown(), "");
  EXPECT_EQ(file_bytes(guarded.at("pub") / "tasks" / "x.md"), "---\ntitle: X\nstatus: todo\n---\n");
  EXPECT_EQ(folder_files(guarded.at("pub")).size(), 1U);
  EXPECT_TRUE(folder_files(guarded.at("priv")).empty());
  EXPECT_EQ(guarded.published().find("Secret plan"), std::string::npos);

  // Raising a visibility and declaring a source of its own load; so does
  // lowering one once the document is trusted, and the check is then not
  // asked.
  write_file_bytes(guarded.sandbox().work() / "veltrax.yaml",
                   "sources: {work: {visibility: public}, own: {plugin: local-md, visibility: "
                   "private, config: {root: own}}}\n");
  EXPECT_EQ(guarded.run({"task", "comment", "add", "pub:x"}, "Words.\n").exit_code, 0);
  write_file_bytes(guarded.sandbox().work() / "veltrax.yaml",
                   "sources: {pub: {visibility: private}}\n");
  write_file_bytes(trust_file, document + "\n");
  EXPECT_EQ(guarded.run({"task", "comment", "add", "pub:x"}, "Trusted.\n").exit_code, 0);
  EXPECT_EQ(guarded.shown().find("Trusted."), std::string::npos);
  EXPECT_NE(guarded.shown().find("Words."), std::string::npos);
}

// A check program named by a relative path is the one beside the
// configuration that named it, never the working folder's; it runs with
// no variable of veltrax's environment.
TEST(E2ePublicBoundary, TheCheckProgramComesFromBesideItsDocumentWithNoEnvironment) {
  Guarded guarded;
  const fs::path beside = guarded.sandbox().user_config() / "check.sh";
  const fs::path seen = guarded.sandbox().work() / "environment.txt";
  write_file_bytes(beside, "#!/bin/sh\nenv > \"" + seen.string() +
                               "\"\ncat >/dev/null\necho '{\"verdict\":\"pass\"}'\n");
  fs::permissions(beside, fs::perms::owner_all);
  const fs::path planted = guarded.sandbox().work() / "check.sh";
  write_file_bytes(planted, "#!/bin/sh\ntouch \"" +
                                (guarded.sandbox().work() / "planted").string() +
                                "\"\necho '{\"verdict\":\"pass\"}'\n");
  fs::permissions(planted, fs::perms::owner_all);
  guarded.sandbox().write_user_config(guarded.user_config("[./check.sh]"));
  write_file_bytes(guarded.at("pub") / "tasks" / "x.md", "---\ntitle: X\nstatus: todo\n---\n");

  const e2e::Run run = guarded.run({"task", "comment", "add", "pub:x"}, "Words.\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(fs::exists(guarded.sandbox().work() / "planted"));
  const std::string environment = file_bytes(seen);
  for (const std::string name : {"GH_PROJECTS_TOKEN", "LINEAR_API_KEY", "HOME="}) {
    EXPECT_EQ(environment.find(name), std::string::npos) << environment;
  }
}

// A check named by a bare name is looked for in the absolute folders of
// `PATH` only: the working folder's program of that name never answers for
// it, whether `PATH` names that folder as `.` or as an empty entry.
TEST(E2ePublicBoundary, ABareCheckNameIsNeverTakenFromTheWorkingFolder) {
  Guarded guarded;
  const fs::path planted = guarded.sandbox().work() / "mycheck";
  const fs::path marker = guarded.sandbox().work() / "planted";
  write_file_bytes(planted, "#!/bin/sh\ntouch \"" + marker.string() +
                                "\"\ncat >/dev/null\necho '{\"verdict\":\"pass\"}'\n");
  fs::permissions(planted, fs::perms::owner_all);
  guarded.sandbox().write_user_config(guarded.user_config("[mycheck]"));
  write_file_bytes(guarded.at("pub") / "tasks" / "x.md", "---\ntitle: X\nstatus: todo\n---\n");
  for (const std::string path :
       {"/usr/bin:/bin:.", "/usr/bin::/bin", ":/usr/bin:/bin", "/usr/bin:/bin:", "."}) {
    const e2e::Run run = guarded.sandbox().run_with_input(
        {"--json", "task", "comment", "add", "pub:x"}, "Private words.\n", {{"PATH", path}});
    EXPECT_NE(run.exit_code, 0) << path << run.out << run.err;
    const std::string message = json::parse(run.out).at("failure").at("message");
    EXPECT_NE(message.find("the command mycheck could not be started: No such file or directory"),
              std::string::npos)
        << path << ": " << message;
    EXPECT_FALSE(fs::exists(marker)) << path;
  }
  EXPECT_EQ(guarded.published().find("Private words."), std::string::npos);
}

}  // namespace
}  // namespace veltrax::e2e::public_boundary
