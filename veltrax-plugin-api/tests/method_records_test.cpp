// The parameter and result records of the plug-in protocol's methods: what
// the host reads from `params`, what the engine reads from `result`, and the
// value trees each side writes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json_text.hpp"
#include "platform/json_value.hpp"
#include "platform/json_write.hpp"
#include "veltrax-plugin-api/comment_json.hpp"
#include "veltrax-plugin-api/params.hpp"
#include "veltrax-plugin-api/request.hpp"
#include "veltrax-plugin-api/results.hpp"
#include "veltrax-plugin-api/served_write.hpp"

namespace veltrax::api {
namespace {

using nlohmann::json;
using platform::to_compact;
using platform::to_value;

// Names no more than these cases need. Task's array form has 18 elements, and the members left out
// here get their defaults on reading, so the written form is longer than this text. That is why
// record_fill has two texts for `@T`.
constexpr std::string_view kRecordTask =
    R"({"id":"T-1","title":"Fix","status":{"category":"todo","name":"Todo"},"labels":[]})";
// A body and an origin holding just `task` and `id`. The origin's author, created_at, updated_at
// and url are absent here and come back as null, which the cases using `@C` spell out in full.
constexpr std::string_view kRecordCopy = R"({"body":"hi","origin":{"task":"src:T-1","id":"c1"}})";

// `text` with `@T` standing for a task and `@C` for a comment copy; in an
// expected text `@T` stands for the task as written back.
std::string record_fill(std::string_view text, bool written) {
  // Runs the fixture through Task's own reader and writer once, on the first call, and keeps the
  // text. The expected texts therefore follow the Task writer: if its output changes, both sides
  // of a comparison change together, and what Task itself prints is not what these tests pin down.
  static const std::string task_written =
      to_compact(to_value(read_value<Task>(platform::parse_json(kRecordTask).value()).value()));
  std::string filled(text);
  // Both arms of the conditional are views, so no task text is copied. They stay valid because one
  // looks into the static string above and the other into a literal.
  for (auto [mark, with] : {std::pair<std::string_view, std::string_view>{
                                "@T", written ? std::string_view(task_written) : kRecordTask},
                            {"@C", kRecordCopy}}) {
    // The search restarts from the beginning after each replacement, so a mark may occur several
    // times, but a fixture must not contain its own mark or the loop would not end. `@T` is filled
    // before `@C`, so a `@C` inside the task text would be expanded as well.
    for (auto at = filled.find(mark); at != std::string::npos; at = filled.find(mark)) {
      filled.replace(at, mark.size(), with);
    }
  }
  return filled;
}

// Inputs take the short task as a plug-in might send it, hence `false`. Expectations go through
// the same fill with `true` in expect_record_cases.
json record_json(std::string_view text) {
  return platform::parse_json(record_fill(text, false)).value();
}

// "read " and the record written back as a value tree, or the refusal.
template <class Params>
std::string params_outcome(std::string_view text) {
  // Folding success and refusal into one string lets a single table hold both kinds of case. The
  // "read " prefix keeps a record's text from being taken for a refusal. Going through a value
  // tree sorts the members by name, so `["T-1","done"]` shows up with `category` before `id`.
  auto read = read_params<Params>(record_json(text));
  return read ? "read " + to_compact(to_value(*read)) : read.error();
}

// Same folding as params_outcome, but through read_result, so the result records are tested by the
// entry point the engine's side uses.
template <class Result>
std::string result_outcome(std::string_view text) {
  auto read = read_result<Result>(record_json(text));
  return read ? "read " + to_compact(to_value(*read)) : read.error();
}

// The function pointer erases the record type: params_outcome<IdParams> and
// params_outcome<StatusParams> have the same signature and can share an array.
struct RecordCase {
  std::string (*outcome)(std::string_view);
  std::string_view input;
  // Owns its text, unlike `input`, because several expectations are built at run time from another
  // function's refusal.
  std::string expected;
};

// The marks in `expected` are filled here and those in `input` inside `outcome`, so the table
// keeps both short. A failure prints the input with its marks unfilled, which is enough to find
// the row.
void expect_record_cases(std::span<const RecordCase> cases) {
  for (const auto& [outcome, input, expected] : cases) {
    EXPECT_EQ(outcome(input), record_fill(expected, true)) << input;
  }
}

// Asks MetadataKey for its own refusal, so the cases check that the params reader hands the text
// on unchanged without repeating its wording. The key must be one that create refuses, since
// error() is read without a check.
std::string refusal_of_key(std::string_view key) {
  return MetadataKey::create(key).error();
}

TEST(MethodParams, ReadFromEitherFormWithTheirRefusals) {
  const std::string category_words =
      "unknown variant `finished`, expected one of `draft`, `backlog`, `todo`, `queued`, "
      "`in-progress`, `done`, `cancelled`, `unknown`";
  // Array elements stand for the members in a fixed order, and a missing one is reported by its
  // position, not by the array's size: `["T"]` for CommentCopyParams gives "invalid length 2", as
  // `existing` at index 1 may be absent but `copy` at index 2 may not. Likewise `["T",@C]` puts
  // the copy where `existing` belongs and is refused as a map. Unknown members such as `note` are
  // skipped, and of two `id` members the last wins. With both `id` and `category` wrong, the
  // category's refusal is the one returned.
  const RecordCase cases[] = {
      {params_outcome<StatusParams>, R"({"id":"T-1","category":"done","note":[1]})",
       R"(read {"category":"done","id":"T-1"})"},
      {params_outcome<StatusParams>, R"(["T-1","done"])", R"(read {"category":"done","id":"T-1"})"},
      {params_outcome<StatusParams>, R"({"id":"A","category":"todo","id":"B"})",
       R"(read {"category":"todo","id":"B"})"},
      {params_outcome<StatusParams>, R"({"category":"done"})", "missing field `id`"},
      {params_outcome<StatusParams>, R"({"id":5,"category":"finished"})", category_words},
      {params_outcome<StatusParams>, R"(["T-1"])",
       "invalid length 1, expected struct StatusParams with 2 elements"},
      {params_outcome<StatusParams>, R"(["T-1","done",1])",
       "invalid length 3, expected fewer elements in array"},
      {params_outcome<StatusParams>, R"("T-1")",
       "invalid type: string \"T-1\", expected struct StatusParams"},
      {params_outcome<CommentsParams>, "{}", "missing field `task`"},
      {params_outcome<IdParams>, "[]", "invalid length 0, expected struct IdParams with 1 element"},
      {params_outcome<IdParams>, "null", "invalid type: null, expected struct IdParams"},
      {params_outcome<DeleteParams>, "null", "invalid type: null, expected struct DeleteParams"},
      {params_outcome<IdParams>, R"({"id":""})", R"(read {"id":""})"},
      {params_outcome<PriorityParams>, R"({"id":"T","priority":true})",
       "invalid type: boolean `true`, expected string or map"},
      {params_outcome<ContentParams>, R"(["T",""])", R"(read {"content":"","id":"T"})"},
      {params_outcome<ContentParams>, R"({"id":"T","content":2.5})",
       "invalid type: floating point `2.5`, expected a string"},
      {params_outcome<CommentCopyParams>, R"({"task":"T","copy":@C})",
       R"(read {"copy":{"body":"hi","origin":{"author":null,"created_at":null,"id":"c1",)"
       R"("task":"src:T-1","updated_at":null,"url":null}},"existing":null,"task":"T"})"},
      {params_outcome<CommentCopyParams>, R"(["T","c9",@C])",
       R"(read {"copy":{"body":"hi","origin":{"author":null,"created_at":null,"id":"c1",)"
       R"("task":"src:T-1","updated_at":null,"url":null}},"existing":"c9","task":"T"})"},
      {params_outcome<CommentCopyParams>, R"({"task":"T","existing":4,"copy":@C})",
       "invalid type: integer `4`, expected a string"},
      {params_outcome<CommentCopyParams>, R"(["T",@C])", "invalid type: map, expected a string"},
      {params_outcome<CommentCopyParams>, R"(["T"])",
       "invalid length 2, expected struct CommentCopyParams with 3 elements"},
      {params_outcome<UncheckedMetadataParams>, R"({"id":"T","key":"veltrax.copies","value":null})",
       R"(read {"id":"T","key":"veltrax.copies","value":null})"},
      {params_outcome<UncheckedMetadataParams>, R"({"id":"T","key":"veltrax.other","value":1})",
       refusal_of_key("veltrax.other")},
      {params_outcome<UncheckedMetadataParams>, R"({"id":"T","key":"single","value":1})",
       refusal_of_key("single")},
      {params_outcome<UncheckedMetadataParams>, R"({"id":"T","key":"team.area"})",
       "missing field `value`"},
      {params_outcome<EditCommentParams>, R"({"task":"T","comment":"c","body":" "})",
       R"(read {"body":" ","comment":"c","task":"T"})"},
      {params_outcome<EditCommentParams>, R"({"task":"T","comment":"c","body":""})",
       CommentBody::create("").error().display()},
      {params_outcome<AddCommentParams>, R"({"task":"T","comment":{"body":"hi"}})",
       R"(read {"comment":{"author":null,"body":"hi"},"task":"T"})"},
      {params_outcome<DeliveredByParams>, R"({"id":"T","delivered_by":[]})",
       R"(read {"delivered_by":[],"id":"T"})"},
      {params_outcome<DeliveredByParams>, R"({"id":"T","delivered_by":["a:T-2","T-3"]})",
       R"(read {"delivered_by":["a:T-2","T-3"],"id":"T"})"},
      {params_outcome<DeliveredByParams>, R"({"id":"T","delivered_by":"T-2"})",
       "invalid type: string \"T-2\", expected a sequence"},
      {params_outcome<DeliveredByParams>, R"({"id":"T","delivered_by":[5]})",
       "invalid type: integer `5`, expected a string"},
      {params_outcome<DeliveredByParams>, R"({"id":"T","delivered_by":[""]})",
       parse_task_ref("").error()},
      {params_outcome<DependencyParams>, R"(["P-1","depended-on-by",{"limit":3}])",
       R"(read {"direction":"depended-on-by","id":"P-1","page":{"cursor":null,"limit":3}})"},
      {params_outcome<LabelParams>, R"({"page":"x"})",
       "invalid type: string \"x\", expected struct PageRequest"},
      {params_outcome<TaskQueryParams>, R"({"query":{},"page":{"limit":0}})",
       std::string(kZeroLimitText)},
      {params_outcome<TaskDetailParams>, R"({"id":"T"})", "missing field `comments`"},
      {params_outcome<ProjectWriteParams>, R"({"write":{"target":"P-1"}})", "missing field `item`"},
      {params_outcome<ProjectWriteParams>, "[]",
       "invalid length 0, expected struct ProjectWriteParams with 1 element"},
  };
  // The comparison is on the whole text, so a reworded refusal or a newly written member fails its
  // row. A new case needs its expected members in name order, and absent optional ones as the
  // record's writer shows them, for example `"existing":null`.
  expect_record_cases(cases);
}

// Shared by the params and the results, which differ just in the reader passed in. It compares
// records and not texts, so it catches a member the writer drops or the reader ignores, provided
// the record was built with a value that differs from that member's default.
template <class Record, class Read>
void expect_round_trip(const Record& record, Read read) {
  json written = to_value(record);
  auto back = read(written);
  // The assertion guards the dereference below. It leaves this helper alone, so the caller goes on
  // with its next record after a failure.
  ASSERT_TRUE(back) << written.dump() << ": " << back.error();
  EXPECT_EQ(*back, record) << written.dump();
}

TEST(MethodParams, RoundTripThroughTheirValueTrees) {
  auto project = read_value<Project>(json::parse(
                                         R"({"id":"P-1","title":"Ship","status":{"category":"todo",
                                             "name":"Todo"},"labels":[]})"))
                     .value();
  auto copy = read_comment_copy(record_json("@C")).value();
  auto body = CommentBody::create("edited").value();
  // A cursor and a limit are both set, so the records that carry this page show whether either is
  // lost on the way.
  PageRequest page{Cursor{"next-7"}, 25};
  // Sets two members and leaves the rest untouched, so the trip covers set and unset members
  // together. `delivers` is an optional list, where "not changed" and "changed to this list" are
  // different values.
  TaskUpdate update;
  update.title = "New title";
  update.delivers = std::vector<TaskRef>{parse_task_ref("a:T-2").value()};
  TaskQuery task_query;
  task_query.statuses = {StatusCategory::done};
  task_query.origin = "src:T-1";
  // The record type is taken from the argument because read_params has to be told which type to
  // read. decltype gives a const reference here, and decay_t strips it down to the plain record.
  const auto trip = [](const auto& record) {
    using Record = std::decay_t<decltype(record)>;
    expect_round_trip(record, [](json value) { return read_params<Record>(std::move(value)); });
  };
  trip(StatusParams{"T-1", StatusCategory::in_progress});
  trip(PriorityParams{"T-1", Priority::urgent});
  trip(ContentParams{"T-1", "line\n"});
  trip(UpdateParams{"T-1", update});
  trip(DeliveredByParams{"T-1", {parse_task_ref("T-2").value(), parse_task_ref("b:T-3").value()}});
  // The braces make an object with the array `[1,2]` under `b` and null under `a`. A metadata
  // value is free-form JSON, so nested nulls have to survive.
  trip(UncheckedMetadataParams{"T-1", MetadataKey::copies(), json{{"b", {1, 2}}, {"a", nullptr}}});
  // Here the value itself is null. It must be written as a present member, because a missing
  // `value` is refused while a null one is read.
  trip(UncheckedMetadataParams{"T-1", MetadataKey::create("team.area").value(), json(nullptr)});
  trip(ProjectWriteParams{ItemWrite<Project>{project, "P-1", {}}});
  trip(IdParams{"T-1"});
  // An empty id is still a value and passes through; these records do not refuse it.
  trip(DeleteParams{""});
  trip(TaskDetailParams{"T-1", page});
  trip(CommentsParams{"T-1", page});
  trip(AddCommentParams{"T-1", NewComment{body, "ana"}});
  trip(EditCommentParams{"T-1", "c-2", body});
  trip(DeleteCommentParams{"T-1", "c-2"});
  // The pair covers `existing` both absent and given. Absent is written as null and has to come
  // back as absent, not as an empty string.
  trip(CommentCopyParams{"T-1", std::nullopt, copy});
  trip(CommentCopyParams{"T-1", "c-2", copy});
  trip(TaskQueryParams{task_query, page});
  trip(ProjectQueryParams{ProjectQuery{}, page});
  trip(DocumentQueryParams{DocumentQuery{}, PageRequest{}});
  trip(LabelParams{page});
  trip(DependencyParams{"P-1", Direction::depended_on_by, page});
}

TEST(MethodParams, GoOutOnTheRequestLineInNameOrder) {
  // Puts the parameters into a whole request, so the cases below check the exact text of a line
  // and not just a value tree.
  const auto line = [](std::string method, json params) {
    return to_compact(Request{"5", std::move(method), std::move(params)});
  };
  EXPECT_EQ(line("set_task_status", to_value(StatusParams{"T-1", StatusCategory::done})),
            R"({"id":"5","method":"set_task_status","params":{"category":"done","id":"T-1"}})");
  // `PageRequest{{}, 50}` has no cursor, and the line still carries `"cursor":null`. The direction
  // goes out as the hyphenated word `depends-on`.
  EXPECT_EQ(line("task_dependencies",
                 to_value(DependencyParams{"T-1", Direction::depends_on, PageRequest{{}, 50}})),
            R"({"id":"5","method":"task_dependencies","params":{"direction":"depends-on",)"
            R"("id":"T-1","page":{"cursor":null,"limit":50}}})");
  auto copy = read_comment_copy(record_json("@C")).value();
  EXPECT_EQ(line("write_comment_copy", to_value(CommentCopyParams{"T-9", std::nullopt, copy})),
            R"({"id":"5","method":"write_comment_copy","params":{"copy":{"body":"hi","origin":)"
            R"({"author":null,"created_at":null,"id":"c1","task":"src:T-1","updated_at":null,)"
            R"("url":null}},"existing":null,"task":"T-9"}})");
  auto task = read_value<Task>(record_json("@T")).value();
  // Built by the served-write function and not by to_value. With no target and no dependencies,
  // the line still names both, as null and as an empty list, and the item is the task's full
  // written form, hence the fill with `true`.
  EXPECT_EQ(line("write_task", write_served_write_value(ItemWrite<Task>{task, {}, {}}, {})),
            record_fill(R"({"id":"5","method":"write_task","params":{"write":{"depends_on":[],)"
                        R"("item":@T,"target":null}}})",
                        true));
}

TEST(MethodResults, ReadFromEitherFormWithTheirRefusals) {
  // Whether a lone member may be missing depends on the record: `{}` and `[]` read as no task for
  // TaskResult, while ContentResult, PriorityResult and UpdateResult accept null but refuse
  // absence. `written` loses repeats and gets a settled order, so `status, title, status` becomes
  // `title, status`. A timestamp is turned into UTC: 12:00:00.250+02:00 becomes 10:00:00.250Z. A
  // comment array may omit its seventh element, but with five the missing sixth is reported as
  // length 5. IgnoredResult takes an object with whatever members, yet no non-empty array and no
  // null.
  const RecordCase cases[] = {
      {result_outcome<TaskResult>, R"({"task":null})", R"(read {"task":null})"},
      {result_outcome<TaskResult>, "{}", R"(read {"task":null})"},
      {result_outcome<TaskResult>, "[]", R"(read {"task":null})"},
      {result_outcome<TaskResult>, R"({"task":null,"later":{"x":1}})", R"(read {"task":null})"},
      {result_outcome<TaskResult>, R"([@T])", R"(read {"task":@T})"},
      {result_outcome<TaskResult>, R"({"task":[]})",
       "invalid length 0, expected struct Task with 18 elements"},
      {result_outcome<TaskResult>, "true",
       "invalid type: boolean `true`, expected struct TaskResult"},
      {result_outcome<ProjectResult>, "[null]", R"(read {"project":null})"},
      {result_outcome<DocumentResult>, "{}", R"(read {"document":null})"},
      {result_outcome<ContentResult>, R"({"id":null})", R"(read {"id":null})"},
      {result_outcome<ContentResult>, "[null]", R"(read {"id":null})"},
      {result_outcome<ContentResult>, R"({"id":"T-1"})", R"(read {"id":"T-1"})"},
      {result_outcome<ContentResult>, "{}", "missing field `id`"},
      {result_outcome<ContentResult>, "[]",
       "invalid length 0, expected struct ContentResult with 1 element"},
      {result_outcome<WriteResult>, R"({"id":"T-1"})", R"(read {"id":"T-1"})"},
      {result_outcome<WriteResult>, R"({"id":null})", "invalid type: null, expected a string"},
      {result_outcome<WriteResult>, "[]",
       "invalid length 0, expected struct WriteResult with 1 element"},
      {result_outcome<StatusResult>, R"({"status":{"category":"done","name":"Done"}})",
       R"(read {"status":{"category":"done","name":"Done"}})"},
      {result_outcome<StatusResult>, R"("done")",
       "invalid type: string \"done\", expected struct StatusResult"},
      {result_outcome<PriorityResult>, R"({"priority":"high"})", R"(read {"priority":"high"})"},
      {result_outcome<PriorityResult>, R"({"priority":null})", R"(read {"priority":null})"},
      {result_outcome<PriorityResult>, "{}", "missing field `priority`"},
      {result_outcome<PriorityResult>, R"({"priority":3})",
       "invalid type: integer `3`, expected string or map"},
      {result_outcome<UpdateResult>, R"({"outcome":null})", R"(read {"outcome":null})"},
      {result_outcome<UpdateResult>, "[null]", R"(read {"outcome":null})"},
      {result_outcome<UpdateResult>, "{}", "missing field `outcome`"},
      {result_outcome<UpdateResult>, "[]",
       "invalid length 0, expected struct UpdateResult with 1 element"},
      {result_outcome<UpdateResult>,
       R"({"outcome":{"task":@T,"written":["status","title","status"],)"
       R"("delivers_before":[]}})",
       R"(read {"outcome":{"delivers_before":[],"task":@T,"written":["title","status"]}})"},
      {result_outcome<UpdateResult>, R"({"outcome":{"task":@T,"delivers_before":[]}})",
       "missing field `written`"},
      {result_outcome<DeliveredByResult>, R"({"delivered_by":[]})", R"(read {"delivered_by":[]})"},
      {result_outcome<DeliveredByResult>, R"({"delivered_by":null})",
       R"(read {"delivered_by":null})"},
      {result_outcome<DeliveredByResult>, R"({"delivered_by":"T-2"})",
       "invalid type: string \"T-2\", expected a sequence"},
      {result_outcome<CommentResult>, R"({"comment":{"id":"c","body":""}})",
       R"(read {"comment":{"author":null,"body":"","created_at":null,"id":"c","updated_at":null,)"
       R"("url":null}})"},
      {result_outcome<CommentResult>, R"({"comment":{"id":"c"}})", "missing field `body`"},
      {result_outcome<CommentResult>, R"({"comment":{"body":"b"}})", "missing field `id`"},
      {result_outcome<CommentResult>,
       R"([["c",null,"2024-05-01T12:00:00.250+02:00",null,"b",null]])",
       R"(read {"comment":{"author":null,"body":"b","created_at":"2024-05-01T10:00:00.250Z",)"
       R"("id":"c","updated_at":null,"url":null}})"},
      {result_outcome<CommentResult>, R"([["c",null,null,null,"b"]])",
       "invalid length 5, expected struct Comment with 7 elements"},
      {result_outcome<CommentResult>, R"({"comment":{"id":"c","body":"b","created_at":5}})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {result_outcome<CommentResult>, R"({"comment":{"id":"c","body":"b","origin":null}})",
       R"(read {"comment":{"author":null,"body":"b","created_at":null,"id":"c","updated_at":null,)"
       R"("url":null}})"},
      {result_outcome<CommentResult>, R"({"comment":{"id":"c","body":"b","origin":["s:T","o"]}})",
       "invalid length 2, expected struct CommentOrigin with 6 elements"},
      {result_outcome<DeletedCommentResult>, R"({"deleted":"c1"})", R"(read {"deleted":"c1"})"},
      {result_outcome<DeletedCommentResult>, R"({"deleted":7})",
       "invalid type: integer `7`, expected a string"},
      {result_outcome<CommentsResult>, R"({"page":{"items":[]}})",
       R"(read {"page":{"items":[],"next":null}})"},
      {result_outcome<TaskDetailResult>,
       R"({"task":@T,"comments_error":{"kind":"unavailable","message":"down"}})",
       R"(read {"comments_error":{"kind":"unavailable","message":"down"},"task":@T})"},
      {result_outcome<TaskDetailResult>, "[null,null,null]", R"(read {"page":null,"task":null})"},
      {result_outcome<TaskDetailResult>, "[null,null,null,null]",
       "invalid length 4, expected fewer elements in array"},
      {result_outcome<TaskDetailResult>, R"({"comments_error":"down"})",
       "invalid type: string \"down\", expected internally tagged enum SourceError"},
      {result_outcome<MeteringResult>, R"({"metering":null})", R"(read {"metering":null})"},
      {result_outcome<MeteringResult>, R"({"metering":{"requests":3}})",
       R"(read {"metering":{"budgets":[],"requests":3}})"},
      {result_outcome<IgnoredResult>, "{}", "read {}"},
      {result_outcome<IgnoredResult>, R"({"task":null,"anything":[1]})", "read {}"},
      {result_outcome<IgnoredResult>, "[]", "read {}"},
      {result_outcome<IgnoredResult>, "null", "invalid type: null, expected struct IgnoredResult"},
      {result_outcome<IgnoredResult>, "[1]", "invalid length 1, expected fewer elements in array"},
  };
  // Rows with `@T` on both sides feed in the short task and expect the long one, so they also show
  // that a nested record is written in its own full form.
  expect_record_cases(cases);
}

// A result is written with a page, with a null page, or with `comments_error` in place of `page`.
// Task is present in each shape, null when there is none.
TEST(MethodResults, TaskDetailIsWrittenInOneOfThreeShapes) {
  auto task = read_value<Task>(record_json("@T")).value();
  Page<Comment> page;
  const auto error = SourceError::unavailable("down");
  // The last two rows expect the same text although one of them has a page: once an error is set
  // the page is left out. A result holding both therefore cannot be read back as it was.
  const std::pair<TaskDetailResult, std::string_view> cases[] = {
      {{}, R"({"page":null,"task":null})"},
      {{task, page, {}}, R"({"page":{"items":[],"next":null},"task":@T})"},
      {{task, {}, {}}, R"({"page":null,"task":@T})"},
      {{task, {}, error},
       R"({"comments_error":{"kind":"unavailable","message":"down"},"task":@T})"},
      {{task, page, error},
       R"({"comments_error":{"kind":"unavailable","message":"down"},"task":@T})"},
  };
  for (const auto& [result, written] : cases) {
    EXPECT_EQ(to_compact(to_value(result)), record_fill(written, true)) << written;
  }
}

TEST(MethodResults, RoundTripThroughTheirValueTrees) {
  auto task = read_value<Task>(record_json("@T")).value();
  auto comment = read_comment(json::parse(R"({"id":"c1","body":"hi","author":"ana"})")).value();
  // Braces fill the items first and then the cursor of the next page, so the trip covers a page
  // that is not the last one.
  Page<Comment> page{{comment}, Cursor{"more"}};
  // Each updated field is named once, because the reader drops repeats and a record holding one
  // would not come back equal. The last list holds the references that were delivered before the
  // update.
  TaskUpdateOutcome outcome{
      task, {UpdatedField::title, UpdatedField::delivers}, {parse_task_ref("a:T-2").value()}};
  // Same deduction as in the params test, with read_result as the reader.
  const auto trip = [](const auto& record) {
    using Record = std::decay_t<decltype(record)>;
    expect_round_trip(record, [](json value) { return read_result<Record>(std::move(value)); });
  };
  trip(TaskResult{task});
  // The empty record is the answer for a task that is not there. It is tried beside the filled one
  // since null and a value take different ways through the reader.
  trip(TaskResult{});
  trip(ProjectResult{});
  trip(DocumentResult{});
  trip(WriteResult{"T-1"});
  trip(ContentResult{"T-1"});
  trip(ContentResult{});
  trip(StatusResult{task.status});
  // `Priority::none` is a priority in its own right, while the empty record below has no priority
  // and is written as null. The two must not collapse into one on the way.
  trip(PriorityResult{Priority::none});
  trip(PriorityResult{});
  trip(UpdateResult{outcome});
  trip(UpdateResult{});
  trip(DeliveredByResult{std::vector<TaskRef>{parse_task_ref("T-2").value()}});
  // No list at all, written as null, as opposed to an empty list, which is written as `[]`.
  trip(DeliveredByResult{});
  trip(CommentResult{comment});
  trip(DeletedCommentResult{"c1"});
  trip(CommentsResult{page});
  trip(TaskDetailResult{task, page, {}});
  // The page is left empty on purpose: beside an error it would not be written, and the record
  // read back would differ.
  trip(TaskDetailResult{task, {}, SourceError::rate_limited(30, "slow")});
  trip(MeteringResult{Metering{4, {}}});
  trip(MeteringResult{});
  trip(IgnoredResult{});
}

}  // namespace
}  // namespace veltrax::api
