/*
 * Wraps an in-memory task source so that tests can see how often it is asked and how task versions
 * move. The plugin checks a config block, builds the inner source from its `memory` member and
 * hands it to the wrapper, which counts a call, optionally appends it to a log file, and forwards
 * it. Tasks on their way out are stamped with a "v<number>" token kept here, and writes to a known
 * task go through `counted_write`, which raises that number on success. Between
 * `begin_write_record` and `take_write_record` those writes also leave request records. One mutex
 * guards the call count and log, the other the versions, primed ids and records; neither is held
 * while the inner source is called.
 */
#include "tests/support/counting_source.hpp"

#include <charconv>
#include <cstdint>
#include <expected>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-in-memory/source.hpp"

namespace veltrax::test {

namespace {

using api::NativeId;
using api::SourceResult;

// Reads "v" followed by decimal digits that fill the rest of the token: "v12" gives 12, while "v",
// "12", "v-1" and a number beyond 64 bits give none. Leading zeros are accepted, so "v007" is 7.
std::optional<std::uint64_t> counting_version_number(std::string_view token) {
  // The size test comes first because `front()` needs a non-empty view; it also rules out a bare
  // "v".
  if (token.size() < 2 || token.front() != 'v') return std::nullopt;
  std::uint64_t number = 0;
  const auto* end = token.data() + token.size();
  const auto [at, error] = std::from_chars(token.data() + 1, end, number);
  // `from_chars` stops at the first non-digit without an error, so the end must be compared too:
  // "v12a" would otherwise pass as 12.
  if (error != std::errc{} || at != end) return std::nullopt;
  return number;
}

// `mutex_` and `log_mutex_` are taken one at a time and are not recursive. Keep it so when adding
// hooks: a helper that locks, such as `stamp` or `log_call`, must run with its mutex free.
class CountingSource final : public api::TaskSource {
 public:
  // Takes ownership of `inner`, which must not be null since the hooks dereference it unchecked.
  // With no `requests_log` calls are still counted, just not written out.
  CountingSource(std::unique_ptr<api::TaskSource> inner, std::optional<std::string> requests_log,
                 bool meter)
      : inner_(std::move(inner)), requests_log_(std::move(requests_log)), meter_(meter) {}

  // ---- Synchronous hooks ---------------------------------------------------------
  std::string kind() override { return inner_->kind(); }
  api::Capabilities capabilities() override { return inner_->capabilities(); }
  api::WriteSupport writes() override { return inner_->writes(); }
  bool maps_status_by_category() override { return inner_->maps_status_by_category(); }
  std::optional<api::Status> status_read_back(api::ItemKind kind,
                                              api::StatusCategory category) override {
    return inner_->status_read_back(kind, category);
  }
  std::optional<std::string> own_status_name(api::StatusCategory category,
                                             std::string_view name) override {
    return inner_->own_status_name(category, name);
  }
  api::SourceResult<void> check_item_write(const api::AnyItemWrite& write) override {
    return inner_->check_item_write(write);
  }

  // Compares the numbers, not the text, so "v9" is older than "v10" although it sorts after it as
  // a string. If either token does not parse, the two are unordered, even when they are identical.
  api::VersionOrder order_versions(std::string_view first, std::string_view second) override {
    const auto a = counting_version_number(first);
    const auto b = counting_version_number(second);
    if (!a || !b) return api::VersionOrder::unordered;
    if (*a == *b) return api::VersionOrder::equal;
    return *a < *b ? api::VersionOrder::older : api::VersionOrder::newer;
  }
  // Not forwarded, because the task tokens handed out are made by this wrapper and not by the
  // inner source.
  api::ChangeTokenCaveat change_token_caveat() override { return {}; }
  // Built from the id alone: nothing is read or counted, and an id the inner source does not hold
  // gets a context as well.
  std::optional<nlohmann::json> cache_task_context(const NativeId& id) override {
    return nlohmann::json{{"task", id}};
  }
  std::optional<nlohmann::json> cache_source_context() override {
    return nlohmann::json{{"board", "counting"}};
  }
  // The presence of a task context is what counts; its content is not compared with the id, and
  // the board context is ignored. A primed id makes `counted_write` leave out the "task" record.
  // Without a context the set stays as it was, so an id primed earlier remains primed.
  bool prime_cached_context(const NativeId& id, const std::optional<nlohmann::json>& /*board*/,
                            const std::optional<nlohmann::json>& task) override {
    if (!task) return false;
    std::lock_guard guard(mutex_);
    primed_.insert(id);
    return true;
  }
  // Drops the primed mark but keeps the version number, so tokens go on rising from where they
  // were.
  void forget_item(const NativeId& id) override {
    std::lock_guard guard(mutex_);
    primed_.erase(id);
  }
  void begin_write_record() override {
    std::lock_guard guard(mutex_);
    recording_ = true;
    // Clears what an earlier recording left behind, including the record of a write that was still
    // running when the records were taken.
    records_.clear();
  }
  // Ends the recording and moves the list out, leaving an empty one. The result holds a list even
  // when nothing was recorded, so a second call in a row gives an empty list, not none.
  std::optional<std::vector<api::SentRequest>> take_write_record() override {
    std::lock_guard guard(mutex_);
    recording_ = false;
    return std::exchange(records_, {});
  }
  SourceResult<api::Health> health() override { return inner_->health(); }
  // With metering on, both rows and the total come from one reading of the count under its lock.
  // After 3 calls the "calls" row ends in 3, 0 and the "estimate" row in 0, 3. Asking for the
  // metering is not itself counted.
  SourceResult<std::optional<api::Metering>> metering() override {
    if (!meter_) return inner_->metering();
    std::lock_guard guard(log_mutex_);
    return api::Metering{calls_,
                         {api::Metered{"calls", "requests", calls_, 0},
                          api::Metered{"estimate", "points", 0, calls_}}};
  }
  SourceResult<void> end_command() override { return inner_->end_command(); }

  // ---- Reads ---------------------------------------------------------------------
  SourceResult<std::optional<api::Task>> get_task(const NativeId& id) override {
    // Counted before the inner source is asked, so a call that fails or finds nothing counts too.
    // The other counted hooks keep this order.
    log_call("get_task", {id});
    return stamped(inner_->get_task(id));
  }
  SourceResult<std::vector<api::TaskDetail>> get_task_detail(
      const std::vector<NativeId>& ids, const std::optional<api::PageRequest>& comments) override {
    // A batch is one call and one log line whatever its size: ids a and b give "get_task_detail a
    // b".
    log_call("get_task_detail", ids);
    return stamped_details(inner_->get_task_detail(ids, comments));
  }
  SourceResult<std::vector<api::TaskDetail>> get_task_detail_for_copy(
      const std::vector<NativeId>& ids, const std::optional<api::PageRequest>& comments) override {
    // Logged under its own name, so that a test can tell reads made for a copy from plain detail
    // reads.
    log_call("get_task_detail_for_copy", ids);
    return stamped_details(inner_->get_task_detail_for_copy(ids, comments));
  }
  SourceResult<std::optional<api::Project>> get_project(const NativeId& id) override {
    log_call("get_project", {id});
    return inner_->get_project(id);
  }
  SourceResult<api::Page<api::Task>> query_tasks(const api::TaskQuery& query,
                                                 const api::PageRequest& page) override {
    log_call("query_tasks", {});
    auto answer = inner_->query_tasks(query, page);
    if (answer) {
      // A task first met in a query gets its number fixed here, just as one read by id does.
      for (auto& task : answer->items) stamp(task);
    }
    return answer;
  }
  SourceResult<api::Page<api::Project>> query_projects(const api::ProjectQuery& query,
                                                       const api::PageRequest& page) override {
    log_call("query_projects", {});
    return inner_->query_projects(query, page);
  }
  SourceResult<api::Page<api::Label>> labels(const api::PageRequest& page) override {
    log_call("labels", {});
    return inner_->labels(page);
  }
  SourceResult<api::Page<api::DependencyEdge>> task_dependencies(
      const NativeId& id, api::Direction direction, const api::PageRequest& page) override {
    log_call("task_dependencies", {id});
    return inner_->task_dependencies(id, direction, page);
  }
  SourceResult<api::Page<api::DependencyEdge>> project_dependencies(
      const NativeId& id, api::Direction direction, const api::PageRequest& page) override {
    log_call("project_dependencies", {id});
    return inner_->project_dependencies(id, direction, page);
  }
  SourceResult<std::optional<api::Document>> get_document(const NativeId& id) override {
    log_call("get_document", {id});
    return inner_->get_document(id);
  }
  SourceResult<api::Page<api::Document>> query_documents(const api::DocumentQuery& query,
                                                         const api::PageRequest& page) override {
    log_call("query_documents", {});
    return inner_->query_documents(query, page);
  }
  SourceResult<std::optional<api::Page<api::Comment>>> task_comments(
      const NativeId& task, const api::PageRequest& page) override {
    log_call("task_comments", {task});
    return inner_->task_comments(task, page);
  }
  SourceResult<std::vector<api::Asset>> task_assets(const NativeId& id) override {
    log_call("task_assets", {id});
    return inner_->task_assets(id);
  }
  SourceResult<std::vector<api::Asset>> document_assets(const NativeId& id) override {
    log_call("document_assets", {id});
    return inner_->document_assets(id);
  }
  SourceResult<std::optional<api::AssetPayload>> task_asset(const NativeId& id,
                                                            const api::AssetName& name) override {
    // The asset's name is left out of the log, so reading two assets of one task gives two equal
    // lines.
    log_call("task_asset", {id});
    return inner_->task_asset(id, name);
  }
  SourceResult<std::optional<api::AssetPayload>> document_asset(
      const NativeId& id, const api::AssetName& name) override {
    log_call("document_asset", {id});
    return inner_->document_asset(id, name);
  }
  SourceResult<api::StoreVisibility> store_visibility(const api::StoreTarget& target) override {
    // The target is a variant. When it holds an id the log line carries it; for the other
    // alternatives the line is the operation name alone.
    const auto* id = std::get_if<NativeId>(&target);
    log_call("store_visibility", id ? std::vector<std::string>{*id} : std::vector<std::string>{});
    return inner_->store_visibility(target);
  }

  // ---- Task writes ---------------------------------------------------------------
  SourceResult<NativeId> write_task(const api::TaskWrite& write) override {
    // Without a target there is no id yet, so there is no version to raise and no write record to
    // make. The task gets its number when it is first stamped on a later read, or seeded by a
    // later write.
    if (!write.target) {
      log_call("write_task", {});
      return inner_->write_task(write);
    }
    return counted_write("write_task", *write.target, [&] { return inner_->write_task(write); });
  }
  SourceResult<std::optional<api::Status>> set_task_status(const NativeId& id,
                                                           api::StatusCategory category) override {
    return counted_write("set_task_status", id,
                         [&] { return inner_->set_task_status(id, category); });
  }
  SourceResult<std::optional<api::Priority>> set_task_priority(const NativeId& id,
                                                               api::Priority priority) override {
    return counted_write("set_task_priority", id,
                         [&] { return inner_->set_task_priority(id, priority); });
  }
  SourceResult<std::optional<NativeId>> set_task_content(const NativeId& id,
                                                         const std::string& content) override {
    return counted_write("set_task_content", id,
                         [&] { return inner_->set_task_content(id, content); });
  }
  SourceResult<std::optional<std::vector<api::TaskRef>>> set_delivered_by(
      const NativeId& id, const std::vector<api::TaskRef>& delivered_by) override {
    return counted_write("set_delivered_by", id,
                         [&] { return inner_->set_delivered_by(id, delivered_by); });
  }
  SourceResult<std::optional<api::Task>> set_task_metadata(const NativeId& id,
                                                           const api::MetadataKey& key,
                                                           const nlohmann::json& value) override {
    // Stamping comes after `counted_write` has raised the number, so the caller gets the new
    // token: a task at "v3" comes back as "v4".
    return stamped(counted_write("set_task_metadata", id,
                                 [&] { return inner_->set_task_metadata(id, key, value); }));
  }
  SourceResult<std::optional<api::TaskUpdateOutcome>> update_task(
      const NativeId& id, const api::TaskUpdate& update) override {
    auto answer = counted_write("update_task", id, [&] { return inner_->update_task(id, update); });
    // The task sits inside the outcome, where `stamped` cannot reach it, so it is stamped here,
    // again after the number was raised.
    if (answer && *answer) stamp((*answer)->task);
    return answer;
  }
  SourceResult<void> delete_task(const NativeId& id) override {
    return counted_write("delete_task", id, [&] { return inner_->delete_task(id); });
  }
  SourceResult<std::optional<api::Comment>> add_comment(const NativeId& task,
                                                        const api::NewComment& comment) override {
    return counted_write("add_comment", task, [&] { return inner_->add_comment(task, comment); });
  }
  SourceResult<std::optional<api::Comment>> edit_comment(const NativeId& task,
                                                         const NativeId& comment,
                                                         const api::CommentBody& body) override {
    // The version raised is the task's: adding, editing or deleting a comment counts as a change
    // to the task that holds it.
    return counted_write("edit_comment", task,
                         [&] { return inner_->edit_comment(task, comment, body); });
  }
  SourceResult<std::optional<NativeId>> delete_comment(const NativeId& task,
                                                       const NativeId& comment) override {
    return counted_write("delete_comment", task,
                         [&] { return inner_->delete_comment(task, comment); });
  }
  SourceResult<bool> regenerate_task_in_place(const NativeId& id,
                                              const api::Regeneration& regeneration) override {
    return counted_write("regenerate_task_in_place", id,
                         [&] { return inner_->regenerate_task_in_place(id, regeneration); });
  }
  SourceResult<api::AssetsWritten> write_task_with_assets(
      const api::TaskWrite& write, const api::AssetWrite& assets,
      const std::optional<api::TemplateAnswers>& answers) override {
    // As in `write_task`, a write without a target is counted and forwarded but neither versioned
    // nor recorded.
    if (!write.target) {
      log_call("write_task_with_assets", {});
      return inner_->write_task_with_assets(write, assets, answers);
    }
    return counted_write("write_task_with_assets", *write.target,
                         [&] { return inner_->write_task_with_assets(write, assets, answers); });
  }
  SourceResult<std::optional<api::AssetsWritten>> regenerate_task_with_assets(
      const NativeId& id, const api::Regeneration& regeneration,
      const api::AssetWrite& assets) override {
    return counted_write("regenerate_task_with_assets", id, [&] {
      return inner_->regenerate_task_with_assets(id, regeneration, assets);
    });
  }

  // ---- Other writes ----------------------------------------------------------------
  SourceResult<NativeId> write_project(const api::ProjectWrite& write) override {
    // Writes to projects and documents are counted and forwarded. They get no version number and
    // do not show up in the write record.
    log_call("write_project", {});
    return inner_->write_project(write);
  }
  SourceResult<NativeId> write_document(const api::DocumentWrite& write) override {
    log_call("write_document", {});
    return inner_->write_document(write);
  }
  SourceResult<std::optional<api::Project>> set_project_metadata(
      const NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) override {
    log_call("set_project_metadata", {id});
    return inner_->set_project_metadata(id, key, value);
  }
  SourceResult<std::optional<api::Document>> set_document_metadata(
      const NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) override {
    log_call("set_document_metadata", {id});
    return inner_->set_document_metadata(id, key, value);
  }
  SourceResult<void> delete_project(const NativeId& id) override {
    log_call("delete_project", {id});
    return inner_->delete_project(id);
  }
  SourceResult<void> delete_document(const NativeId& id) override {
    log_call("delete_document", {id});
    return inner_->delete_document(id);
  }
  SourceResult<bool> regenerate_document_in_place(const NativeId& id,
                                                  const api::Regeneration& regeneration) override {
    log_call("regenerate_document_in_place", {id});
    return inner_->regenerate_document_in_place(id, regeneration);
  }
  SourceResult<bool> regenerate_project_in_place(const NativeId& id,
                                                 const api::Regeneration& regeneration) override {
    log_call("regenerate_project_in_place", {id});
    return inner_->regenerate_project_in_place(id, regeneration);
  }
  SourceResult<api::AssetsWritten> write_document_with_assets(
      const api::DocumentWrite& write, const api::AssetWrite& assets,
      const std::optional<api::TemplateAnswers>& answers) override {
    log_call("write_document_with_assets", {});
    return inner_->write_document_with_assets(write, assets, answers);
  }
  SourceResult<std::optional<api::AssetsWritten>> regenerate_document_with_assets(
      const NativeId& id, const api::Regeneration& regeneration,
      const api::AssetWrite& assets) override {
    log_call("regenerate_document_with_assets", {id});
    return inner_->regenerate_document_with_assets(id, regeneration, assets);
  }

 private:
  // Raises the count, then appends one line with the operation and its ids, separated by spaces,
  // if a log path is set. The first lock is released before the second is taken; the mutex would
  // deadlock otherwise. Because of that gap, lines of concurrent calls may land in another order
  // than they were counted in.
  void log_call(std::string_view operation, const std::vector<NativeId>& ids) {
    {
      std::lock_guard guard(log_mutex_);
      ++calls_;
    }
    if (!requests_log_) return;
    std::string line(operation);
    for (const auto& id : ids) line += " " + id;
    line += '\n';
    std::lock_guard guard(log_mutex_);
    // The temporary stream opens, writes and closes within this statement, so the line has left
    // the stream's buffer before the inner source is called, and the lock keeps concurrent lines
    // whole. Binary mode keeps the line break as it is. A file that cannot be opened raises no
    // error.
    std::ofstream(*requests_log_, std::ios::app | std::ios::binary) << line;
  }

  // The task's current version number, first taken from the token its block
  // gave it.
  std::uint64_t version_number(const NativeId& id, const std::optional<std::string>& given) {
    std::lock_guard guard(mutex_);
    const auto found = versions_.find(id);
    // A number already held wins over the given token, which matters at first sight only. Then
    // "v7" starts the task at 7, and a missing or unreadable token starts it at 1.
    if (found != versions_.end()) return found->second;
    const std::uint64_t number =
        given ? counting_version_number(*given).value_or(1) : std::uint64_t{1};
    versions_.emplace(id, number);
    return number;
  }

  // Replaces the inner source's token after it has served as the possible starting number: "v7"
  // stays "v7", no token becomes "v1". Locks `mutex_` through `version_number`, so call it with
  // that mutex free.
  void stamp(api::Task& task) {
    task.version = fmt::format("v{}", version_number(task.id, task.version));
  }

  // Errors and empty answers pass through untouched; just a task that is present is stamped.
  SourceResult<std::optional<api::Task>> stamped(SourceResult<std::optional<api::Task>> answer) {
    if (answer && *answer) stamp(**answer);
    return answer;
  }

  SourceResult<std::vector<api::TaskDetail>> stamped_details(
      SourceResult<std::vector<api::TaskDetail>> answer) {
    if (!answer) return answer;
    for (auto& detail : *answer) {
      // Both levels must hold something before the double dereference; a detail without a task is
      // passed on as it is.
      if (detail.task && *detail.task) stamp(**detail.task);
    }
    return answer;
  }

  // The task as it now stands, whole, read without counting.
  std::variant<std::monostate, api::SentRequest::Version, api::PrimedContext> whole_task(
      const NativeId& id) {
    // Goes straight to the inner source, past `log_call`, so that recording a write does not
    // change the counts a test checks.
    auto task = inner_->get_task(id);
    // A failed read and a missing task give the same empty answer, which is also what a successful
    // delete records.
    if (!task || !*task) return std::monostate{};
    stamp(**task);
    // The task is moved out after stamping, so the copy in the record carries the token. The lists
    // start empty, and one whose read fails below stays empty without failing the whole.
    api::PrimedContext whole{.task = std::move(**task), .comments = {}, .edges = {}, .assets = {}};
    if (inner_->capabilities().comments == api::Support::native) {
      if (auto page = inner_->task_comments(id, {std::nullopt, 1000}); page && *page) {
        whole.comments = std::move((*page)->items);
      }
    }
    if (auto edges =
            inner_->task_dependencies(id, api::Direction::depends_on, {std::nullopt, 1000})) {
      whole.edges = std::move(edges->items);
    }
    if (auto assets = inner_->task_assets(id)) whole.assets = std::move(*assets);
    return whole;
  }

  // Runs one write to a known task: log it, fix its starting version, note the record that
  // precedes it, call the inner source, raise the version, record the result. A task held as "v3"
  // goes to 4 on success and stays at 3 on an error. `call` is invoked once with no lock held, and
  // its result is returned in its own type.
  template <class Call>
  auto counted_write(std::string_view operation, const NativeId& id, Call call)
      -> decltype(call()) {
    log_call(operation, {id});
    // The first version comes from the task as held before the write.
    if (auto held = inner_->get_task(id); held && *held) (void)version_number(id, (*held)->version);
    // The flag is read once, so a write that starts during a recording adds its closing record
    // even if the recording ends meanwhile.
    bool recording = false;
    {
      std::lock_guard guard(mutex_);
      recording = recording_;
      // A recorded write to an unprimed id leaves two records, "task" with `mutation` false and
      // then the write itself; a primed id leaves the second alone.
      if (recording && !primed_.contains(id)) {
        records_.push_back(api::SentRequest{.part = "task",
                                            .outcome = {api::RequestOutcome::Landed{}},
                                            .answered = std::monostate{},
                                            .fields = nlohmann::json::object(),
                                            .mutation = false});
      }
    }
    auto answer = call();
    // Tests for an error, not for what the result holds, so an answer of false or an empty
    // optional raises the number as well.
    if (answer) {
      std::lock_guard guard(mutex_);
      // Relies on the number fixed before the call: without that step `operator[]` would start at
      // 0 and a task held as "v7" would drop to 1 instead of rising to 8. An id with no held task
      // does start at 0 and becomes 1.
      ++versions_[id];
    }
    if (recording) {
      api::SentRequest mutation{.part = std::string(operation),
                                .outcome = {api::RequestOutcome::Landed{}},
                                .answered = std::monostate{},
                                .fields = nlohmann::json::object(),
                                .mutation = true};
      if (answer) {
        // Read after the number was raised, so the recorded task carries the new token. No lock
        // may be held here, since `whole_task` stamps.
        mutation.answered = whole_task(id);
      } else {
        // The error is copied, not moved, because `answer` is still to be returned to the caller.
        mutation.outcome = {api::RequestOutcome::Rejected{answer.error(), false}};
      }
      std::lock_guard guard(mutex_);
      records_.push_back(std::move(mutation));
    }
    return answer;
  }

  std::unique_ptr<api::TaskSource> inner_;
  std::optional<std::string> requests_log_;
  bool meter_ = false;
  std::mutex log_mutex_;
  std::uint64_t calls_ = 0;  // guarded by log_mutex_
  std::mutex mutex_;
  // Entries are not removed, not even by a delete, so an id that comes back goes on from its old
  // number.
  std::map<NativeId, std::uint64_t> versions_;  // guarded by mutex_
  // Filled by `prime_cached_context` and emptied by `forget_item`; a write leaves an id in it.
  std::set<NativeId> primed_;                   // guarded by mutex_
  bool recording_ = false;                      // guarded by mutex_
  std::vector<api::SentRequest> records_;       // guarded by mutex_
};

// The members of the kind's `config` block.
struct CountingSettings {
  // Null stands for "not given", so a block that sets `memory` to null is refused like one that
  // leaves it out.
  nlohmann::json memory;
  // Read by `cache_remote` alone; building a source does not use it.
  std::optional<std::string> remote;
  std::optional<std::string> requests_log;
  bool meter = false;
};

// Stops at the first member it cannot take. A known name with the wrong type gets the same refusal
// as an unknown one: a string under `meter` is reported as unexpected member `meter`. The test for
// `memory` comes last, so a stray member is reported before a missing one.
std::expected<CountingSettings, std::string> read_counting_settings(const nlohmann::json& config) {
  if (!config.is_object()) return std::unexpected(std::string("the block is not a mapping"));
  CountingSettings settings;
  for (const auto& [name, value] : config.items()) {
    if (name == "memory") {
      // Taken as it is, whatever its type; judging the content is left to the in-memory builder.
      settings.memory = value;
    } else if ((name == "remote" || name == "requests_log") && value.is_string()) {
      (name == "remote" ? settings.remote : settings.requests_log) = value.get<std::string>();
    } else if (name == "meter" && value.is_boolean()) {
      settings.meter = value.get<bool>();
    } else {
      return std::unexpected("unexpected member `" + name + "`");
    }
  }
  if (settings.memory.is_null()) return std::unexpected(std::string("missing field `memory`"));
  return settings;
}

class CountingPlugin final : public api::Plugin {
 public:
  // Answers with the in-memory source's kind, so a configuration names that kind to reach this
  // plugin.
  std::string kind() const override { return std::string(in_memory::kKind); }
  // States the member names and types that `read_counting_settings` accepts, so a member added to
  // one has to be added to the other. The shape of `memory` is left open.
  nlohmann::json config_schema() const override {
    return nlohmann::json{{"$schema", "https://json-schema.org/draft/2020-12/schema"},
                          {"type", "object"},
                          {"properties",
                           {{"memory", nlohmann::json::object()},
                            {"remote", {{"type", "string"}}},
                            {"requests_log", {{"type", "string"}}},
                            {"meter", {{"type", "boolean"}}}}},
                          {"required", {"memory"}},
                          {"additionalProperties", false}};
  }
  // A fault in the block itself is reported together with the source's name, while an error from
  // the in-memory builder is passed on unchanged. That builder sees the `memory` member and not
  // the whole block. Credentials are not used.
  SourceResult<std::unique_ptr<api::TaskSource>> build(
      std::string_view source_name, const nlohmann::json& config,
      const api::CredentialLookup& /*credentials*/) const override {
    auto settings = read_counting_settings(config);
    if (!settings) return std::unexpected(api::config_block_error(source_name, settings.error()));
    auto inner = in_memory::build_in_memory_source(source_name, settings->memory);
    if (!inner) return std::unexpected(std::move(inner).error());
    return std::make_unique<CountingSource>(std::move(*inner), std::move(settings->requests_log),
                                            settings->meter);
  }
  // Works from the block alone, without a built source. A block that does not read gives none
  // here, the same as one without `remote`; the reason for the refusal comes from `build`.
  std::optional<std::string> cache_remote(const nlohmann::json& config) const override {
    auto settings = read_counting_settings(config);
    if (!settings) return std::nullopt;
    return settings->remote;
  }
};

}  // namespace

// The plugin holds no state, so separate instances behave alike; counts, versions and records
// belong to each source it builds.
std::shared_ptr<const api::Plugin> counting_plugin() {
  return std::make_shared<const CountingPlugin>();
}

}  // namespace veltrax::test
