#include "veltrax-plugin-api/item_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sha256.hpp"
#include "tests/support/scripted_clock.hpp"

namespace veltrax::api {
namespace {

namespace fs = std::filesystem;

// A runtime folder of the test's own, named by XDG_RUNTIME_DIR while it
// lives.
class RuntimeFolder {
 public:
  RuntimeFolder() {
    std::string pattern = (fs::temp_directory_path() / "veltrax-lock-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    if (const char* was = std::getenv("XDG_RUNTIME_DIR")) saved_ = was;
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  ~RuntimeFolder() {
    if (saved_) {
      setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  std::optional<std::string> saved_;
};

const ItemLockSpace kSpace = ItemLockSpace::of("lin", "linear", "http://127.0.0.1:1/graphql\nENG");

unsigned mode_of(const fs::path& path) {
  struct stat held {};
  EXPECT_EQ(::lstat(path.c_str(), &held), 0) << path;
  return held.st_mode & 07777;
}

// Holds the lock of `id` on a thread of its own until `release` is set.
struct OtherHolder {
  std::promise<void> taken;
  std::promise<void> release;
  std::thread thread;

  explicit OtherHolder(std::string id) {
    thread = std::thread([this, id = std::move(id)] {
      testing::ScriptedClock clock;
      auto held = lock_item(kSpace, id, clock);
      EXPECT_TRUE(held.has_value());
      taken.set_value();
      release.get_future().wait();
    });
    taken.get_future().wait();
  }
  ~OtherHolder() {
    release.set_value();
    thread.join();
  }
};

TEST(ItemLockTest, LockFilesLiveInPrivateFoldersUnderTheRuntimeFolder) {
  RuntimeFolder runtime;
  testing::ScriptedClock clock;
  const std::string id = "../team/ENG-1\n";
  {
    auto held = lock_item(kSpace, id, clock);
    ASSERT_TRUE(held.has_value()) << held.error().display();
  }
  const fs::path folder = runtime.root() / "veltrax" / "locks" / kSpace.remote;
  const fs::path file = folder / (platform::sha256_hex(id) + ".lock");
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(mode_of(file), 0600u);
  for (const fs::path& made :
       {runtime.root() / "veltrax", runtime.root() / "veltrax" / "locks", folder}) {
    EXPECT_EQ(mode_of(made), 0700u) << made;
  }
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(ItemLockTest, AHeldLockIsWaitedForTenSecondsThenRefusedWithoutWaitingForItself) {
  RuntimeFolder runtime;
  OtherHolder other("issue-1");

  testing::ScriptedClock clock;
  auto refused = lock_item(kSpace, "issue-1", clock);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SourceErrorKind::unavailable);
  const std::string message = refused.error().message.value_or("");
  EXPECT_TRUE(
      message.starts_with("item issue-1 of source lin is being written by another process "
                          "on this machine, which still held its lock "))
      << message;
  EXPECT_TRUE(message.ends_with(" after 10 s; nothing was written; next: run the command again"))
      << message;
  EXPECT_GE(clock.elapsed(), (Duration{10, 0}));
  EXPECT_LT(clock.elapsed(), (Duration{10, 100'000'000}));

  // Another item is free meanwhile, and a thread holding a lock takes it
  // again at once.
  auto other_item = lock_item(kSpace, "issue-2", clock);
  ASSERT_TRUE(other_item.has_value());
  auto again = lock_item(kSpace, "issue-2", clock);
  EXPECT_TRUE(again.has_value());
}

TEST(ItemLockTest, ANestedHoldKeepsTheLockUntilTheOuterOneGoes) {
  RuntimeFolder runtime;
  testing::ScriptedClock clock;
  auto outer = lock_item(kSpace, "issue-1", clock);
  ASSERT_TRUE(outer.has_value());
  {
    auto inner = lock_item(kSpace, "issue-1", clock);
    ASSERT_TRUE(inner.has_value());
  }
  const auto from_elsewhere = [] {
    return std::async(std::launch::async,
                      [] {
                        testing::ScriptedClock other;
                        return lock_item(kSpace, "issue-1", other).has_value();
                      })
        .get();
  };
  EXPECT_FALSE(from_elsewhere());
  { ItemLock gone = std::move(*outer); }
  EXPECT_TRUE(from_elsewhere());
}

TEST(ItemLockTest, ALinkOrAFolderOpenToOthersIsRefusedAndNothingIsMadeThroughIt) {
  testing::ScriptedClock clock;
  {
    RuntimeFolder runtime;
    const fs::path elsewhere = runtime.root() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, runtime.root() / "veltrax");
    auto refused = lock_item(kSpace, "issue-1", clock);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message->find("cannot open the folder " +
                                            (runtime.root() / "veltrax").string()),
              std::string::npos)
        << refused.error().display();
    EXPECT_NE(refused.error().message->find("nothing was written"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
  {
    RuntimeFolder runtime;
    fs::create_directories(runtime.root() / "veltrax" / "locks");
    fs::permissions(runtime.root() / "veltrax", fs::perms::owner_all);
    fs::permissions(runtime.root() / "veltrax" / "locks", fs::perms(0755));
    auto refused = lock_item(kSpace, "issue-1", clock);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message->find("the folder " +
                                            (runtime.root() / "veltrax" / "locks").string() +
                                            " is open to other users (mode 0755)"),
              std::string::npos)
        << refused.error().display();
  }
  if (::geteuid() == 0) {
    RuntimeFolder runtime;
    fs::create_directory(runtime.root() / "veltrax");
    ASSERT_EQ(::chown((runtime.root() / "veltrax").c_str(), 65534, 65534), 0);
    auto refused = lock_item(kSpace, "issue-1", clock);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message->find("belongs to another user (uid 65534)"),
              std::string::npos)
        << refused.error().display();
  }
}

}  // namespace
}  // namespace veltrax::api
