/*
 * Covers the change token, a text that stands for the state of one task: "gh2", the issue's update
 * time, the board item's update time, the comment count, the relationship event count and the
 * repository, split by "|". The first tests take the pieces one at a time: when a state is old
 * enough to be given a token, how the token is written and read, and how two of them are ordered.
 * The later ones build the same token by two routes, from a Resolved record and from a raw GraphQL
 * node. On both routes a value that is absent, damaged or too fresh gives no token at all.
 */
#include "veltrax-github-projects/change_token.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/convert.hpp"
#include "veltrax-github-projects/records.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-github-projects/tests/test_source.hpp"

namespace veltrax::github {
namespace {

using nlohmann::json;

// The text must be a valid RFC 3339 time, because the result is unwrapped without a check.
platform::Timestamp token_time(std::string_view text) {
  return *platform::parse_rfc3339(text);
}

api::Repository token_repository(std::string_view text = "github.com/acme/web") {
  return *api::parse_repository_origin(text);
}

TEST(ChangeToken, SettlesOnlyMoreThanSixtySecondsAfterTheLaterUpdate) {
  // The wait runs from the later of the two updates, whichever side it is on. With the item at
  // 10:00:30 the limit is 10:01:30: served exactly then is not settled, one nanosecond later is.
  // An item at 10:00:29.5 leaves 60.5 seconds, which is enough. A serving time before both updates
  // gives a negative gap and is not settled.
  const struct {
    const char* issue;
    const char* item;
    const char* served;
    bool settled;
  } cases[] = {
      {"2024-01-01T10:00:00Z", "2024-01-01T10:00:30Z", "2024-01-01T10:01:30Z", false},
      {"2024-01-01T10:00:00Z", "2024-01-01T10:00:30Z", "2024-01-01T10:01:30.000000001Z", true},
      {"2024-01-01T10:00:00Z", "2024-01-01T10:00:30Z", "2024-01-01T10:01:31Z", true},
      {"2024-01-01T10:00:00Z", "2024-01-01T10:00:29.5Z", "2024-01-01T10:01:30Z", true},
      {"2024-01-01T10:00:30Z", "2024-01-01T10:00:00Z", "2024-01-01T10:01:30Z", false},
      {"2024-01-01T10:00:00Z", "2024-01-01T10:00:00Z", "2024-01-01T09:00:00Z", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_settled(token_time(c.issue), token_time(c.item), token_time(c.served)), c.settled)
        << c.issue << " " << c.item << " " << c.served;
  }
}

TEST(ChangeToken, WritesItsPiecesWithTheFewestFractionDigits) {
  // Fractions are written in groups of three digits, as few groups as hold the value: none, .500,
  // .000001 or .000000001. Times are turned to UTC first, so 12:00:00.5+02:00 comes out as
  // 10:00:00.500Z.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-01-01T10:00:00Z", "2024-01-01T10:00:00Z"},
      {"2024-01-01T12:00:00.5+02:00", "2024-01-01T10:00:00.500Z"},
      {"2024-01-01T10:00:00.000001Z", "2024-01-01T10:00:00.000001Z"},
      {"2024-01-01T10:00:00.000000001Z", "2024-01-01T10:00:00.000000001Z"},
  };
  for (const auto& [in, out] : cases) {
    const ChangeTokenParts parts{token_time(in), token_time("2024-01-02T00:00:00Z"), 4, 2,
                                 token_repository()};
    EXPECT_EQ(format_change_token(parts),
              std::string("gh2|") + out + "|2024-01-02T00:00:00Z|4|2|github.com/acme/web");
  }
}

TEST(ChangeToken, ReadsBackWhatItWritesAndRefusesDamagedText) {
  // The event count is the largest 64-bit value, so it must be read as unsigned over its full
  // range. One more, 18446744073709551616, is among the refused texts below.
  const ChangeTokenParts parts{token_time("2024-01-01T10:00:00.25Z"),
                               token_time("2024-01-01T10:00:01Z"), 0, 18446744073709551615u,
                               token_repository()};
  EXPECT_EQ(parse_change_token(format_change_token(parts)), parts);
  // Reading is looser than writing: an offset other than Z and a leading plus sign are taken,
  // though format_change_token produces neither. Two texts can thus differ and still mean the same
  // state.
  const auto signed_counts =
      parse_change_token("gh2|2024-01-01T12:00:00+02:00|2024-01-01T10:00:01Z|+3|+0|github.com/a/b");
  ASSERT_TRUE(signed_counts);
  EXPECT_EQ(signed_counts->issue_updated_at, token_time("2024-01-01T10:00:00Z"));
  EXPECT_EQ(signed_counts->comment_count, 3u);
  // The fifth piece keeps every further "|".
  EXPECT_EQ(parse_change_token("gh2|2024-01-01T10:00:00Z|2024-01-01T10:00:00Z|1|1|github.com/a/b|c")
                ->repository.str(),
            "github.com/a/b|c");
  // In order: another prefix, no repository, a negative count, a doubled sign, an empty count, a
  // count one past the 64-bit limit, a date without a time, and a host without a repository path.
  for (const char* bad : {
           "gh1|2024-01-01T10:00:00Z|2024-01-01T10:00:00Z|1|1|github.com/a/b",
           "gh2|2024-01-01T10:00:00Z|2024-01-01T10:00:00Z|1|1",
           "gh2|2024-01-01T10:00:00Z|2024-01-01T10:00:00Z|-1|1|github.com/a/b",
           "gh2|2024-01-01T10:00:00Z|2024-01-01T10:00:00Z|1|++1|github.com/a/b",
           "gh2|2024-01-01T10:00:00Z|2024-01-01T10:00:00Z||1|github.com/a/b",
           "gh2|2024-01-01T10:00:00Z|2024-01-01T10:00:00Z|18446744073709551616|1|github.com/a/b",
           "gh2|2024-01-01|2024-01-01T10:00:00Z|1|1|github.com/a/b",
           "gh2|2024-01-01T10:00:00Z|2024-01-01T10:00:00Z|1|1|github.com",
       }) {
    EXPECT_EQ(parse_change_token(bad), std::nullopt) << bad;
  }
}

std::string token_of(const char* issue, const char* item, std::uint64_t comments,
                     std::uint64_t events, const char* repository = "github.com/acme/web") {
  return format_change_token(
      {token_time(issue), token_time(item), comments, events, token_repository(repository)});
}

// One token is newer when neither its times nor its event count are behind the other's and at
// least one is ahead. If some are ahead and some behind, the two are unordered. Comment counts are
// looked at only when all three are equal, and then the token with fewer comments is the newer
// one.
TEST(ChangeToken, ComparesByTimesAndEventsThenFewerComments) {
  constexpr const char* t0 = "2024-01-01T10:00:00Z";
  constexpr const char* t1 = "2024-01-01T11:00:00Z";
  // Both times at 10:00, five comments, two events; most rows change one or two of these. The row
  // with (t1, t1, 9, 3) is newer despite its extra comments, since the times and events have
  // already decided. With (t0, t0) and 2 events, 4 comments is newer than base and 6 is older.
  const std::string base = token_of(t0, t0, 5, 2);
  const struct {
    std::string first;
    std::string second;
    api::VersionOrder order;
  } cases[] = {
      {base, token_of(t0, t0, 5, 2), api::VersionOrder::equal},
      {token_of(t1, t0, 5, 2), base, api::VersionOrder::newer},
      {base, token_of(t1, t0, 5, 2), api::VersionOrder::older},
      {token_of(t1, t1, 9, 3), base, api::VersionOrder::newer},
      {token_of(t1, t0, 5, 2), token_of(t0, t1, 5, 2), api::VersionOrder::unordered},
      {token_of(t1, t0, 5, 1), base, api::VersionOrder::unordered},
      {token_of(t0, t1, 5, 2), base, api::VersionOrder::newer},
      {token_of(t0, t1, 5, 1), base, api::VersionOrder::unordered},
      {base, token_of(t0, t1, 5, 2), api::VersionOrder::older},
      {token_of(t0, t0, 5, 3), base, api::VersionOrder::newer},
      {token_of(t0, t0, 5, 1), base, api::VersionOrder::older},
      {token_of(t0, t0, 4, 2), base, api::VersionOrder::newer},
      {token_of(t0, t0, 6, 2), base, api::VersionOrder::older},
      {token_of(t0, t0, 5, 3), token_of(t1, t0, 5, 2), api::VersionOrder::unordered},
      {token_of(t1, t0, 5, 2, "github.com/acme/app"), base, api::VersionOrder::unordered},
      {"gh3" + base.substr(3), base, api::VersionOrder::unordered},
      {base, "gh2|2024-01-01T10:00:00Z|2024-01-01T10:00:00Z|5|2", api::VersionOrder::unordered},
      {base, "gh2|2024-01-01T10:00:00Z|2024-01-01T10:00:00Z|-5|2|github.com/acme/web",
       api::VersionOrder::unordered},
  };
  for (const auto& c : cases) {
    // Tokens of different repositories, and text that does not parse, are unordered instead of an
    // error, so a caller has to handle that answer as "cannot tell".
    EXPECT_EQ(compare_change_tokens(c.first, c.second), c.order) << c.first << " / " << c.second;
  }
}

// Holds every value a version needs. It was served at 10:05:00, four and a half minutes after the
// later update, so it is settled.
Resolved settled_issue_record() {
  Resolved r;
  r.item_id = "PVTI_1";
  r.id = "I_1";
  r.content_kind = ContentKind::issue;
  r.title = "One";
  r.status = {api::StatusCategory::todo, "Todo"};
  r.number = 1;
  r.updated_at = token_time("2024-01-01T10:00:00Z");
  r.item_updated_at = token_time("2024-01-01T10:00:30Z");
  r.served_at = token_time("2024-01-01T10:05:00Z");
  r.comment_count = 2;
  r.relationship_events = 1;
  r.own_repository = token_repository();
  return r;
}

TEST(ChangeToken, ATaskCarriesAVersionOnlyWhenEveryValueIsThere) {
  const Resolved whole = settled_issue_record();
  EXPECT_EQ(task_from_resolved(whole)->version,
            "gh2|2024-01-01T10:00:00Z|2024-01-01T10:00:30Z|2|1|github.com/acme/web");
  // Each change takes away one requirement from a whole record. The "fresh" one removes nothing:
  // it moves the serving time to exactly 60 seconds after the item's update, which is still too
  // early.
  const std::pair<const char*, void (*)(Resolved&)> lacking[] = {
      {"draft",
       [](Resolved& r) {
         r.content_kind = ContentKind::draft_issue;
         r.number.reset();
       }},
      {"served at", [](Resolved& r) { r.served_at.reset(); }},
      {"issue update", [](Resolved& r) { r.updated_at.reset(); }},
      {"item update", [](Resolved& r) { r.item_updated_at.reset(); }},
      {"comment count", [](Resolved& r) { r.comment_count.reset(); }},
      {"event count", [](Resolved& r) { r.relationship_events.reset(); }},
      {"repository", [](Resolved& r) { r.own_repository.reset(); }},
      {"fresh", [](Resolved& r) { r.served_at = token_time("2024-01-01T10:01:30Z"); }},
  };
  for (const auto& [what, change] : lacking) {
    // A new copy for each row, so that one missing value is tested at a time.
    Resolved record = whole;
    change(record);
    EXPECT_EQ(task_from_resolved(record)->version, std::nullopt) << what;
  }
}

// Built on first use and kept until the process ends, so the returned reference stays valid.
GitHubProjectsSource& token_source() {
  static const auto source = make_test_source();
  return *source;
}

// The project id is the same for every membership, so only the owner's login and the board number
// tell the boards apart.
json token_membership(const char* owner, std::uint64_t number, const char* updated_at) {
  return {{"id", std::string("PVTI_") + owner},
          {"updatedAt", updated_at},
          {"project", {{"id", "PVT"}, {"number", number}, {"owner", {{"login", owner}}}}}};
}

// The offset +00:00 in the serving time is read like Z. The name acme/web has no host; the token
// shows it as github.com/acme/web.
json token_node(json memberships) {
  return {{"id", "I_1"},
          {"updatedAt", "2024-01-01T10:00:00Z"},
          {"veltraxServedAt", "2024-01-01T10:05:00+00:00"},
          {"commentCount", {{"totalCount", 2}}},
          {"relationshipEvents", {{"totalCount", 1}}},
          {"repository", {{"nameWithOwner", "acme/web"}}},
          {"projectItems", {{"nodes", std::move(memberships)}}}};
}

TEST(ChangeToken, FromANodeUsesThisOwnersBoardOnly) {
  // Put first in the node list and given a later time, so taking the first membership without
  // checking its owner would give 10:03:00 instead of 10:00:30.
  const json theirs = token_membership("other", 7, "2024-01-01T10:03:00Z");
  // The login is in capitals here and in small letters in ours_again, and both match: the owner is
  // compared without regard to case.
  const json ours = token_membership("ACME", 7, "2024-01-01T10:00:30Z");
  const std::string expected =
      "gh2|2024-01-01T10:00:00Z|2024-01-01T10:00:30Z|2|1|github.com/acme/web";
  EXPECT_EQ(change_token_from_node(token_source(), token_node({theirs, ours})), expected);
  EXPECT_EQ(change_token_from_node(token_source(), token_node({theirs})), std::nullopt);
  const json ours_again = token_membership("acme", 7, "2024-01-01T10:02:00Z");
  EXPECT_EQ(change_token_from_node(token_source(), token_node({ours, ours_again})), expected)
      << "the first membership of this board counts";
  // The right owner with board number 8 is still another board, so the number has to match as
  // well.
  EXPECT_EQ(change_token_from_node(
                token_source(), token_node({token_membership("acme", 8, "2024-01-01T10:00:30Z")})),
            std::nullopt);

  const std::pair<const char*, json> damaged[] = {
      {"/commentCount/totalCount", -1},
      {"/relationshipEvents/totalCount", "1"},
      {"/veltraxServedAt", "yesterday"},
      {"/updatedAt", nullptr},
      {"/repository/nameWithOwner", "not a repository"},
      {"/projectItems/nodes/0/updatedAt", 5},
      // Served within a minute of the item's update.
      {"/veltraxServedAt", "2024-01-01T10:01:30Z"},
  };
  for (const auto& [pointer, value] : damaged) {
    json node = token_node({ours});
    // The pointer overwrites one value in an otherwise good node. A count must be a non-negative
    // number, so the text "1" is refused just as -1 is.
    node[json::json_pointer(pointer)] = value;
    EXPECT_EQ(change_token_from_node(token_source(), node), std::nullopt) << pointer;
  }
}

}  // namespace
}  // namespace veltrax::github
