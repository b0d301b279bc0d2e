// A cached github-projects source over a fake board on loopback: a task read
// leaves its record and the board's fields in the cache, and a later write
// that expects its version takes them from there and sends only its
// mutations; two sources that read the board differently keep apart; and a
// change made through another source is never hidden by the cache.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "tests/support/fake_github.hpp"
#include "tests/support/fake_github_board.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

using nlohmann::json;
using Keys = std::vector<std::string>;

constexpr std::string_view kCacheToken = "ghp_e2e_cache_0123456789abcdef";

TEST(E2eGitHubCache, AnExpectedStatusWriteAfterACachedReadSendsOnlyItsMutations) {
  auto fake = test::FakeGitHub::start();
  auto board = std::make_shared<test::FakeBoard>();
  board->projects.push_back(test::roadmap_project());
  test::FakeBoardIssue issue;
  issue.issue.id = "I_1";
  issue.issue.title = "Ship it";
  issue.comments = {test::CommentShape{}};
  issue.memberships.push_back({"PVTI_1", "PVT_1", {{"Status", "Todo"}}});
  board->issues.push_back(issue);
  test::serve_board(*fake, board);
  Sandbox sandbox;
  sandbox.write_user_config(
      "sources:\n  gh:\n    plugin: github-projects\n    cache: {enabled: true}\n    config: "
      "{owner: acme, project_number: 7, endpoint: \"" +
      fake->endpoint() + "\"}\n");
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    const e2e::Run result = sandbox.run(args, {{"GH_PROJECTS_TOKEN", std::string(kCacheToken)}});
    EXPECT_EQ(result.out.find(kCacheToken.substr(0, 12)), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find(kCacheToken.substr(0, 12)), std::string::npos) << result.err;
    return result;
  };

  const e2e::Run shown = run({"task", "show", "gh:I_1"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  const std::string version = json::parse(shown.out)["items"][0]["item"]["version"];
  const std::size_t before = fake->keys().size();

  const e2e::Run written = run({"task", "status", "set", "gh:I_1", "done", "--expect", version});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  const auto keys = fake->keys();
  EXPECT_EQ(Keys(keys.begin() + static_cast<std::ptrdiff_t>(before), keys.end()),
            (Keys{"WRITE_FIELD_WHOLE", "UPDATE_ISSUE_WHOLE"}));
  const json report = json::parse(written.out);
  EXPECT_FALSE(report.contains("fallback")) << written.out;
  ASSERT_TRUE(report.contains("result")) << written.out;
  const json& parts = report["result"]["parts"];
  ASSERT_EQ(parts.size(), 2u) << written.out;
  EXPECT_EQ(parts[0]["part"], "fields");
  EXPECT_EQ(parts[0]["outcome"], "landed");
  EXPECT_EQ(parts[0]["fields"], (json{{"Status", "Done"}}));
  EXPECT_EQ(parts[1]["part"], "issue");
  EXPECT_EQ(parts[1]["outcome"], "landed");
  EXPECT_EQ(parts[1]["fields"], (json{{"state", "CLOSED"}}));
  {
    const std::lock_guard lock(board->mutex);
    EXPECT_EQ(board->issues[0].issue.state, "CLOSED");
    EXPECT_EQ(board->issues[0].memberships[0].values.at("Status"), "Done");
  }
}

// Sources on one fake board: each named, cached or not, with config
// members of its own beside the board's.
struct BoardSource {
  std::string name;
  bool cached = false;
  std::string config;  // flow-mapping members, each ending in ", "
};

struct SourcesOnOneBoard {
  std::unique_ptr<test::FakeGitHub> fake = test::FakeGitHub::start();
  std::shared_ptr<test::FakeBoard> board = std::make_shared<test::FakeBoard>();
  Sandbox sandbox;

  std::string sources_yaml = "sources:\n";

  explicit SourcesOnOneBoard(const std::vector<BoardSource>& sources) {
    board->projects.push_back(test::roadmap_project());
    for (int n = 2; n <= 4; ++n) {
      test::FakeBoardIssue issue;
      issue.issue.id = "I_" + std::to_string(n);
      issue.issue.number = static_cast<std::uint64_t>(n);
      issue.issue.title = "Issue " + std::to_string(n);
      issue.memberships.push_back({"PVTI_" + std::to_string(n), "PVT_1", {{"Status", "Todo"}}});
      board->issues.push_back(issue);
    }
    test::serve_board(*fake, board);
    for (const BoardSource& source : sources) {
      sources_yaml += "  " + source.name + ":\n    plugin: github-projects\n";
      if (source.cached) sources_yaml += "    cache: {enabled: true}\n";
      sources_yaml += "    config: {" + source.config +
                      "owner: acme, project_number: 7, endpoint: \"" + fake->endpoint() + "\"}\n";
    }
    sandbox.write_user_config(sources_yaml);
  }

  // The board's sources and a local-md folder `md` of the working folder.
  void add_folder_md() {
    std::filesystem::create_directories(sandbox.work() / "md");
    sandbox.write_user_config(sources_yaml + "  md:\n    plugin: local-md\n    config: {root: \"" +
                              (sandbox.work() / "md").string() + "\"}\n");
  }

  e2e::Run run(std::vector<std::string> args) {
    const e2e::Run result = sandbox.run(args, {{"GH_PROJECTS_TOKEN", std::string(kCacheToken)}});
    EXPECT_EQ(result.out.find(kCacheToken.substr(0, 12)), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find(kCacheToken.substr(0, 12)), std::string::npos) << result.err;
    return result;
  }

  // `task show` of `id` as JSON, pinned when `pin` is given: the item and
  // the read's `cache` member.
  std::pair<json, json> show(const std::string& id, const std::optional<std::string>& pin = {}) {
    std::vector<std::string> args{"--json", "task", "show", id};
    if (pin) args.insert(args.end(), {"--pin", *pin});
    const e2e::Run shown = run(args);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    const json report = json::parse(shown.out, nullptr, false);
    if (!report.is_object() || !report.contains("items")) return {json(), json()};
    return {report["items"][0]["item"], report.value("cache", json())};
  }
};

const json kFromCache = {{"served", "cache"}, {"bypassed", nullptr}};
const json kFromRemote = {{"served", "remote"}, {"bypassed", nullptr}};

// One board read with `backlog` on the Todo column, and with the default
// words: neither source is ever served the other's entry, either way round,
// though the task's version is the same for both.
TEST(E2eGitHubCache, SourcesThatMapTheBoardDifferentlyNeverServeEachOthersEntries) {
  SourcesOnOneBoard r(
      {{"plain", true, ""}, {"triage", true, "status_mapping: {backlog: Todo, todo: null}, "}});
  struct Case {
    std::string first;
    std::string second;
    std::string second_status;
  };
  const Case cases[] = {{"plain:I_2", "triage:I_2", "backlog"},
                        {"triage:I_3", "plain:I_3", "todo"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    const auto [first, first_cache] = r.show(c.first);
    ASSERT_TRUE(first.contains("version")) << first;
    const std::string version = first["version"];
    const auto [second, second_cache] = r.show(c.second, version);
    EXPECT_EQ(second_cache, kFromRemote);
    EXPECT_EQ(second["status"]["category"], c.second_status) << second;
    // Each is served its own entry, read its own way.
    const auto [again, again_cache] = r.show(c.first, version);
    EXPECT_EQ(again_cache, kFromCache);
    EXPECT_EQ(again["status"], first["status"]);
  }
  std::size_t folders = 0;
  for ([[maybe_unused]] const auto& folder :
       std::filesystem::directory_iterator(r.sandbox.cache() / "veltrax")) {
    ++folders;
  }
  EXPECT_EQ(folders, 2u);
}

// A task deleted through one source is not served from the cache of
// another of its kind, though that one reads the board another way: a
// pinned read at the version it kept reads the board, and finds it gone.
TEST(E2eGitHubCache, ATaskDeletedThroughAnotherSourceIsNeverServedFromTheCache) {
  SourcesOnOneBoard r(
      {{"a", true, ""}, {"raw", false, "status_mapping: {backlog: Todo, todo: null}, "}});
  const auto [first, first_cache] = r.show("a:I_2");
  ASSERT_TRUE(first.contains("version")) << first;
  const std::string version = first["version"];
  const auto [again, again_cache] = r.show("a:I_2", version);
  EXPECT_EQ(again_cache, kFromCache);

  const e2e::Run deleted = r.run({"task", "delete", "raw:I_2", "--yes"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  const e2e::Run pinned = r.run({"task", "show", "a:I_2", "--pin", version});
  EXPECT_EQ(pinned.exit_code, 1) << pinned.out;
  EXPECT_NE(pinned.err.find("a:I_2"), std::string::npos) << pinned.err;
}

std::string e2e_cache_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A rename, a status change and a new dependency made through a second
// source move the task's version: a pinned read of the cached source at the
// new version reads the task afresh, and a copy out of it copies what it
// listed, not what it kept.
TEST(E2eGitHubCache, ACachedSourceSeesWhatAnotherSourceChanged) {
  SourcesOnOneBoard r({{"a", true, ""}, {"b", false, ""}});
  r.add_folder_md();
  const auto copy = [&] {
    const e2e::Run copied =
        r.run({"--json", "task", "copy", "--source", "a", "--to", "md", "--no-link"});
    EXPECT_EQ(copied.exit_code, 0) << copied.err;
    return json::parse(copied.out, nullptr, false);
  };
  const json first_copy = copy();
  ASSERT_TRUE(first_copy.is_object()) << first_copy;
  std::map<std::string, std::string> copies;  // source id -> destination id
  for (const json& item : first_copy["items"]) copies[item["source"]] = item["destination"];
  ASSERT_TRUE(copies.contains("a:I_3")) << first_copy;
  const auto [held, held_cache] = r.show("a:I_3");
  EXPECT_EQ(held["title"], "Issue 3");

  struct Change {
    const char* name;
    std::vector<std::string> args;
  };
  const Change changes[] = {
      {"rename", {"task", "update", "b:I_3", "--title", "Renamed behind its back"}},
      {"status", {"task", "status", "set", "b:I_3", "done"}},
      {"dependency", {"task", "update", "b:I_3", "--depends-on", "b:I_4"}},
  };
  std::string before = held["version"];
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const e2e::Run changed = r.run(change.args);
    ASSERT_EQ(changed.exit_code, 0) << changed.err;
    const auto [seen, seen_cache] = r.show("b:I_3");
    ASSERT_TRUE(seen.contains("version")) << seen;
    const std::string version = seen["version"];
    EXPECT_NE(version, before);
    const auto [pinned, pinned_cache] = r.show("a:I_3", version);
    EXPECT_EQ(pinned_cache, kFromRemote);
    EXPECT_EQ(pinned, seen);
    // Pinned at the version it now holds, the cached source is served it.
    EXPECT_EQ(r.show("a:I_3", version).second, kFromCache);
    before = version;
  }
  const auto [now, now_cache] = r.show("a:I_3", before);
  EXPECT_EQ(now["title"], "Renamed behind its back");
  EXPECT_EQ(now["status"]["category"], "done");

  const json second_copy = copy();
  ASSERT_TRUE(second_copy.is_object()) << second_copy;
  std::map<std::string, std::string> actions;
  for (const json& item : second_copy["items"]) actions[item["source"]] = item["action"];
  EXPECT_EQ(actions["a:I_3"], "updated") << second_copy;
  const std::string copied_id = copies["a:I_3"].substr(std::string("md:").size());
  const std::string copied =
      e2e_cache_file_text(r.sandbox.work() / "md" / "tasks" / (copied_id + ".md"));
  EXPECT_NE(copied.find("title: Renamed behind its back\n"), std::string::npos) << copied;
  // The board's `Done`, in the folder's own word for its category.
  EXPECT_NE(copied.find("status: done\n"), std::string::npos) << copied;
  const std::string dependency = copies["a:I_4"].substr(std::string("md:").size());
  EXPECT_NE(copied.find("depends_on:\n  - id: " + dependency + "\n"), std::string::npos) << copied;
}

}  // namespace
}  // namespace veltrax::e2e
