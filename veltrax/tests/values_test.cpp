/*
 * Pins down how the command-line value parsers treat their text: which inputs they accept, what
 * value results, and the exact wording of each refusal. Tables of cases run through a shared
 * helper that compares error messages whole, so rewording a message in a parser means changing its
 * row here too. Accepted rows prove only that parsing succeeds; separate equality checks after the
 * tables cover the parsed values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veltrax/cli/values.hpp"

namespace veltrax::cli {
namespace {

struct Case {
  std::string text;
  std::string refusal;  // empty when accepted
};

// Parse is any callable that takes the text and returns a result with has_value() and error(), so
// one helper serves parsers with different value types.
template <class Parse>
void check(Parse parse, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto got = parse(c.text);
    if (c.refusal.empty()) {
      // The ternary reads error() only when there is no value.
      EXPECT_TRUE(got.has_value()) << c.text << ": " << (got ? "" : got.error());
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which needs a refused
      // result. A failure leaves this helper at once, so later rows of the table are not run.
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.refusal) << c.text;
    }
  }
}

TEST(ValueParsers, NonzeroCount) {
  // Zero is judged by value, so "000" is refused like "0". Digits are read left to right:
  // "99999999999x" passes 4294967295 before the x is reached and reports overflow, while "12x"
  // reports the bad digit.
  check(parse_nonzero_count,
        {
            {"0", "number would be zero for non-zero type; next: give a limit of at least 1 row"},
            {"000", "number would be zero for non-zero type; next: give a limit of at least 1 row"},
            {"-1", "invalid digit found in string"},
            {" 1", "invalid digit found in string"},
            {"+", "invalid digit found in string"},
            {"-", "invalid digit found in string"},
            {"++1", "invalid digit found in string"},
            {"", "cannot parse integer from empty string"},
            {"4294967296", "number too large to fit in target type"},
            {"99999999999x", "number too large to fit in target type"},
            {"12x", "invalid digit found in string"},
            {"4294967295", ""},
        });
  EXPECT_EQ(parse_nonzero_count("+7"), 7u);
  EXPECT_EQ(parse_nonzero_count("007"), 7u);
}

TEST(ValueParsers, PageSize) {
  // Unlike the nonzero count, a minus sign is parsed here, so "-5" gets the range message. So does
  // 4294967296, one past the top; only numbers of twenty nines, beyond 64 bits, are reported as
  // too large or too small.
  check(parse_page_size, {
                             {"0", "0 is not in 1..=4294967295"},
                             {"-5", "-5 is not in 1..=4294967295"},
                             {"4294967296", "4294967296 is not in 1..=4294967295"},
                             {"ten", "invalid digit found in string"},
                             {"", "cannot parse integer from empty string"},
                             {"99999999999999999999", "number too large to fit in target type"},
                             {"-99999999999999999999", "number too small to fit in target type"},
                         });
  EXPECT_EQ(parse_page_size("+7"), 7u);
  EXPECT_EQ(parse_page_size("4294967295"), 4294967295u);
}

TEST(ValueParsers, PluginKindRepositoryAndNames) {
  const std::string kinds = "; it knows github-projects, in-memory, linear, local-md, subprocess";
  // Kinds match case-sensitively, so "Linear" is refused although "linear" is in the list.
  check(parse_builtin_plugin_kind,
        {{"Linear", "no plugin of this build is called \"Linear\"" + kinds}, {"subprocess", ""}});
  const std::string repo =
      " is not a normalized repository origin; use host/owner/name without a scheme or .git suffix";
  // At least three segments are needed, and deeper paths such as host/group/sub/name pass.
  check(parse_repository_arg, {
                                  {"host/owner", "\"host/owner\"" + repo},
                                  {"host/owner/name.git", "\"host/owner/name.git\"" + repo},
                                  {"https://host/owner/name", "\"https://host/owner/name\"" + repo},
                                  {"host/owner/na me", "\"host/owner/na me\"" + repo},
                                  {"host/./name", "\"host/./name\"" + repo},
                                  {"", "\"\"" + repo},
                                  {"host/group/sub/name", ""},
                              });
  // Letter case is kept as typed, not folded.
  EXPECT_EQ(parse_repository_arg("Host/Owner/Name")->str(), "Host/Owner/Name");
  const std::string var =
      " is not a variable name, which matches ^[a-z][a-z0-9_]*$; next: name a variable the "
      "template "
      "declares — `veltrax template variables` lists them";
  check(parse_variable_name_arg, {{"Title", "\"Title\"" + var}, {"", "\"\"" + var}, {"t_2", ""}});
}

TEST(ValueParsers, MetadataFilter) {
  const std::string expected =
      "; expected <KEY>[/<SEGMENT>...]=<VALUE>, such as "
      "orchestrator.follow-up/root_cause=stale-cache";
  const std::string empty =
      " has an empty key or segment; next: name a key, and a non-empty object key for each nested "
      "segment";
  // The text is split at "=" before the location is examined, so "novalue" fails without a
  // complaint about its key. Leading, trailing and doubled slashes each leave an empty part.
  check(parse_metadata_filter_arg,
        {
            {"novalue", "no `=`" + expected},
            {"=x", "the metadata location \"\"" + empty + expected},
            {"a/=x", "the metadata location \"a/\"" + empty + expected},
            {"a//b=x", "the metadata location \"a//b\"" + empty + expected},
        });
  // A dot does not separate segments: "a.b" is one key. An empty value is allowed.
  EXPECT_EQ(parse_metadata_filter_arg("a.b="), MetadataMatch::make("a.b", {}, ""));
  // Only the first "=" splits, so the value may contain more of them.
  EXPECT_EQ(parse_metadata_filter_arg("a=b=c"), MetadataMatch::make("a", {}, "b=c"));
  EXPECT_EQ(parse_metadata_filter_arg("a/b/c=x"), MetadataMatch::make("a", {"b", "c"}, "x"));
}

TEST(ValueParsers, VarAnswer) {
  check(parse_var_arg, {{"title",
                         "that is not NAME=VALUE; next: write it as --var NAME=VALUE, for example "
                         "--var title=\"Ship it\""},
                        {"Title=x",
                         "\"Title\" is not a variable name, which matches ^[a-z][a-z0-9_]*$; next: "
                         "name a variable the "
                         "template declares — `veltrax template variables` lists them"}});
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(parse_var_arg("title="), (VarAnswer{"title", ""}));
  EXPECT_EQ(parse_var_arg("title=a=b"), (VarAnswer{"title", "a=b"}));
}

TEST(ValueParsers, QualifiedId) {
  // A value the command line gave is blamed on no source.
  const std::string phrase;
  // For ":" the missing id is reported ahead of the equally empty source name.
  check(parse_qualified_id_arg,
        {{"work:", phrase + "\"work:\" names a source but no id; write it as <source>:<id>"},
         {":", phrase + "\":\" names a source but no id; write it as <source>:<id>"},
         {"ENG-1",
          phrase +
              "\"ENG-1\" is not a qualified id; write it as <source>:<id>, for example work:ENG-1"},
         {"Work:1",
          phrase + "source name \"Work\" is not usable; names must match ^[a-z0-9][a-z0-9-]*$ "
                   "(lower-case letters, digits and hyphens, starting with a letter or digit)"}});
  EXPECT_EQ(parse_qualified_id_arg("work:ENG-1"), (GlobalId{"work", "ENG-1"}));
  // The first colon ends the source; later ones belong to the id.
  EXPECT_EQ(parse_qualified_id_arg("work:a:b"), (GlobalId{"work", "a:b"}));
}

TEST(ValueParsers, Instant) {
  const std::string tail =
      "; expected an RFC 3339 instant with its offset, such as 2026-09-28T12:00:00Z or "
      "2026-09-28T08:00:00-04:00";
  // Text that stops before its offset is premature, not invalid. The range applies after
  // conversion to UTC: 9999-12-31T23:59:59-01:00 becomes 00:59:59 on the first day of year 10000
  // and is refused. Lower-case t and z, a space separator and a leap second of 60 are accepted.
  check(parse_instant_arg, {
                               {"2026-09-28T12:00:00", "premature end of input" + tail},
                               {"2026-09-28", "premature end of input" + tail},
                               {"2026-02-30T12:00:00Z", "input is out of range" + tail},
                               {"2026-09-28T24:00:00Z", "input is out of range" + tail},
                               {"2026-09-28T12:00:00+24:00", "input is out of range" + tail},
                               {"2026-09-28T12:00:00Zx", "trailing input" + tail},
                               {"2026-09-28X12:00:00Z", "input contains invalid characters" + tail},
                               {"2026-09-x", "premature end of input" + tail},
                               {"9999-12-31T23:59:59-01:00", "input is out of range" + tail},
                               {"9999-09-28T12:00:00Z", ""},
                               {"0001-01-01T00:00:00Z", ""},
                               {"2026-09-28t12:00:00z", ""},
                               {"2026-09-28 12:00:00.5Z", ""},
                               {"2026-12-31T23:59:60Z", ""},
                           });
  // Equality is by moment: 08:00 at four hours behind UTC is 12:00Z.
  EXPECT_EQ(parse_instant_arg("2026-09-28T08:00:00-04:00"),
            parse_instant_arg("2026-09-28T12:00:00Z"));
  // The bytes are the UTF-8 form of U+2212, the typographic minus, accepted as an offset sign. The
  // literal is split because a hex escape would otherwise swallow the digits "04".
  EXPECT_EQ(parse_instant_arg("2026-09-28T08:00:00\xE2\x88\x92"
                              "04:00"),
            parse_instant_arg("2026-09-28T12:00:00Z"));
  // Ticks are nanoseconds from the Unix epoch: 1.25 seconds gives 1250000000.
  EXPECT_EQ(parse_instant_arg("1970-01-01T00:00:01.25Z")->time_since_epoch().count(), 1250000000);
}

TEST(ValueParsers, GroupKeyAndNativeId) {
  // Emptiness is the reason for refusal here; spaces and a missing dot are fine.
  check(parse_group_key_arg, {{"",
                               "a metadata key is not empty; name the key whose value groups a "
                               "task, for example `orchestrator.unit`"},
                              {"a key", ""},
                              {"nodot", ""}});
  // Empty text is not refused and equals a default-constructed id.
  EXPECT_EQ(parse_native_id_arg(""), NativeId());
}

}  // namespace
}  // namespace veltrax::cli
