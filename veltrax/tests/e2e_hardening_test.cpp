// Hostile inputs against the built program: configuration inputs that are
// not regular files, text from sources shown on a terminal, help that cannot
// be written, and instants far from today.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/json_text.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOneSource = R"(sources:
  work:
    plugin: in-memory
    config:
      tasks:
        - {id: T-1, title: One, status: {category: todo, name: Todo}, labels: []}
)";

// ---- Configuration inputs ----------------------------------------------------

enum class Entry { DevZeroLink, Fifo, Directory, Oversized };

void plant(Entry entry, const fs::path& path) {
  fs::create_directories(path.parent_path());
  switch (entry) {
    case Entry::DevZeroLink:
      fs::create_symlink("/dev/zero", path);
      break;
    case Entry::Fifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      break;
    case Entry::Directory:
      fs::create_directory(path);
      break;
    case Entry::Oversized:
      // Sparse: one byte past the bound costs no disk.
      { std::ofstream(path) << "page_size: 5\n"; }
      fs::resize_file(path, (std::uintmax_t{64} << 20) + 1);
      break;
  }
}

TEST(E2eHardening, ConfigurationInputsThatAreNotRegularFilesAreRefused) {
  const struct {
    const char* name;
    Entry entry;
    std::string why;
  } entries[] = {
      {"a link to /dev/zero", Entry::DevZeroLink, "it is a character device, not a regular file"},
      {"a named pipe", Entry::Fifo, "it is a named pipe, not a regular file"},
      {"a directory", Entry::Directory, "Is a directory"},
      {"a file past 64 MiB", Entry::Oversized,
       "it holds more than 64 MiB, the most a configuration file may hold"},
  };
  const struct {
    const char* name;
    fs::path relative;  // below the working folder
  } inputs[] = {
      {"the user document", "cfg/veltrax/config.yaml"},
      {"the project document", "veltrax.yaml"},
      {"the secrets file", "cfg/veltrax/secrets.env"},
      {"the trusted-projects file", "cfg/veltrax/trusted-projects"},
  };
  for (const auto& input : inputs) {
    for (const auto& entry : entries) {
      SCOPED_TRACE(std::string(input.name) + " as " + entry.name);
      Sandbox sandbox;
      const fs::path path = sandbox.work() / input.relative;
      if (input.relative != "veltrax.yaml") {
        // The trust file is read only for a project document that sets
        // what it guards.
        const bool guarded = input.relative.filename() == "trusted-projects";
        sandbox.write_config(std::string(kOneSource) + (guarded ? "write_policy: {}\n" : ""));
      }
      plant(entry.entry, path);
      const auto run =
          sandbox.run({"config", "show"}, {{"XDG_CONFIG_HOME", (sandbox.work() / "cfg").string()}});
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "veltrax: could not read " + path.string() + ": " + entry.why +
                             "\nnext: make that file readable, or remove it so the layer "
                             "beneath it is used.\n");
    }
  }
}

// ---- Text on a terminal -----------------------------------------------------

// A title that would clear the screen, forge a row of the list and reverse
// what follows it; a status and a label that carry controls too; a project
// title that would set the window's title; and a broken source whose refusal
// quotes an id carrying controls.
constexpr const char* kHostile = R"(sources:
  w:
    plugin: in-memory
    config:
      projects:
        - {id: P-1, title: "Plan \e]0;owned\a", status: {category: todo, name: Todo}, labels: []}
      tasks:
        - id: T-1
          title: "Evil \e[2J\nw:T-9  done  forged \u202Eevil\u2066"
          status: {category: todo, name: "To\e[31mdo"}
          labels: [{id: L-1, name: "bi\u202Edi"}]
          project: P-1
        - {id: T-2, title: Plain, status: {category: done, name: Done}, labels: [], project: P-1}
      task_dependencies:
        - {from: T-2, to: T-1, kind: blocks}
  broken:
    plugin: in-memory
    config:
      tasks:
        - {id: "B\e[2J\u202E", title: a, status: {category: todo, name: Todo}, labels: []}
        - {id: "B\e[2J\u202E", title: b, status: {category: todo, name: Todo}, labels: []}
)";

const std::string kTitle =
    "Evil \x1b[2J\nw:T-9  done  forged \u202e"
    "evil\u2066";

// Whether `text` holds a byte a terminal acts on (other than line feed) or a
// bidirectional control.
bool holds_raw_controls(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n') || byte == 0x7f) return true;
  }
  for (const char* bidi : {"\u202a", "\u202b", "\u202c", "\u202d", "\u202e", "\u2066", "\u2067",
                           "\u2068", "\u2069", "\u0085", "\u009b"}) {
    if (text.find(bidi) != std::string_view::npos) return true;
  }
  return false;
}

TEST(E2eHardening, EveryTextFormIsEscapedOnATerminal) {
  Sandbox sandbox;
  sandbox.write_config(kHostile);
  // A configuration folder whose name carries controls and a line feed:
  // `config show` prints it as the origin of a setting.
  const fs::path folder = sandbox.work() / "cfg\x1b[2J\n\u202e";
  fs::create_directories(folder / "veltrax");
  { std::ofstream(folder / "veltrax/config.yaml") << "page_size: 7\n"; }
  const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", folder.string()}};

  const auto list = sandbox.run_on_terminal({"task", "list", "--source", "w"}, env);
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out,
            "w:T-1  todo  Evil \\u{1b}[2J\\nw:T-9  done  forged \\u{202e}evil\\u{2066}\n"
            "w:T-2  done  Plain\n\n");

  const struct {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string shown;  // a piece of standard output as escaped
  } cases[] = {
      {"task show",
       {"task", "show", "w:T-1"},
       0,
       "title:    Evil \\u{1b}[2J\\nw:T-9  done  forged \\u{202e}evil\\u{2066}\n"
       "status:   todo (To\\u{1b}[31mdo)\n"},
      {"task show's labels", {"task", "show", "w:T-1"}, 0, "labels:   bi\\u{202e}di\n"},
      {"project graph",
       {"project", "graph", "w:P-1"},
       0,
       "[\"Evil \\u{1b}[2J w:T-9  done  forged \\u{202e}evil\\u{2066}\"]"},
      {"config show's values", {"config", "show"}, 0, "forged \\u{202e}evil\\u{2066}"},
      {"config show's origins",
       {"config", "show"},
       0,
       "  file " + sandbox.work().string() + "/cfg\\u{1b}[2J\\n\\u{202e}/veltrax/config.yaml\n"},
      {"a list beside a broken source", {"task", "list"}, 4, "w:T-2  done  Plain\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = sandbox.run_on_terminal(c.args, env);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
    EXPECT_FALSE(holds_raw_controls(run.out)) << run.out;
    EXPECT_FALSE(holds_raw_controls(run.err)) << run.err;
  }

  // The failure line quotes the broken source's duplicate id, escaped.
  const auto messages = sandbox.run_on_terminal({"task", "list"}, env);
  EXPECT_NE(messages.err.find("share the id B\\u{1b}[2J\\u{202e};"), std::string::npos)
      << messages.err;

  // Under JSON output on a terminal the document is still JSON of the same
  // value, with the controls JSON leaves raw written as JSON escapes.
  const auto json = sandbox.run_on_terminal({"--json", "task", "list", "--source", "w"}, env);
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_FALSE(holds_raw_controls(json.out)) << json.out;
  EXPECT_NE(json.out.find("\\u202e"), std::string::npos) << json.out;
  const auto parsed = platform::parse_json(json.out);
  ASSERT_TRUE(parsed) << json.out;
  EXPECT_EQ((*parsed)["items"][0]["item"]["title"], kTitle);

  // Into a pipe, which often ends at a terminal too, the text is the same.
  const auto piped = sandbox.run({"task", "list", "--source", "w"}, env);
  EXPECT_EQ(piped.out, list.out);
}

// A task file whose name carries controls: its id, its path and its title
// reach no text answer raw, on a terminal or into a pipe, and every verb
// that names it shows the same escaped id.
TEST(E2eHardening, ControlsInAFileNameAreEscapedInEveryTextAnswer) {
  Sandbox sandbox;
  const fs::path root = sandbox.work() / "notes";
  for (const char* kind : {"tasks", "projects", "documents"}) fs::create_directories(root / kind);
  const std::string name = "e\x1b]0;PWNED\a\x1b[2Jz";
  std::ofstream(root / "tasks" / (name + ".md"))
      << "---\ntitle: \"Evil \\e[31m\"\nstatus: todo\n---\nBody.\n";
  sandbox.write_user_config("sources:\n  md:\n    plugin: local-md\n    config: {root: \"" +
                            root.string() + "\"}\n  mem:\n    plugin: in-memory\n    config: {}\n");
  const std::string id = "md:" + name;
  const std::string shown = "md:e\\u{1b}]0;PWNED\\u{7}\\u{1b}[2Jz";
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"task list", {"task", "list"}},
      {"task show", {"task", "show", id}},
      {"search", {"search", "Evil"}},
      {"task copy --dry-run", {"task", "copy", id, "--to", "mem", "--dry-run"}},
      {"task delete --dry-run", {"task", "delete", id, "--dry-run", "--yes"}},
      {"task update", {"task", "update", id, "--title", "Evil \x1b[32m again"}},
      {"task delete", {"task", "delete", id, "--yes"}},
  };
  for (const bool terminal : {true, false}) {
    // Each pass deletes the task at its end: write it again.
    std::ofstream(root / "tasks" / (name + ".md"))
        << "---\ntitle: \"Evil \\e[31m\"\nstatus: todo\n---\nBody.\n";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (terminal ? " on a terminal" : " into a pipe"));
      const auto run = terminal ? sandbox.run_on_terminal(c.args) : sandbox.run(c.args);
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_NE(run.out.find(shown), std::string::npos) << run.out;
      EXPECT_FALSE(holds_raw_controls(run.out)) << run.out;
      EXPECT_FALSE(holds_raw_controls(run.err)) << run.err;
    }
  }
}

// ---- Help that cannot be written ----------------------------------------------

TEST(E2eHardening, HelpAndVersionThatCannotBeWrittenFail) {
  const struct {
    std::vector<std::string> args;
    std::string subject;
  } cases[] = {
      {{"--help"}, "the help"},       {{"-h"}, "the help"},
      {{"help", "task"}, "the help"}, {{"task", "list", "--help"}, "the help"},
      {{"--version"}, "the version"},
  };
  Sandbox sandbox;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto run = sandbox.run_with_stdout("/dev/full", c.args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "veltrax: could not write " + c.subject + ": No space left on device\n");
    // Written where it can be, the same request succeeds.
    EXPECT_EQ(sandbox.run(c.args).exit_code, 0);
  }
}

// ---- Instants far from today ------------------------------------------------

TEST(E2eHardening, InstantsOfEveryYearReadAndWriteBack) {
  Sandbox sandbox;
  sandbox.write_config(R"(sources:
  w:
    plugin: in-memory
    config:
      capabilities: {comments: native}
      tasks:
        - {id: T-1, title: Old, status: {category: todo, name: Todo}, labels: [],
           created_at: "0001-01-01T00:00:00Z", updated_at: "1600-02-29T12:00:00.5Z"}
        - {id: T-2, title: Late, status: {category: todo, name: Todo}, labels: [],
           created_at: "2300-01-01T00:00:00Z", updated_at: "9999-12-31T23:59:59.999999999Z"}
      comments:
        - {task: T-1, comment: {id: C-1, body: early, created_at: "1600-01-01T00:30:00+01:00"}}
        - {task: T-2, comment: {id: C-2, body: late, created_at: "9999-12-31T23:59:59Z"}}
  bad:
    plugin: in-memory
    config:
      tasks:
        - {id: T-3, title: Never, status: {category: todo, name: Todo}, labels: [],
           created_at: "2024-02-30T00:00:00Z"}
)");
  const auto listed = sandbox.run({"--json", "task", "list", "--source", "w"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  for (const char* member :
       {R"("created_at": "0001-01-01T00:00:00Z")", R"("updated_at": "1600-02-29T12:00:00.500Z")",
        R"("created_at": "2300-01-01T00:00:00Z")",
        R"("updated_at": "9999-12-31T23:59:59.999999999Z")"}) {
    EXPECT_NE(listed.out.find(member), std::string::npos) << member << "\n" << listed.out;
  }

  const auto early = sandbox.run({"task", "show", "w:T-1"});
  EXPECT_EQ(early.exit_code, 0) << early.err;
  EXPECT_NE(early.out.find("created:  1599-12-31T23:30:00Z\n"), std::string::npos) << early.out;

  const auto since =
      sandbox.run({"task", "list", "--source", "w", "--commented-since", "3000-01-01T00:00:00Z"});
  EXPECT_EQ(since.exit_code, 0) << since.err;
  EXPECT_EQ(since.out, "w:T-2  todo  Late\n\n");
  const auto before = sandbox.run(
      {"task", "list", "--source", "w", "--commented-since", "0001-01-01T00:00:00+00:00"});
  EXPECT_EQ(before.out, "w:T-1  todo  Old\nw:T-2  todo  Late\n\n");

  // A date that does not exist is still refused, naming the item and field.
  const auto sources = sandbox.run({"sources", "list"});
  EXPECT_NE(sources.out.find("source bad: task T-3, field created_at: input is out of range\n"),
            std::string::npos)
      << sources.out;
}

}  // namespace
}  // namespace veltrax::e2e
