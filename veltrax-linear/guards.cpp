/*
 * Compares a write with the source's configured project, prepares the metadata stored inside a
 * description, and interprets the answer to an issue update. The source is read through a const
 * reference for its name, project and status mapping, and is not changed. Dependency targets that
 * cannot be relations become entries from `depends_on_metadata_entries`, which
 * `description_with_records` merges into the metadata and composes with the content. Refusals are
 * returned as values, and the last helpers adjust such a failure when part of a write has already
 * landed.
 */
#include "veltrax-linear/guards.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-linear/fields.hpp"
#include "veltrax-linear/nodes.hpp"
#include "veltrax-linear/slot.hpp"
#include "veltrax-linear/source.hpp"
#include "veltrax-plugin-api/metadata.hpp"
#include "veltrax-plugin-api/query.hpp"

namespace veltrax::linear {

using api::SourceError;

// With scope p1, asking for nothing or for p1 gives p1, and asking for p2 is refused. Without a
// scope the asked project comes back unchanged, even when there is none.
SourceResult<std::optional<std::string>> resolve_item_project(
    const LinearSource& source, const std::optional<std::string>& asked,
    std::string_view kind_word) {
  const std::optional<std::string>& scope = source.project();
  if (!scope) return asked;
  if (asked && *asked != *scope) {
    // The two runs of spaces are part of the message as users have seen it.
    return std::unexpected(SourceError::refused(fmt::format(
        "source {} is scoped to the Linear project {} and cannot hold a {} in                      "
        "the project {}; next: write it with no project, or with {}, or to a                      "
        "source scoped to {}",
        source.name(), *scope, kind_word, *asked, *scope, *asked)));
  }
  return scope;
}

SourceResult<void> check_project_write_scope(const LinearSource& source,
                                             const std::optional<std::string>& target) {
  const std::optional<std::string>& scope = source.project();
  // A new project has no id yet, so its empty target differs from the scope and is refused like a
  // foreign one: a scoped source can write only its own project.
  if (!scope || target == scope) return {};
  const std::string written = target ? fmt::format("the project {}", *target) : "a new one";
  return std::unexpected(SourceError::refused(
      fmt::format("source {} is scoped to the Linear project {} and holds no other project, so it "
                  "cannot write {}; next: copy the project to a source with no `project`, or copy "
                  "its tasks here",
                  source.name(), *scope, written)));
}

SourceError refuse_unordered_project_relation(const LinearSource& source, std::string_view project,
                                              std::string_view other) {
  return SourceError::refused(fmt::format(
      "source {} cannot carry an unordered dependency between projects, because Linear types "
      "every project relation `dependency` and that is an ordering; record {} to {} as a "
      "dependency, or between tasks",
      source.name(), project, other));
}

// Returns the bare error rather than a result, so the caller wraps it in `std::unexpected`, as
// `check_no_delivery_keys` does.
SourceError refuse_delivery_key(const LinearSource& source, std::string_view key,
                                std::string_view kind_word) {
  return SourceError::refused(
      fmt::format("source {} cannot carry {} on a {}: {}; write the {} without it", source.name(),
                  key, kind_word,
                  "only a task delivers or is delivered, so neither list has a place on anything "
                  "else",
                  kind_word));
}

SourceResult<void> check_no_delivery_keys(const LinearSource& source, const api::Metadata& metadata,
                                          std::string_view kind_word) {
  for (const std::string_view key : {api::DELIVERS_METADATA_KEY, api::DELIVERED_BY_METADATA_KEY}) {
    // The presence of the key is enough; a key holding null or an empty list is refused as well.
    // The order of the two keys decides which one is named when both are there.
    if (metadata.contains(key)) {
      return std::unexpected(refuse_delivery_key(source, key, kind_word));
    }
  }
  return {};
}

// Splits at the first colon only. For source "work", "work:a:b" gives "a:b", "ABC-1" stays as it
// is, and "other:ABC-1" gives none.
std::optional<std::string> own_relation_id(std::string_view id, std::string_view source_name) {
  const std::size_t colon = id.find(':');
  if (colon == std::string_view::npos) return std::string(id);
  if (id.substr(0, colon) == source_name) return std::string(id.substr(colon + 1));
  return std::nullopt;
}

std::vector<nlohmann::json> depends_on_metadata_entries(
    const std::vector<api::DependencyEndpoint>& targets, api::ItemKind relation_kind,
    std::string_view source_name) {
  std::vector<nlohmann::json> entries;
  for (const api::DependencyEndpoint& target : targets) {
    // A target is left out only when its kind matches and its id belongs to this source, since a
    // relation can then carry it. For task relations of source "work", the task "work:A-1" is
    // skipped, while the task "other:B-2" and any project are recorded, with their ids as given.
    if (target.kind() == relation_kind && own_relation_id(target.id(), source_name)) continue;
    entries.push_back({{"id", target.id()}, {"kind", api::word(target.kind())}});
  }
  return entries;
}

api::Metadata metadata_with_records(const api::Metadata& metadata,
                                    const std::vector<api::Repository>& repositories,
                                    api::Classification classification,
                                    std::vector<nlohmann::json> depends_on) {
  // Works on a copy, so the caller's metadata keeps its own records.
  api::Metadata records = metadata;
  api::classification_metadata_entry(classification == api::Classification::private_, records);
  // An empty list erases the key rather than leaving it, otherwise an old record carried in by
  // `metadata` would survive a write that removed the last repository. The depends-on entries
  // below follow the same rule.
  if (repositories.empty()) {
    records.erase(std::string(api::Repository::METADATA_KEY));
  } else {
    nlohmann::json list = nlohmann::json::array();
    for (const api::Repository& repository : repositories) list.push_back(repository.str());
    records.insert_or_assign(std::string(api::Repository::METADATA_KEY), std::move(list));
  }
  if (depends_on.empty()) {
    records.erase(std::string(api::DependencyEdge::RECORDED_KEY));
  } else {
    records.insert_or_assign(std::string(api::DependencyEdge::RECORDED_KEY),
                             nlohmann::json(std::move(depends_on)));
  }
  return records;
}

std::optional<std::string> description_with_records(
    const std::optional<std::string>& content, const api::Metadata& metadata,
    const std::vector<api::Repository>& repositories, api::Classification classification,
    std::vector<nlohmann::json> depends_on) {
  return compose_linear_description(
      content,
      metadata_with_records(metadata, repositories, classification, std::move(depends_on)));
}

// Checks run from the outside in: the mutation succeeded, an issue is present, it is the one asked
// for, it is not archived, and only then is it read as a task. An empty result therefore means
// archived and not a failure.
SourceResult<std::optional<api::Task>> read_back_updated_issue(const LinearSource& source,
                                                               const nlohmann::json& data,
                                                               std::string_view asked) {
  auto payload = check_mutation_success(data, MutationName::issue_update);
  if (!payload) return std::unexpected(std::move(payload.error()));
  const nlohmann::json& answered = **payload;
  const auto issue = answered.find("issue");
  if (issue == answered.end() || issue->is_null()) {
    return std::unexpected(SourceError::malformed("missing issueUpdate.issue"));
  }
  // `end()` stands in when the issue is not an object, so such an answer fails with the same
  // missing field message as an object without the key.
  const auto identifier = issue->is_object() ? issue->find("identifier") : issue->end();
  if (!issue->is_object() || identifier == issue->end()) {
    return std::unexpected(SourceError::malformed("missing field identifier"));
  }
  // A null identifier passes this test and is left to `check_issue_answer` below; any other
  // non-string is malformed.
  if (!identifier->is_null() && !identifier->is_string()) {
    return std::unexpected(SourceError::malformed("field identifier is not a string"));
  }
  // An identifier equal to `asked` settles the identity at once. Otherwise the caller may have
  // asked by id, so a different identifier is not yet an error.
  if (!identifier->is_string() || identifier->get_ref<const std::string&>() != asked) {
    if (auto same = check_issue_answer(*issue, asked); !same) {
      return std::unexpected(std::move(same.error()));
    }
  }
  // Tested after the identity check, so that another issue's archived state is not taken for this
  // one's. A missing `archivedAt` counts as not archived.
  const auto archived = issue->find("archivedAt");
  if (archived != issue->end() && !archived->is_null()) return std::nullopt;
  auto task = read_issue_node(*issue, source.name(), source.status_mapping());
  if (!task) return std::unexpected(std::move(task.error()));
  return std::move(*task);
}

// Only the message is replaced, so the failure's old text is lost unless the caller has worked it
// into `message`.
SourceError landed_failure(SourceError failure, std::string message) {
  failure.message = std::move(message);
  return failure;
}

SourceError created_by_failed_write(SourceError failure, bool rewrite, const api::NativeId& id) {
  // On a rewrite the item existed before this write, so it must not be named as created: an undo
  // could otherwise remove it.
  if (!rewrite) failure.created = id;
  return failure;
}

// The list is taken by value so that the match can be moved out. If several items carry the same
// origin, the first in the given order wins.
std::optional<std::pair<api::NativeId, api::Metadata>> find_item_with_origin(
    std::vector<std::pair<api::NativeId, api::Metadata>> items, std::string_view origin) {
  for (auto& item : items) {
    const auto found = item.second.find(api::ORIGIN_KEY);
    // The type is tested before `get_ref`, which throws when the value is not a string. The
    // comparison is exact, including case.
    if (found != item.second.end() && found->second.is_string() &&
        found->second.get_ref<const std::string&>() == origin) {
      return std::move(item);
    }
  }
  return std::nullopt;
}

}  // namespace veltrax::linear
