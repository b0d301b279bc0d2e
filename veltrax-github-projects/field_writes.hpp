// The writes that change an item on the board: field values written or
// cleared on its board membership (one at a time, or up to six values and
// three clears in one request), the content write of the issue or draft
// behind it (title, body, open or closed state), where the board's id and
// fields for such a write come from, and the two operations whose whole
// body is a field write: a task's priority and one metadata key of an item.
//
// Every answer must name the very node written; anything else is
// `malformed`. Nothing is rolled back: when a later mutation of one
// operation fails, the failure says what GitHub had already taken
// (`LandedWrites`).
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-github-projects/metadata_fields.hpp"
#include "veltrax-github-projects/records.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

// What the mutations of one operation have landed so far, so that a later
// failure says it: "; before this failure GitHub took {} of item {}".
class LandedWrites {
 public:
  explicit LandedWrites(std::string item_id) : item_id_(std::move(item_id)) {}

  // Notes one part ("the board fields", "the reopened issue", ...) once.
  void took(std::string_view part);
  bool any() const { return !parts_.empty(); }
  const std::vector<std::string>& parts() const { return parts_; }

  // The failure, its kind kept, with what landed appended when anything did.
  api::SourceError said(api::SourceError failure) const;

 private:
  std::string item_id_;
  std::vector<std::string> parts_;
};

// One field value to write: the field and its value object
// ({"singleSelectOptionId": …} or {"text": …}).
struct FieldWrite {
  std::string field_id;
  nlohmann::json value;

  friend bool operator==(const FieldWrite&, const FieldWrite&) = default;
};

// One field to clear.
struct FieldClear {
  std::string field_id;

  friend bool operator==(const FieldClear&, const FieldClear&) = default;
};

struct FieldChanges {
  std::vector<FieldWrite> writes;
  std::vector<FieldClear> clears;
};

// A projection's text field writes as values and clears, in its order.
FieldChanges text_field_changes(std::span<const TextFieldWrite> writes);

// One value with "writing a board field".
std::expected<void, api::SourceError> write_board_field(GitHubProjectsSource& source,
                                                        std::string_view board_id,
                                                        std::string_view board_item_id,
                                                        std::string_view field_id,
                                                        const nlohmann::json& value);

// Values and clears in the order given: nothing for none, a lone value or a
// lone clear by itself, else batches of up to 6 values and 3 clears. Each
// batch that lands is noted in `landed` as `part`; a failure is answered
// said by `landed`, the earlier batches staying written.
std::expected<void, api::SourceError> write_board_fields(
    GitHubProjectsSource& source, std::string_view board_id, std::string_view board_item_id,
    std::span<const FieldWrite> writes, std::span<const FieldClear> clears, LandedWrites& landed,
    std::string_view part = "the board fields");

// Changes the issue or draft behind an item: `input` holds the members to
// change (`title`, `body`, `stateInput`); the id member is added here.
std::expected<void, api::SourceError> write_content(GitHubProjectsSource& source,
                                                    std::string_view content_id, ContentKind kind,
                                                    nlohmann::json input);

// The board's id and fields for writing the item's Status, its Priority,
// and the text fields `metadata_fields` projects onto: what the record
// carries, else its own field list when it names every field needed, else
// the board's (which may be read).
std::expected<BoardFields, api::SourceError> board_fields_for_status(GitHubProjectsSource& source,
                                                                     const Resolved& record);
std::expected<BoardFields, api::SourceError> board_fields_for_priority(GitHubProjectsSource& source,
                                                                       const Resolved& record);
std::expected<BoardFields, api::SourceError> text_field_handles(GitHubProjectsSource& source,
                                                                const Resolved& record);

// The task's priority after the write, as GitHub's answer reads it back;
// none when the id names no task of this board.
std::expected<std::optional<api::Priority>, api::SourceError> write_task_priority(
    GitHubProjectsSource& source, std::string_view id, api::Priority priority);

// Sets one key of the item's metadata: its projected text field first when
// `metadata_fields` names the key, then the slot in its body. Answers the
// record after the write, the record unchanged when it already held the
// value, and none when the id names no item of `kind` on this board.
std::expected<std::optional<Resolved>, api::SourceError> write_item_metadata(
    GitHubProjectsSource& source, std::string_view id, const BoardKind& kind, std::string_view key,
    const nlohmann::json& value);

}  // namespace veltrax::github
