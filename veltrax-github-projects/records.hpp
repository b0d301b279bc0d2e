// The records a GitHub Projects source keeps between calls and hands to the
// local task cache: the resolved board item, the board snapshot and one
// task's snapshot, with their JSON forms, and the acceptance of snapshots
// the cache hands back.
//
// They are written as value trees (members in byte order of their names,
// absent optional members as null) and read back from the object form,
// members skipped when unknown, or from an array of exactly their members.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "platform/rfc3339.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/json_read.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::github {

enum class ContentKind { draft_issue, issue };

// What the item is to the system.
struct BoardKind {
  enum class Variant { document, work };
  Variant variant = Variant::work;
  api::ItemKind kind = api::ItemKind::task;  // for `work` only

  static BoardKind document() { return {Variant::document, api::ItemKind::task}; }
  static BoardKind work(api::ItemKind kind) { return {Variant::work, kind}; }
  bool is_task() const { return variant == Variant::work && kind == api::ItemKind::task; }

  friend bool operator==(const BoardKind& a, const BoardKind& b) {
    return a.variant == b.variant && (a.variant == Variant::document || a.kind == b.kind);
  }
};

// "task", "project" or "document", as messages name the kind.
std::string_view word(const BoardKind& kind);

// The priority read off the board's Priority field: a level, or the name of
// an option the priority mapping does not name.
struct HeldPriority {
  enum class Variant { read, unmapped };
  Variant variant = Variant::read;
  api::Priority priority = api::Priority::none;  // for `read`
  std::string option;                            // for `unmapped`

  static HeldPriority read(api::Priority priority) { return {Variant::read, priority, {}}; }
  static HeldPriority unmapped(std::string option) {
    return {Variant::unmapped, api::Priority::none, std::move(option)};
  }

  friend bool operator==(const HeldPriority& a, const HeldPriority& b) {
    return a.variant == b.variant &&
           (a.variant == Variant::read ? a.priority == b.priority : a.option == b.option);
  }
};

// One board item as the source resolved it.
struct Resolved {
  std::string item_id;  // the board item's node id
  std::string id;       // the content's node id; the record's key
  ContentKind content_kind = ContentKind::issue;
  BoardKind kind;
  std::string title;
  std::optional<std::string> body;      // without the metadata slot
  std::optional<std::string> raw_body;  // as GitHub gave it
  api::Status status;
  std::optional<std::string> option;  // the Status option held
  HeldPriority priority;
  bool closed = false;
  std::vector<api::TaskRef> delivers;
  std::vector<api::TaskRef> delivered_by;
  std::vector<api::Label> labels;
  std::optional<std::string> parent;
  std::optional<std::string> origin;
  std::map<std::string, std::string> projected;
  std::optional<std::uint64_t> number;
  std::optional<std::string> url;
  std::optional<platform::Timestamp> created_at;
  std::optional<platform::Timestamp> updated_at;
  std::optional<platform::Timestamp> item_updated_at;
  std::optional<std::uint64_t> comment_count;
  std::optional<std::uint64_t> relationship_events;
  std::optional<platform::Timestamp> served_at;
  std::optional<api::Repository> own_repository;
  std::vector<api::Repository> repositories;
  api::Classification classification = api::Classification::public_;
  api::Metadata slot;
  std::optional<std::string> board_id;
  std::vector<nlohmann::json> fields;
  std::optional<nlohmann::json> board_fields;  // never a held null
  std::optional<std::vector<nlohmann::json>> blocked_by;

  // Held JSON compares as JSON does here: 1 and 1.0 differ.
  friend bool operator==(const Resolved& a, const Resolved& b);
};

nlohmann::json write_resolved(const Resolved& record);
std::expected<Resolved, api::ReadError> read_resolved(nlohmann::json value);

// The board's id and its `fields` connection as GitHub answered it.
struct BoardFields {
  std::string id;  // never blank
  nlohmann::json fields;

  friend bool operator==(const BoardFields& a, const BoardFields& b);
};

// The snapshot formats this source writes and uses.
inline constexpr std::uint64_t kSnapshotVersion = 1;

struct Board {
  std::uint64_t version = kSnapshotVersion;
  BoardFields fields;

  friend bool operator==(const Board&, const Board&) = default;
};

// Comment id to body, as the source stored it; an empty map is not null.
using CommentRecord = std::map<std::string, std::string>;

struct Context {
  std::uint64_t version = kSnapshotVersion;
  Resolved item;
  std::optional<CommentRecord> comments;

  friend bool operator==(const Context&, const Context&) = default;
};

void write_json(platform::JsonWriter& w, ContentKind kind);
void write_json(platform::JsonWriter& w, const BoardKind& kind);
void write_json(platform::JsonWriter& w, const HeldPriority& priority);
void write_json(platform::JsonWriter& w, const Resolved& record);

nlohmann::json write_board_record(const Board& board);
nlohmann::json write_context_record(const Context& context);
std::expected<Board, api::ReadError> read_board_record(nlohmann::json value);
std::expected<Context, api::ReadError> read_context_record(nlohmann::json value);

bool read_json(api::JsonReader& in, ContentKind& out);
bool read_json(api::JsonReader& in, BoardKind& out);
bool read_json(api::JsonReader& in, HeldPriority& out);
bool read_json(api::JsonReader& in, Resolved& out);
bool read_json(api::JsonReader& in, BoardFields& out);
bool read_json(api::JsonReader& in, Board& out);
bool read_json(api::JsonReader& in, Context& out);

// What a task snapshot read back gives the run, when it is usable.
struct AcceptedSnapshot {
  Resolved item;  // `board_fields` taken from the board snapshot when that was used
  std::optional<BoardFields> board_fields;  // the board snapshot's, when it was used
  std::optional<CommentRecord> comments;    // exactly as stored
};

// A task snapshot is used only at this version, for this very task id (byte
// for byte) and a task item; a board snapshot only when it reads, has this
// version and names the item's non-blank board id. Anything unusable gives
// nothing (or leaves the board snapshot unused), silently.
std::optional<AcceptedSnapshot> accept_task_snapshot(std::string_view task_id,
                                                     const nlohmann::json& task_value,
                                                     const nlohmann::json* board_value);

// The board snapshot to hand out: over the board-fields view when it holds
// one, else over the first of `records` (in id order) that carries a
// non-blank board id and board fields; none when neither exists.
std::optional<Board> choose_board_snapshot(const std::optional<BoardFields>& view,
                                           std::span<const Resolved> records);

}  // namespace veltrax::github
