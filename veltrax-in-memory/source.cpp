/*
 * Answers the reads and writes of a task source from lists in memory, with the refusals its
 * configuration declares. Operations on the held state go through `lock_held_state`, whose mutex
 * is not recursive, so a method that holds it must not call another that takes it. Queries turn a
 * filter into a list of row positions, cached per query in `walks_`, and cut pages from that. A
 * write with assets runs in three steps that each lock for themselves: check the assets, write the
 * item, store the assets. The factory at the end reads and validates the configuration before it
 * builds a source.
 */
#include "veltrax-in-memory/source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <set>

#include "platform/quoted.hpp"

namespace veltrax::in_memory {

using api::SourceError;
using api::SourceResult;
using api::Support;

namespace {

std::unexpected<SourceError> refused(std::string message) {
  return std::unexpected(SourceError::refused(std::move(message)));
}

api::Timestamp system_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Gives `HeldItems` the same lookup name as the label list below. The pointer leads into the item
// vector, so it is good only under the lock and until the next append or erase of that kind.
template <class Item>
Item* find_by_id(HeldItems<Item>& items, std::string_view id) {
  return items.find(id);
}

template <class Item>
const Item* find_by_id(const HeldItems<Item>& items, std::string_view id) {
  return items.find(id);
}

// Labels are few and looked up only when a write carries some.
const api::Label* find_by_id(const std::vector<api::Label>& labels, std::string_view id) {
  auto found = std::find_if(labels.begin(), labels.end(),
                            [&](const api::Label& label) { return label.id == id; });
  return found == labels.end() ? nullptr : &*found;
}

// The walks whose positions the source keeps at once.
constexpr std::size_t kKeptWalks = 8;

// ---- Paging --------------------------------------------------------------------

// The offset a cursor this source issued stands for: "+"? then digits, in u64.
std::optional<std::uint64_t> cursor_offset(std::string_view text) {
  // One leading plus is dropped because `from_chars` accepts none: "+7", "7" and "007" all give 7,
  // while "+" and "++7" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still be too large: 18446744073709551616 is one past the u64 maximum, so
  // `from_chars` reports out of range and the cursor is refused instead of wrapping.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The rows [begin, end) of `count` that a request asks for, once its cursor and limit are
// checked, and the cursor of the rows after them.
struct PageSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::optional<api::Cursor> next;
};

// Works on counts alone, so items, labels, edges and comments share the same cursor rules. With
// 250 rows, a limit of 500 and a largest page of 100, no cursor gives [0, 100) and next "100";
// cursor "200" gives [200, 250) and no next.
SourceResult<PageSpan> page_span(std::size_t count, const api::PageRequest& request,
                                 std::uint32_t largest) {
  const std::uint64_t n = count;
  std::uint64_t offset = 0;
  if (request.cursor) {
    const std::string& text = request.cursor->text;
    auto parsed = cursor_offset(text);
    if (!parsed) {
      return std::unexpected(SourceError::malformed(fmt::format(
          "cursor {} was not issued by the in-memory source", platform::quoted_form(text))));
    }
    // An offset equal to the count is refused too, since a next cursor is issued only when rows
    // remain after it. A cursor on an empty result therefore fails, while a first request gets an
    // empty page. The test also makes the later cast to `size_t` lossless.
    if (*parsed >= n) {
      return std::unexpected(SourceError::malformed(
          fmt::format("cursor {} was not issued by the in-memory source; it points past the {} "
                      "result(s) available",
                      platform::quoted_form(text), n)));
    }
    offset = *parsed;
  }
  // Tested after the cursor, so a request with both faults hears about the cursor. A size of 0
  // would give an empty page whose next cursor equals its own offset, and a walk would never end.
  if (request.limit == 0) {
    return std::unexpected(
        SourceError::config("a page limit of 0 is not a page; ask for at least 1 row"));
  }
  const std::uint64_t size = std::min(request.limit, largest);
  // The sum stops at the u64 maximum instead of wrapping; a wrapped `stop` could fall below
  // `offset` and put the end of the span before its begin.
  const std::uint64_t stop = offset > std::numeric_limits<std::uint64_t>::max() - size
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : offset + size;
  PageSpan span{static_cast<std::size_t>(offset), static_cast<std::size_t>(std::min(stop, n)),
                std::nullopt};
  if (stop < n) span.next = api::Cursor{std::to_string(stop)};
  return span;
}

// ---- Predicates ------------------------------------------------------------------

bool native(Support support) {
  // Other support levels count as not done here. The predicates below then skip that filter and
  // keep the row, so the result is wider than asked for and no match is lost.
  return support == Support::native;
}

bool labels_match_in_memory(const std::vector<api::Label>& labels, const api::LabelFilter& filter) {
  return api::label_filter_matches(filter, labels);
}

// The text query applies only when every field it searches is searched here.
bool text_matches_in_memory(const CapabilityConfig& declared, std::string_view title,
                            const std::optional<std::string>& content,
                            const std::optional<api::TextQuery>& text) {
  if (!text) return true;
  const bool title_ok = native(declared.search_title);
  const bool content_ok = native(declared.search_content);
  switch (text->fields) {
    case api::TextFields::title:
      if (!title_ok) return true;
      break;
    case api::TextFields::content:
      if (!content_ok) return true;
      break;
    // With only one field native, filtering on it would drop rows that match in the other: a hit
    // in the content alone would be lost if just titles were searched. So the row is kept unless
    // both can be checked.
    case api::TextFields::title_or_content:
      if (!title_ok || !content_ok) return true;
      break;
  }
  return api::text_query_matches(*text, title, content);
}

// Tasks and documents both pass through here. The orphans form depends on `orphan_tasks` and the
// single-project form on `projects`; where that is not native the row is kept. Other forms go
// straight to the shared matcher.
bool project_matches_in_memory(const CapabilityConfig& declared, const api::ProjectFilter& filter,
                               const std::optional<api::NativeId>& project) {
  if (std::holds_alternative<api::ProjectFilter::Orphans>(filter.value) &&
      !native(declared.orphan_tasks)) {
    return true;
  }
  if (std::holds_alternative<api::ProjectFilter::Is>(filter.value) && !native(declared.projects)) {
    return true;
  }
  return api::project_filter_matches(filter, project);
}

bool status_matches(const CapabilityConfig& declared,
                    const std::vector<api::StatusCategory>& statuses, const api::Status& status) {
  // An empty list of statuses means no restriction, not that nothing matches. Only the category is
  // compared, so the name of a status plays no part.
  return !native(declared.filter_by_status) || statuses.empty() ||
         std::find(statuses.begin(), statuses.end(), status.category) != statuses.end();
}

// The first filter that fails drops the task. The answer depends on the held comments as well as
// on the task, so a comment write must also drop cached query positions, which the writing lock
// does.
bool task_matches_query_in_memory(const api::Task& task, const CapabilityConfig& declared,
                                  const api::TaskQuery& query,
                                  const std::vector<api::HeldComment>& comments) {
  if (native(declared.filter_by_label) && !labels_match_in_memory(task.labels, query.labels)) {
    return false;
  }
  if (!status_matches(declared, query.statuses, task.status)) return false;
  if (native(declared.filter_by_priority) && !query.priorities.empty() &&
      std::find(query.priorities.begin(), query.priorities.end(), task.priority) ==
          query.priorities.end()) {
    return false;
  }
  if (native(declared.filter_by_metadata) && !api::matches_metadata_filters(query, task.metadata)) {
    return false;
  }
  if (native(declared.filter_by_origin) && !api::matches_origin_filter(query, task.metadata)) {
    return false;
  }
  if (!project_matches_in_memory(declared, query.project, task.project)) return false;
  if (!text_matches_in_memory(declared, task.title, task.content, query.text)) return false;
  // Placed last, so the scan over the comments runs only for tasks that passed the other filters.
  // One active comment is enough; a task with none is dropped.
  if (native(declared.filter_by_comment_activity) && query.commented_since) {
    return std::any_of(comments.begin(), comments.end(), [&](const api::HeldComment& held) {
      return held.task == task.id &&
             api::comment_active_since(held.comment, *query.commented_since);
    });
  }
  return true;
}

bool project_matches_query_in_memory(const api::Project& project, const CapabilityConfig& declared,
                                     const api::ProjectQuery& query) {
  if (native(declared.filter_by_label) && !labels_match_in_memory(project.labels, query.labels)) {
    return false;
  }
  if (!status_matches(declared, query.statuses, project.status)) return false;
  return text_matches_in_memory(declared, project.title, project.content, query.text);
}

bool document_matches_query_in_memory(const api::Document& document,
                                      const CapabilityConfig& declared,
                                      const api::DocumentQuery& query) {
  if (native(declared.filter_by_label) && !labels_match_in_memory(document.labels, query.labels)) {
    return false;
  }
  if (!project_matches_in_memory(declared, query.project, document.project)) return false;
  return text_matches_in_memory(declared, document.title, document.content, query.text);
}

// ---- Writes ----------------------------------------------------------------------

std::string fresh_item_id(const auto& items, const api::NativeId& written) {
  // Keeps the offered id when it is free, otherwise adds the first free number from 2 up: with T-1
  // and T-1-2 held, T-1 becomes T-1-3. The answer holds only while the lock is kept.
  const auto held = [&](std::string_view id) { return items.find(id) != nullptr; };
  if (!held(written)) return written;
  for (std::uint64_t n = 2;; ++n) {
    auto candidate = fmt::format("{}-{}", written, n);
    if (!held(candidate)) return candidate;
  }
}

SourceResult<void> check_written_task_refs(std::string_view member, const api::NativeId& task_id,
                                           const std::vector<api::TaskRef>& refs) {
  auto checked = api::check_task_ref_list(member, task_id, std::nullopt, refs);
  if (!checked)
    return refused(fmt::format("cannot represent the field `{}`: {}", member, checked.error()));
  return {};
}

SourceError unknown_target_error(std::string_view target, std::string_view kind_word) {
  return SourceError::refused(
      fmt::format("{} names no {} this source holds; next: copy with --recreate to create one "
                  "instead of updating",
                  target, kind_word));
}

SourceError half_written_error(std::string_view title) {
  return SourceError::refused(fmt::format(
      "this source stopped part way through updating an item titled {};                  next: "
      "the item is half written, so put it back before copying again",
      title));
}

// Goes by id only. A label already held stays as it is even if the written one differs, and an id
// repeated within `written` is added once, because each lookup sees the labels just appended.
void register_written_labels(std::vector<api::Label>& held,
                             const std::vector<api::Label>& written) {
  for (const auto& label : written) {
    if (find_by_id(held, label.id) == nullptr) held.push_back(label);
  }
}

// Replaces the `from` end of each edge with the id the item is stored under. That id can differ
// from the written one: an item offered as T-1 may be held as T-1-2, and edges kept under T-1
// would belong to the older item.
std::vector<api::DependencyEdge> forward_edges(const api::NativeId& id,
                                               const std::vector<api::DependencyEdge>& written,
                                               api::ItemKind kind) {
  std::vector<api::DependencyEdge> edges;
  for (const auto& edge : written) {
    edges.push_back({api::DependencyEndpoint::local(id, kind), edge.to, edge.kind});
  }
  return edges;
}

// Edges pointing at `id` from other items stay. The fresh ones go to the end of the held order,
// and an empty `fresh` leaves the item with none.
void replace_forward_edges(HeldEdges& held, const api::NativeId& id,
                           std::vector<api::DependencyEdge> fresh) {
  held.erase_from(id);
  for (auto& edge : fresh) held.append(std::move(edge));
}

template <class Item>
std::vector<std::string_view> metadata_keys(const Item& item) {
  std::vector<std::string_view> keys;
  for (const auto& [key, value] : item.metadata) keys.push_back(key);
  return keys;
}

// The held form of a written item: its id set; a task keeps no key or token.
template <class Item>
Item stored_form(Item item, api::NativeId id) {
  item.id = std::move(id);
  if constexpr (std::is_same_v<Item, api::Task>) {
    item.key.reset();
    item.version.reset();
  }
  return item;
}

// The metadata key under which `regenerate_item` records where regenerated content came from.
constexpr std::string_view kTemplateKey = "veltrax.template";

}  // namespace

// ---- The lock ----------------------------------------------------------------------

// The held state for the rest of one operation. Leaving by an exception marks
// the state poisoned: it may be half-written.
class InMemorySource::Held {
 public:
  // Counts the exceptions already in flight, so that a lock taken while another exception unwinds
  // is not mistaken for a failure of its own.
  Held(std::unique_lock<std::mutex> lock, InMemorySource& source)
      : lock_(std::move(lock)), source_(&source), exceptions_(std::uncaught_exceptions()) {}
  // Needed to return a `Held` inside a `SourceResult`. The moved-from lock owns nothing, so its
  // destructor leaves `poisoned_` alone.
  Held(Held&&) noexcept = default;
  Held& operator=(Held&&) = delete;
  // The body runs before `lock_` is destroyed, so the flag is set while the mutex is still held
  // and the next operation sees it. Returning an error is not an exception and does not poison the
  // source.
  ~Held() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) source_->poisoned_ = true;
  }

  State* operator->() { return &source_->state_; }
  State& operator*() { return source_->state_; }
  const State* operator->() const { return &source_->state_; }
  // Ends the hold early. The state must not be reached through this object afterwards, and a later
  // exception no longer poisons it.
  void release() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
  InMemorySource* source_;
  int exceptions_;
};

// Gives guarded access to `state_`, or an error while the source is poisoned. The mutex is
// exclusive for reads too, since a read may add to `walks_`.
SourceResult<InMemorySource::Held> InMemorySource::lock_held_state(bool writing) {
  std::unique_lock lock(mutex_);
  if (poisoned_) {
    return std::unexpected(
        SourceError::unavailable("this source's work was left half-written by an earlier panic"));
  }
  // Cached positions are row numbers, and a write can shift rows or change which of them match.
  // They are dropped up front, so even a write that ends up changing nothing costs the next page a
  // new filtering.
  if (writing) {
    for (auto& walks : walks_) walks.clear();
  }
  return Held(std::move(lock), *this);
}

// Takes the lock for a read: the held state is seen only as constant.
#define VELTRAX_READ_LOCK(name)                                             \
  auto name##_lock = lock_held_state(false);                                \
  if (!name##_lock) return std::unexpected(std::move(name##_lock.error())); \
  const Held& name = *name##_lock

// Returns the positions in `held` of the rows `keep` accepts, reusing the list of an earlier call
// with an equal key. The key must therefore carry everything `keep` decides by, apart from the
// held state and the declared block. The reference leads into the cache, so use it under the same
// lock and before the next call.
template <class Row, class Keep>
const std::vector<std::size_t>& InMemorySource::positions_of(const WalkKey& key,
                                                             const std::vector<Row>& held,
                                                             Keep keep) {
  // A task's comments are kept apart, so that reading the comments of the
  // rows of a page does not push out the positions of the query walked.
  auto& walks = walks_[std::holds_alternative<CommentsOf>(key) ? 1 : 0];
  for (const auto& walk : walks) {
    if (walk.key == key) return walk.rows;
  }
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (keep(held[i])) rows.push_back(i);
  }
  // The oldest list goes first, by when it was made and not by last use. A ninth distinct query
  // pushes out the first, whose next page filters again; its cursors still fit, being offsets into
  // a result that comes out the same.
  if (walks.size() == kKeptWalks) walks.pop_front();
  walks.push_back(WalkPositions{key, std::move(rows)});
  return walks.back().rows;
}

// Only the page's own rows are copied, and the rows a query keeps are found
// once for all its pages: a walk asks for page after page, and filtering or
// copying every match for each of them made it quadratic.
template <class Row, class Keep>
SourceResult<api::Page<Row>> InMemorySource::page_matching(const WalkKey& key,
                                                           const std::vector<Row>& held, Keep keep,
                                                           const api::PageRequest& request) {
  // The rows are found before the request is checked, since a cursor can only be judged against
  // the number of matches.
  const auto& rows = positions_of(key, held, keep);
  auto span = page_span(rows.size(), request, declared_.max_page_size);
  if (!span) return std::unexpected(std::move(span.error()));
  api::Page<Row> page;
  page.items.reserve(span->end - span->begin);
  // `rows[i]` turns a place in the result into a place in the held list. If held rows 3, 8 and 9
  // match, the span [1, 3) copies rows 8 and 9.
  for (std::size_t i = span->begin; i < span->end; ++i) page.items.push_back(held[rows[i]]);
  page.next = std::move(span->next);
  return page;
}

// Expands to several statements, among them an early return, so it needs a function that returns a
// `SourceResult` and cannot be the unbraced body of an `if`. The lock lasts to the end of the
// enclosing block, which is why some methods add inner braces.
#define VELTRAX_LOCK(name)                                                  \
  auto name##_lock = lock_held_state();                                     \
  if (!name##_lock) return std::unexpected(std::move(name##_lock.error())); \
  Held& name = *name##_lock

// ---- Construction and synchronous answers -------------------------------------------

InMemorySource::InMemorySource(InMemoryConfig config)
    : declared_(std::move(config.capabilities)), comment_clock_(system_now) {
  // Nothing is checked here; `new_in_memory_source` validates before this runs. Only
  // `capabilities` was moved from above, so the other members of `config` are still whole.
  state_.tasks = HeldItems<api::Task>(std::move(config.tasks));
  state_.projects = HeldItems<api::Project>(std::move(config.projects));
  state_.documents = HeldItems<api::Document>(std::move(config.documents));
  state_.comments = std::move(config.comments);
  // Seeded comment ids are registered so that a number handed out later does not repeat one
  // already in use.
  for (const api::HeldComment& held : state_.comments) state_.comment_numbers.hold(held.comment.id);
  state_.labels = std::move(config.labels);
  state_.task_edges = HeldEdges(std::move(config.task_dependencies));
  state_.project_edges = HeldEdges(std::move(config.project_dependencies));
}

// Takes no lock, so call it before the source is shared between threads. The clock runs inside
// `add_comment` and `edit_comment` while the mutex is held, and so must not call back into this
// source.
void InMemorySource::set_comment_clock(std::function<api::Timestamp()> now) {
  comment_clock_ = std::move(now);
}

std::string InMemorySource::kind() {
  return std::string(kKind);
}
api::Capabilities InMemorySource::capabilities() {
  return declared_.capabilities();
}
api::WriteSupport InMemorySource::writes() {
  return declared_.writes;
}
SourceResult<api::StoreVisibility> InMemorySource::store_visibility(const api::StoreTarget&) {
  return api::StoreVisibility::private_;
}

// ---- Reads ---------------------------------------------------------------------------

SourceResult<void> InMemorySource::end_command() {
  // Locks the mutex directly instead of through `lock_held_state`, so ending a command also
  // succeeds on a poisoned source. Only cached positions go; the held items stay.
  const std::lock_guard lock(mutex_);
  for (auto& walks : walks_) walks.clear();
  return {};
}

SourceResult<api::Health> InMemorySource::health() {
  VELTRAX_READ_LOCK(state);
  auto detail = fmt::format("{} task(s), {} project(s) held in memory", state->tasks.size(),
                            state->projects.size());
  return api::Health{true, std::move(detail)};
}

SourceResult<std::optional<api::Task>> InMemorySource::get_task(const api::NativeId& id) {
  VELTRAX_READ_LOCK(state);
  // An unknown id is a successful empty answer, not an error. The task is copied out while the
  // lock is still held, so later writes do not show in it.
  const auto* task = find_by_id(state->tasks, id);
  return task ? std::optional(*task) : std::nullopt;
}

SourceResult<std::optional<api::Project>> InMemorySource::get_project(const api::NativeId& id) {
  VELTRAX_READ_LOCK(state);
  const auto* project = find_by_id(state->projects, id);
  return project ? std::optional(*project) : std::nullopt;
}

SourceResult<std::optional<api::Document>> InMemorySource::get_document(const api::NativeId& id) {
  // Without native document support the answer is an error, whether or not the id is held.
  if (auto refusal = refuse_no_documents(); !refusal) return std::unexpected(refusal.error());
  VELTRAX_READ_LOCK(state);
  const auto* document = find_by_id(state->documents, id);
  return document ? std::optional(*document) : std::nullopt;
}

SourceResult<api::Page<api::Task>> InMemorySource::query_tasks(const api::TaskQuery& query,
                                                               const api::PageRequest& page) {
  VELTRAX_READ_LOCK(state);
  // The query itself is the cache key, so requests with equal queries and different pages share
  // one filtering. The lambda may capture by reference because the cache keeps positions and not
  // the predicate.
  return page_matching(
      query, state->tasks.rows(),
      [&](const api::Task& task) {
        return task_matches_query_in_memory(task, declared_, query, state->comments);
      },
      page);
}

SourceResult<api::Page<api::Project>> InMemorySource::query_projects(const api::ProjectQuery& query,
                                                                     const api::PageRequest& page) {
  VELTRAX_READ_LOCK(state);
  return page_matching(
      query, state->projects.rows(),
      [&](const api::Project& project) {
        return project_matches_query_in_memory(project, declared_, query);
      },
      page);
}

SourceResult<api::Page<api::Document>> InMemorySource::query_documents(
    const api::DocumentQuery& query, const api::PageRequest& page) {
  if (auto refusal = refuse_no_documents(); !refusal) return std::unexpected(refusal.error());
  VELTRAX_READ_LOCK(state);
  return page_matching(
      query, state->documents.rows(),
      [&](const api::Document& document) {
        return document_matches_query_in_memory(document, declared_, query);
      },
      page);
}

SourceResult<api::Page<api::Label>> InMemorySource::labels(const api::PageRequest& page) {
  VELTRAX_READ_LOCK(state);
  // Labels are not filtered, so the span applies to the held list directly and no cached walk is
  // needed.
  auto span = page_span(state->labels.size(), page, declared_.max_page_size);
  if (!span) return std::unexpected(std::move(span.error()));
  api::Page<api::Label> labels;
  labels.items.assign(state->labels.begin() + static_cast<std::ptrdiff_t>(span->begin),
                      state->labels.begin() + static_cast<std::ptrdiff_t>(span->end));
  labels.next = std::move(span->next);
  return labels;
}

namespace {

SourceResult<void> refuse_reverse_edges(api::Direction direction, api::DependencySupport support,
                                        std::string_view what) {
  // Only the reverse direction can be refused, and only for a kind declared forward-only.
  if (direction == api::Direction::depended_on_by &&
      support == api::DependencySupport::forward_only) {
    return refused(
        fmt::format("this source declares {} as forward-only, so the engine emulates "
                    "the reverse direction; it must not be asked for it",
                    what));
  }
  return {};
}

// One page of the edges whose `from` (depends-on) or `to` (depended-on-by)
// has `id`, in held order.
SourceResult<api::Page<api::DependencyEdge>> page_edges_at(const HeldEdges& edges,
                                                           const api::NativeId& id,
                                                           api::Direction direction,
                                                           const api::PageRequest& request,
                                                           std::uint32_t largest) {
  // Looked up anew for each page, as the index narrows it to one item's edges. Cursors count the
  // held edges at that end, not positions in `HeldEdges`, so packing the list does not shift them.
  const auto rows = edges.at(
      id, direction == api::Direction::depends_on ? HeldEdges::End::from : HeldEdges::End::to);
  auto span = page_span(rows.size(), request, largest);
  if (!span) return std::unexpected(std::move(span.error()));
  api::Page<api::DependencyEdge> page;
  page.items.reserve(span->end - span->begin);
  for (std::size_t i = span->begin; i < span->end; ++i) page.items.push_back(edges[rows[i]]);
  page.next = std::move(span->next);
  return page;
}

}  // namespace

// The id is not checked against the held tasks: one without edges gives an empty page, not the
// empty optional that `task_comments` returns for an unknown task.
SourceResult<api::Page<api::DependencyEdge>> InMemorySource::task_dependencies(
    const api::NativeId& id, api::Direction direction, const api::PageRequest& page) {
  VELTRAX_READ_LOCK(state);
  if (auto refusal =
          refuse_reverse_edges(direction, declared_.task_dependencies, "task dependencies");
      !refusal) {
    return std::unexpected(std::move(refusal.error()));
  }
  return page_edges_at(state->task_edges, id, direction, page, declared_.max_page_size);
}

SourceResult<api::Page<api::DependencyEdge>> InMemorySource::project_dependencies(
    const api::NativeId& id, api::Direction direction, const api::PageRequest& page) {
  VELTRAX_READ_LOCK(state);
  if (auto refusal =
          refuse_reverse_edges(direction, declared_.project_dependencies, "project dependencies");
      !refusal) {
    return std::unexpected(std::move(refusal.error()));
  }
  return page_edges_at(state->project_edges, id, direction, page, declared_.max_page_size);
}

SourceResult<std::optional<api::Page<api::Comment>>> InMemorySource::task_comments(
    const api::NativeId& task, const api::PageRequest& page) {
  if (!native(declared_.comments)) return std::unexpected(api::refuse_no_comments(kKind));
  VELTRAX_READ_LOCK(state);
  // Three outcomes are kept apart: an error when comments are not declared, an empty optional for
  // an unknown task, and a page, perhaps empty, for a held one.
  if (find_by_id(state->tasks, task) == nullptr) return std::nullopt;
  const auto& rows = positions_of(CommentsOf{task}, state->comments,
                                  [&](const api::HeldComment& held) { return held.task == task; });
  // A task without comments has an empty first page whatever the limit.
  if (rows.empty() && !page.cursor) return api::Page<api::Comment>{};
  // A cursor for a task without comments arrives here and is refused, since no offset lies within
  // zero rows.
  auto span = page_span(rows.size(), page, declared_.max_page_size);
  if (!span) return std::unexpected(std::move(span.error()));
  api::Page<api::Comment> comments;
  comments.items.reserve(span->end - span->begin);
  for (std::size_t i = span->begin; i < span->end; ++i) {
    // A copied comment reads back with the origin its body carries.
    comments.items.push_back(api::parse_comment_origin_marker(state->comments[rows[i]].comment));
  }
  comments.next = std::move(span->next);
  return std::optional(std::move(comments));
}

// ---- Refusals of the declared block ----------------------------------------------------

SourceResult<void> InMemorySource::refuse_writes() const {
  // In this and the checks below, an empty result means the operation may go on, so `!refusal` at
  // the call site reads as "was refused".
  if (declared_.writes == api::WriteSupport::unsupported) {
    return std::unexpected(api::refuse_unwritable_plugin(kKind));
  }
  return {};
}

SourceResult<void> InMemorySource::refuse_no_documents() const {
  if (!native(declared_.documents)) return std::unexpected(api::refuse_no_documents(kKind));
  return {};
}

SourceResult<void> InMemorySource::refuse_unwritable_metadata_keys(
    const std::vector<std::string_view>& keys) const {
  // Tests for an unwritable source first, so callers need no separate `refuse_writes`, even when
  // their list of keys is empty.
  if (auto refusal = refuse_writes(); !refusal) return refusal;
  std::vector<std::string_view> collected;
  // Collects each clash, so one refusal names them all. Sorting makes the text independent of the
  // configured order: with z and a declared in that order and both written, it reads "a, z".
  for (const auto& entry : declared_.unwritable_metadata_keys) {
    if (std::find(keys.begin(), keys.end(), entry) != keys.end()) collected.push_back(entry);
  }
  if (collected.empty()) return {};
  std::sort(collected.begin(), collected.end());
  return refused(
      fmt::format("cannot carry the metadata key(s) {}; next: remove them from the "
                  "item being copied, or copy into a source that holds them",
                  fmt::join(collected, ", ")));
}

SourceResult<void> InMemorySource::delete_checks(const api::NativeId& id) const {
  if (auto refusal = refuse_writes(); !refusal) return refusal;
  // Decided by id alone, before any lookup: a listed id is refused even when no item has it.
  const auto& undeletable = declared_.undeletable_ids;
  if (std::find(undeletable.begin(), undeletable.end(), id) != undeletable.end()) {
    return refused(
        fmt::format("this source will not remove {}; next: remove it here by hand, or "
                    "copy into a source that takes it back",
                    id));
  }
  return {};
}

// ---- Item writes -------------------------------------------------------------------------

template <class Item>
SourceResult<api::NativeId> InMemorySource::write_item(
    HeldItems<Item> State::*list, std::string_view kind_word, HeldEdges State::*edges,
    api::ItemKind edge_kind, const Item& item, const std::optional<api::NativeId>& target,
    const std::vector<api::DependencyEdge>& depends) {
  // These titles block creation only; an update to such a title passes this test. The declared
  // block can be read before the lock, as no operation here changes it.
  if (!target) {
    const auto& titles = declared_.uncreatable_titles;
    if (std::find(titles.begin(), titles.end(), item.title) != titles.end()) {
      return refused(
          fmt::format("this source will not create an item titled {}; next: retitle "
                      "it, or copy into a source that takes it",
                      item.title));
    }
  }
  VELTRAX_LOCK(state);
  // `list` and `edges` are pointers to members of `State`, which lets one body serve tasks,
  // projects and documents; documents pass a null `edges`.
  auto& items = *state.*list;
  api::NativeId id;
  if (!target) {
    // The id is picked and used under one lock, so no other write can take it in between. That
    // keeps the rule of `HeldItems::append` that the id is new.
    id = fresh_item_id(items, item.id);
    items.append(stored_form(item, id));
  } else {
    // An update overwrites the item in place, so it keeps its position in held order and its id,
    // as the index in `HeldItems` requires. Fields absent from `item` are not merged in from the
    // old one.
    auto* held = find_by_id(items, *target);
    if (held == nullptr) return std::unexpected(unknown_target_error(*target, kind_word));
    id = *target;
    *held = stored_form(item, id);
    // Scripts an interrupted update: the item is already replaced, its labels and edges are not,
    // and the caller gets an error. With "A" on the list, retitling an item to "A" leaves the new
    // title beside the old edges. This is a return and not an exception, so the source is not
    // poisoned.
    const auto& titles = declared_.half_written_titles;
    if (std::find(titles.begin(), titles.end(), item.title) != titles.end()) {
      return std::unexpected(half_written_error(item.title));
    }
  }
  register_written_labels(state->labels, item.labels);
  // Runs for an empty `depends` too, which clears the edges the item had: an update replaces the
  // whole forward set.
  if (edges != nullptr) {
    replace_forward_edges(*state.*edges, id, forward_edges(id, depends, edge_kind));
  }
  return id;
}

SourceResult<api::NativeId> InMemorySource::write_task(const api::TaskWrite& write) {
  const api::Task& task = write.item;
  if (auto refusal = refuse_unwritable_metadata_keys(metadata_keys(task)); !refusal) {
    return std::unexpected(refusal.error());
  }
  // A task with no priority can still be written to a source that does not hold priorities; only
  // an actual value is refused.
  if (task.priority != api::Priority::none && !native(declared_.priority)) {
    return std::unexpected(api::refuse_task_field_write(kKind, "priority"));
  }
  // The id the references are checked against. On a create it is the offered one, since the suffix
  // that a clash may add is chosen only later, under the lock.
  const api::NativeId& reference = write.target ? *write.target : task.id;
  if (auto bad = check_written_task_refs("delivers", reference, task.delivers); !bad) {
    return std::unexpected(bad.error());
  }
  if (auto bad = check_written_task_refs("delivered_by", reference, task.delivered_by); !bad) {
    return std::unexpected(bad.error());
  }
  return write_item(&State::tasks, "task", &State::task_edges, api::ItemKind::task, task,
                    write.target, write.depends_on);
}

SourceResult<std::optional<api::NativeId>> InMemorySource::created_id(
    api::RenderedItemKind kind, const api::NativeId& offered) {
  // Foretells the id a create would get and reserves nothing: with T-1 held, an offered T-1 gives
  // T-1-2, and `write_item` arrives at the same id only if no write in between takes it.
  VELTRAX_LOCK(state);
  switch (kind) {
    case api::RenderedItemKind::task:
      return std::optional(fresh_item_id(state->tasks, offered));
    case api::RenderedItemKind::project:
      return std::optional(fresh_item_id(state->projects, offered));
    case api::RenderedItemKind::document:
      return std::optional(fresh_item_id(state->documents, offered));
  }
  return std::optional<api::NativeId>{};
}

SourceResult<api::NativeId> InMemorySource::write_project(const api::ProjectWrite& write) {
  if (auto refusal = refuse_unwritable_metadata_keys(metadata_keys(write.item)); !refusal) {
    return std::unexpected(refusal.error());
  }
  return write_item(&State::projects, "project", &State::project_edges, api::ItemKind::project,
                    write.item, write.target, write.depends_on);
}

SourceResult<api::NativeId> InMemorySource::write_document(const api::DocumentWrite& write) {
  if (auto refusal = refuse_no_documents(); !refusal) return std::unexpected(refusal.error());
  if (auto refusal = refuse_unwritable_metadata_keys(metadata_keys(write.item)); !refusal) {
    return std::unexpected(refusal.error());
  }
  // With a null edge list `write_item` does not read the edge kind, so the value passed here has
  // no effect.
  return write_item(&State::documents, "document", nullptr, api::ItemKind::task, write.item,
                    write.target, {});
}

SourceResult<std::optional<api::TaskUpdateOutcome>> InMemorySource::update_task(
    const api::NativeId& id, const api::TaskUpdate& update) {
  if (auto conflict = api::check_metadata_set_remove(update); !conflict) {
    return std::unexpected(conflict.error());
  }
  // Only keys being set are held against the unwritable ones; removals are not. The call matters
  // with an empty list as well, since it is also what refuses an unwritable source.
  std::vector<std::string_view> keys;
  for (const auto& [key, value] : update.metadata_set) keys.push_back(key.str());
  if (auto refusal = refuse_unwritable_metadata_keys(keys); !refusal) {
    return std::unexpected(refusal.error());
  }
  if (update.priority && *update.priority != api::Priority::none && !native(declared_.priority)) {
    return std::unexpected(api::refuse_task_field_write(kKind, "priority"));
  }
  if (update.delivers) {
    if (auto bad = check_written_task_refs("delivers", id, *update.delivers); !bad) {
      return std::unexpected(bad.error());
    }
  }
  VELTRAX_LOCK(state);
  auto* held = find_by_id(state->tasks, id);
  if (held == nullptr) return std::nullopt;
  // Old and new versions are separate copies and the held task is assigned only near the end, so
  // the two can be compared to tell which of the requested fields changed.
  api::Task before = *held;
  api::Task after = api::apply_task_update(before, update);
  auto written = api::changed_update_fields(update, before, after);
  // An unset `depends_on` leaves the edges alone, while an empty list removes them all. Edges live
  // outside the task, so comparing `before` and `after` cannot show them and the field is added to
  // `written` here.
  if (update.depends_on) {
    auto fresh = forward_edges(id, *update.depends_on, api::ItemKind::task);
    std::vector<api::DependencyEdge> current;
    for (const std::size_t at : state->task_edges.at(id, HeldEdges::End::from)) {
      current.push_back(state->task_edges[at]);
    }
    // Compared as multisets, so [a, a, b] against [a, b, b] is a change.
    if (!api::same_dependency_edges(fresh, current)) {
      replace_forward_edges(state->task_edges, id, std::move(fresh));
      written.insert(api::UpdatedField::depends_on);
    }
  }
  *held = after;
  // `after` was copied into the held task above and can be moved now. The former `delivers` goes
  // along, as the source itself no longer holds it.
  return api::TaskUpdateOutcome{std::move(after), std::move(written), std::move(before.delivers)};
}

SourceResult<std::optional<api::Status>> InMemorySource::set_task_status(
    const api::NativeId& id, api::StatusCategory category) {
  if (auto refusal = refuse_writes(); !refusal) return std::unexpected(refusal.error());
  VELTRAX_LOCK(state);
  auto* task = find_by_id(state->tasks, id);
  if (task == nullptr) return std::nullopt;
  // The same category keeps the name it was given.
  if (task->status.category != category) {
    // A new category also replaces the name with that category's own word, so a custom name given
    // under the old category does not linger.
    task->status = api::Status{category, std::string(api::word(category))};
  }
  return task->status;
}

SourceResult<std::optional<api::Priority>> InMemorySource::set_task_priority(
    const api::NativeId& id, api::Priority priority) {
  if (auto refusal = refuse_writes(); !refusal) return std::unexpected(refusal.error());
  // Stricter than `write_task`: here even `none` is refused when priority is not native.
  if (!native(declared_.priority)) {
    return std::unexpected(api::refuse_task_field_write(kKind, "priority"));
  }
  VELTRAX_LOCK(state);
  auto* task = find_by_id(state->tasks, id);
  if (task == nullptr) return std::nullopt;
  task->priority = priority;
  return priority;
}

SourceResult<std::optional<api::NativeId>> InMemorySource::set_task_content(
    const api::NativeId& id, const std::string& content) {
  if (auto refusal = refuse_writes(); !refusal) return std::unexpected(refusal.error());
  VELTRAX_LOCK(state);
  auto* task = find_by_id(state->tasks, id);
  if (task == nullptr) return std::nullopt;
  task->content = content;
  return id;
}

SourceResult<std::optional<std::vector<api::TaskRef>>> InMemorySource::set_delivered_by(
    const api::NativeId& id, const std::vector<api::TaskRef>& delivered_by) {
  if (auto refusal = refuse_writes(); !refusal) return std::unexpected(refusal.error());
  // Checked before the lookup, so a bad list for an unknown task is an error and not an empty
  // answer.
  if (auto bad = check_written_task_refs("delivered_by", id, delivered_by); !bad) {
    return std::unexpected(bad.error());
  }
  VELTRAX_LOCK(state);
  auto* task = find_by_id(state->tasks, id);
  if (task == nullptr) return std::nullopt;
  task->delivered_by = delivered_by;
  return delivered_by;
}

SourceResult<void> InMemorySource::delete_task(const api::NativeId& id) {
  if (auto refusal = delete_checks(id); !refusal) return refusal;
  VELTRAX_LOCK(state);
  // Erasing an id that is not held does nothing, so deleting a task twice succeeds both times.
  state->tasks.erase(id);
  // Both directions go, or other tasks would still list a dependency on one that no longer exists.
  state->task_edges.erase_touching(id);
  std::erase_if(state->comments, [&](const api::HeldComment& c) {
    if (c.task != id) return false;
    // `erase_if` calls the predicate once per element, so each number is released once. It must
    // happen here, as the comment is gone afterwards.
    state->comment_numbers.release(c.comment.id);
    return true;
  });
  // Only the item's references go. The bytes stay in `asset_bytes`, where they are held by digest
  // and may serve other items.
  std::erase_if(state->assets,
                [&](const HeldAsset& a) { return a.owner == AssetOwner::task && a.item == id; });
  return {};
}

SourceResult<void> InMemorySource::delete_project(const api::NativeId& id) {
  if (auto refusal = delete_checks(id); !refusal) return refusal;
  VELTRAX_LOCK(state);
  state->projects.erase(id);
  state->project_edges.erase_touching(id);
  // Nothing is left filed under a project that is gone.
  state->tasks.change_each([&](api::Task& task) {
    // An unset `project` does not equal `id`. Only this field changes, which keeps the rule of
    // `change_each` that ids stay as they are.
    if (task.project == id) task.project.reset();
  });
  state->documents.change_each([&](api::Document& document) {
    if (document.project == id) document.project.reset();
  });
  return {};
}

SourceResult<void> InMemorySource::delete_document(const api::NativeId& id) {
  if (auto refusal = refuse_no_documents(); !refusal) return refusal;
  if (auto refusal = delete_checks(id); !refusal) return refusal;
  VELTRAX_LOCK(state);
  state->documents.erase(id);
  std::erase_if(state->assets, [&](const HeldAsset& a) {
    return a.owner == AssetOwner::document && a.item == id;
  });
  return {};
}

// ---- Comments --------------------------------------------------------------------------------

namespace {

SourceResult<void> comment_write_checks(const CapabilityConfig& declared) {
  if (!native(declared.comments)) return std::unexpected(api::refuse_no_comments(kKind));
  if (declared.writes == api::WriteSupport::unsupported) {
    return std::unexpected(api::refuse_unwritable_plugin(kKind));
  }
  return {};
}

}  // namespace

SourceResult<std::optional<api::Comment>> InMemorySource::add_comment(
    const api::NativeId& task, const api::NewComment& comment) {
  if (auto refusal = comment_write_checks(declared_); !refusal) {
    return std::unexpected(refusal.error());
  }
  api::Comment added;
  {
    // The inner block ends the lock before the origin marker is parsed, since that works on the
    // local copy alone.
    VELTRAX_LOCK(state);
    if (find_by_id(state->tasks, task) == nullptr) return std::nullopt;
    const auto now = comment_clock_();
    // Ids are unique across the source; a deleted comment's number comes back.
    std::string id = state->comment_numbers.take();
    added.id = std::move(id);
    added.author = comment.author;
    added.body = comment.body.str();
    added.created_at = now;
    added.updated_at = now;
    // The held body stays as written, with whatever origin marker it carries; only the copies
    // handed out are parsed, here and in `task_comments`.
    state->comments.push_back({task, added});
  }
  return api::parse_comment_origin_marker(std::move(added));
}

SourceResult<std::optional<api::Comment>> InMemorySource::edit_comment(
    const api::NativeId& task, const api::NativeId& comment, const api::CommentBody& body) {
  if (auto refusal = comment_write_checks(declared_); !refusal) {
    return std::unexpected(refusal.error());
  }
  api::Comment edited;
  {
    VELTRAX_LOCK(state);
    // Both ids must match: a comment id given with the wrong task counts as not found.
    auto held = std::find_if(
        state->comments.begin(), state->comments.end(),
        [&](const api::HeldComment& h) { return h.task == task && h.comment.id == comment; });
    if (held == state->comments.end()) return std::nullopt;
    // The check sees the raw held body beside the new one, and what gets stored is its result, so
    // the emptiness test looks at that and not at `body`. Refusing before the assignment leaves
    // the old text and time in place.
    auto checked = api::checked_comment_body(held->comment.body, body);
    if (checked.str().empty()) {
      return refused("a comment body cannot be empty; write what the comment says");
    }
    held->comment.body = checked.str();
    held->comment.updated_at = comment_clock_();
    edited = held->comment;
  }
  return api::parse_comment_origin_marker(std::move(edited));
}

SourceResult<std::optional<api::NativeId>> InMemorySource::delete_comment(
    const api::NativeId& task, const api::NativeId& comment) {
  if (auto refusal = comment_write_checks(declared_); !refusal) {
    return std::unexpected(refusal.error());
  }
  VELTRAX_LOCK(state);
  auto removed = std::erase_if(state->comments, [&](const api::HeldComment& h) {
    if (h.task != task || h.comment.id != comment) return false;
    state->comment_numbers.release(h.comment.id);
    return true;
  });
  if (removed == 0) return std::nullopt;
  return comment;
}

// ---- Metadata -----------------------------------------------------------------------------------

template <class Item>
SourceResult<std::optional<Item>> InMemorySource::set_item_metadata(HeldItems<Item> State::*list,
                                                                    const api::NativeId& id,
                                                                    const api::MetadataKey& key,
                                                                    const nlohmann::json& value) {
  if (auto refusal = refuse_unwritable_metadata_keys({key.str()}); !refusal) {
    return std::unexpected(refusal.error());
  }
  VELTRAX_LOCK(state);
  auto* item = find_by_id(*state.*list, id);
  if (item == nullptr) return std::nullopt;
  // Adds the key or replaces its value; other keys stay. The returned copy is the whole item after
  // the change.
  item->metadata.insert_or_assign(key.str(), value);
  return *item;
}

SourceResult<std::optional<api::Task>> InMemorySource::set_task_metadata(
    const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) {
  return set_item_metadata(&State::tasks, id, key, value);
}

SourceResult<std::optional<api::Project>> InMemorySource::set_project_metadata(
    const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) {
  return set_item_metadata(&State::projects, id, key, value);
}

SourceResult<std::optional<api::Document>> InMemorySource::set_document_metadata(
    const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) {
  if (auto refusal = refuse_no_documents(); !refusal) return std::unexpected(refusal.error());
  return set_item_metadata(&State::documents, id, key, value);
}

// ---- Assets
// ---------------------------------------------------------------------------------------

SourceResult<api::AssetUploads> InMemorySource::take_write_assets(const api::AssetWrite& write) {
  // Maps each asset name to its digest and address without storing anything, so a refusal halfway
  // leaves the state as it was. Call it without the lock, as it may take it.
  if (!native(declared_.assets)) return std::unexpected(api::refuse_image_assets(kKind));
  api::AssetUploads taken;
  std::set<api::AssetName> names;
  for (const auto& asset : write.assets) {
    if (auto invalid = api::validate_asset_payload(asset); !invalid) {
      return std::unexpected(invalid.error());
    }
    const auto& name = api::display_asset_name(asset.name);
    if (!names.insert(asset.name).second) {
      return refused(fmt::format("the asset {} is given twice; next: give each asset once", name));
    }
    // An asset that brings its bytes gets an address made of its digest and display name, so the
    // same content under the same name yields the same address again.
    if (asset.bytes) {
      taken.insert_or_assign(asset.name,
                             api::AssetUpload{asset.sha256, fmt::format("in-memory://assets/{}/{}",
                                                                        asset.sha256, name)});
      continue;
    }
    // Without bytes, two things are required: a recorded address for this name and digest, and the
    // bytes being known. A record alone does not do, since the content could not be read back.
    const std::string* url =
        write.recorded_assets
            ? api::recorded_upload_url(*write.recorded_assets, asset.name, asset.sha256)
            : nullptr;
    // Another asset of this write may bring the bytes under a different name, earlier or later in
    // the list. Nothing of this write is stored yet, so `asset_bytes` could not show it.
    bool known = std::any_of(write.assets.begin(), write.assets.end(), [&](const auto& other) {
      return other.bytes && other.sha256 == asset.sha256;
    });
    if (url != nullptr && !known) {
      // A poisoned lock counts as the bytes not being known.
      if (auto state = lock_held_state()) known = (*state)->asset_bytes.contains(asset.sha256);
    }
    if (url == nullptr || !known) {
      return refused(
          fmt::format("the asset {} carries no bytes and nothing records an upload of "
                      "it with sha256 {}; next: send its bytes",
                      name, asset.sha256));
    }
    taken.insert_or_assign(asset.name, api::AssetUpload{asset.sha256, *url});
  }
  return taken;
}

SourceResult<void> InMemorySource::store_item_assets(AssetOwner owner, const api::NativeId& id,
                                                     const std::vector<api::AssetPayload>& assets) {
  VELTRAX_LOCK(state);
  // Replaces the item's whole list, so assets missing from `assets` are dropped and an empty list
  // clears them. `owner` is part of the match because a task and a document may share an id.
  std::erase_if(state->assets,
                [&](const HeldAsset& a) { return a.owner == owner && a.item == id; });
  for (const auto& asset : assets) {
    if (auto invalid = api::validate_asset_payload(asset); !invalid) {
      return std::unexpected(invalid.error());
    }
    // Bytes are held once per digest: two names with equal content add two references and one
    // entry. An asset without bytes adds a reference alone.
    if (asset.bytes) state->asset_bytes.insert_or_assign(asset.sha256, *asset.bytes);
    state->assets.push_back({owner, id, asset.name, asset.sha256});
  }
  return {};
}

SourceResult<std::vector<api::Asset>> InMemorySource::list_item_assets(AssetOwner owner,
                                                                       const api::NativeId& id) {
  VELTRAX_READ_LOCK(state);
  std::vector<api::Asset> assets;
  for (const auto& held : state->assets) {
    // An id without assets, held or not, gives an empty list and no error.
    if (held.owner != owner || held.item != id) continue;
    assets.push_back({held.name, held.sha256, api::asset_content_type(held.name), std::nullopt});
  }
  return assets;
}

SourceResult<std::optional<api::AssetPayload>> InMemorySource::read_item_asset(
    AssetOwner owner, const api::NativeId& id, const api::AssetName& name) {
  VELTRAX_READ_LOCK(state);
  auto held = std::find_if(state->assets.begin(), state->assets.end(), [&](const HeldAsset& a) {
    return a.owner == owner && a.item == id && a.name == name;
  });
  if (held == state->assets.end()) return std::nullopt;
  // The reference leads to the bytes by digest. If those are not held, the answer is as empty as
  // for an unknown name.
  auto bytes = state->asset_bytes.find(held->sha256);
  if (bytes == state->asset_bytes.end()) return std::nullopt;
  return api::AssetPayload{held->name, held->sha256, api::asset_content_type(held->name),
                           bytes->second};
}

SourceResult<std::vector<api::Asset>> InMemorySource::task_assets(const api::NativeId& id) {
  return list_item_assets(AssetOwner::task, id);
}
SourceResult<std::vector<api::Asset>> InMemorySource::document_assets(const api::NativeId& id) {
  return list_item_assets(AssetOwner::document, id);
}
SourceResult<std::optional<api::AssetPayload>> InMemorySource::task_asset(
    const api::NativeId& id, const api::AssetName& name) {
  return read_item_asset(AssetOwner::task, id, name);
}
SourceResult<std::optional<api::AssetPayload>> InMemorySource::document_asset(
    const api::NativeId& id, const api::AssetName& name) {
  return read_item_asset(AssetOwner::document, id, name);
}

namespace {

// The item as written with its assets recorded, when it has content.
template <class Item>
Item with_asset_record(Item item, const api::AssetUploads& taken) {
  // An item without content has nowhere to carry the record and is left as it is;
  // `write_with_assets` still stores its assets.
  if (item.content) item.content = api::write_asset_record(*item.content, item.metadata, taken);
  return item;
}

}  // namespace

template <class Item, class Write>
SourceResult<api::AssetsWritten> InMemorySource::write_with_assets(
    const api::ItemWrite<Item>& write, const api::AssetWrite& assets, AssetOwner owner,
    Write write_item) {
  // The order matters. Assets are checked first, because the content must carry their addresses
  // before the item is written; they are stored last, because only the write tells the id. An item
  // offered as T-1 but held as T-1-2 gets its assets under T-1-2.
  auto taken = take_write_assets(assets);
  if (!taken) return std::unexpected(std::move(taken.error()));
  api::ItemWrite<Item> recorded{with_asset_record(write.item, *taken), write.target,
                                write.depends_on};
  // `write_item` here is the parameter, a pointer to `write_task` or `write_document`, and hides
  // the member template of that name. If it fails, a scripted half-written title included, no
  // assets are stored.
  auto id = (this->*write_item)(recorded);
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto stored = store_item_assets(owner, *id, assets.assets); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return api::AssetsWritten{*id, recorded.item.content};
}

SourceResult<api::AssetsWritten> InMemorySource::write_task_with_assets(
    const api::TaskWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>& /*answers*/) {
  return write_with_assets(write, assets, AssetOwner::task, &InMemorySource::write_task);
}

SourceResult<api::AssetsWritten> InMemorySource::write_document_with_assets(
    const api::DocumentWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>& /*answers*/) {
  return write_with_assets(write, assets, AssetOwner::document, &InMemorySource::write_document);
}

// ---- Template answers --------------------------------------------------------------------------

template <class Item>
SourceResult<std::optional<std::string>> InMemorySource::regenerate_item(
    HeldItems<Item> State::*list, const api::NativeId& id, const api::Regeneration& regen,
    const api::AssetUploads* taken) {
  // An empty optional means an unknown id; otherwise the new content comes back. The declared
  // writes are not tested here, so callers must refuse first.
  VELTRAX_LOCK(state);
  auto* item = find_by_id(*state.*list, id);
  if (item == nullptr) return std::nullopt;
  // Set before the content, because `write_asset_record` is handed the metadata and so sees the
  // new entry.
  item->metadata.insert_or_assign(std::string(kTemplateKey), regen.provenance);
  item->content =
      taken ? api::write_asset_record(regen.content, item->metadata, *taken) : regen.content;
  return item->content;
}

SourceResult<bool> InMemorySource::regenerate_task_in_place(const api::NativeId& id,
                                                            const api::Regeneration& regeneration) {
  if (auto refusal = refuse_writes(); !refusal) return std::unexpected(refusal.error());
  auto content = regenerate_item(&State::tasks, id, regeneration, nullptr);
  if (!content) return std::unexpected(std::move(content.error()));
  // The content was just set, so a value means the item was found and false means an unknown id.
  return content->has_value();
}

SourceResult<bool> InMemorySource::regenerate_document_in_place(
    const api::NativeId& id, const api::Regeneration& regeneration) {
  if (auto refusal = refuse_no_documents(); !refusal) return std::unexpected(refusal.error());
  if (auto refusal = refuse_writes(); !refusal) return std::unexpected(refusal.error());
  auto content = regenerate_item(&State::documents, id, regeneration, nullptr);
  if (!content) return std::unexpected(std::move(content.error()));
  return content->has_value();
}

SourceResult<bool> InMemorySource::regenerate_project_in_place(
    const api::NativeId& id, const api::Regeneration& regeneration) {
  if (auto refusal = refuse_writes(); !refusal) return std::unexpected(refusal.error());
  auto content = regenerate_item(&State::projects, id, regeneration, nullptr);
  if (!content) return std::unexpected(std::move(content.error()));
  return content->has_value();
}

template <class Item>
SourceResult<std::optional<api::AssetsWritten>> InMemorySource::regenerate_with_assets(
    HeldItems<Item> State::*list, AssetOwner owner, const api::NativeId& id,
    const api::Regeneration& regeneration, const api::AssetWrite& assets) {
  // The same three steps as `write_with_assets`, but on an existing item: the id is known from the
  // start, and an unknown one ends with an empty answer before any asset is stored.
  auto taken = take_write_assets(assets);
  if (!taken) return std::unexpected(std::move(taken.error()));
  auto content = regenerate_item(list, id, regeneration, &*taken);
  if (!content) return std::unexpected(std::move(content.error()));
  if (!*content) return std::nullopt;
  if (auto stored = store_item_assets(owner, id, assets.assets); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return api::AssetsWritten{id, **content};
}

SourceResult<std::optional<api::AssetsWritten>> InMemorySource::regenerate_task_with_assets(
    const api::NativeId& id, const api::Regeneration& regeneration, const api::AssetWrite& assets) {
  // Needed here because neither `take_write_assets` nor `regenerate_item` tests the declared
  // writes.
  if (auto refusal = refuse_writes(); !refusal) return std::unexpected(refusal.error());
  return regenerate_with_assets(&State::tasks, AssetOwner::task, id, regeneration, assets);
}

SourceResult<std::optional<api::AssetsWritten>> InMemorySource::regenerate_document_with_assets(
    const api::NativeId& id, const api::Regeneration& regeneration, const api::AssetWrite& assets) {
  if (auto refusal = refuse_no_documents(); !refusal) return std::unexpected(refusal.error());
  if (auto refusal = refuse_writes(); !refusal) return std::unexpected(refusal.error());
  return regenerate_with_assets(&State::documents, AssetOwner::document, id, regeneration, assets);
}

#undef VELTRAX_LOCK
#undef VELTRAX_READ_LOCK

// ---- Construction and the factory
// ----------------------------------------------------------------

SourceResult<std::unique_ptr<InMemorySource>> new_in_memory_source(InMemoryConfig config) {
  // The constructor checks nothing, so this is where an incoherent configuration is stopped, with
  // its faults in one text.
  if (auto faults = InMemoryConfig::validate(config)) {
    return std::unexpected(SourceError::config(std::move(*faults)));
  }
  return std::make_unique<InMemorySource>(std::move(config));
}

SourceResult<std::unique_ptr<api::TaskSource>> build_in_memory_source(
    std::string_view source_name, const nlohmann::json& config) {
  // Two stages can fail, and both errors are tied to `source_name`: reading the value into shape,
  // then the coherence check. A value that does not read never reaches the second.
  auto read = api::read_value_in<InMemoryConfig>(config);
  if (!read) {
    return std::unexpected(
        api::config_block_error(source_name, describe_config_refusal(config, read.error())));
  }
  auto source = new_in_memory_source(std::move(*read));
  if (!source)
    return std::unexpected(
        api::config_block_error(source_name, source.error().message.value_or("")));
  return std::unique_ptr<api::TaskSource>(std::move(*source));
}

namespace {

// Offers the source through the plugin contract. It holds no data, so one const instance can build
// many sources; credentials are ignored, as the seeded items come from the configuration.
class InMemoryPlugin final : public api::Plugin {
 public:
  std::string kind() const override { return std::string(kKind); }
  nlohmann::json config_schema() const override { return in_memory_config_schema(); }
  SourceResult<std::unique_ptr<api::TaskSource>> build(
      std::string_view source_name, const nlohmann::json& config,
      const api::CredentialLookup& /*credentials*/) const override {
    return build_in_memory_source(source_name, config);
  }
};

}  // namespace

std::shared_ptr<const api::Plugin> in_memory_plugin() {
  return std::make_shared<const InMemoryPlugin>();
}

}  // namespace veltrax::in_memory
