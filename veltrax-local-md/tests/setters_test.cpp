// The single-field setters over a folder: each changes its own line and no
// other, writes nothing when nothing changes (except `delivered_by`, which
// always replaces), refuses what would not read back and leaves the file
// alone, and answers none for an id with no file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "veltrax-local-md/tests/in_place.hpp"

namespace veltrax::local_md {
namespace {

using api::SourceError;
using api::StatusCategory;
using testing::metadata_key;
using testing::stamp_of;
using testing::task_refs;
using testing::TempTree;

// The YAML comment, the one-line list and the unquoted `a.b` are there to show unwanted changes.
// The tests build the expected text by editing a copy of this string, so the whole file is
// compared, not just the line that was set.
constexpr std::string_view kSetterTask =
    "---\ntitle: A # mine\nstatus: doing\npriority: low\ndelivered_by: [\"md:x\"]\n"
    "metadata:\n  a.b: 1\n---\nBody\n";

TEST(LocalMdSetters, StatusKeepsAHeldCategoryAndWritesTheSourcesWord) {
  TempTree tree;
  auto source = testing::md_source(tree);
  const auto path = tree.write("tasks/a.md", kSetterTask);
  const auto stamp = stamp_of(path);

  // The file says `doing`, which the mapping already reads as in_progress. The request is
  // therefore met, and the user's own word is returned and kept.
  auto same = source->set_task_status("a", StatusCategory::in_progress);
  ASSERT_TRUE(same.has_value()) << same.error().display();
  EXPECT_EQ(*same, (api::Status{StatusCategory::in_progress, "doing"}));
  EXPECT_EQ(stamp_of(path), stamp);

  auto moved = source->set_task_status("a", StatusCategory::done);
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  EXPECT_EQ(*moved, (api::Status{StatusCategory::done, "done"}));
  // Going to done and back does not bring `doing` back. Once the category has really changed, the
  // setter writes the source's word for it, here `in progress`.
  auto back = source->set_task_status("a", StatusCategory::in_progress);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, (api::Status{StatusCategory::in_progress, "in progress"}));
  std::string expected(kSetterTask);
  // The 5 is the length of `doing`; the rest of the file must equal the original.
  expected.replace(expected.find("doing"), 5, "in progress");
  EXPECT_EQ(tree.read("tasks/a.md"), expected);

  // With no word for a category, the category's own word would read as unknown.
  auto narrow = testing::md_source(tree, {{"doing", "in-progress"}, {"done", "done"}});
  // This second source reads the same folder with only two words mapped. Writing `cancelled` would
  // give a status it cannot recognise, so the setter refuses before touching the file.
  auto refused = narrow->set_task_status("a", StatusCategory::cancelled);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            SourceError::refused("cannot represent the field `status`: this source reads "
                                 "\"cancelled\" as unknown, not cancelled; next: map "
                                 "\"cancelled\" to cancelled under this source's status_mapping"));
  EXPECT_EQ(tree.read("tasks/a.md"), expected);
}

TEST(LocalMdSetters, PriorityRemovesItsLineForNone) {
  TempTree tree;
  auto source = testing::md_source(tree);
  const auto path = tree.write("tasks/a.md", kSetterTask);

  EXPECT_EQ(source->set_task_priority("a", api::Priority::high).value(), api::Priority::high);
  std::string expected(kSetterTask);
  // The 13 is the length of `priority: low`, without its line break.
  expected.replace(expected.find("priority: low"), 13, "priority: high");
  EXPECT_EQ(tree.read("tasks/a.md"), expected);

  const auto stamp = stamp_of(path);
  EXPECT_EQ(source->set_task_priority("a", api::Priority::high).value(), api::Priority::high);
  // Asking for the value already held must not rewrite the file, which equal text alone would not
  // show.
  EXPECT_EQ(stamp_of(path), stamp);

  // Priority none is a real answer for an existing task. It differs from the empty optional, which
  // means that the id has no file.
  EXPECT_EQ(source->set_task_priority("a", api::Priority::none).value(), api::Priority::none);
  // The 15 counts `priority: high` and its line break, so the whole line goes and no empty line
  // stays behind.
  expected.erase(expected.find("priority: high\n"), 15);
  EXPECT_EQ(tree.read("tasks/a.md"), expected);
}

TEST(LocalMdSetters, ContentIsWrittenOnlyWhenItDiffers) {
  TempTree tree;
  auto source = testing::md_source(tree);
  const auto path = tree.write("tasks/a.md", kSetterTask);
  const auto stamp = stamp_of(path);
  // The line break that ends the body is not part of the content, so `Body` equals what the file
  // holds and nothing is written. The id is returned all the same.
  EXPECT_EQ(source->set_task_content("a", "Body").value(), std::optional<api::NativeId>("a"));
  EXPECT_EQ(stamp_of(path), stamp);

  EXPECT_EQ(source->set_task_content("a", "\nNew\n").value(), std::optional<api::NativeId>("a"));
  std::string expected(kSetterTask);
  // One line break is added on each side: `\nNew\n` becomes `\n\nNew\n\n`. Reading drops one at
  // each end again, so the content checked below has exactly the breaks that were set.
  expected.replace(expected.find("Body\n"), 5, "\n\nNew\n\n");
  EXPECT_EQ(tree.read("tasks/a.md"), expected);
  EXPECT_EQ(source->get_task("a").value()->content, "\nNew\n");
}

TEST(LocalMdSetters, DeliveredByAlwaysReplacesAndRemovesAnEmptyList) {
  TempTree tree;
  auto source = testing::md_source(tree);
  const auto path = tree.write("tasks/a.md", kSetterTask);
  const auto stamp = stamp_of(path);
  EXPECT_EQ(source->set_delivered_by("a", task_refs({"md:x"})).value(), task_refs({"md:x"}));
  // The list is the same and so are the bytes, but the stamp must change. This setter writes
  // without comparing first, unlike the status, priority and content setters.
  EXPECT_NE(stamp_of(path), stamp);
  EXPECT_EQ(tree.read("tasks/a.md"), kSetterTask);

  EXPECT_EQ(source->set_delivered_by("a", task_refs({"y", "gh:1"})).value(),
            task_refs({"y", "gh:1"}));
  std::string expected(kSetterTask);
  // The list stays on its line and is written as compact JSON, which is also valid YAML.
  // References keep the form they were given in, so `y` is not expanded to a qualified id.
  expected.replace(expected.find("[\"md:x\"]"), 8, "[\"y\",\"gh:1\"]");
  EXPECT_EQ(tree.read("tasks/a.md"), expected);

  EXPECT_EQ(source->set_delivered_by("a", {}).value(), std::vector<api::TaskRef>{});
  const std::size_t line = expected.find("delivered_by");
  // Erases from the key through its line break; the + 1 takes in the break itself. An empty list
  // is stored by removing the line, not as `[]`.
  expected.erase(line, expected.find('\n', line) + 1 - line);
  EXPECT_EQ(tree.read("tasks/a.md"), expected);

  // `y` and `md:y` name the same task, once without and once with this source's name, so the list
  // holds a duplicate although the texts differ.
  auto twice = source->set_delivered_by("a", task_refs({"y", "md:y"}));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind, api::SourceErrorKind::refused);
  // The refused list leaves the file as the previous call left it, without a `delivered_by` line.
  EXPECT_EQ(tree.read("tasks/a.md"), expected);
}

// Each call succeeds with an empty optional. A missing id is thus told apart from a refusal, which
// would be an error.
TEST(LocalMdSetters, AnIdWithoutAFileIsNoItem) {
  TempTree tree;
  auto source = testing::md_source(tree);
  EXPECT_EQ(source->set_task_status("x", StatusCategory::done).value(), std::nullopt);
  EXPECT_EQ(source->set_task_priority("x", api::Priority::high).value(), std::nullopt);
  EXPECT_EQ(source->set_task_content("x", "c").value(), std::nullopt);
  EXPECT_EQ(source->set_delivered_by("x", task_refs({"y"})).value(), std::nullopt);
  EXPECT_EQ(source->set_task_metadata("x", metadata_key("a.b"), 1).value(), std::nullopt);
  EXPECT_EQ(source->set_project_metadata("x", metadata_key("a.b"), 1).value(), std::nullopt);
  EXPECT_EQ(source->set_document_metadata("x", metadata_key("a.b"), 1).value(), std::nullopt);
  // No setter may create the file or its folder for an id it does not find.
  EXPECT_TRUE(tree.names().empty());
}

TEST(LocalMdSetters, MetadataSetsOneKeyOfEachKind) {
  TempTree tree;
  auto source = testing::md_source(tree);
  // The same text serves all three kinds, so what differs afterwards comes from the setter and its
  // value alone.
  const std::string text = "---\ntitle: T # c\nmetadata:\n  a.b: 1\n---\nBody\n";
  const auto task = tree.write("tasks/t.md", text);
  tree.write("projects/p.md", text);
  tree.write("documents/d.md", text);

  // The same value writes nothing; 1.0 is not 1.
  const auto stamp = stamp_of(task);
  auto same = source->set_task_metadata("t", metadata_key("a.b"), 1);
  ASSERT_TRUE(same.has_value()) << same.error().display();
  EXPECT_EQ(stamp_of(task), stamp);
  // A call that writes nothing still returns the full item, equal to what a fresh read gives.
  EXPECT_EQ(same->value(), source->get_task("t").value().value());

  auto floated = source->set_task_metadata("t", metadata_key("a.b"), 1.0);
  ASSERT_TRUE(floated.has_value()) << floated.error().display();
  // Only the edited entry changes form: its key is now quoted, while the title keeps its comment.
  EXPECT_EQ(tree.read("tasks/t.md"), "---\ntitle: T # c\nmetadata:\n  \"a.b\": 1.0\n---\nBody\n");
  // nlohmann compares 1 and 1.0 as equal, so the number's type has to be checked by itself.
  EXPECT_TRUE((*floated)->metadata.at("a.b").is_number_float());

  // `c.d` is not in the block yet, so it is appended after `a.b`, which keeps its unquoted form.
  // The object is written on one line with sorted keys, `y` before `z`.
  auto project = source->set_project_metadata("p", metadata_key("c.d"), {{"z", 1}, {"y", "s"}});
  ASSERT_TRUE(project.has_value()) << project.error().display();
  EXPECT_EQ(
      tree.read("projects/p.md"),
      "---\ntitle: T # c\nmetadata:\n  a.b: 1\n  \"c.d\": {\"y\":\"s\",\"z\":1}\n---\nBody\n");
  EXPECT_EQ((*project)->metadata.at("c.d"), (nlohmann::json{{"y", "s"}, {"z", 1}}));

  // A null is stored as a value; it does not remove the key.
  auto document = source->set_document_metadata("d", metadata_key("a.b"), nullptr);
  ASSERT_TRUE(document.has_value()) << document.error().display();
  EXPECT_EQ(tree.read("documents/d.md"),
            "---\ntitle: T # c\nmetadata:\n  \"a.b\": null\n---\nBody\n");
  EXPECT_TRUE((*document)->metadata.at("a.b").is_null());
}

TEST(LocalMdSetters, MetadataRefusesWhatWouldNotReadBackAndLeavesTheFileAlone) {
  const std::string standard =
      "write the file's `metadata:` as a block mapping indented with spaces, one `key: value` "
      "entry to a line, and set the key again";
  // Each case fails for a different reason. U+0085 is a line break in YAML 1.1, so the string
  // would not survive the read. A one-line mapping has no entry lines to edit. Replacing `&x 1`
  // would leave `*x` pointing at nothing. In the last file a comment at the left margin splits the
  // block, with `a.b` below it.
  const struct {
    std::string name;
    std::string file;
    nlohmann::json value;
    std::string reason;
    std::string next;
  } cases[] = {
      {"a next-line character", "---\ntitle: T\n---\n", "x\xc2\x85y",
       "the value \"x\xc2\x85y\", written as JSON, does not read back through this source's "
       "YAML as the same value",
       "set a value that reads back as itself, such as one without a control or line-separator "
       "character in a string"},
      {"a flow mapping", "---\nmetadata: {a.b: 1}\n---\n", 2,
       "its `metadata` is written on one line as `{a.b: 1}` rather than as a block of entries",
       standard},
      {"an anchor the edit takes away", "---\nmetadata:\n  a.b: &x 1\n  c.d: *x\n---\n", 2,
       "the edited front matter would not read back: the source returned data this interface "
       "cannot represent: ",
       standard},
      {"an entry the block editor does not see",
       "---\nmetadata:\n  c.d: 1\n# aside\n  a.b: 1\n---\n", 2,
       "the edited file would read back as more than that one key changed", standard},
  };
  for (const auto& c : cases) {
    // Each case has its own folder, so files from an earlier case cannot affect it.
    TempTree tree(c.name);
    auto source = testing::md_source(tree);
    const auto path = tree.write("tasks/t.md", c.file);
    auto set = source->set_task_metadata("t", metadata_key("a.b"), c.value);
    ASSERT_FALSE(set.has_value()) << c.name;
    EXPECT_EQ(set.error().kind, api::SourceErrorKind::refused) << c.name;
    const std::string head =
        path.string() +
        ": cannot set the metadata key `a.b` without changing anything else: " + c.reason;
    // Only the start and end of the message are compared. For the anchor case the reason stops at
    // a colon, and the parser's own words after it are left open.
    EXPECT_TRUE(set.error().message->starts_with(head)) << c.name << ": " << *set.error().message;
    EXPECT_TRUE(set.error().message->ends_with("; next: " + c.next))
        << c.name << ": " << *set.error().message;
    // The edit is judged by its result before it is written, so after a refusal the file must
    // still hold its first bytes.
    EXPECT_EQ(tree.read("tasks/t.md"), c.file) << c.name;
  }
}

}  // namespace
}  // namespace veltrax::local_md
