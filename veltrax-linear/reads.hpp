// The reads of a Linear source that its writes build on: one issue, project,
// document or comment by id (with the raw text its slot sits in), the id of
// a task as the source shows it, and the origin lookup that finds the item
// of this source copied from an item of another. Also the guard every loop
// that follows Linear's cursors itself runs under.
//
// The reads by id honour the source's project scope and treat an archived
// item as absent; none of them checks the team.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-linear/team.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::linear {

class LinearSource;

struct IssueRead {
  api::Task task;
  std::optional<std::string> description;
};

struct ProjectRead {
  api::Project project;
  std::optional<std::string> content;
};

struct DocumentRead {
  api::Document document;
  std::optional<std::string> content;
};

SourceResult<std::optional<IssueRead>> read_issue_by_id(const LinearSource& source,
                                                        const api::NativeId& id);
SourceResult<std::optional<ProjectRead>> read_project_by_id(const LinearSource& source,
                                                            const api::NativeId& id);
SourceResult<std::optional<DocumentRead>> read_document_by_id(const LinearSource& source,
                                                              const api::NativeId& id);

// On a source scoped to a project, whether `id` names a live issue of that
// project (one read); true, unread, on a source without one. The scope
// check every verb that names an issue by id makes before it writes or
// answers, as `show` does.
SourceResult<bool> issue_in_scope(const LinearSource& source, const api::NativeId& id);
// The same for a project: on a source scoped to a project, only that one.
SourceResult<bool> project_in_scope(const LinearSource& source, const api::NativeId& id);

// The task's id as the source's own `get_task` reports it.
SourceResult<std::optional<api::NativeId>> native_task_id(LinearSource& source,
                                                          const api::NativeId& task);
// The body of the comment, when it belongs to the task.
SourceResult<std::optional<std::string>> find_task_comment(LinearSource& source,
                                                           const api::NativeId& task,
                                                           const api::NativeId& comment);

// Each endpoint of `kind` that names an item of another source rewritten to
// the item of this source whose `veltrax.origin` holds it, when there is one.
SourceResult<std::vector<api::DependencyEndpoint>> resolve_origin_endpoints(
    const LinearSource& source, api::ItemKind kind, std::vector<api::DependencyEndpoint> endpoints);

// Bounds a walk over Linear's cursors: a cursor answered again, or more than
// 1000 pages, ends it as `malformed` instead of looping for ever.
class LinearWalkGuard {
 public:
  static constexpr std::uint32_t kMaxPages = 1000;

  // `listing` completes "while listing {}": "issues", "the relations of X".
  explicit LinearWalkGuard(std::string listing) : listing_(std::move(listing)) {}

  // The cursor a page is asked with (none for the first).
  void sent(const std::optional<std::string>& cursor);
  // One page answered, with its next cursor.
  SourceResult<void> answered(const std::optional<std::string>& next);

 private:
  std::string listing_;
  std::set<std::string, std::less<>> sent_;
  std::uint32_t pages_ = 0;
};

}  // namespace veltrax::linear
