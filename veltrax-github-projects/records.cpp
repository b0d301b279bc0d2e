/*
 * Turns the board records into JSON and back, and decides which stored snapshots a run may use.
 * Writing goes through the write_json overloads into a value tree. Reading goes through the
 * read_json overloads, which fill a record and report failure through the reader, and the public
 * read functions hand the result back as a std::expected. The two directions spell the member
 * names separately, so a name changed in one must change in the other. On top of them,
 * accept_task_snapshot takes a stored task and board snapshot in, and choose_board_snapshot picks
 * the board snapshot to hand out.
 */
#include "veltrax-github-projects/records.hpp"

#include <algorithm>
#include <array>

#include "platform/json_value.hpp"
#include "platform/json_write.hpp"
#include "platform/unicode.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/id_json.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::github {

using api::JsonKind;
using api::JsonReader;
using api::RecordReader;

namespace {

// Kept in the order of the ContentKind enumerators, since reader and writer pair a word with its
// enumerator through this table.
constexpr std::array<std::string_view, 2> kContentKindWords{"DraftIssue", "Issue"};
// The reader tests the position in this table (0 is Document), while write_json spells the same
// two words out itself, so both must follow a change here.
constexpr std::array<std::string_view, 2> kBoardKindWords{"Document", "Work"};
constexpr std::array<std::string_view, 2> kHeldPriorityWords{"Read", "Unmapped"};

// The refusal for a bare word such as "Work" where the variant has to carry a value.
constexpr std::string_view kCarriedVariant = "invalid type: unit variant, expected newtype variant";

// A blank id fails the whole board record, which keeps BoardFields::id non-blank for records read
// back and makes accept_task_snapshot leave such a board snapshot unused.
bool read_board_node_id(JsonReader& in, std::string& out) {
  if (!api::read_json(in, out)) return false;
  if (platform::is_blank(out)) {
    return in.fail(
        api::SourceError::malformed("GitHub named a board with a blank node id").display());
  }
  return true;
}

// An absent id and a blank one count alike: neither can tie an item to a board snapshot.
bool is_usable_board_id(const std::optional<std::string>& id) {
  return id && !platform::is_blank(*id);
}

}  // namespace

bool read_json(JsonReader& in, ContentKind& out) {
  return api::read_word(in, kContentKindWords, out);
}

// Takes Document as a bare word or carrying null, and Work only with an item kind as its value.
// Where a value is carried, end_word has to come after it to finish the variant.
bool read_json(JsonReader& in, BoardKind& out) {
  std::size_t index = 0;
  bool with_value = false;
  if (!api::read_variant_word(in, kBoardKindWords, index, with_value)) return false;
  if (index == 0) {
    out = BoardKind::document();
    if (!with_value) return true;
    if (in.peek() != JsonKind::null) return in.invalid_type("unit");
    return in.read_null() && in.end_word();
  }
  if (!with_value) return in.fail(kCarriedVariant);
  api::ItemKind kind = api::ItemKind::task;
  if (!api::read_json(in, kind)) return false;
  out = BoardKind::work(kind);
  return in.end_word();
}

// Both variants carry a value, so a bare word is refused before the index is looked at: Read is
// followed by a priority level, Unmapped by the option's name.
bool read_json(JsonReader& in, HeldPriority& out) {
  std::size_t index = 0;
  bool with_value = false;
  if (!api::read_variant_word(in, kHeldPriorityWords, index, with_value)) return false;
  if (!with_value) return in.fail(kCarriedVariant);
  if (index == 0) {
    api::Priority priority = api::Priority::none;
    if (!api::read_json(in, priority)) return false;
    out = HeldPriority::read(priority);
  } else {
    std::string option;
    if (!api::read_json(in, option)) return false;
    out = HeldPriority::unmapped(std::move(option));
  }
  return in.end_word();
}

void write_json(platform::JsonWriter& w, ContentKind kind) {
  w.string(api::word_of(kContentKindWords, kind));
}

std::string_view word(const BoardKind& kind) {
  return kind.variant == BoardKind::Variant::document ? "document" : api::word(kind.kind);
}

// Document goes out as a plain string and Work as an object with one member, two of the shapes the
// reader above takes back.
void write_json(platform::JsonWriter& w, const BoardKind& kind) {
  if (kind.variant == BoardKind::Variant::document) return w.string("Document");
  w.begin_object();
  w.member("Work", kind.kind);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const HeldPriority& priority) {
  w.begin_object();
  if (priority.variant == HeldPriority::Variant::read) {
    w.member("Read", priority.priority);
  } else {
    w.member("Unmapped", priority.option);
  }
  w.end_object();
}

// Equality of two records is decided on this output, so a member left out here would drop out of
// operator== as well as out of the stored snapshot.
void write_json(platform::JsonWriter& w, const Resolved& r) {
  // Written into a value tree, which orders the members by name.
  w.begin_object();
  w.member("item_id", r.item_id);
  w.member("id", r.id);
  w.member("content_kind", r.content_kind);
  w.member("kind", r.kind);
  w.member("title", r.title);
  w.member("body", r.body);
  w.member("raw_body", r.raw_body);
  w.member("status", r.status);
  w.member("option", r.option);
  w.member("priority", r.priority);
  w.member("closed", r.closed);
  w.member("delivers", r.delivers);
  w.member("delivered_by", r.delivered_by);
  w.member("labels", r.labels);
  w.member("parent", r.parent);
  w.member("origin", r.origin);
  w.member("projected", r.projected);
  w.member("number", r.number);
  w.member("url", r.url);
  w.member("created_at", r.created_at);
  w.member("updated_at", r.updated_at);
  w.member("item_updated_at", r.item_updated_at);
  w.member("comment_count", r.comment_count);
  w.member("relationship_events", r.relationship_events);
  w.member("served_at", r.served_at);
  w.member("own_repository", r.own_repository);
  w.member("repositories", r.repositories);
  w.member("classification", r.classification);
  w.member("slot", r.slot);
  w.member("board_id", r.board_id);
  w.member("fields", r.fields);
  w.member("board_fields", r.board_fields);
  w.member("blocked_by", r.blocked_by);
  w.end_object();
}

// Members held in a std::optional are read as optional and the rest as required: a record without
// a title fails, one without a body reads with the body absent.
bool read_json(JsonReader& in, Resolved& out) {
  return RecordReader(in, "Resolved")
      .required("item_id", out.item_id)
      .required("id", out.id)
      .required("content_kind", out.content_kind)
      .required("kind", out.kind)
      .required("title", out.title)
      .optional("body", out.body)
      .optional("raw_body", out.raw_body)
      .required("status", out.status)
      .optional("option", out.option)
      .required("priority", out.priority)
      .required("closed", out.closed)
      .required("delivers", out.delivers)
      .required("delivered_by", out.delivered_by)
      .required("labels", out.labels)
      .optional("parent", out.parent)
      .optional("origin", out.origin)
      .required("projected", out.projected)
      .optional("number", out.number)
      .optional("url", out.url)
      .optional("created_at", out.created_at)
      .optional("updated_at", out.updated_at)
      .optional("item_updated_at", out.item_updated_at)
      .optional("comment_count", out.comment_count)
      .optional("relationship_events", out.relationship_events)
      .optional("served_at", out.served_at)
      .optional("own_repository", out.own_repository)
      .required("repositories", out.repositories)
      .required("classification", out.classification)
      .required("slot", out.slot)
      .optional("board_id", out.board_id)
      .required("fields", out.fields)
      .optional("board_fields", out.board_fields)
      .optional("blocked_by", out.blocked_by)
      .read();
}

// Builds the value trees of both records in full, so a comparison costs two complete writes.
bool operator==(const Resolved& a, const Resolved& b) {
  // The written form holds every member, with held JSON compared as JSON.
  return platform::json_equal(write_resolved(a), write_resolved(b));
}

// Uses json_equal because the JSON library's own == takes 1 and 1.0 as equal. The defaulted
// comparison of Board rests on this one.
bool operator==(const BoardFields& a, const BoardFields& b) {
  return a.id == b.id && platform::json_equal(a.fields, b.fields);
}

nlohmann::json write_resolved(const Resolved& record) {
  return platform::to_value(record);
}

std::expected<Resolved, api::ReadError> read_resolved(nlohmann::json value) {
  return api::read_value<Resolved>(std::move(value));
}

bool read_json(JsonReader& in, BoardFields& out) {
  return RecordReader(in, "BoardFields")
      .required("id", out.id, read_board_node_id)
      .required("fields", out.fields)
      .read();
}

bool read_json(JsonReader& in, Board& out) {
  return RecordReader(in, "Board")
      .required("version", out.version)
      .required("fields", out.fields)
      .read();
}

// The version is read but not judged here; accept_task_snapshot turns other versions away.
bool read_json(JsonReader& in, Context& out) {
  return RecordReader(in, "Context")
      .required("version", out.version)
      .required("item", out.item)
      .optional("comments", out.comments)
      .read();
}

// Two members named fields are nested: the outer one holds the board's id and connection, the
// inner one is the connection itself, as the BoardFields reader expects.
nlohmann::json write_board_record(const Board& board) {
  return {{"version", board.version},
          {"fields", {{"id", board.fields.id}, {"fields", board.fields.fields}}}};
}

// Absent comments go out as null and an empty map as an empty object, so the two stay apart when
// read back.
nlohmann::json write_context_record(const Context& context) {
  return {{"version", context.version},
          {"item", write_resolved(context.item)},
          {"comments",
           context.comments ? platform::to_value(*context.comments) : nlohmann::json(nullptr)}};
}

std::expected<Board, api::ReadError> read_board_record(nlohmann::json value) {
  return api::read_value<Board>(std::move(value));
}

std::expected<Context, api::ReadError> read_context_record(nlohmann::json value) {
  return api::read_value<Context>(std::move(value));
}

std::optional<AcceptedSnapshot> accept_task_snapshot(std::string_view task_id,
                                                     const nlohmann::json& task_value,
                                                     const nlohmann::json* board_value) {
  auto context = read_context_record(task_value);
  // The read result is tested first because the other conditions look inside it. A project or
  // document item is refused even when its id matches.
  if (!context || context->version != kSnapshotVersion || context->item.id != task_id ||
      !context->item.kind.is_task()) {
    return std::nullopt;
  }
  AcceptedSnapshot accepted{std::move(context->item), std::nullopt, std::move(context->comments)};
  // From here on the task snapshot stands by itself: each early return below hands out the item
  // with the board_fields it was stored with, and leaves the separate board_fields absent.
  if (board_value == nullptr || !is_usable_board_id(accepted.item.board_id)) return accepted;
  auto board = read_board_record(*board_value);
  if (!board || board->version != kSnapshotVersion || board->fields.id != *accepted.item.board_id) {
    return accepted;
  }
  // The copy into the item has to come before the move on the next line, which gives the fields
  // away.
  accepted.item.board_fields = board->fields.fields;
  accepted.board_fields = std::move(board->fields);
  return accepted;
}

std::optional<Board> choose_board_snapshot(const std::optional<BoardFields>& view,
                                           std::span<const Resolved> records) {
  if (view) return Board{kSnapshotVersion, *view};
  const Resolved* first = nullptr;
  // Looks at every record instead of stopping at the first usable one, so the order of the span
  // does not decide: with usable records "b" and then "a", "b" is held first and then replaced by
  // "a".
  for (const Resolved& record : records) {
    if (!is_usable_board_id(record.board_id) || !record.board_fields) continue;
    if (first == nullptr || record.id < first->id) first = &record;
  }
  if (first == nullptr) return std::nullopt;
  // Both optionals can be dereferenced, since the loop skips records that lack either one.
  return Board{kSnapshotVersion, {*first->board_id, *first->board_fields}};
}

}  // namespace veltrax::github
