// Sources and items the graph and dependency tests share.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scripted_source.hpp"

namespace veltrax::core::graph_test {

inline api::DependencyEdge edge(std::string from, std::string to,
                                api::ItemKind kind = api::ItemKind::task) {
  return api::DependencyEdge{api::DependencyEndpoint::local(std::move(from), kind),
                             api::DependencyEndpoint::local(std::move(to), kind),
                             api::DependencyKind::blocks};
}

// The `n`th of three edges from task `from` to `to` that are all different
// edges (a source answers no edge twice): `blocks`, then `related`, then
// `blocks` to the project of that id.
inline api::DependencyEdge nth_edge(std::string from, std::string to, int n) {
  api::DependencyEdge made = edge(std::move(from), std::move(to));
  if (n == 1) made.kind = api::DependencyKind::related;
  if (n == 2) made.to = api::DependencyEndpoint::local(made.to.id(), api::ItemKind::project);
  return made;
}

inline api::Task task_row(std::string id, std::string title,
                          std::optional<std::string> project = std::nullopt) {
  api::Task task;
  task.id = std::move(id);
  task.title = std::move(title);
  task.project = std::move(project);
  return task;
}

// A scripted source whose edge and task pages can be bent out of shape: the
// n-th answer (counted from 1, per operation) hands back the cursor it was
// asked with or another chosen one, or one row more than asked. It also
// keeps every page request.
class BentSource : public test::ScriptedSource {
 public:
  struct Bend {
    std::string operation;  // "task_dependencies", "project_dependencies" or "query_tasks"
    int answer = 1;
    bool repeat_cursor = false;
    bool extra_row = false;
    // Answered as the next cursor instead of the source's own.
    std::optional<std::string> next;
  };

  void bend(Bend bend) { bends_.push_back(std::move(bend)); }

  // The page requests of `operation`, in order.
  std::vector<api::PageRequest> requests(const std::string& operation) const {
    std::vector<api::PageRequest> out;
    for (const auto& [op, request] : requests_) {
      if (op == operation) out.push_back(request);
    }
    return out;
  }

  api::SourceResult<api::Page<api::DependencyEdge>> task_dependencies(
      const api::NativeId& id, api::Direction direction, const api::PageRequest& page) override {
    return bent("task_dependencies", page,
                test::ScriptedSource::task_dependencies(id, direction, page), edge(id, "extra"));
  }
  api::SourceResult<api::Page<api::DependencyEdge>> project_dependencies(
      const api::NativeId& id, api::Direction direction, const api::PageRequest& page) override {
    return bent("project_dependencies", page,
                test::ScriptedSource::project_dependencies(id, direction, page),
                edge(id, "extra", api::ItemKind::project));
  }
  api::SourceResult<api::Page<api::Task>> query_tasks(const api::TaskQuery& query,
                                                      const api::PageRequest& page) override {
    return bent("query_tasks", page, test::ScriptedSource::query_tasks(query, page),
                task_row("extra", "extra"));
  }

 private:
  template <class T>
  api::SourceResult<api::Page<T>> bent(const std::string& operation,
                                       const api::PageRequest& request,
                                       api::SourceResult<api::Page<T>> answer, T extra) {
    requests_.emplace_back(operation, request);
    const int answered = ++answers_[operation];
    if (!answer) return answer;
    for (const auto& b : bends_) {
      if (b.operation != operation || b.answer != answered) continue;
      if (b.repeat_cursor) answer->next = request.cursor;
      if (b.next) answer->next = api::Cursor{*b.next};
      if (b.extra_row) {
        while (answer->items.size() <= request.limit) answer->items.push_back(extra);
      }
    }
    return answer;
  }

  std::vector<Bend> bends_;
  std::vector<std::pair<std::string, api::PageRequest>> requests_;
  std::map<std::string, int> answers_;
};

}  // namespace veltrax::core::graph_test
