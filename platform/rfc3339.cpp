/*
 * Reads RFC 3339 and RFC 2822 date-times into 128-bit nanosecond instants and writes instants back
 * as RFC 3339 text. Both parsers consume the text from the front, check the fields, let chrono
 * judge the calendar date, and subtract the zone offset to get UTC seconds since 1970. Those
 * seconds must lie between kFirstSecond and kLastSecond before they are scaled to ticks. The
 * writer runs the other way, with floor division and its own calendar arithmetic, because it
 * accepts instants outside that range. A text that cannot be read comes back as a message in
 * std::expected.
 */
#include "platform/rfc3339.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace veltrax::platform {
namespace {

// The header promises callers these exact texts.
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTrailing = "trailing input";

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86400;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z, in seconds since 1970.
constexpr std::int64_t kFirstSecond = -62'167'219'200;
constexpr std::int64_t kLastSecond = 253'402'300'799;

// Division in C++ rounds toward zero, which would leave negative remainders before 1970. Rounding
// down keeps the remainder from 0 to divisor - 1 for a positive divisor: -1 tick is second -1 plus
// 999,999,999 nanoseconds.
__int128 floor_div(__int128 value, std::int64_t divisor) {
  __int128 quotient = value / divisor;
  if (value % divisor < 0) --quotient;
  return quotient;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a day counted from 1970-01-01, for any
// count: chrono's own dates stop at years of 16 bits.
CivilDate civil_from_days(std::int64_t days) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so it does
  // not shift the months before it. Day 0 of 1970 becomes 719468, which is era 4, year 369 of the
  // era, day 306 of that year.
  days += 719468;
  // An era is 400 years, or 146097 days. The adjustment makes negative counts round down, so
  // day_of_era stays within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
  // Takes out the leap days before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999, which still gives year 399 and not 400.
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months counted from March repeat a pattern of 153 days in five months. Day 306 gives shifted
  // month 10, which is January, and day 1.
  const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  // January and February close the March-based year but belong to the next civil one: 369 + 1600 +
  // 1 = 1970.
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2);
  return {year, month, day};
}

// Reads the text left to right; the first field that does not fit decides
// the message. A field of fixed width is too short when fewer characters
// remain than it needs, whatever they are.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::expected<Timestamp, std::string> read() {
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
    // Each field is checked for range as soon as it is read, so "2024-13" is reported as out of
    // range, not as too short. The day is only held to 31 here; the length of the month is tested
    // once the whole text has been read.
    if (!number(4, 4, year) || !sep('-') || !number(2, 2, month) || !range(month, 1, 12) ||
        !sep('-') || !number(2, 2, day) || !range(day, 1, 31)) {
      return fail();
    }
    if (s_.empty()) return fail(kTooShort);
    if (s_.front() != 'T' && s_.front() != 't' && s_.front() != ' ') return fail(kInvalid);
    s_.remove_prefix(1);
    if (!number(2, 2, hour) || !range(hour, 0, 23) || !sep(':') || !number(2, 2, minute) ||
        !range(minute, 0, 59) || !sep(':') || !number(2, 2, second) || !range(second, 0, 60)) {
      return fail();
    }
    if (s_.starts_with('.')) {
      s_.remove_prefix(1);
      const std::size_t before = s_.size();
      if (!number(1, 9, nanos)) return fail();
      static constexpr std::array<std::int64_t, 10> kScale = {
          0, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
      // The number of digits consumed picks the scale: ".5" reads one digit, and 5 * 100000000 is
      // half a second. Index 0 is not reached, since number() demands at least one digit.
      nanos *= kScale[before - s_.size()];
      // Digits past nanoseconds are read and dropped.
      while (!s_.empty() && digit(s_.front())) s_.remove_prefix(1);
    }
    // Seconds ahead of UTC, subtracted from the local time below: 01:00 at +02:00 is 23:00 UTC on
    // the day before.
    std::int64_t offset = 0;
    if (!read_offset(offset)) return fail();
    if (!s_.empty()) return fail(kTrailing);

    using namespace std::chrono;
    const year_month_day date{std::chrono::year(static_cast<int>(year)),
                              std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) return fail(kOutOfRange);
    // A leap second reads as the first instant of the next minute.
    const std::int64_t seconds = sys_days(date).time_since_epoch().count() * 86400 + hour * 3600 +
                                 minute * 60 + second - offset;
    // Only instants whose UTC text has a four-digit year, so that every
    // instant read writes back in the form read.
    if (seconds < kFirstSecond || seconds > kLastSecond) return fail(kOutOfRange);
    // The cast must come before the multiplication: kLastSecond in nanoseconds is about 2.5e20,
    // beyond 64 bits.
    return Timestamp(TimestampTicks(static_cast<__int128>(seconds) * kNanosPerSecond + nanos));
  }

 private:
  std::expected<Timestamp, std::string> fail() { return fail(error_); }
  static std::expected<Timestamp, std::string> fail(std::string_view message) {
    return std::unexpected(std::string(message));
  }

  // Takes between min and max digits and leaves whatever follows for the next check. With a
  // minimum of 2, "1" is too short but "1x" is invalid. Nothing is consumed on failure.
  bool number(std::size_t min, std::size_t max, std::int64_t& out) {
    if (s_.size() < min) return set(kTooShort);
    out = 0;
    std::size_t i = 0;
    for (; i < max && i < s_.size(); ++i) {
      if (!digit(s_[i])) {
        if (i < min) return set(kInvalid);
        break;
      }
      out = out * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(i);
    return true;
  }

  bool sep(char c) {
    if (s_.empty()) return set(kTooShort);
    if (s_.front() != c) return set(kInvalid);
    s_.remove_prefix(1);
    return true;
  }

  bool range(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    if (v < lo || v > hi) return set(kOutOfRange);
    return true;
  }

  // `Z`, `z`, or a sign (`+`, `-` or U+2212 MINUS SIGN), `HH:MM`; in seconds.
  bool read_offset(std::int64_t& out) {
    if (s_.empty()) return set(kTooShort);
    if (s_.front() == 'Z' || s_.front() == 'z') {
      s_.remove_prefix(1);
      out = 0;
      return true;
    }
    bool negative = false;
    if (s_.front() == '+') {
      s_.remove_prefix(1);
    } else if (s_.front() == '-') {
      negative = true;
      s_.remove_prefix(1);
    } else if (s_.starts_with("\xE2\x88\x92")) {
      // U+2212 takes three bytes in UTF-8, hence the longer prefix removed.
      negative = true;
      s_.remove_prefix(3);
    } else {
      return set(kInvalid);
    }
    if (s_.size() < 2) return set(kTooShort);
    if (!digit(s_[0]) || !digit(s_[1])) return set(kInvalid);
    const std::int64_t hours = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    if (!sep(':')) return false;
    if (s_.size() < 2) return set(kTooShort);
    if (!digit(s_[0]) || !digit(s_[1])) return set(kInvalid);
    // A first digit of at most 5 is enough to hold the minutes to 59.
    if (s_[0] > '5') return set(kOutOfRange);
    const std::int64_t minutes = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    // Tested only after the minutes, so "+24:6" is reported as too short and not as out of range.
    if (hours > 23) return set(kOutOfRange);
    // "-05:30" gives -(18000 + 1800) = -19800.
    out = (hours * 3600 + minutes * 60) * (negative ? -1 : 1);
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Returns false in every case, so a failing check can record its message and stop the caller's
  // && or || chain in one statement. fail() then turns the message into the result.
  bool set(std::string_view message) {
    error_ = message;
    return false;
  }

  // The text still to be read. It is a view, so the caller's text must outlive the Reader.
  std::string_view s_;
  std::string_view error_;
};

}  // namespace

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  return Reader(text).read();
}

std::string format_rfc3339(Timestamp t) {
  const __int128 ticks = t.time_since_epoch().count();
  const __int128 seconds = floor_div(ticks, kNanosPerSecond);
  // Because seconds was rounded down, this lies between 0 and 999,999,999 even before 1970. One
  // tick before 1970 is written as 1969-12-31T23:59:59.999999999Z.
  const auto nanos = static_cast<std::int64_t>(ticks - seconds * kNanosPerSecond);
  const __int128 days = floor_div(seconds, kSecondsPerDay);
  const auto in_day = static_cast<std::int64_t>(seconds - days * kSecondsPerDay);
  // Far past any year a text can hold; kept finite so the arithmetic below
  // cannot overflow on a value no reader gave.
  constexpr __int128 kDayBound = static_cast<__int128>(1) << 40;
  const auto date =
      civil_from_days(static_cast<std::int64_t>(std::clamp(days, -kDayBound, kDayBound)));
  // The width of five counts the sign, so year -1 is written -0001 and year 10000 is written
  // +10000.
  std::string out = date.year >= 0 && date.year <= 9999 ? fmt::format("{:04}", date.year)
                                                        : fmt::format("{:+05}", date.year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, in_day / 3600,
                     in_day / 60 % 60, in_day % 60);
  // Picks the shortest of the three widths that loses nothing: 500,000,000 gives .500, and 1,500
  // gives .000001500. Zero lands in the first branch and writes no fraction.
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  out.push_back('Z');
  return out;
}

std::string format_rfc3339_utc_offset(Timestamp t) {
  std::string out = format_rfc3339(t);
  // Relies on format_rfc3339 ending in the single character Z.
  out.pop_back();
  return out + "+00:00";
}

namespace {

// Splits an RFC 2822 date-time into its words: blanks separate them, and a
// comma ends the day name.
class Rfc2822Words {
 public:
  explicit Rfc2822Words(std::string_view text) : s_(text) {}
  // Returns an empty word once the text has run out, which the parser uses both to notice missing
  // fields and to check that nothing is left over.
  std::string_view next() {
    while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t')) s_.remove_prefix(1);
    std::size_t end = 0;
    while (end < s_.size() && s_[end] != ' ' && s_[end] != '\t' && s_[end] != ',') ++end;
    // A comma at the front is a word of its own, so "Sun, 06" gives "Sun", "," and "06". Without
    // this the comma would not be consumed and each later call would return an empty word.
    if (end == 0 && !s_.empty() && s_.front() == ',') end = 1;
    const std::string_view word = s_.substr(0, end);
    s_.remove_prefix(end);
    return word;
  }

 private:
  std::string_view s_;
};

// Accepts digits alone, with no sign or blank. The size limit is tested first, which also keeps
// the value from overflowing at the lengths used here.
std::optional<std::int64_t> rfc2822_number(std::string_view digits, std::size_t min_size,
                                           std::size_t max_size) {
  if (digits.size() < min_size || digits.size() > max_size) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Gives the zone's offset ahead of UTC in seconds: "+0530" is 19800 and "EST" is -18000. Names
// must match in upper case.
std::optional<std::int64_t> rfc2822_zone_seconds(std::string_view zone) {
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    const auto hours = rfc2822_number(zone.substr(1, 2), 2, 2);
    const auto minutes = rfc2822_number(zone.substr(3, 2), 2, 2);
    if (!hours || !minutes || *minutes > 59) return std::nullopt;
    return (zone[0] == '-' ? -1 : 1) * (*hours * 3600 + *minutes * 60);
  }
  constexpr std::array<std::pair<std::string_view, int>, 11> kZones{{{"UT", 0},
                                                                     {"GMT", 0},
                                                                     {"Z", 0},
                                                                     {"EST", -5},
                                                                     {"EDT", -4},
                                                                     {"CST", -6},
                                                                     {"CDT", -5},
                                                                     {"MST", -7},
                                                                     {"MDT", -6},
                                                                     {"PST", -8},
                                                                     {"PDT", -7}}};
  for (const auto& [name, hours] : kZones) {
    if (zone == name) return static_cast<std::int64_t>(hours) * 3600;
  }
  return std::nullopt;
}

}  // namespace

std::expected<Timestamp, std::string> parse_rfc2822(std::string_view text) {
  const std::unexpected<std::string> refused(std::string("not an RFC 2822 date-time"));
  constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Rfc2822Words words(text);
  std::string_view word = words.next();
  // Without a day name, the first word is already the day of the month, so further words are taken
  // only in this branch.
  if (std::ranges::find(kDays, word) != kDays.end()) {
    if (words.next() != ",") return refused;
    word = words.next();
  }
  const auto day = rfc2822_number(word, 1, 2);
  const auto month = std::ranges::find(kMonths, words.next());
  const auto year = rfc2822_number(words.next(), 4, 4);
  const std::string_view time = words.next();
  const auto zone = rfc2822_zone_seconds(words.next());
  // The words above are taken without checking each one, because a missing word is empty and fails
  // its own conversion or lookup. The last call makes sure that nothing follows the zone.
  if (!day || month == kMonths.end() || !year || !zone || !words.next().empty()) return refused;
  // Only these two lengths may pass, since the fixed positions read below depend on them.
  if (time.size() != 5 && time.size() != 8) return refused;
  if (time[2] != ':' || (time.size() == 8 && time[5] != ':')) return refused;
  const auto hour = rfc2822_number(time.substr(0, 2), 2, 2);
  const auto minute = rfc2822_number(time.substr(3, 2), 2, 2);
  // Omitted seconds become an optional holding 0, so the test of second below still passes: it
  // asks whether there is a value, not whether it is nonzero.
  const auto second = time.size() == 8 ? rfc2822_number(time.substr(6, 2), 2, 2) : 0;
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) return refused;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(static_cast<int>(*year)),
                            std::chrono::month(static_cast<unsigned>(month - kMonths.begin() + 1)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return refused;
  // A second of 60 simply carries into the next minute through this sum. Noon EST has a zone of
  // -18000, so subtracting it gives 17:00 UTC.
  const std::int64_t seconds = sys_days(date).time_since_epoch().count() * kSecondsPerDay +
                               *hour * 3600 + *minute * 60 + *second - *zone;
  if (seconds < kFirstSecond || seconds > kLastSecond) return refused;
  return Timestamp(TimestampTicks(static_cast<__int128>(seconds) * kNanosPerSecond));
}

}  // namespace veltrax::platform
