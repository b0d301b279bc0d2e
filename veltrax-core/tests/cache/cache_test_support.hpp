// What the cache tests share: a temporary folder, a scoped change of the
// cache's system-call table (the tests run as root, where permissions refuse
// nothing), and a scripted source with `v<N>` change tokens, priming and a
// scripted request log.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/scripted_source.hpp"
#include "veltrax-core/cache/file_calls.hpp"
#include "veltrax-core/cache/source_cache.hpp"
#include "veltrax-plugin-api/clock.hpp"
#include "veltrax-plugin-api/item_lock.hpp"

namespace veltrax::core::cache::testing {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class CacheTempDir {
 public:
  CacheTempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    root_ = fs::path(::testing::TempDir()) /
            ("veltrax-cache-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~CacheTempDir() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  CacheTempDir(const CacheTempDir&) = delete;
  CacheTempDir& operator=(const CacheTempDir&) = delete;

  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

// Restores the system's calls when the test ends.
class ScopedCacheCalls {
 public:
  ScopedCacheCalls() : saved_(cache_file_calls()) {}
  ~ScopedCacheCalls() { cache_file_calls() = saved_; }
  ScopedCacheCalls(const ScopedCacheCalls&) = delete;
  ScopedCacheCalls& operator=(const ScopedCacheCalls&) = delete;
  CacheFileCalls& calls() { return cache_file_calls(); }

 private:
  CacheFileCalls saved_;
};

inline std::string read_test_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_test_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline mode_t permission_bits(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names in `folder`, sorted; none when it does not exist.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline api::Task versioned_task(std::string id, std::optional<std::string> version) {
  api::Task task;
  task.id = std::move(id);
  task.title = "Task " + task.id;
  task.version = std::move(version);
  return task;
}

// A scripted source whose change tokens are `v<N>`, ordered by N.
class VersionedSource : public test::ScriptedSource {
 public:
  VersionedSource() : test::ScriptedSource("versioned") {}

  // What the source says its tokens cannot vouch for.
  api::ChangeTokenCaveat caveats;
  // Whether it takes a cached context (when it is given one).
  bool takes_priming = true;
  // Answers of `take_write_record`, one per call; none keeps no log.
  std::deque<std::optional<std::vector<api::SentRequest>>> records;
  bool keeps_log = true;
  // Answers of `set_task_status`, one per call, before the held task's.
  std::deque<api::SourceResult<std::optional<api::Status>>> status_answers;
  // Answers of `write_task_with_assets`, one per call, before the held task's.
  std::deque<api::SourceResult<api::AssetsWritten>> asset_answers;
  // Answers one detail whatever the number of ids asked.
  bool answers_one_detail = false;
  // What it was asked, in order: "detail a,b", "copy-detail a", "prime a",
  // "forget a", "begin-record".
  std::vector<std::string> hooks;
  // The item locks its writers take, as a hosted source's do; none: it has
  // no writers to order.
  std::optional<api::ItemLockSpace> locks;

  api::SourceResult<api::WriteHold> hold_for_write(const api::NativeId& id,
                                                   api::LockWait wait) override {
    if (!locks) return api::WriteHold{};
    auto held = api::lock_item(*locks, id, *clock_, wait);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!*held) return api::WriteHold{std::nullopt, true};
    return api::WriteHold{std::move(*held), false};
  }
  std::optional<std::string> write_turn(const api::NativeId& id) override {
    return locks ? api::item_turn(*locks, id) : std::nullopt;
  }

  api::VersionOrder order_versions(std::string_view first, std::string_view second) override {
    const auto number = [](std::string_view token) -> std::optional<long> {
      if (token.size() < 2 || token[0] != 'v') return std::nullopt;
      return std::stol(std::string(token.substr(1)));
    };
    const auto a = number(first);
    const auto b = number(second);
    if (!a || !b) return api::VersionOrder::unordered;
    if (*a == *b) return api::VersionOrder::equal;
    return *a < *b ? api::VersionOrder::older : api::VersionOrder::newer;
  }
  api::ChangeTokenCaveat change_token_caveat() override { return caveats; }
  std::optional<nlohmann::json> cache_task_context(const api::NativeId& id) override {
    return nlohmann::json{{"node", "N-" + id}};
  }
  std::optional<nlohmann::json> cache_source_context() override {
    return nlohmann::json{{"fields", "F"}};
  }
  bool prime_cached_context(const api::NativeId& id, const std::optional<nlohmann::json>&,
                            const std::optional<nlohmann::json>&) override {
    hooks.push_back("prime " + id);
    return takes_priming;
  }
  void forget_item(const api::NativeId& id) override { hooks.push_back("forget " + id); }
  void begin_write_record() override { hooks.push_back("begin-record"); }
  std::optional<std::vector<api::SentRequest>> take_write_record() override {
    if (!keeps_log) return std::nullopt;
    if (records.empty()) return std::vector<api::SentRequest>{};
    auto next = std::move(records.front());
    records.pop_front();
    return next;
  }
  api::SourceResult<std::vector<api::TaskDetail>> get_task_detail(
      const std::vector<api::NativeId>& ids,
      const std::optional<api::PageRequest>& comments) override {
    hooks.push_back("detail " + joined(ids));
    auto answer = test::ScriptedSource::get_task_detail(ids, comments);
    if (answer && answers_one_detail) answer->resize(1);
    return answer;
  }
  api::SourceResult<std::vector<api::TaskDetail>> get_task_detail_for_copy(
      const std::vector<api::NativeId>& ids,
      const std::optional<api::PageRequest>& comments) override {
    hooks.push_back("copy-detail " + joined(ids));
    return test::ScriptedSource::get_task_detail(ids, comments);
  }
  api::SourceResult<std::optional<api::Status>> set_task_status(
      const api::NativeId& id, api::StatusCategory category) override {
    if (!status_answers.empty()) {
      auto answer = std::move(status_answers.front());
      status_answers.pop_front();
      hooks.push_back("set-status " + id);
      return answer;
    }
    return test::ScriptedSource::set_task_status(id, category);
  }
  api::SourceResult<api::AssetsWritten> write_task_with_assets(
      const api::TaskWrite& write, const api::AssetWrite& assets,
      const std::optional<api::TemplateAnswers>& answers) override {
    if (!asset_answers.empty()) {
      auto answer = std::move(asset_answers.front());
      asset_answers.pop_front();
      hooks.push_back("write-assets " + write.target.value_or(api::NativeId()));
      return answer;
    }
    return test::ScriptedSource::write_task_with_assets(write, assets, answers);
  }

 private:
  // Never waited on: the tests hold no lock elsewhere while it writes.
  std::shared_ptr<api::Clock> clock_ = api::make_system_clock();

  static std::string joined(const std::vector<api::NativeId>& ids) {
    std::string text;
    for (const auto& id : ids) text += (text.empty() ? "" : ",") + id;
    return text;
  }
};

// One request record: a read, or a mutation that landed with the whole task
// or was rejected.
inline api::SentRequest read_record() {
  return api::SentRequest{.part = "fields",
                          .outcome = {api::RequestOutcome::Landed{}},
                          .answered = std::monostate{},
                          .fields = nlohmann::json::object(),
                          .mutation = false};
}

inline api::SentRequest landed_record(std::string part, api::Task answered) {
  return api::SentRequest{.part = std::move(part),
                          .outcome = {api::RequestOutcome::Landed{}},
                          .answered = api::PrimedContext{std::move(answered), {}, {}, std::nullopt},
                          .fields = nlohmann::json{{"status", "done"}},
                          .mutation = true};
}

inline api::SentRequest rejected_record(std::string part, std::string error, bool stale) {
  return api::SentRequest{.part = std::move(part),
                          .outcome = {api::RequestOutcome::Rejected{
                              api::SourceError::refused(std::move(error)), stale}},
                          .answered = std::monostate{},
                          .fields = nlohmann::json::object(),
                          .mutation = true};
}

}  // namespace veltrax::core::cache::testing
