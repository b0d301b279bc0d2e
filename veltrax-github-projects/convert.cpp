/*
 * Turns resolved board records into tasks, projects and documents, prepares the metadata that
 * travels the other way into an item's slot, and tests a task against a query in memory. The three
 * record converters share contract_metadata, which strips the reserved records because most of the
 * same facts travel as typed fields; reserved_metadata writes such records back from the typed
 * fields when an item is stored. The functions keep no state of their own, so the order of calls
 * between them does not matter. Reading a task can fail on an unmapped priority, while projects
 * and documents are built without that check.
 */
#include "veltrax-github-projects/convert.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ascii.hpp"
#include "platform/quoted.hpp"
#include "platform/unicode.hpp"
#include "veltrax-github-projects/change_token.hpp"
#include "veltrax-github-projects/records.hpp"
#include "veltrax-plugin-api/metadata.hpp"

namespace veltrax::github {

namespace {

std::optional<api::Location> location_of_url(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  return api::Location::url(*url);
}

// Takes a sized range whose elements offer str(), so reserved_metadata can flatten repositories
// and task references with one template. Order and duplicates are kept.
template <class Texts>
std::vector<std::string> texts_of(const Texts& values) {
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (const auto& value : values) texts.push_back(value.str());
  return texts;
}

// The whole name has to match: `bug` finds `Bug` but not `bugfix`.
bool has_label_named(std::span<const api::Label> labels, std::string_view name) {
  return std::ranges::any_of(labels, [&](const api::Label& label) {
    return platform::equals_ignoring_ascii_case(label.name, name);
  });
}

}  // namespace

// The priority is checked before a field is filled, so the caller gets either a complete task or
// an error, not a task whose priority is silently missing.
std::expected<api::Task, api::SourceError> task_from_resolved(const Resolved& record) {
  if (record.priority.variant == HeldPriority::Variant::unmapped) {
    const std::string option = platform::quoted_form(record.priority.option);
    // A record without a number is named by its id alone; number 12 adds ` (#12)` after it.
    const std::string number = record.number ? fmt::format(" (#{})", *record.number) : "";
    return std::unexpected(api::SourceError::malformed(fmt::format(
        "task {}{} sits in the board {} option {}, which this source's priority_mapping does not "
        "name, so its priority cannot be read; next: name {} under priority_mapping, or move the "
        "item to a mapped option",
        record.id, number, "Priority", option, option)));
  }
  api::Task task;
  task.id = record.id;
  if (record.number) task.key = std::to_string(*record.number);
  task.title = record.title;
  task.content = record.body;
  task.status = record.status;
  task.priority = record.priority.priority;
  task.labels = record.labels;
  task.project = record.parent;
  task.url = record.url;
  task.location = location_of_url(record.url);
  task.created_at = record.created_at;
  task.updated_at = record.updated_at;
  task.metadata = contract_metadata(record);
  task.repositories = record.repositories;
  task.delivers = record.delivers;
  task.delivered_by = record.delivered_by;
  // Computed from the record rather than from the task built here, so the token does not depend on
  // which fields this function copies or in what order.
  task.version = record_change_token(record);
  task.classification = record.classification;
  return task;
}

// Carries no priority, so unlike task_from_resolved it cannot fail, even for a record in an
// unmapped option.
api::Project project_from_resolved(const Resolved& record) {
  api::Project project;
  project.id = record.id;
  project.title = record.title;
  project.content = record.body;
  project.status = record.status;
  project.labels = record.labels;
  project.url = record.url;
  project.location = location_of_url(record.url);
  project.created_at = record.created_at;
  project.updated_at = record.updated_at;
  project.metadata = contract_metadata(record);
  project.repositories = record.repositories;
  project.classification = record.classification;
  return project;
}

// The record's parent becomes the document's project; its status and priority are not carried
// over.
api::Document document_from_resolved(const Resolved& record) {
  api::Document document;
  document.id = record.id;
  document.title = record.title;
  document.content = record.body;
  document.project = record.parent;
  document.labels = record.labels;
  document.url = record.url;
  document.location = location_of_url(record.url);
  document.created_at = record.created_at;
  document.updated_at = record.updated_at;
  document.metadata = contract_metadata(record);
  document.repositories = record.repositories;
  document.classification = record.classification;
  return document;
}

// Works on a copy of the slot in an order that matters: save the slot's origin, erase the reserved
// keys, then put one origin back. With `a:1` in the slot and no board origin the result holds
// `a:1`; with `b:2` on the board it holds `b:2`; with neither the key is absent.
api::Metadata contract_metadata(const Resolved& record) {
  api::Metadata metadata = record.slot;
  // A board copy interrupted between adding its item and writing the item's
  // fields leaves the origin in the body alone; the copy run again must find
  // that item by it, or it makes a second one.
  std::optional<nlohmann::json> body_origin;
  if (const auto found = metadata.find(api::ORIGIN_KEY);
      found != metadata.end() && found->second.is_string() &&
      !found->second.get_ref<const std::string&>().empty()) {
    // Copied out, because the loop below erases this entry and a reference to it would dangle.
    body_origin = found->second;
  }
  // A reserved key that reserved_metadata starts to write belongs in this list too, or it would
  // show up among the item's ordinary metadata on the next read.
  for (const std::string_view key :
       {api::Repository::METADATA_KEY, api::DependencyEdge::RECORDED_KEY,
        api::ITEM_KIND_METADATA_KEY, api::DELIVERS_METADATA_KEY, api::DELIVERED_BY_METADATA_KEY,
        api::CLASSIFICATION_METADATA_KEY, api::ORIGIN_KEY}) {
    if (const auto found = metadata.find(key); found != metadata.end()) metadata.erase(found);
  }
  if (record.origin) {
    metadata.insert_or_assign(std::string(api::ORIGIN_KEY), *record.origin);
  } else if (body_origin) {
    metadata.insert_or_assign(std::string(api::ORIGIN_KEY), std::move(*body_origin));
  }
  return metadata;
}

// Starts from a copy of the caller's metadata and lets the typed values overrule it: a kind,
// repository list, delivery list or dependency list already present under a reserved key is
// replaced or erased.
api::Metadata reserved_metadata(const SlotItem& item,
                                const std::optional<api::Repository>& issue_repository,
                                std::span<const api::DependencyEndpoint> depends_on) {
  api::Metadata metadata = item.metadata;
  const std::string origin_key(api::ORIGIN_KEY);
  // The origin has no typed field in SlotItem, so the caller's entry is the one source for it. It
  // survives only as a non-empty string; another JSON type or an empty text is dropped.
  if (const auto found = metadata.find(origin_key); found != metadata.end()) {
    nlohmann::json origin = std::move(found->second);
    // The value was moved out first, since this erase invalidates `found`.
    metadata.erase(found);
    if (origin.is_string() && !origin.get_ref<const std::string&>().empty()) {
      metadata.emplace(origin_key, std::move(origin));
    }
  }
  const std::string kind_key(api::ITEM_KIND_METADATA_KEY);
  if (item.kind) {
    metadata.insert_or_assign(kind_key, std::string(api::word(*item.kind)));
  } else {
    // Without this, a kind copied along with the caller's metadata would be stored for an item
    // that states none.
    metadata.erase(kind_key);
  }
  api::classification_metadata_entry(item.classification == api::Classification::private_,
                                     metadata);
  const std::string repositories_key(api::Repository::METADATA_KEY);
  const std::vector<std::string> repositories = texts_of(item.repositories);
  // Take an issue in R. The list [R] is erased, since absence already reads back as R; [R, S] and
  // [] are written. Without an issue repository [] is erased and [R] is written.
  const bool just_the_issue_repository = issue_repository && repositories.size() == 1 &&
                                         repositories.front() == issue_repository->str();
  if (just_the_issue_repository || (!issue_repository && repositories.empty())) {
    metadata.erase(repositories_key);
  } else {
    // With an issue repository an empty list is written: absent would read
    // back as the issue's own repository.
    metadata.insert_or_assign(repositories_key, repositories);
  }
  set_string_list_entry(metadata, api::DELIVERS_METADATA_KEY, texts_of(item.delivers));
  set_string_list_entry(metadata, api::DELIVERED_BY_METADATA_KEY, texts_of(item.delivered_by));
  set_depends_on_entry(metadata, depends_on);
  return metadata;
}

// Replaces the whole entry rather than merging into it, keeping the order and duplicates of
// `values`. Removing a key that is not there does nothing.
void set_string_list_entry(api::Metadata& metadata, std::string_view key,
                           std::span<const std::string> values) {
  if (values.empty()) {
    if (const auto found = metadata.find(key); found != metadata.end()) metadata.erase(found);
    return;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& value : values) list.push_back(value);
  metadata.insert_or_assign(std::string(key), std::move(list));
}

void set_depends_on_entry(api::Metadata& metadata,
                          std::span<const api::DependencyEndpoint> depends_on) {
  const std::string key(api::DependencyEdge::RECORDED_KEY);
  if (depends_on.empty()) {
    metadata.erase(key);
    return;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const api::DependencyEndpoint& endpoint : depends_on) {
    // nlohmann::json reads a braced list of pairs that each start with a string as an object, so
    // this appends one object with two members, not nested arrays.
    list.push_back({{"id", endpoint.id()}, {"kind", std::string(api::word(endpoint.kind()))}});
  }
  metadata.insert_or_assign(key, std::move(list));
}

// The conditions are joined by "and", and the first one that fails ends the test. An empty status
// or priority list sets no limit; within a list one match is enough.
bool matches_resolved_item(const api::Task& task, const api::TaskQuery& query,
                           const api::ProjectFilter& project) {
  if (!labels_match(task.labels, query.labels)) return false;
  if (!query.statuses.empty() &&
      std::ranges::find(query.statuses, task.status.category) == query.statuses.end()) {
    return false;
  }
  if (!query.priorities.empty() &&
      std::ranges::find(query.priorities, task.priority) == query.priorities.end()) {
    return false;
  }
  if (std::holds_alternative<api::ProjectFilter::Orphans>(project.value) && task.project) {
    return false;
  }
  // A task without a project also differs from the wanted id, so it is rejected here.
  if (const auto* is = std::get_if<api::ProjectFilter::Is>(&project.value);
      is != nullptr && task.project != is->id) {
    return false;
  }
  if (query.text && !text_matches(task.title, task.content, *query.text)) return false;
  return api::matches_metadata_filters(query, task.metadata) &&
         api::matches_origin_filter(query, task.metadata);
}

// The three lists must hold together, and an empty list sets no limit. Labels {Bug, UI} pass
// any_of [bug, docs] and all_of [ui], but adding none_of [bug] makes the answer false.
bool labels_match(std::span<const api::Label> labels, const api::LabelFilter& filter) {
  if (!filter.any_of.empty() && !std::ranges::any_of(filter.any_of, [&](const std::string& name) {
        return has_label_named(labels, name);
      })) {
    return false;
  }
  return std::ranges::all_of(
             filter.all_of,
             [&](const std::string& name) { return has_label_named(labels, name); }) &&
         std::ranges::none_of(filter.none_of, [&](const std::string& name) {
           return has_label_named(labels, name);
         });
}

// The terms are looked up as one substring and not split into words: `log in` is found in `Cannot
// log in` but not in `in the log`. An item without content fails a content-only query whatever the
// terms are.
bool text_matches(std::string_view title, const std::optional<std::string>& content,
                  const api::TextQuery& query) {
  const std::string terms = platform::to_lower(query.terms);
  const auto contains = [&](std::string_view text) {
    return platform::to_lower(text).find(terms) != std::string::npos;
  };
  switch (query.fields) {
    case api::TextFields::title:
      return contains(title);
    case api::TextFields::content:
      return content && contains(*content);
    case api::TextFields::title_or_content:
      return contains(title) || (content && contains(*content));
  }
  // Reached only for a value outside the three enumerators, which then matches nothing.
  return false;
}

}  // namespace veltrax::github
