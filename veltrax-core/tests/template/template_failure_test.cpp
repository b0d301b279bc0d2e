/*
 * Pins the wording of template errors and the way they are sorted into outcomes. A TemplateError
 * is turned into a kind word and a message, and then either into a TemplateRefusal, when the
 * answers are at fault, or into a Failure that keeps the kind. Engine errors go through
 * template_failure, which unpacks a template error held inside and otherwise sorts by the engine
 * error itself. The messages are compared whole, so a change of wording in the library has to be
 * matched here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-core/template/failure.hpp"
#include "veltrax-core/template/outcome.hpp"

namespace veltrax::core {
namespace {

namespace te = template_error;
namespace ee = engine_error;

// One error with the exact kind word and the exact message expected for it, the `next:` line
// included.
struct MessageCase {
  TemplateError error;
  std::string_view kind;
  std::string message;
};

// The table covers the branches inside a message as well as the variants, which is why several
// variants appear more than once.
TEST(TemplateFailureTest, EachVariantHasItsKindWordAndMessage) {
  const std::vector<MessageCase> cases{
      {te::NotFound{"base.md", {}, std::nullopt}, "template-not-found",
       "template \"base.md\" was not found\nnext: give the directory holding it as a search "
       "path, or register it by name."},
      // A file named by its path is found by no search path or name.
      {te::NotFound{"t/none.md", {}, std::nullopt, true}, "template-not-found",
       "template \"t/none.md\" was not found: no file is at that path\nnext: correct the path, "
       "or create the template file there."},
      {te::NotFound{"say \"hi\".md", {"/a", "/b"}, "entry.md"}, "template-not-found",
       "template \"say \\\"hi\\\".md\" was not found (named by entry.md)\nnext: it was looked "
       "for in /a, /b; add the directory holding it as a search path."},
      {te::Unreadable{"a.md", "permission denied"}, "template-unreadable",
       "template a.md could not be read: permission denied\nnext: name a readable file, or give "
       "it the permissions this process reads with."},
      {te::SearchPath{"/nope", "no such directory"}, "template-search-path",
       "search path /nope cannot be searched: no such directory\nnext: give a directory that "
       "exists, or leave it out of the search path."},
      {te::Malformed{"a.md", "is not a mapping", "variables.due.type"}, "template-malformed",
       "template a.md: front matter key `variables.due.type` is not a mapping\nnext: correct "
       "that file; a template's front matter is described in the README under \"Task "
       "templates\"."},
      {te::Malformed{"a.md", "is not UTF-8", std::nullopt}, "template-malformed",
       "template a.md: is not UTF-8\nnext: correct that file; a template's front matter is "
       "described in the README under \"Task templates\"."},
      {te::ChainConflict{"tags", ChainAttribute::items, "string", "a.md", "object", "b.md"},
       "template-chain-conflict",
       "template variable \"tags\" is declared with items string in a.md and with items object "
       "in b.md; a redeclaration may change `description`, `default` and `required`, never "
       "`type` or `items`\nnext: declare it with the same items in both files, or rename one of "
       "them."},
      {te::AnswersMalformed{"its top level is not a mapping from variable name to value"},
       "template-answers-malformed",
       "the answers document is refused: its top level is not a mapping from variable name to "
       "value\nnext: write the answers as a YAML mapping from variable name to value."},
      {te::UnknownAnswer{{"colour"}}, "template-unknown-answer",
       "an answer names no variable the template declares: colour\nnext: remove that answer, or "
       "declare it in the template's front matter — `veltrax template variables` lists what it "
       "declares."},
      {te::UnknownAnswer{{"colour", "size"}}, "template-unknown-answer",
       "answers name no variable the template declares: colour, size\nnext: remove those "
       "answers, or declare them in the template's front matter — `veltrax template variables` "
       "lists what it declares."},
      {te::MistypedAnswer{"count", "an integer", "expected an integer, got the number 3.0",
                          VariableType::integer},
       "template-mistyped-answer",
       "the answer to \"count\" is not an integer: expected an integer, got the number "
       "3.0\nnext: give count a value of type integer."},
      {te::MissingRequired{{"due"}}, "template-missing-required",
       "a required variable is unanswered: due\nnext: answer it with --var NAME=VALUE or in an "
       "answers file (--answers FILE), or run interactively to be asked."},
      {te::MissingRequired{{"due", "owner"}}, "template-missing-required",
       "required variables are unanswered: due, owner\nnext: answer each with --var NAME=VALUE "
       "or in an answers file (--answers FILE), or run interactively to be asked."},
      {te::Render{"boom", std::nullopt, std::nullopt, std::nullopt}, "template-render",
       "template ?: boom\nnext: correct the template at that line."},
      {te::Render{"'due' is undefined", 7, "task.md", "due"}, "template-render",
       "template task.md line 7: 'due' is undefined\nnext: declare due in the front matter of a "
       "file in the chain, or set it in the template before it is used."},
      {te::LoaderMalformed{"its top level is not a JSON object"}, "template-loader-malformed",
       "the template loader document is refused: its top level is not a JSON object\nnext: "
       "supply a JSON object with a non-empty string `reference`, a non-empty string `entry`, an "
       "optional `search_path` of absolute directories, optional `templates` of {\"name\", "
       "\"source\"} string pairs and an optional string `digest`."},
      {te::LoaderDigest{"sha256:aa", "sha256:bb"}, "template-loader-digest",
       "the template loader document states the digest sha256:aa, and the chain it names "
       "computes sha256:bb\nnext: state the digest of the chain the document names — `veltrax "
       "template variables --template-loader` reports it — or leave `digest` out."},
  };
  // Both functions are checked on the same error, so the word and the message cannot drift apart
  // by variant.
  for (const auto& c : cases) {
    EXPECT_EQ(template_kind_word(c.error), c.kind);
    EXPECT_EQ(template_error_message(c.error), c.message);
  }
}

// Splits the variants by who can put them right: errors in the answers become a TemplateRefusal,
// while an error in the loader document becomes a Failure.
TEST(TemplateFailureTest, TheAnswerErrorsAreRefusedAndTheOthersFail) {
  const TemplateError answer = te::UnknownAnswer{{"colour"}};
  // The refusal carries the same message text as template_error_message gives, with no kind beside
  // it.
  EXPECT_EQ(outcome_from_template_error(answer),
            TemplateOutcome(TemplateRefusal{template_error_message(answer)}));
  // The fields are left nearly bare, even a default MistypedAnswer, because the variant alone
  // decides the outcome. The kind word is streamed to tell which one went wrong.
  for (const TemplateError& refused :
       {TemplateError(te::AnswersMalformed{"x"}), TemplateError(te::MistypedAnswer{}),
        TemplateError(te::MissingRequired{{"a"}})}) {
    EXPECT_TRUE(std::holds_alternative<TemplateRefusal>(outcome_from_template_error(refused)))
        << template_kind_word(refused);
  }

  const TemplateError other = te::LoaderDigest{"sha256:aa", "sha256:bb"};
  // The class here is `refused`, yet the outcome is still a Failure: FailureClass::refused and
  // TemplateRefusal are different things and must not be mixed up. The source and the retry delay
  // stay empty for a template error.
  const Failure expected{.failure_class = FailureClass::refused,
                         .kind = "template-loader-digest",
                         .source = std::nullopt,
                         .message = template_error_message(other),
                         .retry_after_seconds = std::nullopt};
  // The outcome is the same Failure wrapped in the variant, so the two functions have to agree
  // field by field.
  EXPECT_EQ(failure_from_template_error(other), expected);
  EXPECT_EQ(outcome_from_template_error(other), TemplateOutcome(expected));
}

// The same split as above, but entered with an EngineError, which may hold a TemplateError or
// stand for a problem of its own.
TEST(TemplateFailureTest, ARegenerationRefusesMissingAndAnswerErrorsAndFailsTheRest) {
  // MissingAnswers is an engine error with no TemplateError inside, so its refusal is worded by
  // its own text() and not by template_error_message.
  const EngineError missing = ee::MissingAnswers{"work:T-1", {"due"}, "the note"};
  EXPECT_EQ(template_failure(missing), TemplateOutcome(TemplateRefusal{missing.text()}));

  const TemplateError mistyped =
      te::MistypedAnswer{"n", "an integer", "expected an integer, got null", VariableType::integer};
  // The wrapper leaves no mark: the refusal has the message of the inner error, as if it had come
  // straight from the template.
  EXPECT_EQ(template_failure(ee::Template{mistyped}),
            TemplateOutcome(TemplateRefusal{template_error_message(mistyped)}));

  // A render error found through the engine is no answer error, so it must come out as a Failure
  // that still has the template's kind and message.
  const EngineError render = ee::Template{te::Render{"boom", 2, "a.md", std::nullopt}};
  const auto failed = template_failure(render);
  // An ASSERT, because std::get below would throw on the other alternative.
  ASSERT_TRUE(std::holds_alternative<Failure>(failed));
  EXPECT_EQ(std::get<Failure>(failed).kind, "template-render");
  EXPECT_EQ(std::get<Failure>(failed).message,
            "template a.md line 2: boom\nnext: correct the "
            "template at that line.");

  // Neither missing answers nor a template error, so template_failure hands it on to
  // failure_from_engine_error unchanged.
  const EngineError gone = ee::NoSuchTask{"work:T-1"};
  EXPECT_EQ(template_failure(gone), TemplateOutcome(failure_from_engine_error(gone)));
}

// These words end up inside messages, such as `got the number 3.0` above, so a value has to be
// recognisable by its type.
TEST(TemplateFailureTest, DescribeValueWordsEachKindOfValue) {
  using nlohmann::json;
  // An integer and a float of equal value stay apart: 3 reads `the number 3`, 3.0 reads `the
  // number 3.0`. Strings are quoted and escaped, so a line break shows as a backslash and n and
  // the message stays on one line. Lists and mappings are named without their contents.
  const std::vector<std::pair<json, std::string>> cases{
      {json(true), "the boolean true"},
      {json(false), "the boolean false"},
      {json(3), "the number 3"},
      {json(-4), "the number -4"},
      {json(3.0), "the number 3.0"},
      {json(1e100), "the number 1e100"},
      {json("yes"), "the string \"yes\""},
      {json("a\"b\n"), "the string \"a\\\"b\\n\""},
      {json::array({1}), "a list"},
      {json::object(), "a mapping"},
      {json(nullptr), "null"},
  };
  // The expected text is the second member of the pair; the order in the pair matters to the
  // structured binding.
  for (const auto& [value, words] : cases) EXPECT_EQ(describe_value(value), words);
}

}  // namespace
}  // namespace veltrax::core
