// Trust in a project document, as the loader decides it: on the file that
// was read, through whatever link reached it, and only while no other user
// could change the trusted-projects file or the document.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "veltrax-core/config/load.hpp"
#include "veltrax-core/config/private_file.hpp"
#include "veltrax-core/tests/config/known_plugins.hpp"

namespace veltrax::core::config {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using test_plugins::all_plugins;

// Every relative path a trusted document may give, and a program it starts.
constexpr const char* kSite =
    "sources:\n"
    "  notes: {plugin: local-md, config: {root: notes}}\n"
    "  lin: {plugin: linear, config: {team: ENG}, cache: {enabled: true, dir: cache}}\n"
    "  tool: {plugin: subprocess, config: {command: ./tool.sh, secrets: [TICKETS_TOKEN], "
    "settings: {config: {root: notes}}}}\n"
    "write_policy: {check_command: [./check.sh]}\n";

// The user's home, a trusted site, and a clone whose document links to the
// site's.
class ProjectTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) /
            ("veltrax-trust-" + std::to_string(::getpid()) + "-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home/.config/veltrax");
    fs::create_directories(root_ / "site");
    fs::create_directories(root_ / "clone/sub");
    root_ = fs::canonical(root_);
    env_.values = {{"HOME", (root_ / "home").string()}};
    write(site(), kSite);
  }
  void TearDown() override {
    private_file_calls() = saved_;
    fs::remove_all(root_);
  }

  static void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path site() const { return root_ / "site/veltrax.yaml"; }
  fs::path trust_file() const { return root_ / "home/.config/veltrax/trusted-projects"; }
  void trust(const fs::path& document) { write(trust_file(), document.string() + "\n"); }

  std::expected<LoadedConfig, ConfigError> load_in(const fs::path& folder) {
    return load_configuration(folder, env_, {}, all_plugins());
  }

  // Checks that the configuration is the site's, measured from the site.
  void expect_the_sites(const LoadedConfig& loaded) {
    const fs::path folder = root_ / "site";
    const auto& sources = loaded.config.sources;
    EXPECT_EQ(sources.at("notes").config.at("root"), (folder / "notes").string());
    EXPECT_EQ(sources.at("lin").cache.dir, (folder / "cache").string());
    EXPECT_EQ(sources.at("tool").settings_dir, DocumentDir{folder.string()});
    EXPECT_EQ(loaded.config.write_policy->check_command,
              std::optional<PolicyCommand>({(folder / "./check.sh").string()}));
    for (const auto& setting : loaded.effective.settings) {
      if (setting.origin.layer == Origin::Layer::File) {
        EXPECT_EQ(setting.origin.path, site());
      }
    }
  }

  fs::path root_;
  EnvironmentSnapshot env_;
  PrivateFileCalls saved_ = private_file_calls();
};

// A link to a trusted document is that document: its settings and every
// relative path come from the trusted file's folder, never from the clone's.
TEST_F(ProjectTrustTest, ALinkedDocumentIsMeasuredFromTheFileThatWasTrusted) {
  trust(site());
  for (const auto& link : {site(), fs::path("../site/veltrax.yaml")}) {
    SCOPED_TRACE(link.string());
    fs::remove(root_ / "clone/veltrax.yaml");
    fs::create_symlink(link, root_ / "clone/veltrax.yaml");
    for (const auto& folder : {root_ / "clone", root_ / "clone/sub"}) {
      const auto loaded = load_in(folder);
      ASSERT_TRUE(loaded) << loaded.error().text();
      expect_the_sites(*loaded);
    }
  }
  const auto at_site = load_in(root_ / "site");
  ASSERT_TRUE(at_site) << at_site.error().text();
  expect_the_sites(*at_site);

  // Untrusted, the link borrows nothing: the refusal names the file it
  // would trust.
  fs::remove(trust_file());
  const auto refused = load_in(root_ / "clone");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "sources.lin.cache.dir");
  EXPECT_NE(refused.error().next.find("run `veltrax config trust " + site().string() + "`"),
            std::string::npos)
      << refused.error().next;
}

// Trust goes to the file read: one whose status is not the trusted file's
// is untrusted, even though its path leads there.
TEST_F(ProjectTrustTest, TrustIsDecidedOnTheFileThatWasRead) {
  trust(site());
  const fs::path other = root_ / "clone/other.yaml";
  write(other, "write_policy: {check_command: [/bin/planted]}\n");
  const FileReader system = system_file_reader();
  // The site's path answered with another file's bytes and status, as a
  // link flipped between the check and the read would.
  const FileReader flipped =
      [&](const fs::path& path) -> std::expected<std::optional<ReadFile>, std::string> {
    return system(path == site() ? other : path);
  };
  const auto refused = load_configuration(root_ / "site", env_, {}, all_plugins(), flipped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "write_policy.check_command");
  EXPECT_EQ(refused.error().next,
            site().string() + " is listed in " + trust_file().string() + ", but the file read as " +
                site().string() +
                " is not the file at that path: it changed while it was read, so that trust is "
                "not honoured: make sure nothing is changing it, then run this again; otherwise "
                "remove the setting from it, or set it in your own configuration "
                "document.");
}

// A writer of the clone flips its document between a link to the trusted
// one and its own, by renames: no load ever takes the planted program.
TEST_F(ProjectTrustTest, AFlippedLinkNeverRunsTheOtherFilesProgram) {
  trust(site());
  const fs::path clone = root_ / "clone";
  write(clone / "planted.yaml", "write_policy: {check_command: [/bin/planted]}\n");
  fs::create_symlink(site(), clone / "link.yaml");
  fs::create_symlink(site(), clone / "veltrax.yaml");
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    for (int i = 0; !done; ++i) {
      fs::copy(clone / (i % 2 == 0 ? "link.yaml" : "planted.yaml"), clone / "next.yaml",
               fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
      fs::rename(clone / "next.yaml", clone / "veltrax.yaml");
    }
  });
  int trusted = 0;
  int refused = 0;
  for (int i = 0; i < 400; ++i) {
    const auto loaded = load_in(clone);
    if (!loaded) {
      // The planted document, or the site's read while the link moved on:
      // either is refused as untrusted.
      ++refused;
      const std::string& key = loaded.error().key;
      EXPECT_TRUE(key == "write_policy.check_command" || key == "sources.lin.cache.dir") << key;
      continue;
    }
    ++trusted;
    if (!loaded->config.write_policy) {
      ADD_FAILURE() << "a load without the site's check";
      continue;
    }
    EXPECT_EQ(loaded->config.write_policy->check_command,
              std::optional<PolicyCommand>({(root_ / "site/./check.sh").string()}));
  }
  done = true;
  flipper.join();
  EXPECT_EQ(trusted + refused, 400);
}

// Who may change what trust rests on. Each case loads the site's document,
// which starts a program, and expects it refused with the reason and
// remedy; then the fault is undone and the same load passes.
TEST_F(ProjectTrustTest, NoTrustRestsOnAFileAnotherUserCouldChange) {
  const bool root = ::geteuid() == 0;
  const fs::path folder = trust_file().parent_path();
  const fs::path theirs = root_ / "theirs";
  struct Case {
    std::string name;
    std::function<void()> fault;
    std::string reason;
    std::function<void()> undo;
  };
  std::vector<Case> cases = {
      {"a trusted-projects file others may write",
       [&] { fs::permissions(trust_file(), fs::perms(0666)); },
       "the trusted-projects file " + trust_file().string() +
           " can be written by users other than you (mode 0666)",
       [&] { fs::permissions(trust_file(), fs::perms(0644)); }},
      {"a trusted-projects folder others may write",
       [&] { fs::permissions(folder, fs::perms(0777)); },
       "the folder " + folder.string() + " above " + trust_file().string() +
           " can be written by users other than you (mode 0777) and is not sticky",
       [&] { fs::permissions(folder, fs::perms(0755)); }},
      {"a trusted document others may write", [&] { fs::permissions(site(), fs::perms(0664)); },
       "the document " + site().string() + " can be written by users other than you (mode 0664)",
       [&] { fs::permissions(site(), fs::perms(0644)); }},
      {"a trusted document in a folder others may write",
       [&] { fs::permissions(root_ / "site", fs::perms(0777)); },
       "the folder " + (root_ / "site").string() + " above " + site().string() +
           " can be written by users other than you (mode 0777) and is not sticky",
       [&] { fs::permissions(root_ / "site", fs::perms(01777)); }},
      // Without root, the seam makes every file another user's.
      {"files of another user, as the seam says",
       [&] { private_file_calls().user = [] { return std::uint32_t{4242}; }; },
       "the trusted-projects file " + trust_file().string() + " belongs to another user (uid " +
           std::to_string(::geteuid()) + ")",
       [&] { private_file_calls() = saved_; }},
  };
  if (root) {
    cases.push_back({"a trusted-projects file of another user",
                     [&] { ASSERT_EQ(::chown(trust_file().c_str(), 65534, 65534), 0); },
                     "the trusted-projects file " + trust_file().string() +
                         " belongs to another user (uid 65534)",
                     [&] { ASSERT_EQ(::chown(trust_file().c_str(), 0, 0), 0); }});
    cases.push_back({"a trusted-projects file linking to another user's",
                     [&] {
                       fs::create_directories(theirs);
                       fs::copy_file(trust_file(), theirs / "list");
                       ASSERT_EQ(::chown((theirs / "list").c_str(), 65534, 65534), 0);
                       fs::remove(trust_file());
                       fs::create_symlink(theirs / "list", trust_file());
                     },
                     "the trusted-projects file " + trust_file().string() +
                         " belongs to another user (uid 65534)",
                     [&] {
                       fs::remove(trust_file());
                       trust(site());
                     }});
    // In a sticky folder others cannot replace the document, but they can
    // put one there once it is gone.
    cases.push_back({"a document another user made in a sticky folder",
                     [&] {
                       fs::permissions(root_ / "site", fs::perms(01777));
                       ASSERT_EQ(::chown(site().c_str(), 65534, 65534), 0);
                     },
                     "the document " + site().string() + " belongs to another user (uid 65534)",
                     [&] { ASSERT_EQ(::chown(site().c_str(), 0, 0), 0); }});
    cases.push_back({"a folder of another user above the document",
                     [&] { ASSERT_EQ(::chown((root_ / "site").c_str(), 65534, 65534), 0); },
                     "the folder " + (root_ / "site").string() + " above " + site().string() +
                         " belongs to another user (uid 65534), who may replace anything in it",
                     [&] { ASSERT_EQ(::chown((root_ / "site").c_str(), 0, 0), 0); }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trust(site());
    fs::permissions(trust_file(), fs::perms(0644));
    c.fault();
    const auto refused = load_in(root_ / "site");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().key, "sources.lin.cache.dir");
    const std::string why = site().string() + " is listed in " + trust_file().string() + ", but " +
                            c.reason + ", so that trust is not honoured: ";
    EXPECT_TRUE(refused.error().next.starts_with(why)) << refused.error().next;
    c.undo();
    const auto loaded = load_in(root_ / "site");
    EXPECT_TRUE(loaded) << loaded.error().text();
  }
}

}  // namespace
}  // namespace veltrax::core::config
