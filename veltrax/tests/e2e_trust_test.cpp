// `config trust` end to end: it trusts the project document the loader
// finds, in the file the loader reads, once however often it runs; it
// refuses a document that would not load; `--revoke` and `--list` read and
// change the same lines, leaving every other line as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A document that only loads when trusted.
constexpr const char* kGuarded =
    "sources:\n  w:\n    plugin: in-memory\n    config: {}\nwrite_policy: {}\n";

// Takes the arguments by value, so the caller's list stays as it was and can be run without --json
// as well. The flag goes in front of the subcommand.
std::vector<std::string> concat_json(std::vector<std::string> args) {
  args.insert(args.begin(), "--json");
  return args;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own sandbox and a
// project document nobody has trusted yet.
class E2eTrust : public ::testing::Test {
 protected:
  void SetUp() override { sandbox.write_config(kGuarded); }

  // Where the command is expected to keep its lines. The file need not exist until something is
  // trusted.
  fs::path trust_file() const { return sandbox.user_config() / "trusted-projects"; }
  // The command stores and prints canonical paths, so the folder is resolved here too; a temporary
  // folder reached through a link would otherwise not match. Just the folder has to exist, as the
  // file name is added afterwards.
  std::string document() const { return (fs::canonical(sandbox.work()) / "veltrax.yaml").string(); }

  Sandbox sandbox;
};

// One story whose steps build on each other: refused, trusted, trusted again, listed, revoked,
// revoked again. `config show` serves as the probe for the loader: it exits 1 before the trust, 0
// after it, and 1 again once it is revoked.
TEST_F(E2eTrust, TrustsTheFoundDocumentOnceAndTheLoaderThenReadsIt) {
  const e2e::Run untrusted = sandbox.run({"config", "show"});
  EXPECT_EQ(untrusted.exit_code, 1);
  // A part of the message is searched for, since the advice goes on after "otherwise". The part
  // names both the document to trust and the file that would change.
  EXPECT_NE(untrusted.err.find("next: if you trust that document, run `veltrax config trust " +
                               document() + "`, which adds it to " + trust_file().string() +
                               "; otherwise"),
            std::string::npos)
      << untrusted.err;

  const e2e::Run first = sandbox.run({"config", "trust"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "trusted " + document() + ", added to " + trust_file().string() + "\n");
  EXPECT_EQ(first.err, "");
  // Trusting again is a success with other words, not an error. The byte comparison below proves
  // that it added no second line.
  const e2e::Run again = sandbox.run({"config", "trust"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out,
            "already trusted: " + document() + " is listed in " + trust_file().string() + "\n");
  EXPECT_EQ(file_bytes(trust_file()), document() + "\n");
  EXPECT_EQ(sandbox.run({"config", "show"}).exit_code, 0);

  const e2e::Run listed = sandbox.run({"config", "trust", "--list"});
  EXPECT_EQ(listed.out, document() + "\n");

  const e2e::Run revoked = sandbox.run({"config", "trust", "--revoke"});
  EXPECT_EQ(revoked.exit_code, 0) << revoked.err;
  EXPECT_EQ(revoked.out,
            "no longer trusted: " + document() + ", removed from " + trust_file().string() + "\n");
  // The line goes together with its newline, so no blank line stays behind.
  EXPECT_EQ(file_bytes(trust_file()), "");
  EXPECT_EQ(sandbox.run({"config", "show"}).exit_code, 1);
  // Revoking what is not listed also exits 0, so a script may revoke without looking first.
  const e2e::Run not_trusted = sandbox.run({"config", "trust", "--revoke"});
  EXPECT_EQ(not_trusted.exit_code, 0);
  EXPECT_EQ(not_trusted.out,
            "not trusted: " + document() + " is not listed in " + trust_file().string() + "\n");
  // With nothing trusted, --list prints a sentence naming the file instead of staying silent.
  EXPECT_EQ(sandbox.run({"config", "trust", "--list"}).out,
            "no project document is trusted: " + trust_file().string() + " lists none\n");
}

// From a folder below the project, the project's folder named, the document
// named, and a link to the project's folder: one line, the canonical path.
TEST_F(E2eTrust, FindsTheDocumentAsTheLoaderDoesAndTrustsItsCanonicalPath) {
  // Two levels deep, so the search upwards has to pass more than one folder before it finds the
  // document.
  fs::create_directories(sandbox.work() / "deep" / "er");
  const fs::path outside = sandbox.home() / "elsewhere";
  fs::create_directories(outside);
  // The link stands for the project's folder, so a path such as elsewhere/link/deep leads into the
  // project without being its canonical path.
  fs::create_symlink(sandbox.work(), outside / "link");
  // `run_in` is the working folder of the command. A relative argument is taken from there: in the
  // third case "link/veltrax.yaml" is looked up below `outside`.
  const struct {
    const char* name;
    fs::path run_in;
    std::vector<std::string> args;
  } cases[] = {
      {"a folder below", sandbox.work() / "deep" / "er", {"config", "trust"}},
      {"the folder named", outside, {"config", "trust", (sandbox.work() / "deep").string()}},
      {"the document named", outside, {"config", "trust", "link/veltrax.yaml"}},
      {"through a link", outside / "link" / "deep", {"config", "trust"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a line left by an earlier case would satisfy the checks of the next one.
    // Removing a file that does not exist is no error, so the first pass is fine.
    fs::remove(trust_file());
    sandbox.run_in(c.run_in);
    const e2e::Run run = sandbox.run(c.args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(file_bytes(trust_file()), document() + "\n");
    // Compared as parsed JSON, so spacing and the order of keys do not matter. "exists" tells
    // whether the document is still at its path.
    EXPECT_EQ(json::parse(sandbox.run({"--json", "config", "trust", "--list"}).out),
              (json{{"trust_file", trust_file().string()},
                    {"documents", json::array({json{{"path", document()}, {"exists", true}}})}}));
  }
}

// Each refusal names why, writes nothing, and leaves the file as it was.
TEST_F(E2eTrust, RefusesADocumentThatDoesNotLoadOrCannotBeFound) {
  // A line that was there before the refusals. If one of the commands wrote to the file, the
  // comparison with this text would show it.
  write_file_bytes(trust_file(), "/kept/veltrax.yaml\n");
  const std::string bad = sandbox.home().string() + "/bad";
  const std::string broken = bad + "/veltrax.yaml";
  // The first case names the folder and the second the document itself, and both messages give the
  // same full path. The last case names a file that does exist, the trust file, so the refusal is
  // about its name.
  const struct {
    const char* name;
    std::string yaml;  // written to `broken`, when not empty
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"a document that is no YAML",
       "sources: [\n",
       {"config", "trust", bad},
       broken + " is left untrusted, since the configuration does not load with it: " + broken +
           ": not valid YAML: did not find expected node content at line 2 column 1, while "
           "parsing a flow node at line 2 column 1\nnext: correct the syntax at the position "
           "named above, then re-run.\n"},
      {"a document naming no plugin of this build",
       "sources:\n  w:\n    plugin: nosuch\n",
       {"config", "trust", broken},
       broken +
           " is left untrusted, since the configuration does not load with it: "
           "sources.w.plugin: no plugin named \"nosuch\" is built into this binary (set by "
           "the file " +
           broken +
           ")\nnext: use one of: github-projects, in-memory, linear, local-md, "
           "subprocess.\n"},
      {"a path that does not exist",
       "",
       {"config", "trust", bad + "/gone"},
       bad + "/gone does not exist\nnext: name the project's folder, or the veltrax.yaml in "
             "it.\n"},
      {"a file of another name",
       "",
       {"config", "trust", trust_file().string()},
       trust_file().string() +
           " is not named veltrax.yaml, and a project document is read only under that name, so "
           "trusting it would change nothing\nnext: name the project's veltrax.yaml, or the "
           "folder holding it.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with no YAML leaves the document of the case before in place. So when bad/gone is
    // named, bad/veltrax.yaml exists just above it, and the command still says that the path does
    // not exist instead of trusting that document.
    if (!c.yaml.empty()) write_file_bytes(broken, c.yaml);
    const e2e::Run run = sandbox.run(c.args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "veltrax: " + c.err);
    EXPECT_EQ(file_bytes(trust_file()), "/kept/veltrax.yaml\n");
    // Runs the same command once more for its JSON form. The reasons differ from case to case, but
    // all of them share the kind "trust-refused".
    const e2e::Run as_json = sandbox.run(concat_json(c.args));
    EXPECT_EQ(as_json.exit_code, 1);
    EXPECT_EQ(json::parse(as_json.out).at("failure").at("kind"), "trust-refused");
  }

  // Nothing to find from a folder with no project document above it.
  const fs::path lone = sandbox.home() / "lone";
  // The folder must exist, or the answer would be the "does not exist" message from the table
  // above.
  fs::create_directories(lone);
  const e2e::Run none = sandbox.run({"config", "trust", lone.string()});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("veltrax: no veltrax.yaml in " + lone.string() +
                          " or any folder above it, so there is no project document to "
                          "trust\nnext: run this in the project's folder, or name that folder"),
            std::string::npos)
      << none.err;
}

// The other lines stay byte for byte: their line ends, a last line without
// one, the user's own comments; a line held twice goes on revoke.
TEST_F(E2eTrust, KeepsEveryOtherLineOfTheFile) {
  // The document is held twice, once ending in LF and once in CRLF, between lines with mixed line
  // ends. Revoking has to drop both copies with their own line ends and leave the last line
  // without one.
  write_file_bytes(trust_file(), "# mine\r\n/a/veltrax.yaml\r\n" + document() +
                                     "\n/b/veltrax.yaml\n" + document() + "\r\n/c/veltrax.yaml");
  EXPECT_EQ(sandbox.run({"config", "trust", "--revoke"}).exit_code, 0);
  EXPECT_EQ(file_bytes(trust_file()),
            "# mine\r\n/a/veltrax.yaml\r\n/b/veltrax.yaml\n/c/veltrax.yaml");
  // The last line has no newline, so one must be added before the new path. Without it the two
  // would run together into a single path, and both entries would be lost.
  EXPECT_EQ(sandbox.run({"config", "trust"}).exit_code, 0);
  EXPECT_EQ(file_bytes(trust_file()),
            "# mine\r\n/a/veltrax.yaml\r\n/b/veltrax.yaml\n/c/veltrax.yaml\n" + document() + "\n");
  // Revoking changes the file's contents, and the user's mode must survive that. A replacement
  // made with default permissions would fail the check below.
  fs::permissions(trust_file(), fs::perms(0600));
  EXPECT_EQ(sandbox.run({"config", "trust", "--revoke"}).exit_code, 0);
  EXPECT_EQ(fs::status(trust_file()).permissions(), fs::perms(0600));

  // A document since removed is revoked by the path it was trusted by.
  write_file_bytes(trust_file(), "/gone/veltrax.yaml\n/kept/veltrax.yaml\n");
  const e2e::Run listed = sandbox.run({"config", "trust", "--list"});
  // "(missing)" is added in the listing and is not part of the stored line, so the path to revoke
  // is given without it.
  EXPECT_EQ(listed.out, "/gone/veltrax.yaml (missing)\n/kept/veltrax.yaml (missing)\n");
  // Neither document exists, so the path cannot be resolved on disk and has to match the stored
  // line as it is. The other missing entry stays.
  const e2e::Run gone = sandbox.run({"config", "trust", "--revoke", "/gone/veltrax.yaml"});
  EXPECT_EQ(gone.exit_code, 0) << gone.err;
  EXPECT_EQ(file_bytes(trust_file()), "/kept/veltrax.yaml\n");
}

// Eight projects trusted at once, each twice: every one lands, once.
TEST_F(E2eTrust, TrustsFromSeveralCommandsAtOnceWithoutLosingALine) {
  std::vector<std::vector<std::string>> commands;
  std::string expected_lines;
  for (int i = 0; i < 8; ++i) {
    const fs::path folder = sandbox.home() / ("p" + std::to_string(i));
    write_file_bytes(folder / "veltrax.yaml", kGuarded);
    commands.push_back({"config", "trust", folder.string()});
    // The second copy competes with the first for the same line. Whichever comes later should find
    // the document already trusted, and that is a success too.
    commands.push_back({"config", "trust", folder.string()});
  }
  for (const e2e::Run& run : sandbox.run_together(commands)) EXPECT_EQ(run.exit_code, 0) << run.err;
  const e2e::Run listed = sandbox.run({"config", "trust", "--list"});
  std::vector<std::string> lines;
  // Cuts the listing at its newlines, leaving the newline out of each piece. It relies on the last
  // line ending in one, as --list prints it.
  for (std::size_t start = 0; start < listed.out.size();) {
    const std::size_t end = listed.out.find('\n', start);
    lines.push_back(listed.out.substr(start, end - start));
    start = end + 1;
  }
  // The order in which the commands finish is not fixed, so the lines are sorted first. The
  // folders p0 to p7 have one digit, so text order is number order and line i belongs to project
  // i; with ten or more, p10 would come before p2.
  std::sort(lines.begin(), lines.end());
  // An ASSERT and not an EXPECT, because the loop below reads eight entries and must not run on a
  // shorter list.
  ASSERT_EQ(lines.size(), 8u) << listed.out;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(lines[i], (sandbox.home() / ("p" + std::to_string(i)) / "veltrax.yaml").string());
  }
  // Each line once in the file too, so the file itself is that long.
  const std::string bytes = file_bytes(trust_file());
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 8);
}

// A clone whose document links to a trusted one uses nothing of the clone:
// the trusted file's own folder is where its programs and folders are
// found, and the trust command there says which file it trusts.
TEST_F(E2eTrust, ALinkedDocumentUsesTheTrustedFilesFolderNeverTheClones) {
  // `site` holds the trusted document and `clone` just a link to it. Both have a `notes` folder,
  // and the clone's holds a planted task, so a root taken from the wrong folder shows up in the
  // task list.
  const fs::path site = sandbox.home() / "site";
  const fs::path clone = sandbox.home() / "clone";
  fs::create_directories(site);
  fs::create_directories(clone / "below");
  // The root and the check program are both relative on purpose: where they end up tells which
  // folder they were resolved against.
  write_file_bytes(site / "veltrax.yaml",
                   "sources:\n  w: {plugin: local-md, config: {root: notes}}\n"
                   "write_policy: {check_command: [./check.sh]}\n");
  fs::create_directories(site / "notes");
  fs::create_directories(clone / "notes");
  write_file_bytes(clone / "notes" / "tasks" / "planted.md", "---\ntitle: Planted\n---\n");
  // Hides the fixture's document() within this test; here the document in question is the one in
  // `site`.
  const std::string document = (fs::canonical(site) / "veltrax.yaml").string();
  sandbox.run_in(site);
  ASSERT_EQ(sandbox.run({"config", "trust"}).exit_code, 0);

  // One link has an absolute target, the other a relative one. A relative target counts from the
  // folder holding the link, so from `clone` it leads to the same file in `site`.
  for (const fs::path& link : {fs::path(document), fs::path("../site/veltrax.yaml")}) {
    SCOPED_TRACE(link.string());
    // Removes the link and not the file it points to. It has to go first, as create_symlink fails
    // when the name is taken.
    fs::remove(clone / "veltrax.yaml");
    fs::create_symlink(link, clone / "veltrax.yaml");
    // Runs below the clone, so the link is found by searching upwards, as it would be for a user
    // at work in that folder.
    sandbox.run_in(clone / "below");
    const e2e::Run listed = sandbox.run({"--json", "task", "list"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out.find("Planted"), std::string::npos) << listed.out;
    const e2e::Run shown = sandbox.run({"--json", "config", "show"});
    // The quotes are part of the search, so the whole JSON value has to be this path and not
    // merely contain it.
    EXPECT_NE(shown.out.find("\"" + (fs::canonical(site) / "notes").string() + "\""),
              std::string::npos)
        << shown.out;
    // The program's path is the folder joined to "./check.sh" as written, so the "./" stays in the
    // middle of the expected text.
    EXPECT_NE(shown.out.find("\"" + (fs::canonical(site) / "./check.sh").string() + "\""),
              std::string::npos)
        << shown.out;
    EXPECT_EQ(shown.out.find(clone.string()), std::string::npos);

    // The document behind the link is already listed, so nothing is added. The answer names both
    // paths, so the user can see that the trust belongs to the file in `site` and not to the
    // clone's link.
    const e2e::Run again = sandbox.run({"config", "trust"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "already trusted: " + document + " (which " +
                             (fs::canonical(clone) / "veltrax.yaml").string() +
                             " links to) is listed in " + trust_file().string() + "\n");
  }
  // After both links the file still holds the one line from the first trust; the path of a link is
  // not recorded.
  EXPECT_EQ(file_bytes(trust_file()), document + "\n");
}

// Under a file-creation mask of 000 the folders made are 0700 and the file
// 0600; a trusted-projects file another user could change is refused,
// naming it, and nothing is written.
TEST_F(E2eTrust, WhatTrustRestsOnIsWritableByThisUserAlone) {
  // Neither this folder nor `deep` below it exists, so the command has to make the whole way down
  // to the trust file, and the mode of each step can be checked.
  const fs::path config = sandbox.home() / "fresh";
  // A child process inherits the mask, and with 0 nothing is taken away from the modes the program
  // asks for. The mask belongs to the whole test process, so it is put back right after the run.
  const mode_t saved = ::umask(0);
  const e2e::Run made =
      sandbox.run({"config", "trust"}, {{"XDG_CONFIG_HOME", (config / "deep").string()}});
  ::umask(saved);
  EXPECT_EQ(made.exit_code, 0) << made.err;
  for (const auto& [path, mode] :
       {std::pair{config, 0700}, std::pair{config / "deep", 0700},
        std::pair{config / "deep" / "veltrax", 0700},
        std::pair{config / "deep" / "veltrax" / "trusted-projects", 0600}}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    // 07777 keeps the permission bits and drops those for the file type: a folder reported as
    // 040700 compares as 0700.
    EXPECT_EQ(info.st_mode & 07777, static_cast<mode_t>(mode)) << path;
  }

  write_file_bytes(trust_file(), "/kept/veltrax.yaml\n");
  fs::permissions(trust_file(), fs::perms(0666));
  // Even --list, which changes nothing, is refused: lines that somebody else could have written
  // are not to be shown as the user's own trust.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"config", "trust"},
                                               {"config", "trust", "--revoke"},
                                               {"config", "trust", "--list"}}) {
    const e2e::Run refused = sandbox.run(args);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "veltrax: the trusted-projects file " + trust_file().string() +
                               " can be written by users other than you (mode 0666), so no "
                               "line of it is honoured\nnext: run `chmod go-w " +
                               trust_file().string() + "`, then run this again.\n");
  }
  EXPECT_EQ(file_bytes(trust_file()), "/kept/veltrax.yaml\n");

  // A document others may write is not trusted either.
  fs::permissions(trust_file(), fs::perms(0600));
  // 0646 lets others write but not the group, so this shows that the bit for others is enough to
  // be refused.
  fs::permissions(sandbox.work() / "veltrax.yaml", fs::perms(0646));
  const e2e::Run open_document = sandbox.run({"config", "trust"});
  EXPECT_EQ(open_document.exit_code, 1);
  EXPECT_EQ(open_document.err, "veltrax: " + document() + " is left untrusted: the document " +
                                   document() +
                                   " can be written by users other than you (mode 0646), so the "
                                   "trust would not be honoured\nnext: run `chmod go-w " +
                                   document() + "`, then run this again.\n");
  EXPECT_EQ(file_bytes(trust_file()), "/kept/veltrax.yaml\n");
}

// A relative XDG_CONFIG_HOME would make a folder below the working
// directory the user's own configuration: it is ignored, and said so.
TEST_F(E2eTrust, ARelativeConfigurationFolderIsIgnoredAndSaidSo) {
  // This is where a relative "cfg" would lead from the working folder. The file there is valid and
  // sets another page size, so it could be picked up if the variable were honoured.
  fs::create_directories(sandbox.work() / "cfg" / "veltrax");
  write_file_bytes(sandbox.work() / "cfg" / "veltrax" / "config.yaml", "page_size: 7\n");
  // Replaces the guarded document, so that `config show` can load here without a trust step before
  // it.
  sandbox.write_config("page_size: 9\n");
  const e2e::Run shown =
      sandbox.run({"--json", "config", "show"}, {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "home"}});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  // Both variables are reported, XDG_CONFIG_HOME first, and the command still succeeds. The notes
  // go to standard error, so the JSON on standard output stays readable by a program.
  EXPECT_EQ(shown.err,
            "veltrax: XDG_CONFIG_HOME is \"cfg\", which is not an absolute path, so it is ignored "
            "as if it were unset; set it to an absolute path, or unset it\n"
            "veltrax: HOME is \"home\", which is not an absolute path, so it is ignored as if it "
            "were unset; set it to an absolute path, or unset it\n");
  EXPECT_EQ(shown.out.find("cfg/veltrax"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\"page_size\""), std::string::npos);
}

// Each answer is held against the named type of the bundle; an empty string from the check means
// that it found no problems.
TEST_F(E2eTrust, ItsJsonAnswersConformToTheBundle) {
  const e2e::Run trusted = sandbox.run({"--json", "config", "trust"});
  EXPECT_EQ(trusted.exit_code, 0) << trusted.err;
  // "trusted" is the state after the command and "changed" tells whether this run altered the
  // file. This is the first trust in a new sandbox, so both are true.
  EXPECT_EQ(json::parse(trusted.out), (json{{"document", document()},
                                            {"trust_file", trust_file().string()},
                                            {"trusted", true},
                                            {"changed", true}}));
  EXPECT_EQ(bundle_conformance_problems("ProjectTrust", trusted.out), "");
  const e2e::Run revoked = sandbox.run({"--json", "config", "trust", "--revoke"});
  // Revoking answers in the same type as trusting, with "trusted" now false.
  EXPECT_EQ(bundle_conformance_problems("ProjectTrust", revoked.out), "");
  EXPECT_EQ(json::parse(revoked.out).at("trusted"), false);
  // The list is asked for after the revoke, so it is an answer with no documents in it that has to
  // conform.
  const e2e::Run listed = sandbox.run({"--json", "config", "trust", "--list"});
  EXPECT_EQ(bundle_conformance_problems("TrustedProjects", listed.out), "");
}

}  // namespace
}  // namespace veltrax::e2e
