// What the query engine hands to the driver: items under the qualified ids
// the engine addresses them by, dependency edges with both ends qualified,
// search hits, the state of each configured source, the sources that failed
// beside the answers of the others, and the page of output with the plan
// that produced it.
//
// These records belong to the engine: a source never builds one. Each has
// its JSON form here, members in the order the records declare them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json_schema/fwd.hpp"
#include "platform/json_write.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/capability.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/id_json.hpp"
#include "veltrax-plugin-api/work.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::core {

// ---- Qualified items and edges ----------------------------------------------

// One item under the qualified id the engine addresses it by; the item is
// exactly as its source reported it.
template <typename Item>
struct Qualified {
  GlobalId id;
  Item item;

  friend bool operator==(const Qualified&, const Qualified&) = default;
};

struct QualifiedEndpoint {
  // An endpoint a source reported in another source keeps that source.
  GlobalId id;
  api::ItemKind kind = api::ItemKind::task;

  friend bool operator==(const QualifiedEndpoint&, const QualifiedEndpoint&) = default;
};

// `from` depends on `to`, whichever end the caller named.
struct QualifiedEdge {
  QualifiedEndpoint from;
  QualifiedEndpoint to;
  api::DependencyKind kind = api::DependencyKind::blocks;

  friend bool operator==(const QualifiedEdge&, const QualifiedEdge&) = default;
};

enum class SearchKind { tasks, projects, both };
inline constexpr std::array<std::string_view, 3> kSearchKindWords{"tasks", "projects", "both"};
std::string_view word(SearchKind kind);

// One hit of a search: a task or a project that matched.
struct SearchHit {
  enum class Kind { task, project };

  std::variant<Qualified<api::Task>, Qualified<api::Project>> hit;

  Kind kind() const { return hit.index() == 0 ? Kind::task : Kind::project; }
  const GlobalId& id() const;

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// ---- Sources and their failures ---------------------------------------------

// Whether repeating a request unchanged could change its answer.
enum class FailureClass { refused, transient };
inline constexpr std::array<std::string_view, 2> kFailureClassWords{"refused", "transient"};
std::string_view word(FailureClass value);

// `transient` for a rate limit or an unreachable source, `refused` otherwise.
FailureClass failure_class_of(const api::SourceError& error);

// One configured source as `sources list` reports it.
struct SourceListing {
  struct Available {
    api::Capabilities capabilities;
    friend bool operator==(const Available&, const Available&) = default;
  };
  struct Unavailable {
    api::SourceError error;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };

  std::string source;
  // Open vocabulary: a plug-in program reports its own kind.
  std::string kind;
  std::variant<Available, Unavailable> state;

  friend bool operator==(const SourceListing&, const SourceListing&) = default;
};

// One source's failure, kept beside the answers of the other sources.
struct SourceFailure {
  std::string source;
  api::SourceError error;

  FailureClass failure_class() const { return failure_class_of(error); }

  friend bool operator==(const SourceFailure&, const SourceFailure&) = default;
};

// ---- Plans ------------------------------------------------------------------

// One thing a query can ask of a source; plan lists are sorted in this order.
enum class Predicate : std::uint8_t {
  label,
  status,
  priority,
  commented_since,
  metadata,
  origin,
  search_title,
  search_content,
  project,
  document,
  reverse_dependencies,
};
inline constexpr std::array<std::string_view, 11> kPredicateWords{"label",
                                                                  "status",
                                                                  "priority",
                                                                  "commented-since",
                                                                  "metadata",
                                                                  "origin",
                                                                  "search-title",
                                                                  "search-content",
                                                                  "project",
                                                                  "document",
                                                                  "reverse-dependencies"};
std::string_view word(Predicate value);

// What happened to one predicate at one source.
enum class PredicateOutcome : std::uint8_t { pushed_down, applied_locally, emulated, unavailable };

// What one source was asked for, and what happened to each predicate.
struct SourcePlan {
  std::string source;
  // The kind word the source's `kind` operation reports.
  std::string kind;
  std::vector<Predicate> pushed_down;
  std::vector<Predicate> applied_locally;
  std::vector<Predicate> emulated;
  std::vector<Predicate> unavailable;
  std::uint32_t pages_fetched = 0;

  friend bool operator==(const SourcePlan&, const SourcePlan&) = default;
};

// What the engine did, one entry per source the read reached.
struct QueryPlan {
  std::vector<SourcePlan> per_source;

  friend bool operator==(const QueryPlan&, const QueryPlan&) = default;
};

// ---- Responses --------------------------------------------------------------

// The text a user passes back with `--page`: the lower-case hex form of the
// engine's resume document.
struct PageToken {
  std::string text;

  friend bool operator==(const PageToken&, const PageToken&) = default;
};

// One page of engine output with the plan that produced it.
template <typename Item>
struct QueryResponse {
  std::vector<Item> items;
  // None when every stream is exhausted.
  std::optional<PageToken> next;
  QueryPlan plan;
  // In the order they were met; one source's failure never fails the read.
  std::vector<SourceFailure> errors;

  friend bool operator==(const QueryResponse&, const QueryResponse&) = default;
};

// ---- JSON forms -------------------------------------------------------------

void write_json(platform::JsonWriter& w, SearchKind kind);
void write_json(platform::JsonWriter& w, FailureClass value);
void write_json(platform::JsonWriter& w, Predicate value);
void write_json(platform::JsonWriter& w, const QualifiedEndpoint& endpoint);
void write_json(platform::JsonWriter& w, const QualifiedEdge& edge);
// {`kind`, `id`, `item`}.
void write_json(platform::JsonWriter& w, const SearchHit& hit);
// {`source`, `kind`, `state`, then `capabilities` or `error`}.
void write_json(platform::JsonWriter& w, const SourceListing& listing);
// {`source`, `error`, `class`}.
void write_json(platform::JsonWriter& w, const SourceFailure& failure);
void write_json(platform::JsonWriter& w, const SourcePlan& plan);
void write_json(platform::JsonWriter& w, const QueryPlan& plan);
// The token's text.
void write_json(platform::JsonWriter& w, const PageToken& token);

template <typename Item>
void write_json(platform::JsonWriter& w, const Qualified<Item>& qualified) {
  w.begin_object();
  w.member("id", qualified.id);
  w.member("item", qualified.item);
  w.end_object();
}

// {`items`, `next` (null when absent), `plan`, `errors`}.
template <typename Item>
void write_json(platform::JsonWriter& w, const QueryResponse<Item>& response) {
  w.begin_object();
  w.member("items", response.items);
  w.member("next", response.next);
  w.member("plan", response.plan);
  w.member("errors", response.errors);
  w.end_object();
}

// ---- Schemas ----------------------------------------------------------------

// Each generic instance is named by its generic (`Qualified`, `QueryResponse`)
// and told apart by its row type.
platform::json_schema::TypeDef page_token_schema();
platform::json_schema::TypeDef predicate_schema();
platform::json_schema::TypeDef source_plan_schema();
platform::json_schema::TypeDef query_plan_schema();
platform::json_schema::TypeDef failure_class_schema();
platform::json_schema::TypeDef source_failure_schema();
platform::json_schema::TypeDef qualified_task_schema();
platform::json_schema::TypeDef qualified_project_schema();
platform::json_schema::TypeDef qualified_document_schema();
platform::json_schema::TypeDef qualified_label_schema();
platform::json_schema::TypeDef qualified_endpoint_schema();
platform::json_schema::TypeDef qualified_edge_schema();
platform::json_schema::TypeDef search_hit_schema();
platform::json_schema::TypeDef search_kind_schema();
platform::json_schema::TypeDef source_listing_schema();
// What `sources list` prints: an array of listings.
platform::json_schema::TypeDef source_listings_schema();
platform::json_schema::TypeDef query_response_of_qualified_task_schema();
platform::json_schema::TypeDef query_response_of_qualified_project_schema();
platform::json_schema::TypeDef query_response_of_qualified_document_schema();
platform::json_schema::TypeDef query_response_of_qualified_label_schema();
platform::json_schema::TypeDef query_response_of_qualified_edge_schema();
platform::json_schema::TypeDef query_response_of_search_hit_schema();

}  // namespace veltrax::core
