// Whole-item writes and deletes over a folder: the names creates choose,
// what a replacement keeps, the read-back refusals, deletes with their
// assets, writes carrying assets and their putting back, a round trip over
// generated tasks, and creates racing for one name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "veltrax-local-md/tests/test_source.hpp"
#include "veltrax-local-md/write.hpp"

namespace veltrax::local_md {
namespace {

using api::SourceError;
using testing::TempTree;

api::Task write_case_task(std::string id, std::optional<std::string> content = "Body") {
  api::Task task;
  task.id = std::move(id);
  task.title = "T";
  task.status = {api::StatusCategory::todo, "todo"};
  task.content = std::move(content);
  return task;
}

// An empty target is what makes the write a create: the id inside the task is then only an offer,
// and the source may store the item under another name. The final flag of TaskWrite is left at its
// default here; the tests that insist on an exact id set it to true.
api::TaskWrite create_write(api::Task task) {
  return api::TaskWrite{std::move(task), std::nullopt, {}};
}

// The target alone picks the file to replace. The id carried by the task plays no part in that, so
// a test may pass an unrelated id and still expect the target's file to change.
api::TaskWrite replace_write(api::Task task, std::string target) {
  return api::TaskWrite{std::move(task), std::move(target), {}};
}

// ---- Creates ----------------------------------------------------------------------

TEST(LocalMdWrite, CreatesNameTheirFilesFromTheId) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  // Each character that cannot stand in a name becomes one dash, with no merging: the colon and
  // the space of "team/ui: colours" give two. The count is by character and not by byte, so the
  // two-byte "ü" gives a single dash. A backslash separates folders like a slash. The segments "."
  // and ".." are dropped and not resolved, so "a/../b" gives "a/b" and not "b".
  const struct {
    std::string id;
    std::string written;
  } cases[] = {
      {"Fix the login!", "Fix-the-login-"},
      {"team/ui: colours", "team/ui--colours"},
      {"a/../b", "a/b"},
      {"x\\y/./z_1", "x/y/z_1"},
      {"-a-", "-a-"},
      {"ünï", "-n-"},
  };
  // The cases share one tree, which works because no two of them map to the same name; a clash
  // would add a numeric suffix and break the comparison. The returned id is also the path under
  // tasks without ".md", so folders such as "team" are made on the way.
  for (const auto& c : cases) {
    auto id = source->write_task(create_write(write_case_task(c.id)));
    ASSERT_TRUE(id.has_value()) << c.id << ": " << id.error().display();
    EXPECT_EQ(*id, c.written) << c.id;
    EXPECT_EQ(tree.read("tasks/" + c.written + ".md"), "---\ntitle: T\nstatus: todo\n---\nBody\n")
        << c.id;
  }
  // The refusal quotes the id as it was given, not its cleaned form, so the last case expects a
  // message that begins with a space.
  for (std::string id : {"..", "-", "///", "ü", ""}) {
    EXPECT_EQ(
        source->write_task(create_write(write_case_task(id))).error(),
        SourceError::refused(id + " has no character a file name can be made of; next: copy it "
                                  "under an id carrying at least one letter, digit, underscore "
                                  "or dash"))
        << id;
  }
}

// The first candidate is the plain name and the numbering starts at 2, so one taken name leads to
// report-2. The text "held" is no valid item, which shows that a name counts as taken because its
// file exists, not because an item can be read from it.
TEST(LocalMdWrite, CreatesTakeTheNextFreeNameWithinTheBound) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  tree.write("tasks/report.md", "held");
  auto second = source->write_task(create_write(write_case_task("report")));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "report-2");
  EXPECT_EQ(tree.read("tasks/report.md"), "held");

  // The create above took report-2 itself, so filling starts at 3. The end is inclusive: the
  // highest suffix tried is the bound itself, and one gap left in the row would let the next
  // create succeed where a refusal is expected.
  for (int i = 3; i <= kMaxNameCandidates; ++i) {
    tree.write("tasks/report-" + std::to_string(i) + ".md", "held");
  }
  const std::string folder = (tree / "tasks").string();
  EXPECT_EQ(source->write_task(create_write(write_case_task("report"))).error(),
            SourceError::refused("every name from report to report-1000 is taken under " + folder +
                                 "; next: tidy that folder, or copy into a source whose ids this "
                                 "one does not already hold"));
}

// A leftover asset folder is skipped by a create that was only offered an
// id, and refuses one whose id was chosen: that id is never renamed.
TEST(LocalMdWrite, AChosenIdIsTakenExactlyOrRefused) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  tree.write("projects/bar.assets/left.png", "png");
  tree.write("documents/held.md", "---\ntitle: Held\n---\n");

  api::Project project;
  project.id = "bar";
  project.title = "Bar";
  project.status = {api::StatusCategory::todo, "todo"};
  // The flag is left out, so the id is only offered. No bar.md exists, yet the name is passed over
  // because its asset folder is already there, and the project lands on bar-2.
  auto offered = source->write_project(api::ProjectWrite{project, std::nullopt, {}});
  ASSERT_TRUE(offered.has_value()) << offered.error().display();
  EXPECT_EQ(*offered, "bar-2");

  const std::string folder = (tree / "projects/bar.assets").string();
  // Asking twice shows that the refusal changes nothing: the second attempt meets the same folder
  // and gets the same message. Had the first one removed the folder or reserved a name, the second
  // answer would differ.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(source->write_project(api::ProjectWrite{project, std::nullopt, {}, true}).error(),
              SourceError::refused(
                  "cannot create project bar: the asset folder " + folder +
                  " is there without its file, left by a create that did not finish, and the new "
                  "project would show its files as its own; next: move that folder away (or "
                  "delete it, if nothing in it is wanted), then create project bar again"));
  }
  // Neither the refused name nor the next free one may appear. With bar-2 taken by the offered
  // create, a silent rename would have produced bar-3.
  EXPECT_FALSE(std::filesystem::exists(tree / "projects/bar.md"));
  EXPECT_FALSE(std::filesystem::exists(tree / "projects/bar-3.md"));

  // Once the folder is gone the exact id is free, and the bar-2.md written earlier does not stand
  // in its way.
  std::filesystem::remove_all(tree / "projects/bar.assets");
  auto chosen = source->write_project(api::ProjectWrite{project, std::nullopt, {}, true});
  ASSERT_TRUE(chosen.has_value()) << chosen.error().display();
  EXPECT_EQ(*chosen, "bar");

  // A name held by a real file gets another refusal than one held by a stray folder: it points to
  // the file and suggests writing to that document, whose text must stay as it was.
  api::Document document;
  document.id = "held";
  document.title = "Other";
  EXPECT_EQ(source->write_document(api::DocumentWrite{document, std::nullopt, {}, true}).error(),
            SourceError::refused("document held is already taken by " +
                                 (tree / "documents/held.md").string() +
                                 "; next: choose another id, or write to the document that is "
                                 "there"));
  EXPECT_EQ(tree.read("documents/held.md"), "---\ntitle: Held\n---\n");
}

TEST(LocalMdWrite, TwoThreadsCreatingOneIdGetTwoFiles) {
  // Whether the two creates really overlap depends on scheduling, so the race is run many times,
  // each round in a fresh tree where "report" is free again.
  for (int round = 0; round < 20; ++round) {
    TempTree tree(std::to_string(round));
    auto source = testing::source_named(tree, "md");
    // The vector has its full size before the threads start, so each thread assigns only its own
    // element and nothing is resized while both run.
    std::vector<std::string> ids(2);
    {
      // A std::jthread joins in its destructor, so leaving this inner block waits for both
      // writers. The ids and files are read only after that; without the block the checks below
      // would race with the threads.
      std::vector<std::jthread> threads;
      for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
          auto id = source->write_task(create_write(write_case_task("report", std::to_string(i))));
          // A failure is stored as its message in place of the id, so the comparison after the
          // join prints the reason.
          ids[i] = id ? *id : id.error().display();
        });
      }
    }
    // Either thread may win the plain name, so the order of the results carries no meaning and is
    // removed before comparing.
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids, (std::vector<std::string>{"report", "report-2"}));
    // Each file holds one writer's text, whole.
    EXPECT_NE(tree.read("tasks/report.md"), tree.read("tasks/report-2.md"));
  }
}

TEST(LocalMdWrite, ACreateDoesNotFollowALinkOutOfItsKindFolder) {
  TempTree tree;
  TempTree outside("outside");
  auto source = testing::source_named(tree, "md");
  // The id "team/x" is made of ordinary characters and passes the naming rules; only following the
  // link shows that the file would land outside the root. The check therefore has to look at the
  // resolved folder and not just at the text of the id.
  tree.link("tasks/team", outside.root());
  auto written = source->write_task(create_write(write_case_task("team/x")));
  EXPECT_EQ(written.error(),
            SourceError::config((tree / "tasks/team/x.md").string() + " escapes configured root " +
                                tree.root().string()));
  // The outside folder must stay entirely empty, so no temporary file may have been put there
  // before the refusal either.
  EXPECT_EQ(outside.names(), std::vector<std::string>{});
}

// ---- Replacements -----------------------------------------------------------------

constexpr std::string_view kHandWrittenComments =
    "## Comments\n\n"
    "<!-- veltrax:comment updated_at=\"2025-01-01T00:00:00+01:00\" id=\"c1\" "
    "created_at=\"2025-01-01T00:00:00Z\" -->\n"
    "### whoever — any time\n\nHi\n\n<!-- /veltrax:comment -->\n\n\n";

TEST(LocalMdWrite, AReplacementKeepsTheTasksCommentsByteForByte) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  // The comment block is deliberately spelled in its own way: attributes in an unusual order, one
  // time with an offset and one with Z, a free heading, and extra line breaks at the end. Code
  // that parsed the comments and wrote them out again would be likely to change some of this, so
  // only carrying the bytes over passes.
  tree.write("tasks/t.md",
             "---\n# a YAML comment\nurl: https://x\ntitle: Old\n---\nOld body\n\n"
             "<!-- veltrax:template-answers\na: 1\n-->\n\n" +
                 std::string(kHandWrittenComments));
  auto id = source->write_task(replace_write(write_case_task("ignored", "New body"), "t"));
  ASSERT_TRUE(id.has_value()) << id.error().display();
  EXPECT_EQ(*id, "t");
  // The old front matter, content and answers block go; the comments stay.
  EXPECT_EQ(tree.read("tasks/t.md"),
            "---\ntitle: T\nstatus: todo\n---\nNew body\n\n" + std::string(kHandWrittenComments));
  // Equal bytes alone would not show that the section can still be found after the new content, so
  // the comments are also read through the source.
  auto comments = source->task_comments("t", {std::nullopt, 10});
  ASSERT_TRUE(comments.has_value() && comments->has_value());
  EXPECT_EQ((*comments)->items.size(), 1u);

  // A replacement never turns into a create when its target is missing. The caller gets a refusal
  // that names the option for creating instead.
  EXPECT_EQ(source->write_task(replace_write(write_case_task("x"), "gone")).error(),
            SourceError::refused(
                "gone names no task here; next: copy with --recreate to create one instead of "
                "updating"));
}

// A whole write that sends no answers (a copy, an update of the whole item)
// keeps the block of an item that still records its template; a task's
// block stays before its comments, both byte for byte.
TEST(LocalMdWrite, ATemplatedItemKeepsItsAnswersBlock) {
  const std::string block = "<!-- veltrax:template-answers\nname: Ada\n-->\n";
  const std::string metadata = "metadata:\n  veltrax.template:\n    template: t.md\n";
  const nlohmann::json provenance = {{"template", "t.md"}};
  const nlohmann::json answers = {{"name", "Ada"}};
  // Both runs start from the same old files, whose front matter has no template entry. What
  // decides is the metadata of the item being sent: with "veltrax.template" in it the block is
  // carried over, without it the block is dropped.
  for (const bool templated : {true, false}) {
    TempTree tree;
    auto source = testing::source_named(tree, "md");
    // The project has one more line break after its block than the document has. The expected
    // texts below keep that difference, which would be lost if the block were written out in one
    // fixed form.
    tree.write("projects/p.md", "---\ntitle: Old\n---\nOld\n\n" + block + "\n");
    tree.write("documents/d.md", "---\ntitle: Old\n---\nOld\n\n" + block);
    tree.write("tasks/t.md",
               "---\ntitle: Old\n---\nOld\n\n" + block + "\n" + std::string(kHandWrittenComments));
    api::Metadata held;
    if (templated) held = {{"veltrax.template", provenance}};

    api::Project project;
    project.title = "P";
    project.status = {api::StatusCategory::backlog, "backlog"};
    project.content = "New";
    project.metadata = held;
    ASSERT_TRUE(source->write_project({project, "p", {}}).has_value());
    api::Document document;
    document.title = "D";
    document.content = "New";
    document.metadata = held;
    ASSERT_TRUE(source->write_document({document, "d", {}}).has_value());
    api::Task task = write_case_task("t", "New");
    task.metadata = held;
    const auto written = source->write_task(replace_write(task, "t"));
    ASSERT_TRUE(written.has_value()) << written.error().display();

    // When the item records its template, the front matter gains the metadata lines, and they come
    // before the closing "---". Otherwise the string is empty and the same expected text serves
    // both runs.
    const std::string kept = templated ? metadata : "";
    EXPECT_EQ(tree.read("projects/p.md"), "---\ntitle: P\nstatus: backlog\n" + kept + "---\nNew\n" +
                                              (templated ? "\n" + block + "\n" : ""));
    EXPECT_EQ(tree.read("documents/d.md"),
              "---\ntitle: D\n" + kept + "---\nNew\n" + (templated ? "\n" + block : ""));
    // For a task the block sits between content and comments. When it is dropped, the comments
    // still follow the new content after exactly one blank line, so removing the block must not
    // leave its own spacing behind.
    EXPECT_EQ(tree.read("tasks/t.md"), "---\ntitle: T\nstatus: todo\n" + kept + "---\nNew\n\n" +
                                           (templated ? block + "\n" : "") +
                                           std::string(kHandWrittenComments));
    // Without the block, the answers read as an empty optional and not as an empty JSON object, so
    // callers can tell "no stored answers" from "answers with no entries".
    const std::optional<nlohmann::json> stored = templated ? std::optional(answers) : std::nullopt;
    EXPECT_EQ(source->project_answers("p").value(), stored);
    EXPECT_EQ(source->document_answers("d").value(), stored);
    EXPECT_EQ(source->task_answers("t").value(), stored);
  }
}

TEST(LocalMdWrite, AReplacementSetsExactlyTheEdgesItIsSent) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  tree.write("tasks/t.md", "---\ntitle: T\ndepends_on: [a, b]\n---\n");
  // The write carries an empty edge list, and that means no edges: both a and b from the old
  // depends_on must be gone. Edges of the old file are not merged into a replacement, so a caller
  // who wants to keep them has to send them.
  ASSERT_TRUE(source->write_task(replace_write(write_case_task("t"), "t")).has_value());
  auto edges = source->task_dependencies("t", api::Direction::depends_on, {std::nullopt, 10});
  ASSERT_TRUE(edges.has_value());
  EXPECT_TRUE(edges->items.empty());
}

// A whole write of an item as it reads, with a key set and then taken out
// again (a copy's link and its undo), gives the file back byte for byte:
// the line breaks around an unchanged content stay as the file had them,
// none at all included. A content that changed is written as the writer
// spells it, and so is a new file.
TEST(LocalMdWrite, AWholeWriteOfAnUnchangedContentKeepsItsBytes) {
  const std::string comments(kHandWrittenComments);
  // The bodies cover the ways a text can end or be blank: nothing, one or more breaks, only spaces
  // or tabs, no final break, and CRLF. The flag adds the comments section to the task file alone;
  // projects and documents are tested with the bare body.
  const struct {
    std::string body;
    bool with_comments;
  } cases[] = {
      {"", false},         {"\n", false},      {"\n\n", false},         {"\n\n\n", false},
      {"   ", false},      {" \n\t\n", false}, {"Text", false},         {"Text\n", false},
      {"Text\n\n", false}, {"\r\n", false},    {"\r\nText\r\n", false}, {"", true},
      {"\n", true},        {"Text\n", true},   {"Text\n\n", true},      {"Text\n\n\n", true},
  };
  for (const auto& c : cases) {
    const std::string where = ::testing::PrintToString(c.body) + (c.with_comments ? " +c" : "");
    TempTree tree;
    auto source = testing::source_named(tree, "md");
    const std::string body = c.body + (c.with_comments ? comments : "");
    const std::string task_file = "---\ntitle: T\nstatus: todo\n---\n" + body;
    const std::string project_file = "---\ntitle: P\nstatus: todo\n---\n" + c.body;
    const std::string document_file = "---\ntitle: D\n---\n" + c.body;
    tree.write("tasks/t.md", task_file);
    tree.write("projects/p.md", project_file);
    tree.write("documents/d.md", document_file);
    // The first pass adds the key and the second removes it, and the files are compared only after
    // both. The line breaks must therefore survive two rewrites, the second of them starting from
    // what the first one wrote.
    for (const bool linked : {true, false}) {
      // The items are read again in each pass, so the second write sends what the source now
      // returns and not a copy kept from before the link was added.
      api::Task task = source->get_task("t").value().value();
      api::Project project = source->get_project("p").value().value();
      api::Document document = source->get_document("d").value().value();
      if (linked) {
        task.metadata["veltrax.copies"] = nlohmann::json{{"b", "t"}};
        project.metadata["veltrax.copies"] = nlohmann::json{{"b", "p"}};
        document.metadata["veltrax.copies"] = nlohmann::json{{"b", "d"}};
      } else {
        task.metadata.erase("veltrax.copies");
        project.metadata.erase("veltrax.copies");
        document.metadata.erase("veltrax.copies");
      }
      ASSERT_TRUE(source->write_task(replace_write(task, "t")).has_value()) << where;
      ASSERT_TRUE(source->write_project({project, "p", {}}).has_value()) << where;
      ASSERT_TRUE(source->write_document({document, "d", {}}).has_value()) << where;
    }
    EXPECT_EQ(tree.read("tasks/t.md"), task_file) << where;
    EXPECT_EQ(tree.read("projects/p.md"), project_file) << where;
    EXPECT_EQ(tree.read("documents/d.md"), document_file) << where;

    // Once the content differs, the old spacing no longer counts. The body "Text\n\n\n" followed
    // by comments becomes "New\n", one blank line, then the comments, the same as for every other
    // body in the table.
    api::Task changed = source->get_task("t").value().value();
    changed.content = "New";
    ASSERT_TRUE(source->write_task(replace_write(changed, "t")).has_value()) << where;
    EXPECT_EQ(tree.read("tasks/t.md"),
              "---\ntitle: T\nstatus: todo\n---\nNew\n" + (c.with_comments ? "\n" + comments : ""))
        << where;
  }

  TempTree tree;
  auto source = testing::source_named(tree, "md");
  ASSERT_TRUE(source->write_task(create_write(write_case_task("n", std::nullopt))).has_value());
  // A task without content still gets one empty line after the closing "---". This is the writer's
  // own spelling for a new file, while the replacements above leave an existing file that ends
  // right after the front matter as it is.
  EXPECT_EQ(tree.read("tasks/n.md"), "---\ntitle: T\nstatus: todo\n---\n\n");
}

// ---- Checks before writing ----------------------------------------------------------

TEST(LocalMdWrite, ChecksRefuseBeforeTheFileIsTouched) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  const std::string old_text = "---\ntitle: Old\n---\nOld\n";
  tree.write("tasks/t.md", old_text);
  const std::string path = (tree / "tasks/t.md").string();
  const auto from = api::DependencyEndpoint::local("t", api::ItemKind::task);

  // This task breaks two rules at once: it lists itself in delivers and names x twice in
  // delivered_by. Only the first may be reported, which fixes the order in which the two fields
  // are checked.
  api::Task self = write_case_task("t");
  self.delivers = {api::parse_task_ref("t").value()};
  self.delivered_by = {api::parse_task_ref("x").value(), api::parse_task_ref("x").value()};
  // The source is called "md", so "x" and "md:x" name the same task. Comparing the two spellings
  // as text would miss the duplicate; they have to be resolved against the source's name first.
  api::Task twice = write_case_task("t");
  twice.delivered_by = {api::parse_task_ref("x").value(), api::parse_task_ref("md:x").value()};

  // Each case pairs a write with its exact refusal. In the last one, "gh:7" is passed as the bare
  // id of a local task, but in the file a colon marks a reference into another source. The two
  // edges look alike in the message although they mean different things, and so the write is
  // refused.
  const struct {
    std::string name;
    api::TaskWrite write;
    SourceError refusal;
  } cases[] = {
      {"a content ending in a lone carriage return",
       replace_write(write_case_task("t", "Text\r"), "t"),
       SourceError::refused(path +
                            ": cannot represent the field `content`: it would read back as "
                            "\"Text\" rather than as itself, because of how it ends — in what "
                            "this source reads as its own comments section or stored answers; "
                            "next: change how the content ends")},
      {"delivers naming the task itself, delivered_by not checked", replace_write(self, "t"),
       SourceError::refused("cannot represent the field `delivers`: delivers on task t names t, "
                            "which is that task itself; a task cannot be listed in its own "
                            "delivers")},
      {"delivered_by naming one task twice", replace_write(twice, "t"),
       SourceError::refused("cannot represent the field `delivered_by`: delivered_by on task t "
                            "names md:x more than once (as x and md:x); name each task once")},
      {"a bare dependency id holding a colon",
       api::TaskWrite{write_case_task("t"),
                      "t",
                      {{from, api::DependencyEndpoint::local("gh:7", api::ItemKind::task),
                        api::DependencyKind::blocks}}},
       SourceError::refused(path +
                            ": cannot represent the field `depends_on`: the edge to gh:7 would "
                            "read back as an edge to gh:7; next: rename that item so its id holds "
                            "no colon")},
  };
  // The old text is compared after every refusal, so a check that ran only after the file had been
  // replaced would fail here even if its message were right.
  for (const auto& c : cases) {
    EXPECT_EQ(source->write_task(c.write).error(), c.refusal) << c.name;
    EXPECT_EQ(tree.read("tasks/t.md"), old_text) << c.name;
  }

  // Answers that would not read back as themselves.
  EXPECT_EQ(source
                ->write_templated_task(create_write(write_case_task("n")),
                                       nlohmann::json{{"x", std::nan("")}})
                .error(),
            SourceError::refused((tree / "tasks/n.md").string() +
                                 ": cannot represent these template answers: written as YAML they "
                                 "would not read back as the same values; next: give answers that "
                                 "read back as themselves, such as strings without control "
                                 "characters"));
  // NaN is not equal even to itself, so no stored form of it could pass a comparison with the
  // value sent. The refused create must leave no file under the name it had picked.
  EXPECT_FALSE(std::filesystem::exists(tree / "tasks/n.md"));
}

// ---- Deletes ----------------------------------------------------------------------

TEST(LocalMdWrite, DeletesRemoveTheFileAndItsAssets) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  // With no kind folder at all there is nothing to delete.
  EXPECT_TRUE(source->delete_task("anything").has_value());

  tree.write("tasks/a/t.md", "---\ntitle: T\n---\n");
  tree.write("tasks/a/t.assets/pic.png", "png");
  tree.write("tasks/a/keep.md", "---\ntitle: K\n---\n");
  // The id holds a folder, and the delete stays within that one item: t.md and t.assets go, the
  // folder included once it is empty, while the neighbour keep.md and the shared folder "a"
  // remain.
  ASSERT_TRUE(source->delete_task("a/t").has_value());
  EXPECT_EQ(tree.names("tasks"), (std::vector<std::string>{"tasks/a", "tasks/a/keep.md"}));

  // A file gone, its asset folder left behind: the assets go.
  tree.write("documents/d.assets/pic.png", "png");
  // The folder is not removed wholesale. A file that does not count as an asset, here a .txt,
  // stays, and because of it the folder stays too.
  tree.write("documents/d.assets/notes.txt", "kept");
  ASSERT_TRUE(source->delete_document("d").has_value());
  EXPECT_EQ(tree.names("documents"),
            (std::vector<std::string>{"documents/d.assets", "documents/d.assets/notes.txt"}));

  tree.write("projects/p.md", "---\ntitle: P\n---\n");
  ASSERT_TRUE(source->delete_project("p").has_value());
  EXPECT_EQ(tree.names("projects"), std::vector<std::string>{});

  // An asset link leading out of the root refuses the delete before anything goes.
  TempTree outside("outside");
  // The item file itself is an ordinary one; only the link inside its asset folder leads outside.
  // The asset paths must be checked before the item file is removed, since otherwise the refusal
  // would come after l.md was already gone.
  tree.write("tasks/l.md", "---\ntitle: L\n---\n");
  tree.link("tasks/l.assets/a.png", outside.write("a.png", "x"));
  EXPECT_EQ(source->delete_task("l").error().kind, api::SourceErrorKind::config);
  EXPECT_TRUE(std::filesystem::exists(tree / "tasks/l.md"));
}

// A delete killed between an item's file and its asset folder leaves the
// folder: the next write or delete in that folder takes it away, but never
// a folder another item links into, nor one that has not stood a while (a
// create publishes its folder just before its file).
TEST(LocalMdWrite, AnOrphanAssetFolderIsSweptByTheNextWriteOrDelete) {
  // The margin is a setting shared by the whole process, so its value is saved here and put back
  // after each case.
  const auto margin = detail::orphan_asset_margin();
  // One row holds the age a folder must have reached, the write or delete that should trigger the
  // sweep, and whether the orphan is expected to be gone afterwards.
  struct Case {
    const char* name;
    std::chrono::seconds margin;
    std::function<bool(LocalMdSource&)> step;
    bool swept;
  };
  const std::vector<Case> cases = {
      {"a delete", std::chrono::seconds(0),
       [](LocalMdSource& source) {
         return source.remove_item(api::RenderedItemKind::task, "y", false).has_value();
       },
       true},
      {"a create", std::chrono::seconds(0),
       [](LocalMdSource& source) {
         return source.write_task(create_write(write_case_task("n"))).has_value();
       },
       true},
      {"a replacement", std::chrono::seconds(0),
       [](LocalMdSource& source) {
         return source.write_task(replace_write(write_case_task("y"), "y")).has_value();
       },
       true},
      {"a folder that has not stood long", std::chrono::seconds(3600),
       [](LocalMdSource& source) {
         return source.remove_item(api::RenderedItemKind::task, "y", false).has_value();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    auto source = testing::source_named(tree, "md");
    ASSERT_TRUE(source->end_command());
    // Two folders lack an item file of their own name. Nothing refers to x.assets, so it is the
    // orphan; shared.assets is linked from z.md and must survive every case. The item y is there
    // to be deleted or replaced, so the step itself never touches x.
    tree.write("tasks/x.assets/pic.png", "png");
    tree.write("tasks/y.md", "---\ntitle: Y\nstatus: todo\n---\n");
    tree.write("tasks/shared.assets/pic.png", "png");
    tree.write("tasks/z.md", "---\ntitle: Z\nstatus: todo\n---\n![p](./shared.assets/pic.png)\n");
    // The folders were made a moment ago. A margin of 0 seconds lets them count as old enough at
    // once, and 3600 seconds makes them too young, so neither case has to wait.
    detail::orphan_asset_margin() = c.margin;
    // This is an EXPECT and not an ASSERT on purpose: an ASSERT that failed would leave the test
    // before the next line and keep the changed margin for later tests.
    EXPECT_TRUE(c.step(*source));
    detail::orphan_asset_margin() = margin;
    EXPECT_EQ(std::filesystem::exists(tree / "tasks/x.assets"), !c.swept);
    EXPECT_TRUE(std::filesystem::exists(tree / "tasks/shared.assets/pic.png"));
  }
}

// ---- Writes carrying assets ---------------------------------------------------------

api::AssetPayload png(std::string name, std::string bytes) {
  // The name must be a valid asset name, since value() throws on an error. A test of an invalid
  // name cannot build its payload here.
  return api::new_asset_payload(api::validate_asset_name(std::move(name)).value(),
                                std::move(bytes));
}

// Fails the rename that would put an asset named b.png in place, and the
// writing of b.png into a new asset folder.
detail::FileCalls failing_b_png_calls() {
  // Starting from the real calls and overriding two of them keeps every other file operation
  // working, so the write gets as far as b.png before it fails.
  detail::FileCalls calls = detail::system_file_calls();
  calls.open = [](int folder, const char* path, int flags, mode_t mode) {
    // The match needs a folder part before the name, so opening a bare "b.png" still goes through.
    // An error is reported as the system call would do it, with errno set and -1 returned, and
    // that is where "Input/output error" in the expected messages comes from.
    if (std::string_view(path).ends_with("/b.png")) {
      errno = EIO;
      return -1;
    }
    return detail::system_file_calls().open(folder, path, flags, mode);
  };
  calls.rename = [](int from_folder, const char* from, int to_folder, const char* to) {
    // The destination name is compared, not the source name. Bytes written under a temporary name
    // therefore succeed, and the failure comes at the last step, when earlier assets may already
    // be in place.
    if (std::filesystem::path(to).filename() == "b.png") {
      errno = EIO;
      return -1;
    }
    return ::renameat(from_folder, from, to_folder, to);
  };
  return calls;
}

TEST(LocalMdWrite, AWriteWithAssetsWritesBoth) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  auto written = source->write_task_with_assets(create_write(write_case_task("t", "![](./a.png)")),
                                                {{png("a.png", "A")}, std::nullopt},
                                                nlohmann::json{{"k", "v"}});
  ASSERT_TRUE(written.has_value()) << written.error().display();
  // The result carries the content along with the id. Here "./a.png" comes back unchanged, because
  // the asset could be stored under the name it was sent with.
  EXPECT_EQ(*written, (api::AssetsWritten{"t", "![](./a.png)"}));
  EXPECT_EQ(tree.read("tasks/t.assets/a.png"), "A");
  EXPECT_EQ(source->task_answers("t").value(), (nlohmann::json{{"k", "v"}}));

  // A payload without bytes reuses what the record holds.
  api::AssetPayload reused = png("a.png", "A");
  // The bytes are dropped after the payload was built, so it still describes a.png but has nothing
  // to write. It works only because the first write has already stored that asset.
  reused.bytes.reset();
  auto again =
      source->write_task_with_assets(replace_write(write_case_task("t", "x"), "t"),
                                     {{reused, png("c.png", "C")}, std::nullopt}, std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // The new content "x" links to neither picture, yet both stay: an asset listed in the write is
  // kept even when the text does not mention it.
  EXPECT_EQ(tree.names("tasks"), (std::vector<std::string>{"tasks/t.assets", "tasks/t.assets/a.png",
                                                           "tasks/t.assets/c.png", "tasks/t.md"}));
  // Refused assets stop the write before anything is written.
  auto twice = source->write_task_with_assets(
      create_write(write_case_task("u")), {{png("a.png", "A"), png("a.png", "A")}, std::nullopt},
      std::nullopt);
  EXPECT_EQ(twice.error(),
            SourceError::refused("the asset a.png is given twice; next: give each asset once"));
  EXPECT_FALSE(std::filesystem::exists(tree / "tasks/u.md"));
}

TEST(LocalMdWrite, AFailedAssetWritePutsTheRecordBack) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  const std::string old_text = "---\ntitle: Old\n---\nOld\n";
  tree.write("documents/d.md", old_text);
  tree.write("documents/d.assets/a.png", "old A");
  // This asset is not part of the write, so a completed replacement would drop it. After a failed
  // one it must still be there, which shows that old assets are not given up before the new ones
  // are stored.
  tree.write("documents/d.assets/z.png", "old Z");

  // The replaced calls stay in force to the end of the test and so cover both halves: the
  // replacement, whose asset folder already exists, and the create, which makes a new one.
  const testing::ScopedFileCalls seam(failing_b_png_calls());
  const std::string failure =
      "cannot write " + (tree / "documents/d.assets/b.png").string() + ": Input/output error";

  // A replacement: a.png was already rewritten when b.png failed.
  api::Document document;
  document.title = "New";
  document.content = "New";
  auto replaced = source->write_document_with_assets(
      {document, "d", {}}, {{png("a.png", "new A"), png("b.png", "B")}, std::nullopt},
      std::nullopt);
  EXPECT_EQ(replaced.error(), SourceError::unavailable(failure));
  EXPECT_EQ(tree.read("documents/d.md"), old_text);
  EXPECT_EQ(tree.names("documents"),
            (std::vector<std::string>{"documents/d.assets", "documents/d.assets/a.png",
                                      "documents/d.assets/z.png", "documents/d.md"}));
  // The list of names cannot show this, because a.png is there before and after. Only its bytes
  // tell that the already rewritten file was put back.
  EXPECT_EQ(tree.read("documents/d.assets/a.png"), "old A");

  // A create: nothing of it stays.
  auto created = source->write_task_with_assets(
      create_write(write_case_task("t")), {{png("a.png", "A"), png("b.png", "B")}, std::nullopt},
      std::nullopt);
  EXPECT_EQ(created.error(),
            SourceError::unavailable("cannot write " + (tree / "tasks/t.assets/b.png").string() +
                                     ": Input/output error"));
  // Not even the empty asset folder may remain, because a leftover t.assets would push the next
  // create offered the id "t" on to "t-2".
  EXPECT_EQ(tree.names("tasks"), std::vector<std::string>{});
}

TEST(LocalMdWrite, ACreateStoresItsAssetsBeforeTheFileThatNamesThem) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  // What a crash just before the item file is published would leave.
  static const TempTree* seen_tree = nullptr;
  static std::vector<std::string>* seen = nullptr;
  std::vector<std::string> at_publish;
  // The callback below captures nothing and reaches the tree and the list through these static
  // pointers. They point at locals of this test, so they have to be set before the calls are
  // installed.
  seen_tree = &tree;
  seen = &at_publish;
  detail::FileCalls calls = detail::system_file_calls();
  calls.rename_noreplace = [](int from_folder, const char* from, int to_folder, const char* to) {
    // Only the step that publishes the item file is intercepted. Renames of other names, the
    // assets among them, go to the real call, so the folder is listed at the exact moment before
    // the item would appear.
    if (std::string_view(to) != "t.md") {
      return detail::system_file_calls().rename_noreplace(from_folder, from, to_folder, to);
    }
    for (const auto& name : seen_tree->names("tasks")) {
      // Temporary files may be present at this moment and are left out by their suffix; the list
      // then holds just what has its final name.
      if (!name.ends_with(".veltrax-staging")) seen->push_back(name);
    }
    // After taking the list, the call fails as a disk error would. The same run thus also shows
    // that a create which cannot publish its file takes its assets away again.
    errno = EIO;
    return -1;
  };
  {
    // The block limits the failing calls to this one write. The creates further down need the real
    // ones, since they publish files for good.
    const testing::ScopedFileCalls seam(calls);
    auto failed =
        source->write_task_with_assets(create_write(write_case_task("t", "![](./pic.png)")),
                                       {{png("pic.png", "P")}, std::nullopt}, std::nullopt);
    EXPECT_EQ(failed.error(),
              SourceError::unavailable("cannot write " + (tree / "tasks/t.md").string() +
                                       ": Input/output error"));
  }
  // The folder and its picture are there while t.md is missing. A crash at this point leaves at
  // worst an unnamed folder, never an item whose text links to a missing picture.
  EXPECT_EQ(at_publish, (std::vector<std::string>{"tasks/t.assets", "tasks/t.assets/pic.png"}));
  // The failed create takes its assets back.
  EXPECT_EQ(tree.names("tasks"), std::vector<std::string>{});

  // An asset folder that no item names, as a crash leaves it, is not taken over.
  tree.write("tasks/t.assets/old.png", "stale");
  auto written =
      source->write_task_with_assets(create_write(write_case_task("t", "![](./pic.png)")),
                                     {{png("pic.png", "P")}, std::nullopt}, std::nullopt);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(written->id, "t-2");
  EXPECT_EQ(tree.read("tasks/t-2.assets/pic.png"), "P");
  EXPECT_EQ(tree.read("tasks/t.assets/old.png"), "stale");
  // The count of one proves that the new task shows its own picture only and that nothing of the
  // stale folder was mixed in.
  EXPECT_EQ(source->task_assets("t-2").value().size(), 1u);

  // Nor by a create that brings no assets: its task would show them as its own.
  tree.write("tasks/u.assets/old.png", "stale");
  auto bare = source->write_task(create_write(write_case_task("u")));
  ASSERT_TRUE(bare.has_value()) << bare.error().display();
  EXPECT_EQ(*bare, "u-2");
  EXPECT_EQ(source->task_assets("u-2").value(), std::vector<api::Asset>{});
  auto next = source->write_task(create_write(write_case_task("t")));
  ASSERT_TRUE(next.has_value()) << next.error().display();
  // Two different things block the earlier names: "t" is held by the stale asset folder and "t-2"
  // by the task written above, so the third candidate is the first free one.
  EXPECT_EQ(*next, "t-3");
  EXPECT_TRUE(testing::lists_every_task(*source));
}

TEST(LocalMdWrite, EveryWriteBringingAssetsStoresThemBeforeTheItemNamingThem) {
  const std::string old_text = "---\ntitle: T\n---\nOld ![](./old.png)\n";
  const api::AssetWrite assets{{png("pic.png", "P")}, std::nullopt};
  // Each write is kept as a function because it runs twice per round: first with a failing
  // publish, then again with the real calls, so both runs send exactly the same data.
  const std::vector<std::pair<std::string, std::function<bool(api::TaskSource&)>>> writes = {
      {"replacement",
       [&](api::TaskSource& source) {
         return source
             .write_task_with_assets(replace_write(write_case_task("t", "New ![](./pic.png)"), "t"),
                                     assets, std::nullopt)
             .has_value();
       }},
      {"regeneration",
       [&](api::TaskSource& source) {
         api::Regeneration regeneration{"New ![](./pic.png)", nlohmann::json::object(),
                                        nlohmann::json::object()};
         return source.regenerate_task_with_assets("t", regeneration, assets).has_value();
       }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    TempTree tree;
    auto source = testing::source_named(tree, "md");
    tree.write("tasks/t.md", old_text);
    tree.write("tasks/t.assets/old.png", "O");
    // What a crash just before the item file is replaced would leave.
    static const TempTree* seen_tree = nullptr;
    static std::vector<std::string>* seen = nullptr;
    std::vector<std::string> at_replace;
    // A static is initialised only once, while the tree and the list are new in each round. The
    // pointers must be set again every time, or the second round would use objects that no longer
    // exist.
    seen_tree = &tree;
    seen = &at_replace;
    detail::FileCalls calls = detail::system_file_calls();
    // An existing item file is replaced through rename, while a create goes through
    // rename_noreplace, so this test has to hook the other call to catch the moment of publishing.
    calls.rename = [](int from_folder, const char* from, int to_folder, const char* to) {
      if (std::string_view(to) != "t.md") return ::renameat(from_folder, from, to_folder, to);
      for (const auto& listed : seen_tree->names("tasks")) {
        if (!listed.ends_with(".veltrax-staging")) seen->push_back(listed);
      }
      errno = EIO;
      return -1;
    };
    {
      const testing::ScopedFileCalls seam(calls);
      EXPECT_FALSE(write(*source));
    }
    // The new asset was in place, and the old one still there for the old text.
    EXPECT_EQ(at_replace, (std::vector<std::string>{"tasks/t.assets", "tasks/t.assets/old.png",
                                                    "tasks/t.assets/pic.png", "tasks/t.md"}));
    // The failed write takes its asset back.
    EXPECT_EQ(tree.read("tasks/t.md"), old_text);
    // The rollback removes only what this write had added: pic.png goes, while old.png, which the
    // old text still links to, stays.
    EXPECT_EQ(tree.names("tasks"),
              (std::vector<std::string>{"tasks/t.assets", "tasks/t.assets/old.png", "tasks/t.md"}));
    // Written whole, the item keeps just the assets it names.
    ASSERT_TRUE(write(*source));
    // The second run has the real calls back and succeeds. Now old.png is gone, since neither the
    // new text nor the write names it; that removal may happen only after the new text is in
    // place.
    EXPECT_EQ(tree.names("tasks"),
              (std::vector<std::string>{"tasks/t.assets", "tasks/t.assets/pic.png", "tasks/t.md"}));
    EXPECT_TRUE(testing::lists_every_task(*source));
  }
}

// ---- The reader's size bound --------------------------------------------------------

TEST(LocalMdWrite, NoWriteMakesAFileTheReaderWouldRefuse) {
  // The limit is shared by the whole process. Lowering it to 1 MiB keeps the test files small, and
  // the old value has to be put back at the end.
  const std::size_t saved = item_file_byte_limit();
  item_file_byte_limit() = std::size_t{1} << 20;
  // The front matter takes 17 bytes, the filler 1048576 - 100, and the final break 1, which makes
  // 1048494 bytes. That leaves room for 82 more, so the file can still be read, but a comment of
  // 200 characters no longer fits.
  const std::string near_limit =
      "---\ntitle: T\n---\n" + std::string((std::size_t{1} << 20) - 100, 'x') + "\n";
  // This text fills the limit by itself, so any front matter around it exceeds it. The bound
  // applies to the whole file and not to the content alone.
  const std::string past_limit(std::size_t{1} << 20, 'y');
  using Write = std::function<std::optional<SourceError>(LocalMdSource&)>;
  // The writes return different result types, and this brings them to one. A write that succeeds
  // gives an empty optional, which then fails the comparison with the expected refusal.
  const auto failure = [](const auto& result) {
    return result ? std::nullopt : std::optional(result.error());
  };
  struct Case {
    std::string name;
    Write write;
    // The refusal names the file that would have become too large. For the create that is the file
    // it was about to make, not the one already in the tree.
    std::string file;
  };
  const std::vector<Case> cases = {
      {"comment add",
       [&](LocalMdSource& source) {
         return failure(source.add_comment(
             "t", {api::CommentBody::create(std::string(200, 'c')).value(), std::nullopt}));
       },
       "tasks/t.md"},
      {"content set",
       [&](LocalMdSource& source) { return failure(source.set_task_content("t", past_limit)); },
       "tasks/t.md"},
      {"create",
       [&](LocalMdSource& source) {
         return failure(source.write_task(create_write(write_case_task("huge", past_limit))));
       },
       "tasks/huge.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    auto source = testing::source_named(tree, "md");
    tree.write("tasks/t.md", near_limit);
    EXPECT_EQ(c.write(*source),
              SourceError::refused((tree / c.file).string() +
                                   ": it would hold more than 1 MiB, the most an item file "
                                   "may hold; "
                                   "next: write less into it (a shorter content or comment, or "
                                   "the bulk in an asset), since a larger file would not be read"));
    // The refusal must come before the write: the old file stays byte for byte, no new one
    // appears, and the listing below shows that every task can still be read.
    EXPECT_EQ(tree.read("tasks/t.md"), near_limit);
    EXPECT_FALSE(std::filesystem::exists(tree / "tasks/huge.md"));
    EXPECT_TRUE(testing::lists_every_task(*source));
  }
  // The checks in the loop are EXPECTs, so a failed one does not leave the test early and this
  // line is still reached.
  item_file_byte_limit() = saved;
}

// ---- A round trip over generated tasks ----------------------------------------------

TEST(LocalMdWrite, GeneratedTasksReadBackAsWritten) {
  TempTree tree;
  auto source = testing::source_named(tree, "md");
  // The fixed seed makes each run generate the same tasks, so a failure reported with its index i
  // can be repeated.
  std::mt19937 random(20250102);
  const auto pick = [&](const auto& options) { return options[random() % options.size()]; };

  // Many of these titles mean something else in YAML when left unquoted: "yes", "null" and "123"
  // are not strings there, "a: b" looks like a mapping, "#hash" like a comment, and outer spaces
  // are trimmed. The writer has to quote them so that the same string comes back.
  const std::vector<std::string> titles = {"Zoë's 🚀 launch",
                                           "日本語のタスク",
                                           "a: b",
                                           "#hash",
                                           "- dash",
                                           "'quoted'",
                                           "\"double\"",
                                           "trailing ",
                                           " leading",
                                           "yes",
                                           "null",
                                           "123",
                                           "",
                                           "tab\there",
                                           "[flow]",
                                           "{x}"};
  // The second part is the status name as a user spells it. "In Progress" and "DONE" must keep
  // their capitals and spaces, and "Waiting" belongs to no known category but must still return as
  // it was.
  const std::vector<api::Status> statuses = {{api::StatusCategory::todo, "todo"},
                                             {api::StatusCategory::in_progress, "In Progress"},
                                             {api::StatusCategory::unknown, "Waiting"},
                                             {api::StatusCategory::done, "DONE"}};
  // The last text begins like a comments section without holding any comment, so it has to stay
  // part of the content. The others test breaks at either end, which a reader that trims would
  // lose.
  const std::vector<std::optional<std::string>> contents = {
      std::nullopt,  "One line",       "Line one\nLine two — ü",   "\nStarts with a break",
      "Ends with\n", "# Heading\n\nx", "\r\nStarts with CRLF\r\n", "## Comments\n\nnot a section"};
  // The large number is 2^64 - 1, which fits only an unsigned 64-bit integer. A null value must
  // come back as a key holding null and not as a missing key, and the empty array and object must
  // keep their kinds.
  const std::vector<nlohmann::json> values = {
      1.25,
      -7,
      18446744073709551615ull,
      "text: with colon",
      true,
      nullptr,
      nlohmann::json{{"k", {1, "two", false, nullptr, 2.5}}, {"a", nlohmann::json::object()}},
      nlohmann::json::array()};
  const auto ref = [](std::string text) { return api::parse_task_ref(text).value(); };

  for (int i = 0; i < 60; ++i) {
    api::Task task;
    // Every third id needs cleaning: "Zoë 0" is stored as "Zo--0", one dash for the letter and one
    // for the space. The number in each id keeps the names apart, so no suffix is added.
    task.id = i % 3 == 0 ? "Zoë " + std::to_string(i) : "gen-" + std::to_string(i);
    task.title = pick(titles);
    task.status = pick(statuses);
    task.priority = static_cast<api::Priority>(random() % 5);
    if (random() % 2) task.labels.push_back({"feature", "Feature", std::nullopt});
    if (random() % 2) task.labels.push_back({"L-" + std::to_string(i), "Ünï code", "#ff0000"});
    if (random() % 2) task.project = "proj/" + std::to_string(i % 4);
    task.metadata["team.value"] = pick(values);
    if (random() % 2) task.metadata["other.key"] = pick(values);
    if (random() % 2) {
      task.repositories = {api::parse_repository_origin("github.com/acme/web").value()};
    }
    task.classification =
        random() % 2 ? api::Classification::private_ : api::Classification::public_;
    if (random() % 2) task.delivers = {ref("other-1"), ref("gh:5")};
    if (random() % 2) task.delivered_by = {ref("md:other-2")};
    task.content = pick(contents);

    // The edges start from the id as offered, which for a cleaned name is not the id the task ends
    // up with. The expected edges are therefore rewritten to the stored id further down.
    const auto from = api::DependencyEndpoint::local(task.id, api::ItemKind::task);
    std::vector<api::DependencyEdge> edges;
    if (random() % 2) {
      edges.push_back({from, api::DependencyEndpoint::local("dep-1", api::ItemKind::task),
                       api::DependencyKind::blocks});
    }
    if (random() % 2) {
      edges.push_back({from,
                       api::parse_dependency_endpoint("gh:12", api::ItemKind::project).value(),
                       api::DependencyKind::related});
    }
    std::optional<nlohmann::json> answers;
    if (random() % 2) answers = nlohmann::json{{"name", pick(titles)}, {"n", pick(values)}};

    const api::TaskWrite write{task, std::nullopt, edges};
    auto id = answers ? source->write_templated_task(write, *answers) : source->write_task(write);
    ASSERT_TRUE(id.has_value()) << i << ": " << id.error().display();

    const auto path = tree / ("tasks/" + *id + ".md");
    // Only three fields may differ from what was sent: the id that was chosen, the location, and
    // the version, which is the change token of the file's bytes. Comparing the whole task
    // otherwise means that a field lost in writing cannot go unnoticed.
    api::Task expected = task;
    expected.id = *id;
    expected.location = api::Location::path(path.string());
    expected.version = change_token(tree.read("tasks/" + *id + ".md"));
    auto read = source->get_task(*id);
    ASSERT_TRUE(read.has_value() && read->has_value()) << i;
    EXPECT_EQ(**read, expected) << i << "\n" << tree.read("tasks/" + *id + ".md");
    for (const auto& [key, value] : task.metadata) {
      // The comparison above uses the JSON library's own equality, where the integer 1 equals 1.0.
      // The metadata values are therefore compared once more with the platform's function.
      EXPECT_TRUE(platform::json_equal((*read)->metadata.at(key), value)) << i << " " << key;
    }

    auto edges_read =
        source->task_dependencies(*id, api::Direction::depends_on, {std::nullopt, 10});
    ASSERT_TRUE(edges_read.has_value());
    std::vector<api::DependencyEdge> edges_expected = edges;
    for (auto& edge : edges_expected) {
      edge.from = api::DependencyEndpoint::local(*id, api::ItemKind::task);
    }
    EXPECT_EQ(edges_read->items, edges_expected) << i;
    // Tasks written without answers are checked as well: for them the stored answers must be an
    // empty optional, even when the content itself looks like a section of the file.
    EXPECT_EQ(source->task_answers(*id).value(), answers) << i;
  }
}

}  // namespace
}  // namespace veltrax::local_md
