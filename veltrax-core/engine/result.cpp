/*
 * Writes the engine's result records as JSON and supplies the words for its enums. Each record
 * opens an object, writes its members in a fixed order and closes it, while enums and page tokens
 * become plain strings. Nested records are handed to `w.member`, so a query plan leads on to its
 * source plans and their predicates. A failure's class is stored nowhere: it is worked out from
 * the error whenever it is asked for.
 */
#include "veltrax-core/engine/result.hpp"

#include "veltrax-plugin-api/json_read.hpp"

namespace veltrax::core {

std::string_view word(SearchKind kind) {
  return api::word_of(kSearchKindWords, kind);
}

std::string_view word(FailureClass value) {
  return api::word_of(kFailureClassWords, value);
}

std::string_view word(Predicate value) {
  return api::word_of(kPredicateWords, value);
}

// Only these two kinds count as worth repeating. The `default` also takes in any kind added to
// `SourceErrorKind` later, which becomes `refused` until it is listed here.
FailureClass failure_class_of(const api::SourceError& error) {
  switch (error.kind) {
    case api::SourceErrorKind::rate_limited:
    case api::SourceErrorKind::unavailable:
      return FailureClass::transient;
    default:
      return FailureClass::refused;
  }
}

const GlobalId& SearchHit::id() const {
  // The explicit return type keeps this a reference into `hit`. Without it the lambda would return
  // a copy, and the caller would get a reference to a dead temporary.
  return std::visit([](const auto& qualified) -> const GlobalId& { return qualified.id; }, hit);
}

void write_json(platform::JsonWriter& w, SearchKind kind) {
  w.string(word(kind));
}

void write_json(platform::JsonWriter& w, FailureClass value) {
  w.string(word(value));
}

void write_json(platform::JsonWriter& w, Predicate value) {
  w.string(word(value));
}

void write_json(platform::JsonWriter& w, const QualifiedEndpoint& endpoint) {
  w.begin_object();
  w.member("id", endpoint.id);
  w.member("kind", endpoint.kind);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const QualifiedEdge& edge) {
  w.begin_object();
  w.member("from", edge.from);
  w.member("to", edge.to);
  w.member("kind", edge.kind);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const SearchHit& hit) {
  w.begin_object();
  std::visit(
      [&w]<typename Item>(const Qualified<Item>& qualified) {
        // Anything that is not a task is written as `project`, which holds while the variant has
        // exactly these two alternatives. A third would need its own word here and in
        // `SearchHit::kind`.
        w.member("kind", std::is_same_v<Item, api::Task> ? "task" : "project");
        w.member("id", qualified.id);
        w.member("item", qualified.item);
      },
      hit.hit);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const SourceListing& listing) {
  w.begin_object();
  w.member("source", listing.source);
  w.member("kind", listing.kind);
  if (const auto* available = std::get_if<SourceListing::Available>(&listing.state)) {
    w.member("state", "available");
    w.member("capabilities", available->capabilities);
  } else {
    // With two alternatives, a failed `get_if` leaves only `Unavailable`; a third state would make
    // this `std::get` throw.
    w.member("state", "unavailable");
    w.member("error", std::get<SourceListing::Unavailable>(listing.state).error);
  }
  w.end_object();
}

void write_json(platform::JsonWriter& w, const SourceFailure& failure) {
  w.begin_object();
  w.member("source", failure.source);
  w.member("error", failure.error);
  w.member("class", failure.failure_class());
  w.end_object();
}

void write_json(platform::JsonWriter& w, const SourcePlan& plan) {
  w.begin_object();
  w.member("source", plan.source);
  w.member("kind", plan.kind);
  w.member("pushed_down", plan.pushed_down);
  w.member("applied_locally", plan.applied_locally);
  w.member("emulated", plan.emulated);
  w.member("unavailable", plan.unavailable);
  w.member("pages_fetched", plan.pages_fetched);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const QueryPlan& plan) {
  w.begin_object();
  w.member("per_source", plan.per_source);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const PageToken& token) {
  w.string(token.text);
}

}  // namespace veltrax::core
