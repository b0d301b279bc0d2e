/*
 * Checks how items asked for by id are printed: the compact JSON of task and document details, the
 * text blocks for several ids, and the printers that also pick an exit code. `found` and `failed`
 * build the details in memory, one with an item and no error, the other with an error and no item,
 * and the tests then add optional members by hand. The printing tests write through a `Capture`
 * and compare its two streams, so item text and failure lines are checked apart. Expected strings
 * pin wording, member order and blank lines.
 */
#include <gtest/gtest.h>

#include "veltrax/render/detail_json.hpp"
#include "veltrax/render/detail_text.hpp"
#include "veltrax/render/output.hpp"
#include "veltrax/render/tests/render_fixtures.hpp"

namespace veltrax::cli::render {
namespace {

using core::config::OutputFormat;

// The item's source is `w`, fixed by the `task` fixture. Errors and plan stay empty and the
// optional members unset, so each test adds just the part it checks.
core::TaskDetail found(std::string native, std::string title) {
  core::TaskDetail detail;
  detail.response.items = {task(std::move(native), std::move(title))};
  return detail;
}

// The items stay empty, so a printer sees an error with nothing found. That differs from a default
// `TaskDetail`, which has neither and counts as a missing item.
core::TaskDetail failed(std::string source, api::SourceError error) {
  core::TaskDetail detail;
  detail.response.errors = {{std::move(source), std::move(error)}};
  return detail;
}

// The JSON members after `errors`, compactly.
std::string tail_members(const core::TaskDetail& detail) {
  // The offset 11 is the length of `"errors":[]`: eight characters for the quoted name, one colon,
  // two brackets. A detail with no optional members therefore leaves just `}`. If the marker is
  // absent, as when errors were recorded, the whole text comes back and a failed comparison shows
  // it.
  const std::string text = platform::to_compact(detail);
  const auto at = text.find("\"errors\":[]");
  return at == std::string::npos ? text : text.substr(at + 11);
}

TEST(TaskDetailJson, OptionalMembers) {
  struct Case {
    const char* name;
    core::TaskDetail detail;
    std::string tail;
  };
  core::TaskDetail no_comments_source = found("1", "t");
  // An empty list that is set differs from one that is unset: this detail writes `"assets":[]`,
  // while its unset comments write no member at all.
  no_comments_source.assets = std::vector<api::Asset>{};
  core::TaskDetail none_held = no_comments_source;
  // Comments are set after assets here but come before them in the JSON, so the output order does
  // not follow the order of assignment.
  none_held.comments = std::vector<api::Comment>{};
  core::TaskDetail cached = found("1", "t");
  // The reason is filled in on purpose: for an answer served from the cache the JSON must still
  // say `"bypassed":null`.
  cached.cache = core::CacheUse{core::Served::cache, "ignored"};
  core::TaskDetail remote = found("1", "t");
  remote.cache = core::CacheUse{core::Served::remote, "no change token"};
  const std::vector<Case> cases = {
      {"nothing read beside the task", found("1", "t"), "}"},
      {"source without comments", no_comments_source, R"(,"assets":[]})"},
      {"task holding no comments", none_held, R"(,"comments":[],"assets":[]})"},
      {"served from the cache never carries a reason", cached,
       R"(,"cache":{"served":"cache","bypassed":null}})"},
      {"bypassed", remote, R"(,"cache":{"served":"remote","bypassed":"no change token"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(tail_members(c.detail), c.tail) << c.name;
}

TEST(TaskDetailJson, FlattenedResponseAndDetailsWrapper) {
  // The response's members sit directly in the detail object, not under a `response` member. The
  // test gives just a source and an error; `"class":"transient"` is derived from the error's kind.
  core::TaskDetails details{{failed("a", api::SourceError::unavailable("down"))}};
  EXPECT_EQ(platform::to_compact(details),
            R"({"details":[{"items":[],"next":null,"plan":{"per_source":[]},)"
            R"("errors":[{"source":"a","error":{"kind":"unavailable","message":"down"},)"
            R"("class":"transient"}]}]})");
  // A document detail is flattened the same way, with its assets straight after `errors`.
  core::DocumentDetail document;
  document.assets = std::vector<api::Asset>{};
  EXPECT_EQ(platform::to_compact(document),
            R"({"items":[],"next":null,"plan":{"per_source":[]},"errors":[],"assets":[]})");
}

TEST(TaskDetailsText, BlocksForFoundAndMissingTasks) {
  // Ids and details are paired by position. The second detail has no item to name itself, so its
  // heading `a:2` can come just from this list.
  const std::vector<core::GlobalId> ids = {{"w", "1"}, {"a", "2"}, {"w", "3"}};
  core::TaskDetails details{
      {found("1", "One"), failed("a", api::SourceError::unavailable("down")), found("3", "Three")}};
  // This detail now holds both an item and an error, so its block prints the task's fields and
  // then the error line, with no blank line between.
  details.details[2].response.errors = {{"w", api::SourceError::refused("no comments")}};
  EXPECT_EQ(render_task_details_text(ids, details, TextStyle::plain()),
            "id:       w:1\n"
            "title:    One\n"
            "status:   todo (Todo)\n"
            "project:  none\n"
            "\n---\n\n"
            "a:2\n"
            "error: source a could not answer: the source could not be reached: down\n"
            "\n---\n\n"
            "id:       w:3\n"
            "title:    Three\n"
            "status:   todo (Todo)\n"
            "project:  none\n"
            "error: source w could not answer: the source refused the request: no comments\n");
  // Pairs only as far as both lists go.
  EXPECT_EQ(
      render_task_details_text({{"w", "1"}}, details, TextStyle::plain()),
      render_task_details_text(ids, core::TaskDetails{{details.details[0]}}, TextStyle::plain()));
}

TEST(TaskShow, FailedSourceNotFoundAndFound) {
  Capture missing;
  const auto refused = print_show_with_trailers(missing.console(), OutputFormat::Json,
                                                core::TaskDetail{}, {}, "task");
  // Neither an item nor an error means the id is unknown. The result is then a failure instead of
  // an exit code, and nothing is printed even though JSON was asked for.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, "no-such-item");
  EXPECT_TRUE(refused.error().message.starts_with("no task with that id\n"));
  EXPECT_EQ(missing.out(), "");
  // Asked by its id, the refusal names it.
  const auto named = print_show_with_trailers(missing.console(), OutputFormat::Text,
                                              core::TaskDetail{}, {}, "task", "md:bump-verison");
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().message,
            "no task with the id md:bump-verison\nnext: check the id, or list what is there — "
            "`veltrax task list` reports every task the configured sources hold.");
  EXPECT_EQ(missing.out(), "");

  Capture broken;
  // A source that failed is not an unknown id: the call returns a value, exit code 4, and the
  // reason goes to standard error. The text for no item is empty, which leaves the single line
  // feed in the output.
  EXPECT_EQ(
      print_show_with_trailers(broken.console(), OutputFormat::Text,
                               failed("a", api::SourceError::unavailable("down")), {}, "task"),
      4);
  EXPECT_EQ(broken.out(), "\n");
  EXPECT_TRUE(broken.err().starts_with(
      "veltrax: source a could not answer: the source could not be reached: down\n"));

  core::TaskDetail detail = found("1", "One");
  // Set but empty comments print `comments: none`; the blocks above, whose comments are unset,
  // print no such line.
  detail.comments = std::vector<api::Comment>{};
  // The closing 1 is the page count shown as `1 page(s)`. The four empty lists before it add no
  // lines to the plan.
  detail.response.plan.per_source.push_back({"w", "in-memory", {}, {}, {}, {}, 1});
  Capture shown;
  EXPECT_EQ(print_show_with_trailers(shown.console(), OutputFormat::Text, detail, {.explain = true},
                                     "task"),
            0);
  EXPECT_EQ(shown.out(),
            "id:       w:1\n"
            "title:    One\n"
            "status:   todo (Todo)\n"
            "project:  none\n"
            "\n"
            "comments: none\n"
            "\n"
            "plan:\n"
            "  w (in-memory)  1 page(s)\n"
            "\n");
}

TEST(DocumentShow, TextWithAssetsAndJson) {
  core::DocumentDetail detail;
  api::Document document;
  document.title = "Guide";
  detail.response.items = {{{"d", "g"}, document}};
  // Empty assets leave no trace in the text but are still written as `"assets": []` in the JSON,
  // so the same detail is printed in both formats.
  detail.assets = std::vector<api::Asset>{};
  Capture text;
  EXPECT_EQ(print_show_with_trailers(text.console(), OutputFormat::Text, detail, {}, "document"),
            0);
  EXPECT_EQ(text.out(), "id:       d:g\ntitle:    Guide\nproject:  none\n\n");
  Capture json;
  EXPECT_EQ(print_show_with_trailers(json.console(), OutputFormat::Json, detail, {}, "document"),
            0);
  EXPECT_TRUE(json.out().ends_with("  \"errors\": [],\n  \"assets\": []\n}\n"));
}

TEST(ShowManyTrailer, PerIdLinesAndExitCode) {
  const std::vector<core::GlobalId> ids = {{"w", "1"}, {"a", "2"}};
  // With no errors in either detail the trailer is silent and the code is 0.
  Capture clean;
  EXPECT_EQ(show_many_trailer(clean.console(), ids,
                              core::TaskDetails{{found("1", "One"), found("2", "Two")}}),
            0);
  EXPECT_EQ(clean.err(), "");

  core::TaskDetail two_failures = failed("a", api::SourceError::unavailable("down"));
  // Two errors in one detail give two lines, both opening with the id `a:2` taken from the same
  // position in `ids`. The closing advice is written once.
  two_failures.response.errors.push_back({"a", api::SourceError::malformed("odd")});
  Capture capture;
  EXPECT_EQ(show_many_trailer(capture.console(), ids,
                              core::TaskDetails{{found("1", "One"), two_failures}}),
            4);
  EXPECT_EQ(capture.err(),
            "veltrax: a:2: source a could not answer: the source could not be reached: down\n"
            "veltrax: a:2: source a could not answer: the source returned data this interface "
            "cannot represent: odd\n"
            "veltrax: next: each id above carries its failure in its own detail's `errors`; fix "
            "what it names and show that id again — the details of every other id are whole.\n");
}

}  // namespace
}  // namespace veltrax::cli::render
