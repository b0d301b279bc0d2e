// Regeneration in place over a folder: the new content, answers and
// provenance replace the old, the rest of the front matter and a task's
// comments keep their bytes, a rendering that would retitle an untitled item
// is refused, and a failed asset write puts the former file and assets back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>

#include "platform/sha256.hpp"
#include "veltrax-local-md/tests/in_place.hpp"

namespace veltrax::local_md {
namespace {

using api::SourceError;
using testing::ScopedFileCalls;
using testing::stamp_of;
using testing::TempTree;

// The run of spaces and the extra empty line before the closing marker let a byte comparison show
// that the section is carried over as it stands, not rendered afresh.
constexpr std::string_view kRegeneratedComments =
    "## Comments\n\n"
    "<!-- veltrax:comment id=\"c\" author=\"Ada\" created_at=\"2025-01-01T00:00:00Z\" "
    "updated_at=\"2025-01-01T00:00:00Z\" -->\n### Ada — 2025-01-01T00:00:00Z\n\n"
    "Keep   me\n\n\n<!-- /veltrax:comment -->\n";

// The provenance is the same on each call and only the content and answers vary, so repeating a
// call with equal arguments asks for exactly what the file already holds. The JSON object keeps
// its keys sorted, which is why `digest` comes before `template` in the expected files.
api::Regeneration regeneration_of(std::string content, nlohmann::json answers) {
  return api::Regeneration{std::move(content), nlohmann::json{{"template", "t"}, {"digest", "d"}},
                           std::move(answers)};
}

// The name is dereferenced without a check, so callers must pass one that validate_asset_name
// accepts. The bytes are plain text, as these tests compare them only as strings.
api::AssetPayload regenerated_png(std::string name, std::string bytes) {
  return api::new_asset_payload(*api::validate_asset_name(std::move(name)), std::move(bytes));
}

TEST(LocalMdRegenerate, ReplacesContentAnswersAndProvenanceAndKeepsTheRest) {
  TempTree tree;
  auto source = testing::md_source(tree);
  // The two YAML comments and the unquoted key `a.b` are details that writing the front matter out
  // again could lose. They must all come back unchanged.
  const std::string front = "---\ntitle: T # mine\nstatus: todo\nmetadata:\n  a.b: 1 # x\n---\n";
  // A task body holds its content first, then the answers block, then the comments. Regeneration
  // has to replace the first two and stop before the third.
  const auto path = tree.write("tasks/t.md", front +
                                                 "Old body\n\n<!-- veltrax:template-answers\n"
                                                 "name: old\n-->\n\n" +
                                                 std::string(kRegeneratedComments));
  auto done = source->regenerate_task_in_place("t", regeneration_of("New body", {{"name", "new"}}));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  // The boolean tells whether the item is held, not whether anything was written. It is also true
  // for the repeated call below that leaves the file alone, and false for a missing id.
  EXPECT_TRUE(*done);
  // The provenance joins the existing `metadata` block as one new entry at the block's own indent,
  // with its value as one-line JSON. The old `name: old` answers are gone rather than merged.
  const std::string expected =
      "---\ntitle: T # mine\nstatus: todo\nmetadata:\n  a.b: 1 # x\n"
      "  \"veltrax.template\": {\"digest\":\"d\",\"template\":\"t\"}\n---\n"
      "New body\n\n<!-- veltrax:template-answers\nname: new\n-->\n\n" +
      std::string(kRegeneratedComments);
  EXPECT_EQ(tree.read("tasks/t.md"), expected);
  EXPECT_EQ(source->task_answers("t").value(), (nlohmann::json{{"name", "new"}}));

  // The same content, provenance and answers again: nothing is written.
  const auto stamp = stamp_of(path);
  auto again =
      source->regenerate_task_in_place("t", regeneration_of("New body", {{"name", "new"}}));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_TRUE(*again);
  // The stamp is compared rather than the text, because rewriting the same bytes would pass a text
  // comparison.
  EXPECT_EQ(stamp_of(path), stamp);

  // Projects and documents keep nothing of their old body.
  tree.write("documents/d.md", "---\ntitle: D\n---\nOld\n");
  ASSERT_TRUE(
      source->regenerate_document_in_place("d", regeneration_of("", nlohmann::json::object()))
          .value());
  // With no `metadata` in the file, the block is added at the end of the front matter. Empty
  // content still leaves its own line break and the empty line before the answers, and empty
  // answers are written as `{}`.
  EXPECT_EQ(
      tree.read("documents/d.md"),
      "---\ntitle: D\nmetadata:\n  \"veltrax.template\": {\"digest\":\"d\",\"template\":\"t\"}"
      "\n---\n\n\n<!-- veltrax:template-answers\n{}\n-->\n");
  // Empty content reads back as no content, not as an empty string.
  EXPECT_EQ(source->get_document("d").value()->content, std::nullopt);

  // A missing item is a success holding false, not an error, and the projects folder is not
  // created on the way.
  EXPECT_EQ(
      source->regenerate_project_in_place("gone", regeneration_of("x", nlohmann::json::object()))
          .value(),
      false);
  EXPECT_FALSE(std::filesystem::exists(tree / "projects"));
}

// Both refusals here must leave the file as it was. The first comes from the content, the second
// from the form of the front matter.
TEST(LocalMdRegenerate, RefusesAContentThatWouldRetitleAnUntitledItem) {
  TempTree tree;
  auto source = testing::md_source(tree);
  // Without a `title:` line the first heading is the title, so a new heading would rename the task
  // as a side effect.
  const std::string text = "---\nstatus: todo\n---\n# Old heading\n";
  const auto path = tree.write("tasks/t.md", text);
  auto refused = source->regenerate_task_in_place(
      "t", regeneration_of("# New heading", nlohmann::json::object()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            SourceError::refused(
                path.string() +
                ": cannot represent the field `content`: this task has no `title:` in its front "
                "matter, so it is titled \"Old heading\" by its content, and this content would "
                "title it \"New heading\"; next: give the task a `title:` in its front matter, or "
                "change how the content ends"));
  EXPECT_EQ(tree.read("tasks/t.md"), text);

  // This task has a title, so the content rule does not apply. What stops it is the one-line
  // `metadata`, which the provenance key cannot join by a line edit.
  const std::string flow = "---\ntitle: T\nmetadata: {a.b: 1}\n---\n";
  const auto flat = tree.write("tasks/flow.md", flow);
  EXPECT_EQ(source->regenerate_task_in_place("flow", regeneration_of("x", nlohmann::json::object()))
                .error(),
            SourceError::refused(
                flat.string() +
                ": cannot set the metadata key `veltrax.template` without changing anything else: "
                "its `metadata` is written on one line as `{a.b: 1}` rather than as a block of "
                "entries; next: write the file's `metadata:` as a block mapping indented with "
                "spaces, one `key: value` entry to a line, and set the key again"));
  // The content could have been replaced by itself, but the regeneration is refused as a whole, so
  // the body is not changed either.
  EXPECT_EQ(tree.read("tasks/flow.md"), flow);
}

TEST(LocalMdRegenerate, WithAssetsPutsTheFormerRecordBackWhenAnAssetFails) {
  TempTree tree;
  auto source = testing::md_source(tree);
  const std::string text = "---\ntitle: T\n---\nOld ![a](./a.png)\n";
  tree.write("tasks/t.md", text);
  tree.write("tasks/t.assets/a.png", "old a");
  // No content mentions z.png. It shows that a failed write keeps the former assets, and that a
  // successful one drops those not in the new set.
  tree.write("tasks/t.assets/z.png", "old z");

  {
    detail::FileCalls calls = detail::system_file_calls();
    // Only a move whose target is named b.png fails. All others go to the real renameat, so
    // putting the former files back is not blocked by the replacement.
    calls.rename = [](int from_folder, const char* from, int to_folder, const char* to) {
      if (std::filesystem::path(to).filename() == "b.png") {
        errno = EIO;
        return -1;
      }
      return ::renameat(from_folder, from, to_folder, to);
    };
    // The replacement is confined to this block, so the second regeneration below can write b.png
    // with the real calls.
    const ScopedFileCalls seam(calls);
    auto failed = source->regenerate_task_with_assets(
        "t", regeneration_of("New ![a](./a.png) ![b](./b.png)", nlohmann::json::object()),
        api::AssetWrite{{regenerated_png("a.png", "new a"), regenerated_png("b.png", "b")}, {}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, api::SourceErrorKind::unavailable);
  }
  EXPECT_EQ(tree.read("tasks/t.md"), text);
  // The list must match exactly, so neither b.png nor a temporary file may remain. The content of
  // a.png is checked apart, since its name is the same before and after.
  EXPECT_EQ(tree.names("tasks/t.assets"),
            (std::vector<std::string>{"tasks/t.assets/a.png", "tasks/t.assets/z.png"}));
  EXPECT_EQ(tree.read("tasks/t.assets/a.png"), "old a");

  auto written = source->regenerate_task_with_assets(
      "t", regeneration_of("New ![b](./b.png)", nlohmann::json::object()),
      api::AssetWrite{{regenerated_png("b.png", "b")}, {}});
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(*written, (api::AssetsWritten{"t", "New ![b](./b.png)"}));
  // The given assets replace the whole folder content: a.png and z.png are both gone, though the
  // call names neither.
  EXPECT_EQ(tree.names("tasks/t.assets"), std::vector<std::string>{"tasks/t.assets/b.png"});

  // An item not held: none, and no asset written.
  auto none =
      source->regenerate_task_with_assets("gone", regeneration_of("x", nlohmann::json::object()),
                                          api::AssetWrite{{regenerated_png("c.png", "c")}, {}});
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(tree / "tasks/gone.assets"));
}

}  // namespace
}  // namespace veltrax::local_md
