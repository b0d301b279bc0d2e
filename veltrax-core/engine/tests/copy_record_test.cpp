// The reserved metadata a copy keeps on both sides: the composition of a
// destination item's metadata, the origin rule, the copy record with its
// contract digest, and the copy link.
#include <gtest/gtest.h>

#include "platform/json_write.hpp"
#include "veltrax-core/engine/copy/record.hpp"
#include "veltrax-core/engine/tests/copy_fixtures.hpp"
#include "veltrax-core/template/digest.hpp"

namespace veltrax::core::copy_test {
namespace {

using nlohmann::json;

// The item being copied; recorded as an origin it reads "home:T-1".
const GlobalId kItem{"home", "T-1"};

// Compared as text because nlohmann's == takes 1 and 1.0 as equal, and the test below has to see
// which side's team.both was kept.
std::string dump(const api::Metadata& metadata) {
  return platform::to_compact(metadata);
}

// The template, kind and classification come from the source. The links, the membership and the
// copy record stay the counterpart's. The source's mirrors of fields, members, assets and its own
// copy record go to neither. Keys outside the reserved ones are merged, and the source wins where
// both sides hold one.
TEST(DestinationMetadata, EachReservedKeyKeepsTakesOrLosesItsValue) {
  const api::Metadata source = {
      {"veltrax.template", {{"template", "s"}}},
      {"veltrax.item_kind", "task"},
      {"veltrax.repositories", json::array({"gh/a/b"})},
      {"veltrax.depends_on", json::array()},
      {"veltrax.delivers", json::array()},
      {"veltrax.delivered_by", json::array()},
      {"veltrax.origin", "up:U-1"},
      {"veltrax.copies", {{"work", "work:W-1"}}},
      {"veltrax.members", json::array({"x:P"})},
      {"veltrax.assets", json::object()},
      {"veltrax.copied_version", "src"},
      {"veltrax.classification", "private"},
      {"team.both", 1},
      {"team.source", "s"},
  };
  // back is a link the counterpart holds to a copy of its own. It has to survive the update, while
  // the source's link to work:W-1 must not be carried over.
  const api::Metadata counterpart = {
      {"veltrax.template", {{"template", "d"}}},
      {"veltrax.item_kind", "project"},
      {"veltrax.copies", {{"back", "back:B-1"}}},
      {"veltrax.member_of", "home:P-1"},
      {"veltrax.copied_destination_version", "sha256:d"},
      {"veltrax.copied_with_comments", true},
      {"team.both", 1.0},
      {"team.destination", "d"},
  };
  // The origin is set from the entry, so the source's own "up:U-1" does not reach the destination.
  const auto updated =
      destination_metadata(source, OriginEntry{OriginEntry::Record{kItem}}, &counterpart);
  EXPECT_EQ(dump(updated), dump({
                               {"veltrax.template", {{"template", "s"}}},
                               {"veltrax.item_kind", "task"},
                               {"veltrax.copies", {{"back", "back:B-1"}}},
                               {"veltrax.member_of", "home:P-1"},
                               {"veltrax.copied_destination_version", "sha256:d"},
                               {"veltrax.copied_with_comments", true},
                               {"veltrax.classification", "private"},
                               {"team.both", 1},
                               {"team.source", "s"},
                               {"team.destination", "d"},
                               {"veltrax.origin", "home:T-1"},
                           }));

  // Created: nothing of the destination's, no origin.
  const auto created = destination_metadata(source, OriginEntry{OriginEntry::None{}}, nullptr);
  // Without a counterpart there is nothing to keep, so neither the links nor a copy record appear.
  EXPECT_EQ(dump(created), dump({{"veltrax.template", {{"template", "s"}}},
                                 {"veltrax.item_kind", "task"},
                                 {"veltrax.classification", "private"},
                                 {"team.both", 1},
                                 {"team.source", "s"}}));
}

// On a copy back the counterpart's origin is kept as it stands, even when it is no valid id,
// because it describes where that item came from and not this copy. The third case shows that
// outside a copy back private into public drops an origin the counterpart already holds. The last
// needs no counterpart at all.
TEST(OriginRule, ACopyBackKeepsTheCounterpartsOwnOriginAndPrivateIntoPublicRecordsNone) {
  const api::Metadata odd_origin = {{"veltrax.origin", json::array({1, 2})}};
  const api::Metadata no_origin = {};
  struct Case {
    const char* what;
    bool by_origin;
    bool private_into_public;
    const api::Metadata* counterpart;
    OriginEntry entry;
  };
  const std::vector<Case> cases = {
      {"copy-back keeps any JSON",
       true,
       false,
       &odd_origin,
       {OriginEntry::Keep{json::array({1, 2})}}},
      {"copy-back of a counterpart without one", true, true, &no_origin, {OriginEntry::None{}}},
      {"private into public", false, true, &odd_origin, {OriginEntry::None{}}},
      {"otherwise the item's own id", false, false, nullptr, {OriginEntry::Record{kItem}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_entry(kItem, c.by_origin, c.private_into_public, c.counterpart), c.entry)
        << c.what;
  }
  // Private into public removes an earlier origin.
  const api::Metadata earlier = {{"veltrax.origin", "home:T-1"}};
  // None removes the key the counterpart holds; merely not writing it would leave home:T-1 behind
  // in the public item.
  EXPECT_FALSE(
      destination_metadata({}, {OriginEntry::None{}}, &earlier).contains("veltrax.origin"));
}

// Holds two labels and two delivered items so that order can be tested, and one bare id, "W-2",
// beside a qualified one so that the way ids are read can be tested.
api::Task digest_task() {
  auto out = copy_test::task("W-1", "Ship it");
  out.content = "body";
  out.labels = {api::Label{"l1", "one", std::nullopt}, api::Label{"l2", "two", "red"}};
  out.delivers = {ref("W-2"), ref("other:O-1")};
  out.metadata = {{"team.a", 1}};
  return out;
}

// The destination is fixed as "work", which is what a bare id is read against. Null comments mean
// a copy without comments, which is not the same as an empty list.
std::string digest_of(const api::Task& task, std::vector<api::DependencyEdge> edges,
                      const std::vector<json>* comments = nullptr) {
  return contract_digest(task, edges, comments, "work");
}

TEST(ContractDigest, OrderMattersForLabelsOnlyAndTheRecordNeverCoversItself) {
  const api::Task base = digest_task();
  const auto e1 = edge_to("W-1", "W-2");
  const auto e2 = edge_to("W-1", "other:O-9", api::ItemKind::project);
  const std::vector<json> comments = {comment_digest_value(comment("c1", "b")),
                                      comment_digest_value(comment("c2", "a"))};
  const std::vector<json> reversed = {comments[1], comments[0]};
  const std::string digest = digest_of(base, {e1, e2}, &comments);
  // 7 characters of "sha256:" and 64 hex digits.
  EXPECT_EQ(digest.size(), 71u);
  EXPECT_EQ(digest.rfind("sha256:", 0), 0u);

  // Edges and comments are both turned round here, and neither changes the digest.
  EXPECT_EQ(digest_of(base, {e2, e1}, &reversed), digest);
  api::Task recorded = base;
  // The digest is stored in the metadata it covers, so the record's own keys have to be left out;
  // otherwise storing it would change it and no copy would ever read as unedited.
  set_copy_record(CopyRecord{"sha256:x", "v9", true}, recorded.metadata);
  EXPECT_EQ(digest_of(recorded, {e1, e2}, &comments), digest);

  api::Task relabelled = base;
  std::swap(relabelled.labels[0], relabelled.labels[1]);
  EXPECT_NE(digest_of(relabelled, {e1, e2}, &comments), digest);
  // Leaving the comments out gives another digest, so digests taken with and without comments
  // cannot be compared with each other.
  EXPECT_NE(digest_of(base, {e1, e2}), digest);
  api::Task floaty = base;
  // 1 and 1.0 are written differently in the hashed text, so a change of number type counts as an
  // edit.
  floaty.metadata["team.a"] = 1.0;
  EXPECT_NE(digest_of(floaty, {e1, e2}, &comments), digest);
  // A bare entry names a task of the destination.
  api::Task qualified = base;
  // "W-2" and "work:W-2" name the same task when the destination is work, so the spelling must not
  // count.
  qualified.delivers = {ref("work:W-2"), ref("other:O-1")};
  EXPECT_EQ(digest_of(qualified, {e1, e2}, &comments), digest);
}

// The digest is of the task as a destination reads it back: an empty
// content as none, its metadata without the mirrors of its fields.
TEST(ContractDigest, CoversNoEmptyContentNorTheMirrorsOfFields) {
  const api::Task base = digest_task();
  const std::string digest = digest_of(base, {});
  api::Task empty = base;
  empty.content = "";
  api::Task none = base;
  none.content.reset();
  EXPECT_EQ(digest_of(empty, {}), digest_of(none, {}));
  api::Task mirrored = base;
  for (const char* key :
       {"veltrax.repositories", "veltrax.depends_on", "veltrax.delivers", "veltrax.delivered_by"}) {
    // The task still delivers two items, yet the empty array under veltrax.delivers changes
    // nothing: the digest reads the field, not its mirror.
    mirrored.metadata[key] = json::array();
  }
  EXPECT_EQ(digest_of(mirrored, {}), digest);
  api::Task origin = base;
  // The origin is reserved too but mirrors no field, so it is covered and a change to it shows as
  // an edit.
  origin.metadata["veltrax.origin"] = "home:T-1";
  EXPECT_NE(digest_of(origin, {}), digest);
}

// Pins the exact text: sorted keys, no spaces, absent values as null and each edge as id, kind and
// type. With null comments there is no comments key at all. Any change to this text changes the
// digests of tasks already copied, and these would then read as edited at the destination.
TEST(ContractDigest, IsTheHashOfTheCanonicalRecord) {
  api::Task plain = copy_test::task("W-1", "t");
  const std::string expected_text =
      R"({"classification":"public","content":null,"delivers":[],"edges":[["W-2","task","blocks"]],)"
      R"("labels":[],"metadata":{},"priority":"none","project":null,"repositories":[],)"
      R"("status":{"category":"todo","name":"Todo"},"title":"t"})";
  EXPECT_EQ(contract_digest(plain, {edge_to("W-1", "W-2")}, nullptr, "work"),
            sha256_digest(expected_text));
}

// A counterpart task as the last copy left it: record set from its own
// digest with the source version `v1`.
api::Task left_by_copy(bool with_comments, const std::vector<api::Comment>& comments) {
  // The digest is taken before the record is stored, and it still holds afterwards because it
  // skips the record's keys. The comments are used only when with_comments is true.
  api::Task counterpart = digest_task();
  std::vector<json> values;
  for (const auto& c : comments) values.push_back(comment_digest_value(c));
  const auto record =
      copy_record_of("v1", counterpart, {}, with_comments ? &values : nullptr, "work");
  set_copy_record(record, counterpart.metadata);
  return counterpart;
}

// A task counts as left alone only if the source version equals the recorded one, the comment
// setting agrees with the recorded flag, and the digest of what was read now equals the recorded
// digest.
TEST(ReadsAsCopyLeft, DecidesFromTheTokenAndTheDigestAlone) {
  const std::vector<api::Comment> comments = {comment("c1", "hello")};
  const api::Task with = left_by_copy(true, comments);
  const api::Task without = left_by_copy(false, {});
  api::Task edited = with;
  edited.title = "changed by hand";
  api::Task no_flag = with;
  // The flag is the only thing missing, so a copy with comments can't rely on a record that
  // doesn't say it covered them.
  no_flag.metadata.erase(std::string(kCopiedWithCommentsKey));
  api::Task bad_shape = without;
  // The version is a number where a string belongs. The record then counts as not matching instead
  // of raising an error.
  bad_shape.metadata[std::string(kCopiedVersionKey)] = 1;
  struct Case {
    const char* what;
    std::optional<std::string> version;
    const api::Task* counterpart;
    std::optional<std::vector<api::Comment>> read_comments;
    bool with_comments;
    bool left;
  };
  // A source without a version never reads as left, since nothing shows that it has not changed.
  // Comments that should be compared but were not read also decide against it.
  const std::vector<Case> cases = {
      {"as left, with comments", "v1", &with, comments, true, true},
      {"as left, without comments", "v1", &without, std::nullopt, false, true},
      {"the source moved on", "v2", &with, comments, true, false},
      {"the source keeps no version", std::nullopt, &without, std::nullopt, false, false},
      {"edited at the destination", "v1", &edited, comments, true, false},
      {"a destination comment added", "v1", &with,
       std::vector<api::Comment>{comments[0], comment("c9", "new")}, true, false},
      {"comments not read", "v1", &with, std::nullopt, true, false},
      {"recorded with comments, copied without", "v1", &with, std::nullopt, false, false},
      {"copied with comments, no flag", "v1", &no_flag, comments, true, false},
      {"a record of the wrong shape", "v1", &bad_shape, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    // The empty edges match the empty list left_by_copy took its digest over; other edges would
    // make every case read as edited.
    EXPECT_EQ(
        reads_as_copy_left(c.version, *c.counterpart, {}, c.read_comments, c.with_comments, "work"),
        c.left)
        << c.what;
  }
}

// Only a copy with comments, of a task with a version, onto a copy that
// holds a record of its own, writes the keys that differ, and those alone.
TEST(RecordRefresh, WritesTheKeysThatDifferOfARecordTheCounterpartHolds) {
  // The record the copy would write now; the counterparts below hold older or partial ones.
  const CopyRecord with_comments{"sha256:a", "v2", true};
  api::Metadata same;
  set_copy_record(with_comments, same);
  api::Metadata older_version;
  set_copy_record(CopyRecord{"sha256:a", "v1", true}, older_version);
  api::Metadata older_digest;
  set_copy_record(CopyRecord{"sha256:b", "v1", true}, older_digest);
  api::Metadata without_comments;
  set_copy_record(CopyRecord{"sha256:a", "v2", false}, without_comments);
  const api::Metadata none{{"team.size", 1}};
  using Keys = std::vector<std::pair<std::string, json>>;
  struct Case {
    const char* what;
    CopyRecord record;
    const api::Metadata* counterpart;
    Keys keys;
  };
  // The keys come in a fixed order, the version before the digest, and a key whose value already
  // agrees is left out. In the case copied without comments the version differs, v3 against v1,
  // and still nothing is written.
  const std::vector<Case> cases = {
      {"already the record", with_comments, &same, {}},
      {"the version moved", with_comments, &older_version, {{"veltrax.copied_version", "v2"}}},
      {"the version and the digest moved",
       with_comments,
       &older_digest,
       {{"veltrax.copied_version", "v2"}, {"veltrax.copied_destination_version", "sha256:a"}}},
      {"recorded without comments",
       with_comments,
       &without_comments,
       {{"veltrax.copied_with_comments", true}}},
      {"copied without comments", CopyRecord{"sha256:a", "v3", false}, &older_version, {}},
      {"a source task without a version",
       CopyRecord{"sha256:a", std::nullopt, true},
       &older_version,
       {}},
      {"no record held", with_comments, &none, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_refresh(c.record, *c.counterpart), c.keys) << c.what;
  }
  api::Metadata no_version;
  set_copy_record(CopyRecord{"sha256:a", std::nullopt, false}, no_version);
  // A missing version and a false flag leave their keys out rather than storing null or false.
  EXPECT_EQ(dump(no_version), R"({"veltrax.copied_destination_version":"sha256:a"})");
}

// An empty written value means that the link is already in place and no write is needed. Only the
// member named after the destination is touched, so notes, which is no link at all, stays as it
// was. A value that is not an object has no members to keep and is replaced whole.
TEST(CopyLinks, ALandingAddsOrReplacesOneMemberAndKeepsTheRest) {
  const GlobalId landed{"work", "ENG-7"};
  struct Case {
    const char* what;
    std::optional<json> held;
    std::optional<json> written;
  };
  const std::vector<Case> cases = {
      {"no link yet", std::nullopt, json{{"work", "work:ENG-7"}}},
      {"already there", json{{"work", "work:ENG-7"}}, std::nullopt},
      {"another item", json{{"work", "work:ENG-1"}}, json{{"work", "work:ENG-7"}}},
      {"odd members kept", json{{"notes", 3}, {"x", "x:1"}},
       json{{"notes", 3}, {"work", "work:ENG-7"}, {"x", "x:1"}}},
      {"not an object", json("work:ENG-7"), json{{"work", "work:ENG-7"}}},
  };
  for (const auto& c : cases) {
    api::Metadata metadata;
    if (c.held) metadata[std::string(kCopiesKey)] = *c.held;
    const auto written = copy_links_after_landing(metadata, landed);
    // Stops the test before either optional is read while only one of them holds a value.
    ASSERT_EQ(written.has_value(), c.written.has_value()) << c.what;
    if (written) {
      EXPECT_TRUE(platform::json_equal(*written, *c.written)) << c.what;
    }
    // The metadata still holds what it held before the landing, so links_to is true just in the
    // case that needs no write.
    EXPECT_EQ(links_to(metadata, landed), !c.written) << c.what;
  }
}

// An entry is a link only if its value is a qualified id in the very source it is filed under.
TEST(CopyLinks, TheShapeCheckCountsEntriesThatAreNoLinkOfTheirSource) {
  EXPECT_TRUE(check_copies_value("veltrax.copies", {{"work", "work:ENG-7"}}));
  EXPECT_EQ(check_copies_value("veltrax.copies", "work:ENG-7").error(),
            R"(veltrax.copies holds an object of destination source names to qualified ids, not )"
            R"("work:ENG-7")");
  // "notes:X" is a well-formed id, but it is filed under work.
  EXPECT_EQ(check_copies_value("veltrax.copies", {{"work", "notes:X"}}).error(),
            R"(veltrax.copies holds an object of destination source names to qualified ids of )"
            R"(that source, and 1 of its entries is not one: {"work":"notes:X"})");
  // a fits. b is a number and c has no source before its id, so 2 of the three are counted, and
  // the message shows the whole value.
  EXPECT_EQ(
      check_copies_value("veltrax.copies", {{"a", "a:1"}, {"b", 2}, {"c", "c"}}).error(),
      R"(veltrax.copies holds an object of destination source names to qualified ids of that )"
      R"(source, and 2 of its entries is not one: {"a":"a:1","b":2,"c":"c"})");
}

}  // namespace
}  // namespace veltrax::core::copy_test
