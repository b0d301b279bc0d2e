/*
 * Checks what a source answers, filters items locally, refuses sources that lack a needed ability,
 * and plans how one task's comments are mirrored onto another. Failures come back as values: the
 * read checks give a bare source error, which a caller can wrap with `source_failed_error`, while
 * the lookups give an engine error at once. Nothing here writes to a source or keeps state between
 * calls. `plan_comment_sync` only computes a list of writes with its counts and preview, and
 * `check_named_items_held` is the one function that reads items from a source.
 */
#include "veltrax-core/engine/helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "veltrax-core/engine/answered.hpp"

namespace veltrax::core {

namespace {

namespace ee = engine_error;

api::SourceError answered_another_task(const api::NativeId& asked, const api::NativeId& answered) {
  return api::SourceError::malformed(
      fmt::format("the source answered a read of task {} with task {}", asked, answered));
}

// Takes both items by value because it clears their tokens before comparing; the caller's records
// keep theirs.
template <typename Item>
bool same_but_version(Item a, Item b) {
  a.version.reset();
  b.version.reset();
  return a == b;
}

// An empty list is a filter that was not set, so it lets every value through rather than none.
bool in_list(const auto& list, const auto& value) {
  return list.empty() || std::ranges::find(list, value) != list.end();
}

}  // namespace

// A full page passes: 50 rows for a limit of 50 are accepted, 51 are refused. Fewer rows, even
// zero, are no error.
std::expected<void, api::SourceError> check_page_length(std::size_t rows, std::uint32_t limit) {
  if (rows <= limit) return {};
  return std::unexpected(api::SourceError::malformed(
      fmt::format("the source returned {} rows for a page of at most {}; a source may return "
                  "fewer than it was asked for and never more",
                  rows, limit)));
}

std::expected<void, api::SourceError> check_read_task_id(const api::NativeId& asked,
                                                         const std::optional<api::Task>& task) {
  if (task && task->id != asked) return std::unexpected(answered_another_task(asked, task->id));
  return {};
}

api::SourceResult<api::TaskDetail> check_single_task_detail(const api::NativeId& asked,
                                                            std::vector<api::TaskDetail> details) {
  // Must come before `front()`, which needs a non-empty list.
  if (details.size() != 1) {
    return std::unexpected(api::SourceError::malformed(fmt::format(
        "the source answered {} details for one read of task {}", details.size(), asked)));
  }
  auto& entry = details.front();
  // The entry's own error has to be returned before the next check, which dereferences
  // `entry.task`. A task that is simply absent is not an error and passes both.
  if (!entry.task) return std::unexpected(std::move(entry.task.error()));
  if (auto checked = check_read_task_id(asked, *entry.task); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // `entry` is a reference into `details`, so a plain return would copy it; the explicit move
  // hands the detail out of the list, which ends with this call.
  return std::move(entry);
}

// The argument has three layers. The outer optional is empty when the answer left the comments
// out, which is the only case refused here; the result inside may carry the source's own error;
// the innermost optional is empty when there was no task to read comments from.
api::SourceResult<std::optional<api::Page<api::Comment>>> check_comments_read(
    const api::NativeId& task,
    std::optional<api::SourceResult<std::optional<api::Page<api::Comment>>>> comments) {
  if (!comments) {
    return std::unexpected(api::SourceError::malformed(
        fmt::format("the source answered a read of task {}'s comments without them", task)));
  }
  return std::move(*comments);
}

bool same_snapshot(const api::Task& a, const api::Task& b) {
  // Two tokens decide alone, whatever the other fields say. With a token on one side only, the
  // fields are compared instead, so a task with a token and the same task without one still count
  // as the same.
  if (a.version && b.version) return *a.version == *b.version;
  return same_but_version(a, b);
}

// Projects and documents carry no change token: every field counts.
bool same_snapshot(const api::Project& a, const api::Project& b) {
  return a == b;
}

bool same_snapshot(const api::Document& a, const api::Document& b) {
  return a == b;
}

bool same_comments(const std::vector<api::Comment>& a, const std::vector<api::Comment>& b) {
  // Other fields do not count: a comment whose author or url alone changed still compares equal.
  // The same comments in another order do not.
  return std::ranges::equal(a, b, [](const api::Comment& x, const api::Comment& y) {
    return x.id == y.id && x.body == y.body && x.updated_at == y.updated_at;
  });
}

bool task_matches(const LocalTaskQuery& query, const api::Task& task) {
  if (!api::label_filter_matches(query.labels, task.labels)) return false;
  if (!in_list(query.statuses, task.status.category)) return false;
  if (!in_list(query.priorities, task.priority)) return false;
  if (query.text && !api::text_query_matches(*query.text, task.title, task.content)) return false;
  for (const auto& match : query.metadata) {
    if (!api::metadata_match_holds(match, task.metadata)) return false;
  }
  if (query.origin) {
    const auto origin = task.metadata.find(api::ORIGIN_KEY);
    // The order of these tests matters: the iterator must be valid before it is read, and the
    // value must be known to be a string because `get<std::string>()` throws on any other JSON
    // type. An origin stored as something else is a mismatch, not an error.
    if (origin == task.metadata.end() || !origin->second.is_string() ||
        origin->second.get<std::string>() != query.origin->to_string()) {
      return false;
    }
  }
  return api::project_filter_matches(query.project, task.project);
}

bool project_matches(const api::ProjectQuery& query, const api::Project& project) {
  if (!api::label_filter_matches(query.labels, project.labels)) return false;
  if (!in_list(query.statuses, project.status.category)) return false;
  return !query.text || api::text_query_matches(*query.text, project.title, project.content);
}

bool document_matches(const api::DocumentQuery& query, const api::Document& document) {
  if (!api::label_filter_matches(query.labels, document.labels)) return false;
  if (query.text && !api::text_query_matches(*query.text, document.title, document.content)) {
    return false;
  }
  return api::project_filter_matches(query.project, document.project);
}

std::expected<SourceHandle, EngineError> creatable_source_named(const Engine& engine,
                                                                std::string_view name,
                                                                api::RenderedItemKind kind) {
  // A failed lookup skips the write test and is returned unchanged, so the caller sees why the
  // name could not be resolved rather than a complaint about writing.
  auto source = built_source_named(engine, name);
  if (source && source->get().source->writes() == api::WriteSupport::unsupported) {
    return std::unexpected(ee::CreateNotWritable{std::string(name), kind, source_kind(*source)});
  }
  return source;
}

std::expected<SourceHandle, EngineError> status_writable_source_named(const Engine& engine,
                                                                      std::string_view name) {
  auto source = built_source_named(engine, name);
  if (source && source->get().source->writes() == api::WriteSupport::unsupported) {
    return std::unexpected(ee::StatusNotWritable{std::string(name), source_kind(*source)});
  }
  return source;
}

std::expected<void, EngineError> check_priority_fits(SourceHandle source, std::string_view task,
                                                     api::Priority priority) {
  // `none` fits every source, since it asks the source to hold nothing; the capability matters
  // only for a real priority.
  if (priority == api::Priority::none ||
      source.get().source->capabilities().priority == api::Support::native) {
    return {};
  }
  return std::unexpected(
      ee::NoPriority{source.get().name, std::string(task), priority, source_kind(source)});
}

std::expected<void, EngineError> check_has_documents(SourceHandle source) {
  if (source.get().source->capabilities().documents == api::Support::native) return {};
  return std::unexpected(ee::NoDocuments{source.get().name, source_kind(source)});
}

// Works through `named` in order and stops at the first item that is missing or fails, so later
// ones are not read. A repeated item reuses the earlier answer: for task A, project P, task A the
// source is read twice and three ids come back, the first and third equal. The result therefore
// lines up with `named` by position.
std::expected<std::vector<std::string>, EngineError> check_named_items_held(
    SourceHandle source, std::string_view item, const std::vector<NamedItem>& named) {
  api::TaskSource& asked = *source.get().source;
  // Keyed by kind as well as id, because a project and a task may share a native id. The keys are
  // views into the strings of `named`, which must stay unchanged while this map lives; the values
  // are the source's own ids.
  std::map<std::pair<api::ItemKind, std::string_view>, std::string> held;
  std::vector<std::string> own;
  own.reserve(named.size());
  for (const NamedItem& entry : named) {
    if (auto known = held.find({entry.kind, entry.id}); known != held.end()) {
      own.push_back(known->second);
      continue;
    }
    const GlobalId id{source.get().name, entry.id};
    // Empty while the source holds no such item, an error when `answered_id` refuses the answer,
    // otherwise the item's own id. The two failures lead to different errors below.
    std::optional<std::expected<GlobalId, api::SourceError>> answered;
    if (entry.kind == api::ItemKind::project) {
      auto read = asked.get_project(entry.id);
      if (!read) return std::unexpected(source_failed_error(source, std::move(read).error()));
      if (*read) answered = answered_id(id, **read);
    } else {
      auto read = asked.get_task(entry.id);
      if (!read) return std::unexpected(source_failed_error(source, std::move(read).error()));
      if (*read) answered = answered_id(id, **read);
    }
    if (!answered) {
      return std::unexpected(ee::DanglingReference{std::string(item), source.get().name,
                                                   entry.field, entry.kind, entry.id});
    }
    if (!*answered) return std::unexpected(source_failed_error(source, answered->error()));
    // The id the source answered is kept, not the one asked with, so callers should go on with the
    // returned ids.
    own.push_back((*answered)->native);
    held.emplace(std::pair<api::ItemKind, std::string_view>{entry.kind, entry.id}, own.back());
  }
  return own;
}

EngineError no_such_task_error(const GlobalId& id) {
  return ee::NoSuchTask{id.to_string()};
}

EngineError source_failed_error(SourceHandle source, api::SourceError error) {
  return ee::SourceFailed{source.get().name, std::move(error)};
}

std::string status_category_word(api::StatusCategory category) {
  return std::string(api::word(category));
}

// Works byte by byte, so the bytes of a non-ASCII letter act as separators. "Fix: API v2!" becomes
// "fix-api-v2": the colon and the space share one hyphen, and the one left by "!" is trimmed at
// the end. `fallback` is returned as given, without being slugged.
std::string kebab_slug(std::string_view text, std::string_view fallback) {
  std::string slug;
  for (const char c : text) {
    if (c >= 'A' && c <= 'Z') {
      slug += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The test for an empty slug prevents a leading hyphen, and the test of the last character
      // folds a run of separators into one.
      slug += c;
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? std::string(fallback) : slug;
}

std::expected<api::DependencyEndpoint, std::string> reference_in_destination(
    const GlobalId& id, std::string_view destination, api::ItemKind kind) {
  // A native id holding a colon stays qualified: bare, it would read as
  // another source's.
  if (id.source == destination && id.native.find(':') == std::string::npos) {
    return api::DependencyEndpoint::local(id.native, kind);
  }
  return api::parse_dependency_endpoint(id.to_string(), kind);
}

std::optional<std::string> text_of_value(const std::optional<nlohmann::json>& value) {
  // Nothing is converted: the number 5 gives none, not "5". An empty JSON string is still a text.
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> first_stale_rejection(
    const std::optional<std::vector<api::RequestOutcome>>& outcomes) {
  if (!outcomes) return std::nullopt;
  for (const auto& outcome : *outcomes) {
    const auto* rejected = std::get_if<api::RequestOutcome::Rejected>(&outcome.value);
    // A stale rejection without a message does not end the search; a later one may have the text.
    if (rejected && rejected->stale && rejected->error.message) return rejected->error.message;
  }
  return std::nullopt;
}

nlohmann::json comment_origin_value(const api::CommentOrigin& origin, std::string_view body) {
  return {{"origin", nlohmann::json::array({origin.task, origin.id})}, {"body", body}};
}

nlohmann::json comment_id_value(const api::Comment& comment) {
  return {{"id", comment.id}, {"body", comment.body}};
}

namespace {

using OriginKey = std::pair<std::string, api::NativeId>;

// Only the task and the comment id identify an origin. Author, times and url are left out so that
// a copy is still matched to its source comment after those change.
OriginKey key_of(const api::CommentOrigin& origin) {
  return {origin.task, origin.id};
}

struct Wanted {
  api::CommentOrigin origin;
  std::string body;
};

}  // namespace

// Runs in three steps: collect the comments the destination should hold, go through those it has,
// then compare the two. Say task T holds comments 1 and 2, and the destination holds copies of T's
// 1 and 3 and a comment of its own. If copy 1 is up to date, the writes are a delete of 3 and an
// add of 2, the counts are one added, one deleted and one unchanged, and the preview shows copy 1,
// the destination's own comment, then 2.
CommentSyncPlan plan_comment_sync(const GlobalId& source_task,
                                  const std::optional<GlobalId>& source_origin,
                                  const std::vector<api::Comment>& source_comments,
                                  const std::optional<GlobalId>& destination_task,
                                  const std::vector<api::Comment>& destination_comments) {
  const std::string source_text = source_task.to_string();
  const std::optional<std::string> destination_text =
      destination_task ? std::optional(destination_task->to_string()) : std::nullopt;

  std::vector<Wanted> wanted;
  // Holds positions in `wanted`, not pointers, because that vector still grows while the map is
  // filled.
  std::map<OriginKey, std::size_t> wanted_at;
  for (const auto& comment : source_comments) {
    // A comment that is itself a copy keeps its first origin. Comment 7 of task A, copied to B and
    // then from B to C, still names A and 7 in C, and a sync from B to A recognises it as A's own.
    api::CommentOrigin origin = comment.origin.value_or(
        api::CommentOrigin{source_text, comment.id, comment.author, comment.created_at,
                           comment.updated_at, comment.url});
    // A comment copied from the destination is never copied back.
    if (destination_text && origin.task == *destination_text) continue;
    // A comment copy always has a body; an empty one is not carried.
    if (comment.body.empty()) continue;
    // The first comment with a given origin wins. The key has to be recorded before the push:
    // `wanted.size()` is then the position the new entry will take, and `origin` is moved away on
    // the push.
    if (wanted_at.contains(key_of(origin))) continue;
    wanted_at.emplace(key_of(origin), wanted.size());
    wanted.push_back({std::move(origin), comment.body});
  }

  // The tasks whose copies this sync may delete: the source task, the task it originated from, and
  // each task that a wanted comment came from. Copies from any other task are left standing.
  std::set<std::string> ours{source_text};
  if (source_origin) ours.insert(source_origin->to_string());
  for (const auto& entry : wanted) ours.insert(entry.origin.task);

  // Points into `destination_comments`, which is not changed here, so the pointers hold to the end
  // of the call.
  std::map<OriginKey, const api::Comment*> copied;
  for (const auto& comment : destination_comments) {
    // Of several copies of one origin, the first one read is the one kept
    // in step.
    if (comment.origin) copied.emplace(key_of(*comment.origin), &comment);
  }

  CommentSyncPlan plan;
  for (const auto& comment : destination_comments) {
    if (!comment.origin) {
      plan.preview.push_back(comment_id_value(comment));
      continue;
    }
    const auto wanted_entry = wanted_at.find(key_of(*comment.origin));
    // Both halves are needed: without the first, copies made from unrelated tasks would be deleted
    // too. A copy whose source comment now has an empty body also ends here, as such a comment
    // never became wanted.
    if (ours.contains(comment.origin->task) && wanted_entry == wanted_at.end()) {
      plan.writes.push_back({CommentSyncWrite::Delete{comment}});
      ++plan.counts.deleted;
      continue;
    }
    // A wanted copy is shown with the source's origin and body instead of its present ones; a copy
    // from an unrelated task is shown as it is.
    plan.preview.push_back(wanted_entry == wanted_at.end()
                               ? comment_origin_value(*comment.origin, comment.body)
                               : comment_origin_value(wanted[wanted_entry->second].origin,
                                                      wanted[wanted_entry->second].body));
  }

  for (const auto& entry : wanted) {
    const auto found = copied.find(key_of(entry.origin));
    if (found == copied.end()) {
      plan.preview.push_back(comment_origin_value(entry.origin, entry.body));
      plan.writes.push_back({CommentSyncWrite::Add{entry.origin, entry.body}});
      // The keys already match, so comparing the whole origin catches changes in author, times or
      // url. A source comment with the same body but a new `updated_at` is therefore planned as an
      // edit.
      ++plan.counts.added;
    } else if (found->second->body == entry.body && *found->second->origin == entry.origin) {
      ++plan.counts.unchanged;
    } else {
      const api::Comment& comment = *found->second;
      plan.writes.push_back(
          {CommentSyncWrite::Edit{comment.id, comment, entry.origin, entry.body}});
      ++plan.counts.edited;
    }
  }
  return plan;
}

std::expected<MetadataSet, EngineError> metadata_set_report(const GlobalId& target,
                                                            std::string_view key,
                                                            const api::Metadata& read_back,
                                                            std::optional<api::Location> location,
                                                            bool wrote_null) {
  const auto found = read_back.find(key);
  // An absent key is accepted only after writing null. If null was written but the key still holds
  // a value, the last return reports that value, not null.
  if (found == read_back.end() && wrote_null) {
    return MetadataSet{target, std::string(key), nullptr, std::move(location), {}};
  }
  if (found == read_back.end()) {
    return std::unexpected(ee::SourceFailed{
        target.source,
        api::SourceError::malformed(fmt::format(
            "the record {} it answered the write with does not hold the key {} it was just "
            "written under: another writer changed the item after this write, or the source "
            "does not keep the key, so whether the key is held is unknown; next: read {} back, "
            "and set the key again if it is missing.",
            target.to_string(), key, target.to_string()))});
  }
  return MetadataSet{target, std::string(key), found->second, std::move(location), {}};
}

}  // namespace veltrax::core
