// Finding an item's counterpart at the destination: by its link, by its own
// origin, by a scan for an item recording it as origin, or by --match-by.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "veltrax-core/engine/copy/lookup.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/tests/copy_fixtures.hpp"

namespace veltrax::core::copy_test {
namespace {

using nlohmann::json;

// A destination that keeps every task query it was sent.
class QueryKeepingSource : public test::ScriptedSource {
 public:
  // The query is kept before the call is passed on, so a page that then fails is still counted.
  // There is one entry for each page asked for, not for each scan, so the tests that expect a size
  // of 1 also rely on all rows fitting on one page.
  api::SourceResult<api::Page<api::Task>> query_tasks(const api::TaskQuery& query,
                                                      const api::PageRequest& page) override {
    queries.push_back(query);
    return test::ScriptedSource::query_tasks(query, page);
  }
  // In the order sent. Where a test sets match_by, entry 0 is the scan for the origin and entry 1
  // is the search for a match.
  std::vector<api::TaskQuery> queries;
};

// Replaces the whole metadata rather than merging into it, so the item holds just the keys given
// here.
api::Task with_metadata(api::Task item, api::Metadata metadata) {
  item.metadata = std::move(metadata);
  return item;
}

// The link is filed under "work" whatever source the id names, because the lookup under test goes
// by the destination's name.
api::Metadata linked_to(const std::string& id) {
  return {{"veltrax.copies", {{"work", id}}}};
}

api::Metadata origin(const std::string& id) {
  return {{"veltrax.origin", id}};
}

// Looks up the counterpart of home:T-1 at the destination work. The tests differ in what work_
// holds, what it can do and what the request says. work_ is shared with the world, so the queries
// made by the engine can be read back through it.
class Lookup : public ::testing::Test {
 protected:
  Lookup() {
    world_.add("home");
    world_.add_source("work", work_);
    // A baseline that a test replaces when it needs a native filter or a smaller page.
    work_->set_capabilities(test::plain_capabilities());
    request_.to = "work";
  }

  // The flag goes straight to the lookup and is not worked out from declared visibilities, so a
  // test can set it without declaring any. The engine and item are built anew on each call, so
  // changes made to request_ or work_ between two calls take effect.
  std::expected<Counterpart, EngineError> find(const api::Metadata& metadata,
                                               bool private_into_public = false,
                                               std::string title = "Ship it") {
    const Engine engine = world_.engine();
    const config::BuiltSource destination{"work", work_};
    const CopiedItem item{with_metadata(task("T-1", std::move(title)), metadata)};
    return find_counterpart(engine, destination, request_, kItem, item, private_into_public);
  }

  // A failed lookup and one that found nothing both give nullopt here. A test that has to tell
  // them apart checks the expected itself first.
  static std::optional<CopyVia> via_of(const std::expected<Counterpart, EngineError>& found) {
    if (!found || !*found) return std::nullopt;
    return (*found)->via;
  }
  static std::optional<api::NativeId> id_of(const std::expected<Counterpart, EngineError>& found) {
    if (!found || !*found) return std::nullopt;
    return (*found)->id;
  }

  // Must name the same id as the task built in find(); written out it is "home:T-1", the text that
  // matching items record as their origin.
  const GlobalId kItem{"home", "T-1"};
  copy_test::CopyWorld world_;
  std::shared_ptr<QueryKeepingSource> work_ = std::make_shared<QueryKeepingSource>();
  CopyRequest request_;
};

// The exact list of operations is the point: had the lookup scanned, query_tasks would be among
// them. What was read comes back in the counterpart, so the caller need not read the item again.
TEST_F(Lookup, ALinkWhoseItemNamesThisOneBackIsFoundWithOneReadAndNoScan) {
  work_->hold_task(with_metadata(task("W-1"), origin("home:T-1")));
  auto found = find(linked_to("work:W-1"));
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(via_of(found), CopyVia::link);
  EXPECT_EQ(id_of(found), "W-1");
  ASSERT_TRUE((*found)->read.has_value());
  EXPECT_EQ(title_of((*found)->read->item), "a task");
  EXPECT_EQ(work_->operations(), (std::vector<std::string>{"get_task", "task_dependencies"}));
}

// The link leads to W-1, but W-1 records home:T-9, so it counts as the copy of some other item.
// The scan then looks for home:T-1, which both W-2 and W-3 record.
TEST_F(Lookup, ALinkedItemThatNamesAnotherOriginIsPassedOverForTheScan) {
  work_->hold_task(with_metadata(task("W-1"), origin("home:T-9")));
  work_->hold_task(with_metadata(task("W-2"), origin("home:T-1")));
  work_->hold_task(with_metadata(task("W-3"), origin("home:T-1")));
  auto found = find(linked_to("work:W-1"));
  // The first of two items recording it, in the destination's order.
  EXPECT_EQ(via_of(found), CopyVia::scan);
  EXPECT_EQ(id_of(found), "W-2");
}

// A copy from private into public records no origin, so a linked item without one is expected
// there and the link alone has to do. Elsewhere the missing origin means the link is not followed,
// and as W-1 records nothing, the scan finds nothing either.
TEST_F(Lookup, ALinkedItemWithoutOriginIsTrustedOnlyFromAPrivateSourceIntoOneNotDeclaredPrivate) {
  using V = config::SourceVisibility;
  struct Case {
    std::optional<V> home;
    std::optional<V> work;
    bool trusted;
  };
  // Source visibility, destination visibility, trusted. An undeclared or unknown destination
  // counts as not private, while the source has to be declared private outright.
  const std::vector<Case> cases = {
      {V::Private, std::nullopt, true}, {V::Private, V::Public, true},
      {V::Private, V::Unknown, true},   {V::Private, V::Private, false},
      {V::Public, std::nullopt, false}, {std::nullopt, std::nullopt, false},
  };
  work_->hold_task(task("W-1"));
  // find() is not used here, because each case needs a world with its own declarations.
  const CopiedItem item{with_metadata(task("T-1"), linked_to("work:W-1"))};
  for (const auto& c : cases) {
    CopyWorld world;
    world.add("home");
    world.add_source("work", work_);
    if (c.home) world.declare("home", *c.home);
    if (c.work) world.declare("work", *c.work);
    const Engine engine = world.engine();
    const bool flag = private_into_public(engine, "home", "work");
    // The index of the case: c refers into the vector's contiguous storage, so subtracting data()
    // gives its position.
    EXPECT_EQ(flag, c.trusted) << "case " << (&c - cases.data());
    auto found = find_counterpart(engine, {"work", work_}, request_, kItem, item, flag);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(via_of(found), c.trusted ? std::optional(CopyVia::link) : std::nullopt)
        << "case " << (&c - cases.data());
  }
}

// W-9 is not held by the destination, so both the link and the origin lead nowhere. W-5 does
// record home:T-1, which shows that the refusal comes before any fallback to the scan.
TEST_F(Lookup, AStaleLinkOrOriginIsRefusedUnlessRecreating) {
  struct Case {
    const char* what;
    api::Metadata metadata;
    EngineError refusal;
  };
  const std::vector<Case> cases = {
      {"link", linked_to("work:W-9"), engine_error::StaleLink{"home:T-1", "work:W-9"}},
      {"origin", origin("work:W-9"), engine_error::StaleOrigin{"home:T-1", "work:W-9"}},
  };
  work_->hold_task(with_metadata(task("W-5"), origin("home:T-1")));
  for (const auto& c : cases) {
    // The previous pass left this true, and the refusal needs it false.
    request_.recreate = false;
    auto refused = find(c.metadata);
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(refused.error(), c.refusal) << c.what;
    EXPECT_THAT(refused.error().text(), ::testing::HasSubstr("re-run with --recreate")) << c.what;

    // Recreating goes on: the scan finds the item recording it.
    request_.recreate = true;
    auto found = find(c.metadata);
    EXPECT_EQ(via_of(found), CopyVia::scan) << c.what;
    EXPECT_EQ(id_of(found), "W-5") << c.what;
  }
  // Nothing found at all: created.
  ASSERT_TRUE(work_->delete_task("W-5").has_value());
  // recreate is still true from the last pass of the loop; with it false this same link would be
  // refused as stale.
  auto created = find(linked_to("work:W-9"));
  ASSERT_TRUE(created.has_value());
  EXPECT_FALSE(created->has_value());
}

TEST_F(Lookup, TheItemsOwnOriginNamesItsCounterpartWhateverThatItemRecords) {
  // A copy back: W-1 records another origin, and no link back to T-1.
  work_->hold_task(with_metadata(task("W-1"), origin("elsewhere:E-1")));
  auto found = find(origin("work:W-1"));
  EXPECT_EQ(via_of(found), CopyVia::origin);
  EXPECT_EQ(id_of(found), "W-1");
  EXPECT_TRUE(work_->queries.empty());

  // The same from a private source into a public one, where that item
  // records no origin at all.
  work_->hold_task(task("W-2"));
  EXPECT_EQ(id_of(find(origin("work:W-2"), true)), "W-2");

  // An origin in a third source is no copy back: the lookup scans.
  auto third = find(origin("elsewhere:E-1"));
  // An origin outside the destination is not an error, only no answer, so success is checked apart
  // from the empty result.
  ASSERT_TRUE(third.has_value());
  EXPECT_FALSE(third->has_value());
  // The first query of the whole test, so the lookup of W-2 above did not scan either.
  EXPECT_EQ(work_->queries.size(), 1u);
}

// In turn: a link under "work" naming another source, an origin that is an array, a link that is a
// number, and links that are a string instead of an object. The last line splits at the first
// colon, so "work:W:1" is the id "W:1" in source "work".
TEST_F(Lookup, MalformedLinksAndOriginsReadAsNone) {
  const api::Metadata odd = {{"veltrax.copies", {{"work", "other:W-1"}}},
                             {"veltrax.origin", json::array({"work:W-1"})}};
  EXPECT_EQ(recorded_link(odd, "work"), std::nullopt);
  EXPECT_EQ(recorded_origin(odd), std::nullopt);
  EXPECT_EQ(recorded_link({{"veltrax.copies", {{"work", 7}}}}, "work"), std::nullopt);
  EXPECT_EQ(recorded_link({{"veltrax.copies", "work:W-1"}}, "work"), std::nullopt);
  EXPECT_EQ(recorded_link(linked_to("work:W-1"), "work"), (GlobalId{"work", "W-1"}));
  EXPECT_EQ(recorded_origin(origin("work:W:1")), (GlobalId{"work", "W:1"}));
}

// Neither W-1 nor W-2 is held, yet both are refused: the answer comes from the item's metadata
// alone. An origin in a source other than the destination does not stand in the way of creating.
TEST_F(Lookup, CreateAssertsNothingIsRecordedAndAsksNothing) {
  request_.create = true;
  EXPECT_EQ(find(linked_to("work:W-1")).error(),
            EngineError(engine_error::CreateCarried{kItem, {"work", "W-1"}}));
  EXPECT_EQ(find(origin("work:W-2")).error(),
            EngineError(engine_error::CreateCarried{kItem, {"work", "W-2"}}));
  auto elsewhere = find(origin("elsewhere:E-1"));
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_FALSE(elsewhere->has_value());
  EXPECT_TRUE(work_->calls().empty());
}

// W-1 comes first and its origin "home:T-10" begins with "home:T-1", so a comparison by prefix
// would pick it. Rows are compared whole, even when the query already carries the origin.
TEST_F(Lookup, TheScanIsNarrowedOnlyWhereTheDestinationCanAndRowsDecide) {
  auto capabilities = test::plain_capabilities();
  capabilities.filter_by_origin = api::Support::native;
  work_->set_capabilities(capabilities);
  work_->hold_task(with_metadata(task("W-1"), origin("home:T-10")));
  work_->hold_task(with_metadata(task("W-2"), origin("home:T-1")));
  auto found = find({});
  EXPECT_EQ(id_of(found), "W-2");
  ASSERT_EQ(work_->queries.size(), 1u);
  EXPECT_EQ(work_->queries[0].origin, "home:T-1");
}

// W-1 differs by case and W-2 by a trailing space, so neither matches "Ship it" although both come
// before W-3.
TEST_F(Lookup, MatchByTitleComparesBytesAndSearchesOnlyForLettersOrDigits) {
  auto capabilities = test::plain_capabilities();
  capabilities.search_title = api::Support::native;
  work_->set_capabilities(capabilities);
  request_.match_by = MatchBy::title();
  work_->hold_task(task("W-1", "ship it"));
  work_->hold_task(task("W-2", "Ship it "));
  work_->hold_task(task("W-3", "Ship it"));
  work_->hold_task(task("W-4", "---"));

  auto found = find({});
  EXPECT_EQ(via_of(found), CopyVia::match);
  EXPECT_EQ(id_of(found), "W-3");
  ASSERT_EQ(work_->queries.size(), 2u);
  EXPECT_EQ(work_->queries[1].text, (api::TextQuery{"Ship it", api::TextFields::title}));

  // Cleared so that entry 1 is again the query for the match. A title of "---" has no letter or
  // digit to search for, so the query carries no text and the rows themselves are compared.
  work_->queries.clear();
  EXPECT_EQ(id_of(find({}, false, "---")), "W-4");
  EXPECT_EQ(work_->queries[1].text, std::nullopt);
}

// W-1 holds 1.0 and comes first, but the item holds the integer 1 and gets W-2. nlohmann's own ==
// would call the two numbers equal and pick W-1.
TEST_F(Lookup, MatchByAKeyComparesJsonValuesAndNeedsTheItemToHoldIt) {
  auto capabilities = test::plain_capabilities();
  capabilities.filter_by_metadata = api::Support::native;
  work_->set_capabilities(capabilities);
  request_.match_by = parse_match_by("team.ref");
  work_->hold_task(with_metadata(task("W-1"), {{"team.ref", 1.0}}));
  work_->hold_task(with_metadata(task("W-2"), {{"team.ref", 1}}));
  work_->hold_task(with_metadata(task("W-3"), {{"team.ref", "ENG-1"}}));

  EXPECT_EQ(id_of(find({{"team.ref", 1}})), "W-2");
  // The number is not sent as a filter, though the destination filters by metadata natively; the
  // string below is.
  EXPECT_TRUE(work_->queries.back().metadata.empty());
  EXPECT_EQ(id_of(find({{"team.ref", "ENG-1"}})), "W-3");
  ASSERT_EQ(work_->queries.back().metadata.size(), 1u);
  EXPECT_EQ(work_->queries.back().metadata[0].value(), "ENG-1");

  // The item holds no such key: no match is tried.
  work_->queries.clear();
  auto created = find({});
  ASSERT_TRUE(created.has_value());
  EXPECT_FALSE(created->has_value());
  // That one query is the scan for the origin; a match would have added a second.
  EXPECT_EQ(work_->queries.size(), 1u);
  // Only the exact lowercase word means the title; any other spelling is taken as a metadata key.
  EXPECT_EQ(parse_match_by("Title"), MatchBy::metadata("Title"));
  EXPECT_EQ(parse_match_by("title"), MatchBy::title());
}

// No task records an origin and a page holds one row, so the scan has to go on past the first
// page, where there is a cursor to give back. Without the check the same page would be asked for
// again and again.
TEST_F(Lookup, AScanPageNamingTheCursorItWasAskedWithFailsTheLookup) {
  auto capabilities = test::plain_capabilities();
  capabilities.max_page_size = 1;
  work_->set_capabilities(capabilities);
  for (const char* id : {"W-1", "W-2", "W-3"}) work_->hold_task(task(id));
  work_->bend_page("query_tasks", 2, {.repeat_cursor = true});
  auto failed = find({});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(),
            "source work could not do it: the source returned data this interface cannot "
            "represent: the source returned the cursor it was given while the destination was "
            "being scanned for the item to update, so the walk would never end\nnext: fix what "
            "the source named above, then copy again.");
}

// The dashes and "é" take several bytes in UTF-8, so the text has to be decoded rather than tested
// byte by byte. "½" is neither a letter nor a decimal digit, yet it counts as a number.
TEST(HasLetterOrDigit, ReadsUnicodeClasses) {
  EXPECT_FALSE(has_letter_or_digit("--- ...!"));
  EXPECT_FALSE(has_letter_or_digit(""));
  EXPECT_TRUE(has_letter_or_digit("-7-"));
  EXPECT_TRUE(has_letter_or_digit("—é—"));
  EXPECT_TRUE(has_letter_or_digit("½"));
}

}  // namespace
}  // namespace veltrax::core::copy_test
