// The operations of a `subprocess` source against the fake plug-in: the
// request each sends (as the fake logged it), the answer read back, and
// every refusal made before anything is sent.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_value.hpp"
#include "platform/json_write.hpp"
#include "veltrax-core/engine/copy/record.hpp"
#include "veltrax-core/subprocess/source.hpp"
#include "veltrax-plugin-api/asset_json.hpp"
#include "veltrax-plugin-api/comment_json.hpp"
#include "veltrax-plugin-api/results.hpp"

namespace veltrax::core::subprocess {
namespace {

using nlohmann::json;

// Drives a subprocess source against a scripted fake plug-in and compares, call by call, the value
// returned and the request lines the fake logged. The fixture writes a script, builds a source
// that starts the fake with it, and later reads the log; tables of rows hold the cases, and one
// loop builds, calls, destroys the source and then reads the log, in that order. The fixture
// remembers just the latest log, so a row has to be finished before the next is built. Results,
// errors and expected requests are all turned into compact JSON, so a check is one string against
// another. Flags in the handshake decide which road a call takes or whether it is refused.
constexpr const char* kOpsFakePlugin = VELTRAX_FAKE_PLUGIN;

// A source over the fake, which answers the handshake with `flags` merged
// in and then each request with the next of `answers` (a `result` value).
class PluginOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name both go into the directory name, so tests run side by
    // side in several processes, or one after another in the same process, do not meet each
    // other's scripts and logs.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("veltrax-plugin-ops-" + std::to_string(::getpid()) + "-" + info->name());
    // Process ids come round again, so a directory of this name may be left from an earlier run
    // that was cut short. File numbers restart at 1 for each test, and an old `log-1` would sit
    // exactly where the first row expects its own.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // Runs after a failed assertion too, so the script and log of a failing row are gone once the
  // test ends. What is left to go by is the row's name and the two strings printed.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes a fresh script and starts a source on it. The answers are used up in order, one for
  // each request the call will make, so a call that makes three requests needs three of them, and
  // a call expected to be refused gets none. The result is null if building failed; the caller has
  // to check it before use.
  std::unique_ptr<SubprocessSource> source(const json& flags,
                                           const std::vector<std::string>& answers) {
    // Each call gets its own pair of files: the third row of a test runs on `scenario-3` and
    // `log-3`. Without the number, a later row could read requests logged by an earlier one.
    const auto run = std::to_string(++runs_);
    log_ = dir_ / ("log-" + run);
    std::ofstream scenario(dir_ / ("scenario-" + run));
    // The script is read line by line, and `dump()` without an indent keeps the whole object on
    // one line. An indented dump would break the handshake over several lines.
    scenario << "handshake " << flags.dump() << "\n";
    // An answer starting with `!` is written as it is, `{id}` filled in.
    for (const auto& answer : answers) {
      // Each answer becomes two script lines, one to take a request and one to reply.
      // `{"id":"t1"}` turns into `read` and `result {"id":"t1"}`; an answer beginning with `!`
      // loses that mark and turns into `read` and `answer ...`. The second form is needed for
      // error replies, since `result` carries a successful value. An answer must not hold a raw
      // line break.
      scenario << "read\n"
               << (answer.starts_with('!') ? "answer " + answer.substr(1) : "result " + answer)
               << "\n";
    }
    // The fake opens this file from another process, so the buffered text has to be on disk before
    // the source is built. Leaving it to the destructor would close the file only when this method
    // returns, which is too late.
    scenario.close();
    const json config = {{"command", kOpsFakePlugin},
                         {"args", {(dir_ / ("scenario-" + run)).string(), log_.string()}},
                         {"deadline_ms", 5000}};
    // The source is named `p`, and that name comes back in the advice of some expected errors,
    // such as `veltrax task show p:t1`. The plug-in's own name, `fake`, appears in the refusals
    // instead. The lookup passed in finds nothing, whatever it is asked for.
    auto built = build_subprocess_source(
        "p", config, [](std::string_view) { return std::nullopt; }, std::nullopt);
    // `ASSERT_TRUE` cannot be used in a function that returns a value, so a failed build is
    // recorded here and reported to the caller as null. `run_rows` then stops on that null.
    EXPECT_TRUE(built) << built.error().display();
    return built ? std::move(*built) : nullptr;
  }

  // The request lines the fake read after the handshake.
  std::vector<std::string> sent() const {
    // A log that cannot be opened gives an empty list and no failure of its own, the same result
    // as a plug-in that was sent nothing after the handshake.
    std::ifstream log(log_);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(log, line)) {
      // The prefix is nine characters long, its space included, so `substr(9)` leaves the bare
      // JSON line. Lines of the log with another beginning are passed over.
      if (line.starts_with("received ")) lines.push_back(line.substr(9));
    }
    // The first line received is the handshake, which is the same for all rows and is dropped
    // here; the request ids that rows expect therefore start at 1 for the first operation. The
    // check for an empty list is needed because erasing `begin()` of an empty vector is undefined.
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }

  std::filesystem::path dir_;
  // Replaced by each call of `source()`. Building a second source before calling `sent()` for the
  // first would lose sight of the first one's log.
  std::filesystem::path log_;
  int runs_ = 0;
};

// An answer or an error, as compact JSON.
template <class T>
std::string shown(const api::SourceResult<T>& result) {
  // The error is handled before the type of the value is looked at, so a row can expect a refusal
  // or a malformed answer from any operation, whatever it returns on success.
  if (!result) return platform::to_compact(result.error());
  // The choice has to be made at compile time: a result of `void` has no value to dereference, and
  // the last branch would not compile for it. A success without a value is shown as `ok`.
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, api::AssetsWritten>) {
    // The members come out in name order, whatever order they are written in here, so a row
    // expects `{"content":"c","id":"t1"}`. Content that was not answered is shown as null, not
    // left out.
    return json{{"id", result->id},
                {"content", result->content ? json(*result->content) : json(nullptr)}}
        .dump();
  } else if constexpr (std::is_same_v<T, std::optional<api::AssetsWritten>>) {
    // Tells apart just whether something was written; the id and content are dropped. The word for
    // nothing is `null`, the same text the general branch gives for an empty optional.
    return result->has_value() ? "written" : "null";
  } else {
    // An id comes out as a JSON string, so rows expect `"t1"` with its quotes, and an optional
    // without a value comes out as `null`.
    return platform::to_compact(*result);
  }
}

// Puts each task on a line of its own, followed by ` + ` and its comments when there are any. The
// task and the comments are results in their own right, so one line can show a good task beside
// failed comments, as in the row whose second request is answered `unavailable`. No tasks give an
// empty string, and a failure of the call as a whole has no line break after it.
std::string shown_details(const api::SourceResult<std::vector<api::TaskDetail>>& result) {
  if (!result) return platform::to_compact(result.error());
  std::string text;
  for (const auto& detail : *result) {
    text += shown(detail.task);
    if (detail.comments) text += " + " + shown(*detail.comments);
    text += "\n";
  }
  return text;
}

api::Task sample_task(std::string id, std::string title) {
  api::Task task;
  task.id = std::move(id);
  task.title = std::move(title);
  task.status = api::Status{.category = api::StatusCategory::todo, .name = "Todo"};
  return task;
}

// An empty list asks for any status and is sent to the plug-in as `[]`. That is not the same as a
// list holding nothing but a category the plug-in does not know, which is answered with an empty
// page and no request.
api::TaskQuery task_query(std::vector<api::StatusCategory> statuses) {
  api::TaskQuery query;
  query.statuses = std::move(statuses);
  return query;
}

api::ProjectQuery project_query(std::vector<api::StatusCategory> statuses) {
  api::ProjectQuery query;
  query.statuses = std::move(statuses);
  return query;
}

// The parsed reference is unwrapped without a check, so the text has to be valid. The rows here
// give a source and an id, such as `a:t7`.
api::TaskRef task_ref(std::string_view text) {
  return *api::parse_task_ref(text);
}

// Unwraps without a check as well: the text must be one that `CommentBody::create` accepts. A body
// may hold an origin marker, and one of the edit rows relies on that.
api::CommentBody body(std::string text) {
  return *api::CommentBody::create(std::move(text));
}

// The constants from here on are built when the program starts, in the order they are written, so
// one that uses another has to stand below it. Since the same serializer makes the fake's answer
// and the expected text, these rows check that a task survives the trip, not how each of its
// fields is spelled.
const std::string kTaskOne = platform::to_compact(sample_task("t1", "One"));
// Fits more than one operation: `get_task`, `set_task_metadata` and `get_task_detail` all look for
// their task under the member `task`.
const std::string kTaskOneAnswer = R"({"task":)" + kTaskOne + "}";
// Has the id `p2` while the rows ask for `p1`, which makes it the wrong item on purpose. It is
// also the base of the queued project in the query rows, where the id plays no part.
const api::Project kOtherProject = [] {
  api::Project project;
  project.id = "p2";
  project.title = "P";
  return project;
}();
// Answered to a request for `d1`, so that the differing id has to be noticed.
const api::Document kOtherDocument = [] {
  api::Document document;
  document.id = "d2";
  document.title = "D";
  return document;
}();
// The id and the key differ, so a lookup by `ENG-1` is answered by a task whose id is `u-1`.
// Comparing ids alone would turn that good answer into a malformed one; the key has to be accepted
// too.
const api::Task kKeyedTaskValue = [] {
  auto task = sample_task("u-1", "Keyed");
  task.key = "ENG-1";
  return task;
}();
const std::string kKeyedTask = platform::to_compact(kKeyedTaskValue);
const std::string kKeyedTaskAnswer = R"({"task":)" + kKeyedTask + "}";
const std::string kMarker =
    R"(<!-- veltrax.comment_origin `{\"id\":\"c9\",\"task\":\"a:t9\"}` -->)";
const std::string kMarkedComment =
    R"({"id":"c1","body":"hello\n\n)" +
    std::string(R"(<!-- veltrax.comment_origin `{\"id\":\"c9\",\"task\":\"a:t9\"}` -->"})");

// Expected wherever `queued` would be handed to a plug-in whose handshake does not list it: in
// whole writes, status sets, updates and writes with assets. This refusal carries `"here":true`,
// which the plain ones built by `refused` lack, so a refusal of the wrong sort does not pass even
// if its message were alike.
std::string refusal_q() {
  return R"({"kind":"refused","message":"the \"fake\" plugin's handshake does not list the status )"
         R"(category queued, so this engine does not hand it one (docs/plugin-protocol.md §3.5); )"
         R"(next: upgrade the plugin to one whose handshake lists it, or use a category it knows",)"
         R"("here":true})";
}

// The text given is put into the JSON as it stands, so it must not hold a double quote or a
// backslash. It names either an operation, such as `set_delivered_by`, or the part of a write that
// is at issue, such as `an update naming delivers`.
std::string refusal_n(std::string_view what) {
  return R"({"kind":"refused","message":"the \"fake\" plugin's handshake does not say it )"
         R"(answers the narrow task writes, so this engine does not send it )" +
         std::string(what) +
         R"( (docs/plugin-protocol.md §3.6); next: upgrade the plugin to one whose handshake )"
         R"(sets task_updates","here":true})";
}

// Expected for template and regenerate operations. No handshake flag used in these rows changes
// the outcome, so the advice is to configure the source another way, not to upgrade the plug-in.
// The phrase is inserted without escaping; backquotes are fine in it, double quotes are not.
std::string refusal_t(std::string_view what) {
  return R"({"kind":"refused","message":"the \"fake\" plugin is hosted over the stdio plugin )"
         R"(protocol, which does not carry )" +
         std::string(what) +
         R"( (docs/plugin-protocol.md §4), so this engine does not send it; nothing was )"
         R"(written; next: configure the source in-process under its own plugin name rather )"
         R"(than through a command","here":true})";
}

// The shape of a refusal over a missing capability or flag: a kind and a message, nothing more.
// The message is not escaped, so it has to be free of double quotes.
std::string refused(std::string_view message) {
  return R"({"kind":"refused","message":")" + std::string(message) + R"("})";
}

// A request line as the engine writes it: members in name order.
std::string request(int id, std::string_view method, json params) {
  // The id travels as a string, `"1"` and not `1`. The JSON library sorts the members of an
  // object, so rows may list parameters in any order and still match the line byte for byte.
  return json{{"id", std::to_string(id)}, {"method", method}, {"params", std::move(params)}}.dump();
}

// The whole item is sent, not a difference, together with its edges and a target. A plain write in
// these rows has a null target; an update that is carried out as a write names the task it
// replaces, `t1`. Without edges the list is sent as `[]`, not left out.
json task_write_params(const api::Task& task, std::optional<std::string> target,
                       const std::vector<api::DependencyEdge>& edges = {}) {
  return {{"write",
           {{"depends_on", platform::to_value(edges)},
            {"item", platform::to_value(task)},
            {"target", target ? json(*target) : json(nullptr)}}}};
}

// The edge starts at `t1`, the task that the update rows work on, so a row need only say where it
// leads.
api::DependencyEdge edge_to(std::string to) {
  api::DependencyEdge edge;
  edge.from = api::DependencyEndpoint::local("t1", api::ItemKind::task);
  edge.to = api::DependencyEndpoint::local(std::move(to), api::ItemKind::task);
  return edge;
}

// A page without a next cursor ends the walk over the dependencies. Giving one makes the engine
// ask again with exactly that cursor.
std::string edge_page(std::vector<api::DependencyEdge> edges, std::optional<std::string> next) {
  api::Page<api::DependencyEdge> page{.items = std::move(edges), .next = {}};
  if (next) page.next = api::Cursor{*next};
  return platform::to_compact(page);
}

// What the engine asks while it collects a task's edges for an update. It picks the page size of
// 50 itself, as the caller of an update gives none. The first request has a null cursor, and each
// later one the cursor of the page before.
json dependency_params(std::optional<std::string> cursor) {
  return {{"direction", "depends-on"},
          {"id", "t1"},
          {"page", {{"cursor", cursor ? json(*cursor) : json(nullptr)}, {"limit", 50}}}};
}

// The leading `!` makes the fixture pass the whole reply on as it is, because this one holds an
// `error` in place of a result. `{id}` has to stay as written: the fake puts the id of the request
// there.
const std::string kUnavailable =
    R"(!{"id":"{id}","error":{"kind":"unavailable","message":"down"}})";
// A failure the plug-in reports itself reaches the caller unchanged. It gets no advice about a
// write that may have been applied; a write's answer of the wrong shape does.
const std::string kUnavailableShown = R"({"kind":"unavailable","message":"down"})";

// One call with everything it may touch. There are as many answers as requests expected, and both
// lists are empty when the engine settles the call by itself, be it with a refusal, an empty page
// or nothing to do.
struct OperationRow {
  std::string name;
  json flags;
  std::vector<std::string> answers;
  // Returns text, so that calls with different result types fit in one table. It runs while the
  // test body is still active, which is why a row's lambda may capture the test's variables by
  // reference.
  std::function<std::string(SubprocessSource&)> call;
  // The request lines sent after the handshake; none for a refusal.
  std::vector<std::string> requests;
  std::string expected;
};

// Building a source and reading the log come in as functions because the fixture's methods are
// protected and a free function may not call them. A row gets a source, and so a plug-in process,
// of its own; request ids and leftover answers do not carry over to the next.
void run_rows(PluginOpsTest& test, const std::vector<OperationRow>& rows,
              const std::function<std::unique_ptr<SubprocessSource>(const OperationRow&)>& build,
              const std::function<std::vector<std::string>()>& sent) {
  for (const auto& row : rows) {
    // All rows fail at the same source lines, so without the name in the trace a failure would not
    // tell which row it belongs to.
    SCOPED_TRACE(row.name);
    auto source = build(row);
    // Ends the whole table, since the call below would dereference null. A mismatch in the checks
    // below is recorded, and the rows after it still run.
    ASSERT_TRUE(source);
    EXPECT_EQ(row.call(*source), row.expected);
    source.reset();  // the fake has read all it will read
    // The full list is compared, so a request too many, one missing or two swapped all fail. For a
    // refusal the list is empty, which proves that nothing left the engine.
    EXPECT_EQ(sent(), row.requests);
  }
  (void)test;
}

// A macro because the two lambdas have to be made inside the test body, where `this` is the
// fixture and its protected methods can be reached. It works only in a `TEST_F` of this fixture.
#define RUN_ROWS(rows)                                                                         \
  run_rows(                                                                                    \
      *this, rows, [this](const OperationRow& row) { return source(row.flags, row.answers); }, \
      [this] { return sent(); })

// An explicit empty object, so that the script says `handshake {}`. A default-made JSON value
// would be written as `null`.
const json kNoFlags = json::object();
const json kListsQueued = {{"statuses", {"queued", "todo", "done"}}};
// Opens `set_task_status` and `set_delivered_by` as requests of their own. It does not open
// `set_task_priority`, which depends on the priority capability instead.
const json kTaskUpdates = {{"task_updates", true}};

// Reads are held to two rules. The item answered must be the one asked for, by exact id or by key:
// `T1` answered with `t1` is malformed. And `queued` must not pass in either direction unless the
// handshake lists it. A read of the wrong shape gets no advice about an unknown outcome, since
// asking again changes nothing.
TEST_F(PluginOpsTest, ReadsAndQueries) {
  const auto queued_only = task_query({api::StatusCategory::queued});
  const auto queued_and_todo = task_query({api::StatusCategory::queued, api::StatusCategory::todo});
  const auto any_status = task_query({});
  // The limit of 2 differs from the 50 the engine picks for itself, so the expected requests show
  // that the caller's page is passed on.
  const api::PageRequest first{.cursor = {}, .limit = 2};
  auto queued_task = sample_task("t1", "One");
  queued_task.status = api::Status{.category = api::StatusCategory::queued, .name = "Queued"};
  api::Project queued_project = kOtherProject;
  queued_project.status = queued_task.status;
  // A page of the one item, in `category`.
  const auto queued_page = [](auto item, api::StatusCategory category) {
    item.status.category = category;
    return platform::to_compact(api::Page<decltype(item)>{.items = {item}, .next = {}});
  };
  // The requests in this table are written out as raw text and not built with `request`, so the
  // exact wire form is checked here, with the nulls and empty label lists that fill in what the
  // caller left open.
  const std::vector<OperationRow> rows = {
      {"health",
       kNoFlags,
       {R"({"reachable":true,"detail":"fine"})"},
       [](SubprocessSource& s) { return shown(s.health()); },
       {R"({"id":"1","method":"health","params":{}})"},
       R"({"reachable":true,"detail":"fine"})"},
      {"get_task",
       kNoFlags,
       {kTaskOneAnswer},
       [](SubprocessSource& s) { return shown(s.get_task("t1")); },
       {R"({"id":"1","method":"get_task","params":{"id":"t1"}})"},
       kTaskOne},
      // Another item answered is never shown under the id asked for.
      {"get_task answered another id",
       kNoFlags,
       {kTaskOneAnswer},
       [](SubprocessSource& s) { return shown(s.get_task("T1")); },
       {R"({"id":"1","method":"get_task","params":{"id":"T1"}})"},
       R"({"kind":"malformed","message":"get_task was asked for task T1 and answered with task t1"})"},
      // A task asked for by its key answers with its id.
      {"get_task by key",
       kNoFlags,
       {kKeyedTaskAnswer},
       [](SubprocessSource& s) { return shown(s.get_task("ENG-1")); },
       {R"({"id":"1","method":"get_task","params":{"id":"ENG-1"}})"},
       kKeyedTask},
      {"get_project answered another id",
       kNoFlags,
       {R"({"project":)" + platform::to_compact(kOtherProject) + "}"},
       [](SubprocessSource& s) { return shown(s.get_project("p1")); },
       {R"({"id":"1","method":"get_project","params":{"id":"p1"}})"},
       R"({"kind":"malformed","message":"get_project was asked for project p1 and answered with project p2"})"},
      {"get_document answered another id",
       kNoFlags,
       {R"({"document":)" + platform::to_compact(kOtherDocument) + "}"},
       [](SubprocessSource& s) { return shown(s.get_document("d1")); },
       {R"({"id":"1","method":"get_document","params":{"id":"d1"}})"},
       R"({"kind":"malformed","message":"get_document was asked for document d1 and answered with document d2"})"},
      {"get_task_detail without the method, another id",
       kNoFlags,
       {kTaskOneAnswer},
       [](SubprocessSource& s) {
         // The call as a whole succeeds and holds one entry, and the mismatch is the error of that
         // entry. With no comment page asked for, the engine goes through `get_task`, so the
         // message names that method and not the one called here.
         return shown(s.get_task_detail({"t9"}, std::nullopt)->at(0).task);
       },
       {R"({"id":"1","method":"get_task","params":{"id":"t9"}})"},
       R"({"kind":"malformed","message":"get_task was asked for task t9 and answered with task t1"})"},
      {"get_task null",
       kNoFlags,
       {R"({"task":null})"},
       [](SubprocessSource& s) { return shown(s.get_task("t1")); },
       {R"({"id":"1","method":"get_task","params":{"id":"t1"}})"},
       "null"},
      {"get_task not a task",
       kNoFlags,
       {R"({"task":5})"},
       [](SubprocessSource& s) { return shown(s.get_task("t1")); },
       {R"({"id":"1","method":"get_task","params":{"id":"t1"}})"},
       R"({"kind":"malformed","message":"the plugin's answer to get_task is not the shape it promises: invalid type: integer `5`, expected struct Task"})"},
      {"get_project",
       kNoFlags,
       {R"({"project":null})"},
       [](SubprocessSource& s) { return shown(s.get_project("p1")); },
       {R"({"id":"1","method":"get_project","params":{"id":"p1"}})"},
       "null"},
      {"get_document",
       kNoFlags,
       {R"({})"},
       [](SubprocessSource& s) { return shown(s.get_document("d1")); },
       {R"({"id":"1","method":"get_document","params":{"id":"d1"}})"},
       "null"},
      {"query_tasks only queued, unlisted",
       kNoFlags,
       {},
       [&](SubprocessSource& s) { return shown(s.query_tasks(queued_only, first)); },
       {},
       R"({"items":[],"next":null})"},
      {"query_tasks queued and todo, unlisted",
       kNoFlags,
       {R"({"items":[],"next":"c2"})"},
       [&](SubprocessSource& s) { return shown(s.query_tasks(queued_and_todo, first)); },
       {R"({"id":"1","method":"query_tasks","params":{"page":{"cursor":null,"limit":2},"query":{"labels":{"all_of":[],"any_of":[],"none_of":[]},"project":"any","statuses":["todo"],"text":null}}})"},
       R"({"items":[],"next":"c2"})"},
      {"query_tasks no statuses",
       kNoFlags,
       {R"({"items":[],"next":null})"},
       [&](SubprocessSource& s) { return shown(s.query_tasks(any_status, first)); },
       {R"({"id":"1","method":"query_tasks","params":{"page":{"cursor":null,"limit":2},"query":{"labels":{"all_of":[],"any_of":[],"none_of":[]},"project":"any","statuses":[],"text":null}}})"},
       R"({"items":[],"next":null})"},
      {"query_tasks queued, listed",
       kListsQueued,
       {R"({"items":[],"next":null})"},
       [&](SubprocessSource& s) { return shown(s.query_tasks(queued_only, first)); },
       {R"({"id":"1","method":"query_tasks","params":{"page":{"cursor":null,"limit":2},"query":{"labels":{"all_of":[],"any_of":[],"none_of":[]},"project":"any","statuses":["queued"],"text":null}}})"},
       R"({"items":[],"next":null})"},
      // With no status sent (the engine filters itself), a `queued` row of a
      // plug-in that does not list it reads `unknown`, its name kept, so no
      // filter for `queued` finds it; one that lists it keeps it.
      {"query_tasks answers a queued row, unlisted",
       kNoFlags,
       {queued_page(queued_task, api::StatusCategory::queued)},
       [&](SubprocessSource& s) { return shown(s.query_tasks(any_status, first)); },
       {R"({"id":"1","method":"query_tasks","params":{"page":{"cursor":null,"limit":2},"query":{"labels":{"all_of":[],"any_of":[],"none_of":[]},"project":"any","statuses":[],"text":null}}})"},
       queued_page(queued_task, api::StatusCategory::unknown)},
      {"query_tasks answers a queued row, listed",
       kListsQueued,
       {queued_page(queued_task, api::StatusCategory::queued)},
       [&](SubprocessSource& s) { return shown(s.query_tasks(any_status, first)); },
       {R"({"id":"1","method":"query_tasks","params":{"page":{"cursor":null,"limit":2},"query":{"labels":{"all_of":[],"any_of":[],"none_of":[]},"project":"any","statuses":[],"text":null}}})"},
       queued_page(queued_task, api::StatusCategory::queued)},
      {"query_projects answers a queued row, unlisted",
       kNoFlags,
       {queued_page(queued_project, api::StatusCategory::queued)},
       [&](SubprocessSource& s) { return shown(s.query_projects(project_query({}), first)); },
       {R"({"id":"1","method":"query_projects","params":{"page":{"cursor":null,"limit":2},"query":{"labels":{"all_of":[],"any_of":[],"none_of":[]},"statuses":[],"text":null}}})"},
       queued_page(queued_project, api::StatusCategory::unknown)},
      {"query_projects answers a queued row, listed",
       kListsQueued,
       {queued_page(queued_project, api::StatusCategory::queued)},
       [&](SubprocessSource& s) { return shown(s.query_projects(project_query({}), first)); },
       {R"({"id":"1","method":"query_projects","params":{"page":{"cursor":null,"limit":2},"query":{"labels":{"all_of":[],"any_of":[],"none_of":[]},"statuses":[],"text":null}}})"},
       queued_page(queued_project, api::StatusCategory::queued)},
      {"query_projects only queued, unlisted",
       kNoFlags,
       {},
       [&](SubprocessSource& s) {
         return shown(s.query_projects(project_query({api::StatusCategory::queued}), first));
       },
       {},
       R"({"items":[],"next":null})"},
      {"labels pass through",
       kNoFlags,
       {R"({"items":[{"id":"l1","name":"bug"}],"next":"x"})"},
       [&](SubprocessSource& s) { return shown(s.labels(first)); },
       {R"({"id":"1","method":"labels","params":{"page":{"cursor":null,"limit":2}}})"},
       R"({"items":[{"id":"l1","name":"bug","color":null}],"next":"x"})"},
      {"task_dependencies",
       kNoFlags,
       {R"({"items":[],"next":null})"},
       [&](SubprocessSource& s) {
         // The direction is spelled with hyphens on the wire, `depended-on-by`, unlike the name of
         // the enumerator.
         return shown(s.task_dependencies("t1", api::Direction::depended_on_by, first));
       },
       {R"({"id":"1","method":"task_dependencies","params":{"direction":"depended-on-by","id":"t1","page":{"cursor":null,"limit":2}}})"},
       R"({"items":[],"next":null})"},
      {"a page of the wrong shape",
       kNoFlags,
       {R"([])"},
       [&](SubprocessSource& s) {
         // The empty array is read as a page given by position, with none of its two members
         // there; hence a message about length 0, not about a wrong type.
         return shown(s.project_dependencies("p1", api::Direction::depends_on, first));
       },
       {R"({"id":"1","method":"project_dependencies","params":{"direction":"depends-on","id":"p1","page":{"cursor":null,"limit":2}}})"},
       R"({"kind":"malformed","message":"the plugin's answer to project_dependencies is not the shape it promises: invalid length 0, expected struct Page with 2 elements"})"},
  };
  RUN_ROWS(rows);
}

// Capabilities sit in an object of their own inside the handshake, apart from the plain true or
// false flags. `native` is what lets a priority be written, whether in a whole task or alone.
const json kPriority = {{"capabilities", {{"priority", "native"}}}};
const json kAssets = {{"capabilities", {{"assets", "native"}}}};

// A whole write is looked over before it is sent: an unlisted status, a priority the plug-in
// cannot take, or delivery references it does not answer for each stop it. Once sent, an answer of
// the wrong shape leaves it open whether the write was applied, so the expected error says so and
// names a command to look with.
TEST_F(PluginOpsTest, ItemWrites) {
  auto task = sample_task("t1", "One");
  auto queued = task;
  queued.status = api::Status{.category = api::StatusCategory::queued, .name = "Queued"};
  // The plain sample is written without the priority capability, while this copy, which differs
  // from it in the priority alone, needs it.
  auto urgent = task;
  urgent.priority = api::Priority::high;
  auto delivered = task;
  delivered.delivered_by = {task_ref("a:t7")};
  api::Project project;
  project.id = "p1";
  project.title = "P";
  project.status = queued.status;
  api::Document document;
  document.id = "d1";
  document.title = "D";
  // The call returned holds its own copy of the task, so it does not depend on the reference that
  // was passed in when the row was made.
  const auto plain = [](const api::Task& item) {
    return [item](SubprocessSource& s) {
      return shown(s.write_task(api::TaskWrite{.item = item, .target = {}, .depends_on = {}}));
    };
  };
  const std::vector<OperationRow> rows = {
      {"write_task",
       kNoFlags,
       {R"({"id":"t1"})"},
       plain(task),
       {request(1, "write_task", task_write_params(task, std::nullopt))},
       R"("t1")"},
      {"write_task queued, unlisted", kNoFlags, {}, plain(queued), {}, refusal_q()},
      {"write_task queued, listed",
       kListsQueued,
       {R"({"id":"t1"})"},
       plain(queued),
       {request(1, "write_task", task_write_params(queued, std::nullopt))},
       R"("t1")"},
      {"write_task with a priority",
       kNoFlags,
       {},
       plain(urgent),
       {},
       refused("the fake plugin cannot write a task's priority on its own")},
      {"write_task with a priority it takes",
       kPriority,
       {R"({"id":"t1"})"},
       plain(urgent),
       {request(1, "write_task", task_write_params(urgent, std::nullopt))},
       R"("t1")"},
      {"write_task delivered_by",
       kNoFlags,
       {},
       plain(delivered),
       {},
       refusal_n("a task carrying delivers or delivered_by")},
      {"write_task answered without an id",
       kNoFlags,
       {R"({"id":null})"},
       plain(task),
       {request(1, "write_task", task_write_params(task, std::nullopt))},
       R"({"kind":"malformed","message":"the plugin's answer to write_task is not the shape it promises: invalid type: null, expected a string; the request may have reached the plugin, so whether it applied it is unknown; next: see with `veltrax task list --source p` whether it did before running the command again"})"},
      {"write_project queued, unlisted",
       kNoFlags,
       {},
       [&](SubprocessSource& s) {
         // This write has a target, so it replaces a project that is there already. The status
         // check applies to it just as it does to a new item.
         return shown(
             s.write_project(api::ProjectWrite{.item = project, .target = "p1", .depends_on = {}}));
       },
       {},
       refusal_q()},
      {"write_document",
       kNoFlags,
       {R"({"id":"d1"})"},
       [&](SubprocessSource& s) {
         // Needs no flag at all. What the caller leaves open is still spelled out in the request:
         // no edges become `[]` and no target becomes null.
         return shown(s.write_document(
             api::DocumentWrite{.item = document, .target = {}, .depends_on = {}}));
       },
       {request(1, "write_document",
                {{"write",
                  {{"depends_on", json::array()},
                   {"item", platform::to_value(document)},
                   {"target", nullptr}}}})},
       R"("d1")"},
  };
  RUN_ROWS(rows);
}

// Narrow writes change one field, and each depends on a flag or a capability of its own. The
// answers must tell two cases apart: `{"id":null}` is a valid way to say there is no such task and
// comes back as `null`, while `{}` lacks the member and is malformed.
TEST_F(PluginOpsTest, NarrowWritesAndMetadata) {
  // The value under this key has a shape the engine checks before it sends anything, so the number
  // 5 is refused for it even though the plug-in takes metadata. Under `team.size`, a key without
  // such a rule, the same 5 goes through.
  const auto copies = api::copies_metadata_key();
  const auto other = *api::MetadataKey::create("team.size");
  const json metadata_updates = {{"metadata_updates", true}};
  const json content_updates = {{"content_updates", true}};
  const std::vector<OperationRow> rows = {
      {"set_task_status queued, unlisted",
       kTaskUpdates,
       {},
       [](SubprocessSource& s) {
         // The flag for narrow writes is set here, and the call is still refused: being able to
         // set a status does not mean knowing this category.
         return shown(s.set_task_status("t1", api::StatusCategory::queued));
       },
       {},
       refusal_q()},
      {"set_task_status done",
       kTaskUpdates,
       {R"({"status":{"category":"done","name":"Done"}})"},
       [](SubprocessSource& s) {
         // The request carries the bare category. The status returned is the one the plug-in
         // answered, with its own name `Done`, so a caller sees what was stored and not what it
         // asked for.
         return shown(s.set_task_status("t1", api::StatusCategory::done));
       },
       {request(1, "set_task_status", {{"category", "done"}, {"id", "t1"}})},
       R"({"category":"done","name":"Done"})"},
      {"set_task_priority none, unsupported",
       kTaskUpdates,
       {},
       [](SubprocessSource& s) { return shown(s.set_task_priority("t1", api::Priority::none)); },
       {},
       refused("the fake plugin cannot write a task's priority on its own")},
      {"set_task_priority",
       kPriority,
       {R"({"priority":"low"})"},
       [](SubprocessSource& s) { return shown(s.set_task_priority("t1", api::Priority::low)); },
       {request(1, "set_task_priority", {{"id", "t1"}, {"priority", "low"}})},
       R"("low")"},
      {"set_task_content without content_updates",
       kNoFlags,
       {},
       [](SubprocessSource& s) { return shown(s.set_task_content("t1", "x")); },
       {},
       refused("the fake plugin cannot write a task's content on its own")},
      {"set_task_content null",
       content_updates,
       {R"({"id":null})"},
       [](SubprocessSource& s) { return shown(s.set_task_content("t1", "x")); },
       {request(1, "set_task_content", {{"content", "x"}, {"id", "t1"}})},
       "null"},
      {"set_task_content the task",
       content_updates,
       {R"({"id":"t1"})"},
       [](SubprocessSource& s) { return shown(s.set_task_content("t1", "x")); },
       {request(1, "set_task_content", {{"content", "x"}, {"id", "t1"}})},
       R"("t1")"},
      {"set_task_content another task",
       content_updates,
       {R"({"id":"t2"})"},
       [](SubprocessSource& s) { return shown(s.set_task_content("t1", "x")); },
       {request(1, "set_task_content", {{"content", "x"}, {"id", "t1"}})},
       R"({"kind":"malformed","message":"the plugin answered set_task_content for t1 with the id t2, which is not the task it was asked to write"})"},
      {"set_task_content without id",
       content_updates,
       {R"({})"},
       [](SubprocessSource& s) { return shown(s.set_task_content("t1", "x")); },
       {request(1, "set_task_content", {{"content", "x"}, {"id", "t1"}})},
       R"({"kind":"malformed","message":"the plugin's answer to set_task_content is not the shape it promises: missing field `id`; the request may have reached the plugin, so whether it applied it is unknown; next: see with `veltrax task show p:t1` whether it did before running the command again"})"},
      {"set_delivered_by without task_updates",
       kNoFlags,
       {},
       [](SubprocessSource& s) { return shown(s.set_delivered_by("t1", {})); },
       {},
       refusal_n("set_delivered_by")},
      {"set_delivered_by",
       kTaskUpdates,
       {R"({"delivered_by":["a:t2"]})"},
       [](SubprocessSource& s) { return shown(s.set_delivered_by("t1", {task_ref("a:t2")})); },
       {request(1, "set_delivered_by", {{"delivered_by", {"a:t2"}}, {"id", "t1"}})},
       R"(["a:t2"])"},
      {"set_task_metadata without metadata_updates",
       kNoFlags,
       {},
       [&](SubprocessSource& s) { return shown(s.set_task_metadata("t1", copies, 5)); },
       {},
       refused("the fake plugin cannot write a task's metadata on its own")},
      {"set_task_metadata copies of the wrong shape",
       metadata_updates,
       {},
       [&](SubprocessSource& s) { return shown(s.set_task_metadata("t1", copies, 5)); },
       {},
       platform::to_compact(
           api::SourceError::refused(check_copies_value("veltrax.copies", 5).error()))},
      {"set_task_metadata",
       metadata_updates,
       {kTaskOneAnswer},
       [&](SubprocessSource& s) { return shown(s.set_task_metadata("t1", other, 5)); },
       {request(1, "set_task_metadata", {{"id", "t1"}, {"key", "team.size"}, {"value", 5}})},
       kTaskOne},
      {"set_task_metadata answered another task",
       metadata_updates,
       {kTaskOneAnswer},
       [&](SubprocessSource& s) { return shown(s.set_task_metadata("t2", other, 5)); },
       {request(1, "set_task_metadata", {{"id", "t2"}, {"key", "team.size"}, {"value", 5}})},
       R"({"kind":"malformed","message":"set_task_metadata was asked for task t2 and answered with task t1"})"},
      {"set_project_metadata without metadata_updates",
       kNoFlags,
       {},
       [&](SubprocessSource& s) { return shown(s.set_project_metadata("p1", other, 5)); },
       {},
       refused("the fake plugin cannot write a project's metadata on its own")},
      {"set_document_metadata",
       metadata_updates,
       {R"({"document":null})"},
       [&](SubprocessSource& s) { return shown(s.set_document_metadata("d1", other, nullptr)); },
       {request(1, "set_document_metadata",
                {{"id", "d1"}, {"key", "team.size"}, {"value", nullptr}})},
       "null"},
      {"set_project_metadata answered a number",
       metadata_updates,
       {R"({"project":3})"},
       [&](SubprocessSource& s) { return shown(s.set_project_metadata("p1", other, 5)); },
       {request(1, "set_project_metadata", {{"id", "p1"}, {"key", "team.size"}, {"value", 5}})},
       R"({"kind":"malformed","message":"the plugin's answer to set_project_metadata is not the shape it promises: invalid type: integer `3`, expected struct Project; the request may have reached the plugin, so whether it applied it is unknown; next: see with `veltrax project show p:p1` whether it did before running the command again"})"},
      {"set_document_metadata answered a number",
       metadata_updates,
       {R"({"document":3})"},
       [&](SubprocessSource& s) { return shown(s.set_document_metadata("d1", other, 5)); },
       {request(1, "set_document_metadata", {{"id", "d1"}, {"key", "team.size"}, {"value", 5}})},
       R"({"kind":"malformed","message":"the plugin's answer to set_document_metadata is not the shape it promises: invalid type: integer `3`, expected struct Document; the request may have reached the plugin, so whether it applied it is unknown; next: see with `veltrax document show p:d1` whether it did before running the command again"})"},
  };
  RUN_ROWS(rows);
}

// A missing flag means something different here than for writes. Metering and the end of a command
// are optional, so without `meters` or `ends_commands` the call succeeds quietly with nothing
// sent, and is not refused. Deletes need no flag. Their answer has no content that counts, but it
// must still be an object: `{}` is accepted and `3` is malformed.
TEST_F(PluginOpsTest, DeletesMeteringAndEndOfCommand) {
  const std::vector<OperationRow> rows = {
      {"delete_task",
       kNoFlags,
       {R"({})"},
       [](SubprocessSource& s) { return shown(s.delete_task("t1")); },
       {request(1, "delete_task", {{"id", "t1"}})},
       "ok"},
      {"delete_document failing",
       kNoFlags,
       {kUnavailable},
       [](SubprocessSource& s) { return shown(s.delete_document("d1")); },
       {request(1, "delete_document", {{"id", "d1"}})},
       kUnavailableShown},
      {"delete_project answered a number",
       kNoFlags,
       {"3"},
       [](SubprocessSource& s) { return shown(s.delete_project("p1")); },
       {request(1, "delete_project", {{"id", "p1"}})},
       R"({"kind":"malformed","message":"the plugin's answer to delete_project is not the shape it promises: invalid type: integer `3`, expected struct IgnoredResult; the request may have reached the plugin, so whether it applied it is unknown; next: see with `veltrax project show p:p1` whether it did before running the command again"})"},
      {"metering without meters",
       kNoFlags,
       {},
       [](SubprocessSource& s) { return shown(s.metering()); },
       {},
       "null"},
      {"metering",
       {{"meters", true}},
       {R"({"metering":null})"},
       [](SubprocessSource& s) { return shown(s.metering()); },
       {request(1, "metering", json::object())},
       "null"},
      {"end_command without ends_commands",
       kNoFlags,
       {},
       [](SubprocessSource& s) { return shown(s.end_command()); },
       {},
       "ok"},
      {"end_command",
       {{"ends_commands", true}},
       {R"({})"},
       [](SubprocessSource& s) { return shown(s.end_command()); },
       {request(1, "end_command", json::object())},
       "ok"},
  };
  RUN_ROWS(rows);
}

// A copied comment has to remember where it came from. A plug-in with `comment_copies` is given
// the origin as data; for any other the engine writes a marker into the body and takes it out
// again when it reads an answer. The rows follow both roads, for new comments, edits and copies
// over an existing comment.
TEST_F(PluginOpsTest, Comments) {
  const api::CommentOrigin origin{.task = "a:t9", .id = "c9"};
  const api::CommentCopy copy{.body = body("hi"), .origin = origin};
  // The origin's task is `t9`, without the source in front that `a:t9` has. It is refused whether
  // or not the plug-in has a method for copies.
  const api::CommentCopy bare{.body = body("hi"), .origin = {.task = "t9", .id = "c9"}};
  // The body as a plug-in without a method for copies stores it, the text `hi` and the marker
  // together. The marker comes from the engine's own writer, so these rows do not depend on how it
  // is spelled.
  const auto marked = api::write_comment_origin_marker(origin, "hi");
  const auto echoed = platform::to_compact(json{{"comment", {{"id", "c1"}, {"body", marked}}}});
  // What the caller should get from the echoed comment: the marker is gone from the body, and its
  // content stands in `origin`.
  const auto restored =
      platform::to_compact(api::Comment{.id = "c1", .body = "hi", .origin = origin});
  const auto bare_refusal = platform::to_compact(api::bad_origin_task_error(bare.origin).error());
  const json comment_copies = {{"comment_copies", true}};
  // The new text `y` with the old origin. It is what an edit of a copy has to send when the caller
  // gave just `y`, and what the plug-in then echoes.
  const auto marked_y = api::write_comment_origin_marker(origin, "y");
  // The page of the task's comments holding `id` stored as `text`.
  const auto stored = [](const std::string& text, const std::string& id = "c1") {
    return platform::to_compact(
        json{{"page", {{"items", {{{"id", id}, {"body", text}}}}, {"next", nullptr}}}});
  };
  // The engine's own look at the stored comments before an edit. It takes id 1, so the edit after
  // it is request 2.
  const std::string read_comments =
      request(1, "task_comments", {{"page", {{"cursor", nullptr}, {"limit", 50}}}, {"task", "t1"}});
  const std::vector<OperationRow> rows = {
      {"task_comments page null",
       kNoFlags,
       {R"({"page":null})"},
       [](SubprocessSource& s) {
         // A page of null is not an empty page: it comes back as an absent result and is shown as
         // `null`. The cursor and the limit are handed on as given.
         return shown(
             s.task_comments("t1", api::PageRequest{.cursor = api::Cursor{"c"}, .limit = 3}));
       },
       {request(1, "task_comments", {{"page", {{"cursor", "c"}, {"limit", 3}}}, {"task", "t1"}})},
       "null"},
      {"add_comment answered with a marker",
       kNoFlags,
       {echoed},
       [](SubprocessSource& s) {
         // The body sent is `x`, but the fake echoes `hi` with a marker. The result follows the
         // answer, and the marker is taken out even though this was an ordinary add and not a
         // copy.
         return shown(s.add_comment("t1", api::NewComment{.body = body("x"), .author = "ann"}));
       },
       {request(1, "add_comment",
                {{"comment", {{"author", "ann"}, {"body", "x"}}}, {"task", "t1"}})},
       restored},
      // Without write_comment_copy the stored body is read first, so that
      // the edit of a copy keeps the origin marker it holds.
      {"edit_comment",
       kNoFlags,
       {stored("plain"), R"({"comment":null})"},
       [](SubprocessSource& s) { return shown(s.edit_comment("t1", "c1", body("y"))); },
       {read_comments,
        request(2, "edit_comment", {{"body", "y"}, {"comment", "c1"}, {"task", "t1"}})},
       "null"},
      {"edit_comment of a copy keeps its marker",
       kNoFlags,
       {stored(marked),
        platform::to_compact(json{{"comment", {{"id", "c1"}, {"body", marked_y}}}})},
       [](SubprocessSource& s) { return shown(s.edit_comment("t1", "c1", body("y"))); },
       {read_comments,
        request(2, "edit_comment", {{"body", marked_y}, {"comment", "c1"}, {"task", "t1"}})},
       platform::to_compact(api::Comment{.id = "c1", .body = "y", .origin = origin})},
      {"edit_comment bringing a marker of its own sends it as it is",
       kNoFlags,
       {R"({"comment":null})"},
       [&](SubprocessSource& s) { return shown(s.edit_comment("t1", "c1", body(marked_y))); },
       {request(1, "edit_comment", {{"body", marked_y}, {"comment", "c1"}, {"task", "t1"}})},
       "null"},
      {"edit_comment of a comment not there sends no edit",
       kNoFlags,
       {R"({"page":{"items":[],"next":null}})"},
       [](SubprocessSource& s) { return shown(s.edit_comment("t1", "c1", body("y"))); },
       {read_comments},
       "null"},
      {"edit_comment with comment_copies sends the body alone",
       comment_copies,
       {R"({"comment":null})"},
       [](SubprocessSource& s) { return shown(s.edit_comment("t1", "c1", body("y"))); },
       {request(1, "edit_comment", {{"body", "y"}, {"comment", "c1"}, {"task", "t1"}})},
       "null"},
      {"delete_comment",
       kNoFlags,
       {R"({"deleted":"c1"})"},
       [](SubprocessSource& s) { return shown(s.delete_comment("t1", "c1")); },
       {request(1, "delete_comment", {{"comment", "c1"}, {"task", "t1"}})},
       R"("c1")"},
      {"edit_comment answered another comment",
       kNoFlags,
       {stored("plain", "c2"), echoed},
       [](SubprocessSource& s) { return shown(s.edit_comment("t1", "c2", body("y"))); },
       {read_comments,
        request(2, "edit_comment", {{"body", "y"}, {"comment", "c2"}, {"task", "t1"}})},
       R"({"kind":"malformed","message":"edit_comment was asked for comment c2 and answered with comment c1"})"},
      {"delete_comment answered another comment",
       kNoFlags,
       {R"({"deleted":"c1"})"},
       [](SubprocessSource& s) { return shown(s.delete_comment("t1", "c2")); },
       {request(1, "delete_comment", {{"comment", "c2"}, {"task", "t1"}})},
       R"({"kind":"malformed","message":"delete_comment was asked for comment c2 and answered with comment c1"})"},
      {"copy over a comment by its method, answered another comment",
       comment_copies,
       {echoed},
       [&](SubprocessSource& s) { return shown(s.write_comment_copy("t1", "c2", copy)); },
       {request(1, "write_comment_copy",
                {{"copy", platform::to_value(copy)}, {"existing", "c2"}, {"task", "t1"}})},
       R"({"kind":"malformed","message":"write_comment_copy was asked for comment c2 and answered with comment c1"})"},
      {"copy with a bare origin task",
       comment_copies,
       {},
       [&](SubprocessSource& s) { return shown(s.write_comment_copy("t1", std::nullopt, bare)); },
       {},
       bare_refusal},
      {"copy with a bare origin task, no method",
       kNoFlags,
       {},
       [&](SubprocessSource& s) { return shown(s.write_comment_copy("t1", "c1", bare)); },
       {},
       bare_refusal},
      {"copy over a comment, no method",
       kNoFlags,
       {echoed},
       [&](SubprocessSource& s) { return shown(s.write_comment_copy("t1", "c1", copy)); },
       {request(1, "edit_comment", {{"body", marked}, {"comment", "c1"}, {"task", "t1"}})},
       restored},
      {"new copy, no method",
       kNoFlags,
       {echoed},
       [&](SubprocessSource& s) { return shown(s.write_comment_copy("t1", std::nullopt, copy)); },
       {request(1, "add_comment",
                {{"comment", {{"author", nullptr}, {"body", marked}}}, {"task", "t1"}})},
       restored},
      {"copy by its method",
       comment_copies,
       {echoed},
       [&](SubprocessSource& s) { return shown(s.write_comment_copy("t1", std::nullopt, copy)); },
       {request(1, "write_comment_copy",
                {{"copy", platform::to_value(copy)}, {"existing", nullptr}, {"task", "t1"}})},
       restored},
  };
  RUN_ROWS(rows);
}

// A run of steps, as compact JSON: each step done, then why it stopped.
std::string shown_run(const api::CommentCopiesDone& run) {
  // Starts as an array, so a run that did nothing is shown as `[]`; a default-made value would be
  // shown as `null`.
  json done = json::array();
  for (const auto& step : run.done) done.push_back(platform::to_value(step));
  // A failure and a task that is gone are separate ways to stop early. With no failure and
  // `task_gone` false, the run got through its steps.
  return json{{"done", std::move(done)},
              {"failure", run.failure ? platform::to_value(*run.failure) : json(nullptr)},
              {"task_gone", run.task_gone}}
      .dump();
}

// A copy's run of comment writes goes in one request to a plug-in that
// declares `comment_batches`, and its answer is held to the steps sent.
TEST_F(PluginOpsTest, CommentCopiesInOneRequest) {
  const api::CommentOrigin origin{.task = "a:t9", .id = "c9"};
  const api::CommentCopy copy{.body = body("hi"), .origin = origin};
  // One step of each sort, in an order that matters for the answer: entry 0 has to be a write over
  // `c1` and entry 1 a delete of `c2`.
  const std::vector<api::CommentCopyStep> steps = {
      {api::CommentCopyStep::Write{"c1", copy}},
      {api::CommentCopyStep::Delete{"c2"}},
  };
  // The two sorts of step have no tag on the wire. A write is known by `copy` and `existing`, a
  // delete by its single member `delete`.
  const json sent_steps = {{{"copy", platform::to_value(copy)}, {"existing", "c1"}},
                           {{"delete", "c2"}}};
  const json batches = {{"comment_batches", true}, {"comment_copies", true}};
  const auto marked = api::write_comment_origin_marker(origin, "hi");
  const json stored = {{"id", "c1"}, {"body", marked}};
  // The defaults describe a run that finished, so a row adds a failure or a missing task only when
  // it needs one. Lists of a single step are spelled with `json::array` in the rows, because a
  // braced list of one element can be taken for the element itself.
  const auto answered = [&](json done, json failure = nullptr, bool gone = false) {
    return platform::to_compact(
        json{{"done", std::move(done)}, {"failure", std::move(failure)}, {"task_gone", gone}});
  };
  const json restored =
      platform::to_value(api::Comment{.id = "c1", .body = "hi", .origin = origin});
  const json unavailable = {{"kind", "unavailable"}, {"message", "disk full"}};
  // The steps are copied into the call. Some rows pass a temporary list, which is gone by the time
  // the row runs.
  const auto run = [&](std::vector<api::CommentCopyStep> these) {
    return [these](SubprocessSource& s) { return shown_run(s.write_comment_copies("t1", these)); };
  };
  // Doubled braces come out as single ones, and the lone `{}` takes the reason. `done` is empty in
  // all of these errors, even in the row where the first step was answered well: once the answer
  // does not hold together, none of it is reported as done.
  const auto malformed = [](std::string_view why) {
    return fmt::format(
        R"({{"done":[],"failure":{{"kind":"malformed","message":"the plugin's answer to write_comment_copies does not hold together: {}; the request may have reached the plugin, so whether it applied it is unknown; next: see with `veltrax task comment list p:t1` whether it did before running the command again"}},"task_gone":false}})",
        why);
  };
  // Both steps done: the copy written over c1, c2 deleted.
  const std::string both_done = json{
      {"done",
       {{{"written", restored}, {"replaced", true}, {"deleted", nullptr}},
        {{"written", nullptr}, {"replaced", false}, {"deleted", "c2"}}}},
      {"failure", nullptr},
      {"task_gone", false}}.dump();
  // The first two rows expect the same result from two requests and from one, so a caller cannot
  // tell which road was taken. An answer may leave out members that do not apply; a missing
  // `deleted` is read as null. The step numbers in the messages count from 0, so `step 1` is the
  // delete. A bare origin in the second step stops the whole run, the good delete before it
  // included.
  const std::vector<OperationRow> rows = {
      {"without the flag, one request a step",
       {{"comment_copies", true}},
       {R"({"comment":{"id":"c1","body":"hi","origin":{"task":"a:t9","id":"c9"}}})",
        R"({"deleted":"c2"})"},
       run(steps),
       {request(1, "write_comment_copy",
                {{"copy", platform::to_value(copy)}, {"existing", "c1"}, {"task", "t1"}}),
        request(2, "delete_comment", {{"comment", "c2"}, {"task", "t1"}})},
       both_done},
      {"with it, one request, the origin read back out of the body",
       batches,
       {answered({{{"written", stored}, {"replaced", true}, {"deleted", nullptr}},
                  {{"written", nullptr}, {"replaced", false}, {"deleted", "c2"}}})},
       run(steps),
       {request(1, "write_comment_copies", {{"steps", sent_steps}, {"task", "t1"}})},
       both_done},
      {"a run that stopped on a failure",
       batches,
       {answered(json::array({{{"written", stored}, {"replaced", true}}}), unavailable)},
       run(steps),
       {request(1, "write_comment_copies", {{"steps", sent_steps}, {"task", "t1"}})},
       json{{"done", {{{"written", restored}, {"replaced", true}, {"deleted", nullptr}}}},
            {"failure", unavailable},
            {"task_gone", false}}
           .dump()},
      {"a task gone",
       batches,
       {answered(json::array(), nullptr, true)},
       run(steps),
       {request(1, "write_comment_copies", {{"steps", sent_steps}, {"task", "t1"}})},
       R"({"done":[],"failure":null,"task_gone":true})"},
      {"fewer steps answered, no reason given",
       batches,
       {answered(json::array({{{"written", stored}, {"replaced", true}}}))},
       run(steps),
       {request(1, "write_comment_copies", {{"steps", sent_steps}, {"task", "t1"}})},
       malformed("it answers for 1 of the 2 steps sent without saying why it stopped")},
      {"another comment replaced",
       batches,
       {answered({{{"written", {{"id", "c7"}, {"body", "hi"}}}, {"replaced", true}},
                  {{"deleted", "c2"}}})},
       run(steps),
       {request(1, "write_comment_copies", {{"steps", sent_steps}, {"task", "t1"}})},
       malformed("write_comment_copies was asked for comment c1 and answered with comment c7")},
      {"a delete answered as a write",
       batches,
       {answered({{{"written", stored}, {"replaced", true}}, {{"written", stored}}})},
       run(steps),
       {request(1, "write_comment_copies", {{"steps", sent_steps}, {"task", "t1"}})},
       malformed("step 1 deletes the comment c2, answered otherwise")},
      {"a bare origin task, refused before anything is sent",
       batches,
       {},
       run({{api::CommentCopyStep::Delete{"c2"}},
            {api::CommentCopyStep::Write{std::nullopt, {body("x"), {.task = "t9", .id = "c9"}}}}}),
       {},
       json{{"done", json::array()},
            {"failure",
             platform::to_value(api::bad_origin_task_error({.task = "t9", .id = "c9"}).error())},
            {"task_gone", false}}
           .dump()},
  };
  RUN_ROWS(rows);
}

// Each task asked for gets its own request and its own result, so one bad answer does not spoil
// the others. The special method is used when the handshake has `task_details` and comments are
// wanted too; otherwise the engine uses `get_task`, and `task_comments` where a page was asked
// for.
TEST_F(PluginOpsTest, TaskDetails) {
  const json details = {{"task_details", true}};
  const api::PageRequest page{.cursor = {}, .limit = 5};
  const json page_params = {{"cursor", nullptr}, {"limit", 5}};
  const auto task_two = platform::to_compact(sample_task("t2", "Two"));
  const std::string empty_page = R"({"items":[],"next":null})";
  // Both arguments are copied into the call, as they are temporaries in the rows.
  const auto ask = [](std::vector<api::NativeId> ids, std::optional<api::PageRequest> comments) {
    return [ids, comments](SubprocessSource& s) {
      return shown_details(s.get_task_detail(ids, comments));
    };
  };
  // Ends with a line break because `shown_details` puts one after each entry, including an entry
  // that is an error.
  const auto malformed = [](std::string_view text) {
    return platform::to_compact(api::SourceError::malformed(std::string(text))) + "\n";
  };
  // The long row goes through seven answers. The first has both a page and a refusal; the second
  // is good; the third has comments but no task; the fourth has a task without page or refusal;
  // the fifth is `t2` when `t5` was asked; the sixth is a plain null, which is valid; the seventh
  // is a number. Five of them are malformed, and yet all seven requests are sent.
  const std::vector<OperationRow> rows = {
      {"no ids", details, {}, ask({}, page), {}, ""},
      {"no comment page",
       details,
       {kTaskOneAnswer, R"({"task":null})"},
       ask({"t1", "t2"}, {}),
       {request(1, "get_task", {{"id", "t1"}}), request(2, "get_task", {{"id", "t2"}})},
       kTaskOne + "\nnull\n"},
      {"by its method",
       details,
       {R"({"task":)" + kTaskOne + R"(,"page":)" + empty_page +
            R"(,"comments_error":{"kind":"refused","message":"no"}})",
        R"({"task":)" + task_two + R"(,"page":)" + empty_page + "}",
        R"({"task":null,"page":)" + empty_page + "}", R"({"task":)" + kTaskOne + "}",
        R"({"task":)" + task_two + R"(,"comments_error":{"kind":"refused","message":"no"}})",
        R"({"task":null})", "5"},
       ask({"t1", "t2", "t3", "t1", "t5", "t6", "t7"}, page),
       {request(1, "get_task_detail", {{"comments", page_params}, {"id", "t1"}}),
        request(2, "get_task_detail", {{"comments", page_params}, {"id", "t2"}}),
        request(3, "get_task_detail", {{"comments", page_params}, {"id", "t3"}}),
        request(4, "get_task_detail", {{"comments", page_params}, {"id", "t1"}}),
        request(5, "get_task_detail", {{"comments", page_params}, {"id", "t5"}}),
        request(6, "get_task_detail", {{"comments", page_params}, {"id", "t6"}}),
        request(7, "get_task_detail", {{"comments", page_params}, {"id", "t7"}})},
       malformed("get_task_detail answered both a page and a comment refusal") + task_two + " + " +
           empty_page + "\n" + malformed("get_task_detail answered comments for no task") +
           malformed("get_task_detail answered a task with neither a page nor a comment refusal") +
           malformed("get_task_detail was asked for task t5 and answered with task t2") + "null\n" +
           malformed("the plugin's answer to get_task_detail is not the shape it promises: "
                     "invalid type: integer `5`, expected struct TaskDetailResult")},
      {"without the method",
       kNoFlags,
       {kTaskOneAnswer, kUnavailable},
       ask({"t1"}, page),
       {request(1, "get_task", {{"id", "t1"}}),
        request(2, "task_comments", {{"page", page_params}, {"task", "t1"}})},
       kTaskOne + " + " + kUnavailableShown + "\n"},
  };
  RUN_ROWS(rows);
}

// The template and regenerate operations are refused without a look at the item, whatever the
// handshake says. Writes with assets are different: they go through when the capability is there,
// no template answers are given and the status is known to the plug-in.
TEST_F(PluginOpsTest, TemplatesAndAssets) {
  const auto task = sample_task("t1", "One");
  auto queued = task;
  queued.status = api::Status{.category = api::StatusCategory::queued, .name = "Queued"};
  api::Document document;
  document.id = "d1";
  const auto task_write = [](const api::Task& item) {
    return api::TaskWrite{.item = item, .target = {}, .depends_on = {}};
  };
  const api::DocumentWrite document_write{.item = document, .target = {}, .depends_on = {}};
  // Holds no answers, yet handing it over at all makes the write a create from a template. The
  // rows that want an ordinary write pass `std::nullopt` instead.
  const json answers = json::object();
  // Kept as a variable because two operations share the wording: the templated write and the write
  // with assets that is given template answers. The two phrases below are shared in the same way
  // by regenerating with and without assets.
  const std::string task_template = "a task create from a template";
  const std::string task_regenerate = "a task's regenerate in place";
  const std::string document_regenerate = "a document's regenerate in place";
  // Refused even when the kind is one the engine could host itself.
  const json hostable = {{"kind", "local-md"}, {"capabilities", {{"assets", "native"}}}};
  // Takes the usual text and changes the plug-in's name at its front: everything before ` plugin
  // is` is cut off and replaced by a beginning that says `local-md`. If the wording of `refusal_t`
  // lost that phrase, `find` would return `npos` and `substr` would throw.
  const auto hostable_t = [](std::string text) {
    const auto fake = refusal_t(text);
    return R"({"kind":"refused","message":"the \"local-md\")" +
           fake.substr(fake.find(" plugin is"));
  };
  const std::vector<OperationRow> rows = {
      {"task_answers",
       kNoFlags,
       {},
       [](SubprocessSource& s) { return shown(s.task_answers("t1")); },
       {},
       refusal_t("a task's stored template answers, which `task answers` prints and `task "
                 "render` regenerates over")},
      {"document_answers",
       kNoFlags,
       {},
       [](SubprocessSource& s) { return shown(s.document_answers("d1")); },
       {},
       refusal_t("a document's stored template answers, which `document answers` prints and "
                 "`document render` regenerates over")},
      {"project_answers",
       hostable,
       {},
       [](SubprocessSource& s) { return shown(s.project_answers("p1")); },
       {},
       hostable_t("a project's stored template answers, which `project answers` prints and "
                  "`project render` regenerates over")},
      {"write_templated_task",
       kNoFlags,
       {},
       [&](SubprocessSource& s) {
         return shown(s.write_templated_task(task_write(task), answers));
       },
       {},
       refusal_t(task_template)},
      {"write_templated_project",
       kNoFlags,
       {},
       [&](SubprocessSource& s) {
         // A default-made write is enough, as the refusal comes before the project itself would
         // matter.
         return shown(s.write_templated_project(api::ProjectWrite{}, answers));
       },
       {},
       refusal_t("a project create from a template")},
      {"write_templated_document",
       kNoFlags,
       {},
       [&](SubprocessSource& s) {
         return shown(s.write_templated_document(document_write, answers));
       },
       {},
       refusal_t("a document create from a template")},
      {"regenerate_task_in_place",
       kNoFlags,
       {},
       [](SubprocessSource& s) { return shown(s.regenerate_task_in_place("t1", {})); },
       {},
       refusal_t(task_regenerate)},
      {"regenerate_project_in_place",
       kNoFlags,
       {},
       [](SubprocessSource& s) { return shown(s.regenerate_project_in_place("p1", {})); },
       {},
       refusal_t("a project's regenerate in place")},
      {"regenerate_document_in_place",
       kNoFlags,
       {},
       [](SubprocessSource& s) { return shown(s.regenerate_document_in_place("d1", {})); },
       {},
       refusal_t(document_regenerate)},
      {"regenerate_task_with_assets",
       hostable,
       {},
       [](SubprocessSource& s) { return shown(s.regenerate_task_with_assets("t1", {}, {})); },
       {},
       hostable_t(task_regenerate)},
      {"regenerate_document_with_assets",
       kNoFlags,
       {},
       [](SubprocessSource& s) { return shown(s.regenerate_document_with_assets("d1", {}, {})); },
       {},
       refusal_t(document_regenerate)},
      {"task with assets from a template",
       kAssets,
       {},
       [&](SubprocessSource& s) {
         // The plug-in can store assets here, so the refusal is owed to the template answers
         // alone.
         return shown(s.write_task_with_assets(task_write(task), {}, answers));
       },
       {},
       refusal_t(task_template)},
      {"task with assets, none stored",
       kNoFlags,
       {},
       [&](SubprocessSource& s) {
         // The list of assets is empty and the write is refused all the same. It is the operation
         // that needs the capability, not the number of files.
         return shown(s.write_task_with_assets(task_write(task), {}, std::nullopt));
       },
       {},
       refused("the fake plugin cannot store image assets")},
      {"task with assets, queued",
       kAssets,
       {},
       [&](SubprocessSource& s) {
         // The capability is there, so the write gets past the asset check and is stopped by its
         // status, with the same text as a write without assets.
         return shown(s.write_task_with_assets(task_write(queued), {}, std::nullopt));
       },
       {},
       refusal_q()},
      {"task with assets",
       kAssets,
       {R"({"id":"t1","content":"c"})"},
       [&](SubprocessSource& s) {
         // There is no separate method on the wire: this is `write_task` with a list `assets`
         // beside the usual `write`. That list is sent even when it is empty, which sets the
         // request apart from a plain write.
         return shown(s.write_task_with_assets(task_write(task), {}, std::nullopt));
       },
       {request(
           1, "write_task",
           {{"assets", json::array()}, {"write", task_write_params(task, std::nullopt)["write"]}})},
       R"({"content":"c","id":"t1"})"},
      {"document with assets from a template",
       kAssets,
       {},
       [&](SubprocessSource& s) {
         return shown(s.write_document_with_assets(document_write, {}, answers));
       },
       {},
       refusal_t("a document create from a template")},
      {"document with no assets, none stored",
       kNoFlags,
       {},
       [&](SubprocessSource& s) {
         return shown(s.write_document_with_assets(document_write, {}, std::nullopt));
       },
       {},
       refused("the fake plugin cannot store image assets")},
  };
  RUN_ROWS(rows);
}

// The expected outcome of an update: the task as it now stands and the fields that were written.
// An empty set means the update was accepted but changed nothing.
std::string outcome(const api::Task& task, std::set<api::UpdatedField> written) {
  return platform::to_compact(
      api::TaskUpdateOutcome{.task = task, .written = std::move(written), .delivers_before = {}});
}

// An update has two roads. With `targeted_updates` it is one `update_task` request naming just the
// changed fields. Without it the engine reads the task, collects its edges, writes the whole task
// back and reads it again. The edges have to be read even for a rename, because the write sends
// the complete list; leaving them out would send an empty one.
TEST_F(PluginOpsTest, UpdateTask) {
  const json targeted = {{"targeted_updates", true}};
  const auto task = sample_task("t1", "One");
  auto renamed = task;
  renamed.title = "Uno";
  auto delivered = task;
  delivered.delivered_by = {task_ref("a:t7")};
  const auto answer_task = [](const api::Task& item) {
    return R"({"task":)" + platform::to_compact(item) + "}";
  };
  const auto rename = [] {
    api::TaskUpdate update;
    update.title = "Uno";
    return update;
  }();
  const auto update_of = [](api::TaskUpdate update) {
    return [update](SubprocessSource& s) { return shown(s.update_task("t1", update)); };
  };
  const auto key = *api::MetadataKey::create("a.b");
  // The same key is both set and removed, which has no sensible order. It is refused on either
  // road, before even the first read.
  api::TaskUpdate conflict;
  conflict.metadata_set.insert_or_assign(key, 1);
  conflict.metadata_remove.insert(key);
  const auto conflict_shown =
      platform::to_compact(api::check_metadata_set_remove(conflict).error());
  api::TaskUpdate to_queued;
  to_queued.status = api::Status{.category = api::StatusCategory::queued, .name = "Q"};
  api::TaskUpdate to_high;
  to_high.priority = api::Priority::high;
  // The list is empty but present, and that counts as naming the field: clearing it is a change
  // too, so it needs the same support.
  api::TaskUpdate deliver;
  deliver.delivers = std::vector<api::TaskRef>{};
  // Asks for the title the task has already. The engine sees this after `get_task` and stops
  // there, without reading edges, as the update names none.
  api::TaskUpdate same_title;
  same_title.title = "One";
  const std::vector edges = {edge_to("t2"), edge_to("t3"), edge_to("t4")};
  // The edges the fake holds, in reverse order and spread there over two pages. The order carries
  // no meaning, so this must count as no change; finding that out still takes a walk through both
  // pages.
  api::TaskUpdate same_edges;
  same_edges.depends_on = std::vector{edges[1], edges[0]};
  // One edge, where the fake holds three on three pages. The write carries this single edge in
  // place of what was read, whereas a rename carries on the edges it found.
  api::TaskUpdate new_edges;
  new_edges.depends_on = std::vector{edges[0]};
  const auto rename_request =
      request(1, "update_task", {{"id", "t1"}, {"update", {{"title", "Uno"}}}});
  auto finished = task;
  finished.status = api::Status{.category = api::StatusCategory::done, .name = "Done"};
  // When the engine turns a status set into an update it has no display name to give, so it sends
  // the word of the category, `done`. The fake answers with `Done`, and that is the name the
  // caller gets.
  auto done_word = task;
  done_word.status = api::Status{.category = api::StatusCategory::done, .name = "done"};
  const auto set_done = [](SubprocessSource& s) {
    return shown(s.set_task_status("t1", api::StatusCategory::done));
  };
  // The fields written are given as raw text, so a row can claim one that the update did not name,
  // such as `depends-on`, and have the answer rejected for it.
  const auto outcome_answer = [&](const api::Task& item, std::string written) {
    return R"({"outcome":{"task":)" + platform::to_compact(item) + R"(,"written":)" + written +
           R"(,"delivers_before":[]}})";
  };
  // The longest row reads the task, takes pages with the cursors null, `c1` and `c2`, writes as
  // request 5 and reads back as request 6. When a page asked for with `c1` gives `c1` as the next
  // cursor, the walk stops with an error, as it would go round for good. After the write, a
  // different id answered or a task that can no longer be read is an error that says the update
  // was made.
  const std::vector<OperationRow> rows = {
      {"targeted: conflict", targeted, {}, update_of(conflict), {}, conflict_shown},
      {"by write: conflict", kNoFlags, {}, update_of(conflict), {}, conflict_shown},
      {"targeted: queued, unlisted", targeted, {}, update_of(to_queued), {}, refusal_q()},
      {"targeted: priority",
       targeted,
       {},
       update_of(to_high),
       {},
       refused("the fake plugin cannot write a task's priority on its own")},
      {"targeted: delivers",
       targeted,
       {},
       update_of(deliver),
       {},
       refusal_n("an update naming delivers")},
      {"targeted",
       targeted,
       {outcome_answer(renamed, R"(["title"])")},
       update_of(rename),
       {rename_request},
       outcome(renamed, {api::UpdatedField::title})},
      {"targeted: outcome null",
       targeted,
       {R"({"outcome":null})"},
       update_of(rename),
       {rename_request},
       "null"},
      {"targeted: another task",
       targeted,
       {outcome_answer(sample_task("t2", "x"), "[]")},
       update_of(rename),
       {rename_request},
       R"({"kind":"malformed","message":"the plugin answered update_task for t1 with the task t2, which is not the task it was asked to update"})"},
      {"targeted: wrote what was not named",
       targeted,
       {outcome_answer(renamed, R"(["title","depends-on"])")},
       update_of(rename),
       {rename_request},
       R"({"kind":"malformed","message":"the plugin answered update_task for t1 saying it wrote depends-on, which the update did not name"})"},
      // Without task_updates a status set takes the road an update with
      // that status takes, so the two verbs land alike.
      {"status set, targeted, without task_updates",
       targeted,
       {outcome_answer(finished, R"(["status"])")},
       set_done,
       {request(
           1, "update_task",
           {{"id", "t1"}, {"update", {{"status", {{"category", "done"}, {"name", "done"}}}}}})},
       R"({"category":"done","name":"Done"})"},
      {"status set by write, without task_updates",
       kNoFlags,
       {answer_task(task), edge_page({}, std::nullopt), R"({"id":"t1"})", answer_task(finished)},
       set_done,
       {request(1, "get_task", {{"id", "t1"}}),
        request(2, "task_dependencies", dependency_params(std::nullopt)),
        request(3, "write_task", task_write_params(done_word, "t1")),
        request(4, "get_task", {{"id", "t1"}})},
       R"({"category":"done","name":"Done"})"},
      {"status set, targeted, no task",
       targeted,
       {R"({"outcome":null})"},
       set_done,
       {request(
           1, "update_task",
           {{"id", "t1"}, {"update", {{"status", {{"category", "done"}, {"name", "done"}}}}}})},
       "null"},
      {"status set queued, unlisted, without task_updates",
       targeted,
       {},
       [](SubprocessSource& s) {
         // The category is checked before the call is turned into an update, so this is refused
         // with nothing sent, just as it is when the plug-in has narrow writes.
         return shown(s.set_task_status("t1", api::StatusCategory::queued));
       },
       {},
       refusal_q()},
      {"by write: no task",
       kNoFlags,
       {R"({"task":null})"},
       update_of(rename),
       {request(1, "get_task", {{"id", "t1"}})},
       "null"},
      {"by write: nothing changes",
       kNoFlags,
       {answer_task(task)},
       update_of(same_title),
       {request(1, "get_task", {{"id", "t1"}})},
       outcome(task, {})},
      {"by write: the same edges",
       kNoFlags,
       {answer_task(task), edge_page({edges[0]}, "c1"), edge_page({edges[1]}, std::nullopt)},
       update_of(same_edges),
       {request(1, "get_task", {{"id", "t1"}}),
        request(2, "task_dependencies", dependency_params(std::nullopt)),
        request(3, "task_dependencies", dependency_params("c1"))},
       outcome(task, {})},
      {"by write: three pages and a write",
       kNoFlags,
       {answer_task(task), edge_page({edges[0]}, "c1"), edge_page({edges[1]}, "c2"),
        edge_page({edges[2]}, std::nullopt), R"({"id":"t1"})", answer_task(task)},
       update_of(new_edges),
       {request(1, "get_task", {{"id", "t1"}}),
        request(2, "task_dependencies", dependency_params(std::nullopt)),
        request(3, "task_dependencies", dependency_params("c1")),
        request(4, "task_dependencies", dependency_params("c2")),
        request(5, "write_task", task_write_params(task, "t1", {edges[0]})),
        request(6, "get_task", {{"id", "t1"}})},
       outcome(task, {api::UpdatedField::depends_on})},
      {"by write: a repeated cursor",
       kNoFlags,
       {answer_task(task), edge_page({edges[0]}, "c1"), edge_page({edges[1]}, "c1")},
       update_of(new_edges),
       {request(1, "get_task", {{"id", "t1"}}),
        request(2, "task_dependencies", dependency_params(std::nullopt)),
        request(3, "task_dependencies", dependency_params("c1"))},
       R"({"kind":"malformed","message":"the source returned the cursor it was given while reading a task's dependencies for an update, so the walk would never end"})"},
      {"by write: a rename",
       kNoFlags,
       {answer_task(task), edge_page({edges[0]}, std::nullopt), R"({"id":"t1"})",
        answer_task(renamed)},
       update_of(rename),
       {request(1, "get_task", {{"id", "t1"}}),
        request(2, "task_dependencies", dependency_params(std::nullopt)),
        request(3, "write_task", task_write_params(renamed, "t1", {edges[0]})),
        request(4, "get_task", {{"id", "t1"}})},
       outcome(renamed, {api::UpdatedField::title})},
      {"by write: a task carrying delivered_by",
       kNoFlags,
       {answer_task(delivered), edge_page({}, std::nullopt)},
       update_of(rename),
       {request(1, "get_task", {{"id", "t1"}}),
        request(2, "task_dependencies", dependency_params(std::nullopt))},
       refusal_n("a task carrying delivers or delivered_by")},
      {"by write: another id written",
       kNoFlags,
       {answer_task(task), edge_page({}, std::nullopt), R"({"id":"t9"})"},
       update_of(rename),
       {request(1, "get_task", {{"id", "t1"}}),
        request(2, "task_dependencies", dependency_params(std::nullopt)),
        request(3, "write_task", task_write_params(renamed, "t1"))},
       R"({"kind":"malformed","message":"task t1 was updated, and the source answered that it wrote t9"})"},
      {"by write: gone after the write",
       kNoFlags,
       {answer_task(task), edge_page({}, std::nullopt), R"({"id":"t1"})", R"({"task":null})"},
       update_of(rename),
       {request(1, "get_task", {{"id", "t1"}}),
        request(2, "task_dependencies", dependency_params(std::nullopt)),
        request(3, "write_task", task_write_params(renamed, "t1")),
        request(4, "get_task", {{"id", "t1"}})},
       R"({"kind":"malformed","message":"task t1 was updated and then could not be read back"})"},
  };
  RUN_ROWS(rows);
}

}  // namespace
}  // namespace veltrax::core::subprocess
