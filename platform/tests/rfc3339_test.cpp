/*
 * Checks the parsing and formatting of RFC 3339 and RFC 2822 date-times. Expected instants come
 * from a helper that counts from the Unix epoch, or from RFC 3339 text where they lie outside what
 * that helper can hold. Parsing yields either a Timestamp or an error text, and both outcomes are
 * compared. Several accepted texts are also formatted again, so parser and formatter are held to
 * the same spelling.
 */
#include "platform/rfc3339.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace veltrax::platform {
namespace {

using std::chrono::nanoseconds;

// The sum is made in 64-bit nanoseconds, so it only suits instants from 1677 to 2262. The nanos
// count forward even before the epoch: at(-1, 500'000'000) is half a second before 1970.
Timestamp at(std::int64_t seconds, std::int64_t nanos = 0) {
  return Timestamp(nanoseconds(seconds * 1'000'000'000 + nanos));
}

// A fraction is written in groups of three digits and trailing groups of zeros are dropped: 120 ms
// gives .120, 123,000 ns gives .000123, and 1 ns needs all nine digits.
TEST(Rfc3339, FormatsWithTheFewestFractionDigits) {
  const std::pair<Timestamp, std::string> cases[] = {
      {at(1714564800), "2024-05-01T12:00:00Z"},
      {at(1714564800, 120'000'000), "2024-05-01T12:00:00.120Z"},
      {at(1714564800, 123'000), "2024-05-01T12:00:00.000123Z"},
      {at(1714564800, 1), "2024-05-01T12:00:00.000000001Z"},
      {at(-1, 500'000'000), "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(format_rfc3339(t), text);
    EXPECT_EQ(parse_rfc3339(text), t) << text;
  }
}

// The offset is subtracted to reach UTC: 14:30 at +02:30 is 12:00, and so is 09:00 at -03:00.
TEST(Rfc3339, ReadsOffsetsAsUtc) {
  EXPECT_EQ(parse_rfc3339("2024-05-01T14:30:00+02:30"), at(1714564800));
  EXPECT_EQ(parse_rfc3339("2024-05-01t12:00:00z"), at(1714564800));
  EXPECT_EQ(parse_rfc3339("2024-05-01 09:00:00.5-03:00"), at(1714564800, 500'000'000));
  EXPECT_EQ(parse_rfc3339("2024-05-01T12:00:00.1234567891Z"), at(1714564800, 123'456'789));
  EXPECT_EQ(parse_rfc3339("2024-05-01T08:00:00\u22124:00"),
            std::unexpected(std::string("input contains invalid characters")));
  EXPECT_EQ(parse_rfc3339("2024-05-01T08:00:00\u221204:00"), at(1714564800));
  // Second 60 is accepted and counts as the start of the next minute.
  EXPECT_EQ(parse_rfc3339("2024-05-01T11:59:60Z"), at(1714564800));
}

TEST(Rfc3339, EveryYearFromZeroToNineThousandNineHundredNinetyNineReadsAndWritesBack) {
  // Two entries lie one nanosecond outside a signed 64-bit nanosecond count, below it in 1677 and
  // above it in 2262. Keep the list ascending, because each instant must compare greater than the
  // one before.
  const std::string texts[] = {
      "0000-01-01T00:00:00Z",           "0001-01-01T00:00:00Z",
      "1600-02-29T12:34:56.789Z",       "1677-09-21T00:12:43.145224191Z",
      "2262-04-11T23:47:16.854775808Z", "2300-01-01T00:00:00Z",
      "9999-12-31T23:59:59.999999999Z",
  };
  std::optional<Timestamp> previous;
  for (const auto& text : texts) {
    const auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(format_rfc3339(*parsed), text);
    if (previous) {
      EXPECT_LT(*previous, *parsed) << text;
    }
    previous = *parsed;
  }
  // Seconds and nanoseconds apart: one nanosecond either side of the old
  // 64-bit bound still orders and subtracts exactly.
  const auto before = *parse_rfc3339("2262-04-11T23:47:16.854775807Z");
  EXPECT_TRUE(*parse_rfc3339("2262-04-11T23:47:16.854775808Z") - before == nanoseconds(1));
  EXPECT_EQ(parse_rfc3339("0001-01-01T01:00:00+01:00"), parse_rfc3339("0001-01-01T00:00:00Z"));
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2300-01-01T02:00:00.5+02:00")),
            "2300-01-01T00:00:00.500Z");
}

TEST(Rfc3339, RefusesWithTheParserTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T12:00:00", "premature end of input"},
      {"2024-05-01T12:00:00.", "premature end of input"},
      {"2024/05/01T12:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00.Z", "input contains invalid characters"},
      {"2024-05-01X12:00:00Z", "input contains invalid characters"},
      {"yesterday", "input contains invalid characters"},
      {"2024-05-01T12:00:00Zx", "trailing input"},
      {"2024-13-01T12:00:00Z", "input is out of range"},
      {"2024-02-30T12:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:00:00+24:00", "input is out of range"},
      {"2024-05-01T12:00:00+01:60", "input is out of range"},
      // Fewer characters left than a field needs: too short, whatever they are.
      {"2024-05-x", "premature end of input"},
      {"2024-05-01T12:00:00+1", "premature end of input"},
      {"2024-05-01T12:00:00+1x:00", "input contains invalid characters"},
      // An offset that moves the instant past year 9999 or before year 0000.
      {"9999-12-31T23:59:59-00:01", "input is out of range"},
      {"9999-12-31T23:59:60Z", "input is out of range"},
      {"0000-01-01T00:00:00+00:01", "input is out of range"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_rfc3339(text);
    // Stops at an unexpected success, since error() may only be read when parsing failed.
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), message) << text;
  }
}

TEST(Rfc2822, ReadsHttpDatesAndZonesAsUtc) {
  // The weekday and the seconds may be left out. PST is eight hours behind UTC, so 23:00 on 31
  // December becomes 07:00 in the next year.
  const std::pair<const char*, const char*> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37+00:00"},
      {"6 Nov 1994 09:49 +0100", "1994-11-06T08:49:00+00:00"},
      {"Mon,  01 Jan 2024 00:30:00 -0130", "2024-01-01T02:00:00+00:00"},
      {"Tue, 31 Dec 2024 23:00:00 PST", "2025-01-01T07:00:00+00:00"},
  };
  for (const auto& [text, utc] : cases) {
    auto time = parse_rfc2822(text);
    ASSERT_TRUE(time) << text;
    EXPECT_EQ(format_rfc3339_utc_offset(*time), utc) << text;
  }
  // The same error text covers each of these, whichever part is at fault: a missing comma, a
  // two-digit year, an impossible day, hour 24, an unknown zone or text after the zone.
  for (const char* refused :
       {"", "Sun 06 Nov 1994 08:49:37 GMT", "06 Nov 94 08:49:37 GMT", "31 Feb 2024 00:00 GMT",
        "06 Nov 1994 24:00:00 GMT", "06 Nov 1994 08:49:37 XYZ", "06 Nov 1994 08:49:37 GMT x",
        "Sunday, 06-Nov-94 08:49:37 GMT", "2024-01-01T00:00:00Z"}) {
    EXPECT_EQ(parse_rfc2822(refused).error(), "not an RFC 2822 date-time") << refused;
  }
  EXPECT_EQ(format_rfc3339_utc_offset(*parse_rfc3339("2024-05-01T10:00:00.5Z")),
            "2024-05-01T10:00:00.500+00:00");
}

}  // namespace
}  // namespace veltrax::platform
