// The task writes of a caching source. Every write of a known task removes
// the task's entry before it is sent, so no process is served a copy the
// write is changing, and forgets or rewrites it after. A write the command
// expected (`--expect`) also lets the source take the task's ids from the
// cache, retries once when such an id turned out stale, and records what each
// mutation came to.
#include <algorithm>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "veltrax-core/cache/caching_source.hpp"
#include "veltrax-core/cache/store.hpp"
#include "veltrax-core/engine/copy/spent.hpp"

namespace veltrax::core::cache {

namespace {

// The images a refused first attempt uploaded stay whatever the second
// answers, so the answer names them too (once each).
template <class Answer>
void keep_earlier_uploads(Answer& answer, const std::vector<std::string>& earlier) {
  // Finds the answer's list of uploads by its type: a failure carries one in its error, a success
  // only when it is an `AssetsWritten` or an optional holding one. An answer with no such list is
  // left as it is.
  std::vector<std::string>* named = nullptr;
  if (!answer) {
    named = &answer.error().uploaded;
  } else if constexpr (std::is_same_v<std::decay_t<decltype(*answer)>, api::AssetsWritten>) {
    named = &answer->uploaded;
  } else if constexpr (std::is_same_v<std::decay_t<decltype(*answer)>,
                                      std::optional<api::AssetsWritten>>) {
    if (*answer) named = &(*answer)->uploaded;
  }
  if (named == nullptr) return;
  // Earlier names come first and repeats are dropped: `a`, `b` from the first attempt and `b`, `c`
  // from the second give `a`, `b`, `c`.
  std::vector<std::string> all = earlier;
  for (std::string& name : *named) {
    if (std::find(all.begin(), all.end(), name) == all.end()) all.push_back(std::move(name));
  }
  *named = std::move(all);
}

// Reads that follow the last mutation are skipped. The pointer goes into `records`, so it holds
// only while that vector is unchanged.
const api::SentRequest* last_mutation(const std::vector<api::SentRequest>& records) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->mutation) return &*it;
  }
  return nullptr;
}

bool request_landed(const api::SentRequest& request) {
  return std::holds_alternative<api::RequestOutcome::Landed>(request.outcome.value);
}

// The task's version after the write, as the last mutation's answer tells it.
std::optional<std::string> version_answered(const api::SentRequest* last) {
  // A last mutation that did not land tells no version, even when an earlier one landed.
  if (!last || !request_landed(*last)) return std::nullopt;
  if (const auto* version = std::get_if<api::SentRequest::Version>(&last->answered)) {
    return version->version;
  }
  if (const auto* whole = std::get_if<api::PrimedContext>(&last->answered)) {
    // An answer with the whole task gives a text in any case, empty when the task has no version;
    // none is kept for answers that tell nothing of it.
    return whole->task.version.value_or("");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> first_stale_rejection(const std::vector<api::SentRequest>& records) {
  for (const auto& record : records) {
    if (!record.mutation) continue;
    if (const auto* rejected = std::get_if<api::RequestOutcome::Rejected>(&record.outcome.value);
        rejected && rejected->stale) {
      return rejected->error.display();
    }
  }
  return std::nullopt;
}

std::vector<WritePart> write_parts_of(const std::vector<api::SentRequest>& records) {
  std::vector<WritePart> parts;
  for (const auto& record : records) {
    // Reads are left out, while a refused mutation stays beside its second attempt: a refusal, a
    // read and a landed mutation give two parts, refused then landed.
    if (record.mutation) parts.push_back({record.part, record.outcome, record.fields});
  }
  return parts;
}

std::optional<api::Metering> CachingSource::read_meter() {
  auto reading = inner_->metering();
  // A failed meter reading counts as no reading, so it cannot fail the write it measures.
  if (!reading) return std::nullopt;
  return std::move(*reading);
}

// Runs after the write's last request, when the old entry is already dropped, so it decides
// whether a new one takes its place.
ExpectedWrite CachingSource::settle_expected_write(
    const api::NativeId& id, const std::optional<std::vector<api::SentRequest>>& records,
    std::optional<std::string> fallback_reason, const std::optional<api::Metering>& before,
    const std::optional<api::Metering>& after, std::optional<std::string> turn) {
  ExpectedWrite write;
  write.spent = spent_between({before}, {after});
  // With no request records there is no telling what the task now holds, so the entry is forgotten
  // and only the spend is reported.
  if (!records) {
    forget_task(*cache_, id);
    return write;
  }

  // Only the last mutation's answer may become the entry. If a content change answers with the
  // whole task and a status change after it answers with just a version, storing the first answer
  // would keep the old status.
  const api::SentRequest* last = last_mutation(*records);
  const auto* whole =
      last && request_landed(*last) ? std::get_if<api::PrimedContext>(&last->answered) : nullptr;
  // The id check keeps an answer about another task from being acted on as this one's.
  if (whole && whole->task.id == id) {
    write_task_entry(*cache_, api::Entry{.schema = api::kCacheSchema,
                                         .remote = cache_->remote(),
                                         .task = whole->task,
                                         .comments = whole->comments,
                                         .assets = whole->assets,
                                         .edges = whole->edges,
                                         .context = inner_->cache_task_context(id),
                                         .turn = std::move(turn)});
    // What the command noted about this task before the write no longer holds, so both notes go
    // once the new entry is stored. The lock is taken only now because storing the entry touches a
    // file.
    auto held = cache_->lock_state();
    held->served_entries.erase(id);
    held->remote_versions.erase(id);
  } else {
    forget_task(*cache_, id);
  }

  // Filled in for a refused write too: the version is then none and the parts tell what was
  // refused.
  write.result = WriteResult{version_answered(last), write_parts_of(*records)};
  // A write the cache fed completely made no read, whatever its decision said.
  if (api::made_a_read(*records) && fallback_reason) {
    write.fallback = WriteFallback{std::move(*fallback_reason)};
  }
  return write;
}

bool CachingSource::primed_base_current(const api::NativeId& id, const api::WriteHold& hold) {
  std::optional<PrimedBase> base;
  {
    // The base is copied out so that the mutex is not held while the entry is read below.
    const std::lock_guard lock(primed_mutex_);
    if (const auto found = primed_from_.find(id); found != primed_from_.end()) base = found->second;
  }
  // Without a noted base nothing shows the primed copy to be current, so the caller reads the
  // target.
  if (!base) return false;
  // If the base was read in turn `t1` and the turn before this hold is also `t1`, nobody wrote in
  // between. Had another writer taken `t2`, the turn before would be `t2` and the base is refused,
  // as is a base with no turn noted.
  if (hold.lock) {
    // Read in the turn before this hold's, or in this hold's own.
    return base->turn &&
           (*base->turn == hold.lock->turn_before() || *base->turn == hold.lock->turn());
  }
  // This reads the stored entry, so the check must run before `wrap_write` drops it. A base from
  // version `v5` fails once the entry is at `v6` or gone.
  const auto entry = read_task_entry(*cache_, id);
  return entry && entry->task.version == base->version;
}

// Sorts a write into three paths: no known task, which is just sent; a task the command did not
// expect, sent between two removals of its entry; and the expected write, which takes a hold,
// settles what the cache may supply, sends, perhaps sends again, and records the result. `send`
// must therefore be repeatable, and what it captures must outlive both calls.
template <class Send>
auto CachingSource::wrap_write(const std::optional<api::NativeId>& id, Send send)
    -> decltype(send()) {
  // A write that names no task has no entry to remove.
  if (!id) return send();
  bool expected = false;
  {
    auto held = cache_->lock_state();
    expected = held->expectation && held->expectation->task == *id;
  }
  if (!expected) {
    // If the entry cannot be removed the write is not sent, since the old copy could then still be
    // served after the task changed.
    if (auto dropped = drop_task_entry(*cache_, *id); !dropped) {
      return std::unexpected(std::move(dropped).error());
    }
    auto answer = send();
    // Forgotten again even when the write failed: a failure does not prove that nothing changed,
    // and another process may have stored the old task while the write was under way.
    forget_task(*cache_, *id);
    return answer;
  }

  // Held from here to the write's last request, so that the base the
  // cache hands the source is still the item this write writes over.
  auto hold = inner_->hold_for_write(*id, api::LockWait::up_to_limit);
  // Nothing has been sent yet. The source may already be primed from an earlier decision, so that
  // context and the pending expected write are both cleared before the failure is returned.
  if (!hold) {
    inner_->forget_item(*id);
    (void)cache_->take_expected_write(*id);
    return std::unexpected(std::move(hold.error()));
  }
  // Read before the decision and again after any second attempt, so the spend covers all that this
  // write caused.
  const auto before = read_meter();
  ExpectDecision decision = expectation_decision(*id).value_or(
      ExpectDecision{false, "the write was not expected when it began, so its target was read"});
  // The decision may predate the hold, and the cached base may have been
  // read before another writer's turn, whoever stored it when: it serves
  // only when no other writer has taken a turn on the task since it was
  // read. Otherwise what that writer wrote may not be in it.
  if (decision.primed && !primed_base_current(*id, *hold)) {
    // Clearing the decision alone is not enough: the source would still hold the primed ids and
    // write from them.
    inner_->forget_item(*id);
    decision = ExpectDecision{
        false,
        "another writer on this machine may have changed this task since the cache's copy of it "
        "was read, so its target was read"};
  }
  // Comes after the base check, which may need the entry, and before the first request, so that no
  // process is served the task as it was.
  if (auto dropped = drop_task_entry(*cache_, *id); !dropped) {
    inner_->forget_item(*id);
    (void)cache_->take_expected_write(*id);
    return std::unexpected(std::move(dropped).error());
  }
  // Only a candidate: it is replaced if a kept id proves stale, and reported only if the write
  // made a read.
  std::optional<std::string> reason = decision.reason;

  inner_->begin_write_record();
  auto answer = send();
  auto records = inner_->take_write_record();
  // Sent again only when the cache fed the write and a mutation was refused for a stale id. Other
  // failures go back as they are, and there is no third attempt.
  if (!answer && decision.primed && records && api::has_stale_rejection(*records)) {
    reason = fmt::format(
        "an id the cache kept was stale — the source refused it: {} — so the target was read and "
        "the refused part sent once more",
        first_stale_rejection(*records).value_or(""));
    // The stale id may have come from the task's context or the board's, so both are forgotten and
    // the second attempt has to read them afresh.
    inner_->forget_item(*id);
    forget_board(*cache_);
    // Taken out now because the next `send` overwrites the answer that holds them.
    const std::vector<std::string> earlier = std::move(answer.error().uploaded);
    inner_->begin_write_record();
    answer = send();
    keep_earlier_uploads(answer, earlier);
    if (auto more = inner_->take_write_record()) {
      // Appended in order, so the last mutation is the second attempt's when it made one, and its
      // answer decides the version and the entry.
      records->insert(records->end(), std::make_move_iterator(more->begin()),
                      std::make_move_iterator(more->end()));
    }
  }

  // Done whether or not the write succeeded; after a stale id, this is what puts a board entry
  // back in place of the one forgotten above.
  if (auto board = inner_->cache_source_context()) write_board_entry(*cache_, *board);
  const auto after = read_meter();
  // The hold is still in force here, so a rewritten entry carries this write's own turn. The next
  // writer then finds that turn just before its own, and `primed_base_current` accepts the entry
  // as a base.
  ExpectedWrite write = settle_expected_write(
      *id, records, std::move(reason), before, after,
      hold->lock ? std::optional<std::string>(hold->lock->turn()) : std::nullopt);
  // Must follow the settling, which asks the source for this task's context to store with the
  // entry.
  inner_->forget_item(*id);
  cache_->record_expected_write(*id, std::move(write));
  return answer;
}

api::SourceResult<api::NativeId> CachingSource::write_task(const api::TaskWrite& write) {
  // With no target the write goes straight to the source. The lambda captures by reference, which
  // is enough because `wrap_write` makes its calls before it returns.
  return wrap_write(write.target, [&] { return inner_->write_task(write); });
}

api::SourceResult<std::optional<api::Status>> CachingSource::set_task_status(
    const api::NativeId& id, api::StatusCategory category) {
  return wrap_write(id, [&] { return inner_->set_task_status(id, category); });
}

api::SourceResult<std::optional<api::Task>> CachingSource::set_task_status_and_read(
    const api::NativeId& id, api::StatusCategory category) {
  // Uses the expectation to split one combined call into a cached read and a status write; in the
  // other cases the source does both in one go.
  bool expected = false;
  {
    auto held = cache_->lock_state();
    expected = held->expectation && held->expectation->task == id;
  }
  // When the cache can answer the read, only the status write is sent.
  if (expected && entry_to_serve(id, false).entry) {
    // The read has to come first, because the status write removes the entry it is served from. A
    // failed read or a missing task returns here with nothing written.
    auto read = get_task(id);
    if (!read || !*read) return read;
    auto status = set_task_status(id, category);
    if (!status) return std::unexpected(std::move(status).error());
    // None from the source means that no status was set, so no task is returned either, although
    // the cache had one.
    if (!*status) return std::optional<api::Task>{};
    api::Task task = std::move(**read);
    // Only the status is replaced; the other fields keep the values read before the write.
    task.status = std::move(**status);
    return task;
  }
  return wrap_write(id, [&] { return inner_->set_task_status_and_read(id, category); });
}

api::SourceResult<std::optional<api::Priority>> CachingSource::set_task_priority(
    const api::NativeId& id, api::Priority priority) {
  return wrap_write(id, [&] { return inner_->set_task_priority(id, priority); });
}

api::SourceResult<std::optional<api::NativeId>> CachingSource::set_task_content(
    const api::NativeId& id, const std::string& content) {
  return wrap_write(id, [&] { return inner_->set_task_content(id, content); });
}

api::SourceResult<std::optional<std::vector<api::TaskRef>>> CachingSource::set_delivered_by(
    const api::NativeId& id, const std::vector<api::TaskRef>& delivered_by) {
  return wrap_write(id, [&] { return inner_->set_delivered_by(id, delivered_by); });
}

api::SourceResult<std::optional<api::Task>> CachingSource::set_task_metadata(
    const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) {
  return wrap_write(id, [&] { return inner_->set_task_metadata(id, key, value); });
}

api::SourceResult<std::optional<api::TaskUpdateOutcome>> CachingSource::update_task(
    const api::NativeId& id, const api::TaskUpdate& update) {
  return wrap_write(id, [&] { return inner_->update_task(id, update); });
}

api::SourceResult<void> CachingSource::delete_task(const api::NativeId& id) {
  return wrap_write(id, [&] { return inner_->delete_task(id); });
}

api::SourceResult<void> CachingSource::remove_item(api::RenderedItemKind kind,
                                                   const api::NativeId& id, bool whole) {
  // Only tasks are cached.
  if (kind != api::RenderedItemKind::task) return inner_->remove_item(kind, id, whole);
  return wrap_write(id, [&] { return inner_->remove_item(kind, id, whole); });
}

api::SourceResult<std::optional<api::Comment>> CachingSource::add_comment(
    const api::NativeId& task, const api::NewComment& comment) {
  // Wrapped under the task's id, as are the other comment writes, because the comments are stored
  // inside the task's entry.
  return wrap_write(task, [&] { return inner_->add_comment(task, comment); });
}

api::SourceResult<std::optional<api::Comment>> CachingSource::edit_comment(
    const api::NativeId& task, const api::NativeId& comment, const api::CommentBody& body) {
  return wrap_write(task, [&] { return inner_->edit_comment(task, comment, body); });
}

api::SourceResult<std::optional<api::NativeId>> CachingSource::delete_comment(
    const api::NativeId& task, const api::NativeId& comment) {
  return wrap_write(task, [&] { return inner_->delete_comment(task, comment); });
}

api::SourceResult<std::optional<api::Comment>> CachingSource::write_comment_copy(
    const api::NativeId& task, const std::optional<api::NativeId>& existing,
    const api::CommentCopy& copy) {
  // Whether the copy replaces an existing comment or adds one makes no difference here: the task's
  // entry is out of date either way.
  return wrap_write(task, [&] { return inner_->write_comment_copy(task, existing, copy); });
}

api::SourceResult<api::NativeId> CachingSource::write_templated_task(
    const api::TaskWrite& write, const api::TemplateAnswers& answers) {
  // As in `write_task`, a write with no target bypasses the cache.
  return wrap_write(write.target, [&] { return inner_->write_templated_task(write, answers); });
}

api::SourceResult<bool> CachingSource::regenerate_task_in_place(
    const api::NativeId& id, const api::Regeneration& regeneration) {
  return wrap_write(id, [&] { return inner_->regenerate_task_in_place(id, regeneration); });
}

api::SourceResult<api::AssetsWritten> CachingSource::write_task_with_assets(
    const api::TaskWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>& answers) {
  // On a second attempt this answer's upload list also gets the names from the refused first one.
  return wrap_write(write.target,
                    [&] { return inner_->write_task_with_assets(write, assets, answers); });
}

api::SourceResult<std::optional<api::AssetsWritten>> CachingSource::regenerate_task_with_assets(
    const api::NativeId& id, const api::Regeneration& regeneration, const api::AssetWrite& assets) {
  return wrap_write(id,
                    [&] { return inner_->regenerate_task_with_assets(id, regeneration, assets); });
}

}  // namespace veltrax::core::cache
