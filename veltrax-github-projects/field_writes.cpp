/*
 * Sends the changes to a board item's field values, content, priority and metadata to GitHub, and
 * treats an answer as good when it names the item that was written. Writers first get a board id
 * and field list, from the resolved record where it suffices and from a board read otherwise.
 * Field changes then go out alone or in fixed-size batches. Writes that span several requests
 * share a `LandedWrites`, which adds to a later error what GitHub had already taken. The priority
 * and metadata writers resolve the item first, update that record as the write proceeds and hand
 * it to the source's views last.
 */
#include "veltrax-github-projects/field_writes.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/json_write.hpp"
#include "veltrax-github-projects/board_fields.hpp"
#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/convert.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/mappings.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/reads.hpp"
#include "veltrax-github-projects/slot_rewrite.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-github-projects/views.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;
using nlohmann::json;

// Sizes both the slot tables and the batches, and has to agree with the slots `WRITE_FIELDS`
// declares. Raising a number without adding a table row still compiles, but leaves a slot with
// empty names.
constexpr std::size_t kWriteSlots = 6;
constexpr std::size_t kClearSlots = 3;

// A slot of the combined write: the member its answer comes under, the
// variable its input goes in and the flag that includes it.
struct FieldWriteSlot {
  std::string_view answer;
  std::string_view input;
  std::string_view flag;
};

// The order of rows matters: the write at index i of a batch goes out in row i and its answer is
// looked up by the same row. The first row answers under the mutation's own name, the others under
// aliases.
constexpr std::array<FieldWriteSlot, kWriteSlots> kFieldValueSlots{{
    {"updateProjectV2ItemFieldValue", "input", "writeFirst"},
    {"second", "second", "writeSecond"},
    {"third", "third", "writeThird"},
    {"fourth", "fourth", "writeFourth"},
    {"fifth", "fifth", "writeFifth"},
    {"sixth", "sixth", "writeSixth"},
}};

constexpr std::array<FieldWriteSlot, kClearSlots> kFieldClearSlots{{
    {"cleared", "clear", "writeClear"},
    {"clearedSecond", "clearSecond", "writeClearSecond"},
    {"clearedThird", "clearThird", "writeClearThird"},
}};

// `value` is passed on as given, so the caller picks the shape that suits the field's type:
// `{"text": ...}` for a text field, `{"singleSelectOptionId": ...}` for an option.
json field_value_input(std::string_view board_id, std::string_view board_item_id,
                       std::string_view field_id, const json& value) {
  return {
      {"projectId", board_id}, {"itemId", board_item_id}, {"fieldId", field_id}, {"value", value}};
}

// Has no `value` member: emptying a field is a mutation of its own, not a write of an empty value.
json field_clear_input(std::string_view board_id, std::string_view board_item_id,
                       std::string_view field_id) {
  return {{"projectId", board_id}, {"itemId", board_item_id}, {"fieldId", field_id}};
}

// A member of an answer that must be there; null counts as missing.
const json* present_at(const json& answer, std::string_view pointer) {
  const json* value = json_at(answer, pointer);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// The `projectV2Item` at `pointer` must name the board item written.
std::expected<void, SourceError> check_project_item(const json& answer, std::string_view pointer,
                                                    std::string_view board_item_id,
                                                    std::string_view missing,
                                                    std::string_view wrong) {
  // Three failures are kept apart: no item at all gives `missing`, an item without a usable `id`
  // gives the error of `required_string_field`, and another item's id gives `wrong`.
  const json* item = present_at(answer, pointer);
  if (item == nullptr) return std::unexpected(SourceError::malformed(std::string(missing)));
  auto id = required_string_field(*item, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id != board_item_id) return std::unexpected(SourceError::malformed(std::string(wrong)));
  return {};
}

std::expected<void, SourceError> clear_board_field(GitHubProjectsSource& source,
                                                   std::string_view board_id,
                                                   std::string_view board_item_id,
                                                   std::string_view field_id) {
  // `CLEAR_FIELD` is also what `write_task_priority` sends, with `readPriority` true. Here the
  // value is not needed back, so the flag is false, while `priorityName` is still supplied.
  const json variables{{"input", field_clear_input(board_id, board_item_id, field_id)},
                       {"readPriority", false},
                       {"priorityName", "Priority"}};
  auto answer = send_checked_request(source, CLEAR_FIELD, variables);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return check_project_item(*answer, "/clearProjectV2ItemFieldValue/projectV2Item", board_item_id,
                            "GitHub field clear returned no project item",
                            "GitHub field clear returned the wrong project item");
}

// One request of the combined write: every slot's variable is sent, the
// ones left over holding a placeholder and a false flag.
std::expected<void, SourceError> write_field_batch(GitHubProjectsSource& source,
                                                   std::string_view board_id,
                                                   std::string_view board_item_id,
                                                   std::span<const FieldWrite> writes,
                                                   std::span<const FieldClear> clears,
                                                   std::string_view placeholder) {
  json variables = json::object();
  // Runs over the slots and not over `writes`, so that unused slots are filled too. The caller
  // must pass at most `kWriteSlots` writes and `kClearSlots` clears: the checks further down index
  // the slot tables by the position of each write and clear.
  for (std::size_t i = 0; i < kWriteSlots; ++i) {
    const FieldWriteSlot& slot = kFieldValueSlots[i];
    const bool used = i < writes.size();
    // With two writes, `input` and `second` carry them with true flags, while `third` to `sixth`
    // carry the placeholder field and an empty text with false flags.
    variables[std::string(slot.input)] =
        used ? field_value_input(board_id, board_item_id, writes[i].field_id, writes[i].value)
             : field_value_input(board_id, board_item_id, placeholder, json{{"text", ""}});
    variables[std::string(slot.flag)] = used;
  }
  for (std::size_t i = 0; i < kClearSlots; ++i) {
    const FieldWriteSlot& slot = kFieldClearSlots[i];
    const bool used = i < clears.size();
    variables[std::string(slot.input)] = field_clear_input(
        board_id, board_item_id, used ? std::string_view(clears[i].field_id) : placeholder);
    variables[std::string(slot.flag)] = used;
  }
  auto answer = send_checked_request(source, WRITE_FIELDS, variables);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Builds the pointer from the slot's answer name, so slot 1 is checked at
  // `/second/projectV2Item` and a failure message says which slot it was.
  const auto check = [&](const FieldWriteSlot& slot) {
    return check_project_item(
        *answer, fmt::format("/{}/projectV2Item", slot.answer), board_item_id,
        fmt::format("GitHub field update {} returned no project item", slot.answer),
        fmt::format("GitHub field update {} returned the wrong project item", slot.answer));
  };
  // Checks just the slots in use. A slot whose flag was false has no item in the answer, and
  // checking it would turn a good write into an error.
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (auto checked = check(kFieldValueSlots[i]); !checked) return checked;
  }
  for (std::size_t i = 0; i < clears.size(); ++i) {
    if (auto checked = check(kFieldClearSlots[i]); !checked) return checked;
  }
  return {};
}

// The record's own field list as a board fields connection.
json own_fields_connection(const Resolved& record) {
  // `hasNextPage` is false so that code reading the connection takes the list as complete and has
  // no further page to ask for.
  return {{"nodes", record.fields}, {"pageInfo", {{"hasNextPage", false}}}};
}

// The handles every field write starts from, when the record's own field
// list must name `names` to stand in for the board's.
std::expected<BoardFields, SourceError> handles_naming(GitHubProjectsSource& source,
                                                       const Resolved& record,
                                                       std::span<const std::string_view> names) {
  // Tries the cheapest source first: handles the record already carries, then the record's own
  // field list joined with its board id, and last a request for the board's fields. The names are
  // tested for the second case alone.
  if (auto handles = board_handles(record)) {
    return BoardFields{std::move(handles->board_id), std::move(handles->board_fields)};
  }
  // One missing name is enough to fall through to the board read, since a field absent from the
  // record's list could not be found by the code that uses the result. An empty `names` counts as
  // all present.
  const bool names_all = std::ranges::all_of(
      names, [&](std::string_view name) { return has_field_named(record, name); });
  // A blank board id goes on to the board's own read.
  if (names_all) {
    if (auto board_id = board_project_id(record)) {
      return BoardFields{std::move(*board_id), own_fields_connection(record)};
    }
  }
  return board_fields(source);
}

// Must name the mutation that was sent, as the answer is looked up under it. Any variant but `set`
// is taken as a clear, so `nothing` has to be handled before this is called.
std::string_view priority_root(PriorityWrite::Variant variant) {
  return variant == PriorityWrite::Variant::set ? "updateProjectV2ItemFieldValue"
                                                : "clearProjectV2ItemFieldValue";
}

// The Priority value a priority write's answer reads back: a list of the one
// value node, or an empty list when the field is empty now.
std::expected<json, SourceError> priority_read_back(const json& answer, std::string_view root,
                                                    std::string_view board_item_id) {
  const json* item = present_at(answer, fmt::format("/{}/projectV2Item", root));
  if (item == nullptr) {
    return std::unexpected(
        SourceError::malformed("GitHub priority write returned no project item"));
  }
  auto id = required_string_field(*item, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id != board_item_id) {
    return std::unexpected(
        SourceError::malformed("GitHub priority write returned the wrong project item"));
  }
  // A missing member and a null one mean different things: missing says the value was not read
  // back and is an error, null says the field is now empty and gives an empty list.
  if (!item->is_object() || !item->contains("fieldValueByName")) {
    return std::unexpected(malformed_answer(PRIORITY_WRITE_WITHOUT_READ_BACK));
  }
  const json& value = (*item)["fieldValueByName"];
  if (value.is_null()) return json::array();
  const json* name = json_at(value, "/field/name");
  // The type is tested before `get_ref`, which throws on a value that is not a string.
  if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>() != "Priority") {
    return std::unexpected(
        SourceError::malformed("GitHub priority read-back is not a Priority field value"));
  }
  return json::array({value});
}

}  // namespace

// Keeps each part once, in the order first taken, so a write sent in several batches is named a
// single time in the message.
void LandedWrites::took(std::string_view part) {
  if (std::ranges::find(parts_, part) == parts_.end()) parts_.emplace_back(part);
}

// Returns the failure unchanged when nothing has landed. Otherwise the note follows the existing
// message after "; ", or becomes the message when there was none. With parts `a` and `b` it reads
// "before this failure GitHub took a and b of item ...".
api::SourceError LandedWrites::said(api::SourceError failure) const {
  if (parts_.empty()) return failure;
  std::string joined;
  for (const std::string& part : parts_) {
    if (!joined.empty()) joined += " and ";
    joined += part;
  }
  std::string tail = fmt::format("before this failure GitHub took {} of item {}", joined, item_id_);
  failure.message = failure.message ? *failure.message + "; " + tail : std::move(tail);
  return failure;
}

// Whether a value is present decides the outcome, not its content: an empty string that is present
// is still a write, and an absent value becomes a clear. Order is kept within each of the two
// lists.
FieldChanges text_field_changes(std::span<const TextFieldWrite> writes) {
  FieldChanges changes;
  for (const TextFieldWrite& write : writes) {
    if (write.value) {
      changes.writes.push_back({write.field_id, json{{"text", *write.value}}});
    } else {
      changes.clears.push_back({write.field_id});
    }
  }
  return changes;
}

std::expected<void, SourceError> write_board_field(GitHubProjectsSource& source,
                                                   std::string_view board_id,
                                                   std::string_view board_item_id,
                                                   std::string_view field_id, const json& value) {
  // Shares `WRITE_FIELD` with `write_task_priority`, which sets `readPriority` to true because it
  // needs the stored value back. This caller checks the item's id and nothing more.
  const json variables{{"input", field_value_input(board_id, board_item_id, field_id, value)},
                       {"readPriority", false},
                       {"priorityName", "Priority"}};
  auto answer = send_checked_request(source, WRITE_FIELD, variables);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return check_project_item(*answer, "/updateProjectV2ItemFieldValue/projectV2Item", board_item_id,
                            "GitHub field update returned no project item",
                            "GitHub field update returned the wrong project item");
}

// One lone write or clear goes out as its own mutation, and anything else through the combined
// request. Eight writes and four clears take two requests: six writes with three clears, then two
// writes with one clear. A failure stops the remaining batches, and `landed` then tells what
// earlier ones changed.
std::expected<void, SourceError> write_board_fields(GitHubProjectsSource& source,
                                                    std::string_view board_id,
                                                    std::string_view board_item_id,
                                                    std::span<const FieldWrite> writes,
                                                    std::span<const FieldClear> clears,
                                                    LandedWrites& landed, std::string_view part) {
  // Returns before `landed` is touched, so a call with nothing to do is not reported as a change
  // GitHub took.
  if (writes.empty() && clears.empty()) return {};
  std::expected<void, SourceError> written;
  if (writes.size() == 1 && clears.empty()) {
    written = write_board_field(source, board_id, board_item_id, writes.front().field_id,
                                writes.front().value);
  } else if (writes.empty() && clears.size() == 1) {
    written = clear_board_field(source, board_id, board_item_id, clears.front().field_id);
  } else {
    // Chosen before the loop because a later batch may have no writes: with one write and four
    // clears, the second request holds a single clear and still needs a field id for its six write
    // slots. The view stays valid as the spans shrink, since the elements they look at are not
    // moved.
    const std::string_view placeholder =
        writes.empty() ? clears.front().field_id : writes.front().field_id;
    while (!writes.empty() || !clears.empty()) {
      // The minimum keeps `first` within the span, as asking for more elements than it has is
      // undefined. Once one list runs out it yields empty batches while the other continues.
      const auto batch_writes = writes.first(std::min(kWriteSlots, writes.size()));
      const auto batch_clears = clears.first(std::min(kClearSlots, clears.size()));
      written = write_field_batch(source, board_id, board_item_id, batch_writes, batch_clears,
                                  placeholder);
      if (!written) break;
      // Recorded after each batch and not just at the end, so that when the second request fails
      // its error still mentions the first.
      landed.took(part);
      writes = writes.subspan(batch_writes.size());
      clears = clears.subspan(batch_clears.size());
    }
  }
  if (!written) return std::unexpected(landed.said(std::move(written.error())));
  // Covers the single-mutation paths. After batches it changes nothing, since `took` drops a part
  // it already holds.
  landed.took(part);
  return {};
}

// Addresses the issue or draft itself by its content id, not by the id of its board item, and
// compares the answer with that same id.
std::expected<void, SourceError> write_content(GitHubProjectsSource& source,
                                               std::string_view content_id, ContentKind kind,
                                               json input) {
  const bool issue = kind == ContentKind::issue;
  // `input` is taken by value so the id can be added here. The member's name depends on the kind,
  // and an id the caller had put under it is replaced.
  input[issue ? "id" : "draftIssueId"] = content_id;
  auto answer =
      send_checked_request(source, issue ? UPDATE_ISSUE : UPDATE_DRAFT, json{{"input", input}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  const json* item =
      present_at(*answer, issue ? "/updateIssue/issue" : "/updateProjectV2DraftIssue/draftIssue");
  if (item == nullptr) {
    return std::unexpected(SourceError::malformed("GitHub item update returned no item"));
  }
  auto id = required_string_field(*item, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id != content_id) {
    return std::unexpected(SourceError::malformed("GitHub item update returned the wrong item"));
  }
  return {};
}

std::expected<BoardFields, SourceError> board_fields_for_status(GitHubProjectsSource& source,
                                                                const Resolved& record) {
  constexpr std::array<std::string_view, 1> names{"Status"};
  return handles_naming(source, record, names);
}

std::expected<BoardFields, SourceError> board_fields_for_priority(GitHubProjectsSource& source,
                                                                  const Resolved& record) {
  constexpr std::array<std::string_view, 1> names{"Priority"};
  return handles_naming(source, record, names);
}

// Asks for every configured metadata field, not just the one being written, so a record lacking
// any of them falls back to the board's own read.
std::expected<BoardFields, SourceError> text_field_handles(GitHubProjectsSource& source,
                                                           const Resolved& record) {
  std::vector<std::string_view> names;
  for (const MetadataFieldConfig& entry : source.metadata_fields) names.push_back(entry.field);
  return handles_naming(source, record, names);
}

// Gives no value when the item is not found or is not a task. Otherwise it returns the priority
// GitHub reports after the write, which is read from the answer and not assumed from the request.
std::expected<std::optional<api::Priority>, SourceError> write_task_priority(
    GitHubProjectsSource& source, std::string_view id, api::Priority priority) {
  if (!source.priority_mapping) {
    // Called for its error alone, so the refusal is worded in one place. Reading `error()` relies
    // on the call failing when it is given no mapping.
    auto refusal = resolve_priority_option(source.name, std::nullopt, json(), nullptr, priority);
    return std::unexpected(std::move(refusal.error()));
  }
  auto found = resolve_item(source, id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found || !(*found)->kind.is_task()) return std::nullopt;
  Resolved& record = **found;
  // Clearing a priority already held as none needs neither the field handles nor a write, so it
  // returns before both.
  if (priority == api::Priority::none && record.priority == HeldPriority::read(api::Priority::none))
    return api::Priority::none;
  auto handles = board_fields_for_priority(source, record);
  if (!handles) return std::unexpected(std::move(handles.error()));
  auto write = resolve_priority_option(source.name, source.priority_mapping, handles->fields,
                                       &record, priority);
  if (!write) return std::unexpected(std::move(write.error()));
  // Must come before the code below, which treats every variant other than `set` as a clear and
  // would send a mutation for this one.
  if (write->variant == PriorityWrite::Variant::nothing) return api::Priority::none;

  const bool set = write->variant == PriorityWrite::Variant::set;
  json input = set ? field_value_input(handles->id, record.item_id, write->field_id,
                                       json{{"singleSelectOptionId", write->option_id}})
                   : field_clear_input(handles->id, record.item_id, write->field_id);
  // `readPriority` is true so that the answer carries `fieldValueByName`, without which
  // `priority_read_back` fails.
  const json variables{
      {"input", std::move(input)}, {"readPriority", true}, {"priorityName", "Priority"}};
  auto answer = send_checked_request(source, set ? WRITE_FIELD : CLEAR_FIELD, variables);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto read_back = priority_read_back(*answer, priority_root(write->variant), record.item_id);
  if (!read_back) return std::unexpected(std::move(read_back.error()));
  auto held = read_held_priority(source, *read_back);
  if (!held) return std::unexpected(std::move(held.error()));
  // The record takes the value read back before the task is built from it, so the returned
  // priority and the record given to the views agree. The task has to be built before the record
  // is moved away below.
  record.priority = std::move(*held);
  auto task = task_from_resolved(record);
  if (!task) return std::unexpected(std::move(task.error()));
  // The write landed: a view left inconsistent answers the next read, not
  // this one.
  (void)record_written_item(source.views, std::move(record), false);
  return task->priority;
}

// Sets one metadata key and returns the updated record, or no value when the item is not found or
// is of another kind. Text fields that mirror the key are written first and the metadata slot
// last. If the text fields fail, the slot still has its old value, so repeating the call is not
// cut short by the equality test.
std::expected<std::optional<Resolved>, SourceError> write_item_metadata(
    GitHubProjectsSource& source, std::string_view id, const BoardKind& kind, std::string_view key,
    const json& value) {
  auto found = resolve_item(source, id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found || !((*found)->kind == kind)) return std::nullopt;
  Resolved& record = **found;
  if (const auto held = record.slot.find(key);
      held != record.slot.end() && platform::json_equal(held->second, value)) {
    // `record` is a reference into `found`, so the move is spelled out to avoid copying the whole
    // record.
    return std::move(record);
  }
  // Works on a copy, leaving `record.slot` as it was read while the requests are made. The other
  // keys are carried along because the slot is rewritten from the full set.
  api::Metadata metadata = record.slot;
  metadata.insert_or_assign(std::string(key), value);

  LandedWrites landed(record.id);
  // A key with no configured field skips the handles and the field writes, and goes straight to
  // the slot.
  const bool projected = std::ranges::any_of(
      source.metadata_fields, [&](const MetadataFieldConfig& entry) { return entry.key == key; });
  if (projected) {
    auto handles = text_field_handles(source, record);
    if (!handles) return std::unexpected(std::move(handles.error()));
    auto projection = project_metadata_fields(source.name, source.metadata_fields, handles->fields,
                                              record.projected, metadata,
                                              std::vector<std::string>{std::string(key)});
    if (!projection) return std::unexpected(std::move(projection.error()));
    const FieldChanges changes = text_field_changes(projection->writes);
    auto written = write_board_fields(source, handles->id, record.item_id, changes.writes,
                                      changes.clears, landed, "the text fields");
    // Passed on as it is: `write_board_fields` has already added what landed, and calling `said`
    // again would repeat the note.
    if (!written) return std::unexpected(std::move(written.error()));
    record.projected = std::move(projection->current);
  }
  // When the text fields were written before this fails, the error says so. If the projection had
  // nothing to change, `landed` is empty and the error goes out unaltered.
  if (auto rewritten = rewrite_metadata_slot(source, record, metadata); !rewritten) {
    return std::unexpected(landed.said(std::move(rewritten.error())));
  }
  // The write landed: a view left inconsistent answers the next read, not
  // this one.
  (void)record_written_item(source.views, record, false);
  return std::move(record);
}

}  // namespace veltrax::github
