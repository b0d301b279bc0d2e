// The targeted task update of the Linear source: one `issueUpdate` holding
// only what changes, after the reads it needs, and the relations brought in
// line when the dependencies changed. An update naming only a status takes
// the status write alone.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-linear/documents.hpp"
#include "veltrax-linear/fields.hpp"
#include "veltrax-linear/guards.hpp"
#include "veltrax-linear/reads.hpp"
#include "veltrax-linear/relations.hpp"
#include "veltrax-linear/slot.hpp"
#include "veltrax-linear/source.hpp"
#include "veltrax-linear/task_writes.hpp"
#include "veltrax-linear/transport.hpp"
#include "veltrax-plugin-api/metadata.hpp"
#include "veltrax-plugin-api/update.hpp"

namespace veltrax::linear {

namespace {

using api::SourceError;

// Presence counts, not value: a `depends_on` or `delivers` that is set but empty still makes this
// false, and so does an update that names nothing, since `status` must be set.
bool names_status_only(const api::TaskUpdate& update) {
  return update.status && !update.title && !update.content && !update.priority &&
         !update.delivers && !update.depends_on && update.metadata_set.empty() &&
         update.metadata_remove.empty();
}

// Targets of this source's own tasks as Linear stores them: without the
// source's prefix, so `lin:i3` and a read's `i3` compare equal.
std::vector<api::DependencyEdge> edges_as_stored(const std::vector<api::DependencyEdge>& edges,
                                                 std::string_view source_name) {
  std::vector<api::DependencyEdge> stored = edges;
  for (api::DependencyEdge& edge : stored) {
    // Unqualified targets and targets of other kinds stay as they are, as does a qualified one for
    // which `own_relation_id` finds no id.
    if (edge.to.kind() != api::ItemKind::task || !edge.to.is_qualified()) continue;
    if (auto own = own_relation_id(edge.to.id(), source_name)) {
      edge.to = api::DependencyEndpoint::local(std::move(*own), api::ItemKind::task);
    }
  }
  return stored;
}

std::string written_words(const std::set<api::UpdatedField>& fields) {
  std::vector<std::string_view> words;
  for (const api::UpdatedField field : fields) words.push_back(api::word(field));
  return fmt::format("{}", fmt::join(words, ", "));
}

}  // namespace

// The full path reads the issue, collects in `input` what differs from it, sends one mutation if
// anything does, and syncs relations last. `std::nullopt` says that no issue was read. After the
// read, requests go by `held.id`, while `id` serves the messages.
SourceResult<std::optional<api::TaskUpdateOutcome>> LinearSource::update_task(
    const api::NativeId& id, const api::TaskUpdate& update) {
  if (auto checked = api::check_metadata_set_remove(update); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // `locked` stays in scope until the return, so the read that the comparisons rest on and the
  // writes after it share one hold.
  auto locked = lock_item(id);
  if (!locked) return std::unexpected(std::move(locked.error()));
  std::optional<std::vector<std::string>> delivers;
  if (update.delivers) {
    auto qualified = qualified_ref_list(*this, api::DELIVERS_METADATA_KEY, id, *update.delivers);
    if (!qualified) return std::unexpected(std::move(qualified.error()));
    delivers = std::move(*qualified);
  }
  // Checked ahead of both write paths, so an unmapped category fails with nothing changed. The
  // mapped name itself is not used.
  if (update.status) {
    auto mapped =
        api::mapped_status_name(status_mapping(), update.status->category, api::ItemKind::task);
    if (!mapped) {
      return std::unexpected(api::explain_unmapped_status(
          mapped.error(), name(), update.status->category, api::ItemKind::task));
    }
  }

  if (names_status_only(update)) {
    auto task = write_status_and_read(*this, id, update.status->category);
    if (!task) return std::unexpected(std::move(task.error()));
    if (!*task) return std::nullopt;
    // Copied before the return, because the braced list moves the task out first and `delivers`
    // would then be read from a moved-from value.
    std::vector<api::TaskRef> delivers_before = (*task)->delivers;
    return api::TaskUpdateOutcome{
        std::move(**task), {api::UpdatedField::status}, std::move(delivers_before)};
  }

  // Declared outside the call so that the locks gathered during the read last through the writes
  // below.
  std::vector<api::ItemLock> locks;
  auto read = read_held(
      id, locks, [&] { return read_issue_by_id(*this, id); },
      [](const IssueRead& issue) { return issue.task.id; });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  const api::Task& held = (*read)->task;
  auto split = split_metadata_slot((*read)->description);
  if (!split) return std::unexpected(std::move(split.error()));

  // The edits go to a copy, since `split->metadata` is compared with it later. With {a: 1, b: 2},
  // setting a to 3 and removing b leaves {a: 3}. The `delivers` list goes in last and so settles
  // its own key.
  api::Metadata metadata = split->metadata;
  for (const auto& [key, value] : update.metadata_set) metadata.insert_or_assign(key.str(), value);
  for (const api::MetadataKey& key : update.metadata_remove) metadata.erase(key.str());
  if (delivers) put_ref_list(metadata, api::DELIVERS_METADATA_KEY, *delivers);

  std::optional<std::vector<api::DependencyEdge>> new_edges;
  if (update.depends_on) {
    auto current = collect_dependency_edges(*this, api::ItemKind::task, held.id);
    if (!current) return std::unexpected(std::move(current.error()));
    // The stored form serves the comparison alone. When the edges already match, nothing is
    // resolved, `new_edges` stays unset and no relation is synced.
    const std::vector<api::DependencyEdge> asked = edges_as_stored(*update.depends_on, name());
    if (!api::same_dependency_edges(asked, *current)) {
      std::vector<api::DependencyEndpoint> targets;
      for (const api::DependencyEdge& edge : *update.depends_on) targets.push_back(edge.to);
      auto resolved = resolve_origin_endpoints(*this, api::ItemKind::task, std::move(targets));
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      // Taken before the loop below moves the endpoints out of `resolved`. An empty result erases
      // the key, so that entries recorded earlier do not linger.
      std::vector<nlohmann::json> kept =
          depends_on_metadata_entries(*resolved, api::ItemKind::task, name());
      if (kept.empty()) {
        metadata.erase(std::string(api::DependencyEdge::RECORDED_KEY));
      } else {
        metadata.insert_or_assign(std::string(api::DependencyEdge::RECORDED_KEY),
                                  nlohmann::json(std::move(kept)));
      }
      new_edges.emplace();
      // Pairs by position: `targets` was filled in the order of `depends_on`, so entry i of
      // `resolved` takes the kind of edge i.
      for (std::size_t i = 0; i < resolved->size(); ++i) {
        new_edges->push_back({api::DependencyEndpoint::local(held.id, api::ItemKind::task),
                              std::move((*resolved)[i]), (*update.depends_on)[i].kind});
      }
    }
  }

  nlohmann::json input = nlohmann::json::object();
  if (update.title && *update.title != held.title) input["title"] = *update.title;
  const std::optional<std::string>& content = update.content ? update.content : split->content;
  // Content and metadata share one description, so a change to either rewrites it whole. Without
  // new content the old text is composed again with the new metadata.
  if (content != split->content || metadata != split->metadata) {
    const std::optional<std::string> description = compose_linear_description(content, metadata);
    auto back = split_metadata_slot(description);
    if (!back) return std::unexpected(std::move(back.error()));
    // Absent and empty content count as equal. Any other difference means the next read would see
    // altered text or metadata, so the update stops before the mutation.
    if (back->content.value_or("") != content.value_or("") || back->metadata != metadata) {
      return std::unexpected(SourceError::refused(fmt::format(
          "this content would read back from source {} as something other than itself, or ends "
          "in what it reads as its own metadata slot; next: change how the content ends",
          name())));
    }
    input["description"] = description ? nlohmann::json(*description) : nullptr;
  }
  // Categories are compared, not state ids: a task already in the asked category keeps its exact
  // state and needs no lookup.
  if (update.status && update.status->category != held.status.category) {
    auto status = resolve_status_id(*this, api::ItemKind::task, update.status->category);
    if (!status) return std::unexpected(std::move(status.error()));
    input["stateId"] = status->id;
  }
  if (update.priority && *update.priority != held.priority) {
    input["priority"] = linear_priority_number(*update.priority);
  }

  // Stays equal to `held` when nothing differs, for example when the asked title is the one
  // already held; then no mutation is sent.
  api::Task after = held;
  const bool mutated = !input.empty();
  if (mutated) {
    // Read now, because `input` is moved into the request below.
    const bool sets_state = input.contains("stateId");
    auto data = linear_request(*this, issue_update_full_mutation,
                               {{"id", held.id}, {"input", std::move(input)}});
    auto answered = data ? read_back_updated_issue(*this, *data, held.id)
                         : SourceResult<std::optional<api::Task>>(std::unexpected(data.error()));
    if (!answered) {
      if (sets_state) forget_team_context();
      return std::unexpected(std::move(answered.error()));
    }
    // An absent issue is an error here, not the `std::nullopt` of a missing task, since the
    // mutation has already been answered.
    if (!*answered) {
      return std::unexpected(SourceError::malformed(
          fmt::format("task {} was updated and then answered as no issue", id)));
    }
    after = std::move(**answered);
  }

  std::set<api::UpdatedField> written = api::changed_update_fields(update, held, after);
  if (new_edges) {
    auto synced = sync_item_relations(*this, api::ItemKind::task, held.id, HeldRelations::fetch(),
                                      *new_edges);
    // The mutation is not rolled back, so a sync failure after it names the fields that landed.
    // With no mutation the sync error goes out unchanged.
    if (!synced && mutated) {
      return std::unexpected(landed_failure(
          synced.error(), fmt::format("task {} was updated ({}), but its dependencies were not "
                                      "brought in line with the update: {}",
                                      id, written_words(written), synced.error().display())));
    }
    if (!synced) return std::unexpected(std::move(synced.error()));
    // Added by hand, because `after` was read before the relations were synced.
    written.insert(api::UpdatedField::depends_on);
  }
  return api::TaskUpdateOutcome{std::move(after), std::move(written), held.delivers};
}

}  // namespace veltrax::linear
