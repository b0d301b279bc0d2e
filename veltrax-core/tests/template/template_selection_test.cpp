/*
 * Follows the choice of a template from the command line to a loaded chain. A file or loader
 * argument becomes a selection, a loader argument is read as a JSON document naming an entry,
 * search directories and inline templates, and loading the selection gives the templates and one
 * digest over them. The tests pin which problem is reported first, the exact texts, the size
 * limits on both sides of their edge, and that a digest given in the document must match the
 * computed one.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "veltrax-core/template/commands.hpp"
#include "veltrax-core/template/loader.hpp"
#include "veltrax-core/template/selection.hpp"
#include "veltrax-core/tests/template/template_fixture.hpp"

namespace veltrax::core {
namespace {

using template_testing::TemplateFolder;

// Well formed, so it passes the reader's check, but not the digest of the chain loaded below, so
// it also serves as the mismatch.
const std::string kLoaderTestDigest = "sha256:" + std::string(64, 'a');

// `reason` is matched as a prefix, since the JSON case goes on with the parser's own text.
struct LoaderRefusalCase {
  const char* document;
  const char* reason;
};

TEST(TemplateLoaderDocumentTest, RefusesTheFirstProblemInOrder) {
  // Several documents hold two problems at once, which is how the order shows: `reference` is
  // checked before `entry`, then `digest`, then `search_path`. For example, an empty `reference`
  // beside a numeric `entry` is reported for the `reference`. A null is a value of the wrong type,
  // not a missing member.
  const std::vector<LoaderRefusalCase> cases = {
      {"{", "it is not JSON: "},
      {"[]", "its top level is not a JSON object"},
      {R"({"entry": "e"})", "`reference` is missing or empty"},
      {R"({"reference": "", "entry": 1})", "`reference` is missing or empty"},
      {R"({"reference": 7, "entry": 1})", "`reference` is not a string"},
      {R"({"reference": "r", "entry": null})", "`entry` is not a string"},
      {R"({"reference": "r", "entry": "", "digest": 1})", "`entry` is missing or empty"},
      {R"({"reference": "r", "entry": "e", "digest": null, "search_path": 1})",
       "`digest` is not a string"},
      {R"({"reference": "r", "entry": "e", "digest": "SHA256:abc"})",
       "`digest`: \"SHA256:abc\" is not a digest: `sha256:` and 64 lowercase hex digits"},
      {R"({"reference": "r", "entry": "e", "search_path": null})", "`search_path` is not a list"},
      {R"({"reference": "r", "entry": "e", "search_path": ["/a", "rel/dir"]})",
       "`search_path[1]` is \"rel/dir\", which is not an absolute directory"},
      {R"({"reference": "r", "entry": "e", "search_path": [""]})",
       "`search_path[0]` is \"\", which is not an absolute directory"},
      {R"({"reference": "r", "entry": "e", "search_path": [3]})",
       "`search_path[0]` is not a string"},
      {R"({"reference": "r", "entry": "e", "templates": {}})", "`templates` is not a list"},
      {R"({"reference": "r", "entry": "e", "templates": [{"name": "a"}]})",
       "`templates[0]` has no non-empty string `source`; each entry is {\"name\": <name>, "
       "\"source\": <text>}"},
      {R"({"reference": "r", "entry": "e", "templates": ["a"]})",
       "`templates[0]` has no non-empty string `name`; each entry is {\"name\": <name>, "
       "\"source\": <text>}"},
  };
  for (const auto& c : cases) {
    auto read = read_template_loader(c.document);
    ASSERT_FALSE(read) << c.document;
    const auto* refused = read.error().get_if<template_error::LoaderMalformed>();
    ASSERT_NE(refused, nullptr) << c.document;
    EXPECT_TRUE(refused->reason.starts_with(c.reason)) << c.document << "\n" << refused->reason;
  }
  // A source is held to the limit of a template file: at it, it is read.
  const auto with_source = [](std::size_t bytes) {
    // The small template in front puts the large one at index 1, so the message has to give the
    // right position and name.
    return read_template_loader(R"({"reference": "r", "entry": "e", "templates": [)"
                                R"({"name": "ok", "source": "x"}, {"name": "big", "source": ")" +
                                std::string(bytes, 'x') + "\"}]}");
  };
  // The limit is inclusive: 4194304 bytes pass and one more is refused. It holds for each source
  // by itself, as the two sources here already add up to one byte more than the limit.
  ASSERT_TRUE(with_source(kMaxTemplateFileBytes));
  auto too_large = with_source(kMaxTemplateFileBytes + 1);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), TemplateError(template_error::LoaderMalformed{
                                   "`templates[1]` (\"big\"): `source` it holds more than 4194304 "
                                   "bytes, the most a template file may hold"}));
  // A digest one digit short.
  auto short_digest = read_template_loader(R"({"reference": "r", "entry": "e", "digest": ")" +
                                           kLoaderTestDigest.substr(0, 70) + "\"}");
  // The full text has 71 characters, 7 for `sha256:` and 64 digits, so cutting it to 70 leaves 63
  // digits.
  ASSERT_FALSE(short_digest);
  EXPECT_EQ(short_digest.error().kind(), TemplateErrorKind::loader_malformed);
}

TEST(TemplateLoaderDocumentTest, ReadsEveryMemberAndIgnoresOthers) {
  auto read = read_template_loader(R"({"reference": "team/bug", "entry": "bug.md",
    "search_path": ["/srv/a", "/srv/b"],
    "templates": [{"name": "part.md", "source": "P"}, {"name": "x", "source": "X"}],
    "digest": ")" + kLoaderTestDigest +
                                   R"(", "comment": "kept out"})");
  ASSERT_TRUE(read) << template_error_message(read.error());
  // Search directories and templates keep the order of the document, and the unknown `comment`
  // member is passed over without an error.
  EXPECT_EQ(*read, (LoaderDocument{"team/bug",
                                   "bug.md",
                                   {"/srv/a", "/srv/b"},
                                   {{"part.md", "P"}, {"x", "X"}},
                                   kLoaderTestDigest}));
}

TEST(TemplateSelectionTest, PicksTheLoaderOverAFileAndRefusesTwoReadersOfStandardInput) {
  // Neither a file nor a loader is a valid choice, kept as the empty alternative and not as an
  // error.
  EXPECT_EQ(select_template(std::nullopt, {}, std::nullopt, std::nullopt),
            TemplateSelection(std::monostate{}));
  // The last argument is the one for `--answers`. Reading answers from standard input is fine as
  // long as the template does not come from there too.
  EXPECT_EQ(select_template("t.md", {"a", "b"}, std::nullopt, "-"),
            TemplateSelection(TemplateFileSelection{"t.md", {"a", "b"}}));

  // Standard input can be read just once, so the second reader would find it empty.
  auto clash = select_template(std::nullopt, {}, "-", "-");
  ASSERT_FALSE(clash);
  EXPECT_EQ(std::get<TemplateRefusal>(clash.error()).message,
            "--answers - and --template-loader - both read standard input, which holds one "
            "document\nnext: pass one of them as a file.");

  TemplateFolder folder;
  const std::string loader = folder.write("loader.json", R"({"reference": "r", "entry": "e.md"})");
  // The file name is dropped without an error when a loader is given. `-` for the answers causes
  // no clash, since the loader is a file.
  auto selected = select_template("ignored.md", {}, loader, "-");
  ASSERT_TRUE(selected);
  EXPECT_EQ(std::get<LoaderDocument>(*selected).entry, "e.md");
}

TEST(TemplateSelectionTest, NamesTheLoaderArgumentInItsFailures) {
  TemplateFolder folder;
  const std::string bad = folder.write("bad.json", R"({"reference": "r"})");
  // A lone 0xE9 byte is é in Latin-1 but an incomplete sequence in UTF-8. The document also lacks
  // an `entry`, so the encoding has to be checked before the members.
  const std::string latin1 = folder.write("latin1.json", "{\"reference\": \"caf\xE9\"}");
  // Just the path is formed and nothing is written, so opening it fails with the system's own
  // message.
  const std::string missing = folder.path("missing.json");
  // One byte over the limit and nothing but spaces, which is not JSON either, so the result shows
  // that size is judged before the content.
  const std::string huge = folder.write("huge.json", std::string(kMaxLoaderDocumentBytes + 1, ' '));

  struct Case {
    std::string argument;
    std::string kind;
    std::string message;
  };
  // The first three could not be read as text at all and get the `unreadable` kind; the last was
  // read but breaks the document's rules. Its expected text is built with the shared message
  // function, which pins that selection adds just the argument in front.
  const std::vector<Case> cases = {
      {missing, "template-loader-unreadable",
       "--template-loader " + missing +
           ": could not read it: No such file or directory\nnext: name a readable JSON file, or "
           "`-` for standard input."},
      {latin1, "template-loader-unreadable",
       "--template-loader " + latin1 +
           ": could not read it: it is not UTF-8 text\nnext: name a readable JSON file, or `-` "
           "for standard input."},
      {huge, "template-loader-unreadable",
       "--template-loader " + huge +
           ": could not read it: it holds more than 67108864 bytes, the most a template loader "
           "document may hold\nnext: name a readable JSON file, or `-` for standard input."},
      {bad, "template-loader-malformed",
       "--template-loader " + bad + ": " +
           template_error_message(template_error::LoaderMalformed{"`entry` is missing or empty"})},
  };
  for (const Case& c : cases) {
    auto selected = select_template(std::nullopt, {}, c.argument, std::nullopt);
    ASSERT_FALSE(selected) << c.argument;
    const Failure& failure = std::get<Failure>(selected.error());
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.message, c.message);
    // The class is the same for all these kinds, so a caller that looks at it alone treats them
    // alike.
    EXPECT_EQ(failure.failure_class, FailureClass::refused);
  }
}

TEST(TemplateSelectionTest, LoadsALoaderDocumentsChainAndChecksItsDigest) {
  TemplateFolder folder;
  folder.write("dir/part.md", "from the search path");
  // The entry is given inline and includes a part that exists only in the search directory, so
  // loading has to combine both places into one chain.
  const LoaderDocument document{
      "ref", "entry", {folder.dir("dir")}, {{"entry", "{% include 'part.md' %}!"}}, std::nullopt};
  auto chain = load_selected_template(document);
  ASSERT_TRUE(chain) << template_error_message(chain.error());
  ASSERT_EQ(chain->templates.size(), 2u);
  // The entry takes index 0 and the template it includes follows.
  EXPECT_EQ(chain->templates[1].name, "part.md");

  LoaderDocument pinned = document;
  // The digest computed by the first load is pinned into the document, and loading again must
  // arrive at the same value.
  pinned.digest = chain->digest;
  EXPECT_TRUE(load_selected_template(pinned));

  pinned.digest = kLoaderTestDigest;
  auto mismatch = load_selected_template(pinned);
  ASSERT_FALSE(mismatch);
  // The error holds the digest the document asked for first and the computed one second; swapped,
  // the message would mislead whoever has to update the pin.
  EXPECT_EQ(mismatch.error(),
            TemplateError(template_error::LoaderDigest{kLoaderTestDigest, chain->digest}));
}

}  // namespace
}  // namespace veltrax::core
