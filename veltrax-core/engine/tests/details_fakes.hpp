// Fakes the detail and comment-walk tests share.
#pragma once

#include <deque>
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

  void queue(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }

  std::vector<api::PageRequest> comment_requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  Answer task_comments(const api::NativeId& task, const api::PageRequest& page) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(page);
      if (!answers_.empty()) {
        Answer answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
      }
    }
    return test::ScriptedSource::task_comments(task, page);
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<api::PageRequest> requests_;
};

inline api::Comment comment(std::string id) {
  api::Comment c;
  c.body = "body of " + id;
  c.id = std::move(id);
  return c;
}

inline api::Page<api::Comment> comment_page(std::vector<std::string> ids,
                                            std::optional<std::string> next) {
  api::Page<api::Comment> page;
  for (auto& id : ids) page.items.push_back(comment(std::move(id)));
  if (next) page.next = api::Cursor{std::move(*next)};
  return page;
}

inline api::Task task(std::string id) {
  api::Task t;
  t.id = std::move(id);
  t.title = "title of " + t.id;
  return t;
}

}  // namespace veltrax::core::testing
