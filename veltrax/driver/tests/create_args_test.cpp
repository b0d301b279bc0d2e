// The values of the create verbs turned into checked ones before anything is
// built: which refusal each bad value gives, and which of several wins.
#include "veltrax/driver/create_args.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "tests/support/scripted_terminal.hpp"

namespace veltrax::driver::create_args_test {

namespace fs = std::filesystem;

// Flattens a result into one string that a test can compare: "built", "refusal: " with the
// message, or the failure's kind and message. The last std::get throws if the error holds a third
// alternative.
std::string create_outcome(const std::expected<CreateTarget, core::TemplateOutcome>& target) {
  if (target) return "built";
  if (const auto* refused = std::get_if<core::TemplateRefusal>(&target.error())) {
    return "refusal: " + refused->message;
  }
  const Failure& failure = std::get<Failure>(target.error());
  return failure.kind + ": " + failure.message;
}

// A file name of this test process's own: ctest runs each test as its own
// process, in parallel, and two writing one path would read each other's
// half-written file.
fs::path own_temp_file(const std::string& name) {
  return fs::path(::testing::TempDir()) / (std::to_string(::getpid()) + "-" + name);
}

// Gives arguments that resolve as they stand, for a test to spoil in one place. The body file is
// written anew on each call, so a case does not depend on what an earlier one left.
cli::CreateItemArgs item_args() {
  cli::CreateItemArgs args;
  args.source = "home";
  args.project = "P-1";
  args.title = "T";
  fs::path body = own_temp_file("create-args-body.md");
  // The unnamed stream is closed at the end of this statement, so the text is in the file before
  // the path is used.
  std::ofstream(body) << "body";
  args.body.body_file = body;
  return args;
}

TEST(CreateTargetTest, EachBadValueIsRefusedInOrder) {
  struct Case {
    const char* name;
    void (*change)(cli::CreateItemArgs&);
    // Compared as a prefix of the outcome, so a case may stop before the details it does not fix.
    std::string expected;
  };
  // In the metadata key case, owner=nope is refused for its key, although the value is meant to be
  // bad as well; the key's failure kind is what shows the order.
  const std::vector<Case> cases = {
      {"source name", [](cli::CreateItemArgs& a) { a.source = "Bad Name"; },
       "invalid-source-name: Bad Name: source name \"Bad Name\" is not usable; names must match "
       "^[a-z0-9][a-z0-9-]*$ (lower-case letters, "
       "digits and hyphens, starting with a letter or digit)\nnext: name a configured source — "
       "`veltrax sources list` reports them."},
      {"project of another configured source",
       [](cli::CreateItemArgs& a) { a.project = "work:P-1"; },
       "project-in-another-source: --project work:P-1: that project is in source work, and this "
       "creates in home; an item is filed under a project of its own source\nnext: name a "
       "project of home, or create the item in work."},
      {"repository before metadata",
       [](cli::CreateItemArgs& a) {
         // Both fields are bad on purpose. The outcome names the repository, which shows that it
         // is checked ahead of the metadata.
         a.repository = {"https://github.com/o/r"};
         a.metadata = {"bad"};
       },
       "invalid-repository: --repository https://github.com/o/r: "},
      {"metadata key checked before its value",
       [](cli::CreateItemArgs& a) { a.metadata = {"owner=nope"}; },
       "invalid-metadata-key: --metadata owner=nope: "},
      {"unreadable body file",
       [](cli::CreateItemArgs& a) { a.body.body_file = "/nonexistent/body.md"; },
       "body-file: --body-file /nonexistent/body.md: could not read it: No such file or "
       "directory\nnext: name a readable file, or leave --body-file out and pass the body on "
       "standard input."},
  };
  testing::ScriptedTerminal terminal;
  for (const Case& c : cases) {
    cli::CreateItemArgs args = item_args();
    c.change(args);
    // Having work configured is what makes work:P-1 a project of another source; the next test
    // shows the same text accepted when work is not configured.
    const std::string got =
        create_outcome(resolve_create_target(args, {"home", "work"}, false, terminal));
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name;
  }
}

TEST(CreateTargetTest, ProjectTextsAndMetadataOrder) {
  testing::ScriptedTerminal terminal;
  struct Case {
    std::string project;
    std::vector<std::string> configured;
    std::string filed;
  };
  // home:P-1 loses its prefix because home is the source being created in. In the second case work
  // is not a configured source, so the colon is taken as part of the project's own id and the text
  // is filed whole. A plain P-1 passes through as it is.
  const std::vector<Case> cases = {
      {"home:P-1", {"home", "work"}, "P-1"},
      {"work:P-1", {"home"}, "work:P-1"},
      {"P-1", {"home"}, "P-1"},
  };
  for (const Case& c : cases) {
    cli::CreateItemArgs args = item_args();
    args.project = c.project;
    // a.b is given twice and the later value, 2, is the one kept. The values also show their
    // types: a bare 2 becomes a number and the quoted x a string.
    args.metadata = {"a.b=1", "a.a=\"x\"", "a.b=2"};
    auto target = resolve_create_target(args, c.configured, false, terminal);
    ASSERT_TRUE(target) << create_outcome(target);
    EXPECT_EQ(target->project, c.filed);
    EXPECT_EQ(target->metadata, (api::Metadata{{"a.a", "x"}, {"a.b", 2}}));
    // std::get also checks the kind of body, as it throws unless a PlainBody is held.
    EXPECT_EQ(std::get<core::PlainBody>(target->body).text, "body");
  }
}

TEST(CreateTargetTest, BodyThatIsNotUtf8IsRefused) {
  testing::ScriptedTerminal terminal;
  cli::CreateItemArgs args = item_args();
  fs::path body = own_temp_file("create-args-latin1.md");
  // Byte e9 opens a three-byte sequence in UTF-8 but nothing follows it here. The letters c, a and
  // f take offsets 0 to 2, so the refusal points at offset 3.
  std::ofstream(body) << "caf\xe9";
  args.body.body_file = body;
  // No source is configured in this call, and the outcome is still the body's failure.
  EXPECT_EQ(create_outcome(resolve_create_target(args, {}, false, terminal)),
            "body-file: the body on --body-file " + body.string() +
                " is not UTF-8 text: invalid UTF-8 sequence of 1 byte at byte offset 3\nnext: "
                "save the body as UTF-8 and pass it again.");
}

TEST(AssetArgumentsTest, NamesAreCheckedBeforeAnyFileIsRead) {
  struct Case {
    std::vector<cli::Path> paths;
    std::string expected;
  };
  // The test does not create any of these files. The first two cases are nevertheless refused for
  // their names, which shows that the names are checked before reading. The last case has an
  // acceptable name and so gets as far as the failed read.
  const std::vector<Case> cases = {
      {{"x/logo.png", "y/logo.png"},
       "asset-given-twice: --asset x/logo.png and --asset y/logo.png have one base name, "
       "logo.png, and an asset is stored under its base name\nnext: rename one of the two files."},
      {{"logo.bmp"}, "asset-name: --asset logo.bmp: the asset name "},
      {{"/nonexistent/logo.png"},
       "asset-unreadable: --asset /nonexistent/logo.png: the file could not be read: No such "
       "file or directory\nnext: name an image file this process can read."},
  };
  for (const Case& c : cases) {
    auto read = read_asset_arguments(c.paths);
    ASSERT_FALSE(read);
    const std::string got = read.error().kind + ": " + read.error().message;
    // A prefix check again: the logo.bmp case fixes the kind and the opening words, and leaves the
    // rest of the message open.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
  }
}

}  // namespace veltrax::driver::create_args_test
