// The host's answer to each method after the handshake, written as the
// response's `result` (or `error`) text: every method over an in-memory
// source, then the refusals the host makes itself and the answers of a
// source that breaks its promises.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_value.hpp"
#include "platform/json_write.hpp"
#include "platform/rfc3339.hpp"
#include "tests/support/scripted_source.hpp"
#include "veltrax-core/subprocess/host/dispatch.hpp"
#include "veltrax-in-memory/source.hpp"
#include "veltrax-plugin-api/params.hpp"

namespace veltrax::core::subprocess::host {
namespace {

using nlohmann::json;

// T-1 and the project are queued, so the downgrade shows wherever it applies.
constexpr const char* kDispatchConfig = R"({
  "capabilities": {"documents": "native", "comments": "native", "assets": "native"},
  "labels": [{"id": "L-1", "name": "backend"}],
  "projects": [{"id": "P-1", "title": "Launch", "status": {"category": "queued", "name": "Queued"},
                "labels": []}],
  "tasks": [
    {"id": "T-1", "title": "One", "status": {"category": "queued", "name": "Queued"},
     "labels": [], "project": "P-1"},
    {"id": "T-2", "title": "Two", "status": {"category": "todo", "name": "Todo"}, "labels": []}
  ],
  "documents": [{"id": "D-1", "title": "Notes", "content": "n", "labels": []}],
  "comments": [["T-1", {"id": "C-1", "body": "first"}]],
  "task_dependencies": [{"from": "T-1", "to": "T-2", "kind": "blocks"}]
})";

// Turns either outcome into one text, so a case can state a value or a failure in the same field.
// The prefix `error ` cannot begin a JSON text, so a case that expects a value never passes on a
// failure, nor the other way round.
std::string answer_text(const api::SourceResult<json>& answer) {
  // An error's members do not come in name order as a result's do: the rate-limited case further
  // down expects `retry_after_seconds` before `message`.
  if (!answer) return "error " + platform::to_compact(answer.error());
  return platform::to_compact(*answer);
}

// Builds a new source on each call, so what one case writes or deletes is not there for the next:
// `delete_task` can remove T-2 while other cases still change it. The connection is filled in
// directly, with no handshake, and `queued_listed` stands for what the engine's status list would
// have given.
HostConnection in_memory_connection(bool queued_listed) {
  auto built = in_memory::build_in_memory_source("mem", json::parse(kDispatchConfig));
  // An ASSERT macro cannot be used in a function that returns a value, hence EXPECT. The streamed
  // text is evaluated only when the check fails, so `error()` is not called on a good result.
  EXPECT_TRUE(built) << built.error().display();
  // Comments are stamped when written: at a fixed time here.
  dynamic_cast<in_memory::InMemorySource&>(**built).set_comment_clock(
      [] { return *platform::parse_rfc3339("2026-05-01T10:00:00Z"); });
  // The source leaves `built` only now, after the clock was set through it. The fixed time shows
  // in the answers: a comment added by a case carries it in both time fields, while C-1, which
  // comes from the configuration without times, gets only `updated_at` when it is edited.
  return HostConnection{.source = std::move(*built), .queued_listed = queued_listed};
}

// Only the type of the argument counts, not its value: `decltype(query)` names the parameter
// record to build, so one function serves the task, project and document queries. The query part
// is left empty and so filters nothing out.
json query_params(auto query) {
  api::PageRequest page;
  // A page of one item makes the paging visible. Two tasks are held, so the task query answers T-1
  // with `next` set to "1"; there is one project and one document, so those queries answer null
  // for `next`. Adding a second project or document to the configuration would change these
  // answers.
  page.limit = 1;
  // Goes through the record's own JSON writer, so the case sends what a caller using the typed
  // record would send, and the host has to read it back.
  return platform::to_value(decltype(query){.query = {}, .page = page});
}

// A request's `params`, written as JSON text or built as a value.
struct RequestParams {
  // Not explicit, so a case can give a bare literal where this type is wanted. The text must be
  // valid JSON: otherwise `json::parse` throws while the list of cases is being built, outside the
  // body of a test, and no single case is named as the culprit.
  RequestParams(const char* text) : value(json::parse(text)) {}
  // A string literal does not end up here, although `json` could be made from one: decay to `const
  // char*` is the better conversion, so the literal is parsed and not kept as a JSON string. This
  // one takes what `query_params` returns.
  RequestParams(json built) : value(std::move(built)) {}
  // The text "null" gives a JSON null, which is not the same as an empty object: `metering`
  // answers when given null, whereas `end_command` takes {} and refuses null with a message naming
  // its parameters.
  json value;
};

// An aggregate that the cases fill by position. A member added or moved ahead of `queued_listed`
// would shift the values of the existing cases, so a new optional one belongs at the end with a
// default.
struct DispatchCase {
  std::string method;
  RequestParams params;
  // The complete text `answer_text` must give, nulls and empty lists included. A field newly added
  // to a task's JSON therefore has to be added to each answer here that holds a task.
  std::string answer;
  // Cases that leave this out get the downgrade. Just one sets it, the second `get_task` case: the
  // request is the same as in the case before it, and the category comes back as `queued` where
  // the other has `unknown`.
  bool queued_listed = false;
};

// Holds no state of its own; what a case needs is built in the test body from its parameter.
class HostDispatch : public ::testing::TestWithParam<DispatchCase> {};

// Runs once per case, and a case makes one request only, so effects are judged by the answer alone
// and not by reading the item back. The batch sent to the absent task T-9 shows how much an answer
// can tell: of its two steps one is listed as done, with nothing deleted, and `task_gone` is true.
TEST_P(HostDispatch, AnswersTheMethodExactly) {
  const auto& c = GetParam();
  auto connection = in_memory_connection(c.queued_listed);
  // `GetParam()` is const, so the parameters are copied into the call, and the case stays whole
  // for the report if the comparison fails.
  EXPECT_EQ(answer_text(dispatch_request(connection, c.method, c.params.value)), c.answer);
}

const std::string kTaskOne =
    R"({"id":"T-1","title":"One","content":null,"status":{"category":"unknown","name":"Queued"})";

// Many methods appear twice, once for an item that is held and once for one that is not. Absence
// is no error: T-9 gives {"task":null} and deleting C-9 gives {"deleted":null}. T-1 and P-1 start
// out queued, so answers that carry their status show `unknown`, with the name "Queued" untouched;
// setting T-2 to `queued` is accepted and answered as `unknown` too. `health` succeeds with
// ["ignored"], so its parameters play no part. `write_task` answers with a `content` member only
// when the request has `assets`, even an empty list.
INSTANTIATE_TEST_SUITE_P(Methods, HostDispatch,
                         ::testing::Values(DispatchCase{"health", R"(["ignored"])",
                                                        R"({"detail":"2 task(s), 1 project(s) held in memory","reachable":true})"},
                                           DispatchCase{
                                               "get_task", R"({"id":"T-1"})",
                                               R"({"task":{"content":null,"created_at":null,"id":"T-1","key":null,"labels":[],"location":null,"metadata":{},"priority":"none","project":"P-1","repositories":[],"status":{"category":"unknown","name":"Queued"},"title":"One","updated_at":null,"url":null}})"},
                                           DispatchCase{
                                               "get_task", R"({"id":"T-1"})",
                                               R"({"task":{"content":null,"created_at":null,"id":"T-1","key":null,"labels":[],"location":null,"metadata":{},"priority":"none","project":"P-1","repositories":[],"status":{"category":"queued","name":"Queued"},"title":"One","updated_at":null,"url":null}})",
                                               true},
                                           DispatchCase{"get_task", R"({"id":"T-9"})",
                                                        R"({"task":null})"},
                                           DispatchCase{
                                               "get_task_detail",
                                               R"({"id":"T-1","comments":{"limit":5}})",
                                               R"({"page":{"items":[{"author":null,"body":"first","created_at":null,"id":"C-1","updated_at":null,"url":null}],"next":null},"task":{"content":null,"created_at":null,"id":"T-1","key":null,"labels":[],"location":null,"metadata":{},"priority":"none","project":"P-1","repositories":[],"status":{"category":"unknown","name":"Queued"},"title":"One","updated_at":null,"url":null}})"},
                                           DispatchCase{"get_task_detail",
                                                        R"({"id":"T-9","comments":{"limit":5}})",
                                                        R"({"page":null,"task":null})"},
                                           DispatchCase{
                                               "get_project", R"({"id":"P-1"})",
                                               R"({"project":{"content":null,"created_at":null,"id":"P-1","labels":[],"location":null,"metadata":{},"repositories":[],"status":{"category":"unknown","name":"Queued"},"title":"Launch","updated_at":null,"url":null}})"},
                                           DispatchCase{
                                               "get_document", R"({"id":"D-1"})",
                                               R"({"document":{"content":"n","created_at":null,"id":"D-1","labels":[],"location":null,"metadata":{},"project":null,"repositories":[],"title":"Notes","updated_at":null,"url":null}})"},
                                           DispatchCase{
                                               "query_tasks", query_params(api::TaskQueryParams{}),
                                               R"({"items":[{"content":null,"created_at":null,"id":"T-1","key":null,"labels":[],"location":null,"metadata":{},"priority":"none","project":"P-1","repositories":[],"status":{"category":"unknown","name":"Queued"},"title":"One","updated_at":null,"url":null}],"next":"1"})"},
                                           DispatchCase{
                                               "query_projects", query_params(api::ProjectQueryParams{}), R"({"items":[{"content":null,"created_at":null,"id":"P-1","labels":[],"location":null,"metadata":{},"repositories":[],"status":{"category":"unknown","name":"Queued"},"title":"Launch","updated_at":null,"url":null}],"next":null})"},
                                           DispatchCase{
                                               "query_documents",
                                               query_params(api::DocumentQueryParams{}),
                                               R"({"items":[{"content":"n","created_at":null,"id":"D-1","labels":[],"location":null,"metadata":{},"project":null,"repositories":[],"title":"Notes","updated_at":null,"url":null}],"next":null})"},
                                           DispatchCase{
                                               "labels", R"({"page":{"limit":5}})",
                                               R"({"items":[{"color":null,"id":"L-1","name":"backend"}],"next":null})"},
                                           DispatchCase{
                                               "task_dependencies",
                                               R"({"id":"T-1","direction":"depends-on","page":{"limit":5}})",
                                               R"({"items":[{"from":{"id":"T-1","kind":"task"},"kind":"blocks","to":{"id":"T-2","kind":"task"}}],"next":null})"},
                                           DispatchCase{
                                               "project_dependencies",
                                               R"({"id":"P-1","direction":"depended-on-by","page":{"limit":5}})",
                                               R"({"items":[],"next":null})"},
                                           DispatchCase{
                                               "write_task",
                                               R"({"write":{"item":{"id":"T-4","title":"New","status":{"category":"todo",
                        "name":"Todo"},"labels":[]},"target":null,"depends_on":[]}})",
                                               R"({"id":"T-4"})"},
                                           DispatchCase{
                                               "write_task",
                                               R"({"write":{"item":{"id":"T-4","title":"New","status":{"category":"todo",
                        "name":"Todo"},"labels":[]},"target":null,"depends_on":[]},"assets":[]})",
                                               R"({"content":null,"id":"T-4"})"},
                                           DispatchCase{
                                               "write_project",
                                               R"({"write":{"item":{"id":"P-2","title":"Next","status":{"category":"todo",
                        "name":"Todo"},"labels":[]},"target":null,"depends_on":[]}})",
                                               R"({"id":"P-2"})"},
                                           DispatchCase{
                                               "write_document",
                                               R"({"write":{"item":{"id":"D-2","title":"Doc","content":"c","labels":[]},
                        "target":null,"depends_on":[]}})",
                                               R"({"id":"D-2"})"},
                                           DispatchCase{
                                               "set_task_status",
                                               R"({"id":"T-2","category":"queued"})",
                                               R"({"status":{"category":"unknown","name":"queued"}})"},
                                           DispatchCase{"set_task_status",
                                                        R"({"id":"T-9","category":"done"})",
                                                        R"({"status":null})"},
                                           DispatchCase{"set_task_priority",
                                                        R"({"id":"T-2","priority":"high"})",
                                                        R"({"priority":"high"})"},
                                           DispatchCase{"set_task_content",
                                                        R"({"id":"T-2","content":"new"})",
                                                        R"({"id":"T-2"})"},
                                           DispatchCase{"set_task_content",
                                                        R"({"id":"T-9","content":"new"})",
                                                        R"({"id":null})"},
                                           DispatchCase{"set_delivered_by",
                                                        R"({"id":"T-2","delivered_by":["T-1"]})",
                                                        R"({"delivered_by":["T-1"]})"},
                                           DispatchCase{"set_delivered_by",
                                                        R"({"id":"T-9","delivered_by":["T-1"]})",
                                                        R"({"delivered_by":null})"},
                                           DispatchCase{
                                               "set_task_metadata",
                                               R"({"id":"T-1","key":"team.area","value":"infra"})",
                                               R"({"task":{"content":null,"created_at":null,"id":"T-1","key":null,"labels":[],"location":null,"metadata":{"team.area":"infra"},"priority":"none","project":"P-1","repositories":[],"status":{"category":"unknown","name":"Queued"},"title":"One","updated_at":null,"url":null}})"},
                                           DispatchCase{
                                               "set_task_metadata",
                                               R"({"id":"T-1","key":"veltrax.copies","value":[1]})",
                                               R"(error {"kind":"malformed","message":"the parameters of set_task_metadata are not the shape it takes: veltrax.copies holds an object of destination source names to qualified ids, not [1]"})"},
                                           DispatchCase{
                                               "set_project_metadata",
                                               R"({"id":"P-1","key":"team.area","value":1})",
                                               R"({"project":{"content":null,"created_at":null,"id":"P-1","labels":[],"location":null,"metadata":{"team.area":1},"repositories":[],"status":{"category":"unknown","name":"Queued"},"title":"Launch","updated_at":null,"url":null}})"},
                                           DispatchCase{
                                               "set_document_metadata",
                                               R"({"id":"D-9","key":"team.area","value":1})",
                                               R"({"document":null})"},
                                           DispatchCase{
                                               "update_task",
                                               R"({"id":"T-1","update":{"title":"Renamed"}})",
                                               R"({"outcome":{"delivers_before":[],"task":{"content":null,"created_at":null,"id":"T-1","key":null,"labels":[],"location":null,"metadata":{},"priority":"none","project":"P-1","repositories":[],"status":{"category":"unknown","name":"Queued"},"title":"Renamed","updated_at":null,"url":null},"written":["title"]}})"},
                                           DispatchCase{"delete_task", R"({"id":"T-2"})", "{}"},
                                           DispatchCase{"delete_project", R"({"id":"P-1"})", "{}"},
                                           DispatchCase{"delete_document", R"({"id":"D-1"})", "{}"},
                                           DispatchCase{
                                               "task_comments",
                                               R"({"task":"T-1","page":{"limit":5}})",
                                               R"({"page":{"items":[{"author":null,"body":"first","created_at":null,"id":"C-1","updated_at":null,"url":null}],"next":null}})"},
                                           DispatchCase{
                                               "add_comment",
                                               R"({"task":"T-1","comment":{"body":"hi"}})",
                                               R"({"comment":{"author":null,"body":"hi","created_at":"2026-05-01T10:00:00Z","id":"C-2","updated_at":"2026-05-01T10:00:00Z","url":null}})"},
                                           DispatchCase{
                                               "edit_comment",
                                               R"({"task":"T-1","comment":"C-1","body":"edited"})",
                                               R"({"comment":{"author":null,"body":"edited","created_at":null,"id":"C-1","updated_at":"2026-05-01T10:00:00Z","url":null}})"},
                                           DispatchCase{"delete_comment",
                                                        R"({"task":"T-1","comment":"C-9"})",
                                                        R"({"deleted":null})"},
                                           DispatchCase{"delete_comment",
                                                        R"({"task":"T-1","comment":"C-1"})",
                                                        R"({"deleted":"C-1"})"},
                                           DispatchCase{
                                               "write_comment_copy",
                                               R"({"task":"T-2","copy":{"body":"copied","origin":{"task":"work:T-5",
                        "id":"C-7"}}})",
                                               R"({"comment":{"author":null,"body":"copied","created_at":"2026-05-01T10:00:00Z","id":"C-2","origin":{"author":null,"created_at":null,"id":"C-7","task":"work:T-5","updated_at":null,"url":null},"updated_at":"2026-05-01T10:00:00Z","url":null}})"},
                                           DispatchCase{
                                               "write_comment_copy",
                                               R"({"task":"T-2","copy":{"body":"copied","origin":{"task":"T-5",
                        "id":"C-7"}}})",
                                               R"(error {"kind":"malformed","message":"a copied comment's origin names its task as \"T-5\", which is not a qualified task id `<source>:<native task id>`"})"},
                                           DispatchCase{
                                               "write_comment_copies",
                                               R"({"task":"T-1","steps":[{"existing":null,"copy":{"body":"copied",
                        "origin":{"task":"work:T-5","id":"C-7"}}},{"delete":"C-1"}]})",
                                               R"({"done":[{"deleted":null,"replaced":false,"written":{"author":null,"body":"copied","created_at":"2026-05-01T10:00:00Z","id":"C-2","origin":{"author":null,"created_at":null,"id":"C-7","task":"work:T-5","updated_at":null,"url":null},"updated_at":"2026-05-01T10:00:00Z","url":null}},{"deleted":"C-1","replaced":false,"written":null}],"failure":null,"task_gone":false})"},
                                           DispatchCase{
                                               "write_comment_copies",
                                               R"({"task":"T-9","steps":[{"delete":"C-1"},{"copy":{"body":"x",
                        "origin":{"task":"work:T-5","id":"C-7"}}}]})",
                                               R"({"done":[{"deleted":null,"replaced":false,"written":null}],"failure":null,"task_gone":true})"},
                                           DispatchCase{
                                               "write_comment_copies",
                                               R"({"task":"T-1","steps":[{"delete":"C-1","copy":{"body":"x",
                        "origin":{"task":"work:T-5","id":"C-7"}}}]})",
                                               R"(error {"kind":"malformed","message":"the parameters of write_comment_copies are not the shape it takes: a step is a write (`copy`, with `existing` or not) or a `delete`, not both"})"},
                                           DispatchCase{"metering", "null", R"({"metering":null})"},
                                           DispatchCase{"end_command", "{}", "{}"},
                                           DispatchCase{
                                               "end_command", "null",
                                               R"(error {"kind":"malformed","message":"the parameters of end_command are not the shape it takes: invalid type: null, expected a map"})"},
                                           DispatchCase{
                                               "Health", "{}",
                                               R"(error {"kind":"malformed","message":"protocol version 2 has no method called \"Health\""})"},
                                           DispatchCase{
                                               "get_task", "[]",
                                               R"(error {"kind":"malformed","message":"the parameters of get_task are not the shape it takes: invalid length 0, expected struct IdParams with 1 element"})"}),
                         [](const ::testing::TestParamInfo<DispatchCase>& info) {
                           // Several cases share a method, and gtest wants each name in a suite to
                           // be unique, so the position is added: the first three are health_0,
                           // get_task_1 and get_task_2. Method names hold only letters and
                           // underscores, which gtest accepts in a name. A case inserted in the
                           // middle renumbers those after it, which matters to anyone who filters
                           // by name.
                           return info.param.method + "_" + std::to_string(info.index);
                         });

}  // namespace
}  // namespace veltrax::core::subprocess::host

namespace veltrax::core::subprocess::host {
namespace {

api::Task held_task(const char* id, std::string title) {
  // nlohmann's braces make an object when each element is a pair that starts with a string, as
  // here; the labels need `json::array()` because empty braces would give null.
  auto task = api::read_value<api::Task>(json{{"id", id},
                                              {"title", "t"},
                                              {"status", {{"category", "todo"}, {"name", "Todo"}}},
                                              {"labels", json::array()}});
  EXPECT_TRUE(task) << task.error().message;
  // Set after the read, so the title never passes through the JSON reader. That lets a test hold a
  // title with the byte 0xFF in it, which cannot occur in UTF-8, and see what the host does when
  // it has to write it out.
  task->title = std::move(title);
  return *task;
}

// Answers every detail read with task T-2, whatever was asked.
class MisdirectedSource final : public test::ScriptedSource {
 public:
  // Drops the ids it is given and passes on only the page request. One detail comes back for the
  // one task asked, so a check on the number of details cannot notice the mix-up; only comparing
  // the ids can.
  api::SourceResult<std::vector<api::TaskDetail>> get_task_detail(
      const std::vector<api::NativeId>&, const std::optional<api::PageRequest>& comments) override {
    // The scripted source does the real work, so a test has to hold T-2 in it beforehand for there
    // to be a task to answer with.
    return test::ScriptedSource::get_task_detail({"T-2"}, comments);
  }
};

// What the host answers for a source that fails or breaks its promises.
TEST(HostDispatchFaults, SourceAnswersTheHostWillNotPassOn) {
  // Shared by the three cases about details. Each of them asks for T-1, and that id is what the
  // expected messages name.
  const json detail = {{"id", "T-1"}, {"comments", {{"limit", 5}}}};
  // One way for a source to misbehave, with the request that brings it out. The cases are kept in
  // a list inside one test, so `name` is what tells them apart in a failure report.
  struct Fault {
    std::string name;
    // A factory rather than a source: the vector below copies its elements out of an initializer
    // list, and a `unique_ptr` cannot be copied. The source is made when its case runs.
    std::function<std::unique_ptr<test::ScriptedSource>()> source;
    std::string method;
    json params;
    std::string answer;
  };
  // Wraps a case's own change in a factory that first puts T-1 and T-2 into a scripted source, so
  // that a case states only what is unusual about it.
  const auto holding = [](std::function<void(test::ScriptedSource&)> set_up) {
    // Captured by value, since the factory runs in the loop, long after the call to `holding` has
    // returned and its argument is gone.
    return [set_up] {
      auto source = std::make_unique<test::ScriptedSource>();
      source->hold_task(held_task("T-1", "One"));
      source->hold_task(held_task("T-2", "Two"));
      // Runs last, on a source that already holds both tasks, so a case can script a failure for
      // one of them or add a third, as the one with the unreadable title does.
      set_up(*source);
      return source;
    };
  };
  for (const auto& f : std::vector<Fault>{
           {"a source failure passes unchanged",
            holding([](auto& s) {
              // The kind, the 30 seconds and the message must all arrive unaltered; an engine
              // could not tell how long to wait if the host put the failure into words of its own.
              s.refuse("get_task", api::SourceError::rate_limited(30, std::string("slow down")));
            }),
            "get_task",
            {{"id", "T-1"}},
            R"(error {"kind":"rate-limited","retry_after_seconds":30,"message":"slow down"})"},
           {"two details for one task",
            holding([](auto& s) { s.bend_detail_count("get_task_detail", 1, 1); }),
            "get_task_detail", detail,
            R"(error {"kind":"malformed","message":"the hosted source answered 2 details for one )"
            R"(read of task T-1"})"},
           {"no detail", holding([](auto& s) { s.bend_detail_count("get_task_detail", 1, -1); }),
            "get_task_detail", detail,
            R"(error {"kind":"malformed","message":"the hosted source answered 0 details for one )"
            R"(read of task T-1"})"},
           {"a detail of another task",
            [] {
              // Made by hand because `holding` creates a plain `ScriptedSource`, which would
              // answer for the task that was asked. Only T-2 is needed here, as T-1 is never
              // looked up.
              auto source = std::make_unique<MisdirectedSource>();
              source->hold_task(held_task("T-2", "Two"));
              // The pointer to the derived class is converted to the base pointer that
              // `Fault::source` returns, so the override stays in effect.
              return source;
            },
            "get_task_detail", detail,
            R"(error {"kind":"malformed","message":"the hosted source answered a read of task )"
            R"(T-1 with task T-2"})"},
           {"a text that is not UTF-8",
            holding([](auto& s) { s.hold_task(held_task("T-3", "bad \xff title")); }),
            "get_task",
            {{"id", "T-3"}},
            R"(error {"kind":"malformed","message":"this source returned data that will not )"
            R"(serialize: the text \"bad \\u{fffd} title\" is not valid UTF-8"})"},
       }) {
    // A new source and connection for each fault, so a scripted refusal or a bent count cannot
    // reach the next case.
    HostConnection connection{.source = f.source(), .queued_listed = false};
    // EXPECT lets the loop go on after a mismatch, so a single run reports all the faults that are
    // answered wrongly.
    EXPECT_EQ(answer_text(dispatch_request(connection, f.method, f.params)), f.answer) << f.name;
  }
}

// The host's own refusals are made before the source hears of the request.
TEST(HostDispatchFaults, RefusalsLeaveTheSourceUncalled) {
  // The origin "T-5" lacks the source part that "work:T-5" has. In the batch the first step,
  // deleting C-1, is in order and only the second is not: the whole batch must be read before a
  // step is carried out, or the comment would be gone although the request was refused.
  // `veltrax.copies` takes an object, and here it gets a text. The last two give an empty array
  // where an id is needed, and a method name with a capital letter, since names are matched
  // exactly.
  for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
           {"write_comment_copy",
            {{"task", "T-1"},
             {"copy", {{"body", "b"}, {"origin", {{"task", "T-5"}, {"id", "C"}}}}}}},
           {"write_comment_copies",
            {{"task", "T-1"},
             {"steps",
              {{{"delete", "C-1"}},
               {{"copy", {{"body", "b"}, {"origin", {{"task", "T-5"}, {"id", "C"}}}}}}}}}},
           {"set_task_metadata", {{"id", "T-1"}, {"key", "veltrax.copies"}, {"value", "x"}}},
           {"write_task",
            {{"write", {{"item", platform::to_value(held_task("T-9", "x"))}}},
             {"recorded_assets", json::object()}}},
           {"get_task", json::array()},
           {"Get_task", {{"id", "T-1"}}},
       }) {
    // No task is held and nothing is scripted, because a request that is refused in time never
    // gets as far as needing either.
    auto source = std::make_unique<test::ScriptedSource>();
    // Taken before the pointer is moved into the connection. Moving a `unique_ptr` leaves the
    // object where it is, so the reference stays good for as long as `connection` lives, which is
    // to the end of this pass.
    auto& calls = *source;
    HostConnection connection{.source = std::move(source), .queued_listed = false};
    // Only the failure is checked here, not its text; the exact messages for an unqualified origin
    // and for a misshapen `veltrax.copies` are compared in the cases of `HostDispatch`.
    EXPECT_FALSE(dispatch_request(connection, method, params)) << method;
    // The failure alone would prove little, as the source could have been the one to refuse. An
    // empty record of calls shows that the host decided by itself, with nothing read or written on
    // the way.
    EXPECT_TRUE(calls.calls().empty()) << method;
  }
}

}  // namespace
}  // namespace veltrax::core::subprocess::host
