/*
 * Reads and syncs the dependency edges of Linear tasks and projects with one set of functions,
 * where relation_names supplies the queries, mutations and member names that differ by kind. A
 * page read keeps no state between calls: the cursor's prefix alone tells which phase to resume,
 * and each phase hands out the cursor that starts the next. Collecting all edges is a guarded loop
 * over that page read. A sync takes its own walk over the relations, matches them against the
 * wanted edges, then sends creates before deletes. The LinearSource methods at the end check the
 * project scope on a first page and then delegate to the page read.
 */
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

// Upper bound of relations asked for per side in one request. Page limits are clamped to it, and
// full walks ask for exactly this many.
constexpr std::uint32_t kRelationPageCap = 100;

// The names of everything that differs between task and project relations.
struct RelationNames {
  // Member of the answer's data that holds the item itself.
  std::string_view root;
  std::string_view query;
  // The two ends of a relation node: the related member is read when the item is the subject, the
  // subject member when the relation was found on the item's inverse side.
  std::string_view related_member;
  std::string_view subject_member;
  std::string_view create_document;
  MutationName create;
  // Member of the create mutation's payload that holds the new relation; create_relation insists
  // that it is there.
  std::string_view created_member;
  std::string_view delete_document;
  MutationName remove;
};

// Both tables are function statics, so the returned reference stays valid for callers that hold it
// through a whole walk. Every kind other than task gets the project names.
const RelationNames& relation_names(api::ItemKind kind) {
  static const RelationNames task{.root = "issue",
                                  .query = issue_relations_query,
                                  .related_member = "relatedIssue",
                                  .subject_member = "issue",
                                  .create_document = issue_relation_create_mutation,
                                  .create = MutationName::issue_relation_create,
                                  .created_member = "issueRelation",
                                  .delete_document = issue_relation_delete_mutation,
                                  .remove = MutationName::issue_relation_delete};
  static const RelationNames project{.root = "project",
                                     .query = project_relations_query,
                                     .related_member = "relatedProject",
                                     .subject_member = "project",
                                     .create_document = project_relation_create_mutation,
                                     .create = MutationName::project_relation_create,
                                     .created_member = "projectRelation",
                                     .delete_document = project_relation_delete_mutation,
                                     .remove = MutationName::project_relation_delete};
  return kind == api::ItemKind::task ? task : project;
}

// Answers nullptr for a missing member and also when the value is no object, so lookups can be
// chained on unchecked input. A member that is present but null gives a pointer to a JSON null,
// which callers must test for themselves. The pointer leads into the object and lives no longer
// than it.
const nlohmann::json* relation_member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// No cursor becomes an explicit JSON null, which asks for that side from its start.
nlohmann::json optional_cursor(const std::optional<std::string>& cursor) {
  return cursor ? nlohmann::json(*cursor) : nlohmann::json(nullptr);
}

// Each side of the item's relations pages on its own cursor: one side's
// cursor is no position in the other.
nlohmann::json relation_query_variables(const api::NativeId& id, std::uint32_t first,
                                        const std::optional<std::string>& after,
                                        const std::optional<std::string>& inverse_after) {
  return {{"id", id},
          {"first", first},
          {"after", optional_cursor(after)},
          {"inverseAfter", optional_cursor(inverse_after)}};
}

// Serves both as the key looked up in the answered item and as the word in error messages, so it
// must match the connection names of the query.
std::string_view side_name(bool inverse) {
  return inverse ? "inverseRelations" : "relations";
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
    // The slot yields endpoints without an edge kind, so every recorded edge is reported as
    // `blocks`.
    edges.push_back(
        {api::DependencyEndpoint::local(id, kind), std::move(to), api::DependencyKind::blocks});
  }
  return edges;
}

// The offset of a recorded-edge cursor: decimal digits, a leading `+` allowed.
std::optional<std::uint64_t> recorded_edge_offset(std::string_view rest) {
  // std::from_chars takes no plus sign, so one is dropped here. A second one, as in "++5", still
  // fails to parse.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t offset = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), offset);
  // Both tests are needed: "12x" parses as 12 without an error but stops before the end, while a
  // number too large for 64 bits reports an error. Each gives no offset.
  if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return offset;
}

// The inverse of recorded_edge_offset once the prefix is cut off: 40 gives
// "veltrax.depends_on:40", which reads back as 40.
std::string recorded_edge_cursor(std::uint64_t offset) {
  return fmt::format("{}{}", kRecordedEdgeCursorPrefix, offset);
}

// Pages through the recorded edges by position, `rest` being the cursor without its prefix. The
// slot is read afresh for each page, so an offset counts in the list as it stands at that moment.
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
                             relation_query_variables(id, 1, std::nullopt, std::nullopt));
  if (!data) return std::unexpected(std::move(data.error()));
  auto recorded = recorded_dependency_edges(*data, kind, id, source.name());
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  api::Page<api::DependencyEdge> page;
  const std::uint64_t total = recorded->size();
  // An offset at or past the end gives an empty last page, not an error. It also keeps the
  // subtraction-free sum below from overflowing, since the offset is now smaller than the length
  // of a list in memory.
  if (*offset >= total) return page;
  const std::uint64_t end = std::min<std::uint64_t>(total, *offset + size);
  page.items.assign(
      std::make_move_iterator(recorded->begin() + static_cast<std::ptrdiff_t>(*offset)),
      std::make_move_iterator(recorded->begin() + static_cast<std::ptrdiff_t>(end)));
  // With 250 edges and a size of 100, offset 100 answers items 100 to 199 and a cursor at 200;
  // offset 200 answers the last 50 and no cursor, which ends the read.
  if (end < total) page.next = api::Cursor{recorded_edge_cursor(end)};
  return page;
}

// One relation that makes the item depend on another, as a sync needs it.
struct HeldRelation {
  std::string id;
  std::string type;
  // The item the relation makes this one depend on.
  std::string other;
};

// The type a wanted edge is created with and compared by. A project has one word for every edge
// kind, so a `related` edge would turn into an ordering here; sync_item_relations refuses such an
// edge before it asks for the word.
std::string_view relation_type_word(api::ItemKind kind, api::DependencyKind edge) {
  if (kind == api::ItemKind::project) return "dependency";
  return edge == api::DependencyKind::related ? "related" : "blocks";
}

// Reads one side of the item's relations, keeping in `held` those that make
// the item depend on another; answers the side's next cursor.
SourceResult<std::optional<std::string>> read_held_relations(const nlohmann::json& connection,
                                                             api::ItemKind kind, bool inverse,
                                                             std::vector<HeldRelation>& held) {
  const nlohmann::json* nodes = relation_member(connection, "nodes");
  if (nodes == nullptr || !nodes->is_array()) {
    return std::unexpected(
        SourceError::malformed(fmt::format("missing {}.nodes", side_name(inverse))));
  }
  const RelationNames& names = relation_names(kind);
  for (const nlohmann::json& node : *nodes) {
    // The id and type are demanded of every node, even one that is skipped afterwards. Passing
    // over an unreadable node would let a sync take a held relation for a missing one and create
    // it again.
    auto id = required_backend_id(node, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    const nlohmann::json* type = relation_member(node, "type");
    if (type == nullptr || !type->is_string()) {
      return std::unexpected(SourceError::malformed("missing relation type"));
    }
    const auto meaning = relation_meaning(kind, type->get_ref<const std::string&>());
    // Another type, or a relation that makes the other item depend on this one.
    if (!meaning || inverse == meaning->subject_depends) continue;
    const nlohmann::json* other =
        relation_member(node, inverse ? names.subject_member : names.related_member);
    const nlohmann::json* other_id = other == nullptr ? nullptr : relation_member(*other, "id");
    if (other_id == nullptr || !other_id->is_string()) {
      return std::unexpected(SourceError::malformed("missing related id"));
    }
    // The strings are copied because the answer they come from is gone after the round that read
    // it.
    held.push_back({std::string(*id), type->get<std::string>(), other_id->get<std::string>()});
  }
  return read_next_cursor(connection);
}

// Every relation that makes the item depend on another, from the given
// answered item (none: fetch it) on. A task's sit on both sides of it (the
// `blocks` relations naming it as the related issue, the `related` ones it
// made); a project's only among the relations it made.
SourceResult<std::vector<HeldRelation>> read_all_held_relations(const LinearSource& source,
                                                                api::ItemKind kind,
                                                                const api::NativeId& id,
                                                                const nlohmann::json* given) {
  struct Side {
    bool inverse;
    LinearWalkGuard guard;
    std::optional<std::string> after;
    bool pending = true;
  };
  // Each side has a guard of its own, as their cursors are unrelated and must not count as repeats
  // of each other.
  std::vector<Side> sides;
  sides.push_back({false, LinearWalkGuard(fmt::format("the relations of {}", id)), {}, true});
  if (kind == api::ItemKind::task) {
    sides.push_back({true, LinearWalkGuard(fmt::format("the relations naming {}", id)), {}, true});
  }
  const auto pending = [&] { return std::ranges::any_of(sides, &Side::pending); };
  std::vector<HeldRelation> held;
  const RelationNames& names = relation_names(kind);
  while (pending()) {
    nlohmann::json data;
    const nlohmann::json* item = given;
    // The guard has to know the cursor a page is asked with before it judges the page's next
    // cursor, so this comes ahead of the request and of `answered`.
    for (Side& side : sides) {
      if (side.pending) side.guard.sent(side.after);
    }
    if (given == nullptr) {
      std::optional<std::string> after;
      std::optional<std::string> inverse_after;
      for (const Side& side : sides) {
        // A finished side keeps a null cursor here. The query covers both sides regardless, so
        // that side is answered again from its start.
        if (side.pending) (side.inverse ? inverse_after : after) = side.after;
      }
      auto answer =
          linear_request(source, names.query,
                         relation_query_variables(id, kRelationPageCap, after, inverse_after));
      if (!answer) return std::unexpected(std::move(answer.error()));
      data = std::move(*answer);
      item = relation_member(data, names.root);
      if (item == nullptr) return std::unexpected(SourceError::malformed("missing relation item"));
    }
    for (Side& side : sides) {
      // Leaves out the repeated answer of a finished side; reading it would add its relations to
      // `held` a second time.
      if (!side.pending) continue;
      const nlohmann::json* connection = relation_member(*item, side_name(side.inverse));
      if (given != nullptr && (connection == nullptr || connection->is_null())) {
        continue;  // Not given: read from its start below.
      }
      // In a fetched answer a missing side is an error, unlike in a given item: waiting for it
      // would repeat the same request.
      if (connection == nullptr) {
        return std::unexpected(
            SourceError::malformed(fmt::format("missing {}", side_name(side.inverse))));
      }
      auto next = read_held_relations(*connection, kind, side.inverse, held);
      if (!next) return std::unexpected(std::move(next.error()));
      if (auto checked = side.guard.answered(*next); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
      side.after = std::move(*next);
      side.pending = side.after.has_value();
    }
    // The given item serves the first round only. If it held all of `relations` but a null
    // `inverseRelations`, the second round fetches with both cursors null, skips the finished side
    // and reads the inverse one from its start.
    given = nullptr;
  }
  return held;
}

// Creates the relation that makes the item depend on `other`.
SourceResult<void> create_relation(const LinearSource& source, api::ItemKind kind,
                                   const api::NativeId& id, const std::string& other,
                                   std::string_view type) {
  const RelationNames& names = relation_names(kind);
  nlohmann::json input;
  if (kind == api::ItemKind::task) {
    // "other blocks item"; a `related` relation is made from the item.
    const bool from_item = relation_meaning(kind, type)->subject_depends;
    input = {{"issueId", from_item ? std::string_view(id) : std::string_view(other)},
             {"relatedIssueId", from_item ? std::string_view(other) : std::string_view(id)},
             {"type", type}};
  } else {
    // The dependent project is always the subject, which is why read_held_relations looks for a
    // project's dependencies on its own side only. The anchors tie this item's start to the other
    // project's end.
    input = {{"projectId", id},
             {"relatedProjectId", other},
             {"type", type},
             {"anchorType", "start"},
             {"relatedAnchorType", "end"}};
  }
  auto data = linear_request(source, names.create_document, {{"input", std::move(input)}});
  if (!data) return std::unexpected(std::move(data.error()));
  auto payload = check_mutation_success(*data, names.create);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // A reported success is not enough: without a relation carrying an id the create counts as
  // failed, and the sync then stops before it deletes anything.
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

// Takes the id of the relation itself, as kept in HeldRelation::id, not that of either item it
// joins.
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

// Suppose a task depends on others through 120 `blocks` relations, 5 `related` ones and 3 recorded
// edges, read forward with a limit of 100. The first page has 100 edges and Linear's own cursor,
// the second the other 20 with the 5 related ones and the cursor "veltrax.depends_on:0", the third
// the 3 recorded edges and no cursor.
SourceResult<api::Page<api::DependencyEdge>> read_dependency_page(const LinearSource& source,
                                                                  api::ItemKind kind,
                                                                  const api::NativeId& id,
                                                                  api::Direction direction,
                                                                  const api::PageRequest& page) {
  // A limit of 0 becomes 1 and one of 500 becomes 100, so a page can always make progress. The
  // same size bounds pages of recorded edges.
  const std::uint32_t size = std::clamp<std::uint32_t>(page.limit, 1, kRelationPageCap);
  const bool forward = direction == api::Direction::depends_on;
  // The side holding the read's ordering relations comes first: for a task
  // the `blocks` relations (naming it as the related issue when it depends),
  // for a project the `dependency` relations (made by the dependent one).
  // A task's `related` relations sit on the other side.
  const bool first_inverse = (kind == api::ItemKind::task) == forward;
  const bool has_related_side = kind == api::ItemKind::task;
  bool related_side = false;
  std::optional<std::string> after;
  if (page.cursor) {
    std::string_view cursor = page.cursor->text;
    // The prefixes mark the cursors made here. Whatever carries neither is passed to Linear
    // unchanged as a position on the first side.
    if (cursor.starts_with(kRecordedEdgeCursorPrefix)) {
      return recorded_edge_page(source, kind, id, direction,
                                cursor.substr(kRecordedEdgeCursorPrefix.size()), size);
    }
    if (cursor.starts_with(kRelatedCursorPrefix)) {
      cursor.remove_prefix(kRelatedCursorPrefix.size());
      if (!has_related_side) {
        return std::unexpected(SourceError::malformed(
            fmt::format("{}{} resumes a task's related relations, which a project's dependency "
                        "read never issues; resume it on the task that reported it",
                        kRelatedCursorPrefix, cursor)));
      }
      related_side = true;
      // A bare "veltrax.related:" leaves `after` empty and so starts the related side from its
      // beginning.
      if (!cursor.empty()) after = std::string(cursor);
    } else {
      after = page.cursor->text;
    }
  }
  // The related side is the opposite of the first one. A forward task read goes from inverse to
  // not inverse, a reverse one the other way round.
  const bool inverse = related_side != first_inverse;
  // The cursor goes only to the side being read. The other side starts at its beginning, which
  // lets the last page of the first side take in the start of the related side without another
  // request.
  auto data = linear_request(source, relation_names(kind).query,
                             relation_query_variables(id, size, inverse ? std::nullopt : after,
                                                      inverse ? after : std::nullopt));
  if (!data) return std::unexpected(std::move(data.error()));
  auto read = read_relation_page(*data, kind, id, inverse, direction);
  if (!read) return std::unexpected(std::move(read.error()));
  const auto resume_related = [](std::string_view rest) {
    return api::Cursor{fmt::format("{}{}", kRelatedCursorPrefix, rest)};
  };
  if (read->next) {
    // The prefix has to be put back on, or the next call would take the cursor for a position on
    // the first side.
    if (related_side) read->next = resume_related(read->next->text);
  } else if (has_related_side && !related_side) {
    // The related side came back from its start with the same answer.
    auto related = read_relation_page(*data, kind, id, !inverse, direction);
    if (!related) return std::unexpected(std::move(related.error()));
    // The related part is taken whole or not at all, because a cursor cannot point into the middle
    // of it. With a size of 50, 30 and 15 edges fit on one page; with 30 and 40 the 40 are dropped
    // here and read again through the bare prefix.
    if (read->items.size() + related->items.size() <= size) {
      std::ranges::move(related->items, std::back_inserter(read->items));
      if (related->next) read->next = resume_related(related->next->text);
    } else {
      read->next = resume_related("");
    }
  }
  // Runs only when both relation sides are used up, so recorded edges come last. The slot came
  // with this same answer and is read just to see whether it holds anything, which spares the
  // caller an empty final page.
  if (forward && !read->next) {
    auto recorded = recorded_dependency_edges(*data, kind, id, source.name());
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (!recorded->empty()) read->next = api::Cursor{recorded_edge_cursor(0)};
  }
  return read;
}

// Follows the cursors of read_dependency_page through all its phases. A failure on any page drops
// what was gathered, so the caller gets the complete list or an error, never a part of it.
SourceResult<std::vector<api::DependencyEdge>> collect_dependency_edges(const LinearSource& source,
                                                                        api::ItemKind kind,
                                                                        const api::NativeId& id) {
  std::vector<api::DependencyEdge> edges;
  // One guard covers every phase. The prefixes keep a cursor of the related side or the recorded
  // edges from looking like a repeat of one from the first side.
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

// With edges to A and B wanted as `blocks`, and relations r1 from B and r2 from C held, A is
// created, r1 stays untouched and r2 is deleted. An empty edge list deletes every relation that
// makes the item depend on another.
SourceResult<void> sync_item_relations(const LinearSource& source, api::ItemKind kind,
                                       const api::NativeId& id, HeldRelations held,
                                       const std::vector<api::DependencyEdge>& edges) {
  // Every edge is judged before anything is sent.
  struct Wanted {
    std::string related;
    // Points at the literals returned by relation_type_word, so it outlives the edge it was made
    // from.
    std::string_view type;
    bool held = false;
  };
  std::vector<Wanted> wanted;
  for (const api::DependencyEdge& edge : edges) {
    // Edges to another kind of item, or to one that own_relation_id gives no id for, cannot be
    // relations; they are passed over and nothing is created for them here.
    if (edge.to.kind() != kind) continue;
    auto related = own_relation_id(edge.to.id(), source.name());
    if (!related) continue;
    if (kind == api::ItemKind::project && edge.kind == api::DependencyKind::related) {
      return std::unexpected(refuse_unordered_project_relation(source, id, edge.to.id()));
    }
    const std::string_view type = relation_type_word(kind, edge.kind);
    // The type is part of the comparison: a `blocks` and a `related` edge to the same task are two
    // relations, while the same pair named twice is created once.
    const bool repeated = std::ranges::any_of(
        wanted, [&](const Wanted& w) { return w.related == *related && w.type == type; });
    if (!repeated) wanted.push_back({std::move(*related), type});
  }

  std::vector<HeldRelation> relations;
  if (held.mode != HeldRelations::Mode::none) {
    // A given item that is null falls back to fetching. Taking it for an item without relations
    // would create again what is already held.
    const nlohmann::json* given =
        held.mode == HeldRelations::Mode::given && held.item != nullptr && !held.item->is_null()
            ? held.item
            : nullptr;
    auto read = read_all_held_relations(source, kind, id, given);
    if (!read) return std::unexpected(std::move(read.error()));
    relations = std::move(*read);
  }

  // Points into `relations`, which must not change from here until the deletes are done.
  std::vector<const HeldRelation*> unwanted;
  for (const HeldRelation& relation : relations) {
    const auto match = std::ranges::find_if(wanted, [&](const Wanted& w) {
      // Each wanted edge claims one relation at most. If two held relations express the same edge,
      // the first is kept and the second ends up among the unwanted.
      return !w.held && w.related == relation.other && w.type == relation.type;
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
  // The first failed delete ends the sync with the creates already in place. A later sync that
  // reads the relations finds those held and only has the leftover deletes to do.
  for (const HeldRelation* relation : unwanted) {
    if (auto deleted = delete_relation(source, kind, relation->id); !deleted) return deleted;
  }
  return {};
}

}  // namespace veltrax::linear

namespace veltrax::linear {

// An item outside the source's project has no edges here: its first page
// is empty, and the command then finds no such item.
SourceResult<api::Page<api::DependencyEdge>> LinearSource::task_dependencies(
    const api::NativeId& id, api::Direction direction, const api::PageRequest& page) {
  // Only a first page asks for the scope, so following a cursor costs no extra read per page.
  if (!page.cursor) {
    auto scoped = issue_in_scope(*this, id);
    if (!scoped) return std::unexpected(std::move(scoped.error()));
    if (!*scoped) return api::Page<api::DependencyEdge>{};
  }
  return read_dependency_page(*this, api::ItemKind::task, id, direction, page);
}

// Like task_dependencies, with the scope judged by project_in_scope: on a source scoped to a
// project, any other project gets an empty first page and no error.
SourceResult<api::Page<api::DependencyEdge>> LinearSource::project_dependencies(
    const api::NativeId& id, api::Direction direction, const api::PageRequest& page) {
  if (!page.cursor) {
    auto scoped = project_in_scope(*this, id);
    if (!scoped) return std::unexpected(std::move(scoped.error()));
    if (!*scoped) return api::Page<api::DependencyEdge>{};
  }
  return read_dependency_page(*this, api::ItemKind::project, id, direction, page);
}

}  // namespace veltrax::linear
