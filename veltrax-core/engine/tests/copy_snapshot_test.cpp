// Consistent reads: a copy never sees a mix of two revisions of one task.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/copy/snapshot.hpp"
#include "veltrax-core/engine/tests/copy_fixtures.hpp"

namespace veltrax::core::copy_test {
namespace {

using test::ScriptedSource;

// Keeps the order of the comments, so comparisons against its result check ordering as well as
// content.
std::vector<std::string> ids_of(const std::vector<api::Comment>& comments) {
  std::vector<std::string> ids;
  for (const auto& c : comments) ids.push_back(c.id);
  return ids;
}

// The call log is held in one local so that both iterators come from the same container. Names
// must match exactly, and a misspelt operation counts as 0.
std::size_t count_of(const ScriptedSource& source, const std::string& operation) {
  const auto operations = source.operations();
  return static_cast<std::size_t>(std::count(operations.begin(), operations.end(), operation));
}

// Gives the source's own message for a copy source failure, or an empty string if it has none. Any
// other error falls back to its full text, so a mismatch in a test shows what was really returned.
std::string message_of(const EngineError& error) {
  const auto* failed = error.get_if<engine_error::CopySourceFailed>();
  return failed ? failed->error.message.value_or("") : error.text();
}

// A source "home" whose pages hold one comment each, holding comments c1
// and c2 of task T-1 (the task itself is up to each test).
struct SnapshotWorld {
  // The page size of 1 turns the two comments into two pages, which gives the tests a moment
  // between pages at which the task can change. The last argument of comment sets the creation
  // order.
  SnapshotWorld() {
    home = world.add("home", 1);
    home->hold_comment("T-1", comment("c1", "first", 1));
    home->hold_comment("T-1", comment("c2", "second", 2));
  }

  // The answer has three outcomes: an error, an empty optional for a task that is absent, or the
  // item read. The engine is built anew for each call and outlives the read, which matters because
  // source is a reference into it.
  std::expected<std::optional<ItemRead>, EngineError> read(bool with_comments = true) const {
    const Engine engine = world.engine();
    const auto& source = std::get<config::BuiltSource>(engine.sources.front());
    return read_source_item_for_copy(engine, source, "T-1", api::RenderedItemKind::task,
                                     with_comments);
  }

  // The creation value 9 places an added comment after c1 and c2, so the expected id lists end
  // with it.
  static void add_comment(ScriptedSource& source, std::string id) {
    source.hold_comment("T-1", comment(std::move(id), "late", 9));
  }

  // The world and home refer to the same scripted source, so what a test changes through home is
  // what the engine reads.
  copy_test::CopyWorld world;
  std::shared_ptr<ScriptedSource> home;
};

// Wraps SnapshotWorld instead of replacing it, so that a test can build a second, untouched world
// when it needs fresh call counts.
class SnapshotRead : public ::testing::Test {
 protected:
  std::expected<std::optional<ItemRead>, EngineError> read(bool with_comments = true) const {
    return world_.read(with_comments);
  }
  static void add_comment(ScriptedSource& source, std::string id) {
    SnapshotWorld::add_comment(source, std::move(id));
  }

  // Must stay declared before home_, whose initializer copies the pointer out of it; members are
  // initialized in declaration order.
  SnapshotWorld world_;
  std::shared_ptr<ScriptedSource> home_ = world_.home;
};

// Every comments page comes with a fresh read of the task, so two pages cost two get_task calls.
// Call 1 sees v1 and call 2 sees v2, which discards the first attempt. Calls 3 and 4 both see v2,
// so the second attempt stands, and the total is 4.
TEST_F(SnapshotRead, AChangeTokenMovingBetweenPagesReadsTheTaskAgain) {
  home_->hold_task(task("T-1", "old", "v1"));
  home_->change_before("get_task", 2,
                       [](ScriptedSource& s) { s.hold_task(task("T-1", "new", "v2")); });
  auto answer = read();
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  ASSERT_TRUE(answer->has_value());
  // The second attempt's task, with every comment.
  EXPECT_EQ(std::get<api::Task>((*answer)->item).version, "v2");
  EXPECT_EQ(ids_of(*(*answer)->comments), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(count_of(*home_, "get_task"), 4u);
}

// Calls 2 and 4 fall on the second page of the first and second attempt. The second attempt starts
// at v2 and meets v3, and there is no third attempt, so the read ends in an error instead of mixed
// content.
TEST_F(SnapshotRead, MovingUnderBothAttemptsFailsAndWritesNothing) {
  home_->hold_task(task("T-1", "old", "v1"));
  home_->change_before("get_task", 2,
                       [](ScriptedSource& s) { s.hold_task(task("T-1", "new", "v2")); });
  home_->change_before("get_task", 4,
                       [](ScriptedSource& s) { s.hold_task(task("T-1", "newer", "v3")); });
  auto answer = read();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text(),
            "source home could not do it: the source could not be reached: task T-1 changed while "
            "the copy read it, twice; copy again once it has settled\nnext: fix what the source "
            "named above, then copy again.");
}

// Without a version there is nothing to compare between pages, so the comments themselves serve as
// the check: two walks in a row must give the same result. The first walk uses get_task calls 1
// and 2, so a change before call 3 lands at the start of the second.
TEST_F(SnapshotRead, WithoutATokenCommentsOverPagesAreWalkedUntilTwoWalksAgree) {
  home_->hold_task(task("T-1"));
  // A comment added after the first walk: a third walk confirms the second.
  home_->change_before("get_task", 3, [](ScriptedSource& s) { add_comment(s, "c3"); });
  auto answer = read();
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(ids_of(*(*answer)->comments), (std::vector<std::string>{"c1", "c2", "c3"}));
  // Two pages, then three, then three again.
  EXPECT_EQ(count_of(*home_, "task_comments"), 8u);

  // A second comment added before the third walk: it never settles.
  SnapshotWorld other;
  other.home->hold_task(task("T-1"));
  // With c3 present the second walk takes calls 3 to 5, which makes call 6 the start of the third.
  // That walk finds c4 and differs from the second, and no fourth walk is tried.
  other.home->change_before("get_task", 3, [](ScriptedSource& s) { add_comment(s, "c3"); });
  other.home->change_before("get_task", 6, [](ScriptedSource& s) { add_comment(s, "c4"); });
  auto unsettled = other.read();
  ASSERT_FALSE(unsettled.has_value());
  EXPECT_THAT(message_of(unsettled.error()), ::testing::HasSubstr("changed while the copy read"));
}

// The repeated walk is needed just when comments span pages and no version is there to compare.
// Here the version stays v1 across two pages, so one walk of two page reads is enough.
TEST_F(SnapshotRead, OnePageOrAChangeTokenIsReadOnce) {
  home_->hold_task(task("T-1", "t", "v1"));
  ASSERT_TRUE(read().has_value());
  EXPECT_EQ(count_of(*home_, "task_comments"), 2u);

  // With the plain capabilities both comments fit on one page. A single page cannot mix two
  // moments, so it is accepted after one read even though the task has no version.
  SnapshotWorld single;
  single.home->set_capabilities(test::plain_capabilities());
  single.home->hold_task(task("T-1"));
  ASSERT_TRUE(single.read().has_value());
  EXPECT_EQ(count_of(*single.home, "task_comments"), 1u);
}

// The source holds them as c1, c2, c0, c2b. Sorting by creation moves c0 to the front, and c2 and
// c2b, both created at 2, keep their order; an unstable sort could swap them.
TEST(SnapshotOrder, CommentsAreOrderedByCreationKeepingTheOrderReadAmongEquals) {
  SnapshotWorld world;
  world.home->set_capabilities(test::plain_capabilities());
  world.home->hold_task(task("T-1", "t", "v1"));
  world.home->hold_comment("T-1", comment("c0", "earliest", 0));
  world.home->hold_comment("T-1", comment("c2b", "same instant as c2", 2));
  auto read = world.read();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(ids_of(*(*read)->comments), (std::vector<std::string>{"c0", "c1", "c2", "c2b"}));
}

// Whatever a source does wrong must surface as CopySourceFailed with a precise message, and not as
// an absent task or a shortened comment list.
TEST(SnapshotFaults, FaultySourcesFailTheReadAsTheCopysSourceFailure) {
  struct Case {
    const char* what;
    std::function<void(ScriptedSource&)> fault;
    std::string message;
  };
  // The faults are placed by call number: the first detail read answers one extra detail, and the
  // page faults hit the second or third page. In the cursor row c3 creates a third page, which
  // answers "1" although it was read with a later cursor. Comparing with the latest cursor alone
  // would miss that loop, so the walk has to remember those it used before. A refusal passes
  // through with the source's own words.
  const std::vector<Case> cases = {
      {"two details for one id",
       [](ScriptedSource& s) { s.bend_detail_count("get_task_detail_for_copy", 1, 1); },
       "the source answered 2 details for one read of task T-1"},
      {"a cursor already sent, two pages later",
       [](ScriptedSource& s) {
         s.hold_comment("T-1", comment("c3", "third", 3));
         s.bend_page("task_comments", 3, {.next = "1"});
       },
       "the source returned the cursor it was given while reading a task's comments, so the walk "
       "would never end"},
      {"a page naming the cursor it was read with",
       [](ScriptedSource& s) { s.bend_page("task_comments", 2, {.repeat_cursor = true}); },
       "the source returned the cursor it was given while reading a task's comments, so the walk "
       "would never end"},
      {"a page longer than asked",
       [](ScriptedSource& s) { s.bend_page("task_comments", 2, {.extra_rows = true}); },
       "the source returned 2 rows for a page of at most 1; a source may return fewer than it was "
       "asked for and never more"},
      {"refused comments",
       [](ScriptedSource& s) { s.refuse_nth("task_comments", 2, api::SourceError::refused("no")); },
       "no"},
  };
  for (const auto& c : cases) {
    // A new world for each row keeps call numbers starting at 1 and stops one row's fault from
    // reaching the next.
    SnapshotWorld world;
    world.home->hold_task(task("T-1", "t", "v1"));
    c.fault(*world.home);
    auto read = world.read();
    ASSERT_FALSE(read.has_value()) << c.what;
    // Checked before the message, since message_of also answers for other kinds of error.
    ASSERT_NE(read.error().get_if<engine_error::CopySourceFailed>(), nullptr) << c.what;
    EXPECT_EQ(message_of(read.error()), c.message) << c.what;
  }
}

// A deletion during the walk is not a source failure: the read succeeds with an empty optional,
// the same answer as for a task that was not there at the start. Comments already collected from
// the first page are dropped with it.
TEST(SnapshotGoneTask, ATaskDeletedWhileItsCommentsAreWalkedReadsAsAbsent) {
  for (std::size_t nth : {1u, 2u}) {
    SnapshotWorld world;
    world.home->hold_task(task("T-1", "t", "v1"));
    // Gone before its first comments page is read, and between two pages.
    world.home->change_before("task_comments", nth,
                              [](ScriptedSource& s) { ASSERT_TRUE(s.delete_task("T-1")); });
    auto read = world.read();
    ASSERT_TRUE(read.has_value()) << nth << ": " << read.error().text();
    EXPECT_FALSE(read->has_value()) << nth;
  }
}

// In both reads comments is an unset optional and not an empty list, so a caller can tell "not
// read" from "has none". Dependencies are still read. The call count runs over both reads, so the
// last check covers the two together.
TEST_F(SnapshotRead, WithoutNativeCommentsOrWithoutAskingTheTaskIsReadPlainly) {
  home_->hold_task(task("T-1"));
  home_->hold_task_edge(copy_test::edge_to("T-1", "T-2"));
  auto plain = read(false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE((*plain)->comments.has_value());
  EXPECT_EQ((*plain)->dependencies.size(), 1u);
  EXPECT_EQ(count_of(*home_, "task_comments"), 0u);

  auto capabilities = test::plain_capabilities();
  capabilities.comments = api::Support::unsupported;
  home_->set_capabilities(capabilities);
  auto unsupported = read(true);
  ASSERT_TRUE(unsupported.has_value());
  EXPECT_FALSE((*unsupported)->comments.has_value());
  EXPECT_EQ(count_of(*home_, "task_comments"), 0u);
}

// A source holding image assets: `task_assets` lists what it holds, and
// `task_asset` answers their bytes (none for one marked missing).
class AssetHoldingSource : public ScriptedSource {
 public:
  // Support has to be declared, because the plain capabilities do not offer assets.
  AssetHoldingSource() {
    auto capabilities = test::plain_capabilities();
    capabilities.assets = api::Support::native;
    set_capabilities(capabilities);
  }
  // The name must be valid, as the validation result is dereferenced unchecked. The listing entry
  // copies its fields out of the payload first; moving the payload into payloads_ earlier would
  // leave the entry with emptied strings. A missing asset stays listed with its digest but has no
  // bytes to give.
  void hold_asset(const std::string& name, std::string bytes, bool missing = false) {
    auto payload = api::new_asset_payload(*api::validate_asset_name(name), std::move(bytes));
    listed_.push_back(api::Asset{payload.name, payload.sha256, payload.content_type, std::nullopt});
    if (!missing) payloads_.push_back(std::move(payload));
  }
  std::vector<std::string> bytes_read() const { return read_; }

  api::SourceResult<std::vector<api::Asset>> task_assets(const api::NativeId&) override {
    return listed_;
  }
  // Gives the same list as for tasks and ignores the id, so a test should hold assets for one item
  // at a time.
  api::SourceResult<std::vector<api::Asset>> document_assets(const api::NativeId&) override {
    return listed_;
  }
  // The name is noted before the lookup, so a request that finds nothing still shows up in
  // bytes_read.
  api::SourceResult<std::optional<api::AssetPayload>> task_asset(
      const api::NativeId&, const api::AssetName& name) override {
    read_.push_back(name.text());
    for (const auto& payload : payloads_) {
      if (payload.name == name) return payload;
    }
    return std::nullopt;
  }

 private:
  std::vector<api::Asset> listed_;
  std::vector<api::AssetPayload> payloads_;
  std::vector<std::string> read_;
};

// The digest is what a test varies to make a record match or miss an asset; the address is fixed
// and is not checked by these tests.
nlohmann::json upload_record(const std::string& sha256) {
  return {{"sha256", sha256}, {"url", "https://files.example/x"}};
}

// The listed digest is compared with the recorded one. For a.png both are the digest of "alpha",
// so its bytes are not fetched. For b.png the record holds the digest of "other" while the source
// lists that of "beta", so it is fetched. gone.png has no record, is asked for, and yields
// nothing.
TEST(SnapshotAssets, BytesAreReadUnlessTheUploadsRecordHoldsThatVeryContent) {
  copy_test::CopyWorld world;
  auto source = std::make_shared<AssetHoldingSource>();
  world.add_source("home", source);
  source->hold_asset("a.png", "alpha");
  source->hold_asset("b.png", "beta");
  source->hold_asset("gone.png", "gone", true);
  auto held = task("T-1");
  // A braced list of pairs that each start with a string becomes a JSON object, here keyed by
  // asset name.
  held.metadata["veltrax.assets"] = {{"a.png", upload_record(api::sha256_hex("alpha"))},
                                     {"b.png", upload_record(api::sha256_hex("other"))}};
  source->hold_task(held);

  const Engine engine = world.engine();
  const auto& built = std::get<config::BuiltSource>(engine.sources.front());
  auto read = read_source_item_for_copy(engine, built, "T-1", api::RenderedItemKind::task, false);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  const auto& assets = *(*read)->assets;
  ASSERT_EQ(assets.size(), 3u);
  // Unset bytes have two causes in this result: skipped because the record matched, as here, or
  // not available, as for gone.png. The list of names requested below is what tells them apart.
  EXPECT_EQ(assets[0].bytes, std::nullopt);
  EXPECT_EQ(assets[1].bytes, "beta");
  EXPECT_EQ(assets[2].bytes, std::nullopt);
  EXPECT_EQ(source->bytes_read(), (std::vector<std::string>{"b.png", "gone.png"}));
  EXPECT_EQ((*read)->uploads->size(), 2u);
}

// The source lists no assets for this document, so the uploads recorded in its metadata stand in
// for the listing. They come without bytes, and b.gif precedes z.png although it was written
// second.
TEST(SnapshotAssets, NothingListedReadsTheRecordedUploadsInNameOrder) {
  copy_test::CopyWorld world;
  auto source = std::make_shared<AssetHoldingSource>();
  world.add_source("home", source);
  auto held = copy_test::document("D-1");
  // The two digests are 64 repeated letters, long enough to have the form of a SHA-256 in hex and
  // easy to tell apart: 'a' belongs to z.png, which is expected at index 1.
  held.metadata["veltrax.assets"] = {{"z.png", upload_record(std::string(64, 'a'))},
                                     {"b.gif", upload_record(std::string(64, 'b'))}};
  source->hold_document(held);
  source->hold_project(copy_test::project("P-1"));

  const Engine engine = world.engine();
  const auto& built = std::get<config::BuiltSource>(engine.sources.front());
  auto read =
      read_source_item_for_copy(engine, built, "D-1", api::RenderedItemKind::document, false);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  const auto& assets = *(*read)->assets;
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].name.text(), "b.gif");
  // The record holds a digest and an address but no content type, so the type has to be derived
  // from the .gif name.
  EXPECT_EQ(assets[0].content_type, api::AssetContentType::gif);
  EXPECT_EQ(assets[1].sha256, std::string(64, 'a'));
  EXPECT_FALSE(assets[1].bytes);

  // A project never has its assets read.
  auto project =
      read_source_item_for_copy(engine, built, "P-1", api::RenderedItemKind::project, false);
  ASSERT_TRUE(project.has_value());
  EXPECT_FALSE((*project)->assets);

  // A damaged record fails the read.
  held.metadata["veltrax.assets"] = "not a record";
  source->hold_document(held);
  auto damaged =
      read_source_item_for_copy(engine, built, "D-1", api::RenderedItemKind::document, false);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_THAT(message_of(damaged.error()), ::testing::StartsWith("veltrax.assets holds"));
}

// ---- The details read ahead, and reads of named items --------------------------------

CopyRequest copy_with_comments() {
  CopyRequest request;
  request.to = "work";
  request.comments = true;
  return request;
}

class NamedRead : public ::testing::Test {
 protected:
  // The tasks carry a version, so a walk over their comments needs no second walk to confirm it.
  // The separate source named other lets a test check that reads are grouped by source.
  NamedRead() {
    home_ = world_.add("home");
    for (const char* id : {"T-1", "T-2", "T-3", "T-4"}) home_->hold_task(task(id, "t", "v1"));
    home_->hold_comment("T-1", comment("c1", "first"));
    other_ = world_.add("other");
    other_->hold_task(task("X-1", "t", "v1"));
  }

  copy_test::CopyWorld world_;
  std::shared_ptr<ScriptedSource> home_;
  std::shared_ptr<ScriptedSource> other_;
  // Carries the details from read_task_details_for_copy to read_named_item_for_copy. Both calls in
  // a test must get this same object, or the second one has to ask the source again.
  CopyContext context_;
};

// The four ids hold T-1 twice and span two sources, so three entries remain: two from home and one
// from other.
TEST_F(NamedRead, DetailsAreReadAheadOncePerSourceAndServeOneReadEach) {
  const Engine engine = world_.engine();
  const CopyRequest request = copy_with_comments();
  const GlobalId t1{"home", "T-1"};
  read_task_details_for_copy(engine, request, {t1, {"other", "X-1"}, {"home", "T-2"}, t1},
                             context_);
  EXPECT_EQ(context_.details_ahead.size(), 3u);
  // One detail read per source: T-1 once, then T-2.
  EXPECT_EQ(count_of(*home_, "get_task"), 2u);
  EXPECT_EQ(count_of(*other_, "get_task"), 1u);

  // Clearing the log makes the next checks speak for the named read alone. The entry read ahead
  // already holds the first comments page, which is why c1 arrives without a call.
  home_->clear_calls();
  auto first = read_named_item_for_copy(engine, request, t1, api::RenderedItemKind::task, context_);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(ids_of(first->comments), (std::vector<std::string>{"c1"}));
  EXPECT_TRUE(home_->calls().empty());
  // Taken out: a second read asks the source.
  auto second =
      read_named_item_for_copy(engine, request, t1, api::RenderedItemKind::task, context_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(count_of(*home_, "get_task"), 1u);
}

// Three details for four ids cannot be matched to their tasks with certainty, so none is used. The
// failure is stored under each of the four ids and comes out when that item is read, so reading
// ahead does not itself stop the copy.
TEST_F(NamedRead, ACountOtherThanAskedFailsEveryTaskOfThatSourceWhenRead) {
  home_->bend_detail_count("get_task_detail_for_copy", 1, -1);
  const Engine engine = world_.engine();
  const CopyRequest request = copy_with_comments();
  std::vector<GlobalId> ids;
  for (const char* id : {"T-1", "T-2", "T-3", "T-4"}) ids.push_back({"home", id});
  read_task_details_for_copy(engine, request, ids, context_);
  ASSERT_EQ(context_.details_ahead.size(), 4u);
  for (const auto& id : ids) {
    auto read =
        read_named_item_for_copy(engine, request, id, api::RenderedItemKind::task, context_);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(message_of(read.error()),
              "the source answered 3 task details for the 4 tasks a copy read");
  }
}

TEST_F(NamedRead, AMovingTaskIsReadAfreshThenGivenUp) {
  const Engine engine = world_.engine();
  const CopyRequest request = copy_with_comments();
  const GlobalId t1{"home", "T-1"};
  home_->hold_comment("T-1", comment("c2", "second"));
  // The page size has to be lowered before the details are read ahead. With both comments on one
  // page there would be no second page, and so no later get_task call for the changes to hook
  // into.
  auto capabilities = test::plain_capabilities();
  capabilities.max_page_size = 1;
  home_->set_capabilities(capabilities);
  read_task_details_for_copy(engine, request, {t1}, context_);
  // The task moves during the first attempt's walk, and again during the
  // second: the second attempt reads afresh, never from the entry read ahead.
  home_->change_before("get_task", 2,
                       [](ScriptedSource& s) { s.hold_task(task("T-1", "t", "v2")); });
  home_->change_before("get_task", 4,
                       [](ScriptedSource& s) { s.hold_task(task("T-1", "t", "v3")); });
  // The entry read ahead counts as call 1 and gives v1; page two is call 2 and gives v2. The fresh
  // attempt sees v2 at call 3 and v3 at call 4. Reading by name reports this as
  // ChangedWhileCopied, unlike read_source_item_for_copy, which reports a source failure for the
  // same situation.
  auto read = read_named_item_for_copy(engine, request, t1, api::RenderedItemKind::task, context_);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), EngineError(engine_error::ChangedWhileCopied{t1}));
  EXPECT_EQ(count_of(*home_, "get_task"), 4u);
}

// Absence is remembered too: the entry read ahead for T-9 says there is no such task, so the later
// read answers without a call.
TEST_F(NamedRead, MissingItemsAreNoSuchItem) {
  const Engine engine = world_.engine();
  const GlobalId missing{"home", "T-9"};
  read_task_details_for_copy(engine, copy_with_comments(), {missing}, context_);
  home_->clear_calls();
  auto consistent = read_named_item_for_copy(engine, copy_with_comments(), missing,
                                             api::RenderedItemKind::task, context_);
  EXPECT_EQ(consistent.error(), EngineError(engine_error::NoSuchItem{"home:T-9"}));
  EXPECT_TRUE(home_->calls().empty());

  // Without comments the read goes straight to the source, and the three kinds must agree on the
  // same error, which carries the qualified id.
  CopyRequest plain;
  plain.to = "work";
  for (auto kind : {api::RenderedItemKind::task, api::RenderedItemKind::project,
                    api::RenderedItemKind::document}) {
    auto read = read_named_item_for_copy(engine, plain, missing, kind, context_);
    EXPECT_EQ(read.error(), EngineError(engine_error::NoSuchItem{"home:T-9"}));
  }
  // The first read took the entry for T-9 out, and the plain reads added none.
  EXPECT_TRUE(context_.details_ahead.empty());
}

// Here the one operation logged is get_task: no comments are fetched, and the item's comment list
// is simply empty.
TEST_F(NamedRead, ACopyWithoutCommentsReadsNothingAheadAndTasksPlainly) {
  const Engine engine = world_.engine();
  CopyRequest plain;
  plain.to = "work";
  read_task_details_for_copy(engine, plain, {{"home", "T-1"}}, context_);
  EXPECT_TRUE(context_.details_ahead.empty());
  auto read = read_named_item_for_copy(engine, plain, {"home", "T-1"}, api::RenderedItemKind::task,
                                       context_);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->comments.empty());
  EXPECT_EQ(home_->operations(), (std::vector<std::string>{"get_task"}));

  // A query with --commented-since reads comments.
  CopyRequest since = plain;
  CopyItems::ByQuery query;
  // A default timestamp is enough, since it is the presence of the filter that counts and not its
  // value. The comments flag stays off in this request, so the filter alone makes comments
  // necessary.
  query.narrowing.commented_since = api::Timestamp{};
  since.items.value = query;
  EXPECT_TRUE(needs_comments(since));
  EXPECT_FALSE(needs_comments(plain));
}

// D-1 is held nowhere, so a lookup would have given NoSuchItem. Getting NoDocuments with an empty
// call log shows that the declared capability is checked first.
TEST_F(NamedRead, ADocumentFromASourceWithoutDocumentsIsRefusedBeforeAnyRead) {
  auto capabilities = test::plain_capabilities();
  capabilities.documents = api::Support::unsupported;
  home_->set_capabilities(capabilities);
  const Engine engine = world_.engine();
  auto read = read_item_by_qualified_id(engine, {"home", "D-1"}, api::RenderedItemKind::document);
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().get_if<engine_error::NoDocuments>(), nullptr);
  EXPECT_TRUE(home_->calls().empty());
}

}  // namespace
}  // namespace veltrax::core::copy_test
