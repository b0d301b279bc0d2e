// `veltrax template variables` and `template render` run as a user runs
// them: text and JSON answers, refusals (exit 2, nothing on standard
// output), failures (exit 1), and prompts answered at a real terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/sha256.hpp"
#include "tests/support/terminal_session.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

// The three variables are the three ways a value may be left out: a string default, an empty list
// default, and `required: false` with no default. Answering nothing gives "Hello World!", since an
// unset `extra` renders as nothing. The text ends right after `{{ extra }}` with no newline, and
// the render test depends on that.
constexpr std::string_view kGreeting = R"(---
veltrax_template: 1
description: A greeting
variables:
  name:
    description: Who to greet
    default: World
  tags:
    description: Labels
    type: list
    default: []
  extra:
    description: A closing line
    type: text
    required: false
---
Hello {{ name }}!{{ extra }})";

// Neither variable has a default or `required: false`, so both must be answered. The body ends in
// a newline here, so the answers a and b render as "a b\n".
constexpr std::string_view kTwoRequired = R"(---
veltrax_template: 1
variables:
  first:
    description: The first
  second:
    description: The second
---
{{ first }} {{ second }}
)";

// The entry asks `kind`; answering it names a second template, whose own
// variable is asked in a second round.
constexpr std::string_view kReport = R"(---
veltrax_template: 1
variables:
  kind:
    description: Which part to add
    required: false
  count:
    description: How many
    type: integer
  tags:
    description: Labels
    type: list
---
{{ count }} {{ tags|join(',') }}
{% if kind %}{% include kind ~ '.md' %}{% endif %})";

// `steps` is declared here and not in the entry, so it becomes known once `kind` is answered "bug"
// and `kind ~ '.md'` gives bug.md. The file must therefore be written under that name.
constexpr std::string_view kBugPart = R"(---
veltrax_template: 1
variables:
  steps:
    description: How to make it happen
    type: text
---
steps: {{ steps }})";

// Puts a template in the sandbox's `templates` folder and returns its path for the command line. A
// name used twice in one sandbox overwrites the earlier file.
std::string write_template(const Sandbox& sandbox, const std::string& name, std::string_view text) {
  const auto path = sandbox.work() / "templates" / name;
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps the bytes on disk equal to those single_file_digest hashes. The stream is a
  // temporary, so it is flushed and closed by the end of this statement, before a command reads
  // the file.
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// The digest of a chain of one file.
std::string single_file_digest(std::string_view name, std::string_view text) {
  // The hashed bytes are name, NUL, text, NUL, so "plain.md" is hashed as plain.md\0...\0. The
  // name is the bare file name, not the sandbox path, which keeps the digest the same wherever the
  // sandbox lies. The NUL is appended as a char because appending the literal "\0" would add
  // nothing.
  std::string hashed(name);
  hashed += '\0';
  hashed += text;
  hashed += '\0';
  return "sha256:" + platform::sha256_hex(hashed);
}

// Asks for the same template in both forms, so the table and the JSON have to agree on digest,
// types and defaults. Both list the variables in the order of the front matter: name, tags, extra.
TEST(E2eTemplate, VariablesInTextAndJson) {
  Sandbox sandbox;
  const std::string greeting = write_template(sandbox, "greeting.md", kGreeting);
  const std::string digest = single_file_digest("greeting.md", kGreeting);

  const auto text = sandbox.run({"template", "variables", greeting});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  // The whole output is compared, so column padding counts: each column is as wide as its longest
  // cell plus two spaces. "extra" has five letters, so "name" is followed by three spaces.
  EXPECT_EQ(text.out,
            "template:  greeting.md\n"
            "digest:    " +
                digest +
                "\n"
                "\n"
                "name   string        default \"World\"  greeting.md  Who to greet\n"
                "tags   list<string>  default []       greeting.md  Labels\n"
                "extra  text          optional         greeting.md  A closing line\n");
  EXPECT_EQ(text.err, "");

  const auto json = sandbox.run({"template", "variables", greeting, "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  // `extra` carries no "default" key at all, while `tags` carries an empty list; that is how a
  // reader tells "no default" from "an empty default". "items" appears for the list type alone.
  // The raw string is broken off once to insert the digest.
  EXPECT_EQ(json.out, R"({
  "template": "greeting.md",
  "digest": ")" + digest + R"(",
  "variables": [
    {
      "name": "name",
      "description": "Who to greet",
      "type": "string",
      "required": false,
      "default": "World",
      "declared_in": "greeting.md"
    },
    {
      "name": "tags",
      "description": "Labels",
      "type": "list",
      "items": "string",
      "required": false,
      "default": [],
      "declared_in": "greeting.md"
    },
    {
      "name": "extra",
      "description": "A closing line",
      "type": "text",
      "required": false,
      "declared_in": "greeting.md"
    }
  ]
}
)");

  // A file without front matter is still a template: it has a digest and exits 0, and a sentence
  // takes the place of the table.
  const std::string plain = write_template(sandbox, "plain.md", "no front matter\n");
  const auto none = sandbox.run({"template", "variables", plain});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "template:  plain.md\ndigest:    " +
                          single_file_digest("plain.md", "no front matter\n") +
                          "\n\n(it declares no variables)\n");
}

TEST(E2eTemplate, RenderPrintsTheBodyAloneOrTheReport) {
  Sandbox sandbox;
  const std::string greeting = write_template(sandbox, "greeting.md", kGreeting);

  // No newline is added after the body.
  const auto text = sandbox.run({"template", "render", greeting, "--no-interactive"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "Hello World!");
  EXPECT_EQ(text.err, "");

  // `--json` stands before the subcommand here and after it in the test above; both places are
  // accepted.
  const auto json = sandbox.run(
      {"--json", "template", "render", greeting, "--no-interactive", "--var", "name=Ada"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  // The answers come sorted by name, not in the order declared, and include the variables nobody
  // answered: `extra` as null and `tags` with its default.
  EXPECT_EQ(json.out, R"({
  "body": "Hello Ada!",
  "digest": ")" + single_file_digest("greeting.md", kGreeting) +
                          R"(",
  "answers": {
    "extra": null,
    "name": "Ada",
    "tags": []
  }
}
)");

  // `interactive: false` in configuration serves as --no-interactive, and
  // the later of two --var wins over the answers file.
  sandbox.write_config("interactive: false\n");
  // `name` is set three times (File, One, Two) and Two is used; `extra` is set just here, so the
  // file's value survives beside the --var answers. The inner quotes keep the leading space that
  // the expected output shows.
  std::ofstream(sandbox.work() / "answers.yaml") << "name: File\nextra: \" (from file)\"\n";
  const auto answered = sandbox.run({"template", "render", greeting, "--answers", "answers.yaml",
                                     "--var", "name=One", "--var", "name=Two"});
  EXPECT_EQ(answered.exit_code, 0) << answered.err;
  EXPECT_EQ(answered.out, "Hello Two! (from file)");
}

TEST(E2eTemplate, AnswerRefusalsExitTwoAndPrintNothing) {
  Sandbox sandbox;
  const std::string greeting = write_template(sandbox, "greeting.md", kGreeting);
  const std::string two = write_template(sandbox, "two.md", kTwoRequired);
  // `name` is declared and `stray` is not, so the refusal must name `stray` alone. The second file
  // is valid YAML with a sequence at its top level, so what is refused is its shape and not its
  // syntax.
  std::ofstream(sandbox.work() / "stray.yaml") << "name: Ada\nstray: 1\n";
  std::ofstream(sandbox.work() / "list.yaml") << "- a\n";

  // `err` is the whole of standard error, including the "next:" advice, so rewording a message
  // means changing it here too.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The second case passes --json and still expects empty standard output: a refusal with exit 2
  // prints no failure object, unlike the exit 1 failures further down. In `tags=7` the value is
  // read as YAML, which is why the message speaks of the number 7. The two cases for two.md differ
  // in --no-interactive alone, and so in whether the message is about required variables or about
  // having nobody to ask.
  const std::vector<Case> cases = {
      {{"template", "render", greeting, "--no-interactive", "--answers", "stray.yaml"},
       "veltrax: an answer names no variable the template declares: stray\nnext: remove that "
       "answer, or declare it in the template's front matter — `veltrax template variables` "
       "lists what it declares.\n"},
      {{"--json", "template", "render", greeting, "--answers", "list.yaml"},
       "veltrax: --answers list.yaml: the answers document is refused: its top level is not a "
       "mapping from variable name to value\nnext: write the answers as a YAML mapping from "
       "variable name to value.\n"},
      {{"template", "render", greeting, "--answers", "missing.yaml"},
       "veltrax: --answers missing.yaml: could not read it: No such file or directory\nnext: "
       "name a readable UTF-8 YAML file, or `-` for standard input.\n"},
      {{"template", "render", greeting, "--no-interactive", "--var", "tags=7"},
       "veltrax: the answer to \"tags\" is not a list: expected a list, got the number 7\nnext: "
       "give tags a value of type list.\n"},
      {{"template", "render", two, "--no-interactive"},
       "veltrax: required variables are unanswered: first, second\nnext: answer each with --var "
       "NAME=VALUE or in an answers file (--answers FILE), or run interactively to be asked.\n"},
      {{"template", "render", two},
       "veltrax: template two.md: variables are unanswered (first, second) and standard input is "
       "not a terminal, so there is nobody to ask\nnext: answer them with --var NAME=VALUE or an "
       "answers file (--answers FILE), and pass --no-interactive (or set `interactive: false`) "
       "so a variable with a default takes it instead of being asked for.\n"},
      {{"template", "render", "--template-loader", "-", "--answers", "-"},
       "veltrax: --answers - and --template-loader - both read standard input, which holds one "
       "document\nnext: pass one of them as a file.\n"},
  };
  for (const Case& c : cases) {
    // The piped text would be a valid answer to `first`, yet both two.md cases still report
    // `first` as unanswered. So standard input is not taken as answers unless `--answers -` asks
    // for it.
    const auto run = sandbox.run_with_input(c.args, "first: piped\n");
    EXPECT_EQ(run.exit_code, 2) << c.args.back() << "\n" << run.err;
    EXPECT_EQ(run.out, "") << c.args.back();
    EXPECT_EQ(run.err, c.err);
  }
}

// Covers a loader document with the right digest, with none, with a wrong one, and with a field of
// the wrong type.
TEST(E2eTemplate, LoaderDocumentsOnStandardInputAndTheirDigest) {
  Sandbox sandbox;
  const std::string dir = (sandbox.work() / "templates").string();
  write_template(sandbox, "two.md", kTwoRequired);
  const std::string digest = single_file_digest("two.md", kTwoRequired);
  // The JSON object is left open on purpose. Each use closes it, either with "}" or with a digest
  // member followed by "}", so the cases differ in the digest and nothing else.
  const std::string loader =
      R"({"reference": "team/two", "entry": "two.md", "search_path": [")" + dir + "\"]";

  // From standard input, with the answers from a file.
  std::ofstream(sandbox.work() / "answers.yaml") << "first: a\nsecond: b\n";
  // The stated digest equals the computed one, so the render goes ahead. The loader takes up
  // standard input here, so the answers have to come from a file.
  const auto piped = sandbox.run_with_input(
      {"template", "render", "--template-loader", "-", "--answers", "answers.yaml"},
      loader + R"(, "digest": ")" + digest + "\"}");
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, "a b\n");

  // Still interactive: the loader used standard input, so nobody can answer.
  const auto unanswered = sandbox.run_with_input(
      {"template", "render", "--template-loader", "-", "--var", "first=a"}, loader + "}");
  EXPECT_EQ(unanswered.exit_code, 2);
  EXPECT_EQ(unanswered.out, "");
  // With one variable left the message turns to the singular, "a variable is unanswered (second)",
  // where the refusal test above has the plural. Its first line is enough here, as the advice is
  // checked there.
  EXPECT_TRUE(unanswered.err.starts_with(
      "veltrax: template two.md: a variable is unanswered (second) and standard input is not a "
      "terminal, so there is nobody to ask\n"))
      << unanswered.err;

  // This has the right form, "sha256:" and 64 hex digits, so the failure comes from comparing
  // digests and not from reading the document.
  const std::string wrong = "sha256:" + std::string(64, '0');
  std::ofstream(sandbox.work() / "wrong.json") << loader << R"(, "digest": ")" << wrong << "\"}";
  const auto mismatch = sandbox.run({"--json", "template", "render", "--template-loader",
                                     "wrong.json", "--var", "first=a", "--var", "second=b"});
  // Holds a real newline before "next:", as standard error prints it. The JSON below needs that
  // newline escaped, so the text is spelled out again there in a raw string, where \n stays two
  // characters. Change both together.
  const std::string message =
      "the template loader document states the digest " + wrong +
      ", and the chain it names computes " + digest +
      "\nnext: state the digest of the chain the document names — `veltrax template variables "
      "--template-loader` reports it — or leave `digest` out.";
  // A wrong digest is a failure (exit 1), not an answer refusal (exit 2). With --json the failure
  // object goes to standard output, while the plain message still goes to standard error.
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_EQ(mismatch.err, "veltrax: " + message + "\n");
  EXPECT_EQ(
      mismatch.out,
      R"({
  "failure": {
    "class": "refused",
    "kind": "template-loader-digest",
    "source": null,
    "message": ")" +
          std::string("the template loader document states the digest ") + wrong +
          ", and the chain it names computes " + digest +
          R"(\nnext: state the digest of the chain the document names — `veltrax template variables --template-loader` reports it — or leave `digest` out.",
    "retry_after_seconds": null
  }
}
)");

  // The digest the message points to is the one `template variables` gives.
  const auto reported =
      sandbox.run({"template", "variables", "--template-loader", "wrong.json", "--json"});
  // `template variables` checks a stated digest as well, so it fails on the same document. To
  // learn the right digest the member has to be left out, as the next run does.
  EXPECT_EQ(reported.exit_code, 1);
  const auto fixed = sandbox.run_with_input(
      {"template", "variables", "--template-loader", "-", "--json"}, loader + "}");
  EXPECT_EQ(fixed.exit_code, 0) << fixed.err;
  EXPECT_NE(fixed.out.find("\"digest\": \"" + digest + "\""), std::string::npos) << fixed.out;

  // `reference` is acceptable, so the refusal can name just `entry`, which is a number where a
  // string is needed.
  std::ofstream(sandbox.work() / "malformed.json") << R"({"reference": "r", "entry": 3})";
  const auto malformed =
      sandbox.run({"template", "variables", "--template-loader", "malformed.json"});
  EXPECT_EQ(malformed.exit_code, 1);
  EXPECT_EQ(malformed.err,
            "veltrax: --template-loader malformed.json: the template loader document is refused: "
            "`entry` is not a string\nnext: supply a JSON object with a non-empty string "
            "`reference`, a non-empty string `entry`, an optional `search_path` of absolute "
            "directories, optional `templates` of {\"name\", \"source\"} string pairs and an "
            "optional string `digest`.\n");
}

// On Linux each write to /dev/full fails with "No space left on device". The template itself is
// good, so the failure can come from writing the output alone, and the message says which output
// was lost.
TEST(E2eTemplate, WritingTheAnswerFailsWithKindWrite) {
  Sandbox sandbox;
  const std::string greeting = write_template(sandbox, "greeting.md", kGreeting);
  const auto rendered =
      sandbox.run_with_stdout("/dev/full", {"template", "render", greeting, "--no-interactive"});
  EXPECT_EQ(rendered.exit_code, 1);
  EXPECT_EQ(rendered.err,
            "veltrax: could not write the rendered template: No space left on device\n");
  const auto listed = sandbox.run_with_stdout("/dev/full", {"template", "variables", greeting});
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_EQ(listed.err,
            "veltrax: could not write the template's variables: No space left on device\n");
}

// What the README's "Task templates" section shows of the example chain.
TEST(E2eTemplate, ExampleChainAnswersAsTheReadmeShows) {
  // Reads the examples from the source tree, not from the sandbox. The digest below is a literal,
  // so an edit to bug.md or steps.md changes it, and the test and the README then need the new
  // value.
  Sandbox sandbox;
  const std::string dir = std::string(VELTRAX_SOURCE_DIR) + "/examples/templates";
  const auto variables =
      sandbox.run({"template", "variables", dir + "/bug.md", "--search-path", dir});
  EXPECT_EQ(variables.exit_code, 0) << variables.err;
  EXPECT_EQ(variables.out,
            "template:  bug.md\n"
            "digest:    sha256:18d41fec71092b6fd5a775a3fe2ee63ac3752e9a85d1cba0fee567733a33ea65\n"
            "\n"
            "title     string        required    bug.md    One line saying what is wrong\n"
            "severity  integer       default 3   bug.md    1 (blocker) to 4 (trivial)\n"
            "steps     list<string>  default []  steps.md  How to make it happen, one step per "
            "entry\n");

  // `severity` is not answered and takes its default, which gives "Severity 3: minor.". The value
  // of `steps` is read as a YAML flow list, so the comma splits it into two entries, numbered 1
  // and 2 in the output.
  const auto rendered = sandbox.run(
      {"template", "render", dir + "/bug.md", "--search-path", dir, "--no-interactive", "--var",
       "title=Saving a report loses its title", "--var", "steps=[open a report, save it]"});
  EXPECT_EQ(rendered.exit_code, 0) << rendered.err;
  EXPECT_EQ(rendered.out,
            "# Saving a report loses its title\n\nSeverity 3: minor.\n\n## Steps to "
            "reproduce\n\n1. open a report\n2. save it\n");
}

// ---- At a terminal ---------------------------------------------------------------

testing::TerminalSession start_at_terminal(const Sandbox& sandbox,
                                           const std::vector<std::string>& args) {
  // The program's path has to come first, as argv[0]. The sandbox's environment and working folder
  // are handed over too, so a session sees the same files and configuration as a plain run would.
  std::vector<std::string> argv{VELTRAX_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::TerminalSession(argv, sandbox.environment(), sandbox.work());
}

// Follows one conversation to its end. Each expect returns what the terminal showed since the last
// one, up to and including the awaited text, so comparing it also proves that nothing else was
// printed in between.
TEST(E2eTemplateTerminal, AsksRoundAfterRoundAndAsksAgainAfterARefusal) {
  Sandbox sandbox;
  const std::string report = write_template(sandbox, "report.md", kReport);
  // bug.md lies in the folder given as --search-path, where the include in report.md looks for it.
  // It is not named on the command line.
  write_template(sandbox, "bug.md", kBugPart);
  const std::string dir = (sandbox.work() / "templates").string();
  auto session = start_at_terminal(sandbox, {"template", "render", report, "--search-path", dir});

  // The heading reads "kind (string", so the awaited "kind: " matches the prompt itself and not
  // the heading above it.
  EXPECT_EQ(session.expect("kind: "),
            "report.md asks for 3 variables.\n\n"
            "kind (string, optional; empty leaves it none): Which part to add\n"
            "kind: ");
  session.send("bug\n");
  // The answer "bug" already brings in bug.md, but its variable is not asked yet: the first round
  // goes on through `count` and `tags`.
  EXPECT_EQ(session.expect("count: "), "\ncount (integer, required): How many\ncount: ");
  session.send("many\n");
  // After a refused value the error and the short prompt appear, without the heading, and the
  // answers given so far are kept.
  EXPECT_EQ(session.expect("count: "),
            "error: not integer: expected an integer, got the string \"many\"\ncount: ");
  session.send("2\n");
  EXPECT_EQ(session.expect("only `.`:\n"),
            "\ntags (list of string, required): Labels\n"
            "  Enter it as YAML over as many lines as it takes, then a line holding only `.`:\n");
  // The line holding only `.` ends the entry and is not part of it, so the YAML read is the list
  // of a and b, which the template joins as "a,b".
  session.send("- a\n- b\n.\n");
  // The second round counts the new variable alone: "1 variable", in the singular. What was
  // answered in the first round is not asked again.
  EXPECT_EQ(session.expect("only `.`:\n"),
            "report.md asks for 1 variable.\n\n"
            "steps (text, required): How to make it happen\n"
            "  Enter it as text over as many lines as it takes, then a line holding only `.`:\n");
  // The second line is a space and a dot, so it does not end the entry and stays in the text. The
  // value is "open it\n .", without the newline before the closing dot.
  session.send("open it\n .\n.\n");
  const auto end = session.finish();
  EXPECT_EQ(end.exit_code, 0) << end.terminal_rest;
  // The rendered text arrives on standard output, apart from the terminal, where the prompts went.
  // Redirecting the output of an interactive run therefore gives a clean body.
  EXPECT_EQ(end.out, "2 a,b\nsteps: open it\n .");
  EXPECT_EQ(end.terminal_rest, "");
}

TEST(E2eTemplateTerminal, EndOfInputStopsThePrompt) {
  Sandbox sandbox;
  const std::string two = write_template(sandbox, "two.md", kTwoRequired);
  auto session = start_at_terminal(sandbox, {"--json", "template", "render", two});
  // The returned text is not compared here. The call waits for the prompt, so that the answer is
  // typed to a question already asked.
  session.expect("first: ");
  session.send("a\n");
  session.expect("second: ");
  // `first` is answered by now, so this shows that one missing answer is enough to stop the run.
  session.send_end_of_input();
  const auto end = session.finish();
  EXPECT_EQ(end.exit_code, 1);
  // The message shows on the terminal, while the failure object that --json asks for goes to
  // standard output, where its kind is checked.
  EXPECT_EQ(end.terminal_rest,
            "veltrax: the prompt for two.md's variables stopped: end of input\nnext: run it "
            "again and answer every prompt, or pass the answers with --var or --answers and "
            "--no-interactive.\n");
  EXPECT_NE(end.out.find("\"kind\": \"template-prompt\""), std::string::npos) << end.out;
}

TEST(E2eTemplateTerminal, ABodyReadFromTheTerminalSaysHowItEnds) {
  Sandbox sandbox;
  // A local source is needed because the commands below really create a task and a comment. Its
  // files t1.md and p.md are what `md:t1` and `--project p` refer to.
  sandbox.write_config("sources:\n  md:\n    plugin: local-md\n    config: {root: notes}\n");
  for (const char* folder : {"notes/tasks", "notes/projects", "notes/documents"}) {
    std::filesystem::create_directories(sandbox.work() / folder);
  }
  std::ofstream(sandbox.work() / "notes/tasks/t1.md") << "---\ntitle: One\n---\n";
  std::ofstream(sandbox.work() / "notes/projects/p.md") << "---\ntitle: P\n---\n";
  // Neither command is given a body, so both read it from standard input. The notes differ in what
  // they call it: "the body" and "the comment body".
  const struct {
    std::vector<std::string> args;
    std::string note;
  } cases[] = {
      {{"task", "create", "md", "--project", "p", "--title", "Two"},
       "veltrax: reading the body from the terminal until end of input (Ctrl-D at the start of a "
       "line)\n"},
      {{"task", "comment", "add", "md:t1"},
       "veltrax: reading the comment body from the terminal until end of input (Ctrl-D at the "
       "start of a line)\n"},
  };
  for (const auto& c : cases) {
    auto session = start_at_terminal(sandbox, c.args);
    // Comparing the returned text with the note itself proves that nothing was printed before it.
    EXPECT_EQ(session.expect(c.note), c.note);
    session.send("Typed at the terminal.\n");
    // End of input is sent after a complete line. A terminal takes Ctrl-D as the end just at the
    // start of a line, which is what the note tells the user.
    session.send_end_of_input();
    const auto end = session.finish();
    EXPECT_EQ(end.exit_code, 0) << end.terminal_rest;
  }
  // Standard input that is not a terminal gets no note.
  const auto piped = sandbox.run_with_input({"task", "comment", "add", "md:t1"}, "From a pipe.\n");
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
}

}  // namespace
}  // namespace veltrax::e2e
