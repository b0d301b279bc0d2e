// The cache store on real folders: where a source's cache lives, private
// files written through staged names that are never shared or followed,
// entries read only when they can be trusted, and removal that empties a
// file in place only when it is still the file looked at.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/json_write.hpp"
#include "platform/process.hpp"
#include "platform/sha256.hpp"
#include "veltrax-core/cache/location.hpp"
#include "veltrax-core/cache/store.hpp"
#include "veltrax-core/tests/cache/cache_test_support.hpp"

namespace veltrax::core::cache {
namespace {

namespace fs = std::filesystem;

using testing::CacheTempDir;
using testing::ScopedCacheCalls;

const std::string kStoreRemote(64, 'a');

class CacheStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_mask_ = ::umask(022); }
  void TearDown() override { ::umask(saved_mask_); }

  api::Entry entry_of(std::string id, std::string version) {
    return api::Entry{.schema = 1,
                      .remote = kStoreRemote,
                      .task = testing::versioned_task(std::move(id), std::move(version)),
                      .comments = std::nullopt,
                      .assets = std::nullopt,
                      .edges = std::nullopt,
                      .context = nlohmann::json{{"node", "N"}},
                      .turn = std::nullopt};
  }

  CacheTempDir temp;
  fs::path dir = temp.path() / "home" / "veltrax" / "digest";
  SourceCache cache{CacheLocation{dir, kStoreRemote}, api::ChangeTokenCaveat{}};

 private:
  mode_t saved_mask_ = 0;
};

TEST_F(CacheStoreTest, AnyTaskIdMapsToOneFlatFileNameUnderTasks) {
  for (const std::string id : {"ENG-1", "a/b", "..", "line\nfeed", "zoë"}) {
    const fs::path path = task_entry_path(cache, id);
    EXPECT_EQ(path.parent_path(), dir / "tasks") << id;
    EXPECT_EQ(path.filename().string().size(), 69u) << id;
    EXPECT_EQ(path.filename().string(), platform::sha256_hex(id) + ".json") << id;
  }
}

// Exactly 0700 and 0600 whatever the mask: a mask that takes the owner's
// bits away would leave a cache that cannot be written, and one that takes
// nothing would still leave nothing readable by others.
TEST_F(CacheStoreTest, WrittenFilesAndTheFoldersMadeForThemArePrivateWhateverTheMask) {
  fs::create_directories(temp.path() / "home");
  ::chmod((temp.path() / "home").c_str(), 0755);
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(temp.path() / "home" / "veltrax");
    SourceCache fresh{CacheLocation{dir, kStoreRemote}, api::ChangeTokenCaveat{}};
    ::umask(mask);
    write_task_entry(fresh, entry_of("T-1", "v1"));
    write_board_entry(fresh, nullptr);
    ::umask(022);
    EXPECT_EQ(testing::permission_bits(task_entry_path(fresh, "T-1")), 0600u);
    EXPECT_EQ(testing::permission_bits(board_entry_path(fresh)), 0600u);
    EXPECT_EQ(testing::permission_bits(dir / "tasks"), 0700u);
    EXPECT_EQ(testing::permission_bits(dir), 0700u);
    EXPECT_EQ(testing::permission_bits(temp.path() / "home" / "veltrax"), 0700u);
    // A folder that was there is left as it was.
    EXPECT_EQ(testing::permission_bits(temp.path() / "home"), 0755u);
    EXPECT_EQ(read_task_entry(fresh, "T-1"), entry_of("T-1", "v1"));
    // Nothing staged is left behind.
    EXPECT_EQ(testing::names_in(dir / "tasks"),
              std::vector<std::string>{platform::sha256_hex("T-1") + ".json"});
  }
}

// A write sweeps the staged files that writers killed mid-write left in its
// folder: only those whose writer is gone and that have not changed for a
// minute, and each folder once in a process.
TEST_F(CacheStoreTest, AWriteSweepsStaleStagedFilesOfGoneWritersOncePerFolder) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const auto staged = [&](const std::string& remote, pid_t pid, int n) {
    return fmt::format(".staged-{}-{}-{}", remote, pid, n);
  };
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  const auto plant = [&](const fs::path& folder, const std::string& name, bool aged) {
    testing::write_test_file(folder / name, "half");
    if (aged) fs::last_write_time(folder / name, old_time);
    return name;
  };
  const std::string other_remote(64, 'b');
  const fs::path tasks = dir / "tasks";
  fs::create_directories(tasks);
  ::chmod(dir.c_str(), 0700);
  ::chmod(tasks.c_str(), 0700);
  const std::vector<std::string> swept{plant(tasks, staged(kStoreRemote, gone, 1), true),
                                       plant(tasks, staged(other_remote, gone, 2), true)};
  // Kept: a gone writer's from the last minute, a live writer's (this
  // process's parent), and names no cache writer stages under.
  const std::vector<std::string> kept{
      plant(tasks, staged(kStoreRemote, gone, 3), false),
      plant(tasks, staged(kStoreRemote, ::getppid(), 4), true),
      plant(tasks, fmt::format(".staged-{}-{}-x", kStoreRemote, gone), true),
      plant(tasks, fmt::format(".staged-short-{}-5", gone), true), plant(tasks, "notes.txt", true)};
  const std::string in_top = plant(dir, staged(kStoreRemote, gone, 6), true);

  read_task_entry(cache, "T-1");
  EXPECT_EQ(testing::names_in(tasks).size(), swept.size() + kept.size()) << "a read swept";
  write_task_entry(cache, entry_of("T-1", "v1"));
  std::vector<std::string> expected = kept;
  expected.push_back(platform::sha256_hex("T-1") + ".json");
  std::ranges::sort(expected);
  EXPECT_EQ(testing::names_in(tasks), expected);
  EXPECT_TRUE(fs::exists(dir / in_top)) << "a write of the tasks folder swept the top folder";

  // Once per folder: a leftover found after the sweep waits for the next
  // command, while the top folder is swept by its own first write.
  const std::string later = plant(tasks, staged(kStoreRemote, gone, 7), true);
  write_task_entry(cache, entry_of("T-2", "v1"));
  EXPECT_TRUE(fs::exists(tasks / later));
  write_board_entry(cache, nullptr);
  EXPECT_FALSE(fs::exists(dir / in_top));
}

// A staged name that is already taken — a file or a planted link — is
// neither opened nor followed: the write takes the next name.
TEST_F(CacheStoreTest, AStagedNameThatExistsIsSkippedAndNeverFollowed) {
  const fs::path victim = temp.path() / "victim";
  testing::write_test_file(victim, "keep");
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "link" : "file");
    ScopedCacheCalls scoped;
    static bool plant_link;
    static std::string planted;
    static fs::path planted_target;
    plant_link = as_link;
    planted.clear();
    planted_target = victim;
    scoped.calls().openat = [](int folder, const char* name, int flags, mode_t mode) {
      if ((flags & O_CREAT) && planted.empty()) {
        planted = name;
        if (plant_link) {
          EXPECT_EQ(::symlinkat(planted_target.c_str(), folder, name), 0);
        } else {
          const int fd = ::openat(folder, name, O_WRONLY | O_CREAT, 0600);
          EXPECT_EQ(::write(fd, "someone else's", 14), 14);
          ::close(fd);
        }
      }
      return ::openat(folder, name, flags, mode);
    };
    write_task_entry(cache, entry_of("T-1", as_link ? "v2" : "v1"));
    EXPECT_EQ(read_task_entry(cache, "T-1"), entry_of("T-1", as_link ? "v2" : "v1"));
    EXPECT_EQ(testing::read_test_file(victim), "keep");
    ASSERT_FALSE(planted.empty());
    const fs::path at = dir / "tasks" / planted;
    EXPECT_TRUE(fs::is_symlink(at) || testing::read_test_file(at) == "someone else's");
    fs::remove(at);
  }
}

TEST_F(CacheStoreTest, ALinkPlantedAtAnEntryIsReplacedNotWrittenThrough) {
  const fs::path victim = temp.path() / "victim";
  testing::write_test_file(victim, "keep");
  fs::create_directories(dir / "tasks");
  fs::create_symlink(victim, task_entry_path(cache, "T-1"));
  write_task_entry(cache, entry_of("T-1", "v1"));
  EXPECT_FALSE(fs::is_symlink(task_entry_path(cache, "T-1")));
  EXPECT_EQ(testing::read_test_file(victim), "keep");

  fs::remove(task_entry_path(cache, "T-1"));
  fs::create_symlink(victim, task_entry_path(cache, "T-1"));
  forget_task(cache, "T-1");
  EXPECT_FALSE(fs::exists(fs::symlink_status(task_entry_path(cache, "T-1"))));
  EXPECT_EQ(testing::read_test_file(victim), "keep");
}

TEST_F(CacheStoreTest, AFileThatCannotBeTrustedReadsAsAbsentAndStays) {
  const std::string ours = platform::to_compact(entry_of("T-1", "v1"));
  nlohmann::json other_remote = nlohmann::json::parse(ours);
  other_remote["remote"] = std::string(64, 'b');
  nlohmann::json other_task = nlohmann::json::parse(ours);
  other_task["task"]["id"] = "T-2";
  nlohmann::json schema_two = nlohmann::json::parse(ours);
  schema_two["schema"] = 2;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"schema 2", schema_two.dump()},
      {"schema 1.0", std::string(ours).replace(ours.find("\"schema\":1"), 10, "\"schema\":1.0")},
      {"schema \"1\"",
       std::string(ours).replace(ours.find("\"schema\":1"), 10, "\"schema\":\"1\"")},
      {"another remote", other_remote.dump()},
      {"another task", other_task.dump()},
      {"empty", ""},
      {"truncated", ours.substr(0, ours.size() / 2)},
      {"not JSON", "entry"},
      {"array form", "[1,\"" + kStoreRemote + "\"," +
                         platform::to_compact(entry_of("T-1", "v1").task) +
                         ",null,null,null,null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_test_file(task_entry_path(cache, "T-1"), c.bytes);
    EXPECT_EQ(read_task_entry(cache, "T-1"), std::nullopt);
    EXPECT_EQ(testing::read_test_file(task_entry_path(cache, "T-1")), c.bytes);
  }
  testing::write_test_file(task_entry_path(cache, "T-1"), ours);
  EXPECT_EQ(read_task_entry(cache, "T-1"), entry_of("T-1", "v1"));
}

TEST_F(CacheStoreTest, OnlyARegularEntryWithinTheBoundIsServed) {
  const std::string ours = platform::to_compact(entry_of("T-1", "v1"));
  const fs::path entry = task_entry_path(cache, "T-1");
  // A forged entry planted as a link is not served, though it reads well.
  const fs::path forged = temp.path() / "forged.json";
  testing::write_test_file(forged, ours);
  fs::create_directories(entry.parent_path());
  fs::create_symlink(forged, entry);
  EXPECT_EQ(read_task_entry(cache, "T-1"), std::nullopt);
  fs::remove(entry);
  // A link to a device that never ends, and a named pipe no one writes:
  // neither is read, and neither blocks.
  fs::create_symlink("/dev/zero", entry);
  EXPECT_EQ(read_task_entry(cache, "T-1"), std::nullopt);
  fs::remove(entry);
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  EXPECT_EQ(read_task_entry(cache, "T-1"), std::nullopt);
  EXPECT_EQ(read_whole_cache_file(entry), std::nullopt);
  fs::remove(entry);
  // A file past 64 MiB, sparse so it costs no disk.
  testing::write_test_file(entry, ours);
  fs::resize_file(entry, (std::uintmax_t{64} << 20) + 1);
  EXPECT_EQ(read_whole_cache_file(entry), std::nullopt);
  testing::write_test_file(entry, ours);
  EXPECT_EQ(read_task_entry(cache, "T-1"), entry_of("T-1", "v1"));
}

// Each check is made by a cache of its own: a cache that opened its folder
// keeps it.
std::expected<void, std::string> check_fresh(const fs::path& dir) {
  SourceCache fresh{CacheLocation{dir, kStoreRemote}, api::ChangeTokenCaveat{}};
  return check_cache_folder("gh", fresh);
}

TEST_F(CacheStoreTest, AFolderOthersCanWriteOrAnotherUserOwnsIsRefused) {
  EXPECT_TRUE(check_fresh(dir).has_value()) << "a folder yet to be made";
  fs::create_directories(dir / "tasks");
  fs::permissions(dir, fs::perms(0700));
  fs::permissions(dir / "tasks", fs::perms(0755));
  EXPECT_TRUE(check_fresh(dir).has_value());
  fs::permissions(dir / "tasks", fs::perms(0777));
  EXPECT_EQ(check_fresh(dir),
            std::unexpected("the cache folder " + (dir / "tasks").string() +
                            " is writable by group or others (mode 0777), who could plant "
                            "entries it would serve; next: run chmod go-w " +
                            (dir / "tasks").string() +
                            ", or set sources.gh.cache.dir to a folder only you can write"));
  fs::permissions(dir / "tasks", fs::perms(0700));
  fs::permissions(dir, fs::perms(0720));
  EXPECT_FALSE(check_fresh(dir).has_value());
  fs::permissions(dir, fs::perms(0700));
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  ASSERT_EQ(::chown(dir.c_str(), 4242, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(check_fresh(dir),
            std::unexpected("the cache folder " + dir.string() +
                            " belongs to another user (uid 4242), who could plant entries it "
                            "would serve; next: remove that folder, or set sources.gh.cache.dir "
                            "to a folder of your own"));
}

// Whoever may write the folder's parent can put a look-alike in its place
// after the check: the cache goes on reading and writing the folder it
// checked, and nothing planted in the look-alike is served.
TEST_F(CacheStoreTest, AFolderExchangedAfterTheCheckIsNeitherReadNorWritten) {
  write_task_entry(cache, entry_of("T-1", "v1"));
  write_board_entry(cache, "ours");
  SourceCache checked{CacheLocation{dir, kStoreRemote}, api::ChangeTokenCaveat{}};
  ASSERT_TRUE(check_cache_folder("gh", checked).has_value());

  const fs::path moved = dir.parent_path() / "moved";
  fs::rename(dir, moved);
  api::Entry planted = entry_of("T-1", "v9");
  planted.task.title = "Planted";
  const std::string entry_name = platform::sha256_hex("T-1") + ".json";
  testing::write_test_file(dir / "tasks" / entry_name, platform::to_compact(planted));
  testing::write_test_file(dir / "board.json", platform::to_compact(api::BoardEntry{
                                                   1, kStoreRemote, nlohmann::json("planted")}));

  EXPECT_EQ(read_task_entry(checked, "T-1"), entry_of("T-1", "v1"));
  EXPECT_EQ(read_board_context(checked), nlohmann::json("ours"));
  write_task_entry(checked, entry_of("T-1", "v2"));
  EXPECT_EQ(testing::read_test_file(moved / "tasks" / entry_name),
            platform::to_compact(entry_of("T-1", "v2")));
  forget_board(checked);
  EXPECT_FALSE(fs::exists(moved / "board.json"));
  EXPECT_EQ(testing::read_test_file(dir / "tasks" / entry_name), platform::to_compact(planted));
  EXPECT_TRUE(fs::exists(dir / "board.json"));
}

// Caches of one remote that make its folders at the same moment, as two
// processes would: each write lands, and each cache reads every entry.
TEST_F(CacheStoreTest, CachesMakingTheFoldersAtOnceAllLand) {
  constexpr int kWriters = 8;
  std::vector<std::unique_ptr<SourceCache>> caches;
  for (int i = 0; i < kWriters; ++i) {
    caches.push_back(
        std::make_unique<SourceCache>(CacheLocation{dir, kStoreRemote}, api::ChangeTokenCaveat{}));
  }
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back(
          [&, i] { write_task_entry(*caches[i], entry_of("T-" + std::to_string(i), "v1")); });
    }
  }
  for (int i = 0; i < kWriters; ++i) {
    for (int j = 0; j < kWriters; ++j) {
      const std::string id = "T-" + std::to_string(j);
      EXPECT_EQ(read_task_entry(*caches[i], id), entry_of(id, "v1")) << i << " reads " << id;
    }
  }
  EXPECT_EQ(testing::names_in(dir / "tasks").size(), std::size_t{kWriters});
  EXPECT_EQ(testing::permission_bits(dir), 0700u);
}

// A link at the folder's name, or at its `tasks` folder, could be pointed
// elsewhere once checked: it is refused, and nothing goes through it.
TEST_F(CacheStoreTest, ALinkInPlaceOfACacheFolderIsRefusedAndNeverFollowed) {
  const fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms(0700));
  testing::write_test_file(elsewhere / "tasks" / (platform::sha256_hex("T-1") + ".json"),
                           platform::to_compact(entry_of("T-1", "v1")));
  fs::create_directories(dir.parent_path());
  fs::create_directory_symlink(elsewhere, dir);
  EXPECT_EQ(check_fresh(dir),
            std::unexpected("the cache folder " + dir.string() +
                            " is a symbolic link, so the folder it names could change after it "
                            "was checked; next: set sources.gh.cache.dir to the folder the link "
                            "points to"));
  // A separator at the end does not have the link followed either.
  EXPECT_FALSE(check_fresh(dir.string() + "/").has_value());
  EXPECT_EQ(read_task_entry(cache, "T-1"), std::nullopt);
  write_task_entry(cache, entry_of("T-2", "v1"));
  EXPECT_EQ(testing::names_in(elsewhere / "tasks"),
            std::vector<std::string>{platform::sha256_hex("T-1") + ".json"});

  fs::remove(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0700));
  fs::create_directory_symlink(elsewhere / "tasks", dir / "tasks");
  EXPECT_EQ(check_fresh(dir),
            std::unexpected("the cache folder " + (dir / "tasks").string() +
                            " is a symbolic link, so the folder it names could change after it "
                            "was checked; next: set sources.gh.cache.dir to the folder the link "
                            "points to"));
}

// A folder missing at the check is checked when it is first opened: one
// another user made in the meantime is neither read nor written.
TEST_F(CacheStoreTest, AFolderMadeByAnotherUserAfterTheCheckIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  ASSERT_TRUE(check_cache_folder("gh", cache).has_value());
  const std::string planted = platform::to_compact(entry_of("T-1", "v1"));
  testing::write_test_file(task_entry_path(cache, "T-1"), planted);
  ASSERT_EQ(::chown(dir.c_str(), 4242, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(read_task_entry(cache, "T-1"), std::nullopt);
  write_task_entry(cache, entry_of("T-1", "v2"));
  EXPECT_EQ(testing::read_test_file(task_entry_path(cache, "T-1")), planted);
  // Its entry cannot be vouched gone, so a write it guards is not sent.
  const auto dropped = drop_task_entry(cache, "T-1");
  ASSERT_FALSE(dropped);
  EXPECT_NE(dropped.error().message.value_or("").find(
                " could not be removed, emptied or made writable (the "
                "cache folder " +
                dir.string() + " belongs to another user (uid 4242)), "),
            std::string::npos)
      << dropped.error().message.value_or("");
}

TEST_F(CacheStoreTest, AFolderInPlaceOfTheBoardEntryIsNeitherReadNorEmptied) {
  fs::create_directories(dir / "board.json");
  EXPECT_EQ(read_board_context(cache), std::nullopt);
  EXPECT_EQ(remove_cache_file(cache, board_entry_file()),
            std::unexpected(std::string("it is not a regular file, so it is not emptied")));
  EXPECT_TRUE(cache.is_untrusted(dir / "board.json"));

  write_board_entry(cache, nullptr);  // fails, and its removal fails too
  EXPECT_TRUE(fs::is_directory(dir / "board.json"));
  fs::remove(dir / "board.json");
  write_board_entry(cache, nullptr);
  EXPECT_EQ(read_board_context(cache), nlohmann::json(nullptr));
}

// A folder that refuses the removal: the file is emptied in place, after its
// owner-write bit is added when it is read-only.
TEST_F(CacheStoreTest, AnEntryThatCannotBeUnlinkedIsEmptiedInPlace) {
  write_task_entry(cache, entry_of("T-1", "v1"));
  const fs::path path = task_entry_path(cache, "T-1");
  ::chmod(path.c_str(), 0400);
  ScopedCacheCalls scoped;
  scoped.calls().unlinkat = [](int, const char*, int) {
    errno = EACCES;
    return -1;
  };
  static int refused_writes;
  refused_writes = 0;
  scoped.calls().openat = [](int folder, const char* name, int flags, mode_t mode) {
    if ((flags & O_ACCMODE) == O_WRONLY) {
      struct stat st {};
      // Root may write anything; refuse as a user would a read-only file.
      if (::fstatat(folder, name, &st, 0) == 0 && !(st.st_mode & S_IWUSR)) {
        ++refused_writes;
        errno = EACCES;
        return -1;
      }
    }
    return ::openat(folder, name, flags, mode);
  };
  EXPECT_EQ(remove_cache_file(cache, task_entry_file("T-1")), (std::expected<void, std::string>{}));
  EXPECT_EQ(refused_writes, 1);
  EXPECT_EQ(testing::read_test_file(path), "");
  EXPECT_EQ(testing::permission_bits(path), 0600u);
  EXPECT_FALSE(cache.is_untrusted(path));
  EXPECT_EQ(read_task_entry(cache, "T-1"), std::nullopt);
}

TEST_F(CacheStoreTest, AFileSwappedInWhileBeingEmptiedIsLeftAlone) {
  write_task_entry(cache, entry_of("T-1", "v1"));
  const fs::path path = task_entry_path(cache, "T-1");
  static fs::path swap_from;
  swap_from = temp.path() / "newer";
  testing::write_test_file(swap_from, "another process's entry");
  ScopedCacheCalls scoped;
  scoped.calls().unlinkat = [](int, const char*, int) {
    errno = EACCES;
    return -1;
  };
  scoped.calls().openat = [](int folder, const char* name, int flags, mode_t mode) {
    if (!swap_from.empty()) {
      ::renameat(AT_FDCWD, swap_from.c_str(), folder, name);
      swap_from.clear();
    }
    return ::openat(folder, name, flags, mode);
  };
  EXPECT_EQ(
      remove_cache_file(cache, task_entry_file("T-1")),
      std::unexpected(std::string("it was replaced while it was being emptied, so it is not")));
  EXPECT_EQ(testing::read_test_file(path), "another process's entry");
  EXPECT_TRUE(cache.is_untrusted(path));
}

// A path this process failed to remove is never served by it, until this
// process writes it again.
TEST_F(CacheStoreTest, AFailedRemovalHidesTheEntryUntilItIsWrittenAgain) {
  write_task_entry(cache, entry_of("T-1", "v1"));
  {
    ScopedCacheCalls scoped;
    scoped.calls().unlinkat = [](int, const char*, int) {
      errno = EROFS;
      return -1;
    };
    scoped.calls().openat = [](int folder, const char* name, int flags, mode_t mode) {
      if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EROFS;
        return -1;
      }
      return ::openat(folder, name, flags, mode);
    };
    const auto dropped = drop_task_entry(cache, "T-1");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(),
              api::SourceError::config(
                  "the cache entry for T-1 at " + task_entry_path(cache, "T-1").string() +
                  " could not be removed, emptied or made writable (Read-only file system), so "
                  "the write was not sent: once it changed the task, another process pinned to "
                  "the entry's version would be served it. Make the cache directory " +
                  dir.string() + " writable, then run the command again"));
  }
  EXPECT_TRUE(fs::exists(task_entry_path(cache, "T-1")));
  EXPECT_EQ(read_task_entry(cache, "T-1"), std::nullopt);
  write_task_entry(cache, entry_of("T-1", "v2"));
  EXPECT_EQ(read_task_entry(cache, "T-1"), entry_of("T-1", "v2"));
}

// A write that fails once its staged file exists leaves nothing staged, and
// takes away the entry it could not replace.
TEST_F(CacheStoreTest, AFailedWriteRemovesItsStagedFileAndTheOldEntry) {
  write_task_entry(cache, entry_of("T-1", "v1"));
  for (const char* step : {"write", "fsync", "rename"}) {
    SCOPED_TRACE(step);
    write_task_entry(cache, entry_of("T-1", "v1"));
    ScopedCacheCalls scoped;
    const std::string failing = step;
    if (failing == "write") {
      scoped.calls().write = [](int, const void*, std::size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
      };
    } else if (failing == "fsync") {
      scoped.calls().fsync = [](int) {
        errno = EIO;
        return -1;
      };
    } else {
      scoped.calls().renameat = [](int, const char*, int, const char*) {
        errno = EXDEV;
        return -1;
      };
    }
    write_task_entry(cache, entry_of("T-1", "v2"));
    EXPECT_EQ(testing::names_in(dir / "tasks"), std::vector<std::string>{});
  }
}

// Told to stop while an entry's staged file is being written, the process
// removes the staged file before it ends with the signal's status; the entry
// stays as it was.
TEST_F(CacheStoreTest, AStopSignalDuringAWriteLeavesNoStagedFile) {
  write_task_entry(cache, entry_of("T-1", "v1"));
  const auto before = testing::names_in(dir / "tasks");
  const auto entry = testing::read_test_file(task_entry_path(cache, "T-1"));
  static int stop_signal = 0;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    stop_signal = signal;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!platform::end_children_on_stop_signals()) ::_exit(90);
      cache_file_calls().write = [](int, const void*, std::size_t) -> ssize_t {
        ::kill(::getpid(), stop_signal);
        while (true) ::pause();
      };
      write_task_entry(cache, entry_of("T-1", "v2"));
      ::_exit(91);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    EXPECT_EQ(testing::names_in(dir / "tasks"), before) << "signal " << signal;
    EXPECT_EQ(testing::read_test_file(task_entry_path(cache, "T-1")), entry);
  }
}

struct LocationCase {
  const char* name;
  bool enabled;
  std::optional<std::string> remote;
  std::optional<std::string> dir;
  std::optional<fs::path> home;
  std::optional<CacheLocation> expected;
};

TEST(CacheLocationTest, ASourceCachesOnlyWhenEnabledWithARemoteAndAFolder) {
  const std::string digest = platform::sha256_hex("in-memory\nacme");
  const LocationCase cases[] = {
      {"default folder", true, "acme", std::nullopt, "/home/u/.cache",
       CacheLocation{fs::path("/home/u/.cache/veltrax") / digest, digest}},
      {"dir wins", true, "acme", "/srv/shared", "/home/u/.cache",
       CacheLocation{"/srv/shared", digest}},
      {"dir without a home", true, "acme", "/srv/shared", std::nullopt,
       CacheLocation{"/srv/shared", digest}},
      {"not enabled", false, "acme", "/srv/shared", "/home/u/.cache", std::nullopt},
      {"no remote", true, std::nullopt, "/srv/shared", "/home/u/.cache", std::nullopt},
      {"no folder", true, "acme", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::ConfiguredSource source;
    source.kind = config::PluginKind::InMemory;
    source.cache = {c.enabled, c.dir};
    const auto remote = c.remote;
    const CacheRemotes remotes = [remote](std::string_view, const nlohmann::json&) {
      return remote;
    };
    EXPECT_EQ(cache_dir_for_source(source, c.home, remotes), c.expected);
  }
}

TEST(CacheLocationTest, OneRemoteUnderOneKindSharesItsFolderAndUnderTwoKindsDoesNot) {
  config::ValidatedConfig configuration;
  configuration.cache_base_dir = "/c";
  for (const auto& [name, kind] :
       {std::pair{"a", config::PluginKind::InMemory}, std::pair{"b", config::PluginKind::InMemory},
        std::pair{"c", config::PluginKind::LocalMd}}) {
    config::ConfiguredSource source;
    source.kind = kind;
    source.cache.enabled = true;
    configuration.sources.emplace(name, source);
  }
  const CacheRemotes remotes = [](std::string_view, const nlohmann::json&) {
    return std::optional<std::string>("acme");
  };
  const auto locations = cache_locations(configuration, remotes);
  ASSERT_EQ(locations.size(), 3u);
  EXPECT_EQ(locations[0].second, locations[1].second);
  EXPECT_NE(locations[0].second.dir, locations[2].second.dir);
  EXPECT_EQ(locations[2].second.remote, platform::sha256_hex("local-md\nacme"));
  // Without a remote lookup nothing caches.
  EXPECT_TRUE(cache_locations(configuration, {}).empty());
}

TEST(CacheLocationTest, AnEmptyXdgCacheHomeFallsBackToHome) {
  const auto restore = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  const std::optional<std::string> xdg =
      std::getenv("XDG_CACHE_HOME") ? std::optional<std::string>(std::getenv("XDG_CACHE_HOME"))
                                    : std::nullopt;
  const std::optional<std::string> home =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  ::setenv("XDG_CACHE_HOME", "", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(default_cache_home(), fs::path("/home/u/.cache"));
  // A relative value is ignored, as if unset.
  ::setenv("XDG_CACHE_HOME", "rel", 1);
  EXPECT_EQ(default_cache_home(), fs::path("/home/u/.cache"));
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(default_cache_home(), std::nullopt);
  restore("XDG_CACHE_HOME", xdg ? xdg->c_str() : nullptr);
  restore("HOME", home ? home->c_str() : nullptr);
}

}  // namespace
}  // namespace veltrax::core::cache
