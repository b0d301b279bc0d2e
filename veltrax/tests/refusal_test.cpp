/*
 * Checks what the command line refuses and how it says so. Three tables run through parse_stop,
 * each at its own depth: whole reports byte for byte, then only the first line for a wider range
 * of mistakes, then only the tip paragraph. A last test covers groups called without a verb, which
 * get their help page rather than an error. The first two tables and the last test also require
 * exit code 2 and standard error, so that a refusal never ends up in output another program reads.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veltrax/tests/cli_test_support.hpp"

namespace veltrax::cli {
namespace {

using testing::parse_stop;

// One row of a table: a command line and the text expected for it. The two tests that use it read
// the text differently, so a row cannot be moved between them unchanged.
struct Refusal {
  // The words after the program name, already split as a shell would do it. Values may hold
  // spaces, be empty or contain bytes that are not valid UTF-8.
  std::vector<std::string> args;
  // The whole report in the first table, with its final newline. In the second table it is the
  // first line alone, without a newline.
  std::string text;
};

// Whole reports, layout included.
TEST(Refusals, ReportTheFixedLayout) {
  const std::vector<Refusal> cases = {
      {{"task", "list", "--output", "JSON"},
       "error: invalid value 'JSON' for '--output <FORMAT>'\n"
       "  [possible values: text, json]\n\n"
       "For more information, try '--help'.\n"},
      {{"project", "graph", "w:P", "--format", "Json"},
       "error: invalid value 'Json' for '--format <FORMAT>'\n"
       "  [possible values: mermaid, json]\n\n"
       "  tip: a similar value exists: 'json'\n\n"
       "For more information, try '--help'.\n"},
      {{"project", "graph", "w:P", "--format="},
       "error: a value is required for '--format <FORMAT>' but none was supplied\n"
       "  [possible values: mermaid, json]\n\n"
       "For more information, try '--help'.\n"},
      {{"task", "status", "set", "w:T-1", "Done"},
       "error: invalid value 'Done' for '<CATEGORY>'\n"
       "  [possible values: draft, backlog, todo, queued, in-progress, done, cancelled, "
       "unknown]\n\n"
       "  tip: a similar value exists: 'done'\n\n"
       "For more information, try '--help'.\n"},
      {{"task", "list", "--limit", "0"},
       "error: invalid value '0' for '--limit <N>': number would be zero for non-zero type; next: "
       "give a limit of at least 1 row\n\n"
       "For more information, try '--help'.\n"},
      {{"task", "list", "--page-size", "0"},
       "error: invalid value '0' for '--page-size <N>': 0 is not in 1..=4294967295\n\n"
       "For more information, try '--help'.\n"},
      {{"--json"},
       "error: 'veltrax' requires a subcommand but one was not provided\n"
       "  [subcommands: schema, config, sources, task, project, document, label, search, cache, "
       "template, help]\n\n"
       "Usage: veltrax [OPTIONS] <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
      {{"task", "list", "--project", "w:P", "--no-project"},
       "error: the argument '--project <P>' cannot be used with '--no-project'\n\n"
       "Usage: veltrax task list --project <P>\n\n"
       "For more information, try '--help'.\n"},
      {{"task", "show"},
       "error: the following required arguments were not provided:\n"
       "  <ID>\n\n"
       "Usage: veltrax task show [OPTIONS] <ID>\n\n"
       "For more information, try '--help'.\n"},
      {{"task", "list", "--stauts", "done"},
       "error: unexpected argument '--stauts' found\n\n"
       "  tip: a similar argument exists: '--status'\n\n"
       "Usage: veltrax task list --status <S>\n\n"
       "For more information, try '--help'.\n"},
      // Not the nearest spelling of another option, which would send the
      // user the wrong way, but what to do instead.
      {{"task", "create", "notes", "--title", "T", "--project", "p", "--priority", "high"},
       "error: unexpected argument '--priority' found\n\n"
       "  tip: a task is created without a priority; once it exists, `veltrax task priority set "
       "<ID> <PRIORITY>` sets one\n\n"
       "Usage: veltrax task create --project <P> --title <TITLE> <SOURCE>\n\n"
       "For more information, try '--help'.\n"},
      // A field no update writes says what does, not how to pass it as a value.
      {{"task", "update", "work:T-1", "--label", "x"},
       "error: unexpected argument '--label' found\n\n"
       "  tip: a task's labels are not set by `task update`: `veltrax task create --label <L>` "
       "gives a new task its labels, and `veltrax task copy` carries them into its counterpart; "
       "change an existing task's labels in its source itself\n\n"
       "Usage: veltrax task update <ID>\n\n"
       "For more information, try '--help'.\n"},
      {{"task", "update", "work:T-1", "--project=p"},
       "error: unexpected argument '--project' found\n\n"
       "  tip: a task's project is not set by `task update`: `veltrax task create --project <P>` "
       "files a new task under one; move an existing task in its source itself\n\n"
       "Usage: veltrax task update <ID>\n\n"
       "For more information, try '--help'.\n"},
      {{"task", "update", "work:T-1", "--repository", "github.com/a/b"},
       "error: unexpected argument '--repository' found\n\n"
       "  tip: a task's repositories are not set by `task update`: `veltrax task create "
       "--repository <R>` gives a new task its repositories; change an existing task's in its "
       "source itself\n\n"
       "Usage: veltrax task update <ID>\n\n"
       "For more information, try '--help'.\n"},
      {{"tsk"},
       "error: unrecognized subcommand 'tsk'\n\n"
       "  tip: a similar subcommand exists: 'task'\n\n"
       "Usage: veltrax [OPTIONS] <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
      {{"task", "list", "--json", "--json"},
       "error: the argument '--json' cannot be used multiple times\n\n"
       "Usage: veltrax task list [OPTIONS]\n\n"
       "For more information, try '--help'.\n"},
      {{"plugin-serve", "Linear"},
       "error: invalid value 'Linear' for '<SOURCE>': no plugin of this build is called "
       "\"Linear\"; it "
       "knows github-projects, in-memory, linear, local-md, subprocess\n\n"
       "For more information, try '--help'.\n"},
      {{"task", "list", "--status", std::string("to\xff", 3)},
       "error: invalid value 'to\xEF\xBF\xBD' for '--status <S>'\n"
       "  [possible values: draft, backlog, todo, queued, in-progress, done, cancelled, "
       "unknown]\n\n"
       "  tip: a similar value exists: 'todo'\n\n"
       "For more information, try '--help'.\n"},
      {{"task", "list", "--search", std::string("\xff", 1)},
       "error: invalid UTF-8 was detected in one or more arguments\n\n"
       "Usage: veltrax task list [OPTIONS]\n\n"
       "For more information, try '--help'.\n"},
  };
  for (const auto& c : cases) {
    // parse_stop gives the text, stream and exit code together, so one parse is enough for the
    // three checks.
    const auto stop = parse_stop(c.args);
    // The last argument labels a failure, since it is usually the one that was refused. This needs
    // at least one argument in each row: back() on an empty vector is undefined, so the empty
    // command line belongs in the help tests instead.
    EXPECT_EQ(stop.text, c.text) << c.args.back();
    // Code 2 marks a wrong invocation, the same code as for bare groups, while requested help and
    // version text give 0.
    EXPECT_EQ(stop.exit_code, 2);
    EXPECT_FALSE(stop.to_stdout);
  }
}

// The first line of the report is enough to tell which refusal it is.
TEST(Refusals, NameWhatWasWrong) {
  // Numbers fail in different ways: 4294967296 is one past the 32-bit limit, which --page-size
  // reports as a range and --limit as too large. With --limit -1 the dash starts a new argument,
  // while --limit=-1 ties it to the option and fails as a digit. When two arguments conflict, the
  // one given first is named first, as the two --term-scope rows show. The conflict between
  // --output and --json is found even across the verb, although a repeated --page-size there is
  // accepted.
  const std::vector<Refusal> cases = {
      {{"task", "list", "--page-size", "ten"},
       "error: invalid value 'ten' for '--page-size <N>': invalid digit found in string"},
      {{"task", "list", "--page-size", "4294967296"},
       "error: invalid value '4294967296' for '--page-size <N>': 4294967296 is not in "
       "1..=4294967295"},
      {{"--output", "json", "--json", "schema"},
       "error: the argument '--output <FORMAT>' cannot be used with '--json'"},
      {{"--output", "json", "task", "list", "--json"},
       "error: the argument '--output <FORMAT>' cannot be used with '--json'"},
      {{"--interactive", "--no-interactive", "schema"},
       "error: the argument '--interactive' cannot be used with '--no-interactive'"},
      {{"--page-size", "5", "--page-size", "6", "schema"},
       "error: the argument '--page-size <N>' cannot be used multiple times"},
      {{"--output", "text", "--output", "json", "schema"},
       "error: the argument '--output <FORMAT>' cannot be used multiple times"},
      {{"task", "list", "--limit", "-1"}, "error: unexpected argument '-1' found"},
      {{"task", "list", "--limit=-1"},
       "error: invalid value '-1' for '--limit <N>': invalid digit found in string"},
      {{"task", "list", "--limit", "4294967296"},
       "error: invalid value '4294967296' for '--limit <N>': number too large to fit in target "
       "type"},
      {{"task", "list", "--limit", ""},
       "error: invalid value '' for '--limit <N>': cannot parse integer from empty string"},
      {{"task", "list", "--limit"},
       "error: a value is required for '--limit <N>' but none was supplied"},
      {{"task", "list", "--limit", "10", "--limit", "20"},
       "error: the argument '--limit <N>' cannot be used multiple times"},
      {{"task", "list", "--explain", "--explain"},
       "error: the argument '--explain' cannot be used multiple times"},
      {{"task", "list", "--status", "todo,done"},
       "error: invalid value 'todo,done' for '--status <S>'"},
      {{"task", "list", "--members"}, "error: the following required arguments were not provided:"},
      {{"task", "list", "--origin", "PROJ-1"},
       "error: invalid value 'PROJ-1' for '--origin <SOURCE:ID>': \"PROJ-1\" is not a qualified "
       "id; write it as <source>:<id>, for example "
       "work:ENG-1"},
      {{"task", "list", "--priority", "High"},
       "error: invalid value 'High' for '--priority <PRIORITY>'"},
      {{"task", "deps"}, "error: the following required arguments were not provided:"},
      {{"task", "show-many", "--no-comments"},
       "error: the following required arguments were not provided:"},
      {{"task", "show", "w:T", "--pin", "a", "--pin", "b"},
       "error: the argument '--pin <VERSION>' cannot be used multiple times"},
      {{"task", "copy", "w:T-1", "--source", "work", "--to", "m"},
       "error: the argument '[ID]...' cannot be used with '--source <S>'"},
      {{"task", "copy", "--source", "work"},
       "error: the following required arguments were not provided:"},
      {{"task", "copy", "--to", "m", "--term-scope-empty", "--term-scope", "a/b/c"},
       "error: the argument '--term-scope-empty' cannot be used with '--term-scope <REPOSITORY>'"},
      {{"task", "copy", "--to", "m", "--term-scope", "a/b/c", "--term-scope-empty"},
       "error: the argument '--term-scope <REPOSITORY>' cannot be used with '--term-scope-empty'"},
      {{"task", "update", "w:T", "--status-name", "Doing"},
       "error: the following required arguments were not provided:"},
      {{"task", "update", "w:T", "--delivers", "w:T-2", "--no-delivers"},
       "error: the argument '--delivers <ID>' cannot be used with '--no-delivers'"},
      {{"task", "update", "w:T", "--title", "A", "--title", "B"},
       "error: the argument '--title <TITLE>' cannot be used multiple times"},
      {{"task", "content", "set", "w:T"},
       "error: the following required arguments were not provided:"},
      {{"task", "metadata", "set", "w:T", "k"},
       "error: the following required arguments were not provided:"},
      {{"task", "comment", "add", "w:T", "body"}, "error: unexpected argument 'body' found"},
      {{"task", "comment", "edit", "w:T", "c", "--author", "me"},
       "error: unexpected argument '--author' found"},
      {{"task", "comment", "delete", "w:T", "c", "--term-scope", "a/b/c"},
       "error: unexpected argument '--term-scope' found"},
      {{"task", "create", "w", "--project", "P", "--title", "T", "--template", "a",
        "--template-loader", "b"},
       "error: the argument '--template <FILE>' cannot be used with '--template-loader <FILE>'"},
      {{"task", "create", "w", "--project", "P", "--title", "T", "--template", "a", "--body-file",
        "b"},
       "error: the argument '--template <FILE>' cannot be used with '--body-file <PATH>'"},
      {{"task", "create", "w", "--project", "P", "--title", "T", "--template-loader", "a",
        "--body-file", "b"},
       "error: the argument '--template-loader <FILE>' cannot be used with '--body-file <PATH>'"},
      {{"task", "create", "w", "--project", "P", "--title", "T", "--var", "x=1"},
       "error: the following required arguments were not provided:"},
      {{"task", "create", "w", "--project", "P", "--title", "T", "--search-path", "d",
        "--template-loader", "l"},
       "error: the following required arguments were not provided:"},
      {{"task", "render", "w:T", "--search-path", "d", "--template-loader", "l"},
       "error: the argument '--search-path <DIR>' cannot be used with '--template-loader <FILE>'"},
      {{"task", "create", "w", "--title", "T"},
       "error: the following required arguments were not provided:"},
      {{"task", "create", "w", "--project", "P", "--title", "T", "--status", "Todo"},
       "error: invalid value 'Todo' for '--status <CATEGORY>'"},
      {{"task", "render", "w:T", "--unset", "Title"},
       "error: invalid value 'Title' for '--unset <NAME>': \"Title\" is not a variable name, which "
       "matches ^[a-z][a-z0-9_]*$; next: name a variable the template declares — `veltrax template "
       "variables` lists them"},
      {{"task", "render", "w:T", "--unset", "e\xcc\x81"},
       "error: invalid value 'e\xcc\x81' for '--unset <NAME>': \"e\\u{301}\" is not a variable "
       "name, which matches ^[a-z][a-z0-9_]*$; next: name a variable the template declares — "
       "`veltrax template variables` lists them"},
      {{"task", "answers"}, "error: the following required arguments were not provided:"},
      {{"project", "graph", "w:P", "w:Q"}, "error: unexpected argument 'w:Q' found"},
      {{"project", "graph", "w:P", "--group-by", ""},
       "error: invalid value '' for '--group-by <KEY>': a metadata key is not empty; name the key "
       "whose value groups a task, for example `orchestrator.unit`"},
      {{"project", "copy", "w:P", "--no-tasks", "--member", "A", "--to", "m"},
       "error: the argument '--no-tasks' cannot be used with '--member <TASK-ID>'"},
      {{"project", "copy", "w:P", "--comments", "--no-tasks", "--to", "m"},
       "error: the argument '--comments' cannot be used with '--no-tasks'"},
      {{"project", "create", "w", "--title", "T"},
       "error: the following required arguments were not provided:"},
      {{"project", "create", "w", "--id", "P", "--title", "T", "--answers", "a"},
       "error: the following required arguments were not provided:"},
      {{"project", "create", "w", "--id", "P", "--title", "T", "--asset", "a.png"},
       "error: unexpected argument '--asset' found"},
      {{"project", "render", "w:P", "--asset", "a.png"},
       "error: unexpected argument '--asset' found"},
      {{"document", "list", "--status", "todo"}, "error: unexpected argument '--status' found"},
      {{"document", "deps"}, "error: unrecognized subcommand 'deps'"},
      {{"document", "copy", "--to", "m"},
       "error: the following required arguments were not provided:"},
      {{"document", "copy", "a:1", "--no-tasks", "--to", "m"},
       "error: unexpected argument '--no-tasks' found"},
      {{"sources", "--json"},
       "error: 'veltrax sources' requires a subcommand but one was not provided"},
      {{"sources", "fields", "gh", "--apply", "--apply"},
       "error: the argument '--apply' cannot be used multiple times"},
      {{"sources", "route", "s", "--classification", "PRIVATE"},
       "error: invalid value 'PRIVATE' for '--classification <CLASSIFICATION>'"},
      {{"sources", "route", "s", "--repository", "host/owner/name.git"},
       "error: invalid value 'host/owner/name.git' for '--repository <R>': \"host/owner/name.git\" "
       "is not a normalized repository origin; use host/owner/name without a scheme or .git "
       "suffix"},
      {{"plugin-serve"}, "error: the following required arguments were not provided:"},
      {{"plugin-serve", " linear"},
       "error: invalid value ' linear' for '<SOURCE>': no plugin of this build is called \" "
       "linear\"; it knows github-projects, in-memory, linear, local-md, subprocess"},
      {{"search"}, "error: the following required arguments were not provided:"},
      {{"search", "x", "--kind", "tasks"}, "error: invalid value 'tasks' for '--kind <KIND>'"},
      {{"search", "x", "--kind", "task", "--kind", "task"},
       "error: the argument '--kind <KIND>' cannot be used multiple times"},
      {{"cache", "clear", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"template", "variables"}, "error: the following required arguments were not provided:"},
      {{"template", "variables", "t", "--template-loader", "l"},
       "error: the argument '[FILE]' cannot be used with '--template-loader <FILE>'"},
      {{"template", "render", "--template-loader", "l", "--search-path", "d"},
       "error: the argument '--template-loader <FILE>' cannot be used with '--search-path <DIR>'"},
      {{"template", "render", "t", "--answers", ""},
       "error: a value is required for '--answers <FILE>' but none was supplied"},
      {{"template", "render", "t", "--var", "novalue"},
       "error: invalid value 'novalue' for '--var <NAME=VALUE>': that is not NAME=VALUE; next: "
       "write it as --var NAME=VALUE, for example --var title=\"Ship it\""},
  };
  // Rows that stop at the missing-arguments line do not show which argument was missing, so they
  // prove only the kind of refusal. For example, --search-path with --template-loader gives that
  // line under task create but a conflict under task render.
  for (const auto& c : cases) {
    const auto stop = parse_stop(c.args);
    // Cuts the report before its first newline. Without a newline, find returns npos and substr
    // then keeps the whole text, so a one-line report needs no special case. The full report is
    // printed on failure, because the first line alone may not explain it.
    EXPECT_EQ(stop.text.substr(0, stop.text.find('\n')), c.text) << stop.text;
    EXPECT_EQ(stop.exit_code, 2);
    // Checked in this table as well, because it reaches many verbs and kinds of mistake that the
    // whole-report table does not.
    EXPECT_FALSE(stop.to_stdout);
  }
}

TEST(Refusals, TipsFollowTheClosestWord) {
  // The contrast is between the last rows: dome is one letter away from done and gets it, while
  // doing is sent to in-progress by meaning. Differences in punctuation and case are bridged too,
  // so both in_progress and In Progress lead to in-progress. A row holds the tip line with its two
  // leading spaces, since the indentation is part of what is matched.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"search", "x", "--in", "title-or-content"}, "  tip: a similar value exists: 'title'"},
      {{"search", "x", "--kind", "projects"}, "  tip: a similar value exists: 'project'"},
      {{"task", "list", "--status", "canceled"}, "  tip: a similar value exists: 'cancelled'"},
      {{"task", "list", "--status", "in_progress"}, "  tip: a similar value exists: 'in-progress'"},
      // Words a Markdown folder takes for in-progress, whatever they are nearest to.
      {{"task", "list", "--status", "doing"}, "  tip: a similar value exists: 'in-progress'"},
      {{"task", "status", "set", "w:T-1", "In Progress"},
       "  tip: a similar value exists: 'in-progress'"},
      {{"task", "list", "--status", "dome"}, "  tip: a similar value exists: 'done'"},
  };
  for (const auto& [args, tip] : cases) {
    // Stream and exit code are left out here, as the other tables already pin them for invalid
    // values.
    const auto stop = parse_stop(args);
    // The blank lines on both sides require the tip to be a paragraph of its own and to end right
    // after the quoted word, so extra text or a second suggestion on that line would fail.
    EXPECT_NE(stop.text.find("\n\n" + tip + "\n\n"), std::string::npos) << stop.text;
  }
}

// A level that requires a verb, given nothing, shows its short help as a
// wrong invocation.
TEST(Refusals, BareVerbLevelsShowTheirHelp) {
  // Each entry is the path to a group that needs a further verb, up to two words deep; the empty
  // entry is the program itself. Only a bare path behaves this way: adding a flag, as in sources
  // --json, gives the missing-subcommand error instead. A new group of verbs needs a row here to
  // be covered.
  const std::vector<std::vector<std::string>> levels = {
      {},
      {"config"},
      {"sources"},
      {"task"},
      {"project"},
      {"document"},
      {"label"},
      {"cache"},
      {"template"},
      {"task", "comment"},
      {"task", "status"},
      {"task", "priority"},
      {"task", "content"},
      {"task", "metadata"},
      {"project", "metadata"},
      {"document", "metadata"},
  };
  for (const auto& args : levels) {
    const auto stop = parse_stop(args);
    // The page is help, but nobody asked for it, so the code is that of a refusal and the text
    // stays off standard output. A script that forgot the verb therefore sees a failure.
    EXPECT_EQ(stop.exit_code, 2);
    EXPECT_FALSE(stop.to_stdout);
    // The leading newline ties the match to the start of a line, so the same words inside a
    // sentence would not count.
    std::string usage = "\nUsage: veltrax";
    // Rebuilds the path as the page should show it: task and comment give veltrax task comment,
    // and the empty entry adds nothing.
    for (const auto& a : args) usage += " " + a;
    // The closing part, with its newline, makes the match cover the whole usage line. Without it,
    // the page of a group could pass on the usage of some longer path that begins the same way.
    EXPECT_NE(stop.text.find(usage + " [OPTIONS] <COMMAND>\n"), std::string::npos) << stop.text;
    // Separates this from the missing-subcommand report, which has the same exit code and usage
    // line and would otherwise pass the checks above.
    EXPECT_EQ(stop.text.find("error:"), std::string::npos);
  }
}

}  // namespace
}  // namespace veltrax::cli
