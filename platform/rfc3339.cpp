#include "platform/rfc3339.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace veltrax::platform {
namespace {

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kOutOfRange = "input is out of range";

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Exactly `count` digits.
  std::string_view digits(int count, int& out) {
    out = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ == text_.size()) return kTooShort;
      const char c = text_[pos_];
      if (c < '0' || c > '9') return kInvalid;
      out = out * 10 + (c - '0');
      ++pos_;
    }
    return {};
  }

  std::string_view literal(std::string_view accepted) {
    if (pos_ == text_.size()) return kTooShort;
    if (accepted.find(text_[pos_]) == std::string_view::npos) return kInvalid;
    ++pos_;
    return {};
  }

  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return text_[pos_]; }
  void eat() { ++pos_; }
  bool peek_digit() const { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  Cursor in(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string_view error;
  const auto fail = [](std::string_view message) { return std::unexpected(std::string(message)); };
#define VELTRAX_STEP(expr)         \
  if (!(error = (expr)).empty()) { \
    return fail(error);            \
  }
  VELTRAX_STEP(in.digits(4, year));
  VELTRAX_STEP(in.literal("-"));
  VELTRAX_STEP(in.digits(2, month));
  if (month < 1 || month > 12) return fail(kOutOfRange);
  VELTRAX_STEP(in.literal("-"));
  VELTRAX_STEP(in.digits(2, day));
  if (day < 1 || day > 31) return fail(kOutOfRange);
  VELTRAX_STEP(in.literal("Tt "));
  VELTRAX_STEP(in.digits(2, hour));
  if (hour > 23) return fail(kOutOfRange);
  VELTRAX_STEP(in.literal(":"));
  VELTRAX_STEP(in.digits(2, minute));
  if (minute > 59) return fail(kOutOfRange);
  VELTRAX_STEP(in.literal(":"));
  VELTRAX_STEP(in.digits(2, second));
  if (second > 60) return fail(kOutOfRange);
  std::int64_t nanos = 0;
  if (!in.at_end() && in.peek() == '.') {
    in.eat();
    if (in.at_end()) return fail(kTooShort);
    if (!in.peek_digit()) return fail(kInvalid);
    std::int64_t scale = 100'000'000;
    while (in.peek_digit()) {
      nanos += (in.peek() - '0') * scale;
      scale /= 10;
      in.eat();
    }
  }
  int offset_minutes = 0;
  if (in.at_end()) return fail(kTooShort);
  if (in.peek() == 'Z' || in.peek() == 'z') {
    in.eat();
  } else {
    const bool negative = in.peek() == '-';
    VELTRAX_STEP(in.literal("+-"));
    int offset_hours = 0, offset_mins = 0;
    VELTRAX_STEP(in.digits(2, offset_hours));
    VELTRAX_STEP(in.literal(":"));
    VELTRAX_STEP(in.digits(2, offset_mins));
    if (offset_hours > 23 || offset_mins > 59) return fail(kOutOfRange);
    offset_minutes = (negative ? -1 : 1) * (offset_hours * 60 + offset_mins);
  }
#undef VELTRAX_STEP
  if (!in.at_end()) return fail("trailing input");

  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return fail(kOutOfRange);
  // A leap second reads as the first instant of the next minute.
  const std::int64_t seconds = sys_days(date).time_since_epoch().count() * 86400 + hour * 3600 +
                               minute * 60 + second - offset_minutes * 60;
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (seconds > kLimit || seconds < -kLimit) return fail(kOutOfRange);
  return Timestamp(nanoseconds(seconds * 1'000'000'000 + nanos));
}

std::string format_rfc3339(Timestamp t) {
  using namespace std::chrono;
  const auto day_start = floor<days>(t);
  const year_month_day date(day_start);
  const hh_mm_ss time(t - day_start);
  const auto nanos = static_cast<std::int64_t>(time.subseconds().count());
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  time.hours().count(), time.minutes().count(), time.seconds().count());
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

}  // namespace veltrax::platform
