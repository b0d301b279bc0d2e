// The write policy's commands: how they are run, what they receive, and how
// their answers become visibilities and verdicts.
#include "veltrax-core/engine/policy.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_schema/validator.hpp"

namespace veltrax::core {
namespace {

using namespace std::chrono_literals;
using Word = WriteVerdict::Word;

// A command that prints `answer` and then ends as `end` says ("exit 1",
// "kill -TERM $$").
config::PolicyCommand answering(const std::string& answer, const std::string& end = "exit 0") {
  // The input is drained before the answer is printed. `answer` goes between single quotes in the
  // shell text, so it may hold double quotes and backslashes but no single quote, and printf '%s'
  // prints it unchanged. With a kill as `end`, the answer is already written when the shell dies,
  // which leaves an answer without an exit status.
  return {"sh", "-c", "cat >/dev/null; printf '%s' '" + answer + "'; " + end};
}

// The first field of the config is the visibility command, the second the check command; this
// helper leaves the first unset, and `inspecting_with` the second.
WritePolicy checking_with(config::PolicyCommand command) {
  return WritePolicy{config::WritePolicyConfig{std::nullopt, std::move(command)}};
}

WritePolicy inspecting_with(config::PolicyCommand command) {
  return WritePolicy{config::WritePolicyConfig{std::move(command), std::nullopt}};
}

// The field order is destination, text, paths, metadata, scope: "body" is text and "title" is
// metadata. No scope is given.
PublicWriteInput a_write() {
  return {api::RepositoryVisibility::public_, {"body"}, {}, {"title"}, std::nullopt};
}

// The word and the exit status must agree: pass counts with 0, refuse with 1 and a surface the
// store knows. An unavailable that gives its reason is taken whatever the status, even after a
// kill.
TEST(CheckCommand, AVerdictCountsOnlyWithTheExitStatusItNeeds) {
  struct Case {
    std::string answer;
    std::string end;
    WriteVerdict verdict;
  };
  const std::string no_verdict_0 =
      "the check command exited 0 without a verdict this store believes";
  const std::string no_verdict_1 =
      "the check command exited 1 without a verdict this store believes";
  const std::string stopped = "the check command was stopped without a verdict this store believes";
  const std::string rules = "the check could not decide (rules)";
  // `subject` isn't a known surface, so that refusal counts as little as one without a surface. In
  // the first repeated-member case, keeping the last value would turn a refusal with exit 0 into a
  // pass.
  const Case cases[] = {
      {R"({"verdict":"pass"})", "exit 0", {Word::pass, ""}},
      {R"({"verdict":"pass"})", "exit 1", {Word::unavailable, no_verdict_1}},
      {R"({"verdict":"pass"})", "kill -TERM $$", {Word::unavailable, stopped}},
      {R"({"verdict":"refuse","surface":"title"})",
       "exit 1",
       {Word::refuse, "it carries a term of a private repository in its title"}},
      {R"({"verdict":"refuse","surface":"title"})", "exit 0", {Word::unavailable, no_verdict_0}},
      {R"({"verdict":"refuse"})", "exit 1", {Word::unavailable, no_verdict_1}},
      {R"({"verdict":"refuse","surface":"subject"})", "exit 1", {Word::unavailable, no_verdict_1}},
      {R"({"verdict":"unavailable","reason":"rules"})", "exit 0", {Word::unavailable, rules}},
      {R"({"verdict":"unavailable","reason":"rules"})", "exit 7", {Word::unavailable, rules}},
      {R"({"verdict":"unavailable","reason":"rules"})",
       "kill -KILL $$",
       {Word::unavailable, rules}},
      {R"({"verdict":"unavailable"})", "exit 0", {Word::unavailable, no_verdict_0}},
      // Extra members are the command's business; trailing white space is
      // nothing, trailing text is no verdict.
      {R"({"verdict":"pass","detail":{"checked":3}})", "exit 0", {Word::pass, ""}},
      {"{\"verdict\":\"pass\"}\n \n", "exit 0", {Word::pass, ""}},
      {R"({"verdict":"pass"} {"verdict":"pass"})", "exit 0", {Word::unavailable, no_verdict_0}},
      {R"({"verdict":"pass"}x)", "exit 0", {Word::unavailable, no_verdict_0}},
      {"pass", "exit 0", {Word::unavailable, no_verdict_0}},
      {"", "exit 0", {Word::unavailable, no_verdict_0}},
      {R"("pass")", "exit 0", {Word::unavailable, no_verdict_0}},
      // A member named twice is no answer, wherever it is: read as a tree,
      // the last one would count.
      {R"({"verdict":"refuse","surface":"title","verdict":"pass"})",
       "exit 0",
       {Word::unavailable, no_verdict_0}},
      {R"({"verdict":"pass","detail":[{"a":1,"a":2}]})",
       "exit 0",
       {Word::unavailable, no_verdict_0}},
  };
  for (const auto& c : cases) {
    // An answer that can't be used is still a value, with the word unavailable. The error side is
    // for a command that couldn't be run, so none of these cases may reach it.
    auto verdict = check_public_write(checking_with(answering(c.answer, c.end)), a_write());
    ASSERT_TRUE(verdict.has_value()) << c.answer << " / " << c.end << ": " << verdict.error();
    EXPECT_EQ(*verdict, c.verdict) << c.answer << " / " << c.end;
  }
}

TEST(CheckCommand, WithoutOneEveryWriteIsUnavailable) {
  // The program named below doesn't exist: had it been run, the result would be a failure text and
  // not this verdict.
  const WriteVerdict unavailable{Word::unavailable, "no write_policy.check_command is configured"};
  EXPECT_EQ(check_public_write(WritePolicy{}, a_write()), unavailable);
  // A visibility command alone does not check writes.
  EXPECT_EQ(check_public_write(inspecting_with({"veltrax-no-such-program"}), a_write()),
            unavailable);
}

TEST(CheckCommand, ACommandThatCannotRunGivesItsFailureText) {
  // No verdict is made up when the program can't start: the caller gets the error side, whose text
  // names the program without its arguments.
  auto verdict =
      check_public_write(checking_with({"veltrax-no-such-program", "--check"}), a_write());
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error(),
            "the command veltrax-no-such-program could not be started: No such file or directory "
            "(os error 2)");
}

TEST(PolicyCommand, SendsCompactSortedJsonWithoutAFinalLineFeed) {
  PublicWriteInput input{api::RepositoryVisibility::public_,
                         {"line\none \"quoted\" \\ é \x01"},
                         {"docs/a b.md"},
                         {"title"},
                         std::nullopt};
  auto echoed = run_policy_command({"cat"}, public_write_input_to_json(input));
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_EQ(echoed->output,
            R"({"destination":"public","metadata":["title"],"paths":["docs/a b.md"],)"
            R"("text":["line\none \"quoted\" \\ é \u0001"]})");

  // An empty scope is sent as one; no scope is no member at all.
  input = {api::RepositoryVisibility::public_, {}, {}, {}, std::vector<std::string>{}};
  echoed = run_policy_command({"cat"}, public_write_input_to_json(input));
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_EQ(echoed->output,
            R"({"destination":"public","metadata":[],"paths":[],"scope":[],"text":[]})");
  input.scope = {"github.com/acme/secret"};
  echoed = run_policy_command({"cat"}, public_write_input_to_json(input));
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_EQ(
      echoed->output,
      R"({"destination":"public","metadata":[],"paths":[],"scope":["github.com/acme/secret"],"text":[]})");
}

TEST(PolicyCommand, RunsOnAThreadOfItsOwn) {
  // The shell's parent is this process, and on Linux the comm files under its task directory hold
  // the names of its threads, one to a line. The kernel keeps 15 characters of a thread name;
  // veltrax-policy has 14, so a name much longer would be cut short and not be found whole.
  auto threads = run_policy_command({"sh", "-c", "cat /proc/$PPID/task/*/comm"}, nlohmann::json{});
  ASSERT_TRUE(threads.has_value()) << threads.error();
  EXPECT_NE(threads->output.find("veltrax-policy\n"), std::string::npos) << threads->output;
}

// Not one variable of this process reaches a policy command, as none
// reaches a plug-in program; the program is still found on this process's
// `PATH`.
TEST(PolicyCommand, RunsWithNoVariableOfOurs) {
  ::setenv("VELTRAX_POLICY_TEST_SECRET", "hidden", 1);
  // The variable is set just for the length of the run and removed before the first ASSERT, so a
  // failing check can't leave it behind for later tests.
  auto run = run_policy_command({"sh", "-c", "cat >/dev/null; env"}, nlohmann::json::object());
  ::unsetenv("VELTRAX_POLICY_TEST_SECRET");
  ASSERT_TRUE(run.has_value()) << run.error();
  for (const std::string name : {"VELTRAX_POLICY_TEST_SECRET", "HOME=", "PATH=/"}) {
    EXPECT_EQ(run->output.find(name), std::string::npos) << run->output;
  }
}

TEST(PolicyCommand, IsHeldToItsLimits) {
  struct Case {
    config::PolicyCommand command;
    nlohmann::json input;
    std::chrono::milliseconds deadline;
    std::string failure;  // empty: it answers "ok"
  };
  // The background sleep inherits the output pipe and would hold it open for 30 seconds if just
  // the shell were stopped, so waiting for the end of the output would overrun the 1 second
  // deadline by far. head writes 2097152 bytes, twice the 1 MiB allowed.
  const Case cases[] = {
      {{"sh", "-c", "sleep 30 & sleep 30"},
       nlohmann::json::object(),
       1s,
       "the command sh did not answer within 1 second, the most a policy command is given, "
       "and was stopped"},
      {{"head", "-c", "2097152", "/dev/zero"},
       nlohmann::json::object(),
       kPolicyCommandDeadline,
       "the command head could not be read: it wrote more than 1 MiB to standard output"},
      {{"veltrax-no-such-program"},
       nlohmann::json::object(),
       kPolicyCommandDeadline,
       "the command veltrax-no-such-program could not be started: No such file or directory (os "
       "error 2)"},
      // A command that never reads its input still answers.
      {{"sh", "-c", "printf ok"},
       std::string(std::size_t{1} << 20, 'x'),
       kPolicyCommandDeadline,
       ""},
  };
  // In the last case the input is 1048576 characters plus two quotes, far more than a pipe holds
  // by default on Linux. The shell exits without reading it, so the write breaks off partway; that
  // must neither count as a failure nor end this process with SIGPIPE.
  for (const auto& c : cases) {
    auto run = run_policy_command(c.command, c.input, c.deadline);
    if (c.failure.empty()) {
      ASSERT_TRUE(run.has_value()) << run.error();
      EXPECT_EQ(run->output, "ok");
    } else {
      ASSERT_FALSE(run.has_value()) << c.command.back();
      EXPECT_EQ(run.error(), c.failure);
    }
  }
}

TEST(VisibilityCommand, AnswersTheWordOfAValidatedAnswer) {
  struct Case {
    config::PolicyCommand command;
    std::expected<api::RepositoryVisibility, std::string> answer;
  };
  // The answer must fit the schema as a whole: an unknown word, an extra member, a bare string and
  // a repeated member all get this same text. Extra members are allowed in a check verdict but not
  // here.
  const std::string refused =
      "the visibility command sh answered something the boundary schema refuses";
  // A fitting answer still needs exit 0; with exit 1 or after a kill the word is dropped and the
  // text says that the command did not answer.
  const Case cases[] = {
      {answering(R"({"visibility":"public"})"), api::RepositoryVisibility::public_},
      {answering(R"({"visibility":"private"})"), api::RepositoryVisibility::private_},
      {answering("{\"visibility\":\"unknown\"}\n"), api::RepositoryVisibility::unknown},
      {answering(R"({"visibility":"internal"})"), std::unexpected(refused)},
      {answering(R"({"visibility":"public","source":"cache"})"), std::unexpected(refused)},
      {answering(R"("public")"), std::unexpected(refused)},
      {answering(R"({"visibility":"private","visibility":"public"})"), std::unexpected(refused)},
      {answering(R"({"visibility":"public"})", "exit 1"),
       std::unexpected("the visibility command sh did not answer")},
      {answering(R"({"visibility":"public"})", "kill -TERM $$"),
       std::unexpected("the visibility command sh did not answer")},
      {{"veltrax-no-such-program"},
       std::unexpected("the command veltrax-no-such-program could not be started: No such file or "
                       "directory (os error 2)")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repository_visibility(inspecting_with(c.command), "github.com/acme/app"), c.answer)
        << c.command.back();
  }
}

TEST(VisibilityCommand, ReceivesTheRepositoryAndIsUnknownWithoutOne) {
  // The command answers public only for the repository it was asked about.
  const config::PolicyCommand command = {
      "sh", "-c",
      R"sh(test "$(cat)" = '{"repository":"github.com/acme/app"}' && printf '{"visibility":"public"}')sh"};
  // The shell compares the request it read with the expected JSON. If they differ, `test` fails,
  // printf is skipped and the command exits 1, so the result would be an error instead of public.
  EXPECT_EQ(repository_visibility(inspecting_with(command), "github.com/acme/app"),
            api::RepositoryVisibility::public_);
  // Without a visibility command the answer is the plain value unknown, not an error.
  EXPECT_EQ(repository_visibility(WritePolicy{}, "github.com/acme/app"),
            api::RepositoryVisibility::unknown);
  // A check command alone does not answer visibilities: nothing is run.
  EXPECT_EQ(
      repository_visibility(checking_with({"veltrax-no-such-program"}), "github.com/acme/app"),
      api::RepositoryVisibility::unknown);
}

// Example requests and answers of the pinned schema, with the verdict each
// should get; python3-jsonschema checks the same verdicts (the
// boundary-schema-oracle test).
struct SchemaCase {
  BoundarySchemaPart part;
  nlohmann::json instance;
  bool valid;
};

// The verdict word decides which other member is needed: refuse wants a surface, unavailable a
// reason. Each has its own list of words, so the reason "surface" is refused. check_input needs
// just its destination, and its scope may be null or a list of texts. Unlike the other three
// parts, check_output lets extra members through.
std::vector<SchemaCase> schema_cases() {
  using P = BoundarySchemaPart;
  const auto j = [](const char* text) { return nlohmann::json::parse(text); };
  return {
      {P::inspect_input, j(R"({"repository":"github.com/acme/app"})"), true},
      {P::inspect_input, j(R"({"repository":7})"), false},
      {P::inspect_input, j(R"({})"), false},
      {P::inspect_input, j(R"({"repository":"a","extra":1})"), false},
      {P::inspect_output, j(R"({"visibility":"public"})"), true},
      {P::inspect_output, j(R"({"visibility":"unknown"})"), true},
      {P::inspect_output, j(R"({"visibility":"internal"})"), false},
      {P::inspect_output, j(R"({"visibility":"private","why":"rule"})"), false},
      {P::inspect_output, j(R"(["public"])"), false},
      {P::check_input, j(R"({"destination":"public","text":[],"paths":[],"metadata":[]})"), true},
      {P::check_input, j(R"({"destination":"public"})"), true},
      {P::check_input, j(R"({"destination":"private","scope":null})"), true},
      {P::check_input, j(R"({"destination":"public","scope":["github.com/a/b"]})"), true},
      {P::check_input, j(R"({"destination":"public","scope":[1]})"), false},
      {P::check_input, j(R"({"destination":"public","text":"body"})"), false},
      {P::check_input, j(R"({"text":[]})"), false},
      {P::check_input, j(R"({"destination":"public","title":"x"})"), false},
      {P::check_output, j(R"({"verdict":"pass"})"), true},
      {P::check_output, j(R"({"verdict":"pass","extra":[1]})"), true},
      {P::check_output, j(R"({"verdict":"refuse","surface":"commit-message"})"), true},
      {P::check_output, j(R"({"verdict":"refuse"})"), false},
      {P::check_output, j(R"({"verdict":"refuse","surface":"subject"})"), false},
      {P::check_output, j(R"({"verdict":"unavailable","reason":"history"})"), true},
      {P::check_output, j(R"({"verdict":"unavailable","reason":"surface"})"), false},
      {P::check_output, j(R"({"verdict":"maybe"})"), false},
      {P::check_output, j(R"("pass")"), false},
  };
}

TEST(JsonSchemaOracle, PinnedBoundarySchema) {
  nlohmann::json written = nlohmann::json::array();
  for (const auto& c : schema_cases()) {
    // EXPECT lets the loop go on after a mismatch, so the list written below is complete. It
    // records what this validator answered, not the expected verdict, and each entry carries its
    // own schema, so another checker can judge the same pair without this program.
    const bool ours = boundary_validator(c.part).accepts(c.instance);
    EXPECT_EQ(ours, c.valid) << c.instance.dump();
    written.push_back(
        {{"schema", boundary_schema(c.part)}, {"instance", c.instance}, {"valid", ours}});
  }
  // The oracle test runs this test with a file to write our verdicts into.
  if (const char* path = std::getenv("VELTRAX_SCHEMA_VERDICTS")) {
    std::ofstream(path) << written.dump(1) << "\n";
  }
}

}  // namespace
}  // namespace veltrax::core
