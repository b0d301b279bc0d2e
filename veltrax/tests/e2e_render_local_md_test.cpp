// Items from templates over a Markdown folder, which keeps each item's
// answers in its file: a create and its stored answers, renders that agree
// with what the item records, a recorded template that is not plainly a
// template, hand edits to the content and to the stored answers, and the
// create verbs replacing what a folder already holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/sha256.hpp"
#include "platform/yaml.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e::render_local_md {
namespace {

namespace fs = std::filesystem;

// Drives the veltrax command line in a sandbox against a local-md folder, then checks exit codes,
// printed text and the Markdown files left on disk. The FolderRenders tests start from an empty
// tasks folder and one project, P-1; those about rendering create an item from a template, then
// edit the template or the item's file by hand before running render. The PublicFolderCreates test
// instead logs the requests a check command receives and compares them with what was stored. Every
// command runs non-interactively, so a missing answer ends in an error instead of a prompt.
constexpr const char* kFolderConfig = R"(sources:
  md:
    plugin: local-md
    config:
      root: notes
)";

// `title` has no `required: false`, so it must be answered, while `note` may stay empty. The body
// never names `note`, so its answer can be seen only among the stored answers. With title=Ship the
// body becomes "# Ship\n".
constexpr const char* kShipTemplate = R"(---
veltrax_template: 1
variables:
  title:
    description: The title
  note:
    description: A note
    required: false
---
# {{ title }}
)";

// Reads in binary so that comparisons see the exact bytes. A file that cannot be opened yields an
// empty string, so a check that some text is absent needs a check beside it that other text is
// present.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // next command runs. An existing file is truncated.
  std::ofstream(path, std::ios::binary) << text;
}

// `text` with the first `from` replaced by `to`; the test fails when there
// is none.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
  // function returning a string. The guard below then keeps `replace` from throwing on npos, and
  // the text comes back unchanged.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class FolderRenders : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.write_config(kFolderConfig);
    for (const char* kind : {"tasks", "projects", "documents"}) {
      fs::create_directories(sandbox_.work() / "notes" / kind);
    }
    // The tests file their items under P-1, so the project has to exist before the first create.
    // Its id comes from the file name; the front matter gives only a title.
    write_file(sandbox_.work() / "notes/projects/P-1.md", "---\ntitle: Launch\n---\n");
    write_file(sandbox_.work() / "t.md", kShipTemplate);
  }

  e2e::Run run(std::vector<std::string> args, const std::string& input = "") const {
    args.push_back("--no-interactive");
    return sandbox_.run_with_input(args, input);
  }

  // `task create` from t.md with title Ship, the note left unanswered.
  void create_ship() const {
    // Two titles are in play: "Ship it" names the item and gives the id ship-it, while the
    // variable title=Ship fills the heading.
    const auto created = run({"task", "create", "md", "--project", "P-1", "--title", "Ship it",
                              "--template", "t.md", "--var", "title=Ship"});
    // A failed ASSERT leaves only this helper; the calling test carries on after it.
    ASSERT_EQ(created.exit_code, 0) << created.err;
    ASSERT_EQ(created.out, "md:ship-it\n");
  }

  fs::path task_file() const { return sandbox_.work() / "notes/tasks/ship-it.md"; }

  nlohmann::json json_of(std::vector<std::string> args) const {
    // The flag goes ahead of the subcommand, whereas `run` appends its own flag at the end.
    args.insert(args.begin(), "--json");
    const auto ran = run(args);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    // With exceptions off, output that is not JSON gives a discarded value, so the test fails on
    // its comparisons instead of on a throw.
    return nlohmann::json::parse(ran.out, nullptr, false);
  }

  Sandbox sandbox_;
};

TEST_F(FolderRenders, StoredAnswersAndADryRunAgreeWithWhatTheTaskRecords) {
  create_ship();
  const auto answers = run({"task", "answers", "md:ship-it"});
  ASSERT_EQ(answers.exit_code, 0) << answers.err;
  // The unanswered note is stored as an explicit null, and it prints ahead of title although the
  // template declares title first.
  EXPECT_EQ(answers.out, "note: null\ntitle: Ship\n");
  EXPECT_EQ(json_of({"task", "answers", "md:ship-it"}),
            (nlohmann::json{{"note", nullptr}, {"title", "Ship"}}));

  const auto shown = json_of({"task", "show", "md:ship-it"});
  const std::string dumped = shown.dump();
  const auto dry = json_of({"task", "render", "md:ship-it", "--dry-run"});
  EXPECT_EQ(dry["changed"], false);
  EXPECT_EQ(dry["body"], "# Ship\n");
  // Searching the dumped text finds the digest wherever the item keeps it, so the test does not
  // depend on the field's place in the output.
  EXPECT_NE(dumped.find(dry["digest"].get<std::string>()), std::string::npos);
  EXPECT_NE(dumped.find(dry["body_digest"].get<std::string>()), std::string::npos);

  // The printed YAML reads back as the very answers whose digest the task
  // records (the canonical JSON of these answers is their compact form).
  auto yaml = platform::parse_yaml_json(answers.out);
  ASSERT_TRUE(yaml && *yaml);
  // For these answers `dump()` gives {"note":null,"title":"Ship"}, without spaces and with sorted
  // keys. Any change in spacing, key order or the null would give another hash.
  EXPECT_NE(dumped.find("sha256:" + platform::sha256_hex((*yaml)->dump())), std::string::npos)
      << dumped;
}

TEST_F(FolderRenders, RecordedFileThatIsNotATemplateIsNeverRead) {
  create_ship();
  write_file(sandbox_.work() / "token.txt", "TOKEN=hunter2\n");
  // The item records the template by its path under the work folder, not as the bare t.md given on
  // the command line, so that longer path is what gets swapped.
  const std::string pointed = replaced(read_file(task_file()), (sandbox_.work() / "t.md").string(),
                                       (sandbox_.work() / "token.txt").string());
  write_file(task_file(), pointed);

  // The dry run goes first, and both passes must leave the file byte for byte as edited. Comparing
  // the whole error text also shows that nothing from token.txt is echoed.
  for (bool dry_run : {true, false}) {
    std::vector<std::string> args = {"task", "render", "md:ship-it"};
    if (dry_run) args.push_back("--dry-run");
    const auto refused = run(args);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    // `scrub` puts {work} in place of the sandbox's folder, which lets the message be compared
    // whole.
    EXPECT_EQ(sandbox_.scrub(refused.err),
              "veltrax: task md:ship-it records \"{work}/token.txt\" as its template, but that "
              "file neither declares itself a template (a front matter with veltrax_template: 1) "
              "nor has the chain digest the item records, so it is not read on the item's word\n"
              "next: name the template yourself with --template FILE or --template-loader FILE.\n");
    EXPECT_EQ(read_file(task_file()), pointed);
  }

  // Naming the same file on the command line lifts the refusal, and its text, which has no front
  // matter, becomes the content.
  const auto named = run({"task", "render", "md:ship-it", "--template", "token.txt"});
  ASSERT_EQ(named.exit_code, 0) << named.err;
  EXPECT_NE(read_file(task_file()).find("TOKEN=hunter2"), std::string::npos);
}

TEST_F(FolderRenders, ChangedTemplateWithFrontMatterRendersFromTheRecordedPath) {
  create_ship();
  // The edit changes the template's digest, but its front matter still declares it a template, and
  // that alone is enough to read it from the recorded path.
  write_file(sandbox_.work() / "t.md", replaced(kShipTemplate, "# {{ title }}", "## {{ title }}"));
  const auto rendered = run({"task", "render", "md:ship-it"});
  ASSERT_EQ(rendered.exit_code, 0) << rendered.err;
  EXPECT_NE(rendered.out.find("changed:      yes\n"), std::string::npos) << rendered.out;
  EXPECT_NE(read_file(task_file()).find("\n## Ship\n"), std::string::npos);

  // The first render stored the new heading, so a second one from the same template and answers
  // finds nothing to change.
  const auto twice = run({"task", "render", "md:ship-it"});
  EXPECT_NE(twice.out.find("changed:      no\n"), std::string::npos) << twice.out;
}

TEST_F(FolderRenders, ChangedTemplateWithoutFrontMatterMustBeNamed) {
  write_file(sandbox_.work() / "plain.md", "Hello\n");
  ASSERT_EQ(
      run({"task", "create", "md", "--project", "P-1", "--title", "Hi", "--template", "plain.md"})
          .exit_code,
      0);
  // Without front matter only the recorded digest vouches for plain.md. It still matches here, so
  // the render works without naming the file; the edit below breaks that last link.
  EXPECT_EQ(run({"task", "render", "md:hi", "--dry-run"}).exit_code, 0);

  write_file(sandbox_.work() / "plain.md", "Hello again\n");
  const auto refused = run({"task", "render", "md:hi"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("next: name the template yourself with --template FILE"),
            std::string::npos);
  const auto named = run({"task", "render", "md:hi", "--template", "plain.md"});
  ASSERT_EQ(named.exit_code, 0) << named.err;
  EXPECT_NE(named.out.find("changed:      yes\n"), std::string::npos);
}

TEST_F(FolderRenders, HandEditedContentIsReplacedAndReportedChanged) {
  create_ship();
  write_file(task_file(), replaced(read_file(task_file()), "\n# Ship\n", "\n# Shipped by hand\n"));
  const auto rendered = run({"task", "render", "md:ship-it"});
  ASSERT_EQ(rendered.exit_code, 0) << rendered.err;
  EXPECT_NE(rendered.out.find("changed:      yes\n"), std::string::npos) << rendered.out;
  const std::string file = read_file(task_file());
  // The newline right after "Ship" matters: "# Shipped by hand" cannot satisfy this search, so a
  // match means the rendered heading is back.
  EXPECT_NE(file.find("\n# Ship\n"), std::string::npos);
  EXPECT_EQ(file.find("Shipped by hand"), std::string::npos);
}

TEST_F(FolderRenders, HandEditedAnswersAreNotTrustedAndUnsetWinsOverVar) {
  create_ship();
  // Unsetting an optional answer beside a --var for it: not asked, its
  // default (null), so nothing changes.
  const auto unset_note =
      run({"task", "render", "md:ship-it", "--var", "note=hi", "--unset", "note", "--dry-run"});
  ASSERT_EQ(unset_note.exit_code, 0) << unset_note.err;
  EXPECT_NE(unset_note.out.find("changed:      no\n"), std::string::npos) << unset_note.out;

  const auto unset_title =
      run({"task", "render", "md:ship-it", "--var", "title=X", "--unset", "title", "--dry-run"});
  // `title` is required and has no default, so unsetting it leaves nothing to fall back on, even
  // with a --var beside it. Unanswered variables exit with 2, while a refused template exits with
  // 1.
  EXPECT_EQ(unset_title.exit_code, 2);
  EXPECT_EQ(unset_title.err,
            "veltrax: supply every required answer to regenerate md:ship-it: title unanswered, "
            "and the stored answers were used and do not answer them: an answer unset falls back "
            "to its default, and these have none\nnext: answer it with --var NAME=VALUE or an "
            "answers file (--answers FILE), or run interactively to be asked.\n");

  // The stored answers end at a closing "-->" with title last, so including it in the search pins
  // the edit to that block.
  write_file(task_file(),
             replaced(read_file(task_file()), "\ntitle: Ship\n-->", "\ntitle: Edited\n-->"));
  // `task answers` prints what the file holds without comparing it to the digest. Render does
  // compare, drops the stored answers on a mismatch, and so is left without the required title.
  EXPECT_EQ(run({"task", "answers", "md:ship-it"}).out, "note: null\ntitle: Edited\n");
  const auto untrusted = run({"task", "render", "md:ship-it", "--dry-run"});
  EXPECT_EQ(untrusted.exit_code, 2);
  EXPECT_NE(untrusted.err.find("the stored answers were not used because the answers stored "
                               "beside it do not hash to the answers_digest"),
            std::string::npos)
      << untrusted.err;
}

TEST_F(FolderRenders, DocumentCreateWithIdReplacesADocumentHoldingAssets) {
  write_file(sandbox_.work() / "logo.png", "\x89PNG\r\n");
  const auto first = run({"document", "create", "md", "--project", "P-1", "--title", "Notes",
                          "--id", "notes", "--asset", "logo.png"},
                         "![logo](./logo.png)\n");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(json_of({"document", "show", "md:notes"}).dump().find("logo.png") != std::string::npos,
            true);

  // The same id makes this a replacement, which succeeds without a further flag and prints the
  // same reference. The search below covers both the old image link and the asset, since either
  // would leave "logo.png" in the output.
  const auto second =
      run({"document", "create", "md", "--project", "P-1", "--title", "Notes", "--id", "notes"},
          "No images now.\n");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "md:notes\n");
  EXPECT_EQ(json_of({"document", "show", "md:notes"}).dump().find("logo.png"), std::string::npos);
}

TEST_F(FolderRenders, ProjectCreateReplacesARenderedProjectWithAPlainBody) {
  // P-1 already exists from SetUp, so this create is itself a replacement, and it leaves a project
  // with a template record, metadata and a label for the next one to act on.
  const auto rendered =
      run({"project", "create", "md", "--id", "P-1", "--title", "Launch", "--template", "t.md",
           "--var", "title=Go", "--metadata", "team.owner=\"ann\"", "--label", "big"});
  ASSERT_EQ(rendered.exit_code, 0) << rendered.err;
  EXPECT_EQ(rendered.out, "md:P-1\n");

  const auto plain =
      run({"project", "create", "md", "--id", "P-1", "--title", "Launch"}, "Plain description.\n");
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  const std::string shown = json_of({"project", "show", "md:P-1"}).dump();
  // The second create passes neither metadata nor label, yet both must survive. Only the content
  // and the template record give way to the plain body.
  EXPECT_EQ(shown.find("veltrax.template"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"team.owner\":\"ann\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"big\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("Plain description."), std::string::npos) << shown;
}

// A folder declared public, and a check command that logs each request it
// is given, one a line, and lets everything through.
class PublicFolderCreates : public ::testing::Test {
 protected:
  void SetUp() override {
    // The new key is indented like `plugin`, which makes it a setting of the md source itself.
    sandbox_.write_config(replaced(kFolderConfig, "    plugin: local-md\n",
                                   "    plugin: local-md\n    visibility: public\n"));
    for (const char* kind : {"tasks", "projects", "documents"}) {
      fs::create_directories(sandbox_.work() / "notes" / kind);
    }
    write_file(sandbox_.work() / "notes/projects/P-1.md", "---\ntitle: Launch\n---\n");
    const fs::path log = sandbox_.work() / "check.log";
    // `cat` appends the request from standard input and the bare `echo` ends its line, which is
    // what lets `checks` read one request per line. Only the verdict goes to standard output.
    write_file(sandbox_.work() / "check.sh", "cat >> \"" + log.string() + "\"\necho >> \"" +
                                                 log.string() +
                                                 "\"\necho '{\"verdict\":\"pass\"}'\n");
    // Running the script through sh means the file needs no execute permission.
    sandbox_.write_user_config("write_policy:\n  check_command: [sh, \"" +
                               (sandbox_.work() / "check.sh").string() + "\"]\n");
    // Two answers the body never shows: one it never names, one behind a
    // condition that is false.
    write_file(sandbox_.work() / "t.md", R"(---
veltrax_template: 1
variables:
  title:
    description: The title
  hidden:
    description: Never rendered
    required: false
  show:
    description: Whether the secret is shown
    type: boolean
    default: false
  secret:
    description: Rendered only when show is true
    required: false
---
# {{ title }}
{% if show %}{{ secret }}{% endif %}
)");
    // `secret` is answered although `show` is false, so its value reaches the stored answers but
    // not the rendered body.
    write_file(sandbox_.work() / "answers.yaml",
               "title: Ship\nhidden: HIDDENANSWER\nshow: false\nsecret: SECTIONSECRET\n");
  }

  std::vector<nlohmann::json> checks() const {
    std::ifstream in(sandbox_.work() / "check.log");
    std::vector<nlohmann::json> out;
    // Depends on each request being a single line of JSON without a newline of its own at the end;
    // a blank line in the log would make `parse` throw. A log not yet written gives an empty list.
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  Sandbox sandbox_;
};

// What a create from a template stores in a public item, its stored
// answers included, is what the check was shown.
TEST_F(PublicFolderCreates, TheCheckIsShownEveryAnswerTheItemStores) {
  const std::vector<std::string> from_template = {"--template", "t.md", "--answers", "answers.yaml",
                                                  "--no-interactive"};
  struct Create {
    std::vector<std::string> args;
    std::string file;
  };
  // The order counts: the project P-2 must be created before the task and the document that name
  // it.
  const Create creates[] = {
      {{"project", "create", "md", "--id", "P-2", "--title", "Launch"}, "notes/projects/P-2.md"},
      {{"task", "create", "md", "--project", "P-2", "--title", "Ship it"},
       "notes/tasks/ship-it.md"},
      {{"document", "create", "md", "--project", "P-2", "--title", "Notes"},
       "notes/documents/notes.md"},
  };
  for (const Create& c : creates) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), from_template.begin(), from_template.end());
    const auto created = sandbox_.run(args);
    ASSERT_EQ(created.exit_code, 0) << c.args[0] << ": " << created.err;
    const std::string stored = read_file(sandbox_.work() / c.file);
    const auto seen = checks();
    ASSERT_FALSE(seen.empty()) << c.args[0];
    // The log grows over the whole loop, so the last entry is the one belonging to the create just
    // run.
    const std::string request = seen.back().dump();
    for (const char* word : {"HIDDENANSWER", "SECTIONSECRET"}) {
      // Checked first and fatally, because finding the word in the request proves something only
      // if the item really stores it.
      ASSERT_NE(stored.find(word), std::string::npos) << c.file << " stores no " << word;
      EXPECT_NE(request.find(word), std::string::npos) << c.args[0] << ": " << request;
    }
  }
}

}  // namespace
}  // namespace veltrax::e2e::render_local_md
