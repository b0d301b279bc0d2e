/*
 * Checks the command-line parser from argument list to matches, error text and help page, and the
 * word similarity scores. The parser and help tests use the command tree that fixture builds, and
 * the parse tests reach it through run. Refusals and short help are compared as whole texts, so a
 * changed argument in fixture shows up in usage lines across several tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cli/help.hpp"
#include "platform/cli/jaro.hpp"
#include "platform/cli/parser.hpp"

namespace veltrax::platform::cli {
namespace {

// A small program: a global flag, a verb with a positional that takes
// hyphen values, a delimited option, a default and a required group.
Command fixture() {
  Command top;
  top.name = "prog";
  top.version = "1.2.3";
  top.about = "A test program";
  top.subcommand_required = true;
  top.arg(Arg::flag("loud", "Speak up").global_arg());
  top.arg(Arg::option("tag", "T", "Tags").repeatable().delimiter(',').global_arg());

  Command run;
  run.name = "run";
  run.about = "Run it";
  run.arg(Arg::positional("target", "TARGET", "What to run").required_arg());
  run.arg(Arg::positional("value", "VALUE", "A value").hyphen_values());
  run.arg(Arg::option("mode", "MODE", "How")
              .parsed_by(ValueParser::of_words({{"fast", "Quickly"}, {"slow", "Carefully"}}))
              .default_to("fast"));
  run.arg(Arg::option("file", "FILE", "A file").parsed_by(ValueParser::path()));
  run.arg(Arg::option("url", "URL", "A url"));
  // Exactly one of file and url must be given: Refusals expects an error for neither and for both.
  run.group({"source", {"file", "url"}, true, false});
  top.subcommand(std::move(run));
  return top;
}

std::expected<Matches, Stop> run(std::vector<std::string> args) {
  // Built on the first call and kept const, so one test's parse cannot alter what the next one
  // sees; args start after the program name.
  static const Command cmd = fixture();
  return parse(cmd, args);
}

TEST(CliParser, MatchesValuesDefaultsAndGlobals) {
  // The positional that allows hyphen values takes -3; --loud after run still shows at the top
  // level, being global; "c,,d" splits into three, the middle one empty.
  auto m = run({"--tag", "a,b", "run", "x", "-3", "--file", "f", "--loud", "--tag", "c,,d"});
  ASSERT_TRUE(m.has_value()) << m.error().text;
  EXPECT_EQ(m->subcommand_name, "run");
  MatchReader top(*m);
  EXPECT_TRUE(top.flag("loud"));
  // A repeatable global keeps the occurrences of every level, in order.
  EXPECT_EQ(top.list<std::string>("tag"), (std::vector<std::string>{"a", "b", "c", "", "d"}));
  MatchReader sub(*m->subcommand);
  EXPECT_EQ(sub.required<std::string>("target"), "x");
  EXPECT_EQ(sub.required<std::string>("value"), "-3");
  // No --mode was given, so the default "fast" applies; it reads back as 0, its place in the word
  // list, not as text.
  EXPECT_EQ(sub.required<std::size_t>("mode"), 0u);
  EXPECT_FALSE(top.failure().has_value());
  EXPECT_THROW(sub.required<int>("target"), std::logic_error);
}

TEST(CliParser, DoubleDashEndsOptions) {
  // After the bare -- the name of a known flag is plain text and fills TARGET; --url satisfies the
  // group.
  auto m = run({"run", "--url", "u", "--", "--loud"});
  ASSERT_TRUE(m.has_value()) << m.error().text;
  MatchReader sub(*m->subcommand);
  EXPECT_EQ(sub.required<std::string>("target"), "--loud");
}

TEST(CliParser, Refusals) {
  // An unknown argument is reported ahead of the missing target and group. The usage line follows
  // the case: a near miss shows the suggested --mode, an unknown word shows [OPTIONS], and a
  // missing value shows no usage. An empty path counts as no value, and --mode does not swallow
  // the --url after it.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"run", "x"},
       "error: the following required arguments were not provided:\n  <--file <FILE>|--url "
       "<URL>>\n\n"
       "Usage: prog run <--file <FILE>|--url <URL>> <TARGET> [VALUE]\n\n"
       "For more information, try '--help'.\n"},
      {{"run", "x", "--file", "a", "--url", "b"},
       "error: the argument '--file <FILE>' cannot be used with '--url <URL>'\n\n"
       "Usage: prog run <--file <FILE>|--url <URL>> <TARGET> [VALUE]\n\n"
       "For more information, try '--help'.\n"},
      {{"--loud=yes", "run"},
       "error: unexpected value 'yes' for '--loud' found; no more were expected\n\n"
       "Usage: prog --loud <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
      {{"run", "--mdoe", "slow"},
       "error: unexpected argument '--mdoe' found\n\n"
       "  tip: a similar argument exists: '--mode'\n\n"
       "Usage: prog run --mode <MODE> <--file <FILE>|--url <URL>> <TARGET> [VALUE]\n\n"
       "For more information, try '--help'.\n"},
      {{"run", "--zzz"},
       "error: unexpected argument '--zzz' found\n\n"
       "  tip: to pass '--zzz' as a value, use '-- --zzz'\n\n"
       "Usage: prog run [OPTIONS] <--file <FILE>|--url <URL>> <TARGET> [VALUE]\n\n"
       "For more information, try '--help'.\n"},
      {{"run", "x", "--file", ""},
       "error: a value is required for '--file <FILE>' but none was supplied\n\n"
       "For more information, try '--help'.\n"},
      {{"run", "x", "--mode", "--url", "u"},
       "error: a value is required for '--mode <MODE>' but none was supplied\n"
       "  [possible values: fast, slow]\n\n"
       "For more information, try '--help'.\n"},
  };
  for (const auto& [args, text] : cases) {
    auto m = run(args);
    ASSERT_FALSE(m.has_value()) << args.back();
    EXPECT_EQ(m.error().text, text);
    EXPECT_EQ(m.error().exit_code, 2);
    EXPECT_FALSE(m.error().to_stdout);
  }
}

TEST(CliParser, HelpLayout) {
  const Command cmd = fixture();
  const Command* path[] = {&cmd, &cmd.subcommands.front()};
  EXPECT_EQ(render_help(path, false),
            "Run it\n\n"
            "Usage: prog run [OPTIONS] <--file <FILE>|--url <URL>> <TARGET> [VALUE]\n\n"
            "Arguments:\n"
            "  <TARGET>  What to run\n"
            "  [VALUE]   A value\n\n"
            "Options:\n"
            "      --mode <MODE>  How [default: fast] [possible values: fast, slow]\n"
            "      --file <FILE>  A file\n"
            "      --url <URL>    A url\n"
            "      --loud         Speak up\n"
            "      --tag <T>      Tags\n"
            "  -h, --help         Print help (see more with '--help')\n");
  const std::string long_help = render_help(path, true);
  // The line between How and the default holds ten spaces of indent, while the one after the
  // default is empty.
  EXPECT_NE(
      long_help.find(
          "      --mode <MODE>\n          How\n          \n          [default: fast]\n\n"
          "          Possible values:\n          - fast: Quickly\n          - slow: Carefully\n\n"),
      std::string::npos)
      << long_help;
}

TEST(Jaro, ScoresAndSuggestions) {
  EXPECT_DOUBLE_EQ(jaro("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro("abc", ""), 0.0);
  // All 6 letters match with one swap: (6/6 + 6/6 + 5/6) / 3 = 0.944444. Below, 4 letters match,
  // the two x being too far apart: (4/5 + 4/8 + 4/4) / 3 = 0.766667.
  EXPECT_NEAR(jaro("martha", "marhta"), 0.944444, 1e-6);
  EXPECT_NEAR(jaro("dixon", "dicksonx"), 0.766667, 1e-6);
  // Case counts: JSON shares no letter with either word and gets no suggestion, while Json matches
  // three of the four in json.
  EXPECT_FALSE(closest_word("JSON", {"text", "json"}).has_value());
  EXPECT_EQ(closest_word("Json", {"mermaid", "json"}), "json");
  // Of two equal scores the later word wins.
  EXPECT_EQ(closest_word("ab", {"abx", "aby"}), "aby");
}

}  // namespace
}  // namespace veltrax::platform::cli
