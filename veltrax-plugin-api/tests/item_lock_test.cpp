/*
 * Exercises the lock that keeps two writers off one item, across threads, processes and
 * environments. LockHome points the lock folders at a temporary tree through environment
 * variables, OtherHolder and free_elsewhere act as rivals on threads of their own, and scripted
 * clocks stand in for waiting. Rivals need their own thread because a thread that holds an item
 * may take it again at once. The tests cover where lock files live, which endpoints share a space,
 * the turn each holder counts, how long a writer waits, and the exact refusals for folders, files
 * and limits that cannot be used.
 */
#include "veltrax-plugin-api/item_lock.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sha256.hpp"
#include "platform/url.hpp"
#include "tests/support/scripted_clock.hpp"

namespace veltrax::api {
namespace {

namespace fs = std::filesystem;

// Sets environment variables while it lives (none: unset), putting back
// what they held.
class Environment {
 public:
  explicit Environment(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) set(name, value);
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // The old value is saved on the first change alone. A later set of the same name would
    // otherwise store the test's own value and restore that.
    if (!saved_.contains(name)) {
      const char* was = std::getenv(name.c_str());
      // The value is copied into a string, because the pointer from getenv may no longer hold once
      // setenv or unsetenv changes the variable.
      saved_[name] = was ? std::optional<std::string>(was) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // An empty optional means the variable was not set at all, so it is unset again rather than left
  // as an empty string.
  std::map<std::string, std::optional<std::string>> saved_;
};

// A home of the test's own, named by QZV_ITEM_LOCK_HOME while it lives,
// and a folder beside it that QZV_ITEM_LOCK_TMP names in place of /tmp.
class LockHome {
 public:
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the buffer then
  // holds the real path. It makes the folder with mode 0700, which matters because a home that
  // others can write in is refused.
  LockHome() {
    std::string pattern = (fs::temp_directory_path() / "veltrax-lock-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directory(tmp());
    // Sets 0700 whatever the umask left. Tests that need a shared tmp widen it themselves.
    fs::permissions(tmp(), fs::perms::owner_all);
    environment_.set(std::string(kItemLockHomeVariable), root_.string());
    environment_.set(std::string(kItemLockTmpVariable), tmp().string());
  }
  // The error_code form keeps a failed removal from throwing out of the destructor. The variables
  // are restored after this body, when the member environment_ is destroyed.
  ~LockHome() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  fs::path locks() const { return root_ / ".local" / "state" / "veltrax" / "locks"; }
  fs::path tmp() const { return root_ / "tmp"; }
  // Uses the effective uid, the same one the ownership checks in these tests compare with.
  fs::path tmp_locks() const {
    return tmp() / ("veltrax-" + std::to_string(::geteuid())) / "locks";
  }
  // What the password database answers for the user's home from now on.
  void answer_home(const std::string& home) {
    environment_.set(std::string(kItemLockHomeVariable), home);
  }

 private:
  fs::path root_;
  // Begins empty, since the values to set depend on root_, which is not known until the
  // constructor body runs.
  Environment environment_{{}};
};

// "lin" is the source name that the refusals quote, and its remote part names the folder below
// `locks` that holds the lock files.
const ItemLockSpace kSpace = ItemLockSpace::of("lin", "linear", "http://127.0.0.1:1/graphql");

// lstat reports on a symbolic link itself instead of following it. The mask drops the file type
// but keeps the setuid, setgid and sticky bits, so a stray one fails the comparison.
unsigned mode_of(const fs::path& path) {
  struct stat held {};
  EXPECT_EQ(::lstat(path.c_str(), &held), 0) << path;
  return held.st_mode & 07777;
}

// An unexpected success is recorded as a failure and gives an empty text, so error() is not
// touched when there is none.
std::string message_of(const std::expected<ItemLock, SourceError>& refused) {
  EXPECT_FALSE(refused.has_value());
  return refused ? std::string() : refused.error().message.value_or("");
}

// Holds the lock of `id` on a thread of its own until it is dropped.
struct OtherHolder {
  std::promise<void> taken;
  std::promise<void> release;
  std::thread thread;

  // Returns once the thread has tried to take the lock, so a test can rely on the item being held
  // from the next line on. The thread keeps `this`, so the object must stay where it was built.
  explicit OtherHolder(std::string id) {
    thread = std::thread([this, id = std::move(id)] {
      testing::ScriptedClock clock;
      // The hold lives in this lambda's scope: it is released when the lambda ends, after
      // `release` is signalled.
      auto held = lock_item(kSpace, id, clock);
      // EXPECT and not ASSERT: an early return on a refused lock would skip taken.set_value() and
      // leave the constructor waiting for ever.
      EXPECT_TRUE(held.has_value()) << (held ? "" : held.error().display());
      taken.set_value();
      release.get_future().wait();
    });
    taken.get_future().wait();
  }
  // Joining after the signal means the lock is already free when the destructor returns.
  ~OtherHolder() {
    release.set_value();
    thread.join();
  }
};

// Whether another thread of this process could take the lock of `id` now.
bool free_elsewhere(std::string id) {
  // launch::async forces a new thread; a deferred call would run on the caller, which may hold the
  // item and would then get it again. A lock taken here is dropped before get() returns, so the
  // probe leaves the item free.
  return std::async(std::launch::async,
                    [id] {
                      testing::ScriptedClock clock;
                      auto taken = lock_item(kSpace, id, clock, LockWait::not_at_all);
                      EXPECT_TRUE(taken.has_value());
                      // The result has two layers: the outer one is empty on a refusal, the inner
                      // one when the item is merely busy.
                      return taken && taken->has_value();
                    })
      .get();
}

// A clock whose time moves only by its sleeps, running `at_first_sleep`
// before it answers the first one.
class HandOffClock final : public Clock {
 public:
  explicit HandOffClock(std::function<void()> at_first_sleep)
      : at_first_sleep_(std::move(at_first_sleep)) {}
  Duration elapsed() override { return now_; }
  std::unique_ptr<SleepWait> sleep(Duration duration) override {
    // The exchange empties the callback before calling it, so it runs on the first sleep and not
    // on later ones.
    if (at_first_sleep_) std::exchange(at_first_sleep_, nullptr)();
    // Time moves by the full requested duration, while the caller is handed a sleep of zero
    // length.
    now_ = Duration::from_nanoseconds(now_.total_nanoseconds() + duration.total_nanoseconds());
    return clock_.sleep(Duration{});
  }

 private:
  std::function<void()> at_first_sleep_;
  Duration now_;
  testing::ScriptedClock clock_;
};

TEST(ItemLockTest, LockFilesLiveInPrivateFoldersUnderTheLockHome) {
  LockHome home;
  testing::ScriptedClock clock;
  // An id with path separators, dots and a newline: the file name is the SHA-256 of the id in hex,
  // so none of these characters reaches the path.
  const std::string id = "../team/ENG-1\n";
  {
    auto held = lock_item(kSpace, id, clock);
    ASSERT_TRUE(held.has_value()) << held.error().display();
  }
  const fs::path folder = home.locks() / kSpace.remote;
  const fs::path file = folder / (platform::sha256_hex(id) + ".lock");
  // The hold has ended by now, and the lock file stays behind.
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(mode_of(file), 0600u);
  // Each folder from the home down is made with mode 0700, not just the last one.
  for (const fs::path& made :
       {home.root() / ".local", home.root() / ".local" / "state",
        home.root() / ".local" / "state" / "veltrax", home.locks(), folder}) {
    EXPECT_EQ(mode_of(made), 0700u) << made;
  }
  EXPECT_EQ(item_lock_folder(), home.locks().string());
  // A free lock is taken without a single sleep.
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(ItemLockTest, OneItemHasOneLockWhateverTheEnvironmentSays) {
  LockHome home;
  Environment environment({{"XDG_RUNTIME_DIR", home.root().string()}, {"HOME", "/nonexistent"}});
  // Taken under the first environment and held while the variables change. It is also destroyed
  // before `environment` and `home`, so the lock is let go before its folder is removed.
  OtherHolder other("issue-1");
  // The same user's writer with no runtime folder and another home (cron,
  // ssh, a CI job) meets the same lock.
  environment.set("XDG_RUNTIME_DIR", std::nullopt);
  environment.set("HOME", home.root().string());
  environment.set("XDG_STATE_HOME", "/tmp");
  EXPECT_FALSE(free_elsewhere("issue-1"));
  // A second item shows that the refusal above concerns the item and not the whole space.
  EXPECT_TRUE(free_elsewhere("issue-2"));
}

// Every spelling of one service's endpoint keys one space; another host or
// port keys another.
TEST(ItemLockTest, EverySpellingOfAnEndpointKeysOneSpace) {
  const auto remote = [](std::string_view text) {
    const auto url = veltrax::platform::Url::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return url ? endpoint_lock_remote(*url) : std::string();
  };
  // Letter case in scheme and host, the default port, dot segments, doubled or trailing slashes,
  // percent escapes (%67 is g) and the query make no difference to the key.
  const std::string plain = remote("https://api.linear.app/graphql");
  for (const char* same :
       {"HTTPS://API.Linear.APP/graphql", "https://api.linear.app:443/graphql",
        "https://api.linear.app/graphql?", "https://api.linear.app/x/../graphql",
        "https://api.linear.app/graphql/", "https://api.linear.app//graphql",
        "https://api.linear.app/%67raphql", "https://api.linear.app/graphql?a=1"}) {
    EXPECT_EQ(remote(same), plain) << same;
  }
  for (const char* other : {"https://api.linear.app:8443/graphql", "https://linear.app/graphql"}) {
    EXPECT_NE(remote(other), plain) << other;
  }
  const std::string loopback = remote("http://127.0.0.1:8080/graphql");
  for (const char* same :
       {"http://localhost:8080/graphql", "http://LOCALHOST:8080/x", "http://127.1:8080/graphql",
        "http://[::1]:8080/graphql", "https://localhost:8080/graphql", "http://2130706433:8080/"}) {
    EXPECT_EQ(remote(same), loopback) << same;
  }
  EXPECT_NE(remote("http://127.0.0.1:8081/graphql"), loopback);
}

TEST(ItemLockTest, WithoutATestHomeTheLocksGoUnderThePasswordDatabasesHome) {
  // HOME is set to a folder that does not exist, so the expected path can come only from the
  // password database.
  Environment environment(
      {{std::string(kItemLockHomeVariable), std::nullopt}, {"HOME", "/nowhere/at/all"}});
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  struct stat home {};
  // With a missing home or one owned by another user the locks go under tmp, so the path expected
  // below would not apply.
  if (::stat(entry->pw_dir, &home) != 0 || home.st_uid != ::geteuid()) {
    GTEST_SKIP() << "this user's home is not a folder of its own";
  }
  EXPECT_EQ(item_lock_folder(), std::string(entry->pw_dir) + "/.local/state/veltrax/locks");
}

// A user the password database gives no home, or a home that is missing or
// not theirs, locks in a folder of its own under /tmp: still one lock per
// item, and nothing is made where the home was said to be.
TEST(ItemLockTest, AUserWithoutAHomeOfItsOwnLocksUnderTmp) {
  struct Case {
    const char* name;
    // A function, because the path depends on the LockHome that each case makes for itself.
    std::function<std::string(const LockHome&)> home;
  };
  std::vector<Case> cases = {
      {"no home", [](const LockHome&) { return std::string("none"); }},
      {"a missing home", [](const LockHome& h) { return (h.root() / "nonexistent").string(); }},
      {"a file for a home",
       [](const LockHome& h) {
         std::ofstream(h.root() / "file") << "x";
         return (h.root() / "file").string();
       }},
  };
  // Giving a folder to another user takes root, so this case joins the list only then.
  if (::geteuid() == 0) {
    cases.push_back({"another user's home", [](const LockHome& h) {
                       fs::create_directory(h.root() / "theirs");
                       EXPECT_EQ(::chown((h.root() / "theirs").c_str(), 65534, 65534), 0);
                       return (h.root() / "theirs").string();
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockHome home;
    const std::string said = c.home(home);
    home.answer_home(said);
    EXPECT_EQ(item_lock_folder(), home.tmp_locks().string());
    {
      OtherHolder other("issue-1");
      EXPECT_FALSE(free_elsewhere("issue-1"));
      EXPECT_TRUE(free_elsewhere("issue-2"));
    }
    // The holder went with the block above, so the item is free again in the tmp folder too.
    EXPECT_TRUE(free_elsewhere("issue-1"));
    for (const fs::path& made :
         {home.tmp_locks().parent_path(), home.tmp_locks(), home.tmp_locks() / kSpace.remote}) {
      EXPECT_EQ(mode_of(made), 0700u) << made;
    }
    // The claimed home stays untouched. For the answer `none` this looks at the relative path
    // none/.local.
    EXPECT_FALSE(fs::exists(fs::path(said) / ".local"));
  }
}

// In /tmp another user may make or swap folders unless it is sticky; and
// a `veltrax-<uid>` someone else made first is refused.
TEST(ItemLockTest, TheFolderUnderTmpIsThisUsersAndTmpKeepsOthersFromSwappingIt) {
  testing::ScriptedClock clock;
  {
    LockHome home;
    home.answer_home("none");
    // Writable by everyone and without the sticky bit, so it is refused before the user's folder
    // is made in it. With mode 01777 below, the same folder is accepted.
    fs::permissions(home.tmp(), fs::perms(0777));
    EXPECT_EQ(message_of(lock_item(kSpace, "issue-1", clock)),
              "cannot lock item issue-1 of source lin before writing it: the shared folder " +
                  home.tmp().string() +
                  " can be written by other users (mode 0777) and is not sticky; nothing was "
                  "written; next: make it sticky (chmod +t " +
                  home.tmp().string() + ") or close it to other writers");
    EXPECT_FALSE(fs::exists(home.tmp_locks().parent_path()));
    fs::permissions(home.tmp(), fs::perms(01777));
    EXPECT_TRUE(lock_item(kSpace, "issue-1", clock).has_value());
  }
  {
    LockHome home;
    home.answer_home("none");
    // The folder is this user's own but was made beforehand with mode 0755; it is refused with
    // that mode in the text.
    fs::create_directory(home.tmp_locks().parent_path());
    fs::permissions(home.tmp_locks().parent_path(), fs::perms(0755));
    EXPECT_NE(message_of(lock_item(kSpace, "issue-1", clock))
                  .find("the folder " + home.tmp_locks().parent_path().string() +
                        " is open to other users (mode 0755)"),
              std::string::npos);
  }
  if (::geteuid() == 0) {
    LockHome home;
    home.answer_home("none");
    fs::create_directory(home.tmp_locks().parent_path());
    ASSERT_EQ(::chown(home.tmp_locks().parent_path().c_str(), 65534, 65534), 0);
    EXPECT_NE(message_of(lock_item(kSpace, "issue-1", clock))
                  .find("the folder " + home.tmp_locks().parent_path().string() +
                        " belongs to another user (uid 65534); nothing was written; next: remove " +
                        home.tmp_locks().parent_path().string() + ", or give it to this user"),
              std::string::npos);
  }
  {
    LockHome home;
    // A relative name is neither an absolute folder nor `none`, so the setting itself is refused
    // and no fallback is tried.
    home.answer_home("home");
    EXPECT_EQ(message_of(lock_item(kSpace, "issue-1", clock)),
              "cannot lock item issue-1 of source lin before writing it: QZV_ITEM_LOCK_HOME is "
              "\"home\", which is neither an absolute folder nor none; nothing was written; next: "
              "name an absolute folder or none in QZV_ITEM_LOCK_HOME, or unset it");
  }
}

// Each holder counts a turn in the lock file; the turn is seen only while
// no other thread or process holds the item.
TEST(ItemLockTest, EachHolderTakesATurnThatReadersSeeWhileTheItemIsFree) {
  LockHome home;
  testing::ScriptedClock clock;
  // Asks from a new thread, because the holding thread can see the turn of its own hold while
  // others get nothing.
  const auto turn_elsewhere = [](std::string id) {
    return std::async(std::launch::async, [id] { return item_turn(kSpace, id); }).get();
  };
  // No writer yet: the first turn, and nothing is made to tell it.
  EXPECT_EQ(item_turn(kSpace, "issue-1"), "0");
  EXPECT_FALSE(fs::exists(home.root() / ".local"));

  std::string first;
  {
    auto held = lock_item(kSpace, "issue-1", clock);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->turn_before(), "0");
    first = held->turn();
    EXPECT_NE(first, "0");
    EXPECT_EQ(item_turn(kSpace, "issue-1"), first);
    EXPECT_EQ(turn_elsewhere("issue-1"), std::nullopt);
    EXPECT_EQ(turn_elsewhere("issue-2"), "0");
    // A nested hold on the same thread takes no turn of its own: both values stay those of the
    // outer hold.
    auto nested = lock_item(kSpace, "issue-1", clock);
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(nested->turn_before(), "0");
    EXPECT_EQ(nested->turn(), first);
  }
  EXPECT_EQ(turn_elsewhere("issue-1"), first);
  std::string second;
  {
    auto held = lock_item(kSpace, "issue-1", clock);
    ASSERT_TRUE(held.has_value());
    // A holder learns the turn before its own. If that equals a turn read earlier, no other holder
    // came in between.
    EXPECT_EQ(held->turn_before(), first);
    second = held->turn();
    EXPECT_NE(second, first);
  }
  // A count that cannot be read starts a new run of turns, which repeats
  // none of the old ones.
  const fs::path file = home.locks() / kSpace.remote / (platform::sha256_hex("issue-1") + ".lock");
  // The temporary stream is flushed and closed at the end of this statement, so the next read sees
  // the damaged content.
  std::ofstream(file, std::ios::trunc) << "torn";
  EXPECT_EQ(item_turn(kSpace, "issue-1"), "0");
  auto held = lock_item(kSpace, "issue-1", clock);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->turn_before(), "0");
  // After the damage the count reads "0" again, yet the new turn differs from both old ones, so a
  // turn remembered from before cannot match by accident.
  EXPECT_NE(held->turn(), first);
  EXPECT_NE(held->turn(), second);
}

// A folder or lock file of another user's that this user cannot even open
// is named as another user's, as one it could open is; a folder this user
// cannot make says which folder to make writable.
TEST(ItemLockTest, WhatThisUserCannotOpenOrMakeIsNamedWithItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folders";
  const uid_t user = 65534;
  const std::string lock_name = platform::sha256_hex("issue-1") + ".lock";
  const std::string lock_file = ".local/state/veltrax/locks/" + kSpace.remote + "/" + lock_name;
  struct Case {
    const char* name;
    // Made below the home, a lock file or folders; owned by the user but
    // for `roots`, which root owns; `read_only` the user may not write in.
    std::string made;
    std::string roots;
    std::string read_only;
    std::string expected;
  };
  // "{}" stands for the home folder, which is known only once the case runs. In the first two
  // cases root owns one entry in a tree that otherwise belongs to the user.
  const Case cases[] = {
      {"a folder", lock_file, ".local/state", "",
       "the folder {}/.local/state belongs to another user (uid 0); nothing was written; next: "
       "remove {}/.local/state, or give it to this user (uid 65534)"},
      {"a lock file", lock_file, lock_file, "",
       "the lock file {}/" + lock_file +
           " belongs to another user (uid 0); nothing was written; next: remove {}/" + lock_file +
           ", or give it to this user (uid 65534)"},
      {"a folder it cannot make", ".local/state/", "", ".local/state",
       "cannot make the folder {}/.local/state/veltrax: Permission denied; nothing was written; "
       "next: make {}/.local/state writable by this user (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockHome home;
    const fs::path made = home.root() / c.made;
    // A trailing slash asks for folders alone; without it the last part is made as an empty lock
    // file.
    if (c.made.ends_with('/')) {
      fs::create_directories(made);
    } else {
      fs::create_directories(made.parent_path());
      std::ofstream(made) << "";
    }
    // Walks from the deepest entry up to the home folder itself. The home has to change owner too,
    // as mkdtemp made it for root with mode 0700 and the child could not enter it.
    for (fs::path at = made; at != home.root().parent_path(); at = at.parent_path()) {
      // A path that ends in a slash has an empty last part; its parent names the same folder and
      // is handled in the next round.
      if (at.filename().empty()) continue;
      const bool roots = !c.roots.empty() && at == home.root() / c.roots;
      ASSERT_EQ(::chown(at.c_str(), roots ? 0 : user, roots ? 0 : user), 0) << at;
      const bool read_only = !c.read_only.empty() && at == home.root() / c.read_only;
      // Files get 0600, the read-only folder 0500 and the other folders 0700, so ownership or the
      // missing write bit is the one thing that can stop the user.
      fs::permissions(at, !fs::is_directory(at) ? fs::perms::owner_read | fs::perms::owner_write
                          : read_only           ? fs::perms::owner_read | fs::perms::owner_exec
                                                : fs::perms::owner_all);
    }
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    // Root cannot be regained after setuid, so a child process drops it. Assertions made in the
    // child would not reach this process; the pipe brings the text back instead.
    const pid_t child = ::fork();
    if (child == 0) {
      std::string text = "setuid failed";
      // The group goes first, since after setuid the process may no longer change it.
      if (::setgid(user) == 0 && ::setuid(user) == 0) {
        testing::ScriptedClock clock;
        auto refused = lock_item(kSpace, "issue-1", clock);
        text = refused ? "taken" : refused.error().message.value_or("");
      }
      // The child then leaves through _exit, which runs no destructors: its copy of LockHome would
      // otherwise delete the tree that the parent still uses.
      [[maybe_unused]] const ssize_t sent = ::write(answer[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(answer[1]);
    std::string text;
    char buffer[512];
    // Reading stops at end of file, which comes because the parent has closed its own write end
    // and the child's closes on exit.
    for (ssize_t got; (got = ::read(answer[0], buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(answer[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string expected = c.expected;
    for (std::size_t at; (at = expected.find("{}")) != std::string::npos;) {
      expected.replace(at, 2, home.root().string());
    }
    EXPECT_EQ(text, "cannot lock item issue-1 of source lin before writing it: " + expected);
  }
}

TEST(ItemLockTest, AWriterWaitsTenSecondsThenSaysWhetherOneHolderOrManyKeptTheItem) {
  LockHome home;
  {
    OtherHolder other("issue-1");
    testing::ScriptedClock clock;
    const std::string message = message_of(lock_item(kSpace, "issue-1", clock));
    EXPECT_TRUE(
        message.starts_with("item issue-1 of source lin is being written by another process "
                            "on this machine, which still held its lock "))
        << message;
    // What stands between the start and the end of the message is not compared.
    EXPECT_TRUE(message.ends_with(" after 10 s; nothing was written; next: run the command again"))
        << message;
    EXPECT_GE(clock.elapsed(), (Duration{10, 0}));
    // The writer gives up less than a tenth of a second past the ten, which bounds how long its
    // last sleep may overshoot.
    EXPECT_LT(clock.elapsed(), (Duration{10, 100'000'000}));

    // Another item is free meanwhile, and a thread holding a lock takes it
    // again at once.
    auto other_item = lock_item(kSpace, "issue-2", clock);
    ASSERT_TRUE(other_item.has_value());
    auto again = lock_item(kSpace, "issue-2", clock);
    EXPECT_TRUE(again.has_value());
  }
  {
    // The first holder hands the item to a second while this one waits.
    std::optional<OtherHolder> first(std::in_place, "issue-1");
    std::optional<OtherHolder> second;
    // The whole handover happens inside the first sleep: reset() returns after the first holder
    // has let go, and emplace() after the second has the lock. The waiting writer therefore finds
    // the item held at each try, though by different holders.
    HandOffClock clock([&] {
      first.reset();
      second.emplace("issue-1");
    });
    const std::string message = message_of(lock_item(kSpace, "issue-1", clock));
    EXPECT_TRUE(
        message.starts_with("item issue-1 of source lin is being written by other processes on "
                            "this machine, one after another, and its lock "))
        << message;
    EXPECT_TRUE(message.ends_with(
        " was never free in the 10 s this write waited for it; nothing was written; next: run "
        "the command again once fewer commands write it at the same time"))
        << message;
  }
}

TEST(ItemLockTest, NotWaitingABusyItemAnswersNone) {
  LockHome home;
  OtherHolder other("issue-1");
  testing::ScriptedClock clock;
  auto busy = lock_item(kSpace, "issue-1", clock, LockWait::not_at_all);
  // Busy is not an error here: the outer result holds a value, the inner one is empty, and no
  // sleep was asked for.
  ASSERT_TRUE(busy.has_value());
  EXPECT_FALSE(busy->has_value());
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(ItemLockTest, ANestedHoldKeepsTheLockUntilTheOuterOneGoes) {
  LockHome home;
  testing::ScriptedClock clock;
  auto outer = lock_item(kSpace, "issue-1", clock);
  ASSERT_TRUE(outer.has_value());
  {
    auto inner = lock_item(kSpace, "issue-1", clock);
    ASSERT_TRUE(inner.has_value());
  }
  // The inner hold has ended, but the item stays taken for as long as the outer one lives.
  EXPECT_FALSE(free_elsewhere("issue-1"));
  { ItemLock gone = std::move(*outer); }
  // Moving the outer hold passes on the duty to release: the lock went when `gone` did, although
  // `outer` itself still exists.
  EXPECT_TRUE(free_elsewhere("issue-1"));
}

TEST(ItemLockTest, ALinkOrAFolderOthersCanWriteIsRefusedAndNothingIsMadeThroughIt) {
  testing::ScriptedClock clock;
  {
    LockHome home;
    const fs::path elsewhere = home.root() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, home.root() / ".local");
    const std::string message = message_of(lock_item(kSpace, "issue-1", clock));
    EXPECT_NE(message.find((home.root() / ".local").string() +
                           " is a symbolic link, and lock folders are never reached through one; "
                           "nothing was written; next: remove the link " +
                           (home.root() / ".local").string()),
              std::string::npos)
        << message;
    // An empty target shows that no folder was made through the link before the refusal.
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
  {
    LockHome home;
    // Taking and dropping another item builds the folders with the right modes, so the link is the
    // only thing left to refuse.
    ASSERT_TRUE(lock_item(kSpace, "issue-2", clock).has_value());
    const fs::path file =
        home.locks() / kSpace.remote / (platform::sha256_hex("issue-1") + ".lock");
    // The target does not exist. Opening the link with creation and following it would make that
    // file, which the last check of this block rules out.
    fs::create_symlink(home.root() / "target", file);
    const std::string message = message_of(lock_item(kSpace, "issue-1", clock));
    EXPECT_NE(message.find("the lock file " + file.string() + " is a symbolic link"),
              std::string::npos)
        << message;
    EXPECT_FALSE(fs::exists(home.root() / "target"));
  }
  {
    LockHome home;
    fs::create_directories(home.locks());
    // `veltrax` is closed to 0700 first, so that the check gets past it and names `locks`, the
    // folder under test.
    fs::permissions(home.locks().parent_path(), fs::perms::owner_all);
    fs::permissions(home.locks(), fs::perms(0755));
    EXPECT_NE(
        message_of(lock_item(kSpace, "issue-1", clock))
            .find("the folder " + home.locks().string() + " is open to other users (mode 0755)"),
        std::string::npos);
  }
  {
    // Another user could make the lock folders first in a home they can
    // write in.
    LockHome home;
    fs::permissions(home.root(), fs::perms(0777));
    EXPECT_NE(message_of(lock_item(kSpace, "issue-1", clock))
                  .find("the home folder " + home.root().string() +
                        " can be written by other users (mode 0777)"),
              std::string::npos);
    // The home is judged before anything is made in it.
    EXPECT_FALSE(fs::exists(home.root() / ".local"));
  }
  if (::geteuid() == 0) {
    LockHome home;
    fs::create_directories(home.root() / ".local" / "state" / "veltrax");
    // The mode left by the umask may be open to others as well, but the owner is what the text has
    // to name.
    ASSERT_EQ(::chown((home.root() / ".local" / "state" / "veltrax").c_str(), 65534, 65534), 0);
    EXPECT_NE(
        message_of(lock_item(kSpace, "issue-1", clock)).find("belongs to another user (uid 65534)"),
        std::string::npos);
  }
}

TEST(ItemLockTest, AProcessOutOfDescriptorsIsToldItsLimitAndThatNothingWasWritten) {
  LockHome home;
  testing::ScriptedClock clock;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> taken;
  // Opens descriptors until the process has none left, so that lock_item meets the limit on its
  // own first open.
  for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY)) {
    taken.push_back(fd);
    if (taken.size() == 1) {
      // Lower the limit to just past what is open now.
      rlimit low = saved;
      // Lowering the limit keeps the loop short: with a first descriptor of 5 it becomes 13,
      // leaving at most 5 to 12 to fill. Only the soft limit changes, so an unprivileged process
      // can raise it back afterwards.
      low.rlim_cur = static_cast<rlim_t>(fd + 8);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
  }
  const rlim_t limit = [] {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  }();
  auto refused = lock_item(kSpace, "issue-1", clock);
  // The descriptors and the old limit come back before the result is judged, so a failed
  // comparison does not leave the later tests without files to open.
  for (const int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // The number quoted is the soft limit in force during the call, read back above, and not the
  // restored one.
  EXPECT_EQ(message_of(refused),
            "cannot lock item issue-1 of source lin before writing it: this process has reached "
            "its limit of " +
                std::to_string(limit) +
                " open files; nothing was written; next: raise that limit (`ulimit -n`, up to "
                "what `ulimit -Hn` allows) or write fewer items in one command, then run it again");
}

}  // namespace
}  // namespace veltrax::api
