/*
 * Pages through an item's dependency edges, joining GitHub's relations and the edges recorded in
 * the item's slot into one sequence. `read_dependencies` tells from the cursor which of the two it
 * is in, takes the issue node from the run's held records or from a request, and turns it into
 * edges. Position is kept only in the cursor, so each call stands alone. The held records are read
 * under the lock of `source.views.resolved_items`.
 */
#include "veltrax-github-projects/dependencies.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/reads.hpp"
#include "veltrax-github-projects/slot.hpp"
#include "veltrax-github-projects/source.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;

// GitHub accepts at most 100 for a connection's `first`. A larger limit is lowered to this rather
// than refused, and pages of recorded edges keep to it too.
constexpr std::uint32_t kDependencyPageCap = 100;

api::SourceResult<std::vector<api::DependencyEdge>> edges_recorded_in(
    const GitHubProjectsSource& source, const api::Metadata& metadata, std::string_view id,
    api::ItemKind kind) {
  api::SourceName name;
  if (auto checked = api::SourceName::create(source.name)) name = std::move(*checked);
  auto edges = api::DependencyEdge::recorded(metadata, name, kind, std::string(id), std::nullopt);
  if (!edges) return std::unexpected(SourceError::malformed(edges.error()));
  return std::move(*edges);
}

// The forward edges the item's slot records; none for a reverse read.
api::SourceResult<std::vector<api::DependencyEdge>> recorded_forward_edges(
    GitHubProjectsSource& source, const nlohmann::json& node, std::string_view id,
    api::ItemKind kind, api::Direction direction) {
  // The slot belongs to the dependent item, so it cannot tell which other items depend on this
  // one.
  if (direction == api::Direction::depended_on_by) return std::vector<api::DependencyEdge>{};
  const nlohmann::json* type_name = json_at(node, "/__typename");
  const nlohmann::json* body = json_at(node, "/body");
  // An issue node that carries a `body` key is enough, which saves resolving the item. A null body
  // is still parsed, as an absent text; only a missing key or another type falls through to
  // `resolve_item`.
  if (type_name != nullptr && *type_name == "Issue" && body != nullptr) {
    std::optional<std::string> text;
    if (body->is_string()) text = body->get<std::string>();
    auto slot = parse_metadata_slot(text);
    if (!slot) return std::unexpected(std::move(slot.error()));
    return edges_recorded_in(source, slot->metadata, id, kind);
  }
  auto record = resolve_item(source, id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::vector<api::DependencyEdge>{};
  return edges_recorded_in(source, (*record)->slot, id, kind);
}

// The node GitHub would answer, made of what this run holds of the issue:
// its whole blocked-by list and its body. None when the run holds no issue
// record with a whole list.
api::SourceResult<std::optional<nlohmann::json>> held_dependency_node(GitHubProjectsSource& source,
                                                                      std::string_view id) {
  auto records = source.views.resolved_items.lock();
  if (!records) return std::unexpected(std::move(records.error()));
  const auto held = (**records).find(std::string(id));
  if (held == (**records).end()) return std::nullopt;
  const Resolved& record = held->second;
  // Without a whole blocked-by list the record cannot stand in for GitHub's answer, since the node
  // built below declares that no page follows.
  if (record.content_kind != ContentKind::issue || !record.blocked_by) return std::nullopt;
  // The values are copied into the new node, so it stays valid after the lock on the records is
  // released.
  return nlohmann::json{
      {"__typename", "Issue"},
      {"body", record.raw_body ? nlohmann::json(*record.raw_body) : nlohmann::json(nullptr)},
      {"blockedBy",
       {{"nodes", *record.blocked_by},
        {"pageInfo", {{"hasNextPage", false}, {"endCursor", nullptr}}}}}};
}

}  // namespace

api::SourceResult<std::optional<std::uint64_t>> decode_edge_cursor(
    const std::optional<api::Cursor>& cursor, api::Direction direction) {
  // Text without the prefix is taken as GitHub's own cursor and is left for the caller to pass on
  // unchanged.
  if (!cursor || !cursor->text.starts_with(kRecordedEdgeCursorPrefix)) return std::nullopt;
  const std::string_view rest =
      std::string_view(cursor->text).substr(kRecordedEdgeCursorPrefix.size());
  if (direction == api::Direction::depended_on_by) {
    return std::unexpected(SourceError::config(
        fmt::format("{}{} resumes recorded forward edges, which a reverse dependency read never "
                    "issues; resume it in the direction that reported it",
                    kRecordedEdgeCursorPrefix, rest)));
  }
  // The offset reads as the engine's offset cursors do.
  auto offset = decode_page_cursor(std::string(rest));
  if (!offset) {
    return std::unexpected(SourceError::config(
        fmt::format("{}{} is not a recorded-edge cursor", kRecordedEdgeCursorPrefix, rest)));
  }
  return *offset;
}

api::Page<api::DependencyEdge> recorded_edge_page(const std::vector<api::DependencyEdge>& edges,
                                                  std::uint64_t offset, std::uint32_t size) {
  api::Page<api::DependencyEdge> page;
  // An offset at or past the end, as when edges were dropped between two reads, gives an empty
  // page with no cursor. It also keeps the iterator arithmetic below within the vector.
  if (offset >= edges.size()) return page;
  // A size of 0 counts as 1, or the next cursor would repeat this offset forever. With 250 edges,
  // offset 100 and size 100, `end` is 200 and the cursor ends in `:200`; the next page stops at
  // 250 and has none.
  const std::uint64_t end = std::min<std::uint64_t>(edges.size(), offset + std::max(size, 1U));
  page.items.assign(edges.begin() + static_cast<std::ptrdiff_t>(offset),
                    edges.begin() + static_cast<std::ptrdiff_t>(end));
  if (end < edges.size()) {
    page.next = api::Cursor{fmt::format("{}{}", kRecordedEdgeCursorPrefix, end)};
  }
  return page;
}

api::SourceResult<std::vector<api::DependencyEdge>> related_edges(const nlohmann::json& nodes,
                                                                  std::string_view id,
                                                                  api::ItemKind kind,
                                                                  api::Direction direction) {
  std::vector<api::DependencyEdge> edges;
  const auto item = api::DependencyEndpoint::local(std::string(id), kind);
  for (const nlohmann::json& node : nodes) {
    auto other_id = required_string_field(node, "id");
    if (!other_id) return std::unexpected(std::move(other_id.error()));
    auto other_kind = read_related_issue(node);
    if (!other_kind) return std::unexpected(std::move(other_kind.error()));
    const auto other = api::DependencyEndpoint::local(std::string(*other_id), *other_kind);
    // The dependent item comes first in an edge. If A is blocked by B, a forward read of A and a
    // reverse read of B both give {A, B}, so the same edge looks alike from either end.
    if (direction == api::Direction::depends_on) {
      edges.push_back({item, other, api::DependencyKind::blocks});
    } else {
      edges.push_back({other, item, api::DependencyKind::blocks});
    }
  }
  return edges;
}

api::SourceResult<std::vector<std::string>> related_node_ids(const nlohmann::json& nodes) {
  std::vector<std::string> ids;
  for (const nlohmann::json& node : nodes) {
    auto id = required_string_field(node, "id");
    // One node without a usable id fails the whole list, so a caller never works from a partial
    // one.
    if (!id) return std::unexpected(std::move(id.error()));
    ids.emplace_back(*id);
  }
  return ids;
}

api::SourceResult<api::Page<api::DependencyEdge>> read_dependencies(GitHubProjectsSource& source,
                                                                    std::string_view id,
                                                                    api::ItemKind kind,
                                                                    api::Direction direction,
                                                                    const api::PageRequest& page) {
  if (page.limit == 0) return std::unexpected(SourceError::config("page limit must be at least 1"));
  const std::uint32_t size = std::min(page.limit, kDependencyPageCap);
  auto offset = decode_edge_cursor(page.cursor, direction);
  if (!offset) return std::unexpected(std::move(offset.error()));
  const bool recorded_phase = offset->has_value();
  // A recorded-edge cursor means nothing to GitHub, so it is never sent as `after`.
  const std::optional<std::string> github_cursor =
      !recorded_phase && page.cursor ? std::optional(page.cursor->text) : std::nullopt;

  std::optional<nlohmann::json> node;
  if (direction == api::Direction::depends_on) {
    auto held = held_dependency_node(source, id);
    if (!held) return std::unexpected(std::move(held.error()));
    const std::size_t held_count = *held ? (**held)["blockedBy"]["nodes"].size() : 0;
    // The held node has no cursor for a remainder, so it serves a first page only when the whole
    // list fits: 30 held blockers answer a limit of 50, but a limit of 20 goes to GitHub. The
    // recorded phase needs only the body, so there the list's length does not matter. A GitHub
    // cursor is always resumed by GitHub.
    if (*held && (recorded_phase || (!page.cursor && size >= held_count))) node = std::move(*held);
  }
  if (!node) {
    const nlohmann::json variables{
        {"id", id},
        {"first", size},
        {"after", github_cursor ? nlohmann::json(*github_cursor) : nlohmann::json(nullptr)}};
    auto answer = send_checked_request(source, READ_DEPENDENCIES, variables);
    if (!answer) return std::unexpected(std::move(answer.error()));
    const nlohmann::json* answered = json_at(*answer, "/node");
    if (answered == nullptr || answered->is_null()) {
      return std::unexpected(SourceError::refused(
          fmt::format("GitHub item {} was not found or does not support dependencies", id)));
    }
    node = *answered;
  }
  auto type_name = required_string_field(*node, "__typename");
  if (!type_name) return std::unexpected(std::move(type_name.error()));
  // An item that is not an issue goes straight to its recorded edges, from offset 0 when no
  // recorded cursor was given. In the recorded phase the node's relations are ignored, as earlier
  // pages have reported them.
  if (*type_name != "Issue" || recorded_phase) {
    auto recorded = recorded_forward_edges(source, *node, id, kind, direction);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return recorded_edge_page(*recorded, offset->value_or(0), size);
  }
  const char* member = direction == api::Direction::depends_on ? "blockedBy" : "blocking";
  const nlohmann::json* connection = json_at(*node, std::string("/") + member);
  if (connection == nullptr)
    return std::unexpected(malformed_answer(DEPENDENCY_MISSING_CONNECTION));
  const nlohmann::json* nodes = json_at(*connection, "/nodes");
  if (nodes == nullptr || !nodes->is_array()) {
    return std::unexpected(malformed_answer(DEPENDENCY_NODES_NOT_ARRAY));
  }
  auto edges = related_edges(*nodes, id, kind, direction);
  if (!edges) return std::unexpected(std::move(edges.error()));
  auto next = read_page_info(*connection);
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next) {
    // A cursor that leads back to the page just read would keep a caller paging without end.
    if (auto advanced = check_cursor_advanced(github_cursor, **next); !advanced) {
      return std::unexpected(std::move(advanced.error()));
    }
    return api::Page<api::DependencyEdge>{std::move(*edges), api::Cursor{std::move(**next)}};
  }
  // Reached only on GitHub's last page. The recorded edges are not appended here, which could push
  // the page past `size`; they only decide whether a cursor to them is given. With a limit of 50,
  // 30 relations and 3 recorded edges, this page holds 30 and a cursor ending in `:0`, and the
  // next holds 3 and no cursor. A reverse read finds none recorded and ends here.
  auto recorded = recorded_forward_edges(source, *node, id, kind, direction);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  api::Page<api::DependencyEdge> answer{std::move(*edges), std::nullopt};
  if (!recorded->empty()) answer.next = api::Cursor{fmt::format("{}0", kRecordedEdgeCursorPrefix)};
  return answer;
}

}  // namespace veltrax::github
