/*
 * Checks how a template and the files its tags name are loaded into one chain, and what is then
 * done with that chain. Loading follows names written literally in tags, against a loader's search
 * directories or registered texts; names that come from expressions are resolved later, when the
 * chain is settled with answers. Reporting variables, computing the digest and rendering build on
 * the resulting list of files, so its content and order are compared exactly. Failures are
 * compared as whole error values where possible, including the file name and line they point to.
 * The last test resolves answers against declarations alone, without any file.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-core/template/chain.hpp"
#include "veltrax-core/tests/template/template_fixture.hpp"

namespace veltrax::core {
namespace {

using nlohmann::json;
using template_testing::template_text;
using template_testing::TemplateFolder;

// Lists the names in the order the chain holds them, so comparing the result checks the order as
// well as the members.
std::vector<std::string> chain_names(const TemplateChain& chain) {
  std::vector<std::string> names;
  for (const LoadedTemplate& file : chain.templates) names.push_back(file.name);
  return names;
}

std::vector<std::string> variable_names(const std::vector<TemplateVariable>& variables) {
  std::vector<std::string> names;
  for (const TemplateVariable& variable : variables) names.push_back(variable.name);
  return names;
}

// Builds a loader that searches the given directories. A missing directory raises nothing here; it
// is reported when a load uses the loader.
TemplateLoader searching(const std::vector<std::string>& directories) {
  TemplateLoader loader;
  for (const std::string& directory : directories) add_search_directory(loader, directory);
  return loader;
}

TEST(TemplateChainTest, FindsASiblingOnlyWithItsFolderOnTheSearchPath) {
  TemplateFolder folder;
  const std::string entry = folder.write("t/entry.md", "{% include 'part.md' %}");
  folder.write("t/part.md", "part");

  // Loading by path does not put the entry's own folder on the search path. With an empty loader
  // the sibling is not found, and the error carries the name asked for, an empty list of searched
  // folders and the file whose tag asked.
  auto alone = load_template_file({}, entry);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(),
            TemplateError(template_error::NotFound{"part.md", {}, std::string("entry.md")}));

  // The entry is known by its bare file name even though it was given as a path. It also comes
  // first in the list, and its references hold the names its tags gave.
  auto chain = load_template_file(searching({folder.dir("t")}), entry);
  ASSERT_TRUE(chain) << template_error_message(chain.error());
  EXPECT_EQ(chain->entry, "entry.md");
  EXPECT_EQ(chain_names(*chain), (std::vector<std::string>{"entry.md", "part.md"}));
  EXPECT_EQ(chain->templates[0].references, std::vector<std::string>{"part.md"});
}

TEST(TemplateChainTest, RefusesWhatCannotBeLoadedFromAPath) {
  TemplateFolder folder;
  const std::string entry = folder.write("entry.md", "fine");
  // The byte E9 opens a three-byte sequence in UTF-8 and nothing follows it, so the text is
  // invalid.
  const std::string latin1 = folder.write("latin1.md", "caf\xE9");

  // The search path is checked before the file is read.
  auto bad_path = load_template_file(searching({folder.path("missing")}), entry);
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().kind(), TemplateErrorKind::search_path);

  // An entry that is missing at its path is named by the whole path and has the last member of the
  // error set, which the two not-found errors for searched names leave at its default.
  auto missing = load_template_file({}, folder.path("none.md"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), TemplateError(template_error::NotFound{
                                 folder.path("none.md"), {}, std::nullopt, true}));

  auto directory = load_template_file({}, folder.dir());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(),
            TemplateError(template_error::Unreadable{folder.dir(), "Is a directory"}));

  // This error names the file by its full path, while a body that does not parse is reported under
  // the bare file name, as a later test shows.
  auto not_utf8 = load_template_file({}, latin1);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(),
            TemplateError(template_error::Malformed{latin1, "it is not UTF-8 text", std::nullopt}));

  // Looked up by name, the error lists the folders searched and has no asking file, because no tag
  // was involved.
  auto unnamed = load_named_template(searching({folder.dir()}), "none.md");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error(),
            TemplateError(template_error::NotFound{"none.md", {folder.dir()}, std::nullopt}));
}

// A template file is read no further than the most it may hold: the entry
// by its path, and a file a tag names on the search path, each refused
// naming it and the limit one byte past it.
TEST(TemplateChainTest, RefusesATemplateFileLargerThanTheLimit) {
  TemplateFolder folder;
  // The limit is 4 × 1024 × 1024 = 4194304 bytes and is itself allowed; one more byte is refused.
  const std::string at_limit = folder.write("t/limit.md", std::string(kMaxTemplateFileBytes, 'a'));
  const std::string past = folder.write("t/past.md", std::string(kMaxTemplateFileBytes + 1, 'a'));
  const std::string includer = folder.write("t/includer.md", "{% include 'past.md' %}");
  const TemplateLoader loader = searching({folder.dir("t")});

  auto whole = load_template_file(loader, at_limit);
  ASSERT_TRUE(whole) << template_error_message(whole.error());
  EXPECT_EQ(whole->templates[0].source.size(), kMaxTemplateFileBytes);

  // Spells the number out, so a change of kMaxTemplateFileBytes has to be made here too.
  const std::string reason = "it holds more than 4194304 bytes, the most a template file may hold";
  auto entry = load_template_file(loader, past);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error(), TemplateError(template_error::Malformed{past, reason, std::nullopt}));
  EXPECT_EQ(template_kind_word(entry.error()), "template-malformed");
  EXPECT_TRUE(template_error_message(entry.error())
                  .starts_with("template " + past + ": " + reason + "\nnext: correct that file"))
      << template_error_message(entry.error());

  // Reached through a tag, the oversized file is reported under the name in the tag, not under its
  // path and not under the includer's name.
  auto included = load_template_file(loader, includer);
  ASSERT_FALSE(included);
  EXPECT_EQ(included.error(),
            TemplateError(template_error::Malformed{"past.md", reason, std::nullopt}));
}

// A chain is bounded as one render is: a file reached under many names,
// through links on the search path or the names of a loader, is compiled
// once, so a large one under many names loads and renders; the texts of all
// its names together may hold at most 16 MiB, past which the name that
// passed it is refused.
TEST(TemplateChainTest, BoundsWhatItsNamesLoadAndCompileInAll) {
  TemplateFolder folder;
  // 400,008 tokens: under three names compiled apart, more than a render's
  // 1,000,000.
  std::string lines;
  // Three separate compilations would come to 1,200,024 tokens. The size in bytes stays small:
  // 100,000 lines of 8 bytes plus 25 for the surrounding tags make 800,025, so five names hold
  // 4,000,125 bytes, well under 16 MiB.
  for (int i = 0; i < 100'000; ++i) lines += "{{ 1 }}\n";
  // The false condition keeps the lines out of the output, so the body is only the entry's "done",
  // yet they must still be compiled.
  folder.write("t/large.md", "{% if false %}" + lines + "{% endif %}");
  std::string entry = "---\nveltrax_template: 1\n---\n";
  for (int i = 0; i < 4; ++i) {
    std::filesystem::create_symlink("large.md", folder.path(fmt::format("t/link{}.md", i)));
    // In a fmt format string a doubled brace stands for one, so the text written is an ordinary
    // include tag.
    entry += fmt::format("{{% include 'link{}.md' %}}", i);
  }
  const TemplateLoader loader = searching({folder.dir("t")});
  // The entry is passed as text under a name and need not exist on disk; only the files it
  // includes are searched for.
  auto many = load_chain(loader, "entry.md", entry + "{% include 'large.md' %}done");
  ASSERT_TRUE(many) << template_error_message(many.error());
  // Four links, large.md and the entry: sharing one compilation does not merge the names, and each
  // stays a template of its own in the chain.
  EXPECT_EQ(many->templates.size(), 6u);
  auto rendered = render_chain(*many, {});
  ASSERT_TRUE(rendered) << template_error_message(rendered.error());
  EXPECT_EQ(rendered->body, "done");

  // Four names of a text of almost 4 MiB fit; the fifth is refused.
  TemplateLoader registered = loader;
  // 4,190,208 bytes, just below the limit for one file. Four names make 16,760,832, which is
  // 16,384 under the 16,777,216 allowed, and five make 20,951,040.
  const std::string text((4 << 20) - 4096, 'x');
  std::string five;
  for (int i = 0; i < 5; ++i) {
    add_named_template(registered, fmt::format("/n{}", i), text);
    five += fmt::format("{{% include '/n{}' %}}", i);
  }
  // Each tag is equally long because the index has one digit: 19 bytes, 95 for five. Cutting at 95
  // / 5 * 4 = 76 therefore leaves exactly four whole tags. A longer index would cut one in half.
  auto fits = load_chain(registered, "entry.md", five.substr(0, five.size() / 5 * 4));
  ASSERT_TRUE(fits) << template_error_message(fits.error());
  auto refused = load_chain(registered, "entry.md", five);
  ASSERT_FALSE(refused);
  // The name refused is the last of the five, not the entry, and the error gives no line.
  EXPECT_EQ(refused.error(),
            TemplateError(template_error::Malformed{
                "/n4",
                "loading it, the templates of the chain hold more than 16777216 bytes in all, the "
                "most one render may load; each name a template is loaded under counts its text "
                "again",
                std::nullopt}));
}

TEST(TemplateChainTest, TriesAlternativeNamesInOrder) {
  TemplateFolder folder;
  folder.write("b.md", "b");
  folder.write("either.md", "{% include ['a.md', 'b.md'] %}");
  folder.write("neither.md", "{% include ['a.md', 'c.md'] %}");
  folder.write("optional.md", "{% include ['a.md', 'c.md'] ignore missing %}");
  const TemplateLoader loader = searching({folder.dir()});

  // a.md does not exist, so the second name is used. Only the file actually found joins the chain.
  auto either = load_named_template(loader, "either.md");
  ASSERT_TRUE(either) << template_error_message(either.error());
  EXPECT_EQ(chain_names(*either), (std::vector<std::string>{"either.md", "b.md"}));

  // When no alternative exists, the error joins the names with "or" and tells which file asked.
  // `ignore missing`, in the case after it, turns the same situation into a chain without the
  // include.
  auto neither = load_named_template(loader, "neither.md");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error(), TemplateError(template_error::NotFound{
                                 "a.md or c.md", {folder.dir()}, std::string("neither.md")}));

  auto optional = load_named_template(loader, "optional.md");
  ASSERT_TRUE(optional) << template_error_message(optional.error());
  EXPECT_EQ(chain_names(*optional), std::vector<std::string>{"optional.md"});
}

TEST(TemplateChainTest, LoadsEachFileOnceAndOrdersThemAsARenderReadsThem) {
  TemplateFolder folder;
  // The conditions stop a render from recursing, but loading looks at tags in branches that never
  // run as well. A file that is already loaded is not loaded again, which is what ends the walk
  // round these cycles.
  folder.write("self.md", "{% if false %}{% include 'self.md' %}{% endif %}");
  folder.write("a.md", "{% include 'b.md' %}");
  folder.write("b.md", "{% if false %}{% include 'a.md' %}{% endif %}");
  // Loaded depth first (hidden.md, the last found, first), then ordered by
  // first read: the file no render reads comes last.
  folder.write("entry.md",
               "{% include 'shown.md' %}{% if false %}{% include 'hidden.md' %}{% endif %}");
  folder.write("shown.md", "{% include 'a.md' %}");
  folder.write("hidden.md", "{% include 'b.md' %}");
  const TemplateLoader loader = searching({folder.dir()});

  auto self = load_named_template(loader, "self.md");
  ASSERT_TRUE(self) << template_error_message(self.error());
  EXPECT_EQ(chain_names(*self), std::vector<std::string>{"self.md"});

  auto mutual = load_named_template(loader, "a.md");
  ASSERT_TRUE(mutual) << template_error_message(mutual.error());
  EXPECT_EQ(chain_names(*mutual), (std::vector<std::string>{"a.md", "b.md"}));

  // From the entry the walk takes hidden.md, then b.md, then a.md, whose own b.md is already
  // there. shown.md comes last, and the a.md it names is loaded by then.
  const std::vector<std::string> load_order{"entry.md", "hidden.md", "b.md", "a.md", "shown.md"};
  auto files = load_template_files(loader, "entry.md",
                                   "{% include 'shown.md' %}{% if false %}"
                                   "{% include 'hidden.md' %}{% endif %}",
                                   {});
  ASSERT_TRUE(files);
  std::vector<std::string> loaded;
  for (const LoadedTemplate& file : *files) loaded.push_back(file.name);
  EXPECT_EQ(loaded, load_order);

  // For the same files the finished chain follows a render: the entry reads shown.md, which reads
  // a.md, which reads b.md. hidden.md sits behind a false condition and is put at the end.
  auto chain = load_named_template(loader, "entry.md");
  ASSERT_TRUE(chain) << template_error_message(chain.error());
  EXPECT_EQ(chain_names(*chain),
            (std::vector<std::string>{"entry.md", "shown.md", "a.md", "b.md", "hidden.md"}));
}

TEST(TemplateChainTest, ReportsABodySyntaxErrorAtItsLineInTheFile) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The line reported is the number of front matter lines plus the line within the body. The
  // second case has 3 lines before its first body line and gives 4; the third has no front matter,
  // so its first line is 1.
  const std::vector<Case> cases{
      // A front matter of 5 lines, both `---` lines counted: body line 3 is
      // file line 8.
      {"---\nveltrax_template: 1\ndescription: d\nvariables:\n---\none\ntwo\n{% if %}\n",
       "its body does not parse at line 8: "},
      {"---\nveltrax_template: 1\n---\n{% endfor %}", "its body does not parse at line 4: "},
      {"{{ 1 +", "its body does not parse at line 1: "},
  };
  TemplateFolder folder;
  for (const Case& c : cases) {
    // Every case overwrites the same file, so the expected name is the same throughout.
    const std::string path = folder.write("broken.md", c.text);
    auto chain = load_template_file({}, path);
    ASSERT_FALSE(chain) << c.text;
    const auto* malformed = chain.error().get_if<template_error::Malformed>();
    ASSERT_NE(malformed, nullptr) << c.text;
    EXPECT_EQ(malformed->name, "broken.md");
    EXPECT_TRUE(malformed->reason.starts_with(c.reason)) << malformed->reason;
    // A longer text than the prefix means the parser's own reason follows the line number.
    EXPECT_GT(malformed->reason.size(), c.reason.size()) << malformed->reason;
  }

  // In an included file, that file is named.
  folder.write("inc/entry.md", "{% include 'part.md' %}");
  folder.write("inc/part.md", "---\nveltrax_template: 1\n---\n\n{% include %}");
  auto chain = load_named_template(searching({folder.dir("inc")}), "entry.md");
  ASSERT_FALSE(chain);
  const auto* malformed = chain.error().get_if<template_error::Malformed>();
  ASSERT_NE(malformed, nullptr);
  EXPECT_EQ(malformed->name, "part.md");
  EXPECT_TRUE(malformed->reason.starts_with("its body does not parse at line 5: "))
      << malformed->reason;
}

TEST(TemplateChainTest, DigestCoversNamesTextsAndOrder) {
  TemplateFolder folder;
  // Folder one is the baseline, and each other folder differs in one respect: two renames the
  // entry, three adds a space to the included file, and four changes just a description in the
  // front matter. The last shows that the digest covers declarations and not merely the body.
  const std::string text =
      template_text("  who:\n    description: d\n    default: x\n", "{% include 'part.md' %}");
  folder.write("one/entry.md", text);
  folder.write("one/part.md", "part");
  folder.write("two/renamed.md", text);
  folder.write("two/part.md", "part");
  folder.write("three/entry.md", text);
  folder.write("three/part.md", "part ");
  folder.write("four/entry.md", template_text("  who:\n    description: e\n    default: x\n",
                                              "{% include 'part.md' %}"));
  folder.write("four/part.md", "part");

  // Loads a template from one folder by name and returns its digest. A failed load is recorded and
  // gives an empty string, since a fatal assertion cannot be used in a lambda that returns a
  // value.
  const auto digest_of = [&](const std::string& dir, const std::string& name) {
    auto chain = load_named_template(searching({folder.dir(dir)}), name);
    EXPECT_TRUE(chain) << template_error_message(chain.error());
    return chain ? chain->digest : std::string();
  };
  const std::string digest = digest_of("one", "entry.md");
  EXPECT_TRUE(digest.starts_with("sha256:"));
  // The prefix "sha256:" has 7 characters, and the 32 bytes of a SHA-256 hash make 64 hexadecimal
  // digits.
  EXPECT_EQ(digest.size(), 7u + 64u);
  EXPECT_EQ(digest, digest_of("one", "entry.md"));
  EXPECT_NE(digest, digest_of("two", "renamed.md"));
  EXPECT_NE(digest, digest_of("three", "entry.md"));
  EXPECT_NE(digest, digest_of("four", "entry.md"));

  // The same files found through another path give the same digest.
  auto by_path = load_template_file(searching({folder.dir("one")}), folder.path("one/entry.md"));
  ASSERT_TRUE(by_path);
  EXPECT_EQ(by_path->digest, digest);
}

TEST(TemplateChainTest, SettlesTheTemplatesAnExpressionNames) {
  TemplateFolder folder;
  // The include takes its name from the variable `part`, whose default is one.md. The two
  // candidate files declare different variables, so the variables reported reveal which of them
  // was chosen.
  const std::string entry = folder.write(
      "entry.md", template_text("  part:\n    description: Which part\n    default: one.md\n",
                                "{% include part %}\n"));
  folder.write("one.md", template_text("  one_var:\n    description: d\n    default: '1'\n",
                                       "one {{ one_var }}"));
  folder.write("two.md", template_text("  two_var:\n    description: d\n", "two {{ two_var }}"));
  const TemplateLoader loader = searching({folder.dir()});

  // Loading alone does not evaluate the expression, even though the default would answer it. The
  // chain holds just the entry, and `named` stays empty until the chain is settled.
  auto chain = load_template_file(loader, entry);
  ASSERT_TRUE(chain) << template_error_message(chain.error());
  EXPECT_EQ(chain_names(*chain), std::vector<std::string>{"entry.md"});
  EXPECT_TRUE(chain->named.empty());

  // Every variable at its default: one.md joins the chain.
  auto settled = settle_chain(*chain, {});
  ASSERT_TRUE(settled) << template_error_message(settled.error());
  EXPECT_EQ(chain_names(*settled), (std::vector<std::string>{"entry.md", "one.md"}));
  // The settled report lists the entry's variable before the included file's. Its digest differs
  // from the unsettled chain's because one.md is now covered too.
  const TemplateVariables report = template_variables_report(*settled);
  EXPECT_EQ(report.template_, "entry.md");
  EXPECT_EQ(variable_names(report.variables), (std::vector<std::string>{"part", "one_var"}));
  EXPECT_NE(report.digest, chain->digest);
  // `named` records what the expression in entry.md came to: one list holding the single name
  // one.md.
  EXPECT_EQ(settled->named,
            (NamedTemplates{{{"entry.md", 0}, std::vector<std::vector<std::string>>{{"one.md"}}}}));

  // An answer naming another file settles on that one instead.
  const AnswerMap answers{{"part", Answer::of_text("two.md")}};
  auto other = settle_chain(*chain, answers);
  ASSERT_TRUE(other) << template_error_message(other.error());
  EXPECT_EQ(chain_names(*other), (std::vector<std::string>{"entry.md", "two.md"}));

  // Works from the unsettled chain and the answers, so it has to settle the chain itself to learn
  // that two.md is needed. one_var is not reported, because one.md is no longer reached.
  auto unanswered = unanswered_variables(*chain, answers);
  ASSERT_TRUE(unanswered);
  EXPECT_EQ(variable_names(*unanswered), std::vector<std::string>{"two_var"});

  // Rendering settles the chain in the same way before it checks for missing answers, so a
  // variable declared only in the chosen file can stop it.
  auto missing = render_chain(*chain, answers);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), TemplateError(template_error::MissingRequired{{"two_var"}}));

  AnswerMap full = answers;
  insert_answer_text(full, "two_var", "2");
  auto rendered = render_chain(*chain, full);
  ASSERT_TRUE(rendered) << template_error_message(rendered.error());
  // The line break after the include tag in the entry does not reach the output, whereas the one
  // after a printed value does in the page.html case further down.
  EXPECT_EQ(rendered->body, "two 2");
  // The render works on the unsettled chain, and its digest must still equal the one from settling
  // by hand with the same choice of file.
  EXPECT_EQ(rendered->digest, other->digest);
  EXPECT_EQ(rendered->answers, (std::map<std::string, json>{{"part", "two.md"}, {"two_var", "2"}}));
}

TEST(TemplateChainTest, RefusesExpressionsThatNeverSettle) {
  // lit.md says y is a.md; once a.md is in the chain, its nearer declaration
  // says b.md, which does not exist, so a.md leaves the chain again.
  TemplateFolder folder;
  // `ignore missing` matters here: without it the absent b.md would end the attempt with a
  // not-found error before the cycle could show.
  folder.write("entry.md", "{% include 'lit.md' %}{% include y ignore missing %}");
  folder.write("lit.md", template_text("  y:\n    description: d\n    default: a.md\n", ""));
  folder.write("a.md", template_text("  y:\n    description: d\n    default: b.md\n", ""));
  const TemplateLoader loader = searching({folder.dir()});

  auto chain = load_named_template(loader, "entry.md");
  ASSERT_TRUE(chain) << template_error_message(chain.error());
  // The round goes like this: y is a.md, a.md joins, y becomes b.md, nothing is found, a.md
  // leaves, and y is a.md again. The loop is detected and refused under the entry's name, where a
  // plain repeat would never end.
  auto settled = settle_chain(*chain, {});
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error(),
            TemplateError(template_error::Malformed{
                "entry.md",
                "what its expressions name never settles: each template they name gives a default "
                "naming another, round a cycle; answer the variable that decides it",
                std::nullopt}));

  // Answering the variable settles it.
  auto answered = settle_chain(*chain, {{"y", Answer::of_value(json("a.md"))}});
  ASSERT_TRUE(answered) << template_error_message(answered.error());
  EXPECT_EQ(chain_names(*answered), (std::vector<std::string>{"entry.md", "lit.md", "a.md"}));
}

TEST(TemplateChainTest, ReportsAFailureFindingANamedTemplateWhileSettling) {
  TemplateFolder folder;
  // `ignore missing` excuses a file that does not exist, not one that exists and cannot be used.
  folder.write("entry.md", template_text("  part:\n    description: d\n    default: bad.md\n",
                                         "{% include part ignore missing %}"));
  // The byte FF never occurs in valid UTF-8. Loading the entry still succeeds below, since bad.md
  // is named by an expression and is not opened until the chain is settled.
  folder.write("bad.md", "\xFF");
  auto chain = load_named_template(searching({folder.dir()}), "entry.md");
  ASSERT_TRUE(chain) << template_error_message(chain.error());
  auto settled = settle_chain(*chain, {});
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error(), TemplateError(template_error::Malformed{
                                 "bad.md", "it is not UTF-8 text", std::nullopt}));
}

TEST(TemplateChainTest, RendersAndPlacesRenderErrorsInTheirFile) {
  TemplateFolder folder;
  // A front matter of 4 lines: body line 2 is file line 6.
  folder.write("undeclared.md",
               "---\nveltrax_template: 1\ndescription: d\n---\nfine\n{{ nope }}\n");
  folder.write("outer.md", "{% include 'inner.md' %}");
  folder.write("inner.md", "---\nveltrax_template: 1\n---\n{{ 1 // 0 }}");
  folder.write("page.html",
               template_text("  x:\n    description: d\n    default: <b>&</b>\n", "{{ x }}\n"));
  const TemplateLoader loader = searching({folder.dir()});

  // Loads a template by name and renders it without answers, so declared variables take their
  // defaults.
  const auto render_named = [&](const std::string& name) {
    auto chain = load_named_template(loader, name);
    EXPECT_TRUE(chain) << template_error_message(chain.error());
    return render_chain(*chain, {});
  };

  // The error carries the undefined name as a separate member as well as in its message. The cases
  // below leave that member unset when the cause is something else.
  auto undeclared = render_named("undeclared.md");
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error(),
            TemplateError(template_error::Render{
                "nope is undefined: it is neither a declared variable nor set by the template", 6,
                std::string("undeclared.md"), std::string("nope")}));

  // An undefined value that says why is no variable to declare.
  folder.write("missing.md", "{% set l = [{'a': 1}] %}\n{{ l|sum(attribute='b') }}");
  folder.write("empty.md", "{% set m = []|max %}\n{{ m }}");
  for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
           {"missing.md", "l|sum(attribute='b'): an item has no attribute b"},
           {"empty.md", "[]|max: the sequence is empty, so it has no largest item"}}) {
    auto explained = render_named(name);
    ASSERT_FALSE(explained) << name;
    EXPECT_EQ(explained.error(),
              TemplateError(template_error::Render{message, 2, name, std::nullopt}));
  }

  auto inner = render_named("outer.md");
  ASSERT_FALSE(inner);
  const auto* render = inner.error().get_if<template_error::Render>();
  ASSERT_NE(render, nullptr);
  // The error names the file holding the faulty expression, although the render began at outer.md.
  EXPECT_EQ(render->template_name, "inner.md");
  EXPECT_EQ(render->line, 4u);
  EXPECT_FALSE(render->undefined);
  EXPECT_FALSE(render->message.empty());

  // Nothing is escaped, whatever the name; the final newline stays.
  auto page = render_named("page.html");
  ASSERT_TRUE(page) << template_error_message(page.error());
  EXPECT_EQ(page->body, "<b>&</b>\n");
}

TEST(TemplateChainTest, ResolvesAnswersAgainstTheDeclarations) {
  // The four cover the combinations that matter: required without a default, optional with a
  // default, and optional without one, which resolves to null when unanswered.
  const std::vector<TemplateVariable> variables{
      {"title", "d", VariableType::string, {}, true, {}, "t"},
      {"count", "d", VariableType::integer, {}, false, json(2), "t"},
      {"note", "d", VariableType::text, {}, false, {}, "t"},
      {"done", "d", VariableType::boolean, {}, true, {}, "t"},
  };
  // A case sets either `resolved` or `error`, and the loop below chooses its checks by whether
  // `resolved` is present.
  struct Case {
    AnswerMap answers;
    std::optional<std::map<std::string, json>> resolved;
    std::optional<TemplateError> error;
  };
  // Texts are read by the declared type, so "true" becomes a boolean, while "1.5" is read as a
  // number and refused for an integer. Unknown names come back sorted, alpha before zeta. Missing
  // names follow the declarations, `title` before `done`. A `string` holding a line break is
  // refused even when given as a typed value.
  const std::vector<Case> cases{
      {{{"title", Answer::of_value(json("T"))}, {"done", Answer::of_text("true")}},
       std::map<std::string, json>{{"title", "T"}, {"count", 2}, {"note", nullptr}, {"done", true}},
       {}},
      // An unset entry counts as no answer, whatever its name.
      {{{"title", Answer::of_text("T")},
        {"done", Answer::of_value(json(false))},
        {"count", Answer::unset()},
        {"ghost", Answer::unset()}},
       std::map<std::string, json>{
           {"title", "T"}, {"count", 2}, {"note", nullptr}, {"done", false}},
       {}},
      // Unknown names are reported before any mistyped answer.
      {{{"zeta", Answer::of_text("1")},
        {"count", Answer::of_text("x")},
        {"alpha", Answer::of_value(json(1))}},
       {},
       TemplateError(template_error::UnknownAnswer{{"alpha", "zeta"}})},
      {{{"count", Answer::of_text("1.5")}},
       {},
       TemplateError(template_error::MistypedAnswer{"count", "an integer",
                                                    "expected an integer, got the number 1.5",
                                                    VariableType::integer})},
      {{{"title", Answer::of_value(json("a\nb"))}},
       {},
       TemplateError(template_error::MistypedAnswer{
           "title", "a string", "a `string` is one line; declare the variable `text` for more",
           VariableType::string})},
      {{{"note", Answer::of_text("n")}},
       {},
       TemplateError(template_error::MissingRequired{{"title", "done"}})},
  };
  // Goes by index so that a failure message can tell which case broke.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto resolved = resolve_render_answers(variables, cases[i].answers);
    if (cases[i].resolved) {
      ASSERT_TRUE(resolved) << i << ": " << template_error_message(resolved.error());
      EXPECT_EQ(*resolved, *cases[i].resolved) << i;
    } else {
      ASSERT_FALSE(resolved) << i;
      EXPECT_EQ(resolved.error(), *cases[i].error) << i;
    }
  }

  // Only the answered ones, before defaults.
  auto answered = resolve_answers(variables, {{"note", Answer::of_text("n")}});
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, (std::map<std::string, json>{{"note", "n"}}));
}

}  // namespace
}  // namespace veltrax::core
