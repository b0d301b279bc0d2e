/*
 * Reads source items for a copy so that a task and its comments come from one revision. A task's
 * first detail goes to snapshot_item, which walks the comment pages, compares the task at each
 * further page with the first one read, and answers a snapshot or the reason there is none.
 * read_source_item_for_copy and read_named_item try a moved task again from a fresh detail; the
 * former then adds dependencies, the uploads record and assets. Details read in bulk must be in
 * the copy context before the named reads that take them out. Other items bypass the snapshot.
 */
#include "veltrax-core/engine/copy/snapshot.hpp"

#include <algorithm>
#include <map>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "veltrax-core/engine/answered.hpp"
#include "veltrax-core/engine/copy/deps.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/helpers.hpp"

namespace veltrax::core {

namespace {

constexpr std::string_view kReadingComments = "reading a task's comments";

// Re-reads of a task without a change token whose comments span pages.
constexpr int kReReads = 2;
// Attempts of a consistent read: the second starts when the first found the
// task moving.
constexpr int kAttempts = 2;

// Taken from the same helper that builds the first detail request, so the walk is given the limit
// its first page was asked with.
std::uint32_t comment_limit(const config::BuiltSource& source) {
  return page_request_for(*source.source, std::nullopt).limit;
}

// The comments part of a found detail: a page, gone (none), or the error
// (an absent part, although a page was asked for, included).
api::SourceResult<std::optional<api::Page<api::Comment>>> comments_part(const api::NativeId& id,
                                                                        api::TaskDetail& detail) {
  return check_comments_read(id, std::move(detail.comments));
}

// The detail of one further read of `id`, with `get_task_detail` (never the
// copy form, which a source may answer from what it kept).
api::SourceResult<api::TaskDetail> reread_detail(const config::BuiltSource& source,
                                                 const api::NativeId& id,
                                                 const api::PageRequest& request) {
  auto details = source.source->get_task_detail({id}, request);
  if (!details) return std::unexpected(std::move(details.error()));
  return check_single_task_detail(id, std::move(*details));
}

// Two walks of a task's comments agree: same length, and position by
// position the same id, body and `updated_at`.
bool same_walk(const std::vector<api::Comment>& a, const std::vector<api::Comment>& b) {
  return same_comments(a, b);
}

// The detail's task must hold a value, not an error, because dereferencing an errored result is
// undefined behaviour. Callers either test `detail.task` first or use a detail whose read already
// turned an errored entry into a failure. An empty optional behind the reference means the source
// did not find the task.
std::optional<api::Task>& found_task(api::TaskDetail& detail) {
  return *detail.task;
}

EngineError changed_twice(const config::BuiltSource& source, const api::NativeId& id) {
  return copy_source_failure(
      source.name,
      api::SourceError::unavailable(fmt::format(
          "task {} changed while the copy read it, twice; copy again once it has settled", id)));
}

// The item of `kind` read plainly; a task's expected version is handed over
// first.
api::SourceResult<std::optional<CopiedItem>> read_plain(const Engine& engine,
                                                        const config::BuiltSource& source,
                                                        const api::NativeId& id,
                                                        api::RenderedItemKind kind) {
  // Brings three result types to one: an error stays an error, none stays none, and a value is
  // wrapped in the variant, whose alternative follows from the type read.
  const auto lift = [](auto read) -> api::SourceResult<std::optional<CopiedItem>> {
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return std::optional<CopiedItem>{};
    return std::optional<CopiedItem>{CopiedItem{std::move(**read)}};
  };
  switch (kind) {
    case api::RenderedItemKind::task:
      record_cache_use(engine, source.name, id);
      return lift(source.source->get_task(id));
    case api::RenderedItemKind::project:
      return lift(source.source->get_project(id));
    case api::RenderedItemKind::document:
      return lift(source.source->get_document(id));
  }
  // Reached only by a value that is none of the named kinds, which then reads as an item that is
  // not there.
  return std::optional<CopiedItem>{};
}

// The image assets of a task or document of a source with native assets.
api::SourceResult<std::optional<std::vector<ReadAsset>>> read_assets(
    const config::BuiltSource& source, const api::NativeId& id, api::RenderedItemKind kind,
    const std::optional<api::AssetUploads>& uploads) {
  api::TaskSource& reader = *source.source;
  // None differs from an empty list here: asset_write_of answers no write at all for none.
  if (kind == api::RenderedItemKind::project ||
      reader.capabilities().assets != api::Support::native) {
    return std::nullopt;
  }
  const bool task = kind == api::RenderedItemKind::task;
  auto listed = task ? reader.task_assets(id) : reader.document_assets(id);
  if (!listed) return std::unexpected(std::move(listed.error()));

  std::vector<ReadAsset> assets;
  // With nothing listed, the uploads record is the remaining account of the images, so its entries
  // stand in for them. A record with one entry for `a.png` gives one asset with the recorded hash,
  // a content type derived from the name, and no bytes; an empty or absent record gives none.
  if (listed->empty()) {
    if (!uploads || uploads->empty()) return std::nullopt;
    for (const auto& [name, upload] : *uploads) {
      assets.push_back(ReadAsset{name, upload.sha256, api::asset_content_type(name), std::nullopt});
    }
    return assets;
  }
  for (const api::Asset& asset : *listed) {
    ReadAsset read{asset.name, asset.sha256, asset.content_type, std::nullopt};
    // Content the uploads record already holds is not downloaded again.
    const bool uploaded =
        uploads && api::recorded_upload_url(*uploads, asset.name, asset.sha256) != nullptr;
    if (!uploaded) {
      auto bytes = task ? reader.task_asset(id, asset.name) : reader.document_asset(id, asset.name);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      // When the source answers the asset as missing, the entry is still kept, only without bytes,
      // so the result has one entry for each asset listed.
      if (*bytes) read.bytes = std::move((*bytes)->bytes);
    }
    assets.push_back(std::move(read));
  }
  return assets;
}

}  // namespace

// ---- Items of any kind ---------------------------------------------------------

api::RenderedItemKind kind_of(const CopiedItem& item) {
  // The numbers follow the order of the alternatives in CopiedItem: task 0, project 1, document
  // the rest. Reordering or extending the variant needs a matching change here, since the compiler
  // does not check it and a new alternative would pass for a document.
  switch (item.index()) {
    case 0:
      return api::RenderedItemKind::task;
    case 1:
      return api::RenderedItemKind::project;
    default:
      return api::RenderedItemKind::document;
  }
}

// The explicit return type makes the visit hand back a reference into the item instead of a copy.
// The reference lasts only while the item lives and keeps the alternative it holds. The accessors
// below work the same way, and need each alternative to have a member of the same name and type.
const api::NativeId& id_of(const CopiedItem& item) {
  return std::visit([](const auto& held) -> const api::NativeId& { return held.id; }, item);
}

const std::string& title_of(const CopiedItem& item) {
  return std::visit([](const auto& held) -> const std::string& { return held.title; }, item);
}

const api::Metadata& metadata_of(const CopiedItem& item) {
  return std::visit([](const auto& held) -> const api::Metadata& { return held.metadata; }, item);
}

const std::vector<api::Repository>& repositories_of(const CopiedItem& item) {
  return std::visit(
      [](const auto& held) -> const std::vector<api::Repository>& { return held.repositories; },
      item);
}

api::Metadata& metadata_of(CopiedItem& item) {
  return std::visit([](auto& held) -> api::Metadata& { return held.metadata; }, item);
}

// ---- Task snapshots ----------------------------------------------------------------

api::SourceResult<api::TaskDetail> read_detail_for_copy(const config::BuiltSource& source,
                                                        const api::NativeId& id) {
  // No cursor is given, so the comments begin at their first page, which is where
  // snapshot_comments has to start.
  const api::PageRequest request = page_request_for(*source.source, std::nullopt);
  auto details = source.source->get_task_detail_for_copy({id}, request);
  if (!details) return std::unexpected(std::move(details.error()));
  return check_single_task_detail(id, std::move(*details));
}

api::SourceResult<CommentsWalk> snapshot_comments(const config::BuiltSource& source,
                                                  const api::NativeId& id, const api::Task& t0,
                                                  api::Page<api::Comment> first) {
  std::vector<api::Comment> comments;
  // Records why the walk was cut short. The page reader below can only answer none, which by
  // itself does not tell a task that is gone from one that moved.
  std::optional<CommentsWalk> ended;
  auto walked = walk_copy_pages<api::Comment>(
      kReadingComments, comment_limit(source), std::move(first),
      [&](const api::PageRequest& request)
          -> api::SourceResult<std::optional<api::Page<api::Comment>>> {
        auto detail = reread_detail(source, id, request);
        if (!detail) return std::unexpected(std::move(detail.error()));
        const std::optional<api::Task>& task = found_task(*detail);
        if (!task) {
          ended = SnapshotGone{};
          return std::nullopt;
        }
        // Each further page brings the task along, and it is compared before the page's rows are
        // handed on. If page two still matches `t0` and page three does not, the rows of page
        // three are never collected and the walk ends as moved.
        if (!same_snapshot(*task, t0)) {
          ended = SnapshotMoved{};
          return std::nullopt;
        }
        auto part = comments_part(id, *detail);
        if (!part) return std::unexpected(std::move(part.error()));
        // The comments can be gone although the same answer still found the task; that counts as
        // the task being gone.
        if (!*part) ended = SnapshotGone{};
        return std::move(*part);
      },
      [&](std::vector<api::Comment>& rows) {
        comments.insert(comments.end(), std::make_move_iterator(rows.begin()),
                        std::make_move_iterator(rows.end()));
        return true;
      });
  // The order of these returns matters: a failed read comes first, then an early end, and only a
  // walk with neither yields its rows. Testing `ended` later would pass off a partial list as all
  // the comments.
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (ended) return std::move(*ended);
  return CommentsWalk{std::move(comments)};
}

api::SourceResult<SnapshotOutcome> snapshot_item(const config::BuiltSource& source,
                                                 const api::NativeId& id, api::TaskDetail detail) {
  if (!detail.task) return std::unexpected(std::move(detail.task.error()));
  std::optional<api::Task>& found = found_task(detail);
  if (auto checked = check_read_task_id(id, found); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (!found) return SnapshotOutcome{SnapshotGone{}};
  // Moves only the task out, leaving the comments part in the detail for the walk. This first task
  // is what every later page and re-read is compared with, so it stays constant and is copied into
  // the snapshot at the end.
  const api::Task t0 = std::move(*found);

  // Walks the comments from a detail's comments part.
  const auto walk_from = [&](api::TaskDetail& read) -> api::SourceResult<CommentsWalk> {
    auto part = comments_part(id, read);
    if (!part) return std::unexpected(std::move(part.error()));
    if (!*part) return CommentsWalk{SnapshotGone{}};
    return snapshot_comments(source, id, t0, std::move(**part));
  };

  // Whether the first page named a next cursor.
  bool spans_pages = false;
  // Must run before walk_from, which moves the comments part out of the detail. The three tests
  // ask whether the part is present, whether its read succeeded and whether it holds a page. If
  // one fails the flag stays false, and the walk deals with that case.
  if (detail.comments && *detail.comments && **detail.comments) {
    spans_pages = (***detail.comments).next.has_value();
  }
  auto walk = walk_from(detail);
  if (!walk) return std::unexpected(std::move(walk.error()));
  if (std::holds_alternative<SnapshotGone>(*walk)) return SnapshotOutcome{SnapshotGone{}};
  if (std::holds_alternative<SnapshotMoved>(*walk)) return SnapshotOutcome{SnapshotMoved{}};
  std::vector<api::Comment> comments = std::get<std::vector<api::Comment>>(std::move(*walk));

  // A change token covers the comments, and a single page was read at once;
  // only a token-less task whose comments span pages is walked again.
  bool settled = t0.version.has_value() || !spans_pages;
  // Each new walk is compared with the one just before it, not with the first. Walks A, B, B
  // settle at the second re-read; walks A, B, A use up both re-reads and end unsettled, although
  // the first and last agree.
  for (int reread = 0; !settled && reread < kReReads; ++reread) {
    auto again = reread_detail(source, id, page_request_for(*source.source, std::nullopt));
    if (!again) return std::unexpected(std::move(again.error()));
    const std::optional<api::Task>& task = found_task(*again);
    if (!task) return SnapshotOutcome{SnapshotGone{}};
    if (!same_snapshot(*task, t0)) return SnapshotOutcome{SnapshotMoved{}};
    auto rewalk = walk_from(*again);
    if (!rewalk) return std::unexpected(std::move(rewalk.error()));
    if (std::holds_alternative<SnapshotGone>(*rewalk)) return SnapshotOutcome{SnapshotGone{}};
    if (std::holds_alternative<SnapshotMoved>(*rewalk)) return SnapshotOutcome{SnapshotMoved{}};
    auto walked = std::get<std::vector<api::Comment>>(std::move(*rewalk));
    settled = same_walk(walked, comments);
    // The newer walk is kept even when the two agree, so fields that same_walk does not compare
    // come from the latest read.
    comments = std::move(walked);
  }
  if (!settled) return SnapshotOutcome{SnapshotUnsettled{}};

  // Sorting waits until the walks have been compared, because same_walk goes by position in the
  // order read.
  std::stable_sort(comments.begin(), comments.end(),
                   [](const api::Comment& a, const api::Comment& b) {
                     // A comment without an instant sorts first, keeping
                     // the order read among those.
                     return a.created_at < b.created_at;
                   });
  return SnapshotOutcome{TaskSnapshot{t0, std::move(comments)}};
}

// ---- Reads of one item -----------------------------------------------------------------

std::optional<api::AssetWrite> asset_write_of(const ItemRead& read) {
  // Asks whether assets were read, not whether there are some: a present but empty list still
  // gives a write, one without payloads.
  if (!read.assets) return std::nullopt;
  api::AssetWrite write;
  write.recorded_assets = read.uploads;
  for (const ReadAsset& asset : *read.assets) {
    write.assets.push_back(
        api::AssetPayload{asset.name, asset.sha256, asset.content_type, asset.bytes});
  }
  return write;
}

api::SourceResult<std::optional<api::AssetUploads>> read_assets_record(
    const api::Metadata& metadata) {
  auto uploads = api::asset_uploads_from_metadata(metadata);
  if (!uploads) return std::unexpected(api::SourceError::malformed(std::move(uploads.error())));
  return std::move(*uploads);
}

std::expected<std::optional<ItemRead>, EngineError> read_source_item_for_copy(
    const Engine& engine, const config::BuiltSource& source, const api::NativeId& id,
    api::RenderedItemKind kind, bool with_comments) {
  // For plain source errors only. The dependency read and changed_twice already answer an engine
  // error and are returned without it.
  const auto failed = [&](api::SourceError error) {
    return std::unexpected(copy_source_failure(source.name, std::move(error)));
  };

  std::optional<CopiedItem> item;
  std::optional<std::vector<api::Comment>> comments;
  // When one of these conditions fails, the item is read plainly and `comments` stays absent
  // instead of empty, so a caller can tell comments that were not read from a task that has none.
  const bool consistent = kind == api::RenderedItemKind::task && with_comments &&
                          source.source->capabilities().comments == api::Support::native;
  if (consistent) {
    record_cache_use(engine, source.name, id);
    bool done = false;
    // Only a moved task passes all the tests below and goes round again, and the detail read then
    // becomes the new basis for comparison. Moved and then settled gives the second snapshot;
    // moved twice leaves `done` false. An unsettled task stops at once, since snapshot_item has
    // already spent its re-reads on it.
    for (int attempt = 0; attempt < kAttempts && !done; ++attempt) {
      auto detail = read_detail_for_copy(source, id);
      if (!detail) return failed(std::move(detail.error()));
      if (!found_task(*detail)) return std::nullopt;
      auto outcome = snapshot_item(source, id, std::move(*detail));
      if (!outcome) return failed(std::move(outcome.error()));
      if (std::holds_alternative<SnapshotGone>(*outcome)) return std::nullopt;
      if (std::holds_alternative<SnapshotUnsettled>(*outcome)) break;
      if (auto* snapshot = std::get_if<TaskSnapshot>(&*outcome)) {
        item = CopiedItem{std::move(snapshot->task)};
        comments = std::move(snapshot->comments);
        done = true;
      }
    }
    if (!done) return std::unexpected(changed_twice(source, id));
  } else {
    auto read = read_plain(engine, source, id, kind);
    if (!read) return failed(std::move(read.error()));
    if (!*read) return std::nullopt;
    item = std::move(**read);
  }

  auto dependencies = read_dependencies_for_copy(source, id, kind);
  if (!dependencies) return std::unexpected(std::move(dependencies.error()));
  // Has to come before read_assets, which uses the record to decide what to download. It is parsed
  // from the metadata of the item just read, so it costs no further request.
  auto uploads = read_assets_record(metadata_of(*item));
  if (!uploads) return failed(std::move(uploads.error()));
  auto assets = read_assets(source, id, kind, *uploads);
  if (!assets) return failed(std::move(assets.error()));
  return ItemRead{std::move(*item), std::move(comments), std::move(*dependencies),
                  std::move(*uploads), std::move(*assets)};
}

// ---- Reads of the items a copy names --------------------------------------------

void read_task_details_for_copy(const Engine& engine, const CopyRequest& request,
                                const std::vector<GlobalId>& ids, CopyContext& context) {
  if (!needs_comments(request)) return;
  // Sources in the order first named, each with its native ids in the order
  // first named, each once.
  std::vector<std::pair<std::string, std::vector<api::NativeId>>> groups;
  // A vector with linear searches keeps the order first named, which a map keyed by source would
  // lose. Task 1 of source b, task 2 of source a, then tasks 1 and 3 of source b give b with 1 and
  // 3, followed by a with 2.
  for (const GlobalId& id : ids) {
    if (context.details_ahead.contains(id.to_string())) continue;
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& entry) { return entry.first == id.source; });
    if (group == groups.end()) {
      groups.emplace_back(id.source, std::vector<api::NativeId>{});
      group = std::prev(groups.end());
    }
    if (std::find(group->second.begin(), group->second.end(), id.native) == group->second.end()) {
      group->second.push_back(id.native);
    }
  }
  for (const auto& [name, natives] : groups) {
    // A source that cannot be resolved is met again when its tasks are read.
    auto source = resolve_source_for_copy(engine, name);
    if (!source) continue;
    api::TaskSource& reader = *source->get().source;
    if (reader.capabilities().comments != api::Support::native) continue;
    auto details = reader.get_task_detail_for_copy(natives, page_request_for(reader, std::nullopt));
    // Details are matched to ids by position, so with another count no entry can be tied to its
    // task. Two details for three ids therefore discard the whole answer and leave three error
    // entries.
    if (details && details->size() != natives.size()) {
      details = std::unexpected(api::SourceError::malformed(
          fmt::format("the source answered {} task details for the {} tasks a copy read",
                      details->size(), natives.size())));
    }
    for (std::size_t i = 0; i < natives.size(); ++i) {
      api::TaskDetail entry;
      if (details) {
        entry = std::move((*details)[i]);
      } else {
        // The error is copied, not moved, because each id of the group needs its own. It surfaces
        // when read_named_item reaches that task, so a failing source does not keep the other
        // groups from being read.
        entry.task = std::unexpected(details.error());
      }
      context.details_ahead.insert_or_assign(GlobalId{name, natives[i]}.to_string(),
                                             std::move(entry));
    }
  }
}

namespace {

std::expected<NamedItemRead, EngineError> read_named_item(const Engine& engine,
                                                          const CopyRequest& request,
                                                          const GlobalId& id,
                                                          api::RenderedItemKind kind,
                                                          CopyContext& context) {
  if (kind != api::RenderedItemKind::task || !needs_comments(request)) {
    return read_item_by_qualified_id(engine, id, kind);
  }
  auto resolved = resolve_source_for_copy(engine, id.source);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const config::BuiltSource& source = resolved->get();
  if (source.source->capabilities().comments != api::Support::native) {
    return read_item_by_qualified_id(engine, id, kind);
  }

  std::optional<api::TaskDetail> ahead;
  // The entry is moved out and erased together, so the context never keeps a moved-from detail. A
  // later read of the same task finds nothing here and asks the source.
  if (auto found = context.details_ahead.find(id.to_string());
      found != context.details_ahead.end()) {
    ahead = std::move(found->second);
    context.details_ahead.erase(found);
  }
  // The detail read ahead can serve only the first attempt; once it has been found out of date,
  // the second needs a fresh one from the source.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    api::SourceResult<api::TaskDetail> detail =
        attempt == 0 && ahead ? api::SourceResult<api::TaskDetail>(std::move(*ahead))
                              : read_detail_for_copy(source, id.native);
    // A detail read ahead may carry a stored error in place of its task. It has to be turned into
    // a failure before found_task, which dereferences the task without a test.
    if (detail && !detail->task) detail = std::unexpected(std::move(detail->task.error()));
    if (!detail) return std::unexpected(copy_source_failure(id.source, std::move(detail.error())));
    if (!found_task(*detail)) return std::unexpected(engine_error::NoSuchItem{id.to_string()});
    auto outcome = snapshot_item(source, id.native, std::move(*detail));
    if (!outcome) {
      return std::unexpected(copy_source_failure(id.source, std::move(outcome.error())));
    }
    if (auto* snapshot = std::get_if<TaskSnapshot>(&*outcome)) {
      // The item's own id is worked out while the snapshot still holds the task, which the return
      // below moves away.
      auto own = answered_id("get_task_detail", "task", id, snapshot->task);
      if (!own) return std::unexpected(copy_source_failure(id.source, std::move(own.error())));
      return NamedItemRead{CopiedItem{std::move(snapshot->task)}, std::move(*own),
                           std::move(snapshot->comments)};
    }
    if (std::holds_alternative<SnapshotGone>(*outcome)) {
      return std::unexpected(engine_error::NoSuchItem{id.to_string()});
    }
    if (std::holds_alternative<SnapshotUnsettled>(*outcome)) break;
  }
  // Reached when both attempts found the task moving, or as soon as one ended unsettled.
  return std::unexpected(engine_error::ChangedWhileCopied{id});
}

}  // namespace

std::expected<NamedItemRead, EngineError> read_named_item_for_copy(const Engine& engine,
                                                                   const CopyRequest& request,
                                                                   const GlobalId& id,
                                                                   api::RenderedItemKind kind,
                                                                   CopyContext& context) {
  // The copy's first read of each item it names: one step of its reading.
  show_doing(engine.progress, "reading " + id.to_string());
  auto read = read_named_item(engine, request, id, kind, context);
  // Runs before anyone looks at the result, so a read that failed counts as a step too.
  step_done(engine.progress);
  return read;
}

std::expected<NamedItemRead, EngineError> read_item_by_qualified_id(const Engine& engine,
                                                                    const GlobalId& id,
                                                                    api::RenderedItemKind kind) {
  auto resolved = resolve_source_for_copy(engine, id.source);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (kind == api::RenderedItemKind::document) {
    if (auto documents = check_has_documents(*resolved); !documents) {
      return std::unexpected(std::move(documents.error()));
    }
  }
  const config::BuiltSource& source = resolved->get();
  // The same folding of three result types as in read_plain, except that a missing item is an
  // error here. The own id is taken from the answer before the item is moved into the result, and
  // the trailing braces leave the comments empty.
  const auto lift = [&](auto read) -> std::expected<NamedItemRead, EngineError> {
    if (!read) return std::unexpected(copy_source_failure(id.source, std::move(read.error())));
    if (!*read) return std::unexpected(engine_error::NoSuchItem{id.to_string()});
    auto own = answered_id(id, **read);
    if (!own) return std::unexpected(copy_source_failure(id.source, std::move(own.error())));
    return NamedItemRead{CopiedItem{std::move(**read)}, std::move(*own), {}};
  };
  switch (kind) {
    case api::RenderedItemKind::task:
      return lift(source.source->get_task(id.native));
    case api::RenderedItemKind::project:
      return lift(source.source->get_project(id.native));
    case api::RenderedItemKind::document:
      return lift(source.source->get_document(id.native));
  }
  return std::unexpected(engine_error::NoSuchItem{id.to_string()});
}

}  // namespace veltrax::core
