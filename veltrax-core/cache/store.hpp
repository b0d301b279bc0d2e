// The engine's side of the local task cache: which sources keep a cache, the
// store each one keeps, and the store operations behind the engine's
// per-source cache operations.
//
// This build keeps no cache: `cache_settings_by_source` names no source, so
// the engine opens no store and wraps no source, and every per-source cache
// operation answers that nothing is cached. A store opened directly (as the
// engine's tests do) holds what it is given in memory, under its own lock.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "veltrax-core/config/validate.hpp"
#include "veltrax-plugin-api/cache_entry.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/source.hpp"
#include "veltrax-plugin-api/write_record.hpp"

namespace veltrax::core::cache {

struct StoreSettings {
  // The folder the store keeps its files in.
  std::filesystem::path dir;
};

struct SourceStoreSettings {
  std::string source;
  StoreSettings settings;
};

// What a cached write recorded of the requests it sent.
struct WriteRecord {
  std::vector<api::SentRequest> requests;
};

class Store {
 public:
  Store(StoreSettings settings, api::ChangeTokenCaveat caveat);

  const StoreSettings& settings() const { return settings_; }
  const api::ChangeTokenCaveat& caveat() const { return caveat_; }

 private:
  friend std::optional<api::Entry> take_cached_task(Store& store, const api::NativeId& task);
  friend std::optional<std::string> cached_comments(Store& store, const api::NativeId& task);
  friend void store_comments(Store& store, const api::NativeId& task, std::string comments);
  friend void expect_version(Store& store, const api::NativeId& task, std::string version);
  friend std::optional<std::string> expected_version(Store& store, const api::NativeId& task);
  friend std::optional<WriteRecord> take_write_record(Store& store);
  friend void hold_write_record(Store& store, WriteRecord record);

  StoreSettings settings_;
  api::ChangeTokenCaveat caveat_;
  std::mutex lock_;
  std::map<api::NativeId, api::Entry> tasks_;
  std::map<api::NativeId, std::string> comments_;
  // The one write that expects a version, by task.
  std::optional<std::pair<api::NativeId, std::string>> expected_;
  std::optional<WriteRecord> write_record_;
};

// The store settings of every configured source whose cache is enabled and
// that has a remote; none in this build.
std::vector<SourceStoreSettings> cache_settings_by_source(const config::ValidatedConfig& config);

std::shared_ptr<Store> open_cache_store(const StoreSettings& settings,
                                        const api::ChangeTokenCaveat& caveat);

// The source that takes `inner`'s place in the engine when it is cached. This
// build's wrapper is the inner source itself: no read is served from a cache.
std::shared_ptr<api::TaskSource> caching_wrapper(std::shared_ptr<api::TaskSource> inner,
                                                 std::shared_ptr<Store> store);

// Each under the store's lock.
std::optional<api::Entry> take_cached_task(Store& store, const api::NativeId& task);
std::optional<std::string> cached_comments(Store& store, const api::NativeId& task);
void store_comments(Store& store, const api::NativeId& task, std::string comments);
// Replaces whatever the store held for a pending write.
void expect_version(Store& store, const api::NativeId& task, std::string version);
// The version a pending write of `task` expects, if any.
std::optional<std::string> expected_version(Store& store, const api::NativeId& task);
std::optional<WriteRecord> take_write_record(Store& store);
void hold_write_record(Store& store, WriteRecord record);

}  // namespace veltrax::core::cache
