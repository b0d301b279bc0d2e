/*
 * Answers reads of tasks, projects and documents by id, reads many tasks with their comments in
 * batches, and checks whether a status can be placed on the board. Single reads resolve the id to
 * a record, test its kind and convert it. Batch reads cut the ids into chunks, send one request
 * per chunk and append the answers in the order of the ids, so callers can match them by position.
 * The status check works from the configured statuses and a field list, taken from what
 * `source.views` or the item's record already holds before the board is asked for.
 */
#include "veltrax-github-projects/item_reads.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/board_fields.hpp"
#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/comments.hpp"
#include "veltrax-github-projects/convert.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/mappings.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/reads.hpp"
#include "veltrax-github-projects/source.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;

api::SourceError zero_comment_limit_error() {
  return SourceError::config("page limit must be at least 1");
}

// Both callers use this for a bad page limit, which concerns the request and not an item. The ids
// passed on are therefore just `count` empty strings, there to give the number of answers.
std::vector<api::TaskDetail> copies_of_failure(std::size_t count, const SourceError& failure) {
  std::vector<std::string> ids(count);
  return batch_failure_answers(ids, failure);
}

// The second member stays none because no comments were asked for; a failure to read the task is
// carried in the first.
api::TaskDetail detail_without_comments(GitHubProjectsSource& source, const std::string& id) {
  return {get_task(source, id), std::nullopt};
}

// The variables of a copy batch: the issue batch's, cut to its 21 ids and
// without the `comments` switch (a copy always reads comments).
nlohmann::json copy_batch_variables(std::span<const std::string> chunk,
                                    const api::PageRequest& page) {
  // Starts from the variables of the larger issue batch and removes the id slots from
  // `kCopyBatchSize` up: with 21 ids, `id0` to `id20` stay and `id21` onwards go. A chunk longer
  // than that would lose ids here, which is why the caller cuts its chunks to the same constant.
  nlohmann::json variables = batch_read_variables(chunk, page);
  for (std::size_t i = kCopyBatchSize; i < kIssueBatchSize; ++i) {
    variables.erase("id" + std::to_string(i));
  }
  variables.erase("comments");
  return variables;
}

// One chunk of ids read in one request, each id's node read by itself. A
// chunk with an id that names nothing is read again id by id with
// `read_alone`.
template <class ReadAlone>
void read_chunk(GitHubProjectsSource& source, const std::string& document,
                const nlohmann::json& variables, std::span<const std::string> chunk,
                const std::optional<api::PageRequest>& comments, const ReadAlone& read_alone,
                std::vector<api::TaskDetail>& out) {
  auto answer = send_checked_request(source, document, variables);
  if (!answer) {
    // One id that names nothing makes the request fail for its whole chunk. Reading the ids one at
    // a time confines that failure to the id that caused it, at the price of more requests for
    // this chunk.
    if (is_unresolved_node_error(answer.error())) {
      for (const std::string& id : chunk) out.push_back(read_alone(id));
      return;
    }
    // Any other failure is given as the answer for the ids of this chunk only; the callers still
    // go on to send the chunks that follow.
    for (auto& failed : batch_failure_answers(chunk, answer.error())) {
      out.push_back(std::move(failed));
    }
    return;
  }
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    // The answer names its nodes by position in the chunk, not in the full id list: `i0` belongs
    // to `chunk[0]`, and each request starts again from `i0`.
    const nlohmann::json* node =
        answer->is_object() ? json_at(*answer, "/i" + std::to_string(i)) : nullptr;
    // A missing node fails just its own id. The entry still has to be added, or the answers after
    // it would shift to the wrong ids.
    if (node == nullptr) {
      out.push_back({std::unexpected(SourceError::malformed(fmt::format(
                         "GitHub answered a batch read with no item for {}", chunk[i]))),
                     std::nullopt});
      continue;
    }
    out.push_back(read_task_detail_node(source, chunk[i], *node, comments));
  }
}

// The board's field list this command holds, without asking GitHub.
api::SourceResult<std::optional<nlohmann::json>> held_board_field_list(
    GitHubProjectsSource& source) {
  {
    // The inner block releases the lock on `board` before `board_fields` is locked, so the two are
    // never held together here. None at the end means that neither view holds a list.
    auto board = source.views.board.lock();
    if (!board) return std::unexpected(std::move(board.error()));
    if (**board) return (**board)->fields;
  }
  auto fields = source.views.board_fields.lock();
  if (!fields) return std::unexpected(std::move(fields.error()));
  if (**fields) return (**fields)->fields;
  return std::nullopt;
}

// The board's field list for a Status check of the item: what its record
// carries, else what its own field values show of the Status field, else
// the board's.
api::SourceResult<nlohmann::json> item_status_fields(GitHubProjectsSource& source,
                                                     const Resolved& record) {
  if (record.board_fields) return *record.board_fields;
  // The item's own values are of use only if they mention a field named exactly "Status"; an item
  // with no Status value tells nothing about the field, and the board has to be consulted.
  const bool names_status = std::ranges::any_of(record.fields, [](const nlohmann::json& field) {
    const nlohmann::json* name = json_at(field, "/name");
    return name != nullptr && *name == "Status";
  });
  if (names_status) {
    // Wraps the item's values in the shape of a field connection, so that both sources can go to
    // the same option lookup. `hasNextPage` is false to present the list as complete.
    return nlohmann::json{{"nodes", record.fields}, {"pageInfo", {{"hasNextPage", false}}}};
  }
  auto board = board_fields(source);
  if (!board) return std::unexpected(std::move(board.error()));
  return std::move(board->fields);
}

}  // namespace

// None covers both an id that names nothing and an item of another kind, so a caller cannot tell
// them apart. An error means that the read or the conversion failed.
api::SourceResult<std::optional<api::Task>> get_task(GitHubProjectsSource& source,
                                                     std::string_view id) {
  auto record = read_issue(source, id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record || !(*record)->kind.is_task()) return std::nullopt;
  auto task = task_from_resolved(**record);
  if (!task) return std::unexpected(std::move(task.error()));
  return std::move(*task);
}

api::SourceResult<std::optional<api::Project>> get_project(GitHubProjectsSource& source,
                                                           std::string_view id) {
  auto record = read_issue(source, id);
  if (!record) return std::unexpected(std::move(record.error()));
  // The kind is tested before converting, so a task or document id gives none instead of a project
  // built from the wrong sort of record.
  if (!*record || (*record)->kind != BoardKind::work(api::ItemKind::project)) return std::nullopt;
  return project_from_resolved(**record);
}

api::SourceResult<std::optional<api::Document>> get_document(GitHubProjectsSource& source,
                                                             std::string_view id) {
  auto record = read_issue(source, id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record || (*record)->kind != BoardKind::document()) return std::nullopt;
  return document_from_resolved(**record);
}

// Chooses between single reads and batches. In either case a failed id gets an answer holding its
// error, and the call as a whole does not fail.
std::vector<api::TaskDetail> get_task_detail(GitHubProjectsSource& source,
                                             const std::vector<std::string>& ids,
                                             const std::optional<api::PageRequest>& comments) {
  // Checked before anything is sent, so a zero limit costs no request; each id still gets its
  // answer.
  if (comments && comments->limit == 0) {
    return copies_of_failure(ids.size(), zero_comment_limit_error());
  }
  std::vector<api::TaskDetail> out;
  out.reserve(ids.size());
  // The batch documents take no comment cursor: a page past the first is
  // read issue by issue.
  if (ids.size() == 1 || (comments && comments->cursor)) {
    // A lone id takes this path too, as a batch would gain it nothing.
    for (const std::string& id : ids) {
      out.push_back(comments ? read_issue_with_comments(source, id, *comments)
                             : detail_without_comments(source, id));
    }
    return out;
  }
  // The fallback `read_chunk` uses for a chunk with an unresolved id. It makes the same choice as
  // the single reads above, so the fallback answers carry comments exactly when they were asked
  // for.
  const auto read_alone = [&](const std::string& id) {
    return comments ? read_issue_with_comments(source, id, *comments)
                    : detail_without_comments(source, id);
  };
  const std::span<const std::string> all(ids);
  for (std::size_t start = 0; start < all.size(); start += kIssueBatchSize) {
    const auto chunk = all.subspan(start, std::min(kIssueBatchSize, all.size() - start));
    read_chunk(source, READ_ISSUE_BATCH, batch_read_variables(chunk, comments), chunk, comments,
               read_alone, out);
  }
  return out;
}

std::vector<api::TaskDetail> get_tasks_for_copy(GitHubProjectsSource& source,
                                                const std::vector<std::string>& ids,
                                                const api::PageRequest& comments) {
  // A cursor is handled by `get_task_detail`, which then reads issue by issue and checks the limit
  // itself; that is why this test can come before the one for zero.
  if (comments.cursor) return get_task_detail(source, ids, comments);
  if (comments.limit == 0) return copies_of_failure(ids.size(), zero_comment_limit_error());
  std::vector<api::TaskDetail> out;
  out.reserve(ids.size());
  const auto read_alone = [&](const std::string& id) {
    return read_issue_with_comments(source, id, comments);
  };
  const std::span<const std::string> all(ids);
  // The last chunk takes what is left: with 21 to a batch, 50 ids go out as 21, 21 and 8. No ids
  // means no request. Unlike `get_task_detail`, a single id is also sent as a batch.
  for (std::size_t start = 0; start < all.size(); start += kCopyBatchSize) {
    const auto chunk = all.subspan(start, std::min(kCopyBatchSize, all.size() - start));
    read_chunk(source, READ_COPY_BATCH, copy_batch_variables(chunk, comments), chunk, comments,
               read_alone, out);
  }
  return out;
}

// Works out, from configuration alone, which status an item would read back as once `category` is
// written: the category's option and open or closed state are put through the mapping that turns
// board values into a status. None when the target has no option.
std::optional<api::Status> status_read_back(const GitHubProjectsSource& source, api::ItemKind kind,
                                            api::StatusCategory category) {
  const StatusTargets& targets = source.statuses.of(kind);
  // The category's enumerator value is the index, so the order of the targets has to follow that
  // of `StatusCategory`.
  const StatusTarget& target = targets[static_cast<std::size_t>(category)];
  const std::string* option = target.option_name();
  if (option == nullptr) return std::nullopt;
  // A close reason goes along only for a target that closes the issue; an open one has none to
  // give.
  const bool closed = target.variant == StatusTarget::Variant::closed;
  return issue_state_status(targets, *option, closed,
                            closed ? std::optional(std::string(word(target.close))) : std::nullopt);
}

api::SourceResult<void> check_status_placement(GitHubProjectsSource& source, api::ItemKind kind,
                                               api::StatusCategory category,
                                               const std::optional<std::string>& target) {
  // Comes first because it needs only the source's configuration: a category that cannot be placed
  // fails before any item or board is looked up.
  auto status = no_default_status_reason(source.name, source.statuses, kind, category);
  if (!status) return std::unexpected(std::move(status.error()));
  nlohmann::json fields;
  if (!target) {
    auto held = held_board_field_list(source);
    if (!held) return std::unexpected(std::move(held.error()));
    // Without a target the check uses only a field list already held. When there is none it
    // succeeds unchecked rather than ask GitHub, so success here does not prove that the option
    // exists.
    if (!*held) return {};
    fields = std::move(**held);
  } else {
    auto record = resolve_item(source, *target);
    if (!record) return std::unexpected(std::move(record.error()));
    // An id that resolves to nothing is not reported as an error here; there is no item whose
    // fields could be checked.
    if (!*record) return {};
    {
      // Puts the freshly resolved record in the shared view under its own id, replacing an older
      // one. The block ends the lock before `item_status_fields`, which may go on to read the
      // board. The record is copied in, as it is still needed below.
      auto records = source.views.resolved_items.lock();
      if (!records) return std::unexpected(std::move(records.error()));
      (**records).insert_or_assign((*record)->id, **record);
    }
    auto item_fields = item_status_fields(source, **record);
    if (!item_fields) return std::unexpected(std::move(item_fields.error()));
    fields = std::move(*item_fields);
  }
  // Only success or failure matters; the option found is dropped, and nothing is written to the
  // board.
  auto option = resolve_status_option(source.name, fields, kind, category, *status);
  if (!option) return std::unexpected(std::move(option.error()));
  return {};
}

}  // namespace veltrax::github
