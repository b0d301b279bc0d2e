// A `subprocess` source running `veltrax-source` over an in-memory source,
// held against the same in-memory source in this process: every operation
// the protocol carries, reads and writes in one sequence, answers the same.
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "veltrax-core/subprocess/source.hpp"
#include "veltrax-in-memory/source.hpp"
#include "veltrax-plugin-api/comment_json.hpp"
#include "veltrax-plugin-api/id_json.hpp"
#include "veltrax-plugin-api/update.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::core::subprocess::host {
namespace {

using nlohmann::json;

// Both sides of the comparison parse this one text, so they start from equal but separate stores.
// The page size of 2 is smaller than the three tasks and three labels, which makes room for a
// second page. T-1 is the only queued task, and the single edge runs from T-1 to T-2, so it can be
// asked for from either end.
constexpr const char* kHostedConfig = R"({
  "capabilities": {"documents": "native", "comments": "native", "assets": "native",
                   "max_page_size": 2},
  "labels": [{"id": "L-1", "name": "backend"}, {"id": "L-2", "name": "docs"},
             {"id": "L-3", "name": "ops"}],
  "projects": [{"id": "P-1", "title": "Launch", "status": {"category": "todo", "name": "Todo"},
                "labels": []}],
  "tasks": [
    {"id": "T-1", "title": "One", "status": {"category": "queued", "name": "Queued"},
     "labels": [], "project": "P-1", "priority": "high"},
    {"id": "T-2", "title": "Two", "status": {"category": "todo", "name": "Todo"}, "labels": []},
    {"id": "T-3", "title": "Three", "status": {"category": "done", "name": "Done"}, "labels": []}
  ],
  "documents": [{"id": "D-1", "title": "Notes", "content": "n", "labels": []}],
  "comments": [["T-1", {"id": "C-1", "body": "first"}]],
  "task_dependencies": [{"from": "T-1", "to": "T-2", "kind": "blocks"}]
})";

template <class T>
std::string answer_of(const api::SourceResult<T>& answer) {
  // Only the message of an error is written down, so two failures that differ in kind but share
  // their text compare equal here.
  if (!answer) return "error " + platform::to_compact(*answer.error().message);
  // The branch is settled at compile time because a void answer has no value to print.
  // `AssetsWritten` is reduced to "done" as well; the sequence prints its id and content itself.
  if constexpr (std::is_void_v<T> || std::is_same_v<T, api::AssetsWritten>) {
    return "done";
  } else {
    return platform::to_compact(*answer);
  }
}

// Failures are kept at three levels: the whole call, one entry's task, and one entry's comments.
// The ";" closes each entry, so what one entry lacks cannot be made up by text from the next.
std::string details_of(const api::SourceResult<std::vector<api::TaskDetail>>& answer) {
  if (!answer) return "error " + *answer.error().message;
  std::string text;
  for (const auto& detail : *answer) {
    text += answer_of(detail.task);
    if (detail.comments) {
      text += *detail.comments ? platform::to_compact(**detail.comments)
                               : "comments error " + *detail.comments->error().message;
    }
    text += ";";
  }
  return text;
}

api::PageRequest page_of(std::uint32_t limit, std::optional<std::string> cursor = std::nullopt) {
  api::PageRequest page;
  page.limit = limit;
  if (cursor) page.cursor = api::Cursor{*cursor};
  return page;
}

// The value a reader gave; a fixture that does not read stops the test.
template <class T, class E>
T checked(std::expected<T, E> read) {
  // Throwing is needed because a gtest ASSERT can only be used in a function returning void, and
  // this one returns the value read.
  if (!read) throw std::runtime_error("a fixture does not read");
  return *std::move(read);
}

// Fixtures go through the plug-in API's own reader, so a fixture has to satisfy the same reading
// rules as a record.
template <class T>
T read_as(const char* text) {
  return checked(api::read_value<T>(json::parse(text)));
}

// Every operation the protocol carries, each answer written down; comment
// times come from each process's own clock, so they are left out.
std::vector<std::string> run_every_operation(api::TaskSource& source) {
  std::vector<std::string> answers;
  // An answer's place in the list is its identity in the comparison, so both runs must note the
  // same steps in the same order. The pattern replaces a whole quoted UTC time with "<time>" and
  // leaves other text alone.
  const auto note = [&](std::string text) {
    static const std::regex kTime(R"("\d{4}-\d\d-\d\dT[0-9:.]+Z")");
    answers.push_back(std::regex_replace(text, kTime, "\"<time>\""));
  };
  // T-9 is not in the configuration and is not written by any later step, so it stands for an
  // absent task throughout.
  const api::NativeId t1{"T-1"}, t2{"T-2"}, t3{"T-3"}, missing{"T-9"};
  note(source.kind() + " " + platform::to_compact(source.capabilities()) + " " +
       platform::to_compact(source.writes()));
  note(answer_of(source.health()));
  note(answer_of(source.get_task(t1)));
  note(answer_of(source.get_task(missing)));
  note(details_of(source.get_task_detail({t1, missing}, page_of(5))));
  note(answer_of(source.get_project(api::NativeId{"P-1"})));
  note(answer_of(source.get_document(api::NativeId{"D-1"})));
  // The cursor for the second page comes from this source's own first answer. If only one of the
  // two sources offered a next page, the two lists would differ in length, which the test checks
  // first.
  auto first = source.query_tasks(api::TaskQuery{}, page_of(2));
  note(answer_of(first));
  if (first && first->next) {
    note(answer_of(source.query_tasks(api::TaskQuery{}, page_of(2, first->next->text))));
  }
  api::TaskQuery queued;
  queued.statuses = {api::StatusCategory::queued};
  note(answer_of(source.query_tasks(queued, page_of(2))));
  note(answer_of(source.query_projects(api::ProjectQuery{}, page_of(2))));
  note(answer_of(source.query_documents(api::DocumentQuery{}, page_of(2))));
  note(answer_of(source.labels(page_of(2))));
  // One stored edge is asked for twice, from T-1 as the item that depends on another and from T-2
  // as the item depended on, so both directions are covered.
  note(answer_of(source.task_dependencies(t1, api::Direction::depends_on, page_of(2))));
  note(answer_of(source.task_dependencies(t2, api::Direction::depended_on_by, page_of(2))));
  note(answer_of(
      source.project_dependencies(api::NativeId{"P-1"}, api::Direction::depends_on, page_of(2))));
  auto task = read_as<api::Task>(
      R"({"id":"T-4","title":"New","status":{"category":"todo","name":"Todo"},"labels":[]})");
  auto written = source.write_task(api::TaskWrite{.item = task, .target = {}, .depends_on = {}});
  note(answer_of(written));
  // The same record is reused with its id changed to T-3 and T-3 as target, which makes this an
  // overwrite, where the write of T-4 had no target.
  task.title = "Overwritten";
  task.id = "T-3";
  note(answer_of(source.write_task(api::TaskWrite{.item = task, .target = t3, .depends_on = {}})));
  task.id = "T-5";
  task.content = "See ./plan.png";
  const auto with_assets =
      source.write_task_with_assets(api::TaskWrite{.item = task, .target = {}, .depends_on = {}},
                                    api::AssetWrite{}, std::nullopt);
  // The id and the content are printed by hand because `answer_of` gives only "done" for a written
  // asset answer; a failure still goes through `answer_of`.
  note(with_assets ? with_assets->id + " " + platform::to_compact(with_assets->content)
                   : answer_of(with_assets));
  note(answer_of(source.write_project(api::ProjectWrite{
      .item = read_as<api::Project>(
          R"({"id":"P-2","title":"Next","status":{"category":"todo","name":"Todo"},"labels":[]})"),
      .target = {},
      .depends_on = {}})));
  note(answer_of(source.write_document(api::DocumentWrite{
      .item = read_as<api::Document>(R"({"id":"D-2","title":"Doc","content":"c","labels":[]})"),
      .target = {},
      .depends_on = {}})));
  note(answer_of(source.set_task_status(t2, api::StatusCategory::in_progress)));
  note(answer_of(source.set_task_status(missing, api::StatusCategory::done)));
  note(answer_of(source.set_task_priority(t2, api::Priority::low)));
  note(answer_of(source.set_task_content(t2, "new content")));
  note(answer_of(source.set_task_content(missing, "new content")));
  note(answer_of(source.set_delivered_by(t2, {read_as<api::TaskRef>(R"("T-1")")})));
  const auto key = read_as<api::MetadataKey>(R"("team.area")");
  note(answer_of(source.set_task_metadata(t1, key, "infra")));
  // The reserved copies key takes a value of its own shape, here an object mapping "ops" to
  // "ops:T-9", while the plain key above takes a string, a number and a boolean across the three
  // kinds of item.
  note(answer_of(source.set_task_metadata(t1, api::copies_metadata_key(), {{"ops", "ops:T-9"}})));
  note(answer_of(source.set_project_metadata(api::NativeId{"P-1"}, key, 1)));
  note(answer_of(source.set_document_metadata(api::NativeId{"D-1"}, key, true)));
  note(answer_of(source.update_task(
      t2, read_as<api::TaskUpdate>(
              R"({"title":"Renamed","status":{"category":"done","name":"Done"}})"))));
  note(answer_of(source.update_task(missing, read_as<api::TaskUpdate>(R"({"title":"x"})"))));
  note(answer_of(source.task_comments(t1, page_of(5))));
  note(answer_of(source.add_comment(
      t1, checked(api::read_new_comment(json::parse(R"({"body":"hello","author":"me"})"))))));
  note(answer_of(
      source.edit_comment(t1, api::NativeId{"C-1"}, checked(api::CommentBody::create("edited")))));
  // This copy and the next differ only in the origin's task, `work:T-5` against the bare `T-5`, so
  // the check on origins is exercised with both forms.
  note(answer_of(source.write_comment_copy(
      t2, std::nullopt,
      checked(api::read_comment_copy(
          json::parse(R"({"body":"copied","origin":{"task":"work:T-5","id":"C-7"}})"))))));
  note(answer_of(source.write_comment_copy(
      t2, std::nullopt,
      checked(api::read_comment_copy(
          json::parse(R"({"body":"copied","origin":{"task":"T-5","id":"C-7"}})"))))));
  note(answer_of(source.delete_comment(t1, api::NativeId{"C-1"})));
  // The repeat is deliberate: C-1 is gone by now, so this records the answer for deleting a
  // comment that no longer exists.
  note(answer_of(source.delete_comment(t1, api::NativeId{"C-1"})));
  note(answer_of(source.task_comments(t2, page_of(5))));
  note(answer_of(source.delete_task(t3)));
  note(answer_of(source.delete_project(api::NativeId{"P-1"})));
  note(answer_of(source.delete_document(api::NativeId{"D-1"})));
  // Coming after all the writes and deletes, this listing shows the state they left behind, so a
  // write that answered alike but landed differently shows up here.
  note(answer_of(source.query_tasks(api::TaskQuery{}, page_of(10))));
  note(answer_of(source.metering()));
  note(answer_of(source.end_command()));
  return answers;
}

TEST(ThroughVeltraxSource, EveryOperationAnswersAsTheSourceItself) {
  auto direct = in_memory::in_memory_plugin()->build("mem", json::parse(kHostedConfig), {});
  ASSERT_TRUE(direct) << direct.error().display();
  const json settings = {
      {"command", VELTRAX_SOURCE_BIN},
      {"settings", {{"kind", "in-memory"}, {"config", json::parse(kHostedConfig)}}},
      {"deadline_ms", 20000}};
  // The callback has no value for whatever name it is asked, so the hosted source is built from
  // `settings` alone.
  auto hosted = build_subprocess_source(
      "mem", settings, [](std::string_view) { return std::nullopt; }, std::nullopt);
  ASSERT_TRUE(hosted) << hosted.error().display();

  // The whole sequence runs on one source before the other; each has its own store, so the writes
  // of one run cannot show in the answers of the other.
  const auto expected = run_every_operation(**direct);
  const auto answered = run_every_operation(**hosted);
  // The sizes must be equal before the loop, which indexes both lists by the length of `expected`.
  // Inside it EXPECT is used, so one run reports every differing answer with its index.
  ASSERT_EQ(answered.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(answered[i], expected[i]) << "answer " << i;
  }
}

}  // namespace
}  // namespace veltrax::core::subprocess::host
