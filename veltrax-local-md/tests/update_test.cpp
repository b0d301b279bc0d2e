// Task updates made in place over a folder: each field an update names
// changes its own lines and no others, a file that would read back otherwise
// is refused and left alone, and an update that changes nothing writes
// nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <utility>

#include "veltrax-local-md/tests/in_place.hpp"
#include "veltrax-local-md/update.hpp"

namespace veltrax::local_md {
namespace {

using api::SourceError;
using api::UpdatedField;
using testing::metadata_key;
using testing::stamp_of;
using testing::task_refs;
using testing::TempTree;

// A complete comments section holding one closed comment with id `c`. It starts at its heading, so
// a file or content that puts text before it adds its own blank line. One refusal case cuts it
// just before "Hi" to get a comment that is opened and never closed, so "Hi" must occur once, in
// the comment's body.
constexpr std::string_view kUpdateComments =
    "## Comments\n\n"
    "<!-- veltrax:comment id=\"c\" created_at=\"2025-01-01T00:00:00Z\" "
    "updated_at=\"2025-01-01T00:00:00Z\" -->\n### x\n\nHi\n\n<!-- /veltrax:comment -->\n";

// A hand-written task: comments, quoting, a block sequence, a metadata block
// with a comment, an answers block and a comments section.
std::string hand_written_task() {
  // The update cases look up whole lines of this text, trailing comments and indentation included,
  // so an edit here has to be repeated in their `with_line` calls. The mix is deliberate input: a
  // quoted title with a comment after it, bare metadata keys, and a flow list for `delivers`, each
  // of which has to survive an edit made to some other line.
  return "---\n"
         "title: 'Ship it' # the name\n"
         "status: todo\n"
         "priority: low\n"
         "labels:\n"
         "  - ui\n"
         "metadata:\n"
         "  team.owner: ada   # who\n"
         "  team.size: 3\n"
         "delivers: [\"md:b\"]\n"
         "---\n"
         "Body text.\n"
         "\n"
         "<!-- veltrax:template-answers\n"
         "name: x\n"
         "-->\n"
         "\n" +
         std::string(kUpdateComments);
}

// Lets a table row build its update inside one expression. Fields that `fill` leaves alone keep
// their defaults, which name nothing to change; that is why each row can expect only its own field
// among those written.
api::TaskUpdate update_with(const std::function<void(api::TaskUpdate&)>& fill) {
  api::TaskUpdate update;
  fill(update);
  return update;
}

// `text` with the line `from` (without its line break) replaced by `to`
// lines; an empty `to` removes it.
std::string with_line(std::string text, std::string_view from, std::string_view to) {
  // The search is for text that ends a line, not for one that also starts it, and it takes the
  // first hit. Callers therefore pass the whole line with its indentation, as in "  team.size: 3".
  const std::size_t at = text.find(std::string(from) + "\n");
  // This only records a failure. With `npos` the erase or replace below then throws
  // `std::out_of_range`, so a mistyped line cannot pass as an unchanged text.
  EXPECT_NE(at, std::string::npos) << from;
  // One more than the line's length takes its line break too; otherwise a removed line would leave
  // an empty one behind.
  if (to.empty()) return text.erase(at, from.size() + 1);
  // The line break after `from` stays, so `to` carries none at its end, though it may hold breaks
  // inside to stand for several lines.
  return text.replace(at, from.size(), to);
}

// Each expected file is computed from the starting text by swapping single lines, and the whole
// file is compared. A byte changed anywhere else, such as a lost comment or a requoted value,
// fails the case.
TEST(LocalMdUpdate, ChangesOnlyTheLinesOfWhatItNames) {
  const std::string original = hand_written_task();
  // Takes the word first and the category second, the reverse of the order in `api::Status`.
  const auto status = [](std::string name, api::StatusCategory category) {
    return api::Status{category, std::move(name)};
  };
  // A rewritten line loses what followed its value: the new title drops "# the name" along with
  // the old quotes, and is quoted again only because "Ship: now" holds a colon and a space.
  // Setting priority to none, or `delivers` to an empty list, removes the line instead of writing
  // an empty value.
  const struct {
    std::string name;
    api::TaskUpdate update;
    std::string after;
    std::set<UpdatedField> written;
  } cases[] = {
      {"title",
       update_with([&](api::TaskUpdate& u) { u.title = "Ship: now"; }),
       with_line(original, "title: 'Ship it' # the name", "title: \"Ship: now\""),
       {UpdatedField::title}},
      {"status",
       update_with(
           [&](api::TaskUpdate& u) { u.status = status("done", api::StatusCategory::done); }),
       with_line(original, "status: todo", "status: done"),
       {UpdatedField::status}},
      {"priority",
       update_with([&](api::TaskUpdate& u) { u.priority = api::Priority::high; }),
       with_line(original, "priority: low", "priority: high"),
       {UpdatedField::priority}},
      {"no priority",
       update_with([&](api::TaskUpdate& u) { u.priority = api::Priority::none; }),
       with_line(original, "priority: low", ""),
       {UpdatedField::priority}},
      {"delivers",
       update_with([&](api::TaskUpdate& u) {
         // The list replaces the held one as a whole, so `md:b` is repeated here to keep it. The
         // line is written without spaces after the commas.
         u.delivers = task_refs({"md:b", "other:c"});
       }),
       with_line(original, "delivers: [\"md:b\"]", "delivers: [\"md:b\",\"other:c\"]"),
       {UpdatedField::delivers}},
      {"no delivers",
       update_with([&](api::TaskUpdate& u) { u.delivers = std::vector<api::TaskRef>{}; }),
       with_line(original, "delivers: [\"md:b\"]", ""),
       {UpdatedField::delivers}},
      {"one metadata key",
       update_with([&](api::TaskUpdate& u) {
         // The entry comes back with its key in quotes although the file had it bare, while the
         // `team.owner` line above keeps its spelling and its comment.
         u.metadata_set = {{metadata_key("team.size"), 4}};
       }),
       with_line(original, "  team.size: 3", "  \"team.size\": 4"),
       {UpdatedField::metadata}},
      {"a removed metadata key",
       update_with([&](api::TaskUpdate& u) { u.metadata_remove = {metadata_key("team.owner")}; }),
       with_line(original, "  team.owner: ada   # who", ""),
       {UpdatedField::metadata}},
      {"content",
       update_with([&](api::TaskUpdate& u) { u.content = "New body."; }),
       with_line(original, "Body text.", "New body."),
       {UpdatedField::content}},
      {"several at once",
       update_with([&](api::TaskUpdate& u) {
         // Three edits land in one write. The new key goes after the last entry of the metadata
         // block, at the same indentation, and "T2" needs no quotes as a title, whereas the
         // metadata string "x" gets them.
         u.title = "T2";
         u.priority = api::Priority::urgent;
         u.metadata_set = {{metadata_key("team.new"), "x"}};
       }),
       with_line(with_line(with_line(original, "title: 'Ship it' # the name", "title: T2"),
                           "priority: low", "priority: urgent"),
                 "  team.size: 3", "  team.size: 3\n  \"team.new\": \"x\""),
       {UpdatedField::title, UpdatedField::priority, UpdatedField::metadata}},
  };
  // Every case starts from the same text in a folder of its own, so no case sees the edit of
  // another.
  for (const auto& c : cases) {
    TempTree tree(c.name);
    auto source = testing::md_source(tree);
    const auto path = tree.write("tasks/a.md", original);
    // The outcome has two layers: the outer one holds an error, the inner one is empty when the id
    // has no file. Both are asserted before the task is reached through them.
    auto outcome = source->update_task("a", c.update);
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().display();
    ASSERT_TRUE(outcome->has_value()) << c.name;
    EXPECT_EQ(tree.read("tasks/a.md"), c.after) << c.name;
    EXPECT_EQ((*outcome)->written, c.written) << c.name;
    // This is the list held before the update, so it is `md:b` in every case, including those that
    // extend or clear `delivers`.
    EXPECT_EQ((*outcome)->delivers_before, task_refs({"md:b"})) << c.name;
    // The outcome is the task as the file now reads.
    EXPECT_EQ((*outcome)->task, source->get_task("a").value()) << c.name;
  }
}

// The update names many fields, but each with what the file already holds, so naming a field is
// not enough to count it as written.
TEST(LocalMdUpdate, AnUpdateThatChangesNothingWritesNothing) {
  TempTree tree;
  auto source = testing::md_source(tree);
  const auto path = tree.write("tasks/a.md", hand_written_task());
  // Taken from the source itself, so the values sent back are exactly what it reads, not a second
  // spelling of them made up here.
  const api::Task held = source->get_task("a").value().value();
  const api::TaskUpdate same = update_with([&](api::TaskUpdate& u) {
    u.title = held.title;
    u.content = held.content;
    u.status = held.status;
    u.priority = held.priority;
    // The file has `team.size: 3` already. Rewriting this entry would still change bytes, since a
    // written key gets quotes, so equality has to be judged on the value and not on the text.
    u.metadata_set = {{metadata_key("team.size"), 3}};
    // Removing a key the metadata does not have is no error and no change; the same goes for the
    // empty `depends_on` below, for which the file has no line.
    u.metadata_remove = {metadata_key("team.absent")};
    u.delivers = held.delivers;
    u.depends_on = std::vector<api::DependencyEdge>{};
  });
  // Comparing text alone would miss a rewrite with the same bytes, so the file's stamp is taken
  // just before the update and compared after it.
  const auto stamp = stamp_of(path);
  auto outcome = source->update_task("a", same);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ((*outcome)->task, held);
  EXPECT_TRUE((*outcome)->written.empty());
  EXPECT_EQ(stamp_of(path), stamp);
  EXPECT_EQ(tree.read("tasks/a.md"), hand_written_task());
}

// Runs three updates in turn on one file: the edges are written, the same edges are sent again,
// and then they are cleared. The file uses CRLF, so the inserted line has to end the same way.
TEST(LocalMdUpdate, WritesQualifiedDependencyTargetsInFullAndOnlyOnce) {
  TempTree tree;
  auto source = testing::md_source(tree);
  const auto path = tree.write("tasks/a.md", "---\r\ntitle: A\r\n---\r\n");
  const auto own = *api::SourceName::create("md");
  const auto to = api::DependencyEndpoint::qualified(own, "x", api::ItemKind::task);
  // A target in another source, next to one in the task's own. Both are written with their source
  // name, as `gh:7` and `md:x`; the own source's name is not shortened away.
  const auto elsewhere =
      api::DependencyEndpoint::qualified(*api::SourceName::create("gh"), "7", api::ItemKind::task);
  const api::TaskUpdate update = update_with([&](api::TaskUpdate& u) {
    // Only the second endpoint of each edge reaches the file. The first one is `md:x` in both
    // although the task updated is `a`, and it leaves no trace in the written list.
    u.depends_on = std::vector<api::DependencyEdge>{{to, to, api::DependencyKind::blocks},
                                                    {to, elsewhere, api::DependencyKind::related}};
  });
  auto first = source->update_task("a", update);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ((*first)->written, std::set{UpdatedField::depends_on});
  EXPECT_EQ(
      tree.read("tasks/a.md"),
      "---\r\ntitle: A\r\ndepends_on: [{\"id\":\"md:x\",\"kind\":\"blocks\",\"item\":\"task\"},"
      "{\"id\":\"gh:7\",\"kind\":\"related\",\"item\":\"task\"}]\r\n---\r\n");

  // The written edges must read back as equal to the ones asked for, or this second, identical
  // update would write the file again.
  const auto stamp = stamp_of(path);
  auto again = source->update_task("a", update);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_TRUE((*again)->written.empty());
  EXPECT_EQ(stamp_of(path), stamp);

  // An empty list removes the whole line with its CRLF, which brings the file back to the bytes it
  // started with.
  auto cleared = source->update_task("a", update_with([&](api::TaskUpdate& u) {
                                       u.depends_on = std::vector<api::DependencyEdge>{};
                                     }));
  ASSERT_TRUE(cleared.has_value()) << cleared.error().display();
  EXPECT_EQ(tree.read("tasks/a.md"), "---\r\ntitle: A\r\n---\r\n");
}

TEST(LocalMdUpdate, WritesTheSourcesOwnWordForABareCategoryWord) {
  TempTree tree;
  // Maps the words used in files to categories: `doing` is this source's word for in-progress.
  auto source = testing::md_source(tree, {{"todo", "todo"}, {"doing", "in-progress"}});
  tree.write("tasks/a.md", "---\nstatus: todo\n---\n");
  auto outcome =
      source->update_task("a", update_with([&](api::TaskUpdate& u) {
                            // The name here is just the category's own word, so the source writes
                            // `doing` for it, and the task returned carries that word too.
                            u.status = api::Status{api::StatusCategory::in_progress, "in-progress"};
                          }));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(tree.read("tasks/a.md"), "---\nstatus: doing\n---\n");
  EXPECT_EQ((*outcome)->task.status, (api::Status{api::StatusCategory::in_progress, "doing"}));

  // A word of the caller's own that reads as another category is refused.
  auto refused =
      source->update_task("a", update_with([&](api::TaskUpdate& u) {
                            // "finished" is not among the source's words, so it is not translated
                            // as a bare category word is, and the file keeps the `doing` of the
                            // first update.
                            u.status = api::Status{api::StatusCategory::done, "finished"};
                          }));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, api::SourceErrorKind::refused);
  EXPECT_EQ(tree.read("tasks/a.md"), "---\nstatus: doing\n---\n");
}

// Starts with a colon because the file's path goes in front of it. Two of the refusal cases share
// it.
constexpr std::string_view kHoldsComments =
    ": cannot represent the field `content`: it holds a `## Comments` heading followed by a "
    "comment marker line, which this source would read as the task's comments rather than its "
    "content once the task's comments change; next: change that heading or that marker line in "
    "the content";

// A refusal naming the task's file first, and one naming no file.
std::function<SourceError(const std::string&)> refused_at_file(std::string text) {
  // A case's folder exists only once the loop reaches it, so the error is built from the path at
  // that point. The text is moved into the returned function, which outlives this call.
  return [text = std::move(text)](const std::string& path) {
    return SourceError::refused(path + text);
  };
}

// Takes the path and ignores it, so that both sorts of refusal fit the one field of the case
// table.
std::function<SourceError(const std::string&)> refused_anywhere(std::string text) {
  return [text = std::move(text)](const std::string&) { return SourceError::refused(text); };
}

// Each case pairs a small file with an update it cannot take, and compares the full error as well
// as the file's bytes afterwards.
TEST(LocalMdUpdate, RefusesWhatItCannotWriteAndLeavesTheFileAlone) {
  const auto path_of = [](const TempTree& tree) { return (tree / "tasks/a.md").string(); };
  const struct {
    std::string name;
    std::string file;
    api::TaskUpdate update;
    std::function<SourceError(const std::string&)> refusal;
  } cases[] = {
      {"a key the block editor does not see", "---\nmetadata:\n  a.b: 1\n# aside\n  c.d: 2\n---\n",
       update_with([&](api::TaskUpdate& u) {
         // The comment at the left margin does not end the mapping for YAML, so `c.d` is still a
         // key of `metadata`. The refusal comes from comparing how the edited file would read
         // back.
         u.metadata_set = {{metadata_key("c.d"), 3}};
       }),
       refused_at_file(
           ": cannot update this task without changing more than the update names: the edited "
           "file would read back otherwise; next: tidy the file's front matter by hand, one "
           "`key: value` entry to a line, and update it again")},
      {"a value YAML reads otherwise", "---\ntitle: A\n---\n", update_with([&](api::TaskUpdate& u) {
         // The two bytes are U+0085 in UTF-8, a character that YAML 1.1 counts as a line break.
         u.metadata_set = {{metadata_key("a.b"), "x\xc2\x85y"}};
       }),
       refused_at_file(
           ": cannot update this task without changing more than the update names: the edited "
           "file would read back otherwise; next: tidy the file's front matter by hand, one "
           "`key: value` entry to a line, and update it again")},
      {"a flow metadata mapping", "---\nmetadata: {a.b: 1}\n---\n",
       update_with([&](api::TaskUpdate& u) { u.metadata_remove = {metadata_key("a.b")}; }),
       refused_at_file(
           ": cannot remove the metadata key `a.b` without changing anything else: its "
           "`metadata` is written on one line as `{a.b: 1}` rather than as a block of entries; "
           "next: write the file's `metadata:` as a block mapping indented with spaces, one "
           "`key: value` entry to a line, and set the key again")},
      {"a content read as comments", "---\ntitle: A\n---\nBody\n",
       update_with([&](api::TaskUpdate& u) {
         // The content ends in a closed comment under the heading, so on reading it would leave
         // the content and become the task's comments.
         u.content = std::string("Text\n\n") + std::string(kUpdateComments);
       }),
       refused_at_file(
           ": cannot represent the field `content`: it ends in a `## Comments` section of "
           "comment blocks, which this source reads as the task's comments rather than its "
           "content; next: change that heading in the content")},
      {"a content opening a comment it does not close", "---\ntitle: A\n---\nBody\n",
       update_with([&](api::TaskUpdate& u) {
         // Keeps the heading and the opening marker but not the closing one. This gets another
         // refusal than the closed section above: the content would be misread only once the
         // task's comments change.
         u.content = std::string(kUpdateComments.substr(0, kUpdateComments.find("Hi"))) + "Hi";
       }),
       refused_at_file(std::string(kHoldsComments))},
      {"a content holding comments before the task's own",
       "---\ntitle: A\n---\nBody\n\n" + std::string(kUpdateComments),
       update_with([&](api::TaskUpdate& u) { u.content = std::string(kUpdateComments) + "\n"; }),
       refused_at_file(std::string(kHoldsComments))},
      {"a content read as answers", "---\ntitle: A\n---\nBody\n",
       update_with([&](api::TaskUpdate& u) {
         // The block stands at the very end of the content, which is where the source looks for
         // its stored answers.
         u.content = "Text\n\n<!-- veltrax:template-answers\na: 1\n-->";
       }),
       refused_at_file(
           ": cannot represent the field `content`: it ends in what this source reads as its "
           "own stored answers block; next: change how the content ends")},
      {"a content ending in a lone carriage return", "---\ntitle: A\n---\nBody\n",
       update_with([&](api::TaskUpdate& u) { u.content = "Text\r"; }),
       refused_at_file(
           ": cannot represent the field `content`: it would read back as \"Text\" rather than "
           "as itself; next: end the content with something other than a lone carriage return")},
      {"a content that retitles the task", "---\nstatus: todo\n---\n# Old\n",
       update_with([&](api::TaskUpdate& u) { u.content = "# New\n"; }),
       refused_at_file(
           ": cannot represent the field `content`: this task has no `title:` in its front "
           "matter, so it is titled \"Old\" by its content, and this content would title it "
           "\"New\"; next: give the task a `title:` in its front matter, or keep its heading")},
      {"a key both set and removed", "---\ntitle: A\n---\n", update_with([&](api::TaskUpdate& u) {
         // The two requests contradict each other whatever the file says, so the refusal names no
         // file.
         u.metadata_set = {{metadata_key("a.b"), 1}};
         u.metadata_remove = {metadata_key("a.b")};
       }),
       refused_anywhere(
           "this update both sets and removes the metadata key a.b; next: name each key either "
           "to set or to remove, not both")},
      {"a task delivering itself", "---\ntitle: A\n---\n",
       update_with([&](api::TaskUpdate& u) { u.delivers = task_refs({"md:a"}); }),
       refused_anywhere(
           "cannot represent the field `delivers`: delivers on task a names md:a, which is "
           "that task itself; a task cannot be listed in its own delivers")},
  };
  for (const auto& c : cases) {
    TempTree tree(c.name);
    auto source = testing::md_source(tree);
    tree.write("tasks/a.md", c.file);
    auto outcome = source->update_task("a", c.update);
    ASSERT_FALSE(outcome.has_value()) << c.name;
    // Compares the complete error, so a changed wording of a refusal has to be changed here too.
    EXPECT_EQ(outcome.error(), c.refusal(path_of(tree))) << c.name;
    EXPECT_EQ(tree.read("tasks/a.md"), c.file) << c.name;
  }
}

// Content that only looks like comments is kept, and the task's comments
// stay its own as they are added to.
TEST(LocalMdUpdate, ContentResemblingCommentsReadsBackAsWritten) {
  // Well formed, with the id `z`, so that it would show up among the task's comment ids if it were
  // ever read as a comment.
  const std::string marker =
      "<!-- veltrax:comment id=\"z\" created_at=\"2025-01-01T00:00:00Z\" "
      "updated_at=\"2025-01-01T00:00:00Z\" -->";
  // Each text lacks something that makes a comments section. The first has "Notes first." between
  // heading and marker, where the refused content has the marker directly after the heading; the
  // others have the marker inside a line, no heading before it, or no marker at all.
  const std::string contents[] = {
      "## Comments\n\nNotes first.\n\n" + marker + "\n### x\n\nunclosed",
      "Text with " + marker + " inside a line\n",
      marker + "\n### x\n\nwithout a heading before it",
      "## Comments\n",
      "Text\n\n## Comments",
  };
  for (const std::string& content : contents) {
    TempTree tree;
    auto source = testing::md_source(tree);
    // The task has a real comment `c` from the start, so the new content is placed before an
    // existing section.
    tree.write("tasks/a.md", "---\ntitle: A\n---\nBody\n\n" + std::string(kUpdateComments));
    auto outcome =
        source->update_task("a", update_with([&](api::TaskUpdate& u) { u.content = content; }));
    ASSERT_TRUE(outcome.has_value() && outcome->has_value()) << content;
    EXPECT_EQ((*outcome)->task.content, content);
    // Adding a comment changes the section in the file, which is when content resembling comments
    // could be taken for the task's own.
    auto added = source->add_comment(
        "a", api::NewComment{api::CommentBody::create("new").value(), std::nullopt});
    ASSERT_TRUE(added.has_value() && added->has_value()) << content;
    auto page = source->task_comments("a", {std::nullopt, 200});
    ASSERT_TRUE(page.has_value() && page->has_value()) << content;
    std::vector<std::string> ids;
    for (const api::Comment& comment : (*page)->items) ids.push_back(comment.id);
    // Exactly the old comment and then the added one; a `z` here would mean that content was read
    // as a comment.
    EXPECT_EQ(ids, (std::vector<std::string>{"c", (*added)->id})) << content;
  }
}

// A missing task is an empty answer and not an error, and asking for it leaves nothing behind: the
// `tasks` folder, absent before, is not created.
TEST(LocalMdUpdate, AnIdWithoutAFileIsNoTask) {
  TempTree tree;
  auto source = testing::md_source(tree);
  auto outcome =
      source->update_task("gone", update_with([&](api::TaskUpdate& u) { u.title = "x"; }));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(tree / "tasks"));
}

TEST(LocalMdUpdate, WritesTextValuesAsYamlReadsThem) {
  // Quotes appear only where plain text would read as something else: `true` as a boolean, `7` as
  // a number, `a: b` as a mapping and the empty text as null. A space alone, as in "in progress",
  // needs none.
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"plain", "plain"}, {"in progress", "in progress"}, {"true", "\"true\""},
      {"7", "\"7\""},     {"a: b", "\"a: b\""},           {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml_scalar_text(c.text), c.written) << c.text;
  // Ids in a list are always quoted, even a plain `a`, and a quote inside an id is escaped with a
  // backslash.
  EXPECT_EQ(id_list_text(task_refs({"a", "md:b\"c"})), "[\"a\",\"md:b\\\"c\"]");
  EXPECT_EQ(id_list_text({}), "[]");
}

}  // namespace
}  // namespace veltrax::local_md
