// The local task cache end to end, over `veltrax-testbed`, whose in-memory
// kind names a remote and logs each backend call: a read fills the cache, a
// pinned read is served from it with no request, a write that expects a
// version takes the task from it, and `cache clear` removes only this
// remote's files. Plain `veltrax` has no kind that caches.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

namespace fs = std::filesystem;

std::string cache_e2e_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class E2eCache : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox.use_program(VELTRAX_TESTBED_BIN);
    sandbox.write_config(R"(sources:
  work:
    plugin: in-memory
    cache: {enabled: true}
    config:
      remote: acme
      requests_log: )" + log.string() +
                         R"(
      memory:
        tasks:
          - {id: T-1, title: First, status: {category: todo, name: Todo}, labels: []}
)");
  }

  e2e::Run testbed(std::vector<std::string> args) { return sandbox.run(std::move(args)); }

  // The backend calls logged since the last look.
  std::string new_requests() {
    const std::string all = cache_e2e_read(log);
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }

  nlohmann::json cache_member(const e2e::Run& run) {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto report = nlohmann::json::parse(run.out);
    return report.contains("cache") ? report["cache"] : nlohmann::json("absent");
  }

  Sandbox sandbox;
  fs::path log = sandbox.work() / "requests.log";

 private:
  std::size_t seen_ = 0;
};

TEST_F(E2eCache, APinnedReadIsServedFromTheEntryAReadWrote) {
  const nlohmann::json remote_use = {{"served", "remote"}, {"bypassed", nullptr}};
  EXPECT_EQ(cache_member(testbed({"--json", "task", "show", "work:T-1"})), remote_use);
  EXPECT_EQ(new_requests(), "get_task_detail T-1\ntask_assets T-1\n");
  fs::path dir;
  for (const auto& folder : fs::directory_iterator(sandbox.cache() / "veltrax")) {
    dir = folder.path();
  }
  ASSERT_EQ(fs::directory_iterator(dir / "tasks")->path().extension(), ".json");

  const auto hit = testbed({"--json", "task", "show", "work:T-1", "--pin", "v1"});
  EXPECT_EQ(cache_member(hit), (nlohmann::json{{"served", "cache"}, {"bypassed", nullptr}}));
  EXPECT_EQ(nlohmann::json::parse(hit.out)["items"][0]["item"]["version"], "v1") << hit.out;
  EXPECT_EQ(new_requests(), "");

  EXPECT_EQ(cache_member(testbed({"--json", "task", "show", "work:T-1", "--pin", "v2"})),
            remote_use);
  EXPECT_EQ(new_requests(), "get_task_detail T-1\ntask_assets T-1\n");

  // `cache clear` takes this remote's entry and leaves a file of the user's.
  std::ofstream(dir / "tasks" / "mine.txt") << "keep";
  const auto cleared = testbed({"cache", "clear"});
  EXPECT_EQ(cleared.exit_code, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "cleared work — 1 entries — at " + dir.string() + "\n\n");
  EXPECT_EQ(cleared.err, "");
  std::vector<std::string> left;
  for (const auto& file : fs::directory_iterator(dir / "tasks")) {
    left.push_back(file.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"mine.txt"});
  EXPECT_EQ(new_requests(), "");

  const auto again = testbed({"--json", "cache", "clear", "work"});
  EXPECT_EQ(
      nlohmann::json::parse(again.out),
      (nlohmann::json{{"cleared", {{{"source", "work"}, {"dir", dir.string()}, {"entries", 0}}}}}));
}

TEST_F(E2eCache, ALinkedEntryIsNotServedAndALooseFolderIsRefused) {
  const nlohmann::json remote_use = {{"served", "remote"}, {"bypassed", nullptr}};
  EXPECT_EQ(cache_member(testbed({"--json", "task", "show", "work:T-1"})), remote_use);
  fs::path dir;
  for (const auto& folder : fs::directory_iterator(sandbox.cache() / "veltrax")) {
    dir = folder.path();
  }
  const fs::path entry = fs::directory_iterator(dir / "tasks")->path();
  // The very entry, planted as a link: a pinned read goes to the source.
  const fs::path forged = sandbox.work() / "forged.json";
  fs::rename(entry, forged);
  fs::create_symlink(forged, entry);
  new_requests();
  EXPECT_EQ(cache_member(testbed({"--json", "task", "show", "work:T-1", "--pin", "v1"})),
            remote_use);
  EXPECT_EQ(new_requests(), "get_task_detail T-1\ntask_assets T-1\n");

  fs::permissions(dir, fs::perms(0777));
  const auto refused = testbed({"task", "show", "work:T-1"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("the cache folder " + dir.string() +
                             " is writable by group or others (mode 0777)"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(new_requests(), "");
}

// A write that expects a version takes the task from the entry a read left
// and sends only its mutation; with no entry it reads its target first and
// says why. Each run starts the source again at v1.
TEST_F(E2eCache, AnExpectedWriteReportsWhatItSentAndWhyItRead) {
  ASSERT_EQ(testbed({"task", "show", "work:T-1"}).exit_code, 0);
  new_requests();
  const nlohmann::json landed = {{"version", "v2"},
                                 {"parts",
                                  {{{"part", "set_task_priority"},
                                    {"outcome", "landed"},
                                    {"fields", nlohmann::json::object()}}}}};

  const auto primed =
      testbed({"--json", "task", "priority", "set", "work:T-1", "high", "--expect", "v1"});
  ASSERT_EQ(primed.exit_code, 0) << primed.err;
  const auto primed_report = nlohmann::json::parse(primed.out);
  EXPECT_EQ(primed_report["result"], landed) << primed.out;
  EXPECT_FALSE(primed_report.contains("fallback")) << primed.out;
  EXPECT_EQ(new_requests(), "set_task_priority T-1\n");

  ASSERT_EQ(testbed({"cache", "clear"}).exit_code, 0);
  const auto unprimed =
      testbed({"--json", "task", "priority", "set", "work:T-1", "high", "--expect", "v1"});
  ASSERT_EQ(unprimed.exit_code, 0) << unprimed.err;
  const auto unprimed_report = nlohmann::json::parse(unprimed.out);
  EXPECT_EQ(unprimed_report["result"], landed) << unprimed.out;
  EXPECT_EQ(unprimed_report["fallback"],
            (nlohmann::json{
                {"read", true},
                {"reason", "the cache holds no entry for this task, so its target was read"}}));

  // Without --expect the report carries neither.
  const auto plain = testbed({"--json", "task", "priority", "set", "work:T-1", "low"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_FALSE(nlohmann::json::parse(plain.out).contains("result")) << plain.out;
}

TEST_F(E2eCache, VeltraxItselfHasNoSourceThatCaches) {
  sandbox.use_program(VELTRAX_BIN);
  sandbox.write_config(R"(sources:
  work:
    plugin: in-memory
    cache: {enabled: true}
    config:
      tasks: []
)");
  const auto none = sandbox.run({"cache", "clear"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "no source keeps a cache\n\n");

  const auto named = sandbox.run({"cache", "clear", "work"});
  EXPECT_EQ(named.exit_code, 1);
  EXPECT_EQ(named.out, "");
  EXPECT_EQ(named.err,
            "veltrax: source work keeps no cache: its plugin is in-memory, which is never cached; "
            "next: name a source that caches\n");
  const auto named_json = sandbox.run({"--json", "cache", "clear", "work"});
  EXPECT_EQ(nlohmann::json::parse(named_json.out)["failure"]["kind"], "cache-not-cleared");

  const auto bad = sandbox.run({"cache", "clear", "Work"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err,
            "veltrax: Work: source name \"Work\" is not "
            "usable; names must match ^[a-z0-9][a-z0-9-]*$ (lower-case letters, digits and "
            "hyphens, starting with a letter or digit)\nnext: name a configured source — "
            "`veltrax sources list` reports them.\n");
}

}  // namespace
}  // namespace veltrax::e2e
