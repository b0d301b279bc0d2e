// The engine's checks of answer lines and the texts of their refusals.
#include "veltrax-core/subprocess/envelope.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "platform/quoted.hpp"
#include "veltrax-plugin-api/response.hpp"

namespace veltrax::core::subprocess {
namespace {

using nlohmann::json;

constexpr std::string_view kNotEnvelope =
    "the plugin answered with a line that is not a response envelope: ";
constexpr std::string_view kBothOrNeither =
    "the plugin answered with an envelope carrying both a result and an error, or neither: ";

// The capture holds a lock, so it is handed out on the heap.
std::unique_ptr<StderrCapture> capture_holding(std::string_view text,
                                               std::vector<std::string> secrets = {}) {
  // The secrets are given at construction and the text is put in through edit(), so a test can set
  // up a capture without running a process.
  auto capture = std::make_unique<StderrCapture>(std::move(secrets));
  capture->edit([&](std::string& held) { held = text; });
  return capture;
}

TEST(CheckResponseEnvelope, AcceptsAResultOrPassesThePluginsErrorOn) {
  struct Case {
    std::string_view line;
    std::expected<json, api::SourceError> outcome;
  };
  // A null error counts as no error, an unknown member is ignored, and an array is read by
  // position as id, result, error. The plug-in's own errors come through with their kind and
  // details, such as the 9 seconds to wait.
  const Case cases[] = {
      {R"({"id":"4","result":{},"error":null})"
       "\n",
       json::object()},
      {R"({"id":"4","result":[1],"note":"ignored"})", json::array({1})},
      {R"(["4",{"ok":true},null])", json{{"ok", true}}},
      {R"({"id":"4","error":{"kind":"rate-limited","retry_after_seconds":9,"message":"slow"}})",
       std::unexpected(api::SourceError::rate_limited(9, "slow"))},
      {R"({"id":"4","error":{"kind":"auth","message":"no key"}})",
       std::unexpected(api::SourceError::auth("no key"))},
  };
  // Holds text on purpose: the expected errors do not mention it, so an error the plug-in reports
  // itself is passed on without the captured output.
  auto capture = capture_holding("warming up\n");
  for (const auto& [line, outcome] : cases) {
    EXPECT_EQ(check_response_envelope(*capture, "4", line), outcome) << line;
  }
}

TEST(CheckResponseEnvelope, RefusesWithTheReasonTheQuotedLineAndTheCapture) {
  // 200 and 201 characters: the first is quoted whole, the second cut.
  const std::string line_200 = R"({"id":"4","result":null,"pad":")" + std::string(167, 'x') + "\"}";
  // Everything before the padding is 31 characters and `"}` is 2 more, so 167 `x` make 200 and 168
  // make 201. The null result is what gets both lines refused.
  const std::string line_201 = R"({"id":"4","result":null,"pad":")" + std::string(168, 'x') + "\"}";
  struct Case {
    std::string line;
    std::string captured;
    std::string message;
  };
  const Case cases[] = {
      {" " + line_200 + "\r\n", "", std::string(kBothOrNeither) + platform::quoted_form(line_200)},
      {line_201 + "\n", "",
       std::string(kBothOrNeither) + platform::quoted_form(line_201.substr(0, 200)) +
           " (truncated)"},
      {R"({"id":"4","result":null})", "",
       std::string(kBothOrNeither) + R"("{\"id\":\"4\",\"result\":null}")"},
      {R"({"id":"4","result":1,"error":{"kind":"auth","message":"m"}})", "",
       std::string(kBothOrNeither) +
           R"("{\"id\":\"4\",\"result\":1,\"error\":{\"kind\":\"auth\",\"message\":\"m\"}}")"},
      {R"({"id":4,"result":1})", "",
       std::string(kNotEnvelope) +
           R"(invalid type: integer `4`, expected a string at line 1 column 7: )"
           R"("{\"id\":4,\"result\":1}")"},
      {R"({"id":"3","result":1})", "",
       R"(the plugin answered request "4" with an envelope addressed to "3": )"
       R"("{\"id\":\"3\",\"result\":1}")"},
      {"  {\"result\":1}  \n", "\n  boom\n",
       std::string(kNotEnvelope) +
           R"(missing field `id` at line 1 column 14: "{\"result\":1}"; it wrote: boom)"},
      {"garbage\n", "   \n",
       std::string(kNotEnvelope) + R"(expected value at line 1 column 1: "garbage")"},
      {"\"\xff\"", "",
       std::string(kNotEnvelope) +
           "invalid unicode code point at line 1 column 3: \"\\\"\\u{fffd}\\\"\""},
      {R"({"id":"4","error":{"kind":"sorry","message":"m"}})", "",
       std::string(kNotEnvelope) +
           "unknown variant `sorry`, expected one of `config`, `auth`, `refused`, "
           "`rate-limited`, `unavailable`, `malformed` at line 1 column 33: "
           R"("{\"id\":\"4\",\"error\":{\"kind\":\"sorry\",\"message\":\"m\"}}")"},
  };
  for (const auto& [line, captured, message] : cases) {
    // The capture is a temporary that dies with this statement, so the refusal has to own its text
    // for the checks below.
    auto checked = check_response_envelope(*capture_holding(captured), "4", line);
    ASSERT_FALSE(checked) << line;
    EXPECT_EQ(checked.error().kind, api::SourceErrorKind::malformed) << line;
    EXPECT_EQ(checked.error().message, message) << line;
  }
}

// White space may follow the value; anything else is refused, not skipped.
TEST(CheckResponseEnvelope, RefusesTextAfterTheValue) {
  auto capture = capture_holding("");
  EXPECT_TRUE(check_response_envelope(*capture, "4", "{\"id\":\"4\",\"result\":1} \t\r\n"));
  const auto refused = check_response_envelope(*capture, "4", R"({"id":"4","result":1} x)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, api::SourceErrorKind::malformed);
  // Only the opening is compared, which pins the kind of refusal but not the parser's wording for
  // the stray text.
  EXPECT_TRUE(refused.error().message->starts_with(kNotEnvelope)) << *refused.error().message;
}

TEST(MalformedAnswerError, QuotesTwoHundredCharactersAndCutsTheRest) {
  // Characters, not bytes: "é" is two bytes and one character.
  const std::string exact = std::string(199, 'a') + "é";
  // `exact` is 200 characters but 201 bytes, so counting bytes would cut it; one more character
  // makes 201 and loses exactly the `b`.
  const std::string longer = exact + "b";
  StderrCapture quiet;
  EXPECT_EQ(malformed_answer_error(quiet, "why", " \t" + exact + "\r\n").message,
            "why: \"" + exact + "\"");
  EXPECT_EQ(malformed_answer_error(quiet, "why", longer + "\n").message,
            "why: \"" + exact + "\" (truncated)");
}

// Only the ends are trimmed: the newline between two captured lines stays in the message.
TEST(StderrSuffix, IsEmptyForBlankCaptureAndTrimsAWord) {
  EXPECT_EQ(stderr_suffix(*capture_holding("")), "");
  EXPECT_EQ(stderr_suffix(*capture_holding(" \n\t")), "");
  EXPECT_EQ(stderr_suffix(*capture_holding("oops\n")), "; it wrote: oops");
  EXPECT_EQ(stderr_suffix(*capture_holding("line one\nline two\n")),
            "; it wrote: line one\nline two");
}

TEST(StderrCapture, MasksForwardedCredentialsInEveryMessage) {
  // One secret is the beginning of another. Masking the shorter first would leave `***-long`
  // behind, so the longer one has to be replaced whole.
  auto capture = capture_holding("token sk-123 refused\n", {"", "sk-123", "sk-123-long"});
  EXPECT_EQ(stderr_suffix(*capture), "; it wrote: token *** refused");
  // The line has neither result nor error, yet the wrong address is what gets reported. The id is
  // masked where it is named as well as inside the quoted line.
  auto checked =
      check_response_envelope(*capture, "2", R"({"id":"sk-123-long","secrets":{"KEY":"sk-123"}})");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message,
            R"(the plugin answered request "2" with an envelope addressed to "***": )"
            R"("{\"id\":\"***\",\"secrets\":{\"KEY\":\"***\"}}"; it wrote: token *** refused)");
}

TEST(EnvelopeOutcome, GivesNoneForBothOrNeither) {
  EXPECT_FALSE(envelope_outcome({"1", std::nullopt, std::nullopt}));
  // A JSON null as result counts as no result, so this is the "neither" case and not an answer of
  // null.
  EXPECT_FALSE(envelope_outcome({"1", json(nullptr), std::nullopt}));
  EXPECT_FALSE(envelope_outcome({"1", json(1), api::SourceError::refused("no")}));
  EXPECT_EQ(envelope_outcome({"1", json(1), std::nullopt}), json(1));
}

TEST(OverLongLine, NamesTheLimit) {
  EXPECT_EQ(over_long_line_error(),
            api::SourceError::malformed(
                "the plugin wrote more than 16777216 bytes without ending the line; a response "
                "is one line and this engine will not hold an unbounded one"));
}

// An answer line `{"id":"1","result":[0,…]}` of exactly `values` values,
// member names counted (the envelope, two names, the id and the array are
// five of them).
std::string line_of_values(std::size_t values) {
  std::string line = R"({"id":"1","result":[0)";
  for (std::size_t i = 6; i < values; ++i) line += ",0";
  return line + "]}";
}

// Each limit holds to the value: an answer of exactly the most passes, one
// more fails naming the limit, and a command's answers are counted together
// until the next command starts.
TEST(AnswerBudgetTest, EachLimitHoldsToTheValue) {
  auto capture = capture_holding("");
  const std::string per_answer =
      "the plugin's answer to m holds more than 1,000,000 JSON values, the most this program "
      "builds from one answer";
  const std::string per_command =
      "what this command asks of the plugin is larger than one command may take through a "
      "plug-in: the plugin's answers to this command held more than 2,000,000 JSON values in all "
      "with its answer to m, the most this program builds from one plugin in one command; next: "
      "ask for fewer items in one command";
  // Gives an empty string for an accepted answer and the message otherwise, so each expectation
  // below is one comparison. The budget is passed in because it carries the count from one answer
  // to the next.
  const auto checked = [&](AnswerBudget& budget, std::size_t values) {
    auto answer = check_response_envelope(*capture, "1", line_of_values(values), &budget, "m");
    return answer ? std::string() : answer.error().message.value_or("");
  };
  AnswerBudget budget;
  EXPECT_EQ(checked(budget, 1'000'000), "");
  // Together with the answer before, this would also pass the limit for a command (2,000,001), but
  // the limit for one answer is the one named.
  EXPECT_EQ(checked(budget, 1'000'001), per_answer);
  budget.reset();
  EXPECT_EQ(checked(budget, 1'000'000), "");
  EXPECT_EQ(checked(budget, 1'000'000), "");
  // Two answers of 1,000,000 have used up the 2,000,000 exactly, so even the smallest line, of six
  // values, goes over. After the reset the same line passes.
  EXPECT_EQ(checked(budget, 6), per_command);
  budget.reset();
  EXPECT_EQ(checked(budget, 6), "");

  // The bytes: what a command reads in all.
  AnswerBudget bytes;
  const std::string line = line_of_values(6);
  std::size_t read = 0;
  // take_line() is given only a length, so one 23-byte line stands for the whole volume. The loop
  // stops when less than one more line fits, and so the call after it must be the first to be
  // refused.
  while (read + line.size() <= kMaxCommandAnswerBytes) {
    ASSERT_TRUE(bytes.take_line("m", line.size()) == std::nullopt);
    read += line.size();
  }
  const auto past = bytes.take_line("m", line.size());
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(past->message,
            "what this command asks of the plugin is larger than one command may take through a "
            "plug-in: the plugin's answers to this command came to more than 256 MiB in all with "
            "its answer to m, the most this program reads from one plugin in one command; next: "
            "ask for fewer items in one command");
  EXPECT_TRUE(past->here);
}

}  // namespace
}  // namespace veltrax::core::subprocess
