/*
 * Checks how qualified ids, pins and source names given as text are split, and which failure kind
 * and message a bad one gets.
 */
#include "veltrax/driver/convert.hpp"

#include <gtest/gtest.h>

namespace veltrax::driver {
namespace {

// The ending shared by the id refusals below, kept apart so that a case lists only the part that
// differs.
constexpr std::string_view kIdNext =
    "\nnext: qualify the id with the source it belongs to — `veltrax sources list` reports the "
    "configured names.";

TEST(QualifiedIdArg, SplitsAtTheFirstColon) {
  const auto id = qualified_id_arg("work:a:b");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->source, "work");
  EXPECT_EQ(id->native, "a:b");
}

// The cases are a text with no colon, one with nothing after the colon, and one whose source name
// breaks the pattern by its capital letter.
TEST(QualifiedIdArg, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ENG-1",
       "\"ENG-1\" is not a qualified id; write it as "
       "<source>:<id>, for example work:ENG-1"},
      {"work:",
       "\"work:\" names a source but no id; write it "
       "as <source>:<id>"},
      {"Work:ENG-1",
       "source name \"Work\" is not usable; names "
       "must match ^[a-z0-9][a-z0-9-]*$ (lower-case letters, digits and hyphens, starting with "
       "a letter or digit)"},
  };
  for (const auto& [text, refusal] : cases) {
    const auto id = qualified_id_arg(text);
    ASSERT_FALSE(id.has_value()) << text;
    EXPECT_EQ(id.error().kind, "invalid-id");
    EXPECT_EQ(id.error().message, refusal + std::string(kIdNext)) << text;
    EXPECT_EQ(id.error().source, std::nullopt);
  }
}

// The version may itself hold an equals sign, so work:T-1=v=2 has version v=2.
TEST(PinArg, SplitsAtTheFirstEquals) {
  const auto pin = pin_arg("work:T-1=v=2");
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(pin->id.native, "T-1");
  EXPECT_EQ(pin->version, "v=2");

  for (const char* text : {"work:T-1", "work:T-1="}) {
    const auto refused = pin_arg(text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, "invalid-pin") << text;
  }
  // The pin splits well but its id has no source, so the failure carries the id's kind and not
  // invalid-pin.
  EXPECT_EQ(pin_arg("T-1=v1").error().kind, "invalid-id");
}

TEST(SourceNamesArg, ReportsTheFirstBadName) {
  const auto names = source_names_arg({"work", "Bad", "Worse!"});
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().kind, "invalid-source-name");
  // With position 0, rfind can match only at the start, which makes this a prefix check.
  EXPECT_EQ(names.error().message.rfind("--source Bad: source name \"Bad\"", 0), 0u)
      << names.error().message;
}

}  // namespace
}  // namespace veltrax::driver
