/*
 * Checks how answers to a template's variables are gathered before a render: from a YAML document,
 * from name and text pairs, and from prompts at a terminal. Templates are written to a temporary
 * folder and loaded as a chain, whose declared variables decide what is asked and how each reply
 * is read. A scripted terminal supplies the input lines and records a transcript, so the tests
 * compare both the resulting answers and the exact dialogue. Given answers are checked first,
 * prompting fills the gaps, and answers that bring in another template lead to a further round of
 * questions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/scripted_terminal.hpp"
#include "veltrax-core/template/answers.hpp"
#include "veltrax-core/tests/template/template_fixture.hpp"

namespace veltrax::core {
namespace {

using nlohmann::json;
using template_testing::template_text;
using template_testing::TemplateFolder;
using veltrax::testing::ScriptedTerminal;

// Turns a JSON object into the expected map, inserting each member as a typed value. Answers that
// should stay raw text are added separately with insert_answer_text.
AnswerMap value_answers(const json& object) {
  AnswerMap answers;
  for (const auto& [name, value] : object.items()) {
    insert_answer(answers, name, Answer::of_value(value));
  }
  return answers;
}

// Loads an entry by path with its own folder on the search path, so tags can find the files beside
// it. A failed load is reported without ending the test, and the caller then gets an empty chain,
// because the fatal assertions cannot be used in a function that returns a value.
TemplateChain chain_from(const TemplateFolder& folder, std::string_view entry) {
  TemplateLoader loader;
  add_search_directory(loader, folder.dir());
  auto chain = load_template_file(loader, folder.path(entry));
  EXPECT_TRUE(chain) << template_error_message(chain.error());
  return chain.value_or(TemplateChain{});
}

TEST(TemplateAnswersDocumentTest, ReadsAMappingOrNothing) {
  struct Case {
    const char* text;
    json answers;
  };
  // An empty text, a YAML null and a lone comment all count as no answers and not as errors. A
  // null nested inside an answer, as in `extra`, is kept as part of its value.
  const std::vector<Case> cases = {
      {"", json::object()},
      {"~\n", json::object()},
      {"# only a comment\n", json::object()},
      {"title: Crash\ncount: 3\ntags: [a, b]\nextra: {k: null}\n",
       {{"title", "Crash"}, {"count", 3}, {"tags", {"a", "b"}}, {"extra", {{"k", nullptr}}}}},
  };
  for (const auto& c : cases) {
    auto answers = parse_answers_document(c.text);
    ASSERT_TRUE(answers) << c.text << template_error_message(answers.error());
    EXPECT_EQ(*answers, value_answers(c.answers)) << c.text;
  }

  auto list = parse_answers_document("- a\n- b\n");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), TemplateError(template_error::AnswersMalformed{
                              "its top level is not a mapping from variable name to value"}));
  // Compares just the opening words, as what follows the colon is the detail of this particular
  // parse failure.
  auto broken = parse_answers_document("a: [1,\n");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().get_if<template_error::AnswersMalformed>()->reason.starts_with(
      "it is not YAML a mapping of answers can be read from: "));
}

TEST(TemplateAnswersDocumentTest, RefusesAnArgumentThatCannotBeRead) {
  TemplateFolder folder;
  const std::string missing = folder.path("none.yaml");
  auto unread = read_answers_argument(missing);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message,
            "--answers " + missing +
                ": could not read it: No such file or directory\nnext: name a readable UTF-8 "
                "YAML file, or `-` for standard input.");

  // The file can be read but its document is a list, so the reason from the parser is wrapped with
  // the argument's path and a next step of its own.
  const std::string list = folder.write("list.yaml", "- a\n");
  auto refused = read_answers_argument(list);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "--answers " + list +
                ": the answers document is refused: its top level is not a mapping from variable "
                "name to value\nnext: write the answers as a YAML mapping from variable name to "
                "value.");
}

// `title` comes from the file and from two pairs, and ends as "second". `count` has no rival and
// stays the number read from the YAML, while the pairs are kept as texts.
TEST(TemplateAnswersDocumentTest, VarTextsWinOverTheDocumentAndTheLaterVarWins) {
  TemplateFolder folder;
  const std::string document = folder.write("answers.yaml", "title: From file\ncount: 2\n");
  auto answers =
      collect_given_answers(document, {{"title", "first"}, {"note", "n"}, {"title", "second"}});
  ASSERT_TRUE(answers);
  AnswerMap expected = value_answers({{"count", 2}});
  insert_answer_text(expected, "title", "second");
  insert_answer_text(expected, "note", "n");
  EXPECT_EQ(*answers, expected);
}

// Four variables with different terms: a required one-line string, where both type and required
// are left to their defaults, an integer with a default, a required list and an optional text.
// Their order matters, since the prompt test takes `tags` as variables[2] and the scripted lines
// follow it.
constexpr std::string_view kReportVariables =
    "  title:\n    description: One line\n"
    "  count:\n    description: How many\n    type: integer\n    default: 3\n"
    "  tags:\n    description: Labels\n    type: list\n"
    "  note:\n    description: Anything else\n    type: text\n    required: false\n";

TEST(TemplatePromptTest, AsksEachVariableOnItsOwnTermsAndAsksAgainAfterARefusal) {
  TemplateFolder folder;
  folder.write("report.md", template_text(kReportVariables, "{{ title }}\n"));
  const TemplateChain chain = chain_from(folder, "report.md");

  // Gets the refusal for the bad list from the parser itself, so the expected transcript does not
  // repeat the wording of a YAML error. The text passed is the two scripted lines joined by a line
  // break, without the closing `.`.
  const std::string yaml_refusal = parse_answer_text(chain.variables[2], "- a\n-b: [").error();
  // One entry per line read, 16 in all. An empty line is refused for `title`, which is required,
  // but accepted for `count`, which has a default.
  ScriptedTerminal terminal({"", "Crash", "many", "",           // title, then count
                             ".", "- a", "-b: [", ".",          // tags: empty, then not YAML
                             "- a", "- b", ".",                 // tags again
                             "first", " .", "", "last", "."});  // note
  auto answers = prompt_for_answers(true, terminal, chain, {}, {});
  ASSERT_TRUE(answers);
  // `count` is missing from the result: an empty reply records nothing and leaves the default for
  // later. In `note` the line " ." has a leading space and so does not end the text. The empty
  // line is kept, and no line break follows "last".
  EXPECT_EQ(
      *answers,
      value_answers({{"title", "Crash"}, {"tags", {"a", "b"}}, {"note", "first\n .\n\nlast"}}));
  // Shows that the dialogue used up every scripted line; a leftover would mean a question was
  // skipped or a refusal not repeated.
  EXPECT_EQ(terminal.unread(), 0u);
  EXPECT_EQ(terminal.transcript,
            "report.md asks for 4 variables.\n"
            "\n"
            "title (string, required): One line\n"
            "title: \n"
            "error: title is required; enter a value\n"
            "title: Crash\n"
            "\n"
            "count (integer, default 3): How many\n"
            "count: many\n"
            "error: not integer: expected an integer, got the string \"many\"\n"
            "count: \n"
            "\n"
            "tags (list of string, required): Labels\n"
            "  Enter it as YAML over as many lines as it takes, then a line holding only `.`:\n"
            ".\n"
            "  tags is required; enter a value; try again.\n"
            "  Enter it as YAML over as many lines as it takes, then a line holding only `.`:\n"
            "- a\n-b: [\n.\n"
            "  not list: " +
                yaml_refusal +
                "; try again.\n"
                "  Enter it as YAML over as many lines as it takes, then a line holding only "
                "`.`:\n"
                "- a\n- b\n.\n"
                "\n"
                "note (text, optional; empty leaves it none): Anything else\n"
                "  Enter it as text over as many lines as it takes, then a line holding only "
                "`.`:\n"
                "first\n .\n\nlast\n.\n");
}

TEST(TemplatePromptTest, AsksOnlyWhatNoOtherSourceAnswered) {
  TemplateFolder folder;
  folder.write("report.md", template_text(kReportVariables, "{{ title }}\n"));
  const TemplateChain chain = chain_from(folder, "report.md");

  // Not interactive: nothing asked, the answers unchanged.
  ScriptedTerminal quiet;
  AnswerMap given;
  insert_answer_text(given, "title", "Given");
  auto unchanged = prompt_for_answers(false, quiet, chain, given, {});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, given);
  EXPECT_EQ(quiet.transcript, "");

  // Answered, or never to be asked: only `note` is left to ask.
  insert_answer(given, "count", Answer::of_value(5));
  // `title` and `count` are already given, and `tags` is left out through the last argument
  // although it is required. The lone `.` ends `note` at once with an empty text, which for an
  // optional variable records no answer, so the result equals what was given.
  ScriptedTerminal terminal({"."});
  auto answers = prompt_for_answers(true, terminal, chain, given, {"tags"});
  ASSERT_TRUE(answers);
  EXPECT_EQ(*answers, given);
  EXPECT_TRUE(terminal.transcript.starts_with(
      "report.md asks for 1 variable.\n\nnote (text, optional; empty leaves it none)"))
      << terminal.transcript;
}

TEST(TemplatePromptTest, AnAnswerThatNamesAnotherTemplateAsksItsVariablesNext) {
  TemplateFolder folder;
  // The include's name depends on `kind`, so bug.md is not part of the chain when it is first
  // loaded. The surrounding `if` lets the entry do without an answer.
  folder.write("entry.md",
               template_text("  kind:\n    description: Which part\n    required: false\n",
                             "{% if kind %}{% include kind ~ '.md' %}{% endif %}"));
  folder.write("bug.md", template_text("  steps:\n    description: Steps\n    type: list\n",
                                       "{{ steps|join(', ') }}"));
  const TemplateChain chain = chain_from(folder, "entry.md");

  // "bug" makes the expression name bug.md, whose variable `steps` then gets a second round with a
  // heading of its own. That heading still names the entry, not the included file.
  ScriptedTerminal terminal({"bug", "- open it", "."});
  auto answers = prompt_for_answers(true, terminal, chain, {}, {});
  ASSERT_TRUE(answers);
  EXPECT_EQ(*answers, value_answers({{"kind", "bug"}, {"steps", {"open it"}}}));
  EXPECT_EQ(terminal.transcript,
            "entry.md asks for 1 variable.\n\n"
            "kind (string, optional; empty leaves it none): Which part\n"
            "kind: bug\n"
            "entry.md asks for 1 variable.\n\n"
            "steps (list of string, required): Steps\n"
            "  Enter it as YAML over as many lines as it takes, then a line holding only `.`:\n"
            "- open it\n.\n");
}

TEST(TemplatePromptTest, RefusesWithNobodyToAskAndFailsWhenTheTerminalStops) {
  TemplateFolder folder;
  folder.write("two.md", template_text("  first:\n    description: A\n"
                                       "  second:\n    description: B\n",
                                       "{{ first }}{{ second }}"));
  const TemplateChain chain = chain_from(folder, "two.md");

  // With neither stream a terminal, the message speaks of standard input, and both variables are
  // listed in one refusal.
  ScriptedTerminal piped;
  piped.input_terminal = false;
  piped.error_terminal = false;
  auto refused = prompt_for_answers(true, piped, chain, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<TemplateRefusal>(refused.error()).message,
            "template two.md: variables are unanswered (first, second) and standard input is not "
            "a terminal, so there is nobody to ask\nnext: answer them with --var NAME=VALUE or an "
            "answers file (--answers FILE), and pass --no-interactive (or set `interactive: "
            "false`) so a variable with a default takes it instead of being asked for.");

  // Input could be read here, but prompts go to standard error, so a redirected error stream is
  // also refused. With `first` given, the wording changes to the singular.
  ScriptedTerminal redirected;
  redirected.error_terminal = false;
  AnswerMap given;
  insert_answer_text(given, "first", "1");
  auto one = prompt_for_answers(true, redirected, chain, given, {});
  ASSERT_FALSE(one);
  EXPECT_TRUE(std::get<TemplateRefusal>(one.error())
                  .message.starts_with("template two.md: a variable is unanswered (second) and "
                                       "standard error, where the prompts are written, is not a "
                                       "terminal, so there is nobody to ask\nnext: answer it "))
      << std::get<TemplateRefusal>(one.error()).message;

  // The first variable's answer is dropped with the unfinished round.
  ScriptedTerminal closing({"a"});
  auto stopped = prompt_for_answers(true, closing, chain, {}, {});
  ASSERT_FALSE(stopped);
  // A terminal that stops midway gives a Failure, unlike the TemplateRefusal returned when there
  // was nobody to ask. std::get throws if the error holds the other kind, so this line checks the
  // kind as well.
  const Failure& failure = std::get<Failure>(stopped.error());
  EXPECT_EQ(failure.kind, "template-prompt");
  EXPECT_EQ(failure.message,
            "the prompt for two.md's variables stopped: end of input\nnext: run it again and "
            "answer every prompt, or pass the answers with --var or --answers and "
            "--no-interactive.");

  ScriptedTerminal broken;
  broken.write_error = "Input/output error";
  auto unwritten = prompt_for_answers(true, broken, chain, {}, {});
  ASSERT_FALSE(unwritten);
  // The first 60 characters end one letter short of the word "error", because the 43 characters
  // before the cause leave room for 17 of its 18.
  EXPECT_EQ(std::get<Failure>(unwritten.error()).message.substr(0, 60),
            "the prompt for two.md's variables stopped: Input/output erro");
}

// `stray` is not declared by the template, so the given answers are refused up front. The empty
// transcript shows that not even the heading was written, although a reply was waiting.
TEST(TemplatePromptTest, AnAnswerErrorIsRefusedBeforeAnythingIsAsked) {
  TemplateFolder folder;
  folder.write("two.md", template_text("  first:\n    description: A\n", "{{ first }}"));
  const TemplateChain chain = chain_from(folder, "two.md");
  ScriptedTerminal terminal({"x"});
  AnswerMap given;
  insert_answer_text(given, "stray", "1");
  auto refused = prompt_for_answers(true, terminal, chain, given, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<TemplateRefusal>(refused.error()).message,
            template_error_message(template_error::UnknownAnswer{{"stray"}}));
  EXPECT_EQ(terminal.transcript, "");
}

}  // namespace
}  // namespace veltrax::core
