// What a read asks of each source, and what the engine does itself.
//
// Sources differ in what they can narrow: before a read walks a source, its
// narrowing is split into the query the source is asked (the predicates its
// capabilities declare native) and the filter the engine applies to the rows
// it fetches. Every response carries a `QueryPlan` saying, per source, which
// predicate met which outcome and how many pages were asked for.
//
// The narrowing records of the list reads live here too, since placement is
// where they are taken apart; the reads themselves are engine/list.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/engine/result.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/capability.hpp"
#include "veltrax-plugin-api/page_token.hpp"
#include "veltrax-plugin-api/query.hpp"
#include "veltrax-plugin-api/source.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

// ---- Narrowings --------------------------------------------------------------

// The common filters of the task and project lists.
struct Filters {
  std::optional<api::TextQuery> text;
  api::LabelFilter labels;
  std::vector<api::StatusCategory> statuses;

  friend bool operator==(const Filters&, const Filters&) = default;
};

// The filters of the document list: a document has no status.
struct DocumentFilters {
  std::optional<api::TextQuery> text;
  api::LabelFilter labels;

  friend bool operator==(const DocumentFilters&, const DocumentFilters&) = default;
};

// The project a task or document list is narrowed to, as the command line
// named it: any project, none, one project of one source by its qualified id,
// or a bare id asked of every selected source.
struct ProjectNarrowing {
  struct Any {
    friend bool operator==(Any, Any) = default;
  };
  struct Orphans {
    friend bool operator==(Orphans, Orphans) = default;
  };
  struct Qualified {
    GlobalId id;
    friend bool operator==(const Qualified&, const Qualified&) = default;
  };
  struct Native {
    api::NativeId id;
    friend bool operator==(const Native&, const Native&) = default;
  };

  std::variant<Any, Orphans, Qualified, Native> value;

  friend bool operator==(const ProjectNarrowing&, const ProjectNarrowing&) = default;
};

struct TaskNarrowing {
  Filters filters;
  ProjectNarrowing project;
  std::vector<api::Priority> priorities;
  std::optional<api::Timestamp> commented_since;
  std::vector<api::MetadataMatch> metadata;
  std::optional<GlobalId> origin;

  friend bool operator==(const TaskNarrowing&, const TaskNarrowing&) = default;
};

struct DocumentNarrowing {
  DocumentFilters filters;
  ProjectNarrowing project;

  friend bool operator==(const DocumentNarrowing&, const DocumentNarrowing&) = default;
};

// The contract's project filter: a qualified id loses its source part.
api::ProjectFilter contract_project_filter(const ProjectNarrowing& narrowing);

// ---- Predicates and placement ------------------------------------------------

// One entry per predicate the read asked of one source, in predicate order.
using Placement = std::map<Predicate, PredicateOutcome>;

// Inserts, replacing the outcome the predicate already has.
void set_placement(Placement& placement, Predicate predicate, PredicateOutcome outcome);

// One source's share of a read's narrowing: what it is asked, what the engine
// applies to its rows, and where each predicate went.
template <class Pushed, class Local>
struct PlacedQuery {
  Pushed pushed;
  Local local;
  Placement placement;

  // Whether the engine narrows this source's rows itself (and so asks for
  // whole pages).
  bool filters_locally() const {
    for (const auto& [predicate, outcome] : placement) {
      if (outcome == PredicateOutcome::applied_locally) return true;
    }
    return false;
  }
};

using PlacedTaskQuery = PlacedQuery<api::TaskQuery, LocalTaskQuery>;
using PlacedProjectQuery = PlacedQuery<api::ProjectQuery, api::ProjectQuery>;
using PlacedDocumentQuery = PlacedQuery<api::DocumentQuery, api::DocumentQuery>;

// One stream of a search: the task pair on a `tasks` stream, the project pair
// on a `projects` stream.
struct PlacedSearch {
  api::StreamKind stream = api::StreamKind::tasks;
  std::variant<PlacedTaskQuery, PlacedProjectQuery> query;

  const Placement& placement() const;
  bool filters_locally() const;
};

// The predicates a text query over these fields asks.
std::vector<Predicate> text_predicates(api::TextFields fields);

PlacedTaskQuery place_task_predicates(const api::Capabilities& capabilities, const Filters& filters,
                                      const api::ProjectFilter& project,
                                      const std::vector<api::Priority>& priorities,
                                      const std::optional<api::Timestamp>& commented_since,
                                      const std::vector<api::MetadataMatch>& metadata,
                                      const std::optional<GlobalId>& origin);
PlacedProjectQuery place_project_predicates(const api::Capabilities& capabilities,
                                            const Filters& filters);
PlacedDocumentQuery place_document_predicates(const api::Capabilities& capabilities,
                                              const DocumentFilters& filters,
                                              const api::ProjectFilter& project);
// A search carries only its text query.
PlacedSearch place_search_predicates(const api::Capabilities& capabilities,
                                     const std::optional<api::TextQuery>& text,
                                     api::StreamKind stream);

// ---- Plans --------------------------------------------------------------------

// `kind` is the source's own kind word.
SourcePlan build_source_plan(std::string_view source, api::TaskSource& handle,
                             const Placement& placement, std::uint32_t pages_fetched);

// One entry per source: later entries of a source are merged into its first
// (lists unioned in predicate order, page counts added without wrapping).
QueryPlan finish_query_plan(std::vector<SourcePlan> plans);

// Appends the entry of a source that cannot answer the read at all.
void plan_unavailable(std::vector<SourcePlan>& plans, std::string_view source,
                      api::TaskSource& handle, Predicate predicate);

// ---- Start positions and page sizes ---------------------------------------------

// Where a stream's walk starts: no cursor and nothing skipped when fresh.
struct StartPosition {
  std::optional<api::Cursor> cursor;
  std::uint32_t skip = 0;

  friend bool operator==(const StartPosition&, const StartPosition&) = default;
};

// The start of one stream: fresh without a token; with one, the state it
// holds for the stream, or none when the token does not resume it.
std::optional<StartPosition> resume_position(const std::optional<api::Resumption>& resumption,
                                             std::string_view source, api::StreamKind stream);

// The source's declared page size, at least 1.
std::uint32_t source_page_size(const api::Capabilities& capabilities);

// Rows one page asks for: a whole page when the engine filters locally,
// otherwise the row budget capped by the page size; never 0.
std::uint32_t page_request_size(bool filters_locally, std::uint32_t row_budget,
                                std::uint32_t page_size);

}  // namespace veltrax::core
