// Asset folders over temporary folders: which entries count, links that
// leave the root, bringing a folder in line with a write, and the checks of
// a write's payloads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/sha256.hpp"
#include "veltrax-local-md/assets.hpp"
#include "veltrax-local-md/tests/temp_tree.hpp"

namespace veltrax::local_md {
namespace {

namespace fs = std::filesystem;
using api::SourceError;
using testing::ScopedFileCalls;
using testing::TempTree;

// The validation result is dereferenced unchecked, so tests may pass only text that
// validate_asset_name accepts, such as "a.png".
api::AssetName name(std::string text) {
  return *api::validate_asset_name(std::move(text));
}

// Tells a file left alone from one replaced under the same name, since a new file renamed into
// place brings its own inode. The struct starts zeroed and the result of stat is not checked, so
// call this on a path that exists.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// Keeps the order of the listing, so a comparison with its result checks the order as well as the
// names.
std::vector<std::string> names_of(const std::vector<api::Asset>& assets) {
  std::vector<std::string> out;
  for (const auto& asset : assets) out.push_back(asset.name.text());
  return out;
}

// Only the last extension gives way to ".assets", so v1.2.md becomes v1.2.assets and not
// v1.assets. The match ignores case, as Notes.MD shows.
TEST(LocalMdAssets, FolderSitsBesideTheItemFile) {
  EXPECT_EQ(asset_folder("/r/tasks/a/b.md"), fs::path("/r/tasks/a/b.assets"));
  EXPECT_EQ(asset_folder("/r/documents/Notes.MD"), fs::path("/r/documents/Notes.assets"));
  EXPECT_EQ(asset_folder("/r/tasks/v1.2.md"), fs::path("/r/tasks/v1.2.assets"));
}

// Every entry but three breaks one rule: a type that is no image, a name with nothing before its
// extension, a space, a byte outside UTF-8, or a folder in place of a file.
TEST(LocalMdAssets, ListsOnlyRegularFilesWithAssetNames) {
  TempTree tree;
  const auto record = tree.write("tasks/t.md", "");
  tree.write("tasks/t.assets/a.png", "aaa");
  tree.write("tasks/t.assets/B.PNG", "bbb");
  tree.write("tasks/t.assets/notes.txt", "n");
  tree.write("tasks/t.assets/.png", "x");
  tree.write("tasks/t.assets/x y.png", "x");
  // The hex escape ends at the dot, so the name holds the single byte 0xff, which can't occur in
  // valid UTF-8.
  tree.write("tasks/t.assets/bad\xff.png", "x");
  // The name alone would pass, so only being a folder keeps this entry out.
  tree.mkdir("tasks/t.assets/c.gif");
  tree.write("shared.jpg", "shared");
  // The target is relative to tasks/t.assets, so two steps up reach the root and the link stays
  // inside it. Such a link counts as the file it leads to.
  tree.link("tasks/t.assets/linked.jpg", "../../shared.jpg");

  auto assets = list_record_assets(tree.root(), record);
  ASSERT_TRUE(assets.has_value()) << assets.error().display();
  // The order is by byte value and not alphabetical: "B" is 0x42 and sorts before "a" at 0x61.
  EXPECT_EQ(names_of(*assets), (std::vector<std::string>{"B.PNG", "a.png", "linked.jpg"}));
  ASSERT_EQ(assets->size(), 3u);
  EXPECT_EQ((*assets)[0].content_type, api::AssetContentType::png);
  EXPECT_EQ((*assets)[0].sha256, platform::sha256_hex("bbb"));
  EXPECT_EQ((*assets)[0].path, (tree / "tasks/t.assets/B.PNG").string());
  // The type comes from the link's own name, with jpg giving jpeg, while the digest below is that
  // of the target's bytes.
  EXPECT_EQ((*assets)[2].content_type, api::AssetContentType::jpeg);
  EXPECT_EQ((*assets)[2].sha256, platform::sha256_hex("shared"));

  auto read = read_record_asset(tree.root(), record, name("a.png"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "aaa");
  // Neither a folder nor a missing file is an asset.
  EXPECT_EQ(read_record_asset(tree.root(), record, name("c.gif")).value(), std::nullopt);
  EXPECT_EQ(read_record_asset(tree.root(), record, name("z.png")).value(), std::nullopt);

  auto all = read_record_assets(tree.root(), record);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  // The bytes come in the order of the listing, so index 1 is a.png again.
  EXPECT_EQ((*all)[1], (AssetBytes{name("a.png"), "aaa"}));
}

// A missing folder is the normal state of a record without assets: each call succeeds with an
// empty answer, and none reports an error.
TEST(LocalMdAssets, NoFolderHoldsNoAssets) {
  TempTree tree;
  const auto record = tree.write("tasks/t.md", "");
  EXPECT_EQ(list_record_assets(tree.root(), record).value(), std::vector<api::Asset>{});
  EXPECT_EQ(read_record_asset(tree.root(), record, name("a.png")).value(), std::nullopt);
  EXPECT_TRUE(check_asset_folder(tree.root(), record).has_value());
}

// One bad link makes the calls that cover the whole folder fail, although b.png beside it is
// sound. Only reading b.png by its own name still works, because that read does not touch the
// link.
TEST(LocalMdAssets, ALinkOutOfTheRootRefusesEveryUseOfTheFolder) {
  TempTree tree;
  const auto record = tree.write("tasks/t.md", "");
  tree.write("tasks/t.assets/b.png", "bbb");
  const auto link = tree.link("tasks/t.assets/a.png", "/");
  // Built once because every refused call must give this same error. It names the link, which the
  // user can replace, and not where the link leads.
  const SourceError escapes =
      SourceError::config(link.string() + " escapes configured root " + tree.root().string() +
                          "; next: replace the link with the directory or file itself");
  EXPECT_EQ(list_record_assets(tree.root(), record).error(), escapes);
  EXPECT_EQ(read_record_asset(tree.root(), record, name("a.png")).error(), escapes);
  EXPECT_EQ(read_record_assets(tree.root(), record).error(), escapes);
  EXPECT_EQ(check_asset_folder(tree.root(), record).error(), escapes);
  // An empty list would otherwise delete every asset, so this also shows that the links are
  // checked before anything is removed; b.png is read again below to prove it.
  EXPECT_EQ(write_record_assets(tree.root(), record, {}).error(), escapes);
  // Another asset of the record still reads.
  EXPECT_EQ(read_record_asset(tree.root(), record, name("b.png")).value(), "bbb");
  EXPECT_EQ(tree.read("tasks/t.assets/b.png"), "bbb");

  // The folder itself as a link out of the root, and a link that leads nowhere.
  TempTree other("folder-link");
  const auto other_record = other.write("tasks/t.md", "");
  const auto folder_link = other.link("tasks/t.assets", "/");
  EXPECT_EQ(list_record_assets(other.root(), other_record).error(),
            SourceError::config(folder_link.string() + " escapes configured root " +
                                other.root().string() +
                                "; next: replace the link with the directory or file itself"));
  // Removes the link itself. fs::remove does not follow a symbolic link, so the root directory it
  // points to is untouched.
  fs::remove(folder_link);
  // A dangling link is an error and is not treated like a missing folder, which would list as
  // empty.
  other.link("tasks/t.assets", "gone");
  EXPECT_EQ(list_record_assets(other.root(), other_record).error(),
            SourceError::config("cannot resolve " + folder_link.string() +
                                ": No such file or directory"));
}

// An empty list means that the record has no assets, so every asset goes. The folder goes too once
// nothing is left in it, but a file that is no asset is kept, and the folder with it.
TEST(LocalMdAssets, AnEmptyListEmptiesTheFolder) {
  for (const bool other_file : {false, true}) {
    SCOPED_TRACE(other_file ? "with notes.txt" : "assets only");
    TempTree tree(other_file ? "other" : "only");
    const auto record = tree.write("tasks/t.md", "");
    tree.write("tasks/t.assets/a.png", "a");
    tree.write("tasks/t.assets/b.gif", "b");
    if (other_file) tree.write("tasks/t.assets/notes.txt", "keep");
    ASSERT_TRUE(write_record_assets(tree.root(), record, {}).has_value());
    if (other_file) {
      EXPECT_EQ(tree.names("tasks/t.assets"), std::vector<std::string>{"tasks/t.assets/notes.txt"});
    } else {
      EXPECT_FALSE(fs::exists(tree / "tasks/t.assets"));
    }
  }
}

TEST(LocalMdAssets, WriteChangesOnlyWhatDiffers) {
  TempTree tree;
  const auto record = tree.write("documents/d.md", "");
  tree.write("documents/d.assets/a.png", "same");
  tree.write("documents/d.assets/c.png", "gone");
  // Taken before the write. Rewriting a.png through a staging file would leave the same bytes
  // under another inode, which comparing contents could not show.
  const ino_t a_before = inode_of(tree / "documents/d.assets/a.png");
  std::vector<std::string> staged;
  // The hook below captures nothing, so it can't reach the local vector directly. A static pointer
  // needs no capture and leads it there.
  static std::vector<std::string>* opened = nullptr;
  opened = &staged;
  {
    // Starts from the real calls and swaps only open, which records the path and then passes the
    // call on, so the write still happens on disk.
    detail::FileCalls calls = detail::system_file_calls();
    calls.open = [](int folder, const char* path, int flags, mode_t mode) {
      opened->emplace_back(path);
      return detail::system_file_calls().open(folder, path, flags, mode);
    };
    // Lives only to the end of this block, so the hook is out of use before the pointer it writes
    // through is set back to null.
    const ScopedFileCalls seam(calls);
    const CheckedAssets assets{{name("a.png"), "same"}, {name("b.png"), "new"}};
    ASSERT_TRUE(write_record_assets(tree.root(), record, assets).has_value());
  }
  opened = nullptr;
  EXPECT_EQ(tree.names("documents/d.assets"),
            (std::vector<std::string>{"documents/d.assets/a.png", "documents/d.assets/b.png"}));
  EXPECT_EQ(inode_of(tree / "documents/d.assets/a.png"), a_before);
  EXPECT_EQ(tree.read("documents/d.assets/b.png"), "new");
  // A single open went through the hook, the one for b.png. A second would mean that the unchanged
  // a.png was staged as well.
  ASSERT_EQ(staged.size(), 1u);
  // The staging name is a dot, the asset's name, the process id, a dash, a part left unchecked
  // here, and the suffix. For process 42 it starts with ".b.png.42-".
  EXPECT_TRUE(fs::path(staged[0]).filename().string().starts_with(".b.png." +
                                                                  std::to_string(::getpid()) + "-"))
      << staged[0];
  EXPECT_TRUE(staged[0].ends_with(".veltrax-staging"));
}

TEST(LocalMdAssets, WriteCreatesTheFolderAndReportsAFailedAsset) {
  TempTree tree;
  const auto record = tree.write("tasks/a/t.md", "");
  ASSERT_TRUE(write_record_assets(tree.root(), record, {{name("one.webp"), "1"}}).has_value());
  EXPECT_EQ(tree.read("tasks/a/t.assets/one.webp"), "1");

  // A rename that fails: the assets before it stay written, its staging file goes.
  detail::FileCalls calls = detail::system_file_calls();
  // Fails the way the system call does, with -1 and errno set, but only when the target is
  // two.png. The other assets are really renamed.
  calls.rename = [](int from_folder, const char* from, int to_folder, const char* to) {
    if (std::filesystem::path(to).filename() == "two.png") {
      errno = EXDEV;
      return -1;
    }
    return ::renameat(from_folder, from, to_folder, to);
  };
  const ScopedFileCalls seam(calls);
  // The assets are written in the order given and the first failure ends the write: one.webp is
  // already replaced, two.png fails, and three.gif is not reached.
  const auto written = write_record_assets(
      tree.root(), record,
      {{name("one.webp"), "1 again"}, {name("two.png"), "2"}, {name("three.gif"), "3"}});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), SourceError::unavailable("cannot write " +
                                                      (tree / "tasks/a/t.assets/two.png").string() +
                                                      ": Invalid cross-device link"));
  // A single name left proves two things: the staging file of two.png was removed, and three.gif
  // was not written.
  EXPECT_EQ(tree.names("tasks/a/t.assets"), std::vector<std::string>{"tasks/a/t.assets/one.webp"});
  EXPECT_EQ(tree.read("tasks/a/t.assets/one.webp"), "1 again");

  // A file where the folder goes cannot be listed, so nothing is written.
  const auto blocked = tree.write("tasks/b.md", "");
  tree.write("tasks/b.assets", "a file where the folder goes");
  EXPECT_EQ(write_record_assets(tree.root(), blocked, {{name("x.png"), "x"}}).error(),
            SourceError::unavailable("cannot read " + (tree / "tasks/b.assets").string() +
                                     ": Not a directory"));
  EXPECT_EQ(tree.read("tasks/b.assets"), "a file where the folder goes");
}

// The checks turn payloads into name and bytes pairs, the form write_record_assets takes. A
// payload without bytes is resolved from the record's folder by name and digest.
TEST(LocalMdAssets, PayloadsAreCheckedBeforeAnythingIsWritten) {
  TempTree tree;
  const auto record = tree.write("tasks/t.md", "");
  tree.write("tasks/t.assets/held.png", "held bytes");
  const std::string held_digest = platform::sha256_hex("held bytes");
  // Without a digest it hashes the bytes, so a plain call gives a payload that passes. A payload
  // without bytes would get the digest of the empty string, so those cases pass a digest of their
  // own.
  const auto payload = [](std::string asset, std::optional<std::string> bytes,
                          std::string digest = {}) {
    api::AssetName n = name(std::move(asset));
    // Worked out before the name is moved into the payload below.
    const api::AssetContentType type = api::asset_content_type(n);
    if (digest.empty()) digest = platform::sha256_hex(bytes.value_or(""));
    return api::AssetPayload{std::move(n), std::move(digest), type, std::move(bytes)};
  };

  // Bytes given are taken; a payload without bytes reuses what the record holds.
  auto checked = check_write_assets_local_md(
      tree.root(), record,
      {payload("new.png", "fresh"), payload("held.png", std::nullopt, held_digest)});
  ASSERT_TRUE(checked.has_value()) << checked.error().display();
  EXPECT_EQ(*checked,
            (CheckedAssets{{name("new.png"), "fresh"}, {name("held.png"), "held bytes"}}));
  // A record being created has no file yet, which nullopt stands for. Without payloads there is
  // nothing to check and the result is empty.
  EXPECT_EQ(check_write_assets_local_md(tree.root(), std::nullopt, {}).value(), CheckedAssets{});

  api::AssetPayload wrong_type = payload("a.png", "x");
  wrong_type.content_type = api::AssetContentType::gif;
  const std::string other_digest = platform::sha256_hex("other");
  // Each case breaks one rule. The repeated a.png has equal bytes and another asset in between, so
  // neither sameness nor distance excuses it. An asset held under another digest gets the same
  // message as one not held at all. In the last case held.png exists on disk with that digest, but
  // no record is named, so it can't be reused.
  const struct {
    std::string name;
    std::optional<fs::path> existing;
    std::vector<api::AssetPayload> payloads;
    std::string message;
  } cases[] = {
      {"content type",
       record,
       {wrong_type},
       "the asset a.png is sent as image/gif, which is not the content type its name gives it, "
       "image/png"},
      {"twice",
       record,
       {payload("a.png", "x"), payload("b.png", "y"), payload("a.png", "x")},
       "the asset a.png is given twice; next: give each asset once"},
      {"bytes and digest",
       record,
       {payload("a.png", "x", other_digest)},
       "the asset a.png's bytes do not hash to the sha256 " + other_digest +
           " it carries; next: send the bytes that digest names"},
      {"held with another digest",
       record,
       {payload("held.png", std::nullopt, other_digest)},
       "the asset held.png carries no bytes and this record holds no asset of that name with "
       "sha256 " +
           other_digest + "; next: send its bytes"},
      {"not held",
       record,
       {payload("none.png", std::nullopt, other_digest)},
       "the asset none.png carries no bytes and this record holds no asset of that name with "
       "sha256 " +
           other_digest + "; next: send its bytes"},
      {"created",
       std::nullopt,
       {payload("held.png", std::nullopt, held_digest)},
       "the asset held.png carries no bytes, and a record being created holds none to reuse; "
       "next: send its bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = check_write_assets_local_md(tree.root(), c.existing, c.payloads);
    ASSERT_FALSE(refused.has_value());
    // Compares the whole error, so the kind must be a refusal and the text must match to the
    // letter.
    EXPECT_EQ(refused.error(), SourceError::refused(c.message));
  }
}

}  // namespace
}  // namespace veltrax::local_md
