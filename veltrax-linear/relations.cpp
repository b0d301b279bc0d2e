#include "veltrax-linear/relations.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-linear/documents.hpp"
#include "veltrax-linear/fields.hpp"
#include "veltrax-linear/guards.hpp"
#include "veltrax-linear/nodes.hpp"
#include "veltrax-linear/reads.hpp"
#include "veltrax-linear/source.hpp"
#include "veltrax-linear/transport.hpp"

namespace veltrax::linear {

namespace {

using api::SourceError;

constexpr std::uint32_t kRelationPageCap = 100;

// The names of everything that differs between task and project relations.
struct RelationNames {
  std::string_view root;
  std::string_view query;
  std::string_view related_member;
  std::string_view create_document;
  MutationName create;
  std::string_view created_member;
  std::string_view delete_document;
  MutationName remove;
};

const RelationNames& relation_names(api::ItemKind kind) {
  static const RelationNames task{"issue",
                                  issue_relations_query,
                                  "relatedIssue",
                                  issue_relation_create_mutation,
                                  MutationName::issue_relation_create,
                                  "issueRelation",
                                  issue_relation_delete_mutation,
                                  MutationName::issue_relation_delete};
  static const RelationNames project{"project",
                                     project_relations_query,
                                     "relatedProject",
                                     project_relation_create_mutation,
                                     MutationName::project_relation_create,
                                     "projectRelation",
                                     project_relation_delete_mutation,
                                     MutationName::project_relation_delete};
  return kind == api::ItemKind::task ? task : project;
}

const nlohmann::json* relation_member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

nlohmann::json relation_query_variables(const api::NativeId& id, std::uint32_t first,
                                        const std::optional<std::string>& after) {
  return {{"id", id},
          {"first", first},
          {"after", after ? nlohmann::json(*after) : nlohmann::json(nullptr)}};
}

// The edges recorded in the slot of the answer's item, from the item.
SourceResult<std::vector<api::DependencyEdge>> recorded_dependency_edges(
    const nlohmann::json& data, api::ItemKind kind, const api::NativeId& id,
    std::string_view source_name) {
  auto endpoints = read_slot_depends_on(data, kind, id, source_name);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  std::vector<api::DependencyEdge> edges;
  edges.reserve(endpoints->size());
  for (api::DependencyEndpoint& to : *endpoints) {
    edges.push_back(
        {api::DependencyEndpoint::local(id, kind), std::move(to), api::DependencyKind::blocks});
  }
  return edges;
}

// The offset of a recorded-edge cursor: decimal digits, a leading `+` allowed.
std::optional<std::uint64_t> recorded_edge_offset(std::string_view rest) {
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t offset = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), offset);
  if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return offset;
}

std::string recorded_edge_cursor(std::uint64_t offset) {
  return fmt::format("{}{}", kRecordedEdgeCursorPrefix, offset);
}

SourceResult<api::Page<api::DependencyEdge>> recorded_edge_page(
    const LinearSource& source, api::ItemKind kind, const api::NativeId& id,
    api::Direction direction, std::string_view rest, std::uint32_t size) {
  if (direction == api::Direction::depended_on_by) {
    return std::unexpected(SourceError::malformed(
        fmt::format("{}{} resumes recorded forward edges, which a reverse dependency read never "
                    "issues; resume it in the direction that reported it",
                    kRecordedEdgeCursorPrefix, rest)));
  }
  const auto offset = recorded_edge_offset(rest);
  if (!offset) {
    return std::unexpected(SourceError::malformed(
        fmt::format("{}{} is not a recorded-edge cursor", kRecordedEdgeCursorPrefix, rest)));
  }
  // Only the description is read; one relation is the least Linear takes.
  auto data = linear_request(source, relation_names(kind).query,
                             relation_query_variables(id, 1, std::nullopt));
  if (!data) return std::unexpected(std::move(data.error()));
  auto recorded = recorded_dependency_edges(*data, kind, id, source.name());
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  api::Page<api::DependencyEdge> page;
  const std::uint64_t total = recorded->size();
  if (*offset >= total) return page;
  const std::uint64_t end = std::min<std::uint64_t>(total, *offset + size);
  page.items.assign(
      std::make_move_iterator(recorded->begin() + static_cast<std::ptrdiff_t>(*offset)),
      std::make_move_iterator(recorded->begin() + static_cast<std::ptrdiff_t>(end)));
  if (end < total) page.next = api::Cursor{recorded_edge_cursor(end)};
  return page;
}

// One relation of the item's `relations` list, as a sync needs it.
struct HeldRelation {
  std::string id;
  std::string type;
  // The related item, for the types this source writes.
  std::string related;
};

bool is_written_type(api::ItemKind kind, std::string_view type) {
  if (kind == api::ItemKind::project) return type == "dependency";
  return type == "blocks" || type == "related";
}

std::string_view relation_type_word(api::ItemKind kind, api::DependencyKind edge) {
  if (kind == api::ItemKind::project) return "dependency";
  return edge == api::DependencyKind::related ? "related" : "blocks";
}

// Reads one `relations` connection into `held`; answers its next cursor.
SourceResult<std::optional<std::string>> read_held_relations(const nlohmann::json& connection,
                                                             api::ItemKind kind,
                                                             std::vector<HeldRelation>& held) {
  const nlohmann::json* nodes = relation_member(connection, "nodes");
  if (nodes == nullptr || !nodes->is_array()) {
    return std::unexpected(SourceError::malformed("missing relations.nodes"));
  }
  for (const nlohmann::json& node : *nodes) {
    auto id = required_backend_id(node, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    const nlohmann::json* type = relation_member(node, "type");
    if (type == nullptr || !type->is_string()) {
      return std::unexpected(SourceError::malformed("missing relation type"));
    }
    HeldRelation relation{std::string(*id), type->get<std::string>(), {}};
    if (is_written_type(kind, relation.type)) {
      const nlohmann::json* other = relation_member(node, relation_names(kind).related_member);
      const nlohmann::json* other_id = other == nullptr ? nullptr : relation_member(*other, "id");
      if (other_id == nullptr || !other_id->is_string()) {
        return std::unexpected(SourceError::malformed("missing related id"));
      }
      relation.related = other_id->get<std::string>();
    }
    held.push_back(std::move(relation));
  }
  return read_next_cursor(connection);
}

// Every relation of the item's `relations` list, from the given first page
// (none: fetch it) on.
SourceResult<std::vector<HeldRelation>> read_all_held_relations(const LinearSource& source,
                                                                api::ItemKind kind,
                                                                const api::NativeId& id,
                                                                const nlohmann::json* first) {
  std::vector<HeldRelation> held;
  LinearWalkGuard guard(fmt::format("the relations of {}", id));
  std::optional<std::string> after;
  bool given = first != nullptr;
  while (true) {
    guard.sent(after);
    nlohmann::json data;
    const nlohmann::json* connection = first;
    if (!given) {
      auto answer = linear_request(source, relation_names(kind).query,
                                   relation_query_variables(id, kRelationPageCap, after));
      if (!answer) return std::unexpected(std::move(answer.error()));
      data = std::move(*answer);
      const nlohmann::json* item = relation_member(data, relation_names(kind).root);
      if (item == nullptr) return std::unexpected(SourceError::malformed("missing relation item"));
      connection = relation_member(*item, "relations");
      if (connection == nullptr)
        return std::unexpected(SourceError::malformed("missing relations"));
    }
    given = false;
    auto next = read_held_relations(*connection, kind, held);
    if (!next) return std::unexpected(std::move(next.error()));
    if (auto checked = guard.answered(*next); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    if (!*next) return held;
    after = std::move(*next);
  }
}

SourceResult<void> create_relation(const LinearSource& source, api::ItemKind kind,
                                   const api::NativeId& id, const std::string& related,
                                   std::string_view type) {
  const RelationNames& names = relation_names(kind);
  nlohmann::json input;
  if (kind == api::ItemKind::task) {
    input = {{"issueId", id}, {"relatedIssueId", related}, {"type", type}};
  } else {
    input = {{"projectId", id},
             {"relatedProjectId", related},
             {"type", type},
             {"anchorType", "start"},
             {"relatedAnchorType", "end"}};
  }
  auto data = linear_request(source, names.create_document, {{"input", std::move(input)}});
  if (!data) return std::unexpected(std::move(data.error()));
  auto payload = check_mutation_success(*data, names.create);
  if (!payload) return std::unexpected(std::move(payload.error()));
  const nlohmann::json* created = relation_member(**payload, names.created_member);
  if (created == nullptr || created->is_null()) {
    return std::unexpected(
        SourceError::malformed(fmt::format("missing {} relation", mutation_field(names.create))));
  }
  if (auto created_id = required_backend_id(*created, "id"); !created_id) {
    return std::unexpected(std::move(created_id.error()));
  }
  return {};
}

SourceResult<void> delete_relation(const LinearSource& source, api::ItemKind kind,
                                   const std::string& relation) {
  const RelationNames& names = relation_names(kind);
  auto data = linear_request(source, names.delete_document, {{"id", relation}});
  if (!data) return std::unexpected(std::move(data.error()));
  if (auto payload = check_mutation_success(*data, names.remove); !payload) {
    return std::unexpected(std::move(payload.error()));
  }
  return {};
}

}  // namespace

SourceResult<api::Page<api::DependencyEdge>> read_dependency_page(const LinearSource& source,
                                                                  api::ItemKind kind,
                                                                  const api::NativeId& id,
                                                                  api::Direction direction,
                                                                  const api::PageRequest& page) {
  const std::uint32_t size = std::clamp<std::uint32_t>(page.limit, 1, kRelationPageCap);
  std::optional<std::string> after;
  if (page.cursor) {
    const std::string_view cursor = page.cursor->text;
    if (cursor.starts_with(kRecordedEdgeCursorPrefix)) {
      return recorded_edge_page(source, kind, id, direction,
                                cursor.substr(kRecordedEdgeCursorPrefix.size()), size);
    }
    after = page.cursor->text;
  }
  auto data =
      linear_request(source, relation_names(kind).query, relation_query_variables(id, size, after));
  if (!data) return std::unexpected(std::move(data.error()));
  const bool forward = direction == api::Direction::depends_on;
  auto read = read_relation_page(*data, kind, id, !forward);
  if (!read) return std::unexpected(std::move(read.error()));
  if (forward && !read->next) {
    auto recorded = recorded_dependency_edges(*data, kind, id, source.name());
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (!recorded->empty()) read->next = api::Cursor{recorded_edge_cursor(0)};
  }
  return read;
}

SourceResult<std::vector<api::DependencyEdge>> collect_dependency_edges(const LinearSource& source,
                                                                        api::ItemKind kind,
                                                                        const api::NativeId& id) {
  std::vector<api::DependencyEdge> edges;
  LinearWalkGuard guard(fmt::format("the dependencies of {}", id));
  api::PageRequest request;
  request.limit = kRelationPageCap;
  while (true) {
    guard.sent(request.cursor ? std::optional(request.cursor->text) : std::nullopt);
    auto page = read_dependency_page(source, kind, id, api::Direction::depends_on, request);
    if (!page) return std::unexpected(std::move(page.error()));
    std::move(page->items.begin(), page->items.end(), std::back_inserter(edges));
    const auto next = page->next ? std::optional(page->next->text) : std::nullopt;
    if (auto checked = guard.answered(next); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    if (!page->next) return edges;
    request.cursor = std::move(page->next);
  }
}

SourceResult<void> sync_item_relations(const LinearSource& source, api::ItemKind kind,
                                       const api::NativeId& id, HeldRelations held,
                                       const std::vector<api::DependencyEdge>& edges) {
  // Every edge is judged before anything is sent.
  struct Wanted {
    std::string related;
    std::string_view type;
    bool held = false;
  };
  std::vector<Wanted> wanted;
  for (const api::DependencyEdge& edge : edges) {
    if (edge.to.kind() != kind) continue;
    auto related = own_relation_id(edge.to.id(), source.name());
    if (!related) continue;
    if (kind == api::ItemKind::project && edge.kind == api::DependencyKind::related) {
      return std::unexpected(refuse_unordered_project_relation(source, id, edge.to.id()));
    }
    const std::string_view type = relation_type_word(kind, edge.kind);
    const bool repeated = std::ranges::any_of(
        wanted, [&](const Wanted& w) { return w.related == *related && w.type == type; });
    if (!repeated) wanted.push_back({std::move(*related), type});
  }

  std::vector<HeldRelation> relations;
  if (held.mode != HeldRelations::Mode::none) {
    const nlohmann::json* first = held.mode == HeldRelations::Mode::given &&
                                          held.connection != nullptr && !held.connection->is_null()
                                      ? held.connection
                                      : nullptr;
    auto read = read_all_held_relations(source, kind, id, first);
    if (!read) return std::unexpected(std::move(read.error()));
    relations = std::move(*read);
  }

  std::vector<const HeldRelation*> unwanted;
  for (const HeldRelation& relation : relations) {
    if (!is_written_type(kind, relation.type)) continue;
    const auto match = std::ranges::find_if(wanted, [&](const Wanted& w) {
      return !w.held && w.related == relation.related && w.type == relation.type;
    });
    if (match == wanted.end()) {
      unwanted.push_back(&relation);
    } else {
      match->held = true;
    }
  }
  // Creates first: a failure among them leaves every held relation in place.
  for (const Wanted& w : wanted) {
    if (w.held) continue;
    if (auto created = create_relation(source, kind, id, w.related, w.type); !created) {
      return created;
    }
  }
  for (const HeldRelation* relation : unwanted) {
    if (auto deleted = delete_relation(source, kind, relation->id); !deleted) return deleted;
  }
  return {};
}

}  // namespace veltrax::linear

namespace veltrax::linear {

SourceResult<api::Page<api::DependencyEdge>> LinearSource::task_dependencies(
    const api::NativeId& id, api::Direction direction, const api::PageRequest& page) {
  return read_dependency_page(*this, api::ItemKind::task, id, direction, page);
}

SourceResult<api::Page<api::DependencyEdge>> LinearSource::project_dependencies(
    const api::NativeId& id, api::Direction direction, const api::PageRequest& page) {
  return read_dependency_page(*this, api::ItemKind::project, id, direction, page);
}

}  // namespace veltrax::linear
