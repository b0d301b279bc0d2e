/*
 * Turns a walk's position into the compact JSON text that serves as its cursor, and turns such
 * text back into a position. decode_search_cursor reads the text through the read_json overloads,
 * which check shape and member names, and then asks is_acceptable_search_position whether version,
 * state and offset fit together. Both kinds of failure end in the same config error, so a caller
 * cannot tell them apart. Writing leaves out members that hold their defaults, and reading fills
 * those in again.
 */
#include "veltrax-github-projects/search_position.hpp"

#include <array>

#include <fmt/format.h>

namespace veltrax::github {

using api::JsonKind;
using api::JsonReader;

namespace {

// The order must match SearchConnection::State, because reading casts an index to the enum and
// writing casts the enum to an index: "continuing" sits at 1, as State::continuing does.
constexpr std::array<std::string_view, 3> kSearchStateWords{"initial", "continuing", "exhausted"};
constexpr std::string_view kSearchConnectionExpected = "internally tagged enum SearchConnection";
constexpr std::string_view kContinuingExpected =
    "struct variant SearchConnection::Continuing with 1 element";

bool read_search_state(JsonReader& in, SearchConnection::State& out) {
  std::string word;
  if (!api::read_json(in, word)) return false;
  for (std::size_t i = 0; i < kSearchStateWords.size(); ++i) {
    if (kSearchStateWords[i] != word) continue;
    out = static_cast<SearchConnection::State>(i);
    return true;
  }
  return in.fail(fmt::format("unknown variant `{}`, expected {}", word,
                             api::word_list_text(kSearchStateWords)));
}

// ["continuing", "c20"], ["initial"]: the tag, then the variant's members.
bool read_search_connection_array(JsonReader& in, SearchConnection& out) {
  if (!in.begin_array()) return false;
  bool more = false;
  if (!in.next_element(more)) return false;
  if (!more) return in.invalid_length(0, kSearchConnectionExpected);
  if (!read_search_state(in, out.state)) return false;
  if (out.state == SearchConnection::State::continuing) {
    if (!in.next_element(more)) return false;
    // The count leaves out the tag, so ["continuing"] is reported as having 0 of the variant's 1
    // element.
    if (!more) return in.invalid_length(0, kContinuingExpected);
    if (!api::read_json(in, out.after)) return false;
  }
  return in.end_array();
}

// Members in any order, each once; only `after`, and only under `continuing`,
// beside the tag.
bool read_search_connection_object(JsonReader& in, SearchConnection& out) {
  if (!in.begin_object()) return false;
  // Both members wait in optionals until the object ends, since `after` may come before `state`
  // and only the state decides whether it is allowed. An engaged optional also marks a repeated
  // member, even when the first value was an empty string.
  std::optional<SearchConnection::State> state;
  std::optional<std::string> after;
  std::string name;
  while (true) {
    bool more = false;
    if (!in.next_member(name, more)) return false;
    if (!more) break;
    if (name == "state") {
      if (state) return in.fail("duplicate field `state`");
      SearchConnection::State read = SearchConnection::State::initial;
      if (!read_search_state(in, read)) return false;
      state = read;
    } else if (name == "after") {
      if (after) return in.fail("duplicate field `after`");
      std::string read;
      if (!api::read_json(in, read)) return false;
      after = std::move(read);
    } else {
      return in.fail(fmt::format("unknown field `{}`, expected `after`", name));
    }
  }
  if (!in.end_object()) return false;
  if (!state) return in.fail("missing field `state`");
  out.state = *state;
  if (*state != SearchConnection::State::continuing) {
    // {"state":"initial","after":"c20"} ends here: the name was known while reading, but this
    // state has no members beside the tag.
    if (after) return in.fail("unknown field `after`, there are no fields");
    return true;
  }
  if (!after) return in.fail("missing field `after`");
  out.after = std::move(*after);
  return true;
}

}  // namespace

SearchPosition fresh_search_position() {
  return SearchPosition{};
}

bool read_json(JsonReader& in, SearchConnection& out) {
  // Clears a reused object first, because reading ["initial"] sets only the state and would leave
  // an old `after` in place.
  out = SearchConnection{};
  switch (in.peek()) {
    case JsonKind::object:
      return read_search_connection_object(in, out);
    case JsonKind::array:
      return read_search_connection_array(in, out);
    default:
      return in.invalid_type(kSearchConnectionExpected);
  }
}

bool read_json(JsonReader& in, SearchPosition& out) {
  return api::RecordReader(in, "SearchPosition")
      .required("version", out.version)
      .required("connection", out.connection)
      .defaulted("offset", out.offset)
      .defaulted("seen", out.seen)
      .defaulted("own", out.own)
      .closed()
      .read();
}

void write_json(platform::JsonWriter& w, const SearchConnection& connection) {
  w.begin_object();
  w.member("state", kSearchStateWords[static_cast<std::size_t>(connection.state)]);
  // `after` is written only where the object reader accepts it; under another state the text could
  // not be read back.
  if (connection.state == SearchConnection::State::continuing) w.member("after", connection.after);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const SearchPosition& position) {
  w.begin_object();
  w.member("version", position.version);
  w.member("connection", position.connection);
  // A position with offset 0 and empty lists shrinks to its version and connection.
  if (position.offset != 0) w.member("offset", position.offset);
  if (!position.seen.empty()) w.member("seen", position.seen);
  if (!position.own.empty()) w.member("own", position.own);
  w.end_object();
}

std::string write_search_position(const SearchPosition& position) {
  return platform::to_compact(position);
}

std::expected<SearchPosition, std::string> read_search_position(std::string_view text) {
  auto position = api::read_text<SearchPosition>(text);
  if (!position) return std::unexpected(std::move(position.error().message));
  return std::move(*position);
}

bool is_acceptable_search_position(const SearchPosition& position) {
  if (position.version != kSearchPositionVersion) return false;
  switch (position.connection.state) {
    case SearchConnection::State::initial:
      // Offset 0 is refused here because that is the fresh position, which is expressed by having
      // no cursor; 1 to 19 pass and 20 fails.
      return position.offset >= 1 && position.offset < kSearchPageSize;
    case SearchConnection::State::continuing:
      // Offset 0 is valid here, as it means the start of a later page, but that page can only be
      // found with an end cursor.
      return position.offset < kSearchPageSize && !position.connection.after.empty();
    case SearchConnection::State::exhausted:
      return position.offset == 0;
  }
  // Reached only when the state holds a value outside the three enumerators.
  return false;
}

std::expected<SearchPosition, api::SourceError> decode_search_cursor(
    std::optional<std::string_view> cursor) {
  if (!cursor) return fresh_search_position();
  auto position = read_search_position(*cursor);
  // The read must be tested first, since the position may be dereferenced only when there is one.
  if (!position || !is_acceptable_search_position(*position)) {
    return std::unexpected(api::SourceError::config("page cursor is invalid"));
  }
  return std::move(*position);
}

}  // namespace veltrax::github
