// Task writes of the Linear source. Every check and lookup a write needs
// runs before its mutation, so a refusal leaves Linear untouched; what
// fails after a mutation landed says so in its message.
#include "veltrax-linear/task_writes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/quoted.hpp"
#include "veltrax-linear/documents.hpp"
#include "veltrax-linear/errors.hpp"
#include "veltrax-linear/fields.hpp"
#include "veltrax-linear/guards.hpp"
#include "veltrax-linear/item_writes.hpp"
#include "veltrax-linear/reads.hpp"
#include "veltrax-linear/relations.hpp"
#include "veltrax-linear/slot.hpp"
#include "veltrax-linear/source.hpp"
#include "veltrax-linear/transport.hpp"
#include "veltrax-plugin-api/metadata.hpp"

namespace veltrax::linear {

namespace {

using api::SourceError;

// The answered issue of an `issueUpdate`, which must be `asked`.
SourceResult<const nlohmann::json*> updated_issue(const nlohmann::json& data,
                                                  std::string_view asked) {
  // The pointer returned here points into `data`, so it can be used only while the caller keeps
  // that answer alive and unchanged.
  auto issue = answered_mutation_item(data, MutationName::issue_update, "issue");
  if (!issue) return issue;
  // A mutation can report success and still answer some other issue. That is turned into an error
  // here, so callers never read fields such as the priority off the wrong issue.
  if (auto same = check_issue_answer(**issue, asked); !same) {
    return std::unexpected(std::move(same.error()));
  }
  return issue;
}

// Creating the checked name can fail, so `qualified_ref_list` gets the name here before it checks
// or qualifies any reference with it.
SourceResult<api::SourceName> task_source_name(const LinearSource& source) {
  return api::SourceName::create(source.name());
}

}  // namespace

// Success is checked first, then the member is looked up. The result points into `data` rather
// than copying from it, so `data` must outlive every use of the result; passing a temporary would
// leave it dangling.
SourceResult<const nlohmann::json*> answered_mutation_item(const nlohmann::json& data,
                                                           MutationName name,
                                                           std::string_view member) {
  auto payload = check_mutation_success(data, name);
  if (!payload) return std::unexpected(std::move(payload.error()));
  const nlohmann::json& answered = **payload;
  const auto item = answered.find(member);
  // An absent member and an explicit null are treated alike, so a caller that gets a pointer can
  // rely on it naming a non-null value.
  if (item == answered.end() || item->is_null()) {
    return std::unexpected(
        SourceError::malformed(fmt::format("missing {}.{}", mutation_field(name), member)));
  }
  return &*item;
}

// Only the endpoints are kept and the edge kinds are dropped. `sync_written_relations` later takes
// each kind back from the original list by position, which is why the order and length must stay
// the same.
std::vector<api::DependencyEndpoint> edge_targets(const std::vector<api::DependencyEdge>& edges) {
  std::vector<api::DependencyEndpoint> targets;
  targets.reserve(edges.size());
  for (const api::DependencyEdge& edge : edges) targets.push_back(edge.to);
  return targets;
}

SourceResult<void> check_reads_back(const LinearSource& source,
                                    const std::optional<std::string>& text,
                                    const std::optional<std::string>& content,
                                    const api::Metadata& records) {
  auto split = split_metadata_slot(text);
  if (!split) return std::unexpected(std::move(split.error()));
  // Absent content and empty content count as equal on both sides, so a task with no content
  // passes whether the split gives back none or "". The metadata gets no such leeway and must
  // match exactly.
  if (split->content.value_or("") == content.value_or("") && split->metadata == records) return {};
  return std::unexpected(SourceError::refused(
      fmt::format("this content would read back from source {} as something other than itself, "
                  "or ends in what it reads as its own metadata slot; next: change how the "
                  "content ends",
                  source.name())));
}

SourceResult<void> sync_written_relations(const LinearSource& source, api::ItemKind kind,
                                          std::string_view kind_word, const api::NativeId& id,
                                          const nlohmann::json* relations,
                                          std::vector<api::DependencyEndpoint> targets,
                                          const std::vector<api::DependencyEdge>& depends_on) {
  std::vector<api::DependencyEdge> edges;
  edges.reserve(targets.size());
  // Target i takes the kind of `depends_on[i]`, so `targets` must not be longer than `depends_on`
  // and must be in its order. With targets [A, B], B gets the kind of the second edge given.
  // Dropping or sorting targets beforehand would pair them with the wrong kinds.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    edges.push_back(
        {api::DependencyEndpoint::local(id, kind), std::move(targets[i]), depends_on[i].kind});
  }
  // A null pointer stands for an item just created, which is taken to hold no relations yet. After
  // a rewrite, the relations in the answer are the starting point for the sync.
  const HeldRelations held =
      relations != nullptr ? HeldRelations::given(*relations) : HeldRelations::none();
  // The item's own mutation has already landed when this runs, so a failure here undoes nothing.
  // The error is therefore reworded to name the item as written and to carry the sync's own
  // message.
  if (auto synced = sync_item_relations(source, kind, id, held, edges); !synced) {
    return std::unexpected(landed_failure(
        synced.error(),
        fmt::format("{} {} was written, but its dependency relations were not brought in line "
                    "with it: {}",
                    kind_word, id, synced.error().display())));
  }
  return {};
}

// The list is checked first and qualified second, and the qualified strings are built from what
// the check returned, not from `list`. The first failure ends the call, so no partly qualified
// list is ever returned.
SourceResult<std::vector<std::string>> qualified_ref_list(const LinearSource& source,
                                                          std::string_view key,
                                                          const api::NativeId& own,
                                                          const std::vector<api::TaskRef>& list) {
  auto name = task_source_name(source);
  if (!name) return std::unexpected(std::move(name.error()));
  auto checked = api::check_task_ref_list(key, own, *name, list);
  if (!checked) return std::unexpected(SourceError::refused(std::move(checked.error())));
  std::vector<std::string> qualified;
  qualified.reserve(checked->size());
  for (const api::TaskRef& ref : *checked) {
    qualified.push_back(api::qualify_native_id(ref.str(), *name));
  }
  return qualified;
}

// The cast sends the enumerator's own value, so the enum's numbering must match Linear's: high has
// to be 2 and low 4. Reordering the enumerators would silently change the priorities sent.
int linear_priority_number(api::Priority priority) {
  return static_cast<int>(priority);
}

SourceResult<std::optional<api::Task>> write_status_and_read(LinearSource& source,
                                                             const api::NativeId& id,
                                                             api::StatusCategory category) {
  // Read first, holding the issue: Linear still takes a write to an issue
  // in its trash, so only a read tells a deleted issue (or one outside the
  // source's project) from one that is there.
  std::vector<api::ItemLock> locks;
  // `locks` is declared outside the call so that what it holds lasts until this function returns,
  // covering the mutation as well as the read. The second callback gives the id of the issue
  // actually read, which can differ from `id` when the caller passed an identifier.
  auto read = source.read_held(
      id, locks, [&] { return read_issue_by_id(source, id); },
      [](const IssueRead& issue) { return issue.task.id; });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  // From here on the id Linear answered is used, not the one passed in, so the mutation and the
  // check of its answer compare like with like.
  const api::NativeId issue_id = (*read)->task.id;
  // Looked up after the read, so an unknown issue is answered as none even when the category has
  // no usable state.
  auto status = resolve_status_id(source, api::ItemKind::task, category);
  if (!status) return std::unexpected(std::move(status.error()));
  const nlohmann::json variables{{"id", issue_id}, {"input", {{"stateId", status->id}}}};
  // The raw outcome is taken instead of going through `linear_request`, because a "not found"
  // error has to be told apart from other failures: it becomes none, not an error.
  GraphqlOutcome outcome =
      linear_graphql_outcome(source.transport(), issue_update_full_mutation, variables);
  if (auto* error = std::get_if<GqlError>(&outcome)) {
    // The issue was there for the read but is gone for the mutation. This counts as an absent
    // issue, and the cached team context is kept.
    if (is_not_found_error(*error)) return std::nullopt;
    // The state id just sent may rest on cached team data. Dropping the cache makes the next write
    // look it up again instead of repeating a stale id.
    source.forget_team_context();
    return std::unexpected(refusal_from_graphql_error(std::move(*error)));
  }
  if (auto* failure = std::get_if<SourceError>(&outcome)) {
    source.forget_team_context();
    return std::unexpected(std::move(*failure));
  }
  // Both error alternatives have returned by now, so the outcome holds the JSON answer. The
  // returned task is built from that answer, without a second query.
  return read_back_updated_issue(source, std::get<nlohmann::json>(outcome), issue_id);
}

SourceResult<void> write_issue_description(const LinearSource& source, const api::NativeId& id,
                                           const std::optional<std::string>& description) {
  // The text replaces everything stored, including the metadata slot, so callers must pass content
  // and slot together or the slot is lost. None is sent as an explicit null, because leaving the
  // field out would not clear the old description.
  const nlohmann::json variables{
      {"id", id},
      {"input", {{"description", description ? nlohmann::json(*description) : nullptr}}}};
  auto data = linear_request(source, issue_update_mutation, variables);
  if (!data) return std::unexpected(std::move(data.error()));
  if (auto issue = updated_issue(*data, id); !issue)
    return std::unexpected(std::move(issue.error()));
  return {};
}

namespace {

// What an issue write sends, decided before its mutation.
struct IssueWritePlan {
  // Holds the fields a create and a rewrite have in common. The team is not among them;
  // `write_task` adds it for a create.
  nlohmann::json input;
  // Resolved endpoints in the order of the write's `depends_on`, as `sync_written_relations` needs
  // them.
  std::vector<api::DependencyEndpoint> targets;
  // Kept apart from `input` because a rewrite does not send it.
  std::string team;
};

// Every check and lookup of an issue write, in the order the write makes
// them; nothing is written.
SourceResult<IssueWritePlan> plan_issue_write(LinearSource& source, const api::TaskWrite& write) {
  const api::Task& task = write.item;
  // The delivery lists are checked against this id so that a task cannot name itself. A rewrite
  // uses the id of the issue being replaced, while a create has only the id the task came with.
  const api::NativeId& own = write.target ? *write.target : task.id;
  auto delivers = qualified_ref_list(source, api::DELIVERS_METADATA_KEY, own, task.delivers);
  if (!delivers) return std::unexpected(std::move(delivers.error()));
  auto delivered_by =
      qualified_ref_list(source, api::DELIVERED_BY_METADATA_KEY, own, task.delivered_by);
  if (!delivered_by) return std::unexpected(std::move(delivered_by.error()));
  auto project = resolve_item_project(source, task.project, "task");
  if (!project) return std::unexpected(std::move(project.error()));
  auto status = resolve_status_id(source, api::ItemKind::task, task.status.category);
  if (!status) return std::unexpected(std::move(status.error()));
  auto targets =
      resolve_origin_endpoints(source, api::ItemKind::task, edge_targets(write.depends_on));
  if (!targets) return std::unexpected(std::move(targets.error()));
  // Looked up for rewrites as well, though only a create sends it, so a team that cannot be
  // resolved stops either kind of write.
  auto team = team_id(source);
  if (!team) return std::unexpected(std::move(team.error()));
  auto labels = resolve_label_ids(source, api::ItemKind::task, task.labels);
  if (!labels) return std::unexpected(std::move(labels.error()));

  // Works on a copy of the caller's metadata. The qualified delivery lists are put in before the
  // records are composed, so the stored slot holds qualified ids and not the references as given.
  api::Metadata metadata = task.metadata;
  put_ref_list(metadata, api::DELIVERS_METADATA_KEY, *delivers);
  put_ref_list(metadata, api::DELIVERED_BY_METADATA_KEY, *delivered_by);
  // This reads the resolved targets, so it has to come before they are moved into the plan at the
  // end.
  std::vector<nlohmann::json> kept =
      depends_on_metadata_entries(*targets, api::ItemKind::task, source.name());
  const api::Metadata records =
      metadata_with_records(metadata, task.repositories, task.classification, std::move(kept));
  const std::optional<std::string> description = compose_linear_description(task.content, records);
  // The composed text is split again before anything is sent. Content that looks like a metadata
  // slot at its end is thus refused while the issue is still unchanged.
  if (auto same = check_reads_back(source, description, task.content, records); !same) {
    return std::unexpected(std::move(same.error()));
  }

  // Description and project are sent as explicit nulls when the task has none. On a rewrite,
  // leaving them out would keep the old description or project in place of clearing it.
  nlohmann::json input{
      {"title", task.title},
      {"description", description ? nlohmann::json(*description) : nullptr},
      {"stateId", status->id},
      {"priority", linear_priority_number(task.priority)},
      {"labelIds", *labels},
      {"projectId", *project ? nlohmann::json(**project) : nullptr},
  };
  return IssueWritePlan{std::move(input), std::move(*targets), std::move(*team)};
}

}  // namespace

// The plan is built and thrown away, so a later `write_task` makes all the checks and lookups
// again. Passing here does not promise that the write will pass, since Linear may change in
// between.
SourceResult<void> check_issue_write(LinearSource& source, const api::TaskWrite& write) {
  auto plan = plan_issue_write(source, write);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return {};
}

SourceResult<api::NativeId> LinearSource::write_task(const api::TaskWrite& write) {
  // Taken before planning and kept in scope until the function returns, so the checks, the
  // mutation and the relation sync all run under it.
  auto locked = lock_target(write.target);
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto plan = plan_issue_write(*this, write);
  if (!plan) return std::unexpected(std::move(plan.error()));
  nlohmann::json& input = plan->input;
  const bool rewrite = write.target.has_value();
  SourceResult<nlohmann::json> data;
  if (rewrite) {
    // A rewrite uses the mutation that also answers the issue's relations, because the sync below
    // has to know which ones exist already.
    data = linear_request(*this, issue_update_relations_mutation,
                          {{"id", *write.target}, {"input", std::move(input)}, {"first", 100}});
  } else {
    // Only a new issue is given a team; a rewrite sends none and so leaves the issue in the team
    // it has.
    input["teamId"] = plan->team;
    data = linear_request(*this, issue_create_mutation, {{"input", std::move(input)}});
  }
  if (!data) {
    // The state, label or team ids in the input may come from cached data, so the cache is dropped
    // and the next attempt resolves them afresh.
    forget_team_context();
    return std::unexpected(std::move(data.error()));
  }
  auto issue = answered_mutation_item(
      *data, rewrite ? MutationName::issue_update : MutationName::issue_create, "issue");
  if (!issue) return std::unexpected(std::move(issue.error()));
  // The id comes from the answer in both cases, since a create has no Linear id until the mutation
  // has run.
  auto written = required_backend_id(**issue, "id");
  if (!written) return std::unexpected(std::move(written.error()));
  const api::NativeId issue_id(*written);
  auto relations = asked_relations(rewrite, **issue, true);
  if (!relations) return std::unexpected(std::move(relations.error()));

  // Relations can be synced only now, because each edge starts at the id just answered.
  // `relations` points into `data`, which is still in scope here.
  if (auto synced = sync_written_relations(*this, api::ItemKind::task, "issue", issue_id,
                                           *relations, std::move(plan->targets), write.depends_on);
      !synced) {
    // The error takes the place of the returned id, so the id and the `rewrite` flag are passed
    // along with it. Otherwise a caller could not tell which issue a half-finished create left
    // behind.
    return std::unexpected(created_by_failed_write(std::move(synced.error()), rewrite, issue_id));
  }
  return issue_id;
}

SourceResult<void> LinearSource::check_status_placement(
    api::ItemKind kind, api::StatusCategory category, const std::optional<api::NativeId>& target) {
  // A project has a second condition, its write scope, and that is checked before the status. For
  // other kinds only the status has to resolve.
  if (kind == api::ItemKind::project) {
    if (auto scoped = check_project_write_scope(*this, target); !scoped) return scoped;
  }
  auto status = resolve_status_id(*this, kind, category);
  if (!status) return std::unexpected(std::move(status.error()));
  return {};
}

std::optional<api::Status> LinearSource::status_read_back(api::ItemKind kind,
                                                          api::StatusCategory category) {
  // The category is mapped to a name and that name is mapped back, and the two directions need not
  // agree. If category A is written as "X" but "X" reads as B, the answer is B with the name "X".
  // A category without a name gives none; a name that reads as no category gives `unknown`.
  auto name = api::mapped_status_name(status_mapping(), category, kind);
  if (!name) return std::nullopt;
  const auto read = api::category_for_status_name(status_mapping(), kind, *name);
  return api::Status{read.value_or(api::StatusCategory::unknown), std::move(*name)};
}

SourceResult<void> LinearSource::check_item_write(const api::AnyItemWrite& write) {
  if (const auto* task = std::get_if<api::TaskWrite>(&write))
    return check_issue_write(*this, *task);
  if (const auto* project = std::get_if<api::ProjectWrite>(&write)) {
    return check_project_write(*this, *project);
  }
  // Reached for whatever is neither a task nor a project. A new alternative in `AnyItemWrite`
  // needs its own branch above, or `std::get` throws here.
  return check_document_write(*this, std::get<api::DocumentWrite>(write));
}

SourceResult<std::optional<api::Status>> LinearSource::set_task_status(
    const api::NativeId& id, api::StatusCategory category) {
  // Shares the whole path of `set_task_status_and_read` and keeps only the status, so both give
  // the same answer for a missing issue.
  auto task = write_status_and_read(*this, id, category);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return std::nullopt;
  return std::move((*task)->status);
}

SourceResult<std::optional<api::Task>> LinearSource::set_task_status_and_read(
    const api::NativeId& id, api::StatusCategory category) {
  return write_status_and_read(*this, id, category);
}

SourceResult<std::optional<api::Priority>> LinearSource::set_task_priority(const api::NativeId& id,
                                                                           api::Priority priority) {
  // Held from the read to the write, so that a delete cannot fall between.
  std::vector<api::ItemLock> locks;
  auto held = read_held(
      id, locks, [&] { return read_issue_by_id(*this, id); },
      [](const IssueRead& issue) { return issue.task.id; });
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::nullopt;
  const api::NativeId& issue_id = (*held)->task.id;
  // Only the priority is in the input, so the issue's other fields stay as they are.
  auto data = linear_request(
      *this, issue_priority_update_mutation,
      {{"id", issue_id}, {"input", {{"priority", linear_priority_number(priority)}}}});
  if (!data) return std::unexpected(std::move(data.error()));
  auto issue = updated_issue(*data, issue_id);
  if (!issue) return std::unexpected(std::move(issue.error()));
  // The priority returned is the one in Linear's answer, not the one asked for, so the caller sees
  // what was stored.
  auto read = read_priority(**issue);
  if (!read) return std::unexpected(std::move(read.error()));
  return *read;
}

SourceResult<std::optional<api::NativeId>> LinearSource::set_task_content(
    const api::NativeId& id, const std::string& content) {
  std::vector<api::ItemLock> locks;
  auto read = read_held(
      id, locks, [&] { return read_issue_by_id(*this, id); },
      [](const IssueRead& issue) { return issue.task.id; });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  // A missing description is treated as empty text, which then goes through the same slot search
  // as any other.
  const std::string held = (*read)->description.value_or("");
  auto slot = find_linear_metadata_slot(held);
  if (!slot) return std::unexpected(std::move(slot.error()));
  // The slot is carried over as raw text from its start to the end of the description, not parsed
  // and rebuilt, so its bytes stay the same. If it starts at offset 40, everything from 40 on is
  // kept.
  const std::optional<std::string> carried =
      *slot ? std::optional(held.substr((*slot)->start)) : std::nullopt;
  std::string description = content;
  // With a carried slot S, content "New" gives "New", a blank line, then S, while empty content
  // gives S alone with no leading blank line. Without a slot the content is sent as it is, so
  // empty content goes out as "" and not as null.
  if (carried) description = content.empty() ? *carried : content + "\n\n" + *carried;

  auto found = find_linear_metadata_slot(description);
  if (!found) return std::unexpected(std::move(found.error()));
  // The slot found in the new text must be exactly the carried one. This refuses three cases: a
  // slot where none was carried, one that starts elsewhere and so takes in part of the content,
  // and a carried slot no longer recognized. Testing `!carried` first keeps `*carried` from being
  // read when it is empty.
  if (*found ? !carried || description.substr((**found).start) != *carried : carried.has_value()) {
    return std::unexpected(SourceError::refused(fmt::format(
        "this content ends in what source {} reads as its own metadata slot, so part of it would "
        "read back as metadata rather than as content; next: remove that trailing block from the "
        "content",
        name())));
  }
  auto split = split_metadata_slot(description);
  if (!split) return std::unexpected(std::move(split.error()));
  // A matching slot does not prove that the content survives the split, so the content half is
  // compared exactly too. Empty content matches a split that gives back none.
  if (const std::string back = split->content.value_or(""); back != content) {
    return std::unexpected(SourceError::refused(fmt::format(
        "this content would read back from source {} as {} rather than as itself; next: change "
        "how the content ends",
        name(), platform::quoted_form(back))));
  }
  const api::NativeId& issue_id = (*read)->task.id;
  if (auto written = write_issue_description(*this, issue_id, description); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return issue_id;
}

SourceResult<std::optional<std::vector<api::TaskRef>>> LinearSource::set_delivered_by(
    const api::NativeId& id, const std::vector<api::TaskRef>& delivered_by) {
  // Checked before any lock or read, so a bad list is refused even when the issue does not exist.
  auto qualified = qualified_ref_list(*this, api::DELIVERED_BY_METADATA_KEY, id, delivered_by);
  if (!qualified) return std::unexpected(std::move(qualified.error()));
  std::vector<api::ItemLock> locks;
  auto read = read_held(
      id, locks, [&] { return read_issue_by_id(*this, id); },
      [](const IssueRead& issue) { return issue.task.id; });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  auto split = split_metadata_slot((*read)->description);
  if (!split) return std::unexpected(std::move(split.error()));
  // Copied, not moved, because the original is needed below to see whether anything changed.
  api::Metadata metadata = split->metadata;
  put_ref_list(metadata, api::DELIVERED_BY_METADATA_KEY, *qualified);
  // When the stored list is already the one asked for, no mutation is sent and the call still
  // succeeds.
  if (metadata == split->metadata) return delivered_by;
  auto description = recompose_linear_description((*read)->description, metadata);
  if (!description) return std::unexpected(std::move(description.error()));
  if (auto written = write_issue_description(*this, (*read)->task.id, *description); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The caller gets back its own references, not the qualified strings stored in the slot.
  return delivered_by;
}

SourceResult<std::optional<api::Task>> LinearSource::set_task_metadata(
    const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) {
  std::vector<api::ItemLock> locks;
  auto read = read_held(
      id, locks, [&] { return read_issue_by_id(*this, id); },
      [](const IssueRead& issue) { return issue.task.id; });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  auto split = split_metadata_slot((*read)->description);
  if (!split) return std::unexpected(std::move(split.error()));
  api::Metadata metadata = std::move(split->metadata);
  // Setting a key to the value it already holds sends no mutation and answers the task from the
  // read just made. Other keys are untouched in either case.
  if (const auto held = metadata.find(key.str()); held != metadata.end() && held->second == value) {
    return std::move((*read)->task);
  }
  metadata.insert_or_assign(key.str(), value);
  auto description = recompose_linear_description((*read)->description, metadata);
  if (!description) return std::unexpected(std::move(description.error()));
  const api::NativeId issue_id = (*read)->task.id;
  if (auto written = write_issue_description(*this, issue_id, *description); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The description write returns no task, so a fresh read supplies the one to answer. By now the
  // change has landed, and both failures below say so.
  auto after = get_task(issue_id);
  if (!after) {
    return std::unexpected(landed_failure(
        after.error(), fmt::format("task {} was written, and reading it back failed: {}", issue_id,
                                   after.error().display())));
  }
  // Returned as an error and not as none, because none tells the caller that there was no such
  // task and that nothing was written.
  if (!*after) {
    return std::unexpected(SourceError::malformed(
        fmt::format("task {} was written and then could not be read back", issue_id)));
  }
  return std::move(**after);
}

SourceResult<void> LinearSource::delete_task(const api::NativeId& id) {
  auto task = get_task(id);
  if (!task) return std::unexpected(std::move(task.error()));
  // A task that is already gone counts as deleted, so repeating a delete succeeds without sending
  // the mutation.
  if (!*task) return {};
  auto data = linear_request(*this, issue_delete_mutation, {{"id", id}});
  if (!data) return std::unexpected(std::move(data.error()));
  // A delete is confirmed by its success flag alone; no issue is read from the answer.
  if (auto payload = check_mutation_success(*data, MutationName::issue_delete); !payload) {
    return std::unexpected(std::move(payload.error()));
  }
  return {};
}

}  // namespace veltrax::linear
