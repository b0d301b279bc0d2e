/*
 * Checks the texts and tokens that let a paged read be resumed. Filters and narrowings are printed
 * as canonical text, that text is hashed with the verb and the sources into a fingerprint, and a
 * page token carries a fingerprint together with the place each stream stopped at. The token tests
 * write JSON by hand, hex-encode it and compare it with what the encoder writes or feed it to the
 * decoder. The last test goes one layer up, where a decoded token is held against the stream
 * kinds, fingerprint and configured sources of the read that wants to resume it.
 */
#include <gtest/gtest.h>

#include "platform/hex.hpp"
#include "veltrax-core/engine/token.hpp"

namespace veltrax::core {
namespace {

using api::StreamKind;

api::SourceName name(std::string_view text) {
  return api::SourceName::create(text).value();
}

api::StreamState state(std::string_view source, StreamKind kind,
                       std::optional<std::string> cursor = std::nullopt, std::uint32_t skip = 0) {
  api::StreamState s{name(source), kind, std::nullopt, skip};
  if (cursor) s.cursor = api::Cursor{*cursor};
  return s;
}

// Wraps hand-written JSON in the token's outer hex layer, so that a refusal case gets past the hex
// check and is judged on its JSON.
std::string token_of(std::string_view json) {
  return platform::hex_encode(json);
}

TEST(EngineReadsFingerprint, Fnv1aOfKnownTexts) {
  // With no byte to fold in, 64-bit FNV-1a is just its offset basis. For "a" the basis is xored
  // with 0x61 and multiplied once by the FNV prime, so the two lines together pin both constants
  // and the order of the steps.
  EXPECT_EQ(fnv1a_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a_hex("a"), "af63dc4c8601ec8c");
}

TEST(EngineReadsFingerprint, CanonicalTexts) {
  Filters filters;
  filters.text = api::TextQuery{"fix \"it\"", api::TextFields::title_or_content};
  filters.labels.all_of = {"bug"};
  filters.statuses = {api::StatusCategory::in_progress};
  // The exact spelling matters, down to spaces and escaped quotes: this text goes into the
  // fingerprint, and a token whose fingerprint differs is refused as coming from a different
  // query.
  EXPECT_EQ(
      canonical_text(filters),
      "Filters { text: Some(TextQuery { terms: \"fix \\\"it\\\"\", fields: TitleOrContent }), "
      "labels: LabelFilter { any_of: [], all_of: [\"bug\"], none_of: [] }, statuses: "
      "[InProgress] }");

  TaskNarrowing task;
  task.project.value = ProjectNarrowing::Qualified{GlobalId{"work", "P-1"}};
  task.priorities = {api::Priority::high};
  // The task narrowing prints as a tuple by position, so parts that are not set still hold their
  // place, an absent value as None and an empty list as [].
  EXPECT_EQ(canonical_text(task, {GlobalId{"home", "H"}}),
            "(Filters { text: None, labels: LabelFilter { any_of: [], all_of: [], none_of: [] }, "
            "statuses: [] }, Qualified(GlobalId { source: SourceName(\"work\"), native: "
            "NativeId(\"P-1\") }), [High], None, [], None, [GlobalId { source: "
            "SourceName(\"home\"), native: NativeId(\"H\") }])");

  DocumentNarrowing document;
  // A project given by its native id alone prints as Native, not Qualified, so it cannot share a
  // text with the same id tied to a source.
  document.project.value = ProjectNarrowing::Native{"x"};
  EXPECT_EQ(canonical_text(document),
            "(DocumentFilters { text: None, labels: LabelFilter { any_of: [], all_of: [], "
            "none_of: [] } }, Native(NativeId(\"x\")))");
  EXPECT_EQ(canonical_dependency_text(api::ItemKind::project, "P", api::Direction::depended_on_by),
            "(Project, NativeId(\"P\"), DependedOnBy)");
}

TEST(EngineReadsFingerprint, NamesVerbAndNarrowing) {
  std::vector<std::string> sources{"work", "home"};
  // The hashed text is the verb, the quoted source list and the narrowing, joined by bars.
  EXPECT_EQ(query_fingerprint(kLabelListVerb, sources, kNoNarrowingText),
            fnv1a_hex("label-list|[\"work\", \"home\"]|()"));
  std::vector<std::string> reversed{"home", "work"};
  // Sources are hashed in the order given, so the same two sources swapped count as another query.
  // The labels below are not sorted either.
  EXPECT_NE(query_fingerprint(kLabelListVerb, sources, kNoNarrowingText),
            query_fingerprint(kLabelListVerb, reversed, kNoNarrowingText));
  Filters a, b;
  a.labels.all_of = {"x", "y"};
  b.labels.all_of = {"y", "x"};
  EXPECT_NE(canonical_text(a), canonical_text(b));
}

TEST(EngineReadsToken, WritesCompactJsonAsLowerHex) {
  // Stream "a" has no cursor and a skip of 0, and both keys are left out of its JSON, while "b"
  // has both and writes them.
  std::string token =
      encode_page_token("0123456789abcdef", api::Owed{name("b"), StreamKind::items},
                        {state("a", StreamKind::items), state("b", StreamKind::items, "c2", 3)});
  EXPECT_EQ(token, token_of(R"({"query":"0123456789abcdef","owed":{"source":"b","stream":"items"},)"
                            R"("streams":[{"source":"a","stream":"items"},)"
                            R"({"source":"b","stream":"items","cursor":"c2","skip":3}]})"));
  auto back = decode_page_token(token);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->owed, (api::Owed{name("b"), StreamKind::items}));
  EXPECT_EQ(back->streams.size(), 2u);
  EXPECT_EQ(back->streams[1], state("b", StreamKind::items, "c2", 3));
}

TEST(EngineReadsToken, UpperCaseHexReadsLikeLowerCase) {
  std::string token = encode_page_token("f", std::nullopt, {state("a", StreamKind::tasks)});
  std::string upper = token;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(decode_page_token(upper), decode_page_token(token));
}

TEST(EngineReadsToken, RefusesWhatItDoesNotWrite) {
  const std::string prefix = "that is not a page token this engine writes: ";
  struct Case {
    std::string token;
    std::string message;  // empty: only the prefix is checked
  };
  // "abc" has an odd number of digits, and "ff" is good hex for a byte that is not valid UTF-8,
  // yet both get the hex message. The empty token is zero bytes of hex and fails later, as JSON.
  // The rest are refused for unknown keys, a repeated key, a stream given as an array, a bad
  // source or stream name, and a skip of 4294967296, one more than 32 bits hold.
  std::vector<Case> cases = {
      {"abc", prefix + "it is not even hex"},
      {"7g", prefix + "it is not even hex"},
      {"7b 7d", prefix + "it is not even hex"},
      {"ff", prefix + "it is not even hex"},
      {"", ""},
      {token_of(R"({"query":"q","streams":[]})"), prefix + "it resumes nothing"},
      {token_of(R"({"query":"q","streams":[],"extra":1})"), ""},
      {token_of(R"({"query":"q","owed":{"source":"a","stream":"items","x":1},"streams":[]})"), ""},
      {token_of(R"({"query":"q","streams":[{"source":"a","stream":"items","x":1}]})"), ""},
      {token_of(R"({"query":"q","streams":[["a","items"]]})"), ""},
      {token_of(R"({"query":"q","streams":[{"source":"A","stream":"items"}]})"), ""},
      {token_of(R"({"query":"q","streams":[{"source":"a","stream":"rows"}]})"), ""},
      {token_of(R"({"query":"q","streams":[{"source":"a","stream":"items","skip":4294967296}]})"),
       ""},
      {token_of(R"({"query":"q","query":"q","streams":[{"source":"a","stream":"items"}]})"), ""},
  };
  for (const Case& c : cases) {
    auto decoded = decode_page_token(c.token);
    ASSERT_FALSE(decoded.has_value()) << c.token;
    EXPECT_EQ(decoded.error().kind, api::SourceErrorKind::malformed);
    const std::string& message = decoded.error().message.value();
    // These cases leave the detail after the prefix open. They only require that there is some,
    // and that the token was not turned away at the hex layer.
    if (c.message.empty()) {
      EXPECT_TRUE(message.starts_with(prefix)) << message;
      EXPECT_GT(message.size(), prefix.size()) << message;
      EXPECT_NE(message, prefix + "it is not even hex");
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

// A token may also be an array read by position: query, owed, streams. A null owed or cursor reads
// as absent and a missing skip as 0, but each stream must still be an object.
TEST(EngineReadsToken, ArrayFormAndNullOwedRead) {
  auto decoded =
      decode_page_token(token_of(R"(["q",null,[{"source":"a","stream":"items","cursor":null}]])"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message.value();
  EXPECT_EQ(decoded->owed, std::nullopt);
  EXPECT_EQ(decoded->streams[0], state("a", StreamKind::items));
}

// A configuration of `a` (page size 5), `b` (page size 0 declared: 1) and
// the broken `c`.
std::optional<ConfiguredPageSize> lookup(std::string_view source) {
  if (source == "a") return ConfiguredPageSize{5};
  if (source == "b") return ConfiguredPageSize{1};
  // The outer optional says the source is configured and the inner one that its page size is
  // known. Here only the inner one is empty, which differs from the unknown source below.
  if (source == "c") return ConfiguredPageSize{std::nullopt};
  return std::nullopt;
}

TEST(EngineReadsToken, ChecksAgainstTheResumingRead) {
  const std::vector<StreamKind> items{StreamKind::items};
  const std::vector<StreamKind> tasks{StreamKind::tasks};
  struct Case {
    std::optional<api::Owed> owed;
    std::vector<api::StreamState> streams;
    std::vector<StreamKind> kinds;
    std::string fingerprint;
    std::string refusal;  // empty: accepted
  };
  // A skip must be below the page size: 4 passes for "a" and 5 is refused, since a page of 5 has
  // no row left after 5. For "c" no size is known, so even 99 passes.
  std::vector<Case> cases = {
      {std::nullopt, {state("a", StreamKind::items, "x", 4)}, items, "fp", ""},
      {std::nullopt, {state("c", StreamKind::items, "x", 99)}, items, "fp", ""},
      {std::nullopt,
       {state("a", StreamKind::items)},
       items,
       "other",
       "this page token was written by a different query — resume the walk it came from, or "
       "drop --page to start this one from the beginning"},
      {std::nullopt,
       {state("a", StreamKind::tasks), state("a", StreamKind::projects)},
       tasks,
       "fp",
       "this page token resumes the project half of a search, which this command does not read "
       "— it was written by a different query"},
      {std::nullopt,
       {state("gone", StreamKind::items)},
       items,
       "fp",
       "this page token resumes a source called \"gone\", which this configuration does not have"},
      {std::nullopt,
       {state("a", StreamKind::items, "x", 5)},
       items,
       "fp",
       "this page token resumes 5 rows into a page of source \"a\", which serves at most 5"},
      {std::nullopt,
       {state("a", StreamKind::items, "x"), state("a", StreamKind::items, "y")},
       items,
       "fp",
       "this page token gives source \"a\" two places to resume from"},
      {api::Owed{name("b"), StreamKind::items},
       {state("a", StreamKind::items)},
       items,
       "fp",
       "this page token owes the next row to a stream it does not resume, \"b\"'s a "
       "single-entity listing"},
  };
  for (const Case& c : cases) {
    // Each token is written with "fp", so a case tests the query check only by naming another
    // fingerprint.
    std::string token = encode_page_token("fp", c.owed, c.streams);
    auto checked = check_page_token(token, c.kinds, c.fingerprint, lookup);
    if (c.refusal.empty()) {
      ASSERT_TRUE(checked.has_value()) << checked.error();
      EXPECT_EQ((*checked)->streams, c.streams);
    } else {
      ASSERT_FALSE(checked.has_value()) << c.refusal;
      EXPECT_EQ(checked.error(), c.refusal);
    }
  }
  // Having no token is a success that holds nothing, which is how a read from the beginning looks
  // to the caller.
  auto none = check_page_token(std::nullopt, items, "fp", lookup);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
}

}  // namespace
}  // namespace veltrax::core
