#include "veltrax-core/cache/store.hpp"

#include <utility>

namespace veltrax::core::cache {

Store::Store(StoreSettings settings, api::ChangeTokenCaveat caveat)
    : settings_(std::move(settings)), caveat_(std::move(caveat)) {}

std::vector<SourceStoreSettings> cache_settings_by_source(const config::ValidatedConfig&) {
  return {};
}

std::shared_ptr<Store> open_cache_store(const StoreSettings& settings,
                                        const api::ChangeTokenCaveat& caveat) {
  return std::make_shared<Store>(settings, caveat);
}

std::shared_ptr<api::TaskSource> caching_wrapper(std::shared_ptr<api::TaskSource> inner,
                                                 std::shared_ptr<Store>) {
  return inner;
}

std::optional<api::Entry> take_cached_task(Store& store, const api::NativeId& task) {
  std::lock_guard guard(store.lock_);
  auto found = store.tasks_.find(task);
  if (found == store.tasks_.end()) return std::nullopt;
  auto entry = std::move(found->second);
  store.tasks_.erase(found);
  return entry;
}

std::optional<std::string> cached_comments(Store& store, const api::NativeId& task) {
  std::lock_guard guard(store.lock_);
  auto found = store.comments_.find(task);
  if (found == store.comments_.end()) return std::nullopt;
  return found->second;
}

void store_comments(Store& store, const api::NativeId& task, std::string comments) {
  std::lock_guard guard(store.lock_);
  store.comments_[task] = std::move(comments);
}

void expect_version(Store& store, const api::NativeId& task, std::string version) {
  std::lock_guard guard(store.lock_);
  store.expected_.emplace(task, std::move(version));
}

std::optional<std::string> expected_version(Store& store, const api::NativeId& task) {
  std::lock_guard guard(store.lock_);
  if (!store.expected_ || store.expected_->first != task) return std::nullopt;
  return store.expected_->second;
}

std::optional<WriteRecord> take_write_record(Store& store) {
  std::lock_guard guard(store.lock_);
  return std::exchange(store.write_record_, std::nullopt);
}

void hold_write_record(Store& store, WriteRecord record) {
  std::lock_guard guard(store.lock_);
  store.write_record_ = std::move(record);
}

}  // namespace veltrax::core::cache
