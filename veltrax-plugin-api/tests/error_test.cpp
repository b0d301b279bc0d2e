/*
 * Checks the one error type that sources answer with, in the forms it takes: a line for people,
 * tagged JSON and a schema. Errors are written by the text and value writers and read back by the
 * matching readers, which must agree except where only the text shows a fault, such as a repeated
 * key. A large table fixes which object and array forms are read and how the others are refused.
 * Other tests cover images already uploaded when a write failed, and null, which stands for no
 * error.
 */
#include "veltrax-plugin-api/error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_schema/builder.hpp"
#include "platform/json_schema/validator.hpp"
#include "platform/json_text.hpp"

namespace veltrax::api {
namespace {

// The refusal for an unknown kind lists the names in this order, so adding or moving a kind
// changes the expected text.
const std::string kAllKinds =
    "one of `config`, `auth`, `refused`, `rate-limited`, `unavailable`, `malformed`";

TEST(SourceError, DisplaysOneLinePerKind) {
  // The retry time is never part of the line. No message gives no colon, while an empty message
  // still gives the colon and the space after it.
  const std::pair<SourceError, std::string> cases[] = {
      {SourceError::config("bad path"), "configuration for this source is invalid: bad path"},
      {SourceError::auth("token expired"), "authentication for this source failed: token expired"},
      {SourceError::refused("no"), "the source refused the request: no"},
      {SourceError::rate_limited(std::nullopt), "the source rate-limited the request"},
      {SourceError::rate_limited(30), "the source rate-limited the request"},
      {SourceError::rate_limited(30, "search limit"),
       "the source rate-limited the request: search limit"},
      {SourceError::rate_limited(std::nullopt, ""), "the source rate-limited the request: "},
      {SourceError::unavailable("down"), "the source could not be reached: down"},
      {SourceError::malformed("odd"),
       "the source returned data this interface cannot represent: odd"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(SourceError, WritesTheTaggedFormInEveryEncoding) {
  EXPECT_EQ(write_source_error(SourceError::auth("token expired")),
            R"({"kind":"auth","message":"token expired"})");
  EXPECT_EQ(write_source_error(SourceError::rate_limited(30, "slow down")),
            R"({"kind":"rate-limited","retry_after_seconds":30,"message":"slow down"})");
  // The two optional parts differ when absent: the retry time is written as null, the message is
  // left out.
  EXPECT_EQ(write_source_error(SourceError::rate_limited(std::nullopt)),
            R"({"kind":"rate-limited","retry_after_seconds":null})");
  EXPECT_EQ(platform::to_indented(SourceError::rate_limited(30, "m")),
            "{\n  \"kind\": \"rate-limited\",\n  \"retry_after_seconds\": 30,\n"
            "  \"message\": \"m\"\n}");
  EXPECT_EQ(platform::to_compact(source_error_to_json(SourceError::refused("m"))),
            R"({"kind":"refused","message":"m"})");
  // As a JSON value the keys come out sorted by name, so `message` precedes `retry_after_seconds`.
  // The direct writers above put the retry time first.
  EXPECT_EQ(platform::to_compact(source_error_to_json(SourceError::rate_limited(30, "m"))),
            R"({"kind":"rate-limited","message":"m","retry_after_seconds":30})");
}

TEST(SourceError, RoundTripsThroughEveryWriterAndReader) {
  // The rate-limited samples have no parts, the time alone and the message alone, so a reader that
  // mixed up the two optional parts would be caught. The first sample needs its quotes, backslash
  // and line feed escaped.
  const SourceError errors[] = {
      SourceError::config("a \"quoted\" \\ path\nsecond line"),
      SourceError::rate_limited(std::nullopt),
      SourceError::rate_limited(7),
      SourceError::rate_limited(std::nullopt, "only a message"),
      SourceError::unavailable(""),
  };
  for (const auto& error : errors) {
    EXPECT_EQ(read_text<SourceError>(write_source_error(error)), error);
    EXPECT_EQ(read_text<SourceError>(platform::to_indented(error)), error);
    EXPECT_EQ(read_value<SourceError>(source_error_to_json(error)), error);
  }
}

// A peer reads only the JSON form, which leaves the uploads out: the
// message says them instead, and an error without any is left as it is.
TEST(SourceError, SaysTheUploadsItLeavesInItsMessageForAPeer) {
  SourceError failed = SourceError::refused("No more issues");
  failed.uploaded = {"a.png", "b.png"};
  // The plain writer drops the list silently, so with_uploads_said has to run before an error is
  // sent to a peer.
  EXPECT_EQ(write_source_error(failed), R"({"kind":"refused","message":"No more issues"})");
  const SourceError said = with_uploads_said(failed);
  EXPECT_EQ(write_source_error(said),
            R"({"kind":"refused","message":"No more issues; the write uploaded these images )"
            R"(before it failed, and no upload can be taken back, so they stay: a.png, b.png"})");
  // The list is emptied once its names are in the message, so passing the result through again
  // would add nothing.
  EXPECT_TRUE(said.uploaded.empty());
  EXPECT_EQ(with_uploads_said(SourceError::refused("no")), SourceError::refused("no"));
}

// One input for both readers. An empty `from_text` means the text reader must do as the value
// reader does. When it is set, the text is refused with that message whatever the value reader
// returns.
struct Case {
  std::string input;
  std::optional<SourceError> read;  // when the read succeeds
  std::string refusal;              // both modes, the text's position left out
  std::string from_text = {};       // when text differs
};

TEST(SourceError, ReadsTheObjectAndArrayForms) {
  // In the array form the kind comes first and is not counted in the lengths reported:
  // ["unavailable"] has length 0 and ["config","a","b"] has length 2. A rate-limited array needs
  // its retry time, if only as null, but may leave off the message. Objects may leave out both.
  // Members that do not belong to the kind are skipped, such as a retry time on `config`.
  const Case cases[] = {
      {R"({"message":"m","kind":"refused"})", SourceError::refused("m"), ""},
      {R"({"kind":"refused","message":"m","detail":{"x":1}})", SourceError::refused("m"), ""},
      {R"({"kind":"rate-limited"})", SourceError::rate_limited(std::nullopt), ""},
      {R"({"kind":"rate-limited","retry_after_seconds":null,"message":null})",
       SourceError::rate_limited(std::nullopt), ""},
      {R"({"kind":"config","message":"x","retry_after_seconds":5})", SourceError::config("x"), ""},
      {R"(["unavailable","down"])", SourceError::unavailable("down"), ""},
      {R"(["rate-limited",null])", SourceError::rate_limited(std::nullopt), ""},
      {R"(["rate-limited",30,"m"])", SourceError::rate_limited(30, "m"), ""},
      {R"({"kind":"rate-limited","retry_after_seconds":-1})",
       {},
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"rate-limited","retry_after_seconds":1.5})",
       {},
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"auth"})", {}, "missing field `message`"},
      {R"({"message":"x"})", {}, "missing field `kind`"},
      {R"([])", {}, "missing field `kind`"},
      {R"({"kind":"timeout","message":"x"})",
       {},
       "unknown variant `timeout`, expected " + kAllKinds},
      {R"({"kind":"Auth","message":"m"})", {}, "unknown variant `Auth`, expected " + kAllKinds},
      {R"({"kind":5,"message":"m"})", {}, "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"auth","message":7})", {}, "invalid type: integer `7`, expected a string"},
      {R"(["unavailable"])",
       {},
       "invalid length 0, expected struct variant SourceError::Unavailable with 1 element"},
      {R"(["rate-limited"])",
       {},
       "invalid length 0, expected struct variant SourceError::RateLimited with 2 elements"},
      {R"(["config","a","b"])", {}, "invalid length 2, expected 1 element in sequence"},
      {R"(["rate-limited",1,"a","b"])", {}, "invalid length 3, expected 2 elements in sequence"},
      {R"("config")",
       {},
       "invalid type: string \"config\", expected internally tagged enum SourceError"},
      {R"(5)", {}, "invalid type: integer `5`, expected internally tagged enum SourceError"},
      {R"({"kind":"refused","kind":"auth","message":"m"})", SourceError::auth("m"), "",
       "duplicate field `kind`"},
      {R"({"kind":"refused","message":"a","message":"b"})", SourceError::refused("b"), "",
       "duplicate field `message`"},
  };
  for (const auto& c : cases) {
    // When a key is repeated, the parsed value keeps the last one, so `refused` followed by `auth`
    // reads as `auth` here.
    auto from_value = read_value<SourceError>(*platform::parse_json(c.input));
    auto from_text = read_text<SourceError>(c.input);
    if (c.read) {
      EXPECT_EQ(from_value, *c.read) << c.input;
    } else {
      // Asserted, because asking a successful result for its error is undefined. A failure here
      // ends the whole test, and later cases do not run.
      ASSERT_FALSE(from_value.has_value()) << c.input;
      EXPECT_EQ(from_value.error().message, c.refusal) << c.input;
    }
    // For a repeated `kind`, `refusal` is empty and `from_text` is set: the value must read, and
    // the text must be refused.
    const std::string text_refusal = c.from_text.empty() ? c.refusal : c.from_text;
    if (text_refusal.empty()) {
      EXPECT_EQ(from_text, *c.read) << c.input;
    } else {
      ASSERT_FALSE(from_text.has_value()) << c.input;
      // The text reader adds a position to the same message. The column is left open, so the table
      // need not state it.
      EXPECT_TRUE(from_text.error().message.starts_with(text_refusal + " at line 1 column "))
          << c.input << ": " << from_text.error().message;
    }
  }
}

TEST(SourceError, PublishesTheSchemaOfWhatIsRead) {
  const auto schema = platform::json_schema::root_schema(source_error_schema());
  ASSERT_EQ(schema["oneOf"].size(), 6u);
  // The alternatives follow the order of kAllKinds, which puts rate-limited at index 3.
  const auto& rate = schema["oneOf"][3];
  EXPECT_EQ(rate["properties"]["kind"],
            (nlohmann::json{{"type", "string"}, {"const", "rate-limited"}}));
  // Only the kind is required, in step with the reader, which accepts {"kind":"rate-limited"}.
  // Index 0, checked below, needs its message as well.
  EXPECT_EQ(rate["required"], nlohmann::json::array({"kind"}));
  EXPECT_EQ(rate["properties"]["retry_after_seconds"]["type"],
            nlohmann::json::array({"integer", "null"}));
  EXPECT_EQ(schema["oneOf"][0]["required"], nlohmann::json::array({"kind", "message"}));
  EXPECT_EQ(schema["oneOf"][0]["properties"]["message"]["description"],
            "What is wrong, in a form a user can act on.");
  EXPECT_TRUE(
      schema["description"].get<std::string>().starts_with("Why a source could not answer."));
}

TEST(SourceError, NullIsNoError) {
  // Success with nothing inside means there was no error to report, which differs from a failed
  // read. White space around the null is allowed.
  EXPECT_EQ(read_source_error(" null ").value(), std::nullopt);
  EXPECT_EQ(read_comments_error(nullptr).value(), std::nullopt);
  EXPECT_EQ(read_source_error(R"({"kind":"auth","message":"m"})").value(), SourceError::auth("m"));
  auto refused = read_source_error(R"({"kind":"auth","message":"m"} x)");
  ASSERT_FALSE(refused.has_value());
  // The object takes 29 characters and the space is the 30th, so the stray x stands at column 31.
  EXPECT_EQ(refused.error().message, "trailing characters at line 1 column 31");
}

}  // namespace
}  // namespace veltrax::api
