/*
 * Pins the record that links a rendered item to its template: its JSON text, how it is read back
 * out of item metadata, and the refusal text for entries that are not such a record. The read
 * tests start from one valid record, wrap it in metadata beside an unrelated key, and break one
 * thing at a time. Further tests cover turning a template path into an absolute reference as pure
 * text, building a record from a finished rendering, and wording the error for an item that does
 * not exist.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/template/digest.hpp"
#include "veltrax-core/template/provenance.hpp"

namespace veltrax::core {
namespace {

using nlohmann::json;

// Three different digests, so that two digest fields swapped in writing or reading show up as a
// mismatch.
const std::string kA = sha256_digest("a");
const std::string kB = sha256_digest("b");
const std::string kC = sha256_digest("c");

TemplateProvenance record() {
  return {.template_ = "/t/task.md", .digest = kA, .body_digest = kB, .answers_digest = kC};
}

// The unrelated key makes sure the reader finds its entry by name and leaves other metadata alone.
api::Metadata holding(json entry) {
  return {{"other.key", json(1)}, {"veltrax.template", std::move(entry)}};
}

TEST(ProvenanceTest, ItsJsonFormIsTheFourStringsInOrder) {
  // Compared as text, so the field order is part of the format along with the names.
  EXPECT_EQ(platform::to_compact(record()), R"({"template":"/t/task.md","digest":")" + kA +
                                                R"(","body_digest":")" + kB +
                                                R"(","answers_digest":")" + kC + R"("})");
  EXPECT_EQ(read_provenance(holding(provenance_json(record()))), record());
}

TEST(ProvenanceTest, NoEntryIsNoRecordAndTheArrayFormReadsBack) {
  // Absence is a success holding an empty optional, not an error, so a caller has to tell the two
  // apart.
  EXPECT_EQ(read_provenance({{"other.key", json(1)}}), std::nullopt);
  // The array form carries no names: its four values are taken by position, in the order the
  // object form writes them.
  EXPECT_EQ(read_provenance(holding(json::array({"/t/task.md", kA, kB, kC}))), record());
}

TEST(ProvenanceTest, AnEntryThatIsNotARecordIsMalformedWithTheReadersText) {
  const std::string prefix =
      "its `veltrax.template` entry is not a template reference and three digests: ";
  json extra = provenance_json(record());
  extra["note"] = "x";
  json upper = provenance_json(record());
  // Prefix and length are right here; only the upper case letters make it no digest.
  upper["digest"] = "sha256:E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  json number = provenance_json(record());
  number["template"] = 5;
  json missing = provenance_json(record());
  missing.erase("answers_digest");

  const std::vector<std::pair<json, std::string>> cases{
      {extra,
       "unknown field `note`, expected one of `template`, `digest`, `body_digest`, "
       "`answers_digest`"},
      {upper,
       "\"sha256:E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855\" is not a "
       "digest: `sha256:` and 64 lowercase hex digits"},
      {number, "invalid type: integer `5`, expected a string"},
      {missing, "missing field `answers_digest`"},
      {json(nullptr), "invalid type: null, expected struct TemplateProvenance"},
      {json::array({"/t", kA, kB}),
       "invalid length 3, expected struct TemplateProvenance with 4 elements"},
      {json::array({"/t", kA, kB, kC, kC}), "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& [entry, reason] : cases) {
    const auto read = read_provenance(holding(entry));
    // This tests the outer result. A success holding nullopt would be true here, so a malformed
    // entry cannot pass for a missing one.
    ASSERT_FALSE(read) << entry.dump();
    EXPECT_EQ(read.error(), prefix + reason);
  }
}

// Dropping `.` and doubled slashes leaves the meaning of a path alone, but folding `x/..` would
// not if `x` is a symbolic link, so `..` stays. Exactly two leading slashes are kept, while three
// become one. A byte that is not UTF-8 becomes U+FFFD, which lets the reference be written as
// JSON.
TEST(TemplateReferenceTest, MakesAFilePathAbsoluteWithoutTouchingTheFileSystem) {
  const std::optional<std::string> cwd = "/work/dir";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a.md", "/work/dir/a.md"},
      {"./a.md", "/work/dir/a.md"},
      {"../x/./a.md", "/work/dir/../x/a.md"},
      {"sub//a.md", "/work/dir/sub/a.md"},
      {"/abs/./x/../y.md", "/abs/x/../y.md"},
      {"//net/x.md", "//net/x.md"},
      {"///x.md", "/x.md"},
      {"a\xff.md", "/work/dir/a\xef\xbf\xbd.md"},
  };
  for (const auto& [file, reference] : cases) {
    EXPECT_EQ(template_reference(file, cwd), reference) << file;
  }
  // Without a working directory the path is kept as given.
  EXPECT_EQ(template_reference("rel/./a.md", std::nullopt), "rel/./a.md");
  EXPECT_EQ(template_reference("/abs/./a.md"), "/abs/a.md");
  // Without a second argument the directory depends on where the test runs, so just the leading
  // slash is checked.
  EXPECT_TRUE(template_reference("a.md").starts_with("/"));
}

TEST(ProvenanceOfRenderingTest, DigestsTheBodyAndTheAnswers) {
  const std::map<std::string, json> answers{{"n", json(3.0)}};
  const auto built = provenance_of_rendering("ref: anything \n at all", "body\n", kA, answers);
  ASSERT_TRUE(built);
  // The expected digests come from the same hash functions, so this pins which input lands in
  // which field. The reference is free text and may even hold a line break.
  EXPECT_EQ(*built, (TemplateProvenance{.template_ = "ref: anything \n at all",
                                        .digest = kA,
                                        .body_digest = sha256_digest("body\n"),
                                        .answers_digest = answers_digest(answers)}));

  // An empty body is no problem; the digest is what gets refused, and the error carries the
  // reference, the reason and the field name.
  const auto refused = provenance_of_rendering("/t/a.md", "", "sha256:nope", answers);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            TemplateError(template_error::Malformed{
                "/t/a.md", "\"sha256:nope\" is not a digest: `sha256:` and 64 lowercase hex digits",
                "digest"}));
}

TEST(NoSuchItemErrorTest, NamesTheKindAndTheQualifiedId) {
  EXPECT_EQ(no_such_item_error(api::RenderedItemKind::task, "work", "T-1"),
            EngineError(engine_error::NoSuchTask{"work:T-1"}));
  // The native id `d:1` holds a colon itself and is joined to the source name without escaping,
  // giving `w:d:1`.
  EXPECT_TRUE(no_such_item_error(api::RenderedItemKind::document, "w", "d:1")
                  .text()
                  .starts_with("no document with the id w:d:1\nnext: "));
  EXPECT_TRUE(no_such_item_error(api::RenderedItemKind::project, "w", "p")
                  .text()
                  .starts_with("no project with the id w:p\nnext: "));
}

}  // namespace
}  // namespace veltrax::core
