/*
 * Checks the printers for lists and single projects: what goes to standard output, which trailers
 * go to standard error, and which exit code comes back. Responses are built in memory, with source
 * errors attached where a test needs them, and sent through a `Capture`. An answer with failed
 * sources gives 4, or 0 when partial answers are accepted, while an unknown id or an unwritable
 * stream gives an error instead of a code. Terminal escaping is switched on by hand, because the
 * captured console says it is no terminal.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "veltrax/render/output.hpp"
#include "veltrax/render/tests/render_fixtures.hpp"

namespace veltrax::cli::render {
namespace {

using core::config::OutputFormat;
using Response = core::QueryResponse<core::Qualified<api::Task>>;

// The plan entry shows in the text just when `explain` is set, as `w (in-memory)  1 page(s)`. The
// list tests therefore share this page whether or not they ask for the plan.
Response page(std::vector<core::Qualified<api::Task>> items) {
  Response response;
  response.items = std::move(items);
  response.plan.per_source.push_back({"w", "in-memory", {}, {}, {}, {}, 1});
  return response;
}

// Closes standard error when sources failed but the answer still holds rows and partial answers
// were not accepted. It offers `--allow-partial`, which the trailers for an answer from no source
// must not do.
const std::string kNextStep =
    "veltrax: next: fix the source(s) named above — each line says what failed — or re-run with "
    "--allow-partial to accept an answer without them.\n";

TEST(ListPrinter, TextPages) {
  struct Case {
    const char* name;
    Response response;
    AnswerArgs args;
    std::string out;
  };
  Response with_next = page({task("1", "One")});
  // The token is printed as it stands after `--page`, so the hint can be pasted into the next
  // command.
  with_next.next = core::PageToken{"abc123"};
  // Each block of text ends with a blank line, and an empty page still prints one line feed. With
  // both trailers the order is rows, plan, hint.
  const std::vector<Case> cases = {
      {"empty page", page({}), {}, "\n"},
      {"rows end with a blank line", page({task("1", "One")}), {}, "w:1  todo  One\n\n"},
      {"next-page hint", with_next, {}, "w:1  todo  One\n\nnext page: --page abc123\n\n"},
      {"plan comes before the hint",
       with_next,
       {.explain = true},
       "w:1  todo  One\n\nplan:\n  w (in-memory)  1 page(s)\n\nnext page: --page abc123\n\n"},
  };
  for (const auto& c : cases) {
    Capture capture;
    const auto code = print_list_with_trailers(capture.console(), OutputFormat::Text, c.response,
                                               c.args, "tasks");
    // The result holds either an exit code or an error, so it must be checked before `*code` is
    // read.
    ASSERT_TRUE(code.has_value()) << c.name;
    EXPECT_EQ(*code, 0) << c.name;
    EXPECT_EQ(capture.out(), c.out) << c.name;
    EXPECT_EQ(capture.err(), "") << c.name;
  }
}

TEST(ListPrinter, JsonCarriesNextAndPlanAndEndsWithOneLineFeed) {
  // In JSON the next page and the plan are members of the document, so no text trailer may follow
  // the closing brace and its line feed; otherwise the output would no longer parse.
  Response response = page({});
  Capture capture;
  ASSERT_EQ(print_list_with_trailers(capture.console(), OutputFormat::Json, response,
                                     {.explain = true}, "tasks"),
            0);
  EXPECT_EQ(capture.out(),
            "{\n"
            "  \"items\": [],\n"
            "  \"next\": null,\n"
            "  \"plan\": {\n"
            "    \"per_source\": [\n"
            "      {\n"
            "        \"source\": \"w\",\n"
            "        \"kind\": \"in-memory\",\n"
            "        \"pushed_down\": [],\n"
            "        \"applied_locally\": [],\n"
            "        \"emulated\": [],\n"
            "        \"unavailable\": [],\n"
            "        \"pages_fetched\": 1\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"errors\": []\n"
            "}\n");
}

TEST(ListPrinter, FailedSourcesFollowTheDocument) {
  Response response = page({task("1", "One")});
  // Two sources fail while one row remains, so this is a partial answer. The failure lines must
  // follow the order of this list.
  response.errors = {{"a", api::SourceError::unavailable("down")},
                     {"b", api::SourceError::refused("no")}};
  const std::string lines =
      "veltrax: source a could not answer: the source could not be reached: down\n"
      "veltrax: source b could not answer: the source refused the request: no\n";
  // Standard error reads the same for both formats, as the trailers do not depend on how the
  // answer itself is written.
  for (const auto format : {OutputFormat::Text, OutputFormat::Json}) {
    Capture strict;
    EXPECT_EQ(print_list_with_trailers(strict.console(), format, response, {}, "tasks"), 4);
    EXPECT_EQ(strict.err(), lines + kNextStep);

    Capture partial;
    // Accepting a partial answer changes the exit code from 4 to 0 and replaces the last line; the
    // failures are still reported.
    EXPECT_EQ(print_list_with_trailers(partial.console(), format, response, {.allow_partial = true},
                                       "tasks"),
              0);
    EXPECT_EQ(partial.err(),
              lines +
                  "veltrax: the answer above is partial, and --allow-partial says that is "
                  "acceptable.\n");
  }
}

// When every source asked failed there is no partial answer: the trailer
// says so instead of offering --allow-partial, for a source's failure and
// for one of this program's own alike.
TEST(ListPrinter, NoSourceAnsweringOffersNoPartialAnswer) {
  // This error is the program's own and its message already holds a next step, so the trailer
  // refers to what the failure says instead of telling the reader to fix the source.
  api::SourceError own = api::SourceError::unavailable_here("too big; next: narrow it");
  const struct {
    const char* name;
    api::SourceError error;
    bool allow_partial;
    ExitCode code;
    std::string trailer;
  } cases[] = {
      {"a source's failure", api::SourceError::unavailable("down"), false, 4,
       "veltrax: next: no source answered, so there is no answer to accept without the "
       "source(s) named above; fix them — each line says what failed — then run the command "
       "again.\n"},
      {"its own failure", own, false, 4,
       "veltrax: next: no source answered, so there is no answer to accept without the "
       "source(s) named above; do what the failure above says, then run the command again.\n"},
      {"accepted", api::SourceError::unavailable("down"), true, 0,
       "veltrax: no source answered, so the answer above is empty; --allow-partial accepted "
       "that.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response = page({});
    // The failed source is the one in the plan and the page has no rows, so nothing is left that
    // could be accepted as partial.
    response.errors = {{"w", c.error}};
    Capture capture;
    EXPECT_EQ(print_list_with_trailers(capture.console(), OutputFormat::Text, response,
                                       {.allow_partial = c.allow_partial}, "tasks"),
              c.code);
    // Just the end is compared, since the line naming the failure comes first and differs from
    // case to case.
    EXPECT_TRUE(capture.err().ends_with(c.trailer)) << capture.err();
  }
}

TEST(ListPrinter, TerminalsGetEscapedSourceText) {
  // The title holds a sequence that sets a terminal's window title, and the error below one that
  // clears the screen. Printed raw, source text could act on the reader's terminal.
  Response response = page({task("1", "T\x1b]0;x\x07")});
  response.errors = {{"a", api::SourceError::refused("bad\x1b[2J")}};
  Capture capture;
  auto console = capture.console();
  console.out_is_terminal = true;
  console.err_is_terminal = true;
  EXPECT_EQ(print_list_with_trailers(console, OutputFormat::Text, response, {}, "tasks"), 4);
  EXPECT_EQ(capture.out(), "w:1  todo  T\\u{1b}]0;x\\u{7}\n\n");
  EXPECT_EQ(capture.err(),
            "veltrax: source a could not answer: the source refused the request: "
            "bad\\u{1b}[2J\n" +
                kNextStep);

  Capture json;
  auto json_console = json.console();
  json_console.out_is_terminal = true;
  ASSERT_TRUE(print_list_with_trailers(json_console, OutputFormat::Json, page({task("1", "\x1b")}),
                                       {}, "tasks"));
  EXPECT_NE(json.out().find(R"("title": "\u001b")"), std::string::npos);
}

TEST(ListPrinter, UnwritableOutputFailsWithoutTrailers) {
  Response response = page({task("1", "One")});
  response.errors = {{"a", api::SourceError::unavailable("down")}};
  // On Linux this device opens normally but fails writes with "No space left on device", which
  // gives a real write error without filling a disk.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  Capture capture;
  auto console = capture.console();
  // Just the output stream is replaced. Standard error stays captured, so the test can see that a
  // failed write leaves no trailers, although the response carries a failed source.
  console.out = full;
  const auto result = print_list_with_trailers(console, OutputFormat::Text, response, {}, "tasks");
  // Closed before the assertions, because a failing `ASSERT` returns from the test at once and
  // would leave the file open.
  std::fclose(full);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, "write");
  EXPECT_EQ(result.error().message, "could not write tasks: No space left on device");
  EXPECT_EQ(result.error().failure_class, core::FailureClass::refused);
  EXPECT_EQ(capture.err(), "");
}

TEST(ProjectShow, NothingFoundRefusesAndAFailedSourcePrintsEmptyText) {
  using Projects = core::QueryResponse<core::Qualified<api::Project>>;
  Capture nothing;
  // A detail with neither item nor error is refused as unknown, and the advice names the project
  // command because the last argument is `project`.
  const auto refused = print_show_with_trailers(nothing.console(), OutputFormat::Text,
                                                core::ProjectDetail{}, {}, "project");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, "no-such-item");
  EXPECT_EQ(refused.error().message,
            "no project with that id\nnext: check the id, or list what is there — `veltrax "
            "project list` reports every project the configured sources hold.");
  EXPECT_EQ(nothing.out(), "");

  Projects failed;
  failed.errors = {{"a", api::SourceError::unavailable("down")}};
  Capture capture;
  EXPECT_EQ(print_show_with_trailers(capture.console(), OutputFormat::Text,
                                     core::ProjectDetail{failed, std::nullopt}, {}, "project"),
            4);
  EXPECT_EQ(capture.out(), "\n");
  // The one source asked failed: there is nothing to accept without it.
  EXPECT_EQ(capture.err(),
            "veltrax: source a could not answer: the source could not be reached: down\n"
            "veltrax: next: no source answered, so there is no answer to accept without the "
            "source(s) named above; fix them — each line says what failed — then run the command "
            "again.\n");

  Projects found;
  api::Project project;
  project.title = "P";
  project.status = {api::StatusCategory::done, "Done"};
  found.items = {{{"a", "P1"}, project}};
  Capture shown;
  EXPECT_EQ(print_show_with_trailers(shown.console(), OutputFormat::Text,
                                     core::ProjectDetail{found, std::nullopt}, {}, "project"),
            0);
  // Values start one column further left than for a task, whose longest label is `project:`
  // instead of `status:`.
  EXPECT_EQ(shown.out(), "id:      a:P1\ntitle:   P\nstatus:  done (Done)\n\n");
}

}  // namespace
}  // namespace veltrax::cli::render
