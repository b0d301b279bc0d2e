// Item files read into records, tasks, projects and documents: what the file
// says and what reading fills in, the refusals, the project pre-filter and
// reading listed files and a task's comments.
#include <gtest/gtest.h>

#include "veltrax-local-md/item_file.hpp"
#include "veltrax-local-md/tests/test_source.hpp"

namespace veltrax::local_md {
namespace {

using api::SourceError;
using testing::TempTree;

// One well-formed comment whose body is "Hi". It ends in a single newline, which trimmed content
// lacks; tests that expect the section as content therefore cut its last character. It starts at
// the heading, so callers add the blank line before it.
constexpr std::string_view kOneComment =
    "## Comments\n\n<!-- veltrax:comment id=\"c1\" created_at=\"2025-01-01T00:00:00Z\" "
    "updated_at=\"2025-01-01T00:00:00Z\" -->\n### comment — 2025-01-01T00:00:00Z\n\nHi\n\n"
    "<!-- /veltrax:comment -->\n";

// Follows one file from text to record to task. The source is named "md", which decides how ids
// with an "md:" prefix are understood.
TEST(LocalMdItemFile, AHandWrittenTaskReadsToExactValues) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  const std::string text = std::string(R"(---
title: Fix the login
status: In Progress
priority: high
labels:
  - Feature
  - {id: L-2, name: Backend, color: "1d76db"}
project: web
depends_on:
  - other:42
  - {id: "api:7", kind: related}
  - {id: setup, item: project}
metadata:
  team: core
repositories: [github.com/acme/web]
classification: private
delivers: [T-2, "md:T-3"]
---
The form loses its state.

Steps follow.

<!-- veltrax:template-answers
name: Ada
-->

)") + std::string(kOneComment);
  const auto path = tree.write("tasks/team/fix-login.md", text);

  const auto read = parse_task_file(*source, false, path, text);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // The id is the path below `tasks` without its extension, folders included. It is also the
  // starting point of the dependency edges.
  const auto from = api::DependencyEndpoint::local("team/fix-login", api::ItemKind::task);
  ItemRecord expected;
  expected.location = api::Location::path(path.string());
  expected.id = "team/fix-login";
  expected.title = "Fix the login";
  // A label given as plain text gets its lower-cased name as id, while a detailed label keeps the
  // id it was written with, capitals included.
  expected.labels = {{"feature", "Feature", std::nullopt}, {"L-2", "Backend", "1d76db"}};
  expected.repositories = {api::parse_repository_origin("github.com/acme/web").value()};
  // The answers block and the comments section are cut off, together with the blank lines before
  // them. The blank line between the two paragraphs stays.
  expected.content = "The form loses its state.\n\nSteps follow.";
  expected.project = "web";
  expected.metadata = {{"team", "core"}};
  expected.classification = api::Classification::private_;
  // The word is matched to a category, but the written spelling is kept beside it.
  expected.status = {api::StatusCategory::in_progress, "In Progress"};
  // Edges keep the order of the file, and a missing kind or item falls back to `blocks` and a
  // task. In the detailed form "api:7" is read as source and native id, unlike the bare entry
  // before it.
  expected.dependencies = {
      // A bare id is never split at its colon.
      {from, api::DependencyEndpoint::local("other:42", api::ItemKind::task),
       api::DependencyKind::blocks},
      {from, api::parse_dependency_endpoint("api:7", api::ItemKind::task).value(),
       api::DependencyKind::related},
      {from, api::DependencyEndpoint::local("setup", api::ItemKind::project),
       api::DependencyKind::blocks},
  };
  // Both spellings are kept as references: "md:T-3" does not lose its prefix although "md" is this
  // very source.
  expected.delivers = {api::parse_task_ref("T-2").value(), api::parse_task_ref("md:T-3").value()};
  // The token is taken from the full file text, front matter and trailing blocks included, not
  // from the content alone.
  expected.version = change_token(text);
  expected.priority = api::Priority::high;
  EXPECT_EQ(*read, expected);

  const auto task = task_from_record(*read);
  // Neither a key nor a creation time can be taken from this file, so the task leaves both empty,
  // while id, version and links are carried over from the record.
  EXPECT_EQ(task.id, "team/fix-login");
  EXPECT_EQ(task.key, std::nullopt);
  EXPECT_EQ(task.created_at, std::nullopt);
  EXPECT_EQ(task.version, change_token(text));
  EXPECT_EQ(task.delivers, expected.delivers);
}

// The ids a file names items of this folder by read as the folder spells
// them, so that the item named is held, filed under and compared under its
// one name; one that leads out of the folder is kept as written.
TEST(LocalMdItemFile, IdsAFileNamesReadAsTheFolderSpellsThem) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  // Relative spellings start from the folder of the item's own kind: `../tasks/v` is "v", and
  // `../projects/web/` is project "web". The prefix "md:" names this source, so "md:./w" becomes
  // "md:w", whereas the id after "other:" belongs elsewhere and stays untouched. `../../out`
  // leaves the tree and is kept.
  const std::string text =
      "---\nproject: ../projects/web/\ndepends_on:\n  - ./u\n  - ../tasks/v\n"
      "  - {id: ./setup, item: project}\n  - {id: \"md:./w\"}\n  - {id: \"other:./z\"}\n"
      "  - ../../out\ndelivers: [./d, \"md:./e\"]\ndelivered_by: [x//y]\n---\n";
  const auto path = tree.write("tasks/t.md", text);
  const auto read = parse_task_file(*source, false, path, text);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->project, "web");
  // Kept in file order, which also shows that an id leading out of the folder does not drop its
  // edge.
  std::vector<std::string> targets;
  for (const auto& edge : read->dependencies) targets.push_back(edge.to.id());
  EXPECT_EQ(targets,
            (std::vector<std::string>{"u", "v", "setup", "md:w", "other:./z", "../../out"}));
  EXPECT_EQ(read->delivers,
            (std::vector{api::parse_task_ref("d").value(), api::parse_task_ref("md:e").value()}));
  // A doubled slash collapses, so "x//y" and "x/y" name one task.
  EXPECT_EQ(read->delivered_by, std::vector{api::parse_task_ref("x/y").value()});

  const std::string document = "---\nproject: ./web\n---\n";
  const auto document_path = tree.write("documents/d.md", document);
  // Documents file themselves under a project by the same spelling rule, so tasks and documents of
  // one project compare equal.
  const auto read_document = parse_document_file(*source, document_path, document);
  ASSERT_TRUE(read_document.has_value()) << read_document.error().display();
  EXPECT_EQ(read_document->project, "web");
}

TEST(LocalMdItemFile, ContentEndsBeforeTheBlocksInLfAndCrlfFiles) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  // The line break after the closing `---` and one blank line are dropped; a second blank line is
  // kept, which gives "\nText". Line ends at the close are trimmed, while the "\r\n" between two
  // lines stays. A file with nothing after its front matter has no content rather than an empty
  // string. For a project the answers block is still cut, but comments are not.
  const struct {
    bool is_project;
    std::string text;
    std::optional<std::string> content;
    std::string title;
  } cases[] = {
      {false, "---\r\ntitle: A\r\n---\r\nText\r\n", "Text", "A"},
      {false, "---\r\ntitle: A\r\n---\r\nLine 1\r\nLine 2\r\n", "Line 1\r\nLine 2", "A"},
      {false, "---\ntitle: A\n---\nText\n\n" + std::string(kOneComment), "Text", "A"},
      {false, "---\ntitle: A\n---\n\n\nText\n", "\nText", "A"},
      {false, "---\ntitle: A\n---\n", std::nullopt, "A"},
      // Lines are split at "\n" only: a CRLF comments section is content.
      {false, "---\r\ntitle: A\r\n---\r\nText\r\n\r\n## Comments\r\n", "Text\r\n\r\n## Comments",
       "A"},
      // A project has no comments: the heading and its blocks are content.
      {true, "---\ntitle: P\n---\nText\n\n" + std::string(kOneComment),
       "Text\n\n" + std::string(kOneComment.substr(0, kOneComment.size() - 1)), "P"},
      {true, "---\ntitle: P\n---\nText\n\n<!-- veltrax:template-answers\na: 1\n-->\n", "Text", "P"},
  };
  for (const auto& c : cases) {
    // Nothing is written to disk here: the text is passed in, and the path supplies the id and
    // location.
    const auto path = tree / (c.is_project ? "projects/a.md" : "tasks/a.md");
    const auto read = parse_task_file(*source, c.is_project, path, c.text);
    ASSERT_TRUE(read.has_value()) << c.text << read.error().display();
    EXPECT_EQ(read->content, c.content) << c.text;
    EXPECT_EQ(read->title, c.title) << c.text;
  }
}

// A title comes from the front matter, else from the first `# ` heading with text, else from the
// file name. `#Heading` lacks the space and a bare `# ` has no text, so both are passed over, but
// `title: ''` counts as given and wins over a heading.
TEST(LocalMdItemFile, ReadingFillsInIdTitleStatusAndLabelIds) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  // Just the last extension is removed, in either case, so "a/b.c.MD" has the id "a/b.c". The
  // fallback title uses the last part of the path: "fix-login", not "team/fix-login". Status words
  // match regardless of case, "DONE" being done; an unmatched word becomes `unknown` with its text
  // kept, and an absent key becomes backlog.
  const struct {
    std::string_view relative;
    std::string_view text;
    std::string id;
    std::string title;
    api::Status status;
  } cases[] = {
      {"tasks/team/fix-login.md",
       "---\nstatus: todo\n---\nNo heading here\n",
       "team/fix-login",
       "fix-login",
       {api::StatusCategory::todo, "todo"}},
      {"tasks/a/b.c.MD",
       "---\nstatus: Waiting\n---\n#Heading\n#  Real title  \n# Later\n",
       "a/b.c",
       "Real title",
       {api::StatusCategory::unknown, "Waiting"}},
      {"tasks/t.md",
       "---\nstatus: DONE\n---\n# \n# Next\n",
       "t",
       "Next",
       {api::StatusCategory::done, "DONE"}},
      {"tasks/t.md",
       "---\r\nstatus: In Progress\r\n---\r\n# Title\r\n",
       "t",
       "Title",
       {api::StatusCategory::in_progress, "In Progress"}},
      {"tasks/t.md",
       "---\ntitle: ''\n---\n# Heading\n",
       "t",
       "",
       {api::StatusCategory::backlog, "backlog"}},
      {"tasks/t.md", "---\nstatus:\n---\n", "t", "t", {api::StatusCategory::unknown, ""}},
  };
  for (const auto& c : cases) {
    const auto read = parse_task_file(*source, false, tree / c.relative, c.text);
    ASSERT_TRUE(read.has_value()) << c.text << read.error().display();
    EXPECT_EQ(read->id, c.id) << c.text;
    EXPECT_EQ(read->title, c.title) << c.text;
    EXPECT_EQ(read->status, c.status) << c.text;
  }

  // Lower-casing goes beyond ASCII: "Ü" turns into "ü" in the id while the name keeps its
  // spelling.
  const auto labelled = parse_task_file(*source, false, tree / "tasks/t.md",
                                        "---\nlabels: [Ünïcode, Feature]\n---\n");
  ASSERT_TRUE(labelled.has_value());
  EXPECT_EQ(labelled->labels, (std::vector<api::Label>{{"ünïcode", "Ünïcode", std::nullopt},
                                                       {"feature", "Feature", std::nullopt}}));
}

TEST(LocalMdItemFile, PathsReadAsTextAsPathObjectsReadThem) {
  // A plain path is cut as text; the same file named with a doubled "/" is
  // left to path objects, and both give the same id and title.
  TempTree tree;
  tree.write("tasks/x.md", "");
  auto source = testing::source_named(tree, "md");
  const auto reader = ItemReader::make(*source, ItemKind::task);
  ASSERT_TRUE(reader.has_value());
  // A dot that starts a name does not begin an extension, so "a/.md" keeps its name whole while
  // ".hidden.md" loses just its ending. "x..md" drops the last dot and what follows, leaving "x.".
  // These are the rules of path objects, which the text cutting has to match.
  const struct {
    std::string_view relative;
    std::string id;
    std::string title;
  } cases[] = {
      {"fix-login.md", "fix-login", "fix-login"},
      {"team/a/b.c.MD", "team/a/b.c", "b.c"},
      {".hidden.md", ".hidden", ".hidden"},
      {"a/.md", "a/.md", ".md"},
      {"x..md", "x.", "x."},
      {"\xc3\xbc/\xc3\xb1.md", "\xc3\xbc/\xc3\xb1", "\xc3\xb1"},
      {"noext", "noext", "noext"},
  };
  const std::string folder = reader->folder().string();
  for (const auto& c : cases) {
    const std::string plain = folder + "/" + std::string(c.relative);
    const auto read = reader->parse_item_at(plain, "---\nstatus: todo\n---\n");
    const auto doubled =
        reader->parse_item_at(folder + "//" + std::string(c.relative), "---\nstatus: todo\n---\n");
    // Both results are dereferenced below, so both must hold a value first.
    ASSERT_TRUE(read.has_value() && doubled.has_value()) << c.relative;
    EXPECT_EQ(read->id, c.id) << c.relative;
    EXPECT_EQ(read->title, c.title) << c.relative;
    // The location is compared for the plain spelling alone; for the doubled slash the test
    // compares just id and title.
    EXPECT_EQ(read->location, api::Location::path(plain)) << c.relative;
    EXPECT_EQ(doubled->id, read->id) << c.relative;
    EXPECT_EQ(doubled->title, read->title) << c.relative;
  }
}

TEST(LocalMdItemFile, RefusalsNameTheFile) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  const auto task = (tree / "tasks/t.md").string();
  const auto project = (tree / "projects/p.md").string();
  // Shared by the three priority refusals, which differ in how the value is shown: "High" in
  // quotes, 2 and null without.
  const std::string priority_next =
      "; next: write one of none, urgent, high, medium or low, or remove the key for none";
  // Priorities are matched exactly, so "High" is refused although status words ignore case. A
  // project with both `delivered_by` and `priority` is refused for the priority, which is
  // therefore checked first. In the self-reference row, "md:t" is the task itself because the
  // source is "md" and the file is `tasks/t.md`.
  const struct {
    bool is_project;
    std::string text;
    std::string message;
  } cases[] = {
      {false, "no front matter\n", task + ": expected YAML front matter delimited by ---"},
      // Positions count the file's lines, the opening `---` being line 1.
      {false, "---\ntitle: [a]\n---\n",
       task + ": invalid type: sequence, expected a string at line 2 column 8"},
      {false, "---\r\ntitle: A\r\nstatus: todo\r\nlabels: [a\r\n---\r\n",
       task + ": did not find expected ',' or ']' at line 5 column 1, while parsing a flow "
              "sequence at line 4 column 9"},
      {false, "---\npriority: High\n---\n",
       task +
           ": `priority`: \"High\" is not a priority; a priority is one of none, urgent, high, "
           "medium or low" +
           priority_next},
      {false, "---\npriority: 2\n---\n",
       task + ": `priority`: 2 is not a priority" + priority_next},
      {false, "---\npriority:\n---\n",
       task + ": `priority`: null is not a priority" + priority_next},
      {true, "---\npriority: high\n---\n",
       project + ": `priority` belongs to a task, and this is a project; next: remove it, or "
                 "move it to a task of this project"},
      {true, "---\ndelivers: [a]\n---\n",
       project + ": `delivers` and `delivered_by` belong to a task, and this is a project; next: "
                 "move them to the task that delivers"},
      {true, "---\ndelivered_by: [a]\npriority: low\n---\n",
       project + ": `priority` belongs to a task, and this is a project; next: remove it, or "
                 "move it to a task of this project"},
      {false, "---\ndelivers: T-2\n---\n",
       task + ": delivers on task t is \"T-2\", which is not a list of task ids"},
      {false, "---\ndelivered_by: [md:t]\n---\n",
       task + ": delivered_by on task t names md:t, which is that task itself; a task cannot be "
              "listed in its own delivered_by"},
      {false, "---\ndepends_on: [{id: 'other:'}]\n---\n",
       task + ": a qualified dependency endpoint must name a native id"},
      {false, "---\nrepositories: [github.com/a/b, github.com/a/b]\n---\n",
       task + ": \"github.com/a/b\" is listed twice; a repository list names each origin once"},
  };
  for (const auto& c : cases) {
    const auto read = parse_task_file(*source, c.is_project, c.is_project ? project : task, c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    // Compares kind and message together, so the right words under another error kind would still
    // fail.
    EXPECT_EQ(read.error(), SourceError::malformed(c.message)) << c.text;
  }

  auto reader = ItemReader::make(*source, ItemKind::task);
  ASSERT_TRUE(reader.has_value());
  // The front matter is fine here; the refusal comes from the path, as a file outside the folder
  // can have no id relative to it.
  EXPECT_EQ(reader->parse_item("/elsewhere/t.md", "---\ntitle: a\n---\n").error(),
            SourceError::malformed("/elsewhere/t.md is outside " + (tree / "tasks").string()));
}

TEST(LocalMdItemFile, DocumentsReadTheirOwnKeysAndKeepCommentsAsContent) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  const auto path = tree / "documents/guide/intro.md";
  // Places a comments section before an answers block to show their different treatment: the
  // answers are cut, and the comments stay in the content.
  const std::string text = "---\nproject: web\nlabels: [Docs]\n---\nIntro\n\n" +
                           std::string(kOneComment) +
                           "\n<!-- veltrax:template-answers\na: 1\n-->\n";
  const auto read = parse_document_file(*source, path, text);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->id, "guide/intro");
  EXPECT_EQ(read->title, "intro");
  EXPECT_EQ(read->project, "web");
  // The final newline of the comments section goes with the trimming before the answers block,
  // hence the expected text one character short.
  EXPECT_EQ(read->content,
            "Intro\n\n" + std::string(kOneComment.substr(0, kOneComment.size() - 1)));
  EXPECT_EQ(read->location, api::Location::path(path.string()));
  EXPECT_EQ(read->labels, (std::vector<api::Label>{{"docs", "Docs", std::nullopt}}));

  // The key is on the first YAML line but the second line of the file, and the message counts by
  // the file.
  EXPECT_EQ(parse_document_file(*source, path, "---\nstatus: done\n---\n").error().message,
            path.string() +
                ": unknown field `status`, expected one of `title`, `labels`, `project`, `url`, "
                "`metadata`, `repositories`, `classification` at line 2 column 1");
}

// A true result means the file can be left out without parsing; false means it has to be parsed.
// Where the project cannot be read the answer is false, so that parsing can report the problem
// instead of the file silently vanishing from the list.
TEST(LocalMdItemFile, ThePreFilterSkipsOnlyFilesItCanRuleOut) {
  const auto any = api::ProjectFilter::any();
  const auto orphans = api::ProjectFilter::orphans();
  const auto alpha = api::ProjectFilter::is("alpha");
  // A file without front matter names no project, so it is ruled out for "alpha" but not for
  // orphans. Project ids are compared with their case, which makes "Alpha" a different project,
  // excluded by both filters.
  const struct {
    std::string_view text;
    bool skipped_for_alpha;
    bool skipped_for_orphans;
  } cases[] = {
      {"no front matter\n", true, false},
      {"---\n- not a mapping\n---\n", false, false},
      {"---\nproject: [a]\n---\n", false, false},
      {"---\ntitle: a\n---\n", true, false},
      {"---\nproject: ~\n---\n", true, false},
      {"---\nproject: alpha\n---\n", false, true},
      {"---\nproject: Alpha\n---\n", true, true},
      // Only `project` is looked at: other faults surface when the file is parsed.
      {"---\nstatus: [x]\nproject: alpha\n---\n", false, true},
      {"---\r\nproject: alpha\r\n---\r\n", false, true},
      // Another spelling of the project's id is that project.
      {"---\nproject: ./alpha\n---\n", false, true},
      {"---\nproject: ../projects/alpha/\n---\n", false, true},
  };
  for (const auto& c : cases) {
    // With no restriction on the project there is nothing to rule out, not even a file with
    // unreadable front matter.
    EXPECT_FALSE(filing_excludes(c.text, any)) << c.text;
    EXPECT_EQ(filing_excludes(c.text, alpha), c.skipped_for_alpha) << c.text;
    EXPECT_EQ(filing_excludes(c.text, orphans), c.skipped_for_orphans) << c.text;
  }
}

TEST(LocalMdItemFile, ListedFilesAndTaskCommentsAreReadFromDisk) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  // A file that is gone gives an empty result, not an error, so one that disappears between
  // listing and reading does not fail the listing.
  EXPECT_EQ(read_listed_file(tree / "tasks/gone.md").value(), std::nullopt);
  // The byte `\xff` cannot occur in UTF-8, so the read itself is refused, before the YAML is
  // looked at.
  const auto bad = tree.write("tasks/bad.md", "---\ntitle: \xff\n---\n");
  EXPECT_EQ(read_listed_file(bad).error(),
            SourceError::malformed(bad.string() + ": stream did not contain valid UTF-8"));
  // Text without front matter is returned as it stands: this step reads bytes and leaves parsing
  // to a later one.
  EXPECT_EQ(read_listed_file(tree.write("tasks/ok.md", "text")).value(), "text");

  EXPECT_EQ(read_task_comments(*source, "missing").value(), std::nullopt);
  // The comment in this file is well formed, but the priority is not one the parser accepts. The
  // comments are refused along with it, so a task that cannot be read does not show comments.
  const auto broken = tree.write(
      "tasks/broken.md", "---\npriority: High\n" + std::string("---\n") + std::string(kOneComment));
  EXPECT_EQ(read_task_comments(*source, "broken").error().kind, api::SourceErrorKind::malformed);
  tree.write("tasks/fine.md", "---\ntitle: F\n---\nBody\n\n" + std::string(kOneComment));
  const auto fine = read_task_comments(*source, "fine");
  // There are two layers to check before the access below: the read has to succeed, and the task
  // has to exist.
  ASSERT_TRUE(fine.has_value() && fine->has_value());
  ASSERT_EQ((*fine)->comments.size(), 1u);
  // The body is what lies between the comment's heading line and its closing marker, with the
  // surrounding blank lines removed.
  EXPECT_EQ((*fine)->comments[0].body, "Hi");
  EXPECT_EQ((*fine)->path, tree / "tasks/fine.md");
}

}  // namespace
}  // namespace veltrax::local_md
