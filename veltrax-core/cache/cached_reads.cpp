// The task reads a caching source answers through its cache, the notes each
// read leaves in the command's state, and the decision of an expected write.
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "veltrax-core/cache/caching_source.hpp"
#include "veltrax-core/cache/store.hpp"
#include "veltrax-plugin-api/asset.hpp"

namespace veltrax::core::cache {

namespace {

// The version a read of `id` asks for: a pin, else the version the command
// expects of the task, else the version a query of this command listed.
std::optional<std::string> wanted_version(const CommandState& state, const api::NativeId& id) {
  if (const auto pin = state.pins.find(id); pin != state.pins.end()) return pin->second;
  if (state.expectation && state.expectation->task == id) return state.expectation->version;
  if (const auto listed = state.listed_versions.find(id); listed != state.listed_versions.end()) {
    return listed->second;
  }
  // With no version to hold an entry against, entry_to_serve offers nothing and the read goes to
  // the source.
  return std::nullopt;
}

// The reads here keep a list only when the source gave it without a next cursor, so a page built
// from one has no cursor either.
template <class T>
api::Page<T> whole_cached_page(std::vector<T> items) {
  return api::Page<T>{std::move(items), std::nullopt};
}

bool holds_asset_reference(const api::Task& task) {
  return task.content && !api::find_asset_references(*task.content).empty();
}

}  // namespace

// The tokens are compared by the source alone. Any answer but equal or newer counts as too old, so
// an entry the source cannot place is not served.
bool CachingSource::at_or_after(const std::string& entry_token, const std::string& wanted) {
  const api::VersionOrder order = inner_->order_versions(entry_token, wanted);
  return order == api::VersionOrder::equal || order == api::VersionOrder::newer;
}

// Gives an entry recent enough for this command, or none. A reason comes back only when a caveat
// of the source rules the cache out; an empty answer without one is a plain miss. The caveat on
// comments counts only when comments are wanted.
CachingSource::ServeAnswer CachingSource::entry_to_serve(const api::NativeId& id,
                                                         bool with_comments) {
  std::optional<std::string> wanted;
  {
    // The state is locked for this lookup alone, so the lock is not held while the entry is read
    // and the source compares versions.
    auto held = cache_->lock_state();
    wanted = wanted_version(*held, id);
  }
  if (!wanted) return {};
  const api::ChangeTokenCaveat& caveats = cache_->caveats();
  if (caveats.tasks) return {std::nullopt, caveats.tasks};
  if (with_comments && caveats.comments) return {std::nullopt, caveats.comments};
  auto entry = read_task_entry(*cache_, id);
  if (!entry || !entry->task.version || !at_or_after(*entry->task.version, *wanted)) return {};
  if (with_comments && !entry->comments) return {};
  return {std::move(entry), std::nullopt};
}

// Edges and assets are answered from the very entry the task was served from, even if the stored
// one has been replaced since. After a remote read note_remote_read has dropped that entry, and
// the usual rules of entry_to_serve decide.
std::optional<api::Entry> CachingSource::entry_for_follow_up(const api::NativeId& id) {
  {
    auto held = cache_->lock_state();
    const auto served = held->served_entries.find(id);
    if (served != held->served_entries.end()) return served->second;
  }
  return entry_to_serve(id, false).entry;
}

// The first call for the expected task makes the decision and stores it; later calls get the
// stored one, whatever the cache holds by then. Any other task gives nullopt.
std::optional<ExpectDecision> CachingSource::expectation_decision(const api::NativeId& id) {
  std::string expected;
  {
    auto held = cache_->lock_state();
    if (!held->expectation || held->expectation->task != id) return std::nullopt;
    if (held->expectation->decision) return held->expectation->decision;
    expected = held->expectation->version;
  }

  ExpectDecision decision;
  // The tests below run in order and the first that fails gives the reason. Priming comes last, so
  // the source is handed a context only from an entry that is recent enough and has one.
  const auto entry = read_task_entry(*cache_, id);
  if (!entry) {
    decision.reason = "the cache holds no entry for this task, so its target was read";
  } else if (!entry->task.version || !at_or_after(*entry->task.version, expected)) {
    decision.reason =
        "the cache holds this task only at an older version than the one expected, so its "
        "target was read";
  } else if (!entry->context) {
    decision.reason =
        "the cache kept nothing a write of this task could take instead of reading it, so its "
        "target was read";
  } else if (!inner_->prime_cached_context(id, read_board_context(*cache_), entry->context)) {
    decision.reason =
        "the source could not take what the cache kept for this task, so its target was read";
  } else {
    decision.primed = true;
    decision.reason =
        "the cache did not hold all the write needed — the board's field ids — so it was read";
    // The write checks, once it holds the task, that no other writer took
    // a turn on it since this copy was read.
    const std::lock_guard lock(primed_mutex_);
    // Guarded by its own mutex, taken while the state lock is not held. A base kept earlier for
    // the same task is replaced.
    primed_from_.insert_or_assign(id, PrimedBase{*entry->task.version, entry->turn});
  }

  auto held = cache_->lock_state();
  // Another task's write may have taken the expectation meanwhile.
  if (held->expectation && held->expectation->task == id) held->expectation->decision = decision;
  return decision;
}

void CachingSource::touch_expectation(const api::NativeId& id) {
  // Fixes the decision from the cache as it stood before this operation
  // read or wrote anything.
  (void)expectation_decision(id);
}

// Keeps the whole entry beside the note, so that entry_for_follow_up can answer later reads of
// this task from it.
void CachingSource::note_cache_read(const api::Entry& entry) {
  auto held = cache_->lock_state();
  held->cache_uses.insert_or_assign(entry.task.id, CacheUse::from_cache());
  held->served_entries.insert_or_assign(entry.task.id, entry);
}

// The reason noted is the first that applies: the caller's, the source's caveat on tasks, then the
// lack of a version. With a version and no caveat there is none, which marks a plain miss.
void CachingSource::note_remote_read(const api::NativeId& id, std::optional<std::string> reason,
                                     std::optional<std::string> version) {
  std::optional<std::string> bypassed = std::move(reason);
  if (!bypassed) bypassed = cache_->caveats().tasks;
  if (!bypassed && !version) {
    bypassed =
        "the source gave this task no change token, so the cache cannot vouch for any copy "
        "of it";
  }
  auto held = cache_->lock_state();
  held->cache_uses.insert_or_assign(id, CacheUse::from_remote(std::move(bypassed)));
  // Follow-up reads must no longer be answered from a copy served before this read.
  held->served_entries.erase(id);
  if (version) {
    held->remote_versions.insert_or_assign(id, std::move(*version));
  } else {
    // A version left from an earlier read would let attach_to_entry add lists to an entry this
    // read did not confirm.
    held->remote_versions.erase(id);
  }
}

// Writes a fresh entry for a task just read from the source. Lists the old entry held are carried
// over only at an equal version; if either copy lacks a version, nothing is compared or carried
// over.
void CachingSource::keep_read_task(const api::Task& task,
                                   std::optional<std::vector<api::Comment>> comments,
                                   std::optional<std::string> turn) {
  api::Entry entry{.schema = api::kCacheSchema,
                   .remote = cache_->remote(),
                   .task = task,
                   .comments = std::nullopt,
                   .assets = std::nullopt,
                   .edges = std::nullopt,
                   .context = std::nullopt,
                   .turn = std::move(turn)};
  if (auto old = read_task_entry(*cache_, task.id); old && old->task.version && task.version) {
    // A read answered before a writer's turn can arrive after that writer
    // kept the task it wrote: the newer copy stays.
    if (inner_->order_versions(*task.version, *old->task.version) == api::VersionOrder::older) {
      return;
    }
    // What the old entry holds beside the task is still true only at the
    // very same version.
    if (*old->task.version == *task.version) {
      entry.comments = std::move(old->comments);
      entry.assets = std::move(old->assets);
      entry.edges = std::move(old->edges);
    }
  }
  // Comments just read replace those carried over; nullopt means no whole list was read and leaves
  // them alone.
  if (comments) entry.comments = std::move(comments);
  // Taken from the source now, not from the old entry. expectation_decision later hands it back
  // through prime_cached_context.
  entry.context = inner_->cache_task_context(task.id);
  write_task_entry(*cache_, entry);
}

// Adds lists read after the task to its entry, but only if this command read the task remotely and
// the entry is still at exactly that version. If the task was read at version 3 and the entry has
// since moved to 4, the lists are dropped, so they never sit beside a task they were not read
// with.
void CachingSource::attach_to_entry(const api::NativeId& id,
                                    std::optional<std::vector<api::Asset>> assets,
                                    std::optional<std::vector<api::DependencyEdge>> edges) {
  std::optional<std::string> version;
  {
    auto held = cache_->lock_state();
    const auto found = held->remote_versions.find(id);
    if (found == held->remote_versions.end()) return;
    version = found->second;
  }
  auto entry = read_task_entry(*cache_, id);
  if (!entry || entry->task.version != version) return;
  if (assets) entry->assets = std::move(assets);
  if (edges) entry->edges = std::move(edges);
  write_task_entry(*cache_, *entry);
}

api::SourceResult<std::optional<api::Task>> CachingSource::get_task(const api::NativeId& id) {
  touch_expectation(id);
  auto served = entry_to_serve(id, false);
  if (served.entry) {
    // Must come before the move below, since the note stores the entry with its task.
    note_cache_read(*served.entry);
    return std::move(served.entry->task);
  }
  // Asked before the read, so that the copy kept says which writers' turn
  // it could have missed nothing of.
  auto turn = inner_->write_turn(id);
  auto answer = inner_->get_task(id);
  // A failure, a missing task or a task under another id is handed on as it is, but never kept.
  if (!answer || !*answer || (*answer)->id != id) {
    note_remote_read(id, std::move(served.reason), std::nullopt);
    return answer;
  }
  note_remote_read(id, std::move(served.reason), (*answer)->version);
  keep_read_task(**answer, std::nullopt, std::move(turn));
  return answer;
}

api::SourceResult<std::vector<api::TaskDetail>> CachingSource::get_task_detail(
    const std::vector<api::NativeId>& ids, const std::optional<api::PageRequest>& comments) {
  return read_details_through_cache(ids, comments, false);
}

api::SourceResult<std::vector<api::TaskDetail>> CachingSource::get_task_detail_for_copy(
    const std::vector<api::NativeId>& ids, const std::optional<api::PageRequest>& comments) {
  return read_details_through_cache(ids, comments, true);
}

// Serves what it can from entries, asks the source once for the rest and returns both in the order
// of ids. results is indexed like ids; asked, reasons, ask_ids and turns share a second index, k.
// For ids a, b, c with only b served, asked is {0, 2}, and the source's second answer lands in
// results[2].
api::SourceResult<std::vector<api::TaskDetail>> CachingSource::read_details_through_cache(
    const std::vector<api::NativeId>& ids, const std::optional<api::PageRequest>& comments,
    bool for_copy) {
  for (const auto& id : ids) touch_expectation(id);

  std::vector<std::optional<api::TaskDetail>> results(ids.size());
  std::vector<std::size_t> asked;
  std::vector<std::optional<std::string>> reasons;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto served = entry_to_serve(ids[i], comments.has_value());
    bool used = served.entry.has_value();
    if (used && comments) {
      // A cached list longer than the limit would need a cursor, which the cache cannot make: 60
      // comments against a limit of 50 go to the source.
      used = served.entry->comments && served.entry->comments->size() <= comments->limit;
    }
    // The detail itself carries no assets; asking for them here means the noted entry can also
    // answer task_assets.
    if (used && !for_copy) used = served.entry->assets.has_value();
    if (used && for_copy) {
      bool primed = false;
      {
        auto held = cache_->lock_state();
        primed = held->expectation && held->expectation->task == ids[i] &&
                 held->expectation->decision && held->expectation->decision->primed;
      }
      // A copy reads the task's edges, and the assets its content names,
      // which the entry does not hold.
      used = (served.entry->edges || primed) && !holds_asset_reference(served.entry->task);
    }
    if (!used) {
      asked.push_back(i);
      // An entry that was found but lacked something is a plain miss; only a caveat's reason is
      // passed on.
      reasons.push_back(served.entry ? std::nullopt : std::move(served.reason));
      continue;
    }
    api::TaskDetail detail{.task = std::optional<api::Task>(served.entry->task), .comments = {}};
    if (comments) detail.comments = whole_cached_page(*served.entry->comments);
    note_cache_read(*served.entry);
    results[i] = std::move(detail);
  }

  if (!asked.empty()) {
    std::vector<api::NativeId> ask_ids;
    ask_ids.reserve(asked.size());
    for (const std::size_t i : asked) ask_ids.push_back(ids[i]);
    std::vector<std::optional<std::string>> turns;
    turns.reserve(ask_ids.size());
    // As in get_task, each turn is asked before the read it will be stored with.
    for (const auto& id : ask_ids) turns.push_back(inner_->write_turn(id));
    const bool copy_read = for_copy || (ask_ids.size() == 1 && comments);
    auto answered = copy_read ? inner_->get_task_detail_for_copy(ask_ids, comments)
                              : inner_->get_task_detail(ask_ids, comments);
    if (!answered) {
      for (std::size_t k = 0; k < asked.size(); ++k) {
        note_remote_read(ask_ids[k], std::move(reasons[k]), std::nullopt);
      }
      // Nothing was served: the source's failure is the answer as it gave it.
      if (asked.size() == ids.size()) return answered;
      // Some tasks were served from the cache, so the failure is put on the asked ids alone and
      // the call as a whole succeeds.
      for (const std::size_t i : asked) {
        results[i] = api::TaskDetail{.task = std::unexpected(answered.error()), .comments = {}};
      }
    } else {
      // Answers are matched to ids by position, so a wrong count leaves no position reliable. Two
      // details for three ids become three malformed errors, and the loop below keeps none of
      // them.
      if (answered->size() != ask_ids.size()) {
        const auto malformed = api::SourceError::malformed(
            fmt::format("the source answered {} task details for the {} ids it was asked for",
                        answered->size(), ask_ids.size()));
        answered->assign(ask_ids.size(),
                         api::TaskDetail{.task = std::unexpected(malformed), .comments = {}});
      }
      for (std::size_t k = 0; k < asked.size(); ++k) {
        api::TaskDetail& detail = (*answered)[k];
        const api::NativeId& id = ask_ids[k];
        if (!detail.task || !*detail.task || (*detail.task)->id != id) {
          note_remote_read(id, std::move(reasons[k]), std::nullopt);
        } else {
          std::optional<std::vector<api::Comment>> keep_comments;
          // Comments may be not asked for, failed or absent, hence three tests before the page is
          // looked at. A page with a next cursor is only part of the list and is not kept.
          if (detail.comments && *detail.comments && **detail.comments &&
              !(**detail.comments)->next) {
            keep_comments = (**detail.comments)->items;
          }
          note_remote_read(id, std::move(reasons[k]), (*detail.task)->version);
          keep_read_task(**detail.task, std::move(keep_comments), std::move(turns[k]));
        }
        // Moved last, because the steps above still read the task from it.
        results[asked[k]] = std::move(detail);
      }
    }
  }

  std::vector<api::TaskDetail> details;
  details.reserve(results.size());
  // Each slot is filled by now: the served ones in the first loop, the asked ones in one of the
  // branches above.
  for (auto& result : results) details.push_back(std::move(*result));
  return details;
}

api::SourceResult<std::optional<api::Page<api::Comment>>> CachingSource::task_comments(
    const api::NativeId& task, const api::PageRequest& page) {
  // A cursor continues a listing the source began, which an entry cannot resume.
  if (page.cursor) return inner_->task_comments(task, page);
  auto served = entry_to_serve(task, true);
  if (served.entry && served.entry->comments && served.entry->comments->size() <= page.limit) {
    note_cache_read(*served.entry);
    return std::optional<api::Page<api::Comment>>(whole_cached_page(*served.entry->comments));
  }
  return inner_->task_comments(task, page);
}

api::SourceResult<api::Page<api::DependencyEdge>> CachingSource::task_dependencies(
    const api::NativeId& id, api::Direction direction, const api::PageRequest& page) {
  touch_expectation(id);
  // Entries keep edges of the other direction only, so these calls go to the source and leave
  // nothing behind.
  if (direction == api::Direction::depended_on_by || page.cursor) {
    return inner_->task_dependencies(id, direction, page);
  }
  if (auto entry = entry_for_follow_up(id);
      entry && entry->edges && entry->edges->size() <= page.limit) {
    return whole_cached_page(std::move(*entry->edges));
  }
  auto answer = inner_->task_dependencies(id, direction, page);
  // A partial page would later pass for the whole list, so only one without a next cursor is
  // attached.
  if (answer && !answer->next) attach_to_entry(id, std::nullopt, answer->items);
  return answer;
}

api::SourceResult<std::vector<api::Asset>> CachingSource::task_assets(const api::NativeId& id) {
  touch_expectation(id);
  // An empty list in the entry is an answer too; only a missing one sends the read on.
  if (auto entry = entry_for_follow_up(id); entry && entry->assets) {
    return std::move(*entry->assets);
  }
  auto answer = inner_->task_assets(id);
  if (answer) attach_to_entry(id, *answer, std::nullopt);
  return answer;
}

}  // namespace veltrax::core::cache
