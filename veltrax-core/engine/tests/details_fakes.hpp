// Fakes the detail and comment-walk tests share.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/scripted_source.hpp"

namespace veltrax::core::testing {

// A scripted source whose `task_comments` answers, in turn, the answers a
// test queues, and records the page requests it was sent. With nothing
// queued it answers from the comments it holds, as the scripted source does.
class PagedCommentsSource : public test::ScriptedSource {
 public:
  using Answer = api::SourceResult<std::optional<api::Page<api::Comment>>>;

  using test::ScriptedSource::ScriptedSource;

  // Queued answers are used up in the order they were added, one per page request.
  void queue(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }

  // Returns a copy made under the lock, so the caller's list does not change when later requests
  // arrive.
  std::vector<api::PageRequest> comment_requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  Answer task_comments(const api::NativeId& task, const api::PageRequest& page) override {
    {
      std::lock_guard lock(mutex_);
      // Logged before an answer is chosen, so requests answered from the held comments are counted
      // too.
      requests_.push_back(page);
      if (!answers_.empty()) {
        Answer answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
      }
    }
    // Reached once the queue is empty; the inner scope has ended, so the lock is not held during
    // the base class call.
    return test::ScriptedSource::task_comments(task, page);
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<api::PageRequest> requests_;
};

// A paged-comments source that also logs its detail reads, can answer one
// detail read as scripted, and holds image assets (or an error listing them)
// per item.
class DetailSource : public PagedCommentsSource {
 public:
  struct DetailCall {
    std::vector<api::NativeId> ids;
    // None when the detail read did not ask for comments.
    std::optional<api::PageRequest> comments;
  };
  using Assets = api::SourceResult<std::vector<api::Asset>>;

  using PagedCommentsSource::PagedCommentsSource;

  // Sets the answer for the next detail read; a second call before that read replaces the first
  // answer.
  void script_details(api::SourceResult<std::vector<api::TaskDetail>> answer) {
    std::lock_guard lock(mutex_);
    scripted_ = std::move(answer);
  }
  void hold_task_assets(const api::NativeId& id, Assets assets) {
    std::lock_guard lock(mutex_);
    task_assets_.insert_or_assign(id, std::move(assets));
  }
  void hold_document_assets(const api::NativeId& id, Assets assets) {
    std::lock_guard lock(mutex_);
    document_assets_.insert_or_assign(id, std::move(assets));
  }
  std::vector<DetailCall> detail_calls() const {
    std::lock_guard lock(mutex_);
    return detail_calls_;
  }

  api::SourceResult<std::vector<api::TaskDetail>> get_task_detail(
      const std::vector<api::NativeId>& ids,
      const std::optional<api::PageRequest>& comments) override {
    {
      std::lock_guard lock(mutex_);
      // The call is logged whether the answer is scripted or comes from the held tasks.
      detail_calls_.push_back({ids, comments});
      // The exchange empties the slot as it takes the answer, so a scripted answer serves one read
      // and later reads go to the base class.
      if (scripted_) return *std::exchange(scripted_, std::nullopt);
    }
    return PagedCommentsSource::get_task_detail(ids, comments);
  }
  Assets task_assets(const api::NativeId& id) override { return assets_of(task_assets_, id); }
  Assets document_assets(const api::NativeId& id) override {
    return assets_of(document_assets_, id);
  }

 private:
  // An item for which nothing was held has an empty asset list, not an error; a test that wants a
  // failure must hold one.
  Assets assets_of(const std::map<api::NativeId, Assets>& held, const api::NativeId& id) {
    std::lock_guard lock(mutex_);
    const auto found = held.find(id);
    return found == held.end() ? Assets(std::vector<api::Asset>{}) : found->second;
  }

  // Separate from the base class's private mutex of the same name: this one guards the fields
  // below, while the queue and the request log stay under the base's own lock.
  mutable std::mutex mutex_;
  std::optional<api::SourceResult<std::vector<api::TaskDetail>>> scripted_;
  std::map<api::NativeId, Assets> task_assets_;
  std::map<api::NativeId, Assets> document_assets_;
  std::vector<DetailCall> detail_calls_;
};

inline api::Comment comment(std::string id) {
  api::Comment c;
  // The body is built before the id is moved away on the next line.
  c.body = "body of " + id;
  c.id = std::move(id);
  return c;
}

// A next of none makes this the last page; otherwise its text becomes the cursor of the following
// page. No length limit is applied, so tests can build pages that are too long.
inline api::Page<api::Comment> comment_page(std::vector<std::string> ids,
                                            std::optional<std::string> next) {
  api::Page<api::Comment> page;
  for (auto& id : ids) page.items.push_back(comment(std::move(id)));
  if (next) page.next = api::Cursor{std::move(*next)};
  return page;
}

// The name must be one that validate_asset_name accepts, since the result is dereferenced without
// a check. The digest is the same for all assets made here, so they differ by name and by the
// content type derived from it.
inline api::Asset asset(std::string name) {
  auto checked = api::validate_asset_name(std::move(name));
  return api::Asset{.name = *checked,
                    .sha256 = std::string(64, 'a'),
                    .content_type = api::asset_content_type(*checked),
                    .path = std::nullopt};
}

inline api::Task task(std::string id) {
  api::Task t;
  t.id = std::move(id);
  // Reads the id back from the task, because the parameter has already been moved from.
  t.title = "title of " + t.id;
  return t;
}

}  // namespace veltrax::core::testing
