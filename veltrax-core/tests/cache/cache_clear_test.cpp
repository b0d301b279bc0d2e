// `cache clear` over real folders: only what this system wrote for the
// source's remote goes, counted by task entry; everything else stays.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/json_write.hpp"
#include "platform/sha256.hpp"
#include "veltrax-core/cache/clear.hpp"
#include "veltrax-core/tests/cache/cache_test_support.hpp"

namespace veltrax::core::cache {
namespace {

namespace fs = std::filesystem;

using testing::CacheTempDir;

// Sources of kind in-memory name the remote their `config` block holds.
const CacheRemotes kClearRemotes = [](std::string_view, const nlohmann::json& config) {
  // A `config` block with no `remote` key gives no remote at all, which is different from an empty
  // one. The `notes` source below relies on this to count as a source that can never cache.
  return config.contains("remote") ? std::optional<std::string>(config["remote"]) : std::nullopt;
};

// The kind's word and a newline go in front of the remote before hashing, so "acme" is hashed as
// "in-memory\nacme". The result serves twice: as the `remote` field inside entries and as the name
// of a source's default folder. The tests find both only while this matches the cache's own
// derivation.
std::string remote_digest(const std::string& remote) {
  return platform::sha256_hex("in-memory\n" + remote);
}

// Takes the digest, not the remote's plain name: clearing compares the stored field with the
// digest, so an entry made with "acme" itself would belong to nobody and stay.
std::string entry_text(const std::string& remote_digest_text, const std::string& id) {
  return platform::to_compact(api::Entry{.schema = 1,
                                         .remote = remote_digest_text,
                                         .task = testing::versioned_task(id, "v1"),
                                         .comments = std::nullopt,
                                         .assets = std::nullopt,
                                         .edges = std::nullopt,
                                         .context = std::nullopt,
                                         .turn = std::nullopt});
}

// The context is null, yet the text is still a complete board entry. Its ownership is decided by
// the digest alone.
std::string board_text(const std::string& remote_digest_text) {
  return platform::to_compact(api::BoardEntry{1, remote_digest_text, nullptr});
}

// Each test fills `configuration` through `configure` and passes it to `clear_caches`. A source
// given no `dir` caches under `veltrax/<digest>` in the temporary folder, because that folder is
// the configuration's cache base. Configuring a name a second time replaces the earlier source.
class CacheClearTest : public ::testing::Test {
 protected:
  // A source `name` caching remote `remote` in `dir`, or keeping no cache.
  void configure(const std::string& name, std::optional<std::string> remote,
                 std::optional<fs::path> dir = std::nullopt) {
    config::ConfiguredSource source;
    source.kind = config::PluginKind::InMemory;
    // Caching is tied to having a remote here, so a source with a remote but caching left off has
    // to be built by hand, as `off` is below.
    source.cache.enabled = remote.has_value();
    if (remote) source.config = {{"remote", *remote}};
    if (dir) source.cache.dir = dir->string();
    configuration.sources.insert_or_assign(name, source);
  }

  // Must stay declared above `configuration`: members are initialised in declaration order, and
  // the initialiser below reads `temp.path()`.
  CacheTempDir temp;
  config::ValidatedConfig configuration = [this] {
    config::ValidatedConfig c;
    c.cache_base_dir = temp.path();
    return c;
  }();
};

// Four files carry our digest in a place that counts: `a.json`, one staged file in each folder,
// and `board.json`. All four go, but the report says 1, since staged files and the board are not
// task entries.
TEST_F(CacheClearTest, OnlyThisRemotesEntriesBoardAndStagedFilesGo) {
  const fs::path shared = temp.path() / "shared";
  const std::string ours = remote_digest("acme");
  const std::string theirs = remote_digest("other");
  configure("work", "acme", shared);
  testing::write_test_file(shared / "tasks" / "a.json", entry_text(ours, "T-1"));
  testing::write_test_file(shared / "tasks" / "b.json", entry_text(theirs, "T-2"));
  testing::write_test_file(shared / "tasks" / "c.json", "{\"note\":1}");
  // The contents are a valid entry of ours, but the name does not end in `.json`, so the file is
  // kept. Matching contents alone are not enough.
  testing::write_test_file(shared / "tasks" / "notes.txt", entry_text(ours, "T-3"));
  testing::write_test_file(shared / "tasks" / (".staged-" + ours + "-1-0"), "x");
  testing::write_test_file(shared / "tasks" / (".staged-" + theirs + "-1-0"), "x");
  // Board entries are written in the top folder rather than in `tasks`, so staged leftovers have
  // to be looked for there too.
  testing::write_test_file(shared / (".staged-" + ours + "-1-1"), "x");
  testing::write_test_file(shared / "board.json", board_text(ours));

  const auto report = clear_caches(configuration, kClearRemotes, std::nullopt);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, (CacheCleared{{{"work", shared.string(), 1}}}));
  EXPECT_EQ(
      testing::names_in(shared / "tasks"),
      (std::vector<std::string>{".staged-" + theirs + "-1-0", "b.json", "c.json", "notes.txt"}));
  EXPECT_EQ(testing::names_in(shared), (std::vector<std::string>{"tasks"}));

  // A board entry of another remote stays.
  testing::write_test_file(shared / "board.json", board_text(theirs));
  ASSERT_TRUE(clear_caches(configuration, kClearRemotes, "work"));
  EXPECT_TRUE(fs::exists(shared / "board.json"));
}

// `b` is configured before `a` but reported after it. With no name given, `plain` is passed over
// silently instead of failing, and beta's folder, which was never made, counts 0 entries rather
// than being an error.
TEST_F(CacheClearTest, EveryCachingSourceInNameOrderAFolderNotThereHasNoEntries) {
  configure("b", "beta");
  configure("a", "alpha");
  configure("plain", std::nullopt);
  const fs::path alpha = temp.path() / "veltrax" / remote_digest("alpha");
  testing::write_test_file(alpha / "tasks" / "x.json", entry_text(remote_digest("alpha"), "T-1"));
  testing::write_test_file(alpha / "tasks" / "y.json", entry_text(remote_digest("alpha"), "T-2"));
  const auto report = clear_caches(configuration, kClearRemotes, std::nullopt);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report,
            (CacheCleared{{{"a", alpha.string(), 2},
                           {"b", (temp.path() / "veltrax" / remote_digest("beta")).string(), 0}}}));
  // The paths are pasted in unescaped, so this comparison holds only while the temporary folder's
  // path has no character that JSON escapes.
  EXPECT_EQ(platform::to_compact(*report),
            "{\"cleared\":[{\"source\":\"a\",\"dir\":\"" + alpha.string() +
                "\",\"entries\":2},{\"source\":\"b\",\"dir\":\"" +
                (temp.path() / "veltrax" / remote_digest("beta")).string() + "\",\"entries\":0}]}");
  EXPECT_TRUE(fs::exists(alpha / "tasks"));
}

TEST_F(CacheClearTest, ANameOfASourceWithoutACacheOrOfNoSourceFails) {
  // Setting cache.enabled is advised only where it would help.
  configure("notes", std::nullopt);
  EXPECT_EQ(clear_caches(configuration, kClearRemotes, "notes"),
            std::unexpected(std::string(
                "source notes keeps no cache: its plugin is in-memory, which is never cached; "
                "next: name a source that caches")));
  // Unlike `notes`, this source has a remote and lacks only the setting, so the advice changes to
  // setting `cache.enabled`.
  config::ConfiguredSource off;
  off.kind = config::PluginKind::InMemory;
  off.config = {{"remote", "acme"}};
  configuration.sources.insert_or_assign("off", off);
  EXPECT_EQ(clear_caches(configuration, kClearRemotes, "off"),
            std::unexpected(std::string(
                "source off keeps no cache: it has no remote, or its cache.enabled is not set; "
                "next: set sources.off.cache.enabled, or name a source that caches")));
  configuration.sources.erase("off");
  EXPECT_EQ(clear_caches(configuration, kClearRemotes, "gone"),
            std::unexpected(std::string("no source named gone is configured; next: name a "
                                        "configured source — `veltrax config show` lists them")));
  // Naming a source that keeps no cache is an error, but asking for all of them when none caches
  // succeeds with an empty report.
  EXPECT_EQ(clear_caches(configuration, kClearRemotes, std::nullopt), CacheCleared{});
}

TEST_F(CacheClearTest, AnEntryGoneBeforeItsRemovalStillCounts) {
  configure("work", "acme");
  const fs::path dir = temp.path() / "veltrax" / remote_digest("acme");
  testing::write_test_file(dir / "tasks" / "a.json", entry_text(remote_digest("acme"), "T-1"));
  testing::ScopedCacheCalls scoped;
  // The replacement really deletes the file and then reports ENOENT, as if the removal had lost a
  // race. Ignoring the folder descriptor works because clearing passes full paths.
  scoped.calls().unlinkat = [](int, const char* path, int) {
    ::unlink(path);  // another process was quicker
    errno = ENOENT;
    return -1;
  };
  const auto report = clear_caches(configuration, kClearRemotes, "work");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->cleared.at(0).entries, 1u);
}

TEST_F(CacheClearTest, TheFirstFailureStopsTheCommandAndEarlierCachesStayCleared) {
  configure("a", "alpha");
  configure("b", "beta");
  const fs::path alpha = temp.path() / "veltrax" / remote_digest("alpha");
  const fs::path beta = temp.path() / "veltrax" / remote_digest("beta");
  testing::write_test_file(alpha / "tasks" / "x.json", entry_text(remote_digest("alpha"), "T-1"));
  testing::write_test_file(beta / "tasks" / "x.json", entry_text(remote_digest("beta"), "T-1"));
  // Static so that the replacement can read it without a capture; a lambda that captures cannot
  // convert to a plain function pointer.
  static std::string refused_folder;
  refused_folder = beta.string();
  testing::ScopedCacheCalls scoped;
  scoped.calls().unlinkat = [](int, const char* path, int) {
    if (std::string_view(path).starts_with(refused_folder)) {
      errno = EACCES;
      return -1;
    }
    return ::unlink(path);
  };
  // Sources are cleared in name order, so `a` is already empty when `b` is refused. The error
  // takes the place of the whole report, so the caller is not told about the entry removed from
  // `a`.
  EXPECT_EQ(clear_caches(configuration, kClearRemotes, std::nullopt),
            std::unexpected("the cache of source b at " + beta.string() +
                            " could not be emptied: Permission denied; next: check that "
                            "directory's permissions"));
  EXPECT_FALSE(fs::exists(alpha / "tasks" / "x.json"));
  EXPECT_TRUE(fs::exists(beta / "tasks" / "x.json"));
}

}  // namespace
}  // namespace veltrax::core::cache
