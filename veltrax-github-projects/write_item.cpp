/*
 * Writes one item to a GitHub Projects board, over a held record or as a new issue. prepare_write
 * finds the record or the destination, and decide_write fills a WritePlan, so that what can be
 * refused early is refused before the item is changed. write_planned_item then creates the issue
 * if needed and sends the board fields, the closing of a new issue, the parent link, the blockers
 * and, for an update, the content, and last records the result in the source's views. On a failure
 * in between, a new issue is undone and an update gets its moved origin back.
 */
#include "veltrax-github-projects/write_item.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "platform/quoted.hpp"
#include "veltrax-github-projects/assets.hpp"
#include "veltrax-github-projects/board_fields.hpp"
#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/content.hpp"
#include "veltrax-github-projects/convert.hpp"
#include "veltrax-github-projects/create.hpp"
#include "veltrax-github-projects/dependency_check.hpp"
#include "veltrax-github-projects/field_writes.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/mappings.hpp"
#include "veltrax-github-projects/metadata_fields.hpp"
#include "veltrax-github-projects/reads.hpp"
#include "veltrax-github-projects/relations.hpp"
#include "veltrax-github-projects/slot.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-github-projects/views.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;
using nlohmann::json;

bool same_metadata(const api::Metadata& a, const api::Metadata& b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](const auto& x, const auto& y) {
           return x.first == y.first && platform::json_equal(x.second, y.second);
         });
}

// Vector equality, so order and repeats count as well as the labels themselves.
bool same_labels(const std::vector<api::Label>& a, const std::vector<api::Label>& b) {
  return a == b;
}

// No priority and `none` both give false, so neither makes board_fields_for_write insist on a
// Priority field.
bool is_level(const std::optional<api::Priority>& priority) {
  return priority && *priority != api::Priority::none;
}

std::string_view write_kind_word(const BoardKind& kind) {
  return kind.variant == BoardKind::Variant::document ? "document" : api::word(kind.kind);
}

// Folds empty text into no text, so that the read-back check and the written record treat the two
// alike.
std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The origin field, when the board has one. `origin_key_held` says whether
// the item carries the key at all.
api::SourceResult<std::optional<std::string>> origin_field(const json& fields,
                                                           bool origin_key_held) {
  const std::string key(api::ORIGIN_KEY);
  auto field = read_project_fields(fields, key);
  if (!field) return std::unexpected(std::move(field.error()));
  if (*field == nullptr) {
    // Without the key there is nothing to store, so a board lacking the field can still take the
    // item. The empty id then makes field_changes skip the origin write.
    if (!origin_key_held) return std::nullopt;
    return std::unexpected(SourceError::refused(fmt::format(
        "GitHub board has no source-owned {} text field, and the item carries {}; add a text "
        "field named {} to the board",
        key, key, key)));
  }
  auto type_name = required_string_field(**field, "__typename");
  if (!type_name) return std::unexpected(std::move(type_name.error()));
  // Single-select and iteration fields come under type names of their own, so this test keeps them
  // out.
  if (*type_name != "ProjectV2Field") {
    return std::unexpected(SourceError::refused(
        fmt::format("GitHub board source-owned {} field is not a text field", key)));
  }
  auto id = required_string_field(**field, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  return std::string(*id);
}

// The plan of one write, decided before its first mutation.
struct WritePlan {
  // Null means a new issue is to be created. Otherwise it points into the `held` optional of
  // write_planned_item or check_item and is valid only as long as that lives.
  const Resolved* held = nullptr;
  // Set only for a new issue; prepare_write clears it again when it takes over an issue from an
  // earlier creation.
  std::optional<OwnerName> destination;
  BoardFields board;
  std::optional<StatusTarget> target;
  // Stays empty for a document and for an unmapped status, and the board's Status is then left as
  // it is.
  std::optional<StatusOptionRef> status_option;
  std::optional<PriorityWrite> priority;
  Projection projection;
  std::optional<api::Repository> own_repository;
  DependencySplit dependencies;
  // The metadata meant for the reserved slot of the body; decide_write compares it with what the
  // composed body parses back to.
  api::Metadata slot;
  std::optional<std::string> content;  // as written
  std::optional<std::string> body;
  std::string origin;  // empty: none
  std::optional<std::string> origin_field_id;
  // The images uploaded for the write, which stay whatever fails after.
  std::vector<std::string> uploaded;
};

// No target, as for a document, counts as not closing.
bool target_closes(const std::optional<StatusTarget>& target) {
  return target && target->variant == StatusTarget::Variant::closed;
}

// Several refusals of one write as one: of one kind, each message on its own
// line; of several kinds, the first.
SourceError joined_refusals(std::vector<SourceError> refusals) {
  // Needs at least one refusal, which the caller makes sure of.
  SourceError joined = std::move(refusals.front());
  // All kinds and messages are checked in a pass of their own before any text is added, so a later
  // refusal that does not fit leaves the first one unaltered instead of half joined.
  for (std::size_t i = 1; i < refusals.size(); ++i) {
    if (refusals[i].kind != joined.kind || !refusals[i].message || !joined.message) return joined;
  }
  for (std::size_t i = 1; i < refusals.size(); ++i) *joined.message += "\n" + *refusals[i].message;
  return joined;
}

// Steps that refuse before anything is sent (uploads aside).
api::SourceResult<void> decide_write(GitHubProjectsSource& source, const ItemWriteView& view,
                                     WritePlan& plan) {
  const bool work = view.kind.variant == BoardKind::Variant::work;
  const bool creating = plan.held == nullptr;
  const bool draft = !creating && plan.held->content_kind == ContentKind::draft_issue;

  // This comes first because the status, priority, metadata and origin decisions below all look
  // their fields up in `plan.board.fields`.
  auto board = board_fields_for_write(source, plan.held, work, is_level(view.priority));
  if (!board) return std::unexpected(std::move(board.error()));
  plan.board = std::move(*board);

  // What the item's own fields ask of the board is checked whole, so that
  // one refusal names every field the board cannot take.
  std::vector<SourceError> refusals;
  if (work) {
    // A work item without a status is planned as `unknown`, and the source's status mapping
    // decides what follows from that.
    const api::StatusCategory category =
        view.status ? view.status->category : api::StatusCategory::unknown;
    auto target = no_default_status_reason(source.name, source.statuses, view.kind.kind, category);
    if (!target) {
      refusals.push_back(std::move(target.error()));
    } else {
      plan.target = std::move(*target);
      if (plan.target->variant != StatusTarget::Variant::unmapped) {
        auto option = resolve_status_option(source.name, plan.board.fields, view.kind.kind,
                                            category, *plan.target);
        if (!option) {
          refusals.push_back(std::move(option.error()));
        } else {
          plan.status_option = std::move(*option);
        }
      }
    }
  }
  // An absent priority leaves `plan.priority` empty, so field_changes does not touch the field.
  // `none` is a value of its own and is resolved against the board like the others.
  if (view.priority) {
    auto priority = resolve_priority_option(source.name, source.priority_mapping, plan.board.fields,
                                            plan.held, *view.priority);
    if (!priority) {
      refusals.push_back(std::move(priority.error()));
    } else {
      plan.priority = std::move(*priority);
    }
  }
  auto projection = project_metadata_fields(source.name, source.metadata_fields, plan.board.fields,
                                            creating ? ProjectedTexts{} : plan.held->projected,
                                            view.metadata, std::nullopt);
  if (!projection) {
    refusals.push_back(std::move(projection.error()));
  } else {
    plan.projection = std::move(*projection);
  }

  // Labels cannot be changed by a write: a new item or a draft must carry none, and an existing
  // issue must be given exactly those it holds.
  if (creating || draft) {
    if (!view.labels.empty()) {
      // Among many items of one copy, the refusal names the one it is about.
      std::vector<std::string> names;
      for (const api::Label& label : view.labels)
        names.push_back(platform::quoted_form(label.name));
      refusals.push_back(SourceError::refused(fmt::format(
          "GitHub items created by this destination carry no labels: {} carries {}; next: take "
          "{} off it before writing it here",
          kind_and_title(view), fmt::join(names, ", "),
          names.size() == 1 ? "that label" : "those labels")));
    }
  } else if (!same_labels(view.labels, plan.held->labels)) {
    refusals.push_back(
        SourceError::refused("GitHub issue labels differ from the labels being written"));
  }
  // The collected refusals end here together; from this point on the first failure returns at
  // once.
  if (!refusals.empty()) return std::unexpected(joined_refusals(std::move(refusals)));
  if (draft) {
    if (target_closes(plan.target)) {
      return std::unexpected(draft_close_error(source.name, view.status->category));
    }
    if (view.project) {
      return std::unexpected(
          SourceError::refused("GitHub draft items cannot be a project's sub-issue"));
    }
  }

  // A new issue will live in the destination repository, so its own repository is built from that
  // owner and name; a held item keeps the one it was read with.
  if (creating) {
    auto origin = api::parse_repository_origin(
        fmt::format("{}/{}/{}", GITHUB_WEB_HOST, plan.destination->owner, plan.destination->name));
    if (!origin) return std::unexpected(SourceError::config(origin.error()));
    plan.own_repository = std::move(*origin);
  } else {
    plan.own_repository = plan.held->own_repository;
  }

  std::vector<json> related;
  if (!creating && plan.held->blocked_by) related = *plan.held->blocked_by;
  // Stays empty for drafts and documents, the same items that write_planned_item leaves out of the
  // blocked-by sync.
  std::optional<api::ItemKind> native_kind;
  if (work && !draft) native_kind = view.kind.kind;
  auto dependencies = check_dependency_items(source, view.depends_on, related, native_kind);
  if (!dependencies) return std::unexpected(std::move(dependencies.error()));
  plan.dependencies = std::move(*dependencies);

  const SlotItem item{view.metadata,       work ? std::optional(view.kind.kind) : std::nullopt,
                      view.classification, view.repositories,
                      view.delivers,       view.delivered_by};
  // Dependencies are split two ways: those in `passed` are handed to the slot here, while the ids
  // in `native_ids` go to sync_blocked_by once the item exists.
  plan.slot = reserved_metadata(item, plan.own_repository, plan.dependencies.passed);

  plan.content = view.content;
  // Uploads wait until the field, label, project and dependency checks have passed, so an item
  // refused by those leaves no images behind. They must still come before the body is composed,
  // because the asset record becomes part of the content.
  if (view.assets) {
    auto uploads =
        upload_issue_asset(source, draft ? std::nullopt : plan.own_repository, *view.assets);
    if (!uploads) return std::unexpected(std::move(uploads.error()));
    plan.content =
        api::write_asset_record(view.content.value_or(std::string()), plan.slot, *uploads);
    // Filled only once the upload step has succeeded; write_item passes the list on when a later
    // step fails.
    plan.uploaded = api::assets_to_upload(*view.assets);
  }

  auto body = compose_issue_body(plan.content, plan.slot);
  if (!body) return std::unexpected(std::move(body.error()));
  plan.body = std::move(*body);
  // What GitHub will hold must read back as what is meant before anything
  // is sent.
  auto read_back = parse_metadata_slot(plan.body);
  if (!read_back) return std::unexpected(std::move(read_back.error()));
  // Both halves have to survive the round trip, the text outside the slot and the metadata inside
  // it. Empty and absent content count as equal here.
  if (non_empty(read_back->content) != non_empty(plan.content) ||
      !same_metadata(read_back->metadata, plan.slot)) {
    return std::unexpected(content_slot_refusal(source.name, view.from_template));
  }
  // The body a put-back restores reads as what it composes to: the very
  // bytes read go back, a body without a slot staying without one.
  if (view.body_as_read) plan.body = *view.body_as_read;

  const auto origin = view.metadata.find(api::ORIGIN_KEY);
  if (origin != view.metadata.end()) {
    if (!origin->second.is_string()) {
      // The `replace` handler keeps dump from throwing on invalid UTF-8 while the refusal is being
      // put together.
      return std::unexpected(SourceError::refused(fmt::format(
          "{} holds a qualified id spelled as a string, and this item's is {}", api::ORIGIN_KEY,
          origin->second.dump(-1, ' ', false, json::error_handler_t::replace))));
    }
    plan.origin = origin->second.get<std::string>();
  }
  // The presence of the key decides, not its text: an item carrying an empty origin is refused too
  // when the board has no field for it.
  auto field = origin_field(plan.board.fields, origin != view.metadata.end());
  if (!field) return std::unexpected(std::move(field.error()));
  plan.origin_field_id = std::move(*field);
  return {};
}

// The record of what was written.
Resolved written_record(GitHubProjectsSource& source, const ItemWriteView& view,
                        const WritePlan& plan, const std::string& id, const std::string& item_id,
                        const std::optional<std::string>& url,
                        const std::optional<std::uint64_t>& number) {
  const Resolved* held = plan.held;
  Resolved record;
  record.id = id;
  record.item_id = item_id;
  record.url = url;
  record.number = number;
  // A new item is created as an issue, so only a held record can make this a draft.
  record.content_kind = held != nullptr ? held->content_kind : ContentKind::issue;
  record.kind = view.kind;
  record.title = view.title;
  const bool issue = record.content_kind == ContentKind::issue;
  record.option = option_to_write(
      plan.status_option ? std::optional(plan.status_option->option_name) : std::nullopt, held);
  // Only work items have a target. A document keeps the open or closed state it was held with, and
  // a draft is recorded as open whatever the target says.
  if (plan.target) {
    record.closed = issue && target_closes(plan.target);
  } else {
    record.closed = issue && held != nullptr && held->closed;
  }
  if (view.kind == BoardKind::document()) {
    record.status = api::Status{api::StatusCategory::unknown, "Open"};
  } else {
    // True only when there is a target, which is what makes reading `plan.target->close` below
    // valid.
    const bool closed = target_closes(plan.target);
    record.status = issue_state_status(
        source.statuses.of(view.kind.kind), record.option, closed,
        closed ? std::optional(std::string(word(plan.target->close))) : std::nullopt);
  }
  record.priority = view.priority
                        ? HeldPriority::read(*view.priority)
                        : priority_to_write(held, HeldPriority::read(api::Priority::none));
  record.delivers = view.delivers;
  record.delivered_by = view.delivered_by;
  record.labels = view.labels;
  record.repositories = view.repositories;
  record.classification = view.classification;
  record.parent = view.project;
  record.origin = non_empty(plan.origin);
  record.projected = plan.projection.current;
  record.slot = plan.slot;
  record.raw_body = plan.body;
  // Parsed again from the final body instead of copied from `plan.content`, because a put-back may
  // have replaced `plan.body` after the read-back check.
  if (auto parsed = parse_metadata_slot(plan.body)) record.body = non_empty(parsed->content);
  record.own_repository = plan.own_repository;
  record.board_id = plan.board.id;
  record.board_fields = plan.board.fields;
  if (const json* nodes = json_at(plan.board.fields, "/nodes");
      nodes != nullptr && nodes->is_array()) {
    record.fields.assign(nodes->begin(), nodes->end());
  }
  // These are the times read before the write; a new issue is recorded without any.
  if (held != nullptr) {
    record.created_at = held->created_at;
    record.updated_at = held->updated_at;
  }
  return record;
}

// The board field changes: origin, Status, Priority, then the text fields;
// clears of Priority, then of the text fields.
FieldChanges field_changes(GitHubProjectsSource& source, const ItemWriteView& view,
                           const WritePlan& plan, const std::string& id) {
  const Resolved* held = plan.held;
  const bool creating = held == nullptr;
  FieldChanges changes;
  // The origin has to stay the first entry of `writes`: write_planned_item looks only at the front
  // to learn whether the origin moved.
  if (plan.origin_field_id) {
    // A create writes only a non-empty origin. An update compares with the held text, absent
    // counting as empty: held "a" with "" planned is a move and writes the empty text, while
    // nothing held with "" planned writes nothing.
    const bool moved =
        creating ? !plan.origin.empty() : plan.origin != held->origin.value_or(std::string());
    if (moved) changes.writes.push_back({*plan.origin_field_id, json{{"text", plan.origin}}});
  }
  // The comparison is by option name, since that is what the held record keeps; the write itself
  // goes by the option's id.
  if (plan.status_option &&
      (creating || held->option != std::optional(plan.status_option->option_name))) {
    changes.writes.push_back({plan.status_option->field_id,
                              json{{"singleSelectOptionId", plan.status_option->option_id}}});
  }
  if (plan.priority && plan.priority->variant != PriorityWrite::Variant::nothing) {
    // An equal priority is skipped only for a primed or forgotten item; for other items it is sent
    // again even when the held record agrees. `view.priority` can be read here because
    // `plan.priority` is filled only when the view has one.
    const bool unchanged = !creating && source.primed.is_primed_or_forgotten(id) &&
                           held->priority == HeldPriority::read(*view.priority);
    if (!unchanged) {
      if (plan.priority->variant == PriorityWrite::Variant::set) {
        changes.writes.push_back(
            {plan.priority->field_id, json{{"singleSelectOptionId", plan.priority->option_id}}});
      } else {
        changes.clears.push_back({plan.priority->field_id});
      }
    }
  }
  FieldChanges text = text_field_changes(plan.projection.writes);
  changes.writes.insert(changes.writes.end(), text.writes.begin(), text.writes.end());
  changes.clears.insert(changes.clears.end(), text.clears.begin(), text.clears.end());
  return changes;
}

// The content write of an update, less what a primed item already holds.
json content_input(GitHubProjectsSource& source, const ItemWriteView& view, const WritePlan& plan) {
  // Holds for updates only: a new issue has no held record to read, and the caller skips this step
  // for it.
  const Resolved& held = *plan.held;
  const bool document = view.kind == BoardKind::document();
  // The prefix that marks a document exists only in the title on GitHub, not in `view.title`, so
  // it is added here. prepare_write refuses work titles that begin with it, which keeps the two
  // kinds apart on the next read.
  json input{{"title", document ? std::string(DOCUMENT_TITLE_PREFIX) + view.title : view.title},
             {"body", plan.body ? json(*plan.body) : json(nullptr)}};
  const bool issue = held.content_kind == ContentKind::issue;
  if (issue) input["stateInput"] = issue_state_input(plan.target);
  // Without this the whole input is sent. With it, each part equal to the held one is dropped, and
  // when none is left the input is empty and the caller sends no content write.
  if (source.primed.is_primed_or_forgotten(held.id)) {
    if (view.title == held.title) input.erase("title");
    if (plan.body.value_or(std::string()) == held.raw_body.value_or(std::string())) {
      input.erase("body");
    }
    if (issue && target_closes(plan.target) == held.closed) input.erase("stateInput");
  }
  return input;
}

// After a failed update whose origin field moved: the origin is put back,
// and the failure says what GitHub holds when that fails too.
SourceError put_origin_back(GitHubProjectsSource& source, const WritePlan& plan, bool fields_landed,
                            SourceError failure) {
  const Resolved& held = *plan.held;
  const std::string held_origin = held.origin.value_or(std::string());
  // The field id is there because the caller comes here only after it found that field at the
  // front of the writes.
  auto restored = write_board_field(source, plan.board.id, held.item_id, *plan.origin_field_id,
                                    json{{"text", held_origin}});
  if (restored) return failure;
  const std::string key(api::ORIGIN_KEY);
  const std::string from = platform::quoted_form(held_origin);
  const std::string to = platform::quoted_form(plan.origin);
  // If fields landed, the item is said to hold the new origin. If not, the failed request may or
  // may not have run, so the text has to name both values.
  const std::string description =
      fields_landed
          ? fmt::format(
                "its {} was moved to {} before that and could not be put back to {} ({}), "
                "so item {} still holds {} there",
                key, to, from, restored.error().display(), held.id, to)
          : fmt::format(
                "the refused write carried its {} from {} to {}, GitHub does not say "
                "whether that part of it ran, and putting it back to {} was refused ({}), "
                "so item {} holds {} or {} there",
                key, from, to, from, restored.error().display(), held.id, to, from);
  return append_error_text(
      std::move(failure), fmt::format("; {}; next: set {} on it back to {}, or run the write again",
                                      description, key, from));
}

}  // namespace

std::string kind_and_title(const ItemWriteView& view) {
  return fmt::format("{} {}", write_kind_word(view.kind), platform::quoted_form(view.title));
}

// A missing message counts as empty, so the added text is kept even when the error came without
// one.
api::SourceError append_error_text(api::SourceError error, std::string_view text) {
  error.message = error.message.value_or(std::string()) + std::string(text);
  return error;
}

// Tries three places in turn: the board handles kept with the held record, then the item's own
// field list, and last board_fields. The own list is used only if it proves to name what this
// write needs, since a field missing from it may still exist on the board.
api::SourceResult<BoardFields> board_fields_for_write(GitHubProjectsSource& source,
                                                      const Resolved* held, bool wants_status,
                                                      bool wants_priority) {
  if (held != nullptr) {
    if (auto handles = board_handles(*held)) {
      return BoardFields{std::move(handles->board_id), std::move(handles->board_fields)};
    }
    const auto names_exactly = [&](std::string_view name) {
      return std::ranges::any_of(held->fields, [&](const json& field) {
        const json* named = json_at(field, "/name");
        return named != nullptr && named->is_string() &&
               named->get_ref<const std::string&>() == name;
      });
    };
    // The origin field and the configured metadata fields are demanded every time, Status and
    // Priority only when wanted. A list without Priority thus serves a write that sets no level
    // but not one that does.
    const bool own_list_serves =
        names_exactly(api::ORIGIN_KEY) && (!wants_status || has_field_named(*held, "Status")) &&
        (!wants_priority || has_field_named(*held, "Priority")) &&
        std::ranges::all_of(source.metadata_fields, [&](const MetadataFieldConfig& entry) {
          return names_exactly(entry.field);
        });
    if (own_list_serves) {
      if (auto board_id = board_project_id(*held)) {
        // Wrapped in the shape of a GraphQL connection, with `hasNextPage` false to mark the list
        // as whole.
        return BoardFields{std::move(*board_id),
                           json{{"nodes", held->fields}, {"pageInfo", {{"hasNextPage", false}}}}};
      }
    }
  }
  return board_fields(source);
}

namespace {

// The record of the issue an earlier creation of this item left on no
// board, once it is on the board; none when the item carries no origin or
// the destination repository holds no such issue.
api::SourceResult<std::optional<Resolved>> adopt_lost_issue(GitHubProjectsSource& source,
                                                            const ItemWriteView& view,
                                                            const OwnerName& destination) {
  const auto origin = view.metadata.find(std::string(api::ORIGIN_KEY));
  // An origin that is absent, empty or not a string cannot identify an earlier issue. The last
  // case is no error yet; decide_write refuses it afterwards.
  if (origin == view.metadata.end() || !origin->second.is_string() ||
      origin->second.get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  auto board = board_fields(source);
  if (!board) return std::unexpected(std::move(board.error()));
  auto adopted = adopt_lost_creation(source, destination,
                                     origin->second.get_ref<const std::string&>(), board->id);
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  if (!*adopted) return std::nullopt;
  // The adopted issue is read back as a full record, because the rest of the write compares
  // against held values as for any update.
  auto found = resolve_item(source, **adopted);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    return std::unexpected(SourceError::malformed(
        fmt::format("GitHub issue {} was added to the board but does not read as one of its items",
                    **adopted)));
  }
  return found;
}

// The steps of a write before its first mutation: the title, the held
// record or the destination, and the plan. `adopt` lets a create take over
// the issue an earlier creation left on no board, which puts it on the
// board.
api::SourceResult<void> prepare_write(GitHubProjectsSource& source, const ItemWriteView& view,
                                      WritePlan& plan, std::optional<Resolved>& held, bool adopt) {
  const bool work = view.kind.variant == BoardKind::Variant::work;
  if (work && view.title.starts_with(DOCUMENT_TITLE_PREFIX)) {
    return std::unexpected(SourceError::refused(fmt::format(
        "the title of this {} begins {}, which is how source {} spells a document, so it would "
        "read back as one rather than as a {}; retitle it, or copy it as a document",
        write_kind_word(view.kind), platform::quoted_form(DOCUMENT_TITLE_PREFIX), source.name,
        write_kind_word(view.kind))));
  }
  if (view.target) {
    auto found = resolve_item(source, *view.target);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
      return std::unexpected(SourceError::refused(
          fmt::format("GitHub destination item {} was not found", *view.target)));
    }
    held = std::move(*found);
    // Set after the move, so that it points at the caller's record; replacing that record later
    // would change what the plan reads.
    plan.held = &*held;
  } else {
    auto destination = choose_destination(source, view);
    if (!destination) return std::unexpected(std::move(destination.error()));
    plan.destination = std::move(*destination);
    if (auto prefetched = prefetch_board_and_repository(source, *plan.destination, view);
        !prefetched) {
      return std::unexpected(std::move(prefetched.error()));
    }
    // A copy whose earlier creation lost its answer left its issue on no
    // board: that issue is put on the board and written over, not made twice.
    if (adopt) {
      auto adopted = adopt_lost_issue(source, view, *plan.destination);
      if (!adopted) return std::unexpected(std::move(adopted.error()));
      if (*adopted) {
        held = std::move(**adopted);
        plan.held = &*held;
        // With `held` set and no destination, the rest runs as an update. A later failure
        // therefore puts the origin back and does not delete the adopted issue.
        plan.destination.reset();
      }
    }
  }
  return decide_write(source, view, plan);
}

}  // namespace

// A dry run of the write: what prepare_write refuses is refused here too, and the plan is then
// dropped. Adoption is switched off because it would put an issue on the board.
api::SourceResult<void> check_item(GitHubProjectsSource& source, const ItemWriteView& view) {
  // Attachments are uploaded only by the write itself.
  ItemWriteView checked = view;
  checked.assets.reset();
  WritePlan plan;
  std::optional<Resolved> held;
  return prepare_write(source, checked, plan, held, false);
}

namespace {

api::SourceResult<api::AssetsWritten> write_planned_item(GitHubProjectsSource& source,
                                                         const ItemWriteView& view,
                                                         WritePlan& plan) {
  std::optional<Resolved> held;
  // `view.fresh` switches off the search for an issue left by an earlier creation, so such a write
  // goes straight to creating.
  if (auto prepared = prepare_write(source, view, plan, held, !view.fresh); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  const bool work = view.kind.variant == BoardKind::Variant::work;

  // The item's identity: the held one, or a new issue on the board.
  std::string id;
  std::string item_id;
  std::optional<std::string> url;
  std::optional<std::uint64_t> number;
  if (held) {
    id = held->id;
    item_id = held->item_id;
    url = held->url;
    number = held->number;
  } else {
    // The issue has to exist before the board fields are written, because those writes are
    // addressed by its `item_id`.
    auto created = create_issue_on_board(source, view, *plan.destination, plan.board.id, plan.body);
    if (!created) return std::unexpected(std::move(created.error()));
    id = created->id;
    item_id = created->item_id;
    url = created->url;
    number = created->number;
  }
  const bool creating = !held;
  const bool issue = creating || held->content_kind == ContentKind::issue;

  // Collects the steps that went through, so that a failed update can say what GitHub already
  // holds.
  LandedWrites landed(id);
  bool fields_landed = false;
  bool origin_moved = false;
  // Every failure past this point: a new issue is deleted again; an update
  // puts its origin back and says what landed.
  const auto failed = [&](SourceError failure, bool said) -> api::SourceResult<api::AssetsWritten> {
    if (creating) return std::unexpected(undo_created_issue(source, id, url, std::move(failure)));
    // `said` is true when the failing step has already worked what landed into its error, as the
    // board field and blocker steps do; adding it again would repeat it.
    if (!said) failure = landed.said(std::move(failure));
    if (origin_moved) failure = put_origin_back(source, plan, fields_landed, std::move(failure));
    return std::unexpected(std::move(failure));
  };

  const FieldChanges changes = field_changes(source, view, plan, id);
  // Relies on field_changes putting the origin first. It is set before the request goes out, so
  // that a failed or partly run write also has its origin put back.
  origin_moved = plan.origin_field_id && !changes.writes.empty() &&
                 changes.writes.front().field_id == *plan.origin_field_id;
  // A tally for this step alone: the writes may go out in several batches, and `any` tells whether
  // one took effect before another failed.
  LandedWrites field_batches(id);
  if (auto written = write_board_fields(source, plan.board.id, item_id, changes.writes,
                                        changes.clears, field_batches);
      !written) {
    fields_landed = field_batches.any();
    SourceError failure = std::move(written.error());
    if (creating && fields_landed && failure.message) {
      // The new issue goes again: what its fields took no longer stands.
      const std::string said = *field_batches.said(SourceError::refused("")).message;
      if (failure.message->ends_with(said))
        failure.message->resize(failure.message->size() - said.size());
    }
    return failed(std::move(failure), true);
  }
  // With nothing to write the call above changed nothing, so the fields are not listed as landed.
  if (!changes.writes.empty() || !changes.clears.empty()) {
    fields_landed = true;
    landed.took("the board fields");
  }

  // A new issue starts open, so closing it takes a write of its own. An update carries its state
  // in the content write further down.
  if (creating && target_closes(plan.target)) {
    auto closed = write_content(source, id, ContentKind::issue,
                                json{{"stateInput", issue_state_input(plan.target)}});
    if (!closed) return failed(std::move(closed.error()), false);
  }

  if (issue) {
    const std::optional<std::string> current = creating ? std::nullopt : held->parent;
    // Equal parents, or none on both sides, need no request. On a move from one project to another
    // the old link is removed first, as an issue has one parent at a time; if the add then fails,
    // the removal is already listed as landed.
    if (current != view.project) {
      if (current) {
        auto removed = edit_sub_issue(source, SubIssueEdit::remove, *current, id);
        if (!removed) return failed(std::move(removed.error()), false);
        landed.took("the project link");
      }
      if (view.project) {
        auto filed = edit_sub_issue(source, SubIssueEdit::add, *view.project, id);
        if (!filed) return failed(std::move(filed.error()), false);
        landed.took("the project link");
      }
    }
  }

  if (issue && work) {
    // Tells three cases apart: a new issue has no blockers, a held one may come with its list, and
    // a held one without a list has links that are not known, which is not the same as having
    // none.
    const CurrentBlockers current =
        creating ? CurrentBlockers::new_issue()
                 : (held->blocked_by ? CurrentBlockers::held(*held->blocked_by)
                                     : CurrentBlockers::unknown());
    // A new issue passes no tally, because a failure deletes it and what landed on it no longer
    // matters.
    auto synced = sync_blocked_by(source, current, id, plan.dependencies.native_ids,
                                  creating ? nullptr : &landed);
    if (!synced) return failed(std::move(synced.error()), true);
  }

  // The content goes last in an update, so a failure here is reported together with the fields and
  // links that landed before it.
  if (!creating) {
    const json input = content_input(source, view, plan);
    if (!input.empty()) {
      auto written = write_content(source, id, held->content_kind, input);
      if (!written) return failed(std::move(written.error()), false);
    }
  }

  // GitHub holds the write: the bookkeeping below never fails it, and a view
  // left inconsistent answers the next read.
  (void)record_written_item(source.views,
                            written_record(source, view, plan, id, item_id, url, number), creating);
  // Gives back the content with any asset record in it, not the composed body with its slot. The
  // last member is left empty for write_item to fill.
  return api::AssetsWritten{id, plan.content, {}};
}

}  // namespace

api::SourceResult<api::AssetsWritten> write_item(GitHubProjectsSource& source,
                                                 const ItemWriteView& view) {
  // Kept here so that `uploaded` can be read after success and failure alike. The plan's `held`
  // pointer no longer points at a live record by then, so it must not be used after the call.
  WritePlan plan;
  auto written = write_planned_item(source, view, plan);
  if (!written)
    return std::unexpected(api::with_uploads_left(std::move(written.error()), plan.uploaded));
  written->uploaded = std::move(plan.uploaded);
  return written;
}

}  // namespace veltrax::github
