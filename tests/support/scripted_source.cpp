/*
 * Acts as a task source over in-memory lists that a test fills, and misbehaves where the test
 * scripted it. An operation that opens with `VELTRAX_ENTER` first runs the changes due before it,
 * unlocked, then takes `mutex_`, logs the call, answers a scripted refusal, and only then touches
 * the held items. Paged reads cut their page with `page_of` and pass it through `bent`, which can
 * spoil it. Changes and refusals go by the number of the call, bends by the number of the answer,
 * so a refused call moves the first count but not the second.
 */
#include "tests/support/scripted_source.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace veltrax::test {

using api::NativeId;
using api::SourceResult;

namespace {

// A cursor is the decimal offset of the next row. Five rows read with limit 2 give rows 0-1 and
// cursor "2", rows 2-3 and cursor "4", then row 4 and no cursor.
template <typename T>
SourceResult<api::Page<T>> page_of(const std::vector<T>& rows, const api::PageRequest& request) {
  std::size_t offset = 0;
  if (request.cursor) {
    const auto& text = request.cursor->text;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), offset);
    // The whole text has to be a number, so an empty cursor or "3x" is malformed. An offset equal
    // to the row count is accepted and gives an empty last page.
    if (error != std::errc{} || end != text.data() + text.size() || offset > rows.size()) {
      return std::unexpected(
          api::SourceError::malformed(fmt::format("no page starts at cursor {}", text)));
    }
  }
  // A limit of 0 becomes 1; otherwise the page would be empty and point back at its own offset,
  // and a reader following cursors would never finish.
  std::size_t limit = std::max<std::size_t>(request.limit, 1);
  std::size_t end = std::min(rows.size(), offset + limit);
  api::Page<T> page;
  page.items.assign(rows.begin() + static_cast<std::ptrdiff_t>(offset),
                    rows.begin() + static_cast<std::ptrdiff_t>(end));
  // Set only when rows remain, so a page that ends exactly on the last row is not followed by an
  // empty one.
  if (end < rows.size()) page.next = api::Cursor{std::to_string(end)};
  return page;
}

// The pointer goes into the vector itself and holds only until items are added or erased, so
// callers use it while they hold `mutex_`.
template <typename T>
T* find_by_id(std::vector<T>& items, const NativeId& id) {
  auto it = std::find_if(items.begin(), items.end(), [&](const T& item) { return item.id == id; });
  return it == items.end() ? nullptr : &*it;
}

// Returns a copy, so the result stays as it was read when the held item changes after the lock is
// released.
template <typename T>
std::optional<T> copy_by_id(const std::vector<T>& items, const NativeId& id) {
  auto it = std::find_if(items.begin(), items.end(), [&](const T& item) { return item.id == id; });
  if (it == items.end()) return std::nullopt;
  return *it;
}

// Stores `item` under `id`, replacing an item of that id.
template <typename T>
void store(std::vector<T>& items, T item) {
  // A replaced item keeps its position, so rewriting it does not shift the offsets that cursors
  // stand for.
  if (auto* held = find_by_id(items, item.id)) {
    *held = std::move(item);
  } else {
    items.push_back(std::move(item));
  }
}

// Tells whether anything was erased; removes all items of that id, as a comment list may hold
// repeats.
template <typename T>
bool erase_by_id(std::vector<T>& items, const NativeId& id) {
  return std::erase_if(items, [&](const T& item) { return item.id == id; }) > 0;
}

std::vector<api::DependencyEdge> edges_of(const std::vector<api::DependencyEdge>& edges,
                                          const NativeId& id, api::Direction direction) {
  std::vector<api::DependencyEdge> found;
  for (const auto& edge : edges) {
    // An edge from A to B is found for A when asked with `depends_on`, and for B with the other
    // direction.
    const auto& end = direction == api::Direction::depends_on ? edge.from : edge.to;
    if (end.id() == id) found.push_back(edge);
  }
  return found;
}

// The log shows "-" for a write without a target, so a refusal whose argument is "-" hits only
// writes that create an item.
std::string text_of(const std::optional<NativeId>& id) {
  return id ? *id : std::string("-");
}

}  // namespace

// Filters and searches are declared unsupported in keeping with the `query_*` operations here,
// which ignore their query. The values are only reported: `page_of`, for one, does not hold a
// request to `max_page_size`.
api::Capabilities plain_capabilities() {
  using api::Support;
  api::Capabilities capabilities;
  capabilities.projects = Support::native;
  capabilities.documents = Support::native;
  capabilities.comments = Support::native;
  capabilities.assets = Support::unsupported;
  capabilities.priority = Support::native;
  capabilities.filter_by_priority = Support::unsupported;
  capabilities.filter_by_comment_activity = Support::unsupported;
  capabilities.filter_by_metadata = Support::unsupported;
  capabilities.filter_by_origin = Support::unsupported;
  capabilities.orphan_tasks = Support::unsupported;
  capabilities.filter_by_label = Support::unsupported;
  capabilities.filter_by_status = Support::unsupported;
  capabilities.search_title = Support::unsupported;
  capabilities.search_content = Support::unsupported;
  capabilities.task_dependencies = api::DependencySupport::forward_only;
  capabilities.project_dependencies = api::DependencySupport::forward_only;
  capabilities.max_page_size = 100;
  return capabilities;
}

ScriptedSource::ScriptedSource(std::string kind)
    : kind_(std::move(kind)),
      capabilities_(plain_capabilities()),
      health_{.reachable = true, .detail = std::nullopt} {}

// The `hold_*` and `set_*` methods take the lock directly: they are not logged, counted or
// refused, and a scripted change may call them.
void ScriptedSource::hold_task(api::Task task) {
  std::lock_guard lock(mutex_);
  store(tasks_, std::move(task));
}

void ScriptedSource::hold_project(api::Project project) {
  std::lock_guard lock(mutex_);
  store(projects_, std::move(project));
}

void ScriptedSource::hold_document(api::Document document) {
  std::lock_guard lock(mutex_);
  store(documents_, std::move(document));
}

void ScriptedSource::hold_label(api::Label label) {
  std::lock_guard lock(mutex_);
  store(labels_, std::move(label));
}

// Appends without looking for the same id or for the task. Comments of a task that is not held
// stay out of `task_comments` until it is.
void ScriptedSource::hold_comment(const NativeId& task, api::Comment comment) {
  std::lock_guard lock(mutex_);
  comments_[task].push_back(std::move(comment));
}

// Adds to the edges already held, repeats included; a later `write_task` of the task it starts
// from replaces them.
void ScriptedSource::hold_task_edge(api::DependencyEdge edge) {
  std::lock_guard lock(mutex_);
  task_edges_.push_back(std::move(edge));
}

void ScriptedSource::hold_project_edge(api::DependencyEdge edge) {
  std::lock_guard lock(mutex_);
  project_edges_.push_back(std::move(edge));
}

void ScriptedSource::set_capabilities(api::Capabilities capabilities) {
  std::lock_guard lock(mutex_);
  capabilities_ = std::move(capabilities);
}

void ScriptedSource::set_writes(api::WriteSupport writes) {
  std::lock_guard lock(mutex_);
  writes_ = writes;
}

void ScriptedSource::set_health(api::Health health) {
  std::lock_guard lock(mutex_);
  health_ = std::move(health);
}

// `argument` is compared with the first logged argument only, which is the id for most operations.
// Without `times` the refusal stays for good; with it, it is removed once used up.
void ScriptedSource::refuse(std::string operation, api::SourceError error,
                            std::optional<std::string> argument, std::optional<std::size_t> times) {
  std::lock_guard lock(mutex_);
  refusals_.push_back(Refusal{.operation = std::move(operation),
                              .error = std::move(error),
                              .argument = std::move(argument),
                              .times = times,
                              .nth = std::nullopt});
}

// `nth` counts calls of `operation` from 1 since this source was made. The entry stays listed, but
// the count only grows, so it fires once.
void ScriptedSource::change_before(std::string operation, std::size_t nth,
                                   std::function<void(ScriptedSource&)> change) {
  std::lock_guard lock(mutex_);
  changes_.push_back(Change{std::move(operation), nth, std::move(change)});
}

// Calls that were refused count too, so refusing the 1st and 2nd call makes two calls in a row
// fail.
void ScriptedSource::refuse_nth(std::string operation, std::size_t nth, api::SourceError error) {
  std::lock_guard lock(mutex_);
  refusals_.push_back(Refusal{.operation = std::move(operation),
                              .error = std::move(error),
                              .argument = std::nullopt,
                              .times = std::nullopt,
                              .nth = nth});
}

// `nth` counts the pages answered, not the calls: if the first call is refused, the second call
// gives page 1.
void ScriptedSource::bend_page(std::string operation, std::size_t nth, PageBend bend) {
  std::lock_guard lock(mutex_);
  bends_.push_back(Bend{std::move(operation), nth, std::move(bend)});
}

void ScriptedSource::bend_detail_count(std::string operation, std::size_t nth, int extra) {
  std::lock_guard lock(mutex_);
  count_bends_.push_back(CountBend{std::move(operation), nth, extra});
}

// While set, the metadata writes answer as if the item were not held and leave it unchanged.
void ScriptedSource::set_metadata_writes_nothing(bool nothing) {
  std::lock_guard lock(mutex_);
  metadata_writes_nothing_ = nothing;
}

// Takes a whole result, so a test can script a failure as well as a reading or none.
void ScriptedSource::set_metering(SourceResult<std::optional<api::Metering>> metering) {
  std::lock_guard lock(mutex_);
  metering_ = std::move(metering);
}

std::vector<SourceCall> ScriptedSource::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> ScriptedSource::operations() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(calls_.size());
  for (const auto& call : calls_) names.push_back(call.operation);
  return names;
}

// Empties the log only. The counters behind `nth` go on, so a script set up afterwards still has
// to count the earlier calls.
void ScriptedSource::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::optional<api::Task> ScriptedSource::held_task(const NativeId& id) const {
  std::lock_guard lock(mutex_);
  return copy_by_id(tasks_, id);
}

std::optional<api::Project> ScriptedSource::held_project(const NativeId& id) const {
  std::lock_guard lock(mutex_);
  return copy_by_id(projects_, id);
}

std::optional<api::Document> ScriptedSource::held_document(const NativeId& id) const {
  std::lock_guard lock(mutex_);
  return copy_by_id(documents_, id);
}

// Looks up with `find`, since this method is const and must not create an empty list for an
// unknown task.
std::vector<api::Comment> ScriptedSource::held_comments(const NativeId& task) const {
  std::lock_guard lock(mutex_);
  auto it = comments_.find(task);
  return it == comments_.end() ? std::vector<api::Comment>{} : it->second;
}

std::vector<api::DependencyEdge> ScriptedSource::held_task_edges(const NativeId& id) const {
  std::lock_guard lock(mutex_);
  return edges_of(task_edges_, id, api::Direction::depends_on);
}

std::vector<api::DependencyEdge> ScriptedSource::held_project_edges(const NativeId& id) const {
  std::lock_guard lock(mutex_);
  return edges_of(project_edges_, id, api::Direction::depends_on);
}

// Gives the assets of the latest write under this id. Deleting the item does not remove them, so a
// test can still look afterwards.
std::optional<api::AssetWrite> ScriptedSource::held_asset_write(const NativeId& id) const {
  std::lock_guard lock(mutex_);
  auto it = asset_writes_.find(id);
  if (it == asset_writes_.end()) return std::nullopt;
  return it->second;
}

// Has to run before `enter` and without the lock: it advances the call count that `enter` compares
// with `nth`.
void ScriptedSource::before_call(const std::string& operation) {
  std::vector<std::function<void(ScriptedSource&)>> due;
  {
    std::lock_guard lock(mutex_);
    const std::size_t call = ++counts_[operation];
    for (const auto& change : changes_) {
      // The function is copied out because it runs after the lock is released, when a change may
      // itself add to `changes_`.
      if (change.operation == operation && change.nth == call) due.push_back(change.change);
    }
  }
  // Changes call methods such as `hold_task` that lock `mutex_` themselves, so running them under
  // the lock would block. Operations they call are logged ahead of the one they precede.
  for (const auto& change : due) change(*this);
}

// The caller holds `mutex_`. Refusals are tried in the order they were added and the first that
// fits wins; a refused call is logged like any other.
std::optional<api::SourceError> ScriptedSource::enter(std::string operation,
                                                      std::vector<std::string> arguments) {
  for (auto it = refusals_.begin(); it != refusals_.end(); ++it) {
    if (it->operation != operation) continue;
    // A refusal narrowed to an argument never fits an operation that logs none, such as `health`.
    if (it->argument && (arguments.empty() || arguments.front() != *it->argument)) continue;
    if (it->nth && *it->nth != counts_[operation]) continue;
    // Copied before the next line may erase the entry it lives in.
    auto error = it->error;
    // With `times` 2 the first call leaves 1, the second reaches 0 and erases the entry, and the
    // third goes through. The erase ends `it`, which is fine because the function returns without
    // advancing it.
    if (it->times && --*it->times == 0) refusals_.erase(it);
    calls_.push_back(SourceCall{std::move(operation), std::move(arguments)});
    return error;
  }
  calls_.push_back(SourceCall{std::move(operation), std::move(arguments)});
  return std::nullopt;
}

// One counter serves all prefixes, so a new task and then a comment get task-1 and comment-2. Held
// ids are not checked: a test that holds an item under such an id may see a write store over it.
NativeId ScriptedSource::next_id(std::string_view prefix) {
  return fmt::format("{}-{}", prefix, ++issued_ids_);
}

template <typename T>
SourceResult<api::Page<T>> ScriptedSource::bent(const std::string& operation,
                                                const api::PageRequest& request,
                                                SourceResult<api::Page<T>> page) {
  // Counted before the error check, so an answer that failed on a bad cursor uses up a number too.
  // The caller holds `mutex_`.
  const std::size_t answer = ++answered_pages_[operation];
  if (!page) return page;
  for (const auto& b : bends_) {
    if (b.operation != operation || b.nth != answer) continue;
    // Hands back the cursor just asked for, so a reader that trusts it asks for the same page
    // again. On a first page there is no cursor, and the listing ends instead.
    if (b.bend.repeat_cursor) page->next = request.cursor;
    // Comes after the repeat, so a given cursor wins when both are set.
    if (b.bend.next) page->next = api::Cursor{*b.bend.next};
    // Fills with default items up to one more than asked: limit 2 gives 3 rows.
    if (b.bend.extra_rows) {
      while (page->items.size() <= request.limit) page->items.push_back(T{});
    }
  }
  return page;
}

// Takes the lock itself, unlike `bent`. The details passed in were read before that, so the read
// behind them is free to use operations that lock.
SourceResult<std::vector<api::TaskDetail>> ScriptedSource::counted(
    const std::string& operation, SourceResult<std::vector<api::TaskDetail>> details) {
  std::lock_guard lock(mutex_);
  const std::size_t answer = ++answered_details_[operation];
  if (!details) return details;
  for (const auto& b : count_bends_) {
    // An empty answer is left alone, as there is no last detail to drop or repeat.
    if (b.operation != operation || b.nth != answer || details->empty()) continue;
    // Any negative `extra` drops exactly one detail, so -1 and -3 do the same. An `extra` of 2
    // turns a, b into a, b, b, b.
    if (b.extra < 0) {
      details->pop_back();
    } else {
      for (int i = 0; i < b.extra; ++i) details->push_back(details->back());
    }
  }
  return details;
}

// Replaces the edges that start at `id`, so an empty list clears them; edges from other items to
// `id` stay.
void ScriptedSource::keep_edges(std::vector<api::DependencyEdge>& held, const NativeId& id,
                                const std::vector<api::DependencyEdge>& edges, api::ItemKind kind) {
  std::erase_if(held, [&](const api::DependencyEdge& edge) { return edge.from.id() == id; });
  for (const auto& edge : edges) {
    // The start is set to `id` whatever the given edge says, because the writer of a new item
    // cannot know the id it is about to get.
    held.push_back(
        api::DependencyEdge{api::DependencyEndpoint::local(id, kind), edge.to, edge.kind});
  }
}

SourceResult<std::vector<api::TaskDetail>> ScriptedSource::get_task_detail(
    const std::vector<NativeId>& ids, const std::optional<api::PageRequest>& comments) {
  // The qualified name runs the base class's body; a plain call would come back to this override
  // without end.
  return counted("get_task_detail", TaskSource::get_task_detail(ids, comments));
}

SourceResult<std::vector<api::TaskDetail>> ScriptedSource::get_task_detail_for_copy(
    const std::vector<NativeId>& ids, const std::optional<api::PageRequest>& comments) {
  // The interface's body of the plain read, so the two are counted apart.
  return counted("get_task_detail_for_copy", TaskSource::get_task_detail(ids, comments));
}

// Neither logged nor open to `refuse`; a failure is scripted through `set_metering`.
SourceResult<std::optional<api::Metering>> ScriptedSource::metering() {
  std::lock_guard lock(mutex_);
  return metering_;
}

// Every operation below opens the same way: run the changes due before it,
// then log the call under the lock and answer a scripted refusal before
// touching anything held.
#define VELTRAX_ENTER(operation, ...) \
  before_call(operation);             \
  std::lock_guard lock(mutex_);       \
  if (auto refusal = enter(operation, __VA_ARGS__)) return std::unexpected(*refusal)

// The same for a write, which a source without a write side refuses.
#define VELTRAX_ENTER_WRITE(...)                 \
  VELTRAX_ENTER(__VA_ARGS__);                    \
  if (writes_ == api::WriteSupport::unsupported) \
  return std::unexpected(api::refuse_unwritable_plugin(kind_))

// Needs no lock, because `kind_` is set on construction and no method here changes it.
std::string ScriptedSource::kind() {
  return kind_;
}

// Like `kind` and `writes`, this leaves no entry in the log, so tests that compare `operations`
// need not expect it.
api::Capabilities ScriptedSource::capabilities() {
  std::lock_guard lock(mutex_);
  return capabilities_;
}

SourceResult<api::Health> ScriptedSource::health() {
  VELTRAX_ENTER("health", {});
  return health_;
}

// An unknown id is a success that holds nothing; an error comes only from a scripted refusal.
SourceResult<std::optional<api::Task>> ScriptedSource::get_task(const NativeId& id) {
  VELTRAX_ENTER("get_task", {id});
  return copy_by_id(tasks_, id);
}

SourceResult<std::optional<api::Project>> ScriptedSource::get_project(const NativeId& id) {
  VELTRAX_ENTER("get_project", {id});
  return copy_by_id(projects_, id);
}

// Pages through all held tasks in the order they were first stored, whatever the query asks.
SourceResult<api::Page<api::Task>> ScriptedSource::query_tasks(const api::TaskQuery& /*query*/,
                                                               const api::PageRequest& page) {
  VELTRAX_ENTER("query_tasks", {});
  return bent("query_tasks", page, page_of(tasks_, page));
}

SourceResult<api::Page<api::Project>> ScriptedSource::query_projects(
    const api::ProjectQuery& /*query*/, const api::PageRequest& page) {
  VELTRAX_ENTER("query_projects", {});
  return bent("query_projects", page, page_of(projects_, page));
}

SourceResult<api::Page<api::Label>> ScriptedSource::labels(const api::PageRequest& page) {
  VELTRAX_ENTER("labels", {});
  return bent("labels", page, page_of(labels_, page));
}

SourceResult<api::Page<api::DependencyEdge>> ScriptedSource::task_dependencies(
    const NativeId& id, api::Direction direction, const api::PageRequest& page) {
  VELTRAX_ENTER("task_dependencies", {id, std::string(api::word(direction))});
  // The edges are picked first and paged second, so a cursor counts within this item's edges and
  // not within all that are held.
  return bent("task_dependencies", page, page_of(edges_of(task_edges_, id, direction), page));
}

SourceResult<api::Page<api::DependencyEdge>> ScriptedSource::project_dependencies(
    const NativeId& id, api::Direction direction, const api::PageRequest& page) {
  VELTRAX_ENTER("project_dependencies", {id, std::string(api::word(direction))});
  return bent("project_dependencies", page, page_of(edges_of(project_edges_, id, direction), page));
}

api::WriteSupport ScriptedSource::writes() {
  std::lock_guard lock(mutex_);
  return writes_;
}

// A scripted refusal comes before the check for write support, and a write turned down by either
// is already logged and counted.
SourceResult<NativeId> ScriptedSource::write_task(const api::TaskWrite& write) {
  VELTRAX_ENTER_WRITE("write_task", {text_of(write.target)});
  auto task = write.item;
  // The id in `write.item` is overwritten either way. A target that is not held yet is created
  // under that id.
  task.id = write.target ? *write.target : next_id("task");
  keep_edges(task_edges_, task.id, write.depends_on, api::ItemKind::task);
  // Stored as a copy, since the id is still read for the answer.
  store(tasks_, task);
  return task.id;
}

SourceResult<NativeId> ScriptedSource::write_project(const api::ProjectWrite& write) {
  VELTRAX_ENTER_WRITE("write_project", {text_of(write.target)});
  auto project = write.item;
  project.id = write.target ? *write.target : next_id("project");
  keep_edges(project_edges_, project.id, write.depends_on, api::ItemKind::project);
  store(projects_, project);
  return project.id;
}

SourceResult<std::optional<api::Status>> ScriptedSource::set_task_status(
    const NativeId& id, api::StatusCategory category) {
  VELTRAX_ENTER_WRITE("set_task_status", {id, std::string(api::word(category))});
  auto* task = find_by_id(tasks_, id);
  // A task that is not held answers none rather than an error, and the call is in the log all the
  // same.
  if (task == nullptr) return std::nullopt;
  // The name is rebuilt from the category, so a name the test gave the old status is lost.
  task->status = api::Status{.category = category, .name = std::string(api::word(category))};
  return task->status;
}

SourceResult<std::optional<api::Priority>> ScriptedSource::set_task_priority(
    const NativeId& id, api::Priority priority) {
  VELTRAX_ENTER_WRITE("set_task_priority", {id, std::string(api::word(priority))});
  auto* task = find_by_id(tasks_, id);
  if (task == nullptr) return std::nullopt;
  task->priority = priority;
  return priority;
}

SourceResult<std::optional<NativeId>> ScriptedSource::set_task_content(const NativeId& id,
                                                                       const std::string& content) {
  VELTRAX_ENTER_WRITE("set_task_content", {id});
  auto* task = find_by_id(tasks_, id);
  if (task == nullptr) return std::nullopt;
  task->content = content;
  return id;
}

SourceResult<std::optional<std::vector<api::TaskRef>>> ScriptedSource::set_delivered_by(
    const NativeId& id, const std::vector<api::TaskRef>& delivered_by) {
  VELTRAX_ENTER_WRITE("set_delivered_by", {id});
  auto* task = find_by_id(tasks_, id);
  if (task == nullptr) return std::nullopt;
  // Replaces the whole list; an empty one clears it.
  task->delivered_by = delivered_by;
  return delivered_by;
}

SourceResult<std::optional<api::Task>> ScriptedSource::set_task_metadata(
    const NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) {
  // The log keeps the id and the key but not the value; a test reads that from the held task.
  VELTRAX_ENTER_WRITE("set_task_metadata", {id, key.str()});
  // Asked before the lookup, so a held task and an unknown one give the same answer.
  if (metadata_writes_nothing_) return std::nullopt;
  auto* task = find_by_id(tasks_, id);
  if (task == nullptr) return std::nullopt;
  // Sets this one key and leaves the other metadata in place.
  task->metadata[key.str()] = value;
  return *task;
}

SourceResult<std::optional<api::TaskUpdateOutcome>> ScriptedSource::update_task(
    const NativeId& id, const api::TaskUpdate& update) {
  VELTRAX_ENTER_WRITE("update_task", {id});
  auto* task = find_by_id(tasks_, id);
  if (task == nullptr) return std::nullopt;
  // The old state is needed three times once the task is overwritten: to build the new one, to
  // tell which fields changed, and to report what it delivered before.
  auto before = *task;
  *task = api::apply_task_update(before, update);
  return api::TaskUpdateOutcome{.task = *task,
                                .written = api::changed_update_fields(update, before, *task),
                                .delivers_before = before.delivers};
}

SourceResult<std::optional<api::Project>> ScriptedSource::set_project_metadata(
    const NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) {
  VELTRAX_ENTER_WRITE("set_project_metadata", {id, key.str()});
  if (metadata_writes_nothing_) return std::nullopt;
  auto* project = find_by_id(projects_, id);
  if (project == nullptr) return std::nullopt;
  project->metadata[key.str()] = value;
  return *project;
}

SourceResult<std::optional<api::Document>> ScriptedSource::set_document_metadata(
    const NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) {
  VELTRAX_ENTER_WRITE("set_document_metadata", {id, key.str()});
  if (metadata_writes_nothing_) return std::nullopt;
  auto* document = find_by_id(documents_, id);
  if (document == nullptr) return std::nullopt;
  document->metadata[key.str()] = value;
  return *document;
}

SourceResult<void> ScriptedSource::delete_task(const NativeId& id) {
  VELTRAX_ENTER_WRITE("delete_task", {id});
  // Whether anything was erased is not looked at, so deleting an unknown id succeeds.
  erase_by_id(tasks_, id);
  // The comments go with the task; its dependency edges and asset write stay held.
  comments_.erase(id);
  return {};
}

SourceResult<void> ScriptedSource::delete_project(const NativeId& id) {
  VELTRAX_ENTER_WRITE("delete_project", {id});
  // Takes only the project itself; held tasks and project edges are not touched.
  erase_by_id(projects_, id);
  return {};
}

SourceResult<std::optional<api::Document>> ScriptedSource::get_document(const NativeId& id) {
  VELTRAX_ENTER("get_document", {id});
  return copy_by_id(documents_, id);
}

SourceResult<api::Page<api::Document>> ScriptedSource::query_documents(
    const api::DocumentQuery& /*query*/, const api::PageRequest& page) {
  VELTRAX_ENTER("query_documents", {});
  return bent("query_documents", page, page_of(documents_, page));
}

SourceResult<NativeId> ScriptedSource::write_document(const api::DocumentWrite& write) {
  VELTRAX_ENTER_WRITE("write_document", {text_of(write.target)});
  auto document = write.item;
  // A document takes its number from the same counter as tasks, projects and comments.
  document.id = write.target ? *write.target : next_id("document");
  store(documents_, document);
  return document.id;
}

SourceResult<void> ScriptedSource::delete_document(const NativeId& id) {
  VELTRAX_ENTER_WRITE("delete_document", {id});
  erase_by_id(documents_, id);
  return {};
}

SourceResult<std::optional<api::Page<api::Comment>>> ScriptedSource::task_comments(
    const NativeId& task, const api::PageRequest& page) {
  VELTRAX_ENTER("task_comments", {task});
  // Tells an unknown task (none) from a task without comments (an empty page).
  if (find_by_id(tasks_, task) == nullptr) return std::nullopt;
  auto read = bent("task_comments", page, page_of(comments_[task], page));
  // The page has to be rewrapped, as this operation answers an optional page while `bent` gives a
  // plain one.
  if (!read) return std::unexpected(std::move(read).error());
  return std::move(*read);
}

SourceResult<std::optional<api::Comment>> ScriptedSource::add_comment(
    const NativeId& task, const api::NewComment& comment) {
  VELTRAX_ENTER_WRITE("add_comment", {task});
  if (find_by_id(tasks_, task) == nullptr) return std::nullopt;
  // Only the id, author and body are filled in; the rest keeps its defaults, so a test that needs
  // more uses `hold_comment`.
  api::Comment stored;
  stored.id = next_id("comment");
  stored.author = comment.author;
  stored.body = comment.body.str();
  comments_[task].push_back(stored);
  return stored;
}

SourceResult<std::optional<api::Comment>> ScriptedSource::edit_comment(
    const NativeId& task, const NativeId& comment, const api::CommentBody& body) {
  VELTRAX_ENTER_WRITE("edit_comment", {task, comment});
  // Goes by the comment list and not by the held tasks, so a comment held for a task that is not
  // itself held can still be edited.
  auto held = comments_.find(task);
  if (held == comments_.end()) return std::nullopt;
  auto* stored = find_by_id(held->second, comment);
  if (stored == nullptr) return std::nullopt;
  stored->body = body.str();
  return *stored;
}

SourceResult<std::optional<NativeId>> ScriptedSource::delete_comment(const NativeId& task,
                                                                     const NativeId& comment) {
  VELTRAX_ENTER_WRITE("delete_comment", {task, comment});
  auto held = comments_.find(task);
  // Deleting the same comment twice answers its id first and none the second time.
  if (held == comments_.end() || !erase_by_id(held->second, comment)) return std::nullopt;
  return comment;
}

namespace {

// Changes the content and the one metadata key that records the provenance, leaving the item's
// other fields as they were. An unknown id changes nothing and gives false.
template <typename T>
bool regenerate(std::vector<T>& items, const NativeId& id, const api::Regeneration& regeneration) {
  auto* item = find_by_id(items, id);
  if (item == nullptr) return false;
  item->content = regeneration.content;
  item->metadata["veltrax.template"] = regeneration.provenance;
  return true;
}

// Reports empty content as none; the held item keeps the content as `regenerate` set it.
std::optional<std::string> content_written(const std::string& content) {
  if (content.empty()) return std::nullopt;
  return content;
}

}  // namespace

SourceResult<bool> ScriptedSource::regenerate_task_in_place(const NativeId& id,
                                                            const api::Regeneration& regeneration) {
  VELTRAX_ENTER_WRITE("regenerate_task_in_place", {id});
  // An unknown id is a plain false here, while the variants with assets answer none.
  return regenerate(tasks_, id, regeneration);
}

SourceResult<bool> ScriptedSource::regenerate_document_in_place(
    const NativeId& id, const api::Regeneration& regeneration) {
  VELTRAX_ENTER_WRITE("regenerate_document_in_place", {id});
  return regenerate(documents_, id, regeneration);
}

SourceResult<bool> ScriptedSource::regenerate_project_in_place(
    const NativeId& id, const api::Regeneration& regeneration) {
  VELTRAX_ENTER_WRITE("regenerate_project_in_place", {id});
  return regenerate(projects_, id, regeneration);
}

SourceResult<api::AssetsWritten> ScriptedSource::write_task_with_assets(
    const api::TaskWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>& /*answers*/) {
  VELTRAX_ENTER_WRITE("write_task_with_assets", {text_of(write.target)});
  auto task = write.item;
  task.id = write.target ? *write.target : next_id("task");
  keep_edges(task_edges_, task.id, write.depends_on, api::ItemKind::task);
  // Kept under the final id, so it has to follow the choice of id above; a second write to the
  // same target replaces the first one's assets.
  asset_writes_.insert_or_assign(task.id, assets);
  store(tasks_, task);
  // The content comes back as it was written: the assets are recorded for `held_asset_write` and
  // nothing in the text is changed for them.
  return api::AssetsWritten{.id = task.id, .content = task.content};
}

SourceResult<api::AssetsWritten> ScriptedSource::write_document_with_assets(
    const api::DocumentWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>& /*answers*/) {
  VELTRAX_ENTER_WRITE("write_document_with_assets", {text_of(write.target)});
  auto document = write.item;
  document.id = write.target ? *write.target : next_id("document");
  asset_writes_.insert_or_assign(document.id, assets);
  store(documents_, document);
  return api::AssetsWritten{.id = document.id, .content = document.content};
}

// The assets passed here are not recorded, so `held_asset_write` goes on giving those of the last
// `write_task_with_assets`, if there was one.
SourceResult<std::optional<api::AssetsWritten>> ScriptedSource::regenerate_task_with_assets(
    const NativeId& id, const api::Regeneration& regeneration, const api::AssetWrite& /*assets*/) {
  VELTRAX_ENTER_WRITE("regenerate_task_with_assets", {id});
  if (!regenerate(tasks_, id, regeneration)) return std::nullopt;
  return api::AssetsWritten{.id = id, .content = content_written(regeneration.content)};
}

SourceResult<std::optional<api::AssetsWritten>> ScriptedSource::regenerate_document_with_assets(
    const NativeId& id, const api::Regeneration& regeneration, const api::AssetWrite& /*assets*/) {
  VELTRAX_ENTER_WRITE("regenerate_document_with_assets", {id});
  // The refusal checks and the lookup come first, so an answer with content means the held
  // document has been changed.
  if (!regenerate(documents_, id, regeneration)) return std::nullopt;
  return api::AssetsWritten{.id = id, .content = content_written(regeneration.content)};
}

#undef VELTRAX_ENTER_WRITE
#undef VELTRAX_ENTER

}  // namespace veltrax::test
