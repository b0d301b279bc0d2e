/*
 * Checks how board records are written as JSON and read back, and when a stored snapshot may be
 * used in place of a fresh read. Two sample records, one full and one minimal, feed most tests,
 * and small helpers change a single member or wrap a record as a snapshot. The first half fixes
 * the written form, the accepted variants and the exact refusal texts of the reader. The second
 * half covers board and context records, the rules for accepting them, choosing a board snapshot
 * and finding records by id.
 */
#include "veltrax-github-projects/records.hpp"

#include <gtest/gtest.h>

#include "platform/json_write.hpp"
#include "veltrax-github-projects/json_forms.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;

// Dereferences the parse result without a check, so it is meant for literals known to be valid RFC
// 3339.
platform::Timestamp at(std::string_view text) {
  return *platform::parse_rfc3339(text);
}

// A record with every member present, non-ASCII and escapes included.
Resolved full_record() {
  Resolved r;
  r.item_id = "PVTI_1";
  r.id = "I_1";
  r.content_kind = ContentKind::issue;
  r.kind = BoardKind::work(api::ItemKind::project);
  r.title = "Ship \"it\" — now";
  r.body = "Body\n";
  // The raw body keeps the trailing metadata comment that the plain body above does not have, so
  // the two must survive as separate members.
  r.raw_body = "Body\n\n<!-- veltrax.metadata\n{\"a.b\":1}\n-->";
  r.status = {api::StatusCategory::in_progress, "In Progress"};
  r.option = "In Progress";
  r.priority = HeldPriority::unmapped("P0");
  r.closed = true;
  r.delivers = {*api::parse_task_ref("other:7")};
  r.delivered_by = {*api::parse_task_ref("I_2")};
  r.labels = {api::Label{"L1", "bug", "d73a4a"}, api::Label{"L2", "é", {}}};
  r.parent = "I_0";
  r.origin = "src:9";
  r.projected = {{"Team", "core"}};
  // Zero is a value here and must not be confused with an absent number, which the minimal record
  // covers.
  r.number = 0;
  r.url = "https://github.com/acme/app/issues/1";
  r.created_at = at("2024-05-01T10:00:00Z");
  // The three times have no fraction, half a second and one microsecond, so the writer has to pick
  // a different number of digits for each.
  r.updated_at = at("2024-05-01T10:00:00.5Z");
  r.item_updated_at = at("2024-05-01T10:00:00.000001Z");
  r.comment_count = 3;
  // The largest unsigned 64-bit value, 2^64 - 1. It would be damaged by a detour through a signed
  // integer or a double.
  r.relationship_events = 18446744073709551615u;
  r.served_at = at("2024-05-01T10:05:00Z");
  r.own_repository = *api::parse_repository_origin("github.com/acme/app");
  r.repositories = {*api::parse_repository_origin("github.com/acme/app")};
  r.classification = api::Classification::private_;
  r.slot = {{"a.b", 1}, {"veltrax.item_kind", "project"}, {"x.f", 1.0}};
  r.board_id = "PVT_1";
  r.fields = {json{{"id", "F1"}, {"name", "Status"}}};
  r.board_fields = json{{"nodes", json::array()}, {"pageInfo", {{"hasNextPage", false}}}};
  r.blocked_by = std::vector<json>{json{{"id", "I_5"}}};
  return r;
}

// Only the required members, as a draft with nothing optional.
Resolved bare_record() {
  Resolved r;
  r.item_id = "PVTI_2";
  r.id = "DI_2";
  r.content_kind = ContentKind::draft_issue;
  r.kind = BoardKind::work(api::ItemKind::task);
  r.title = "Draft";
  r.status = {api::StatusCategory::todo, "Todo"};
  r.priority = HeldPriority::read(api::Priority::none);
  return r;
}

// Writes and reads both samples, so optional members are exercised once filled and once absent.
TEST(ResolvedRecord, WrittenThenReadIsTheSameRecord) {
  for (const Resolved& record : {full_record(), bare_record()}) {
    auto read = read_resolved(write_resolved(record));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, record) << write_resolved(record).dump();
    // Whether board_fields is present is compared by itself, so a member lost or added on the way
    // shows up here whatever the equality above covers.
    EXPECT_EQ(read->board_fields.has_value(), record.board_fields.has_value());
  }
}

// The minimal record still writes all 33 member names. The JSON object type keeps its keys sorted,
// which is why the expected list is alphabetical and not in the order of the struct.
TEST(ResolvedRecord, WritesEveryMemberInByteOrderWithNulls) {
  const json written = write_resolved(bare_record());
  std::vector<std::string> names;
  for (const auto& [name, value] : written.items()) names.push_back(name);
  const std::vector<std::string> expected{"blocked_by",
                                          "board_fields",
                                          "board_id",
                                          "body",
                                          "classification",
                                          "closed",
                                          "comment_count",
                                          "content_kind",
                                          "created_at",
                                          "delivered_by",
                                          "delivers",
                                          "fields",
                                          "id",
                                          "item_id",
                                          "item_updated_at",
                                          "kind",
                                          "labels",
                                          "number",
                                          "option",
                                          "origin",
                                          "own_repository",
                                          "parent",
                                          "priority",
                                          "projected",
                                          "raw_body",
                                          "relationship_events",
                                          "repositories",
                                          "served_at",
                                          "slot",
                                          "status",
                                          "title",
                                          "updated_at",
                                          "url"};
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(written["blocked_by"].is_null());
  EXPECT_TRUE(written["board_fields"].is_null());
  // The two maps are written as {} when empty, not as null. The reader insists on both members
  // being there.
  EXPECT_EQ(written["projected"].dump(), "{}");
  EXPECT_EQ(written["slot"].dump(), "{}");
  // A variant that carries a value becomes an object with one key, while a variant without one,
  // such as DraftIssue below, is written as a plain string.
  EXPECT_EQ(written["kind"].dump(), R"({"Work":"task"})");
  EXPECT_EQ(written["priority"].dump(), R"({"Read":"none"})");
  EXPECT_EQ(written["content_kind"], "DraftIssue");
  const json full = write_resolved(full_record());
  EXPECT_EQ(full["priority"].dump(), R"({"Unmapped":"P0"})");
  // Fractions are written in groups of three digits: .5 becomes .500, while one microsecond needs
  // six digits and stays .000001.
  EXPECT_EQ(full["updated_at"], "2024-05-01T10:00:00.500Z");
  EXPECT_EQ(full["item_updated_at"], "2024-05-01T10:00:00.000001Z");
  EXPECT_EQ(full["own_repository"], "github.com/acme/app");
}

// Returns the minimal record's JSON with one member replaced. A discarded value serves as the
// signal to remove the member, because null could not do that: it is itself a value the tests may
// want to store.
json bare_with(const std::string& member, json value) {
  json written = write_resolved(bare_record());
  if (value.is_discarded()) {
    written.erase(member);
  } else {
    written[member] = std::move(value);
  }
  return written;
}

// Gives "read" on success and the error message otherwise, so a table can compare both outcomes as
// strings.
std::string read_error(json value) {
  auto read = read_resolved(std::move(value));
  return read ? "read" : read.error().message;
}

// A variant without a value is accepted both as a plain string and as an object whose one key
// holds null. Optional members may be missing, and unknown ones do not stop the read.
TEST(ResolvedRecord, ReadsEveryAcceptedForm) {
  const json gone = json::value_t::discarded;
  const std::pair<std::string, json> reads[] = {
      {"kind", "Document"},
      {"kind", json::parse(R"({"Document": null})")},
      {"kind", json::parse(R"({"Work": {"project": null}})")},
      {"priority", json::parse(R"({"Read": "high"})")},
      {"content_kind", json::parse(R"({"Issue": null})")},
      {"classification", json::parse(R"({"private": null})")},
      {"number", 0},
      {"body", gone},
      {"number", gone},
      {"blocked_by", gone},
      {"extra", json::array({1})},
  };
  for (const auto& [member, value] : reads) {
    EXPECT_EQ(read_error(bare_with(member, value)), "read") << member << " " << value.dump();
  }
  // An unknown member is dropped on reading, so it does not come back when the record is written
  // again.
  auto extra = read_resolved(bare_with("extra", 1));
  EXPECT_FALSE(write_resolved(*extra).contains("extra"));
  // Times are normalised to UTC: 12:00 at +02:00 is written back as 10:00Z.
  auto offset = read_resolved(bare_with("created_at", "2024-05-01T12:00:00+02:00"));
  EXPECT_EQ(write_resolved(*offset)["created_at"], "2024-05-01T10:00:00Z");
  auto document = read_resolved(bare_with("kind", "Document"));
  EXPECT_EQ(document->kind, BoardKind::document());
}

// Pins the exact refusal texts, so rewording a message in the reader means changing this table
// too.
TEST(ResolvedRecord, RefusesWithTheReaderTexts) {
  const json gone = json::value_t::discarded;
  // projected and slot are required, unlike body or number. Variant names are case-sensitive, so
  // "issue" is unknown. An object with two keys and one with none give the same message, since a
  // variant needs exactly one key. An empty expected text means that the wording belongs to
  // another parser and just the refusal is checked.
  const std::tuple<std::string, json, std::string> cases[] = {
      {"projected", gone, "missing field `projected`"},
      {"slot", gone, "missing field `slot`"},
      {"kind", "Work", "invalid type: unit variant, expected newtype variant"},
      {"priority", "Read", "invalid type: unit variant, expected newtype variant"},
      {"priority", "Unmapped", "invalid type: unit variant, expected newtype variant"},
      {"kind", json::parse(R"({"Work": "task", "Document": null})"),
       "invalid value: map, expected map with a single key"},
      {"kind", json::object(), "invalid value: map, expected map with a single key"},
      {"kind", 3, "invalid type: integer `3`, expected string or map"},
      {"kind", "Epic", "unknown variant `Epic`, expected `Document` or `Work`"},
      {"content_kind", "issue", "unknown variant `issue`, expected `DraftIssue` or `Issue`"},
      {"number", -1, "invalid value: integer `-1`, expected u64"},
      {"number", 1.5, "invalid type: floating point `1.5`, expected u64"},
      {"created_at", 5,
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"created_at", "2024-05-01", "premature end of input"},
      {"projected", json::parse(R"({"Team": 1})"), "invalid type: integer `1`, expected a string"},
      {"repositories", json::array({"not a repo"}), ""},
      {"delivers", json::array({""}), ""},
  };
  for (const auto& [member, value, message] : cases) {
    const std::string error = read_error(bare_with(member, value));
    if (std::string(message).empty()) {
      EXPECT_NE(error, "read") << member;  // the parser's own text
    } else {
      EXPECT_EQ(error, message) << member << " " << value.dump();
    }
  }
  // Here the whole record has the wrong type, so the message names the struct and not a member.
  EXPECT_EQ(read_error("x"), R"(invalid type: string "x", expected struct Resolved)");
}

// A record can also be read from an array, where position alone tells the members apart.
TEST(ResolvedRecord, ArrayFormHoldsExactlyThirtyThreeMembers) {
  const json written = write_resolved(full_record());
  // This order is part of the format and differs from the sorted object form: item_id comes first
  // here, blocked_by there. Swapping two names would put values into the wrong members.
  const char* order[] = {"item_id",       "id",
                         "content_kind",  "kind",
                         "title",         "body",
                         "raw_body",      "status",
                         "option",        "priority",
                         "closed",        "delivers",
                         "delivered_by",  "labels",
                         "parent",        "origin",
                         "projected",     "number",
                         "url",           "created_at",
                         "updated_at",    "item_updated_at",
                         "comment_count", "relationship_events",
                         "served_at",     "own_repository",
                         "repositories",  "classification",
                         "slot",          "board_id",
                         "fields",        "board_fields",
                         "blocked_by"};
  json array = json::array();
  for (const char* member : order) array.push_back(written[member]);
  ASSERT_EQ(array.size(), 33u);
  auto read = read_resolved(array);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, full_record());
  // A 34th element is refused even when it is null, although the object form ignores unknown
  // members.
  json longer = array;
  longer.push_back(nullptr);
  EXPECT_EQ(read_error(longer), "invalid length 34, expected fewer elements in array");
  // Drops blocked_by, the last element. The object form may leave that member out, but the array
  // form has to hold all 33.
  array.erase(array.end() - 1);
  EXPECT_EQ(read_error(array), "invalid length 32, expected struct Resolved with 33 elements");
}

// ---- Snapshots ----------------------------------------------------------------------

TEST(BoardRecord, ReadsBothFormsAndRefusesBadOnes) {
  // Unknown members sit at both levels here, "more" outside and "extra" inside. Reading passes
  // over them, and the rewritten text below no longer has them.
  const json board = json::parse(R"({"version": 1, "fields": {"id": "PVT_1",
      "fields": {"nodes": []}, "extra": 5}, "more": true})");
  auto read = read_board_record(board);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->fields.id, "PVT_1");
  EXPECT_EQ(write_board_record(*read).dump(),
            R"({"fields":{"fields":{"nodes":[]},"id":"PVT_1"},"version":1})");
  // Array and object forms may be mixed between the two levels: an array holding an object here,
  // an object holding an array on the next line.
  EXPECT_TRUE(read_board_record(json::parse(R"([1, {"id": "B", "fields": null}])")));
  // Version 2 reads without complaint. Reading just reports the number, and turning down another
  // version is left to the acceptance step.
  EXPECT_EQ(read_board_record(json::parse(R"({"version": 2, "fields": ["B", 1]})"))->version, 2u);
  // A version of 1.0 is refused because it is a floating point number, even though its value is
  // whole. An id made of spaces counts as blank. Arrays that are too short and too long get
  // different messages.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"version": -1, "fields": ["B", 1]})", "invalid value: integer `-1`, expected u64"},
      {R"({"version": 1.0, "fields": ["B", 1]})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"version": 1, "fields": {"id": "   ", "fields": 1}})",
       "the source returned data this interface cannot represent: GitHub named a board with a "
       "blank node id"},
      {R"({"version": 1})", "missing field `fields`"},
      {R"([1])", "invalid length 1, expected struct Board with 2 elements"},
      {R"([1, ["B", 1], 3])", "invalid length 3, expected fewer elements in array"},
      {R"([1, ["B"]])", "invalid length 1, expected struct BoardFields with 2 elements"},
  };
  for (const auto& [text, message] : refused) {
    auto board_read = read_board_record(json::parse(text));
    ASSERT_FALSE(board_read) << text;
    EXPECT_EQ(board_read.error().message, message) << text;
  }
}

TEST(ContextRecord, KeepsCommentsByteForByte) {
  // Three states that must stay distinct: no comments member value, an empty set, and texts with
  // line endings, quotes, a backslash, a tab, a non-ASCII letter and a control character.
  const std::optional<CommentRecord> comments[] = {
      std::nullopt,
      CommentRecord{},
      CommentRecord{{"IC_1", "line\r\n\"quoted\" \\ tab\t é \u0001"}, {"IC_2", ""}},
  };
  for (const auto& record : comments) {
    const Context context{1, bare_record(), record};
    const json written = write_context_record(context);
    auto read = read_context_record(written);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->comments, record);
    // Comparing the rewritten text as well catches a difference that equality of the parsed values
    // might not show.
    EXPECT_EQ(write_context_record(*read).dump(), written.dump());
  }
  // An empty set is written as {} and an absent one as null, which is how the two stay apart after
  // a round trip.
  EXPECT_EQ(write_context_record({1, bare_record(), CommentRecord{}})["comments"].dump(), "{}");
  EXPECT_TRUE(write_context_record({1, bare_record(), std::nullopt})["comments"].is_null());
}

TEST(ContextRecord, MissingCommentsReadAsNullAndArraysAreExact) {
  json context = write_context_record({1, bare_record(), std::nullopt});
  // In the object form a missing comments member reads the same as null. The array form further
  // down is stricter: it needs the null written out as its third element, and two elements are
  // refused.
  context.erase("comments");
  auto read = read_context_record(context);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(read->comments);
  context["comments"] = json::parse(R"({"IC_1": 5})");
  EXPECT_EQ(read_context_record(context).error().message,
            "invalid type: integer `5`, expected a string");
  const json item = write_resolved(bare_record());
  EXPECT_TRUE(read_context_record(json::array({1, item, nullptr})));
  EXPECT_EQ(read_context_record(json::array({1, item})).error().message,
            "invalid length 2, expected struct Context with 3 elements");
}

// The defaults give version 1 and one comment, the combination that gets accepted, so a test
// passes just the argument it wants to vary.
json task_snapshot(const Resolved& item, std::uint64_t version = 1,
                   std::optional<CommentRecord> comments = CommentRecord{{"IC_1", "hi"}}) {
  return write_context_record({version, item, std::move(comments)});
}

// The node list holds a bare 1 as easily recognised content, which a later test looks for on the
// accepted item.
json board_snapshot(std::string id, std::uint64_t version = 1) {
  return write_board_record({version, {std::move(id), json{{"nodes", json::array({1})}}}});
}

// Starts from a snapshot that is accepted and changes one thing at a time: the id's letter case,
// the version, the kind, and finally the whole shape. Documents and projects are turned down
// although their ids match. The null pointer means that no board snapshot is offered.
TEST(SnapshotAcceptance, UsesOnlyThisTasksCurrentSnapshot) {
  Resolved task = bare_record();
  task.board_id = "PVT_1";
  Resolved document = task;
  document.kind = BoardKind::document();
  Resolved project = task;
  project.kind = BoardKind::work(api::ItemKind::project);
  EXPECT_TRUE(accept_task_snapshot("DI_2", task_snapshot(task), nullptr));
  EXPECT_FALSE(accept_task_snapshot("di_2", task_snapshot(task), nullptr));
  EXPECT_FALSE(accept_task_snapshot("DI_2", task_snapshot(task, 2), nullptr));
  EXPECT_FALSE(accept_task_snapshot("DI_2", task_snapshot(document), nullptr));
  EXPECT_FALSE(accept_task_snapshot("DI_2", task_snapshot(project), nullptr));
  // Unreadable data counts as having no snapshot, so the caller gets an empty result and not an
  // error to handle.
  EXPECT_FALSE(accept_task_snapshot("DI_2", json("garbage"), nullptr));

  auto accepted = accept_task_snapshot("DI_2", task_snapshot(task, 1, CommentRecord{}), nullptr);
  ASSERT_TRUE(accepted);
  // An empty set of comments is kept as such and not turned into an absent one.
  EXPECT_EQ(accepted->comments, CommentRecord{});
  EXPECT_FALSE(accepted->board_fields);
  EXPECT_EQ(accepted->item, task);
}

// The task and the board are judged separately, so a board that does not fit costs the board
// fields but not the task.
TEST(SnapshotAcceptance, TakesTheBoardOnlyWhenItNamesTheItemsBoard) {
  Resolved task = bare_record();
  task.board_id = "PVT_1";
  const json board = board_snapshot("PVT_1");
  auto used = accept_task_snapshot("DI_2", task_snapshot(task), &board);
  ASSERT_TRUE(used);
  ASSERT_TRUE(used->board_fields);
  EXPECT_EQ(used->board_fields->id, "PVT_1");
  // Accepted board fields are also placed on the item itself, which was stored without them.
  EXPECT_EQ(used->item.board_fields->dump(), R"({"nodes":[1]})");

  // Another board's id, another version and a value that is no record at all. In each case the
  // task is still accepted and both places for the board fields stay empty.
  for (const json& other : {board_snapshot("PVT_2"), board_snapshot("PVT_1", 2), json(1)}) {
    auto unused = accept_task_snapshot("DI_2", task_snapshot(task), &other);
    ASSERT_TRUE(unused) << other.dump();
    EXPECT_FALSE(unused->board_fields);
    EXPECT_FALSE(unused->item.board_fields);
  }
  Resolved blank = task;
  // An item whose board id is blank names no board, so the offered one is not used.
  blank.board_id = " ";
  const json blank_board = board_snapshot("x");
  auto without = accept_task_snapshot("DI_2", task_snapshot(blank), &blank_board);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->board_fields);
}

// A board already in view wins over the records. Otherwise the record with the lowest id is chosen
// among those that have both a board id that is not blank and board fields.
TEST(SnapshotChoice, PrefersTheViewThenTheFirstRecordById) {
  Resolved b = bare_record();
  b.id = "B";
  b.board_id = "PVT_B";
  b.board_fields = json{{"from", "B"}};
  Resolved a = b;
  a.id = "A";
  a.board_id = "PVT_A";
  a.board_fields = json{{"from", "A"}};
  Resolved blank = b;
  // The ids "0" and "1" sort before "A", so these two records would be chosen if their blank board
  // id or missing fields were overlooked.
  blank.id = "0";
  blank.board_id = "  ";
  Resolved no_fields = b;
  no_fields.id = "1";
  no_fields.board_fields.reset();
  // A stands last on purpose: choosing it shows that the id decides and not the position in the
  // list.
  const std::vector<Resolved> records{b, blank, no_fields, a};
  EXPECT_EQ(choose_board_snapshot(BoardFields{"V", 1}, records)->fields.id, "V");
  auto chosen = choose_board_snapshot(std::nullopt, records);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->fields, (BoardFields{"PVT_A", json{{"from", "A"}}}));
  // This part of the list holds just the two unusable records, so nothing is chosen.
  EXPECT_FALSE(choose_board_snapshot(std::nullopt, std::span(records).subspan(1, 2)));
}

// The span is passed by reference and shortened past the match, which lets repeated calls walk
// through records that share an id.
TEST(FindNamed, FindsTheNextRecordWithThatIdAndMovesPastIt) {
  Resolved a = bare_record();
  a.id = "A";
  Resolved b = bare_record();
  b.id = "B";
  const std::vector<Resolved> records{a, b, a};
  std::span<const Resolved> rest(records);
  EXPECT_EQ(find_named(rest, "A"), &records[0]);
  // The second call starts after the first A, so it skips B and returns the later A. That match is
  // the last record, which leaves the span empty.
  EXPECT_EQ(find_named(rest, "A"), &records[2]);
  EXPECT_TRUE(rest.empty());
  // The span is refilled so that the miss below comes from the letter case of the id and not from
  // having nothing left to search.
  rest = records;
  EXPECT_EQ(find_named(rest, "a"), nullptr);
}

}  // namespace
}  // namespace veltrax::github
