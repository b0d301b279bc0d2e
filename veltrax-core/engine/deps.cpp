/*
 * Reads the dependency edges of one item, a page per call, from the source that holds it.
 * `dependency_read` first settles what shapes the walk: the source, the fingerprint checked
 * against the token, whether the reverse direction needs a scan, and the start position. One of
 * two walks then runs, and both return the same outcome type, so collecting and merging do not
 * depend on which it was. The scan nests two paged loops, item pages outside and each item's edge
 * pages inside, sharing one request counter; an error in either ends the walk and drops the rows
 * gathered so far.
 */
#include "veltrax-core/engine/deps.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/engine/join.hpp"
#include "veltrax-core/engine/token.hpp"

namespace veltrax::core {

namespace {

constexpr std::string_view kScanningForwardEdges = "its forward edges were being scanned";

api::SourceResult<api::Page<api::DependencyEdge>> edges_of(api::TaskSource& source,
                                                           api::ItemKind kind,
                                                           const api::NativeId& id,
                                                           api::Direction direction,
                                                           const api::PageRequest& request) {
  // Any kind other than `task` is asked as a project.
  return kind == api::ItemKind::task ? source.task_dependencies(id, direction, request)
                                     : source.project_dependencies(id, direction, request);
}

// The ids of one page of every item of the kind, and the page's next cursor.
struct ItemPage {
  std::vector<api::NativeId> ids;
  std::optional<api::Cursor> next;
};

template <class Item>
api::SourceResult<ItemPage> ids_of(api::SourceResult<api::Page<Item>> page) {
  // A failed page passes its error on unchanged, so the scan reports what the source said.
  if (!page) return std::unexpected(std::move(page.error()));
  ItemPage out;
  out.ids.reserve(page->items.size());
  for (auto& item : page->items) out.ids.push_back(std::move(item.id));
  out.next = std::move(page->next);
  return out;
}

api::SourceResult<ItemPage> item_page(api::TaskSource& source, api::ItemKind kind,
                                      const api::PageRequest& request) {
  // An empty query sets no filter: the scan has to look at every item, since any of them may point
  // at the target.
  if (kind == api::ItemKind::task) return ids_of(source.query_tasks(api::TaskQuery{}, request));
  return ids_of(source.query_projects(api::ProjectQuery{}, request));
}

// Appends to `matched` every forward edge of `item` pointing at `target`,
// reading all of the item's edge pages; an edge answered twice is refused
// as any walk refuses it.
std::optional<api::SourceError> scan_forward_edges(api::TaskSource& source, api::ItemKind kind,
                                                   const api::NativeId& item,
                                                   const api::NativeId& target,
                                                   std::uint32_t page_size,
                                                   PageCounter& pages_fetched,
                                                   std::vector<api::DependencyEdge>& matched) {
  // Both checks start afresh for each item, so cursors or edges met while scanning one item are
  // not held against the next.
  CursorGuard guard(kScanningForwardEdges);
  RowsSeen seen(kScanningForwardEdges);
  std::optional<api::Cursor> cursor;
  while (true) {
    api::PageRequest request{cursor, page_size};
    guard.sent(request.cursor);
    // Counted before the request goes out, so a request that fails is counted too.
    pages_fetched.fetch_add(1);
    auto page = edges_of(source, kind, item, api::Direction::depends_on, request);
    if (!page) return std::move(page.error());
    if (auto length = check_page_length(page->items.size(), page_size); !length) {
      return std::move(length.error());
    }
    if (auto refused = guard.check(page->next, page->items.size())) return refused;
    // The id text alone: an endpoint reported qualified never names a
    // native id, even its own source's.
    for (auto& edge : page->items) {
      // Runs on every edge, not just the matching ones, and before the move below empties the edge
      // it takes the identity from.
      if (auto twice = seen.check(row_identity(edge))) return twice;
      if (edge.to.id() == target) matched.push_back(std::move(edge));
    }
    if (!page->next) return std::nullopt;
    cursor = std::move(page->next);
  }
}

}  // namespace

WalkOutcome<api::DependencyEdge> walk_direct_dependencies(
    api::TaskSource& source, api::ItemKind kind, const api::NativeId& id, api::Direction direction,
    const StartPosition& start, PageCounter& pages_fetched, std::uint32_t limit) {
  // The request size takes both the limit and the source's page size into account, so a small
  // limit need not fetch full pages.
  const std::uint32_t page_size =
      page_request_size(false, limit, source_page_size(source.capabilities()));
  PageFetch<api::DependencyEdge> fetch = [&](const api::PageRequest& request) {
    return edges_of(source, kind, id, direction, request);
  };
  return walk_pages<api::DependencyEdge>(fetch, {}, page_size, start, pages_fetched, limit);
}

WalkOutcome<api::DependencyEdge> walk_reverse_dependencies(
    api::TaskSource& source, api::ItemKind kind, const api::NativeId& id,
    const StartPosition& start, PageCounter& pages_fetched, std::uint32_t limit) {
  // The largest pages the source allows, for items and edges alike: the scan
  // costs a request per item page and at least one per item.
  const std::uint32_t page_size = source_page_size(source.capabilities());
  CursorGuard guard(kWalkingStream);
  RowsSeen seen(kWalkingStream);
  StreamFetch<api::DependencyEdge> result;
  std::optional<api::Cursor> cursor = start.cursor;
  // Applies to the first matches met after resuming and is used up there. With a skip of 2 and 5
  // matches on the resumed item page, positions 0 and 1 are dropped and 2, 3 and 4 become rows.
  std::uint32_t skip = start.skip;
  while (true) {
    api::PageRequest request{cursor, page_size};
    guard.sent(request.cursor);
    pages_fetched.fetch_add(1);
    auto items = item_page(source, kind, request);
    if (!items) return std::unexpected(std::move(items.error()));

    std::vector<api::DependencyEdge> matched;
    for (const auto& item : items->ids) {
      if (auto failed =
              scan_forward_edges(source, kind, item, id, page_size, pages_fetched, matched)) {
        return std::unexpected(std::move(*failed));
      }
    }
    // The item page is checked after its edges are scanned but before its matches become rows, so
    // a refused page adds nothing to the result.
    if (auto length = check_page_length(items->ids.size(), page_size); !length) {
      return std::unexpected(std::move(length.error()));
    }
    if (auto refused = guard.check(items->next, items->ids.size())) {
      return std::unexpected(std::move(*refused));
    }
    // An item answered twice would have its edges listed twice.
    for (const auto& item : items->ids) {
      // `seen` lives across item pages, so an item that comes back on a later page is refused as
      // well.
      if (auto twice = seen.check(RowIdentity{api::word(kind), item})) {
        return std::unexpected(std::move(*twice));
      }
    }

    for (std::uint32_t position = 0; position < matched.size(); ++position) {
      if (skip > 0) {
        --skip;
        continue;
      }
      // The row keeps the cursor that fetched its item page, not the next one, and its position
      // counts skipped matches too. Together they let a later token come back to this exact place.
      result.rows.push_back({std::move(matched[position]), request.cursor, position});
    }
    cursor = std::move(items->next);
    // Tested only once a whole item page is done, so the rows may pass the limit: with a limit of
    // 10, pages matching 4 and then 9 edges return 13 rows.
    if (!cursor || result.rows.size() >= limit) {
      result.next = std::move(cursor);
      return result;
    }
  }
}

namespace {

// The page size check c of a token compares a state's skip with. An emulated
// reverse scan's skip counts matched edges of an item page, which may reach
// or pass the source's page size, so its states are spared that check.
PageSizeLookup page_sizes(const Engine& engine, std::string_view emulated_source) {
  return [&engine, emulated_source](std::string_view name) -> std::optional<ConfiguredPageSize> {
    // No value means the source is not configured; a value holding no size means it is, but there
    // is no page size to compare the skip with.
    if (!is_configured(engine, name)) return std::nullopt;
    auto built = built_source_named(engine, name);
    if (!built || name == emulated_source) return ConfiguredPageSize{std::nullopt};
    return ConfiguredPageSize{source_page_size(built->get().source->capabilities())};
  };
}

// Whether the source answers `depended-on-by` for items of `kind` only by
// the engine's scan.
bool reverse_is_emulated(api::TaskSource& source, api::ItemKind kind) {
  const api::Capabilities capabilities = source.capabilities();
  const auto support = kind == api::ItemKind::task ? capabilities.task_dependencies
                                                   : capabilities.project_dependencies;
  return support == api::DependencySupport::forward_only;
}

using DependencyStream = ReadStream<PlacedQuery<std::monostate, std::monostate>>;

}  // namespace

std::expected<QueryResponse<QualifiedEdge>, EngineError> dependency_read(
    const Engine& engine, const DependencyReadArgs& args) {
  auto name = find_configured_source(engine, args.id.source);
  if (!name) return std::unexpected(std::move(name.error()));
  const std::vector<std::string> selection{*name};
  // The limit is not part of the fingerprint, so the next page may be asked for with another
  // limit.
  const std::string fingerprint =
      query_fingerprint(kDependenciesVerb, selection,
                        canonical_dependency_text(args.item_kind, args.id.native, args.direction));

  // Must be known before the token is checked. With a page size of 50, an item page whose items
  // match 3 edges each gives 150 matches, so a skip of 120 is valid for a scan.
  bool emulated = false;
  if (auto built = built_source_named(engine, *name);
      built && args.direction == api::Direction::depended_on_by) {
    emulated = reverse_is_emulated(*built->get().source, args.item_kind);
  }
  const api::StreamKind kinds[] = {api::StreamKind::items};
  auto resumption = check_page_token(args.page, kinds, fingerprint,
                                     page_sizes(engine, emulated ? *name : std::string_view()));
  if (!resumption) {
    return std::unexpected(EngineError(engine_error::BadPageToken{std::move(resumption.error())}));
  }

  ReadAccumulator accumulator;
  const auto handles = resolve_selected_sources(engine, accumulator.failures, selection);
  const auto start = resume_position(*resumption, *name, api::StreamKind::items);
  // With no usable source or no position to resume from, the answer is a response without edges
  // that still carries the failures, not an `EngineError`.
  if (handles.empty() || !start) {
    QueryResponse<QualifiedEdge> response;
    response.plan = finish_query_plan(std::move(accumulator.plans));
    response.errors = std::move(accumulator.failures);
    return response;
  }

  api::TaskSource& source = *handles.front().get().source;
  std::vector<DependencyStream> streams(1);
  DependencyStream& stream = streams.front();
  stream.source = *name;
  stream.handle = &source;
  stream.start = *start;
  // Only the reverse direction is recorded in the plan, as work done by the engine or by the
  // source.
  if (args.direction == api::Direction::depended_on_by) {
    set_placement(stream.query.placement, Predicate::reverse_dependencies,
                  emulated ? PredicateOutcome::emulated : PredicateOutcome::pushed_down);
  }

  std::vector<WalkOutcome<api::DependencyEdge>> outcomes;
  if (emulated) {
    outcomes.push_back(walk_reverse_dependencies(source, args.item_kind, args.id.native,
                                                 stream.start, *stream.pages_fetched, args.limit));
  } else {
    outcomes.push_back(walk_direct_dependencies(source, args.item_kind, args.id.native,
                                                args.direction, stream.start, *stream.pages_fetched,
                                                args.limit));
  }
  auto fetched = collect_outcomes(accumulator, streams, std::move(outcomes));
  std::optional<api::Owed> owed;
  // A first page has no token and so owes nothing.
  if (*resumption) owed = (*resumption)->owed;
  // The limit is passed on here as well because a scan may hand over more rows than were asked
  // for.
  return round_robin_merge(std::move(accumulator), std::move(fetched), args.limit, owed,
                           fingerprint);
}

}  // namespace veltrax::core
