/*
 * Sorts the dependencies a write names into native ids and passed references, and refuses the
 * write at the first one that is missing or of the wrong kind. check_dependency_items works in
 * three passes: it splits each reference into source and id, gathers a record for each id the
 * caller holds no node for, then judges the references in their given order. Records come from the
 * list of items created in this run first, and the rest from GitHub through read_items. Both land
 * in one map keyed by native id, which the last pass looks up. Nothing is written here.
 */
#include "veltrax-github-projects/dependency_check.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/reads.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-github-projects/write_item.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;
using nlohmann::json;

// One reference as the check sees it.
struct SplitReference {
  // Set for an unqualified id or one qualified with this source's name; native_id is the id
  // without that qualifier.
  bool this_source = false;
  std::string native_id;
  // Borrowed from the caller's `related` span, so it is valid just as long as that span; null when
  // no node there has the id.
  const json* related = nullptr;
};

// Cuts at the first colon, so later colons stay in the id: with source "board", "board:A:1"
// becomes this source's "A:1", "other:A" belongs elsewhere, and a bare "A" counts as this
// source's.
SplitReference split_reference(const api::DependencyEndpoint& reference,
                               std::string_view source_name, std::span<const json> related) {
  SplitReference split;
  const std::string& text = reference.id();
  const std::size_t colon = reference.is_qualified() ? text.find(':') : std::string::npos;
  split.this_source = colon == std::string::npos || text.substr(0, colon) == source_name;
  split.native_id = colon == std::string::npos ? text : text.substr(colon + 1);
  for (const json& node : related) {
    const json* id = json_at(node, "/id");
    if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == split.native_id) {
      split.related = &node;
      break;
    }
  }
  return split;
}

using ReadItems = std::map<std::string, std::optional<Resolved>, std::less<>>;

// The record of one member of a batch answer.
api::SourceResult<std::optional<Resolved>> read_batch_member(GitHubProjectsSource& source,
                                                             const json& answer,
                                                             std::size_t position,
                                                             const std::string& id) {
  // The answer names its members by position in the chunk, "/i0", "/i1" and so on, so the chunk
  // order must match the order the variables were built from.
  const json* node =
      answer.is_object() ? json_at(answer, "/i" + std::to_string(position)) : nullptr;
  if (node == nullptr) {
    return std::unexpected(SourceError::malformed(
        fmt::format("GitHub answered a batch read with no item for {}", id)));
  }
  // An absent member is a malformed answer, but a null one means GitHub has no such item; that is
  // kept as an empty record and refused later by the caller.
  if (node->is_null()) return std::nullopt;
  auto type_name = optional_string_field(*node, "__typename");
  if (!type_name) return std::unexpected(std::move(type_name.error()));
  if (*type_name == "DraftIssue") return read_draft(source, id);
  if (*type_name == "Issue") {
    auto answered = required_string_field(*node, "id");
    if (!answered) return std::unexpected(std::move(answered.error()));
    // Without this comparison another issue's record would be filed under the id that was asked
    // for.
    if (*answered != id) {
      return std::unexpected(SourceError::malformed(
          fmt::format("GitHub answered the read of {} with issue {}", id, *answered)));
    }
  }
  return read_item_memberships(source, *node);
}

// Reads `ids` into `out`: one alone, more in batches of 24; a batch naming
// an id GitHub cannot resolve is read again id by id.
api::SourceResult<void> read_items(GitHubProjectsSource& source, std::span<const std::string> ids,
                                   ReadItems& out) {
  const auto read_alone = [&](const std::string& id) -> api::SourceResult<void> {
    auto record = read_issue(source, id);
    if (!record) return std::unexpected(std::move(record.error()));
    out.insert_or_assign(id, std::move(*record));
    return {};
  };
  // An empty `ids` passes this line and the loop, and leaves `out` as it was.
  if (ids.size() == 1) return read_alone(ids.front());
  // With batches of 24, 50 ids go out as chunks of 24, 24 and 2.
  for (std::size_t start = 0; start < ids.size(); start += kIssueBatchSize) {
    const auto chunk = ids.subspan(start, std::min(kIssueBatchSize, ids.size() - start));
    auto answer =
        send_checked_request(source, READ_ISSUE_BATCH, batch_read_variables(chunk, std::nullopt));
    if (!answer) {
      // One unresolved id fails the answer for its whole chunk, so each id is asked for separately
      // to get a result of its own. Other errors end the read at once.
      if (!is_unresolved_node_error(answer.error())) {
        return std::unexpected(std::move(answer.error()));
      }
      for (const std::string& id : chunk) {
        if (auto read = read_alone(id); !read) return read;
      }
      continue;
    }
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      auto record = read_batch_member(source, *answer, i, chunk[i]);
      if (!record) return std::unexpected(std::move(record.error()));
      out.insert_or_assign(chunk[i], std::move(*record));
    }
  }
  return {};
}

}  // namespace

// Both result lists keep the order of `references`, and an id named twice appears twice although
// it is read once. An error discards the partial answer, so a caller never sees half a split.
api::SourceResult<DependencySplit> check_dependency_items(
    GitHubProjectsSource& source, std::span<const api::DependencyEndpoint> references,
    std::span<const json> related, std::optional<api::ItemKind> native_kind) {
  std::vector<SplitReference> splits;
  std::vector<std::string> to_read;
  for (const api::DependencyEndpoint& reference : references) {
    SplitReference split = split_reference(reference, source.name, related);
    // Ids the caller holds a node for and ids of other sources never enter the list; the search
    // keeps each remaining id once.
    if (split.this_source && split.related == nullptr &&
        std::ranges::find(to_read, split.native_id) == to_read.end()) {
      to_read.push_back(split.native_id);
    }
    splits.push_back(std::move(split));
  }

  ReadItems items;
  if (!to_read.empty()) {
    // The guard ends with this block, after the records are copied out, so the list is not locked
    // while the requests below run.
    auto created = source.views.created_this_run.lock();
    if (!created) return std::unexpected(std::move(created.error()));
    for (const Resolved& record : **created) {
      if (std::ranges::find(to_read, record.id) != to_read.end()) items.emplace(record.id, record);
    }
  }
  // What remains is neither held by the caller nor created in this run, and has to be read from
  // GitHub.
  std::erase_if(to_read, [&](const std::string& id) { return items.contains(id); });
  if (!to_read.empty()) {
    if (auto read = read_items(source, to_read, items); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }

  DependencySplit answer;
  for (std::size_t i = 0; i < splits.size(); ++i) {
    const SplitReference& split = splits[i];
    if (!split.this_source) {
      answer.passed.push_back(references[i]);
      continue;
    }
    BoardKind kind;
    // A related node counts as an issue without a check; just a record read or created in this run
    // can turn this off, for content such as a draft.
    bool issue = true;
    if (split.related != nullptr) {
      auto title = required_string_field(*split.related, "title");
      if (!title) return std::unexpected(std::move(title.error()));
      // The title prefix alone makes an issue a document, so it is tested before the work kind is
      // read from the node.
      if (title->starts_with(DOCUMENT_TITLE_PREFIX)) {
        kind = BoardKind::document();
      } else {
        auto related_kind = read_related_issue(*split.related);
        if (!related_kind) return std::unexpected(std::move(related_kind.error()));
        kind = BoardKind::work(*related_kind);
      }
    } else {
      const auto found = items.find(split.native_id);
      // An id with no entry and an id with an empty record are refused alike.
      if (found == items.end() || !found->second) {
        return std::unexpected(SourceError::refused(
            fmt::format("GitHub dependency item {} was not found", split.native_id)));
      }
      kind = found->second->kind;
      issue = found->second->content_kind == ContentKind::issue;
    }
    const api::ItemKind named = references[i].kind();
    // The named kind is wrapped as a work kind, so a project named as a task fails here, and so
    // does a document under either name.
    if (kind != BoardKind::work(named)) {
      return std::unexpected(SourceError::refused(fmt::format(
          "GitHub dependency item {} is a {} of this board, and this item names it as a {}; "
          "record the kind it is",
          split.native_id, word(kind), api::word(named))));
    }
    // With native_kind task, an issue named as a task goes to native_ids, while a draft task or a
    // project goes to passed. With no native_kind everything is passed on.
    if (native_kind && issue && *native_kind == named) {
      answer.native_ids.push_back(split.native_id);
    } else {
      answer.passed.push_back(references[i]);
    }
  }
  return answer;
}

}  // namespace veltrax::github
