// The end of every list read: fan-out, outcome collection and the
// round-robin merge.
//
// A read has decided its streams (one source asked for one kind of row);
// `walk_streams` runs one walk per stream, each on its own thread, and hands
// the outcomes back in stream order. `collect_outcomes` turns them into one
// plan entry per stream, one failure per failed stream and one fetched
// stream per answered one. `round_robin_merge` interleaves the fetched rows
// one per stream per turn into one page under the page limit, qualifies
// them with their source, and writes the token that resumes exactly after
// the last row taken. Nothing here depends on which source answered first.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "veltrax-core/engine/answered.hpp"
#include "veltrax-core/engine/fetch.hpp"
#include "veltrax-core/engine/result.hpp"
#include "veltrax-core/engine/token.hpp"
#include "veltrax-core/plan.hpp"
#include "veltrax-plugin-api/page_token.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core {

// The plan entries and failures one read gathers until its response;
// resolution, planning, collection and the merge only append to them.
struct ReadAccumulator {
  std::vector<SourcePlan> plans;
  std::vector<SourceFailure> failures;
};

// One stream of a read: its source, its kind, what it is asked, where it
// starts, and the count of pages its walk requests.
template <class Query>
struct ReadStream {
  std::string source;
  api::TaskSource* handle = nullptr;
  api::StreamKind kind = api::StreamKind::items;
  Query query;
  StartPosition start;
  std::unique_ptr<PageCounter> pages_fetched = std::make_unique<PageCounter>(0);
};

// One answered stream as the merge takes it.
template <class Row>
struct FetchedStream {
  std::string source;
  api::StreamKind stream = api::StreamKind::items;
  std::vector<StreamRow<Row>> rows;
  std::optional<api::Cursor> next;
};

// The placement a stream's plan entry records.
inline const Placement& placement_of(const std::monostate&) {
  static const Placement kNone;
  return kNone;
}
template <class Pushed, class Local>
const Placement& placement_of(const PlacedQuery<Pushed, Local>& query) {
  return query.placement;
}
inline const Placement& placement_of(const PlacedSearch& query) {
  return query.placement();
}

// Runs `walk` once per stream, each on its own thread, all at once, and
// gives the outcomes in stream order whatever order they finished in.
template <class Query, class Walk>
auto walk_streams(const std::vector<ReadStream<Query>>& streams, std::uint32_t budget, Walk walk)
    -> std::vector<decltype(walk(streams.front(), budget))> {
  using Outcome = decltype(walk(streams.front(), budget));
  std::vector<std::future<Outcome>> running;
  running.reserve(streams.size());
  for (const ReadStream<Query>& stream : streams) {
    running.push_back(
        std::async(std::launch::async, [&walk, &stream, budget] { return walk(stream, budget); }));
  }
  std::vector<Outcome> outcomes;
  outcomes.reserve(running.size());
  for (std::future<Outcome>& future : running) outcomes.push_back(future.get());
  return outcomes;
}

// One plan entry per stream (answered or not), then a failure for each
// failed stream and a fetched stream for each answered one.
template <class Query, class Row>
std::vector<FetchedStream<Row>> collect_outcomes(ReadAccumulator& accumulator,
                                                 const std::vector<ReadStream<Query>>& streams,
                                                 std::vector<WalkOutcome<Row>> outcomes) {
  std::vector<FetchedStream<Row>> fetched;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const ReadStream<Query>& stream = streams[i];
    accumulator.plans.push_back(build_source_plan(
        stream.source, *stream.handle, placement_of(stream.query), stream.pages_fetched->load()));
    if (!outcomes[i]) {
      accumulator.failures.push_back({stream.source, std::move(outcomes[i].error())});
      continue;
    }
    fetched.push_back(
        {stream.source, stream.kind, std::move(outcomes[i]->rows), std::move(outcomes[i]->next)});
  }
  return fetched;
}

// ---- Qualifying rows ------------------------------------------------------------

// A bare endpoint belongs to the reporting source; a qualified one keeps the
// source it names.
QualifiedEndpoint qualify_dependency_endpoint(std::string_view source,
                                              const api::DependencyEndpoint& endpoint);

Qualified<api::Task> qualify_row(const std::string& source, api::Task row);
Qualified<api::Project> qualify_row(const std::string& source, api::Project row);
Qualified<api::Document> qualify_row(const std::string& source, api::Document row);
Qualified<api::Label> qualify_row(const std::string& source, api::Label row);
SearchHit qualify_row(const std::string& source, SearchRow row);
QualifiedEdge qualify_row(const std::string& source, api::DependencyEdge row);

// ---- The merge --------------------------------------------------------------------

namespace detail {

api::SourceName state_source(const std::string& name);

}  // namespace detail

// The first `limit` rows of the interleaving start stream row 0, next stream
// row 0, ..., start stream row 1, ... (streams out of rows passed over),
// starting at the stream `owed` names (else the first), and the token that
// resumes that same interleaving after the last row taken.
template <class Row>
auto round_robin_merge(ReadAccumulator accumulator, std::vector<FetchedStream<Row>> streams,
                       std::uint32_t limit, const std::optional<api::Owed>& owed,
                       std::string_view fingerprint)
    -> QueryResponse<decltype(qualify_row(std::string(), std::declval<Row>()))> {
  using Item = decltype(qualify_row(std::string(), std::declval<Row>()));
  const std::size_t n = streams.size();
  std::size_t start = 0;
  if (owed) {
    for (std::size_t i = 0; i < n; ++i) {
      if (streams[i].source == owed->source.str() && streams[i].stream == owed->stream) {
        start = i;
        break;
      }
    }
  }
  std::vector<std::size_t> taken(n, 0);
  std::vector<std::pair<std::size_t, Row*>> page;  // stream index and row, in page order
  std::optional<std::size_t> stopping;
  for (std::size_t sweep = 0; !stopping; ++sweep) {
    bool took = false;
    for (std::size_t k = 0; k < n && !stopping; ++k) {
      std::size_t j = (start + k) % n;
      if (streams[j].rows.size() <= sweep) continue;
      if (page.size() >= limit) {
        stopping = j;
        break;
      }
      if (taken[j] != sweep) throw std::logic_error("a round-robin takes each row once");
      page.emplace_back(j, &streams[j].rows[sweep].row);
      ++taken[j];
      took = true;
    }
    if (!took) break;
  }

  std::vector<api::StreamState> states;
  for (std::size_t j = 0; j < n; ++j) {
    FetchedStream<Row>& stream = streams[j];
    if (taken[j] < stream.rows.size()) {
      const StreamRow<Row>& first = stream.rows[taken[j]];
      states.push_back(
          {detail::state_source(stream.source), stream.stream, first.page_cursor, first.position});
    } else if (stream.next) {
      states.push_back({detail::state_source(stream.source), stream.stream, stream.next, 0});
    }
  }

  QueryResponse<Item> response;
  response.items.reserve(page.size());
  for (auto& [j, row] : page)
    response.items.push_back(qualify_row(streams[j].source, std::move(*row)));
  if (!states.empty()) {
    std::optional<api::Owed> next_owed;
    if (stopping) {
      next_owed =
          api::Owed{detail::state_source(streams[*stopping].source), streams[*stopping].stream};
    }
    response.next = PageToken{encode_page_token(fingerprint, next_owed, states)};
  }
  response.plan = finish_query_plan(std::move(accumulator.plans));
  response.errors = std::move(accumulator.failures);
  return response;
}

// The response of a read of one item: one plan entry (one page), the
// source's failure if it failed, the item under `id` if it was found.
template <class Row>
auto collect_single_outcome(ReadAccumulator accumulator, std::string_view source,
                            api::TaskSource& handle, api::SourceResult<std::optional<Row>> outcome,
                            const GlobalId& id)
    -> QueryResponse<decltype(qualify_row(std::string(), std::declval<Row>()))> {
  using Item = decltype(qualify_row(std::string(), std::declval<Row>()));
  accumulator.plans.push_back(build_source_plan(source, handle, Placement{}, 1));
  QueryResponse<Item> response;
  if (!outcome) {
    accumulator.failures.push_back({std::string(source), std::move(outcome.error())});
  } else if (*outcome) {
    // Found under the name it answers with, whichever of its names it was
    // asked by.
    auto own = answered_id(id, **outcome);
    if (!own) {
      accumulator.failures.push_back({std::string(source), std::move(own.error())});
    } else {
      Item item = qualify_row(id.source, std::move(**outcome));
      item.id = std::move(*own);
      response.items.push_back(std::move(item));
    }
  }
  response.plan = finish_query_plan(std::move(accumulator.plans));
  response.errors = std::move(accumulator.failures);
  return response;
}

}  // namespace veltrax::core
