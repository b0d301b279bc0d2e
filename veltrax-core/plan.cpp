/*
 * Decides which side applies each predicate of a query, the source or the engine, and reports the
 * decision as a plan. The `place_*` functions hand each filter and the source's capabilities to
 * `Placer`, which stores the filter in the pushed or the local query and records the outcome in a
 * `Placement`. `build_source_plan` sorts that record into one list per outcome, and
 * `finish_query_plan` merges plans of the same source. The remaining functions find where a stream
 * resumes and how many rows to request.
 */
#include "veltrax-core/plan.hpp"

#include <algorithm>
#include <limits>

namespace veltrax::core {

using api::Support;

api::ProjectFilter contract_project_filter(const ProjectNarrowing& narrowing) {
  return std::visit(
      [](const auto& v) -> api::ProjectFilter {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ProjectNarrowing::Any>) {
          return api::ProjectFilter::any();
        } else if constexpr (std::is_same_v<V, ProjectNarrowing::Orphans>) {
          return api::ProjectFilter::orphans();
        } else if constexpr (std::is_same_v<V, ProjectNarrowing::Qualified>) {
          // Drops the source name without checking it, so the caller must match the id to the
          // source being asked.
          return api::ProjectFilter::is(v.id.native);
        } else {
          // Takes every remaining alternative, so one added to the variant lands here and must
          // have an `id` that the filter accepts.
          return api::ProjectFilter::is(v.id);
        }
      },
      narrowing.value);
}

// A later outcome replaces an earlier one, so a predicate has one outcome per placement.
void set_placement(Placement& placement, Predicate predicate, PredicateOutcome outcome) {
  placement.insert_or_assign(predicate, outcome);
}

// The reference points into `query`, so it must not outlive this object.
const Placement& PlacedSearch::placement() const {
  return std::visit([](const auto& q) -> const Placement& { return q.placement; }, query);
}

bool PlacedSearch::filters_locally() const {
  return std::visit([](const auto& q) { return q.filters_locally(); }, query);
}

std::vector<Predicate> text_predicates(api::TextFields fields) {
  switch (fields) {
    case api::TextFields::title:
      return {Predicate::search_title};
    case api::TextFields::content:
      return {Predicate::search_content};
    case api::TextFields::title_or_content:
      break;
  }
  return {Predicate::search_title, Predicate::search_content};
}

namespace {

// Any support other than native counts as local work for the engine.
PredicateOutcome outcome_of(Support support) {
  return support == Support::native ? PredicateOutcome::pushed_down
                                    : PredicateOutcome::applied_locally;
}

// Each present predicate goes whole to one side: the source's query when
// `support` is native, the engine's filter otherwise.
template <class Pushed, class Local>
struct Placer {
  PlacedQuery<Pushed, Local>& placed;

  // True when the predicate goes to the source.
  bool place(Predicate predicate, Support support) {
    // The outcome is recorded even before the filter is stored, so the caller must store it on the
    // side that the return value names, or the plan would misreport it.
    PredicateOutcome outcome = outcome_of(support);
    set_placement(placed.placement, predicate, outcome);
    return outcome == PredicateOutcome::pushed_down;
  }

  void labels(const api::LabelFilter& labels, Support support) {
    // An absent filter returns before `place`, which keeps it out of the plan. If any one of the
    // three lists is filled, all three travel together to one side.
    if (labels.any_of.empty() && labels.all_of.empty() && labels.none_of.empty()) return;
    (place(Predicate::label, support) ? placed.pushed.labels : placed.local.labels) = labels;
  }

  void statuses(const std::vector<api::StatusCategory>& statuses, Support support) {
    if (statuses.empty()) return;
    (place(Predicate::status, support) ? placed.pushed.statuses : placed.local.statuses) = statuses;
  }

  // A text query is never split between the two sides.
  void text(const std::optional<api::TextQuery>& text, const api::Capabilities& caps) {
    if (!text) return;
    bool title_ok = caps.search_title == Support::native;
    bool content_ok = caps.search_content == Support::native;
    bool pushed = false;
    switch (text->fields) {
      case api::TextFields::title:
        pushed = title_ok;
        break;
      case api::TextFields::content:
        pushed = content_ok;
        break;
      case api::TextFields::title_or_content:
        // Both fields must be native. A source that could test only titles would drop rows that
        // match in the content alone, and the engine could not get them back.
        pushed = title_ok && content_ok;
        break;
    }
    Support support = pushed ? Support::native : Support::unsupported;
    // Records the shared decision for each field: with native title search but no content search,
    // a query over both lists both predicates as applied locally.
    for (Predicate p : text_predicates(text->fields)) place(p, support);
    (pushed ? placed.pushed.text : placed.local.text) = text;
  }

  void project(const api::ProjectFilter& project, const api::Capabilities& caps) {
    if (std::holds_alternative<api::ProjectFilter::Any>(project.value)) return;
    // Orphans have a capability of their own, so a source may take a project id natively and still
    // leave orphans to the engine.
    Support support = std::holds_alternative<api::ProjectFilter::Orphans>(project.value)
                          ? caps.orphan_tasks
                          : caps.projects;
    (place(Predicate::project, support) ? placed.pushed.project : placed.local.project) = project;
  }
};

}  // namespace

PlacedTaskQuery place_task_predicates(const api::Capabilities& capabilities, const Filters& filters,
                                      const api::ProjectFilter& project,
                                      const std::vector<api::Priority>& priorities,
                                      const std::optional<api::Timestamp>& commented_since,
                                      const std::vector<api::MetadataMatch>& metadata,
                                      const std::optional<GlobalId>& origin) {
  PlacedTaskQuery placed;
  Placer<api::TaskQuery, LocalTaskQuery> placer{placed};
  placer.labels(filters.labels, capabilities.filter_by_label);
  placer.statuses(filters.statuses, capabilities.filter_by_status);
  if (!priorities.empty()) {
    (placer.place(Predicate::priority, capabilities.filter_by_priority) ? placed.pushed.priorities
                                                                        : placed.local.priorities) =
        priorities;
  }
  if (commented_since) {
    (placer.place(Predicate::commented_since, capabilities.filter_by_comment_activity)
         ? placed.pushed.commented_since
         : placed.local.commented_since) = commented_since;
  }
  if (!metadata.empty()) {
    (placer.place(Predicate::metadata, capabilities.filter_by_metadata) ? placed.pushed.metadata
                                                                        : placed.local.metadata) =
        metadata;
  }
  if (origin) {
    // The two sides hold the origin in different types: the source gets the `<source>:<native>`
    // text, the engine keeps the parsed id. That is why this predicate needs two separate
    // assignments.
    if (placer.place(Predicate::origin, capabilities.filter_by_origin)) {
      placed.pushed.origin = origin->to_string();
    } else {
      placed.local.origin = origin;
    }
  }
  placer.text(filters.text, capabilities);
  placer.project(project, capabilities);
  return placed;
}

PlacedProjectQuery place_project_predicates(const api::Capabilities& capabilities,
                                            const Filters& filters) {
  PlacedProjectQuery placed;
  // Both sides use the same query type here, unlike tasks, whose local query is a type of its own.
  Placer<api::ProjectQuery, api::ProjectQuery> placer{placed};
  placer.labels(filters.labels, capabilities.filter_by_label);
  placer.statuses(filters.statuses, capabilities.filter_by_status);
  placer.text(filters.text, capabilities);
  return placed;
}

PlacedDocumentQuery place_document_predicates(const api::Capabilities& capabilities,
                                              const DocumentFilters& filters,
                                              const api::ProjectFilter& project) {
  PlacedDocumentQuery placed;
  Placer<api::DocumentQuery, api::DocumentQuery> placer{placed};
  placer.labels(filters.labels, capabilities.filter_by_label);
  placer.text(filters.text, capabilities);
  placer.project(project, capabilities);
  return placed;
}

PlacedSearch place_search_predicates(const api::Capabilities& capabilities,
                                     const std::optional<api::TextQuery>& text,
                                     api::StreamKind stream) {
  // Only the text is set; the empty labels and statuses are skipped by `Placer` and leave no trace
  // in the placement.
  Filters filters{.text = text, .labels = {}, .statuses = {}};
  if (stream == api::StreamKind::projects) {
    return {stream, place_project_predicates(capabilities, filters)};
  }
  // Every stream other than projects is placed as a task query.
  return {stream, place_task_predicates(capabilities, filters, api::ProjectFilter::any(), {},
                                        std::nullopt, {}, std::nullopt)};
}

// ---- Plans --------------------------------------------------------------------

SourcePlan build_source_plan(std::string_view source, api::TaskSource& handle,
                             const Placement& placement, std::uint32_t pages_fetched) {
  SourcePlan plan;
  plan.source = std::string(source);
  plan.kind = handle.kind();
  // The map is in predicate order, so each list is too.
  for (const auto& [predicate, outcome] : placement) {
    // `Placer` yields only the first two outcomes; `plan_unavailable` supplies the last.
    switch (outcome) {
      case PredicateOutcome::pushed_down:
        plan.pushed_down.push_back(predicate);
        break;
      case PredicateOutcome::applied_locally:
        plan.applied_locally.push_back(predicate);
        break;
      case PredicateOutcome::emulated:
        plan.emulated.push_back(predicate);
        break;
      case PredicateOutcome::unavailable:
        plan.unavailable.push_back(predicate);
        break;
    }
  }
  plan.pages_fetched = pages_fetched;
  return plan;
}

namespace {

void union_into(std::vector<Predicate>& into, const std::vector<Predicate>& more) {
  into.insert(into.end(), more.begin(), more.end());
  // `std::unique` removes only adjacent duplicates, so the sort must come first. It also restores
  // predicate order.
  std::sort(into.begin(), into.end());
  into.erase(std::unique(into.begin(), into.end()), into.end());
}

}  // namespace

// Sources keep the order of their first appearance, and a merged entry keeps the kind of its first
// plan. Lists are merged outcome by outcome, so a predicate pushed down in one plan and applied
// locally in another appears in both lists.
QueryPlan finish_query_plan(std::vector<SourcePlan> plans) {
  QueryPlan result;
  for (SourcePlan& plan : plans) {
    auto earlier = std::find_if(result.per_source.begin(), result.per_source.end(),
                                [&](const SourcePlan& p) { return p.source == plan.source; });
    if (earlier == result.per_source.end()) {
      result.per_source.push_back(std::move(plan));
      continue;
    }
    union_into(earlier->pushed_down, plan.pushed_down);
    union_into(earlier->applied_locally, plan.applied_locally);
    union_into(earlier->emulated, plan.emulated);
    union_into(earlier->unavailable, plan.unavailable);
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Compares against the room left, since adding first could wrap around. With 2 left below the
    // maximum and 5 more pages, the count stops at the maximum.
    earlier->pages_fetched = plan.pages_fetched > kMax - earlier->pages_fetched
                                 ? kMax
                                 : earlier->pages_fetched + plan.pages_fetched;
  }
  return result;
}

void plan_unavailable(std::vector<SourcePlan>& plans, std::string_view source,
                      api::TaskSource& handle, Predicate predicate) {
  Placement placement;
  set_placement(placement, predicate, PredicateOutcome::unavailable);
  // Zero pages, so merging this entry adds the predicate without changing the source's page count.
  plans.push_back(build_source_plan(source, handle, placement, 0));
}

// ---- Start positions and page sizes ---------------------------------------------

std::optional<StartPosition> resume_position(const std::optional<api::Resumption>& resumption,
                                             std::string_view source, api::StreamKind stream) {
  // With no resumption the stream starts from the default position. The empty result at the end is
  // a different answer: a resumption was given but does not list this stream.
  if (!resumption) return StartPosition{};
  for (const api::StreamState& state : resumption->streams) {
    if (state.source.str() == source && state.stream == stream) {
      return StartPosition{state.cursor, state.skip};
    }
  }
  return std::nullopt;
}

std::uint32_t source_page_size(const api::Capabilities& capabilities) {
  // A declared maximum of 0 becomes 1.
  return std::max<std::uint32_t>(capabilities.max_page_size, 1);
}

std::uint32_t page_request_size(bool filters_locally, std::uint32_t row_budget,
                                std::uint32_t page_size) {
  // Local filtering may discard fetched rows, so the row budget does not say how many to fetch.
  // With a budget of 5 and a page size of 50, the request is 50 when filtering locally and 5
  // otherwise.
  std::uint32_t limit = filters_locally ? page_size : std::min(row_budget, page_size);
  // Keeps the request at one row or more even when the budget or the page size is 0.
  return std::max<std::uint32_t>(limit, 1);
}

}  // namespace veltrax::core
