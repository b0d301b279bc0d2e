// The caching wrapper over a scripted source with `v<N>` tokens: which reads
// the cache serves and how each is reported, what it writes back, and how a
// task write keeps the cache honest and, when expected, takes its ids from
// the cache and reports what each mutation came to.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "platform/json_write.hpp"
#include "veltrax-core/cache/caching_source.hpp"
#include "veltrax-core/cache/store.hpp"
#include "veltrax-core/tests/cache/cache_test_support.hpp"
#include "veltrax-plugin-api/item_lock.hpp"

namespace veltrax::core::cache {
namespace {

namespace fs = std::filesystem;

using testing::VersionedSource;

// Serves both as the remote the cache is opened for and as the remote named in entries from
// `entry_at`, so entries stored by hand belong to this cache. The two uses must stay the same
// string.
const std::string kWrapperRemote(64, 'c');
// The reason expected whenever the source's answer carries no version. A failed read is reported
// with it too, since a failure brings no token either.
constexpr const char* kNoTokenText =
    "the source gave this task no change token, so the cache cannot vouch for any copy of it";
// Goes in as the source's caveat and is expected back word for word as the reason a read bypassed
// the cache.
constexpr const char* kCaveatText =
    "the versioned plugin does not declare that its change token "
    "covers a task";

api::Comment wrapper_comment(std::string id) {
  api::Comment comment;
  comment.id = std::move(id);
  return comment;
}

// Puts a real cache in a temporary folder between the scripted source and the wrapper under test.
// Tests call the wrapper, script the source through `inner`, and set up or inspect the cache
// directly through `cache`, `keep` and `kept`.
class CachingSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { build({}); }

  // Makes a new cache and wrapper around the current `inner`, so a test that replaces the source
  // must do that first and then call this; otherwise the wrapper keeps talking to the old one. The
  // folder stays the same, so entries written before the call are still on disk, which is why
  // looping tests forget or overwrite T-1.
  void build(api::ChangeTokenCaveat caveats) {
    inner->caveats = std::move(caveats);
    // The caveat is handed over when the cache is constructed, so `inner->caveats` has to be set
    // before this line.
    cache = std::make_shared<SourceCache>(CacheLocation{temp.path() / "c", kWrapperRemote},
                                          inner->change_token_caveat());
    wrapper = std::make_unique<CachingSource>(inner, cache);
  }

  // The least an entry needs to prime a write: the task and a context equal to what
  // `cache_task_context` gives, such as N-T-1 for T-1. Comments, assets, edges and turn stay
  // unset; a test that needs them adds them before calling `keep`.
  api::Entry entry_at(const std::string& id, std::optional<std::string> version) {
    return api::Entry{.schema = 1,
                      .remote = kWrapperRemote,
                      .task = testing::versioned_task(id, std::move(version)),
                      .comments = std::nullopt,
                      .assets = std::nullopt,
                      .edges = std::nullopt,
                      .context = nlohmann::json{{"node", "N-" + id}},
                      .turn = std::nullopt};
  }
  // Stores an entry past the wrapper, replacing a newer one if need be, so it can also play
  // another writer on the same machine.
  void keep(const api::Entry& entry) { write_task_entry(*cache, entry); }
  // Reads through the store's own checks, so none can mean a missing file or one the store does
  // not accept. Tests that care about the file itself look at `task_entry_path` instead.
  std::optional<api::Entry> kept(const std::string& id) { return read_task_entry(*cache, id); }

  // Source calls other than the hooks.
  std::vector<std::string> source_operations() { return inner->operations(); }

  // Declared first so that it is destroyed last: the folder goes after the wrapper and cache that
  // use it.
  testing::CacheTempDir temp;
  // Shared with the wrapper, so answers scripted here after `build` still reach it.
  std::shared_ptr<VersionedSource> inner = std::make_shared<VersionedSource>();
  std::shared_ptr<SourceCache> cache;
  std::unique_ptr<CachingSource> wrapper;
};

// ---- Reads ------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  // None means the cache holds no entry when the read is made.
  std::optional<std::string> entry_version;
  // None means the source knows the task but gives it no token.
  std::optional<std::string> source_version;
  // "pin", "expect", "list" or "" for none, at version `wanted`.
  std::string how;
  std::string wanted;
  bool caveat;
  bool served;
  // The reason expected beside a read from the source. It stays none when the cache simply had
  // nothing suitable, and is not looked at when `served` is true.
  std::optional<std::string> bypassed;
};

// Runs one `get_task` per row and checks three things that must agree: the version returned, the
// calls that reached the source, and the use the cache reports.
TEST_F(CachingSourceTest, AReadIsServedOnlyAtAWantedVersionOrLater) {
  // In the first row the entry is v2 and the pin v2, so v2 is served although the source already
  // has v3: the wanted version decides, not the newest one. In the fourth, x1 has no number, so it
  // cannot be ordered against v2 and the source is asked.
  const ReadCase cases[] = {
      {"pinned hit", "v2", "v3", "pin", "v2", false, true, std::nullopt},
      {"entry newer than the pin", "v3", "v3", "pin", "v2", false, true, std::nullopt},
      {"older entry", "v1", "v2", "pin", "v2", false, false, std::nullopt},
      {"unordered token", "x1", "v2", "pin", "v2", false, false, std::nullopt},
      {"no entry", std::nullopt, "v2", "pin", "v2", false, false, std::nullopt},
      {"expected version", "v2", "v3", "expect", "v2", false, true, std::nullopt},
      {"listed version", "v2", "v2", "list", "", false, true, std::nullopt},
      {"nothing wanted", "v2", "v2", "", "", false, false, std::nullopt},
      {"caveat", "v2", "v2", "pin", "v2", true, false, kCaveatText},
      {"task without a token", "v2", std::nullopt, "pin", "v3", false, false, kNoTokenText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new source per row, so that tokens, caveats and recorded calls do not carry over; `build`
    // must follow to wrap it.
    inner = std::make_shared<VersionedSource>();
    build(c.caveat ? api::ChangeTokenCaveat{kCaveatText, kCaveatText} : api::ChangeTokenCaveat{});
    // The folder outlives the row, and an entry left by the row before would break the one that
    // expects none.
    forget_task(*cache, "T-1");
    inner->hold_task(testing::versioned_task("T-1", c.source_version));
    if (c.entry_version) keep(entry_at("T-1", c.entry_version));
    if (c.how == "pin") cache->pin_version("T-1", c.wanted);
    if (c.how == "expect") cache->expect_version("T-1", c.wanted);
    if (c.how == "list") {
      // The listing is what makes v2 a wanted version here; nothing is pinned or expected.
      ASSERT_TRUE(wrapper->query_tasks({}, {std::nullopt, 10}));
    }
    // Drops the listing's own call, so that the operations checked below belong to the read alone.
    inner->clear_calls();

    const auto read = wrapper->get_task("T-1");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->version, c.served ? c.entry_version : c.source_version);
    // The version alone does not settle where the answer came from: in the listed and caveat rows
    // entry and source are both at v2. The calls made tell them apart.
    EXPECT_EQ(source_operations(),
              c.served ? std::vector<std::string>{} : std::vector<std::string>{"get_task"});
    EXPECT_EQ(cache->cache_use_of("T-1"),
              c.served ? CacheUse::from_cache() : CacheUse::from_remote(c.bypassed));
    // A read the source answered rewrote the entry, even one no token covers.
    ASSERT_TRUE(fs::exists(task_entry_path(*cache, "T-1")));
    // A task without a token has no version to compare, so for that row the file's existence above
    // is the whole check.
    if (!c.served && c.source_version) {
      EXPECT_EQ(kept("T-1")->task.version, c.source_version);
    }
  }
}

// An entry that names a member twice reads as absent, whichever member and
// whichever of the two would have won: the pinned read goes to the source.
TEST_F(CachingSourceTest, AnEntryNamingAMemberTwiceIsReadFromTheSource) {
  // Same id and version as the good task, so if the repeated member were accepted the pin at v2
  // would be met and the title Forged would show up in the answer.
  api::Task forged = testing::versioned_task("T-1", "v2");
  forged.title = "Forged";
  const std::string repeats[] = {
      R"("schema":1)",
      R"("remote":")" + kWrapperRemote + R"(")",
      R"("task":)" + platform::to_compact(forged),
      R"("comments":null)",
      R"("context":null)",
  };
  for (const std::string& repeated : repeats) {
    SCOPED_TRACE(repeated);
    // The source is at v3 while the entry and the pin are at v2, so the version read shows which
    // of the two answered.
    inner->hold_task(testing::versioned_task("T-1", "v3"));
    std::string text = platform::to_compact(entry_at("T-1", "v2"));
    // Compact JSON ends with the closing brace, so inserting one character before the end adds the
    // repeated member as the last one of the outer object.
    text.insert(text.size() - 1, "," + repeated);
    // The file is written without the store, so its folder may not exist yet.
    fs::create_directories(task_entry_path(*cache, "T-1").parent_path());
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the read below opens it.
    std::ofstream(task_entry_path(*cache, "T-1"), std::ios::binary) << text;
    // Clears what the pass before noted about T-1, and so has to come before the new pin.
    cache->reset_command_state();
    cache->pin_version("T-1", "v2");
    inner->clear_calls();

    const auto read = wrapper->get_task("T-1");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->version, "v3");
    EXPECT_EQ((*read)->title, "Task T-1");
    EXPECT_EQ(source_operations(), std::vector<std::string>{"get_task"});
    // No reason is given: a malformed entry counts as a plain miss, not as a task the cache cannot
    // vouch for.
    EXPECT_EQ(cache->cache_use_of("T-1"), CacheUse::from_remote(std::nullopt));
  }
}

// Listings feed the versions later reads may be served at, so a row must not note a version it
// does not have, and a second listing must move T-1 from v1 to v4.
TEST_F(CachingSourceTest, AListedRowWithoutATokenNotesNothingAndALaterRowWins) {
  api::Page<api::Task> page;
  inner->hold_task(testing::versioned_task("T-1", "v1"));
  inner->hold_task(testing::versioned_task("T-2", std::nullopt));
  ASSERT_TRUE(wrapper->query_tasks({}, {std::nullopt, 10}));
  inner->hold_task(testing::versioned_task("T-1", "v4"));
  ASSERT_TRUE(wrapper->query_tasks({}, {std::nullopt, 10}));
  const auto listed = cache->lock_state()->listed_versions;
  // Comparing the whole map also shows that T-2 left no empty or placeholder version behind.
  EXPECT_EQ(listed, (std::map<api::NativeId, std::string>{{"T-1", "v4"}}));

  inner->refuse("query_tasks", api::SourceError::unavailable("down"));
  // Without the reset, v4 from the listings above would still be there and the check for an empty
  // map would fail.
  cache->reset_command_state();
  EXPECT_FALSE(wrapper->query_tasks({}, {std::nullopt, 10}));
  EXPECT_TRUE(cache->lock_state()->listed_versions.empty());
}

// Mixes one served id with two that are not, and checks that the answers come back in the order
// asked and that the two go to the source in a single call.
TEST_F(CachingSourceTest, ADetailReadAsksTheSourceOnceForWhatTheCacheCannotServe) {
  for (const char* id : {"T-1", "T-2", "T-3"}) {
    inner->hold_task(testing::versioned_task(id, "v1"));
    cache->pin_version(id, "v1");
  }
  // The entry carries an asset list, empty but present, where `entry_at` leaves it unset.
  api::Entry second = entry_at("T-2", "v1");
  second.assets = std::vector<api::Asset>{};
  keep(second);

  auto details = wrapper->get_task_detail({"T-1", "T-2", "T-3"}, std::nullopt);
  ASSERT_TRUE(details);
  ASSERT_EQ(details->size(), 3u);
  // The source answers T-1 and T-3 as its first and second detail, so they have to be put back at
  // positions 0 and 2 around the cached T-2.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*details)[i].task->value().id, "T-" + std::to_string(i + 1));
  }
  EXPECT_EQ(inner->hooks, std::vector<std::string>{"detail T-1,T-3"});
  EXPECT_EQ(cache->cache_use_of("T-2"), CacheUse::from_cache());
  EXPECT_EQ(cache->cache_use_of("T-3"), CacheUse::from_remote(std::nullopt));

  // One detail for two ids cannot be matched safely to either, so both positions get the error,
  // while T-2 is still answered. The first call kept T-1 and T-3, yet both are asked for again, as
  // the 2 in the message shows.
  inner->answers_one_detail = true;
  details = wrapper->get_task_detail({"T-1", "T-2", "T-3"}, std::nullopt);
  ASSERT_TRUE(details);
  const auto malformed = api::SourceError::malformed(
      "the source answered 1 task details for the 2 ids it was asked for");
  EXPECT_EQ((*details)[0].task, std::unexpected(malformed));
  EXPECT_TRUE((*details)[1].task);
  EXPECT_EQ((*details)[2].task, std::unexpected(malformed));
}

// The copy form is used when exactly one id goes to the source and comments are wanted. Two ids,
// or one without comments, take the ordinary detail read. Nothing is pinned, so what the first
// call kept does not serve the later ones.
TEST_F(CachingSourceTest, OneUnservedIdWithCommentsIsReadAsForACopy) {
  inner->hold_task(testing::versioned_task("T-1", "v1"));
  ASSERT_TRUE(wrapper->get_task_detail({"T-1"}, api::PageRequest{std::nullopt, 10}));
  ASSERT_TRUE(wrapper->get_task_detail({"T-1", "T-2"}, api::PageRequest{std::nullopt, 10}));
  ASSERT_TRUE(wrapper->get_task_detail({"T-1"}, std::nullopt));
  EXPECT_EQ(inner->hooks,
            (std::vector<std::string>{"copy-detail T-1", "detail T-1,T-2", "detail T-1"}));
}

// A complete comment page is kept; the next command pinned at that version is
// served, with the assets listed after the first read, and so is its asset
// listing. A page limit below the number kept goes to the source.
TEST_F(CachingSourceTest, WhatOneCommandReadServesTheNextPinnedOne) {
  inner->hold_task(testing::versioned_task("T-1", "v1"));
  inner->hold_comment("T-1", wrapper_comment("C-1"));
  inner->hold_comment("T-1", wrapper_comment("C-2"));
  // A limit of 10 is above the two comments held, so the page is the complete list, and a complete
  // list is what may be kept.
  const api::PageRequest comments{std::nullopt, 10};
  ASSERT_TRUE(wrapper->get_task_detail({"T-1"}, comments));
  ASSERT_TRUE(wrapper->task_assets("T-1"));
  ASSERT_TRUE(wrapper->task_dependencies("T-1", api::Direction::depends_on, {std::nullopt, 10}));
  ASSERT_TRUE(wrapper->end_command());
  ASSERT_TRUE(kept("T-1") && kept("T-1")->comments && kept("T-1")->assets && kept("T-1")->edges);
  EXPECT_EQ(kept("T-1")->comments->size(), 2u);

  // Pinned after `end_command`, so it counts for the command that follows. Without a wanted
  // version the reads below would go to the source.
  cache->pin_version("T-1", "v1");
  inner->clear_calls();
  const auto details = wrapper->get_task_detail({"T-1"}, comments);
  ASSERT_TRUE(details);
  EXPECT_EQ((*details)[0].comments->value()->items.size(), 2u);
  EXPECT_EQ(wrapper->task_assets("T-1"), std::vector<api::Asset>{});
  EXPECT_TRUE(wrapper->task_dependencies("T-1", api::Direction::depends_on, {std::nullopt, 10}));
  EXPECT_EQ(source_operations(), std::vector<std::string>{});
  EXPECT_EQ(cache->cache_use_of("T-1"), CacheUse::from_cache());

  // Two comments are kept and one is asked for, so the source has to answer the page. That this is
  // the one operation recorded also confirms the reads above made none.
  EXPECT_TRUE(wrapper->task_comments("T-1", {std::nullopt, 1}));
  EXPECT_EQ(source_operations(), std::vector<std::string>{"task_comments"});
}

// Comments, assets and edges belong to the version they were read at. Nothing is wanted, so
// `get_task` goes to the source: if it answers v1 they are carried over, if it answers v2 they are
// dropped.
TEST_F(CachingSourceTest, ANewVersionDropsWhatTheOldEntryHeldBesideTheTask) {
  for (const char* version : {"v1", "v2"}) {
    SCOPED_TRACE(version);
    api::Entry old = entry_at("T-1", "v1");
    old.comments = std::vector<api::Comment>{wrapper_comment("C-1")};
    old.assets = std::vector<api::Asset>{};
    old.edges = std::vector<api::DependencyEdge>{};
    // Stored anew in each pass, because the read of the pass before rewrote the entry.
    keep(old);
    inner->hold_task(testing::versioned_task("T-1", version));
    ASSERT_TRUE(wrapper->get_task("T-1"));
    const auto entry = kept("T-1");
    ASSERT_TRUE(entry);
    const bool same = std::string(version) == "v1";
    EXPECT_EQ(entry->comments.has_value(), same);
    EXPECT_EQ(entry->assets.has_value(), same);
    EXPECT_EQ(entry->edges.has_value(), same);
    // The context is there in both passes, since a task read from the source brings its context
    // along.
    EXPECT_EQ(entry->context, (nlohmann::json{{"node", "N-T-1"}}));
  }
}

// An existing entry is neither served in place of the error nor changed by it; no version was
// wanted, so the cache has no ground to answer.
TEST_F(CachingSourceTest, ASourceFailureIsGivenBackAndNotedWithoutAToken) {
  keep(entry_at("T-1", "v1"));
  inner->refuse("get_task", api::SourceError::unavailable("down"));
  EXPECT_EQ(wrapper->get_task("T-1"), std::unexpected(api::SourceError::unavailable("down")));
  EXPECT_EQ(cache->cache_use_of("T-1"), CacheUse::from_remote(kNoTokenText));
  EXPECT_EQ(kept("T-1"), entry_at("T-1", "v1"));
}

// ---- Expected writes ---------------------------------------------------------------

using api::StatusCategory;

// What the scripted source answers for a task set to done, and what the retry test scripts as its
// successful answer.
api::Status done_status() {
  return api::Status{StatusCategory::done, "done"};
}

struct DecisionCase {
  const char* name;
  std::optional<std::string> entry_version;
  // False stores the entry without the context that priming needs.
  bool entry_context;
  bool takes_priming;
  bool primed;
  // Given for a primed write as well: should that write read something after all, this is what it
  // reports as its fallback.
  std::string reason;
};

// The decision is fixed at the first read for the expected task. In the row without an entry that
// read itself stores v2, which would satisfy the expectation if it were judged again, yet the
// write must still report that there was no entry.
TEST_F(CachingSourceTest, AnExpectedWriteDecidesFromTheCacheAsItStoodBeforeIt) {
  const DecisionCase cases[] = {
      {"no entry", std::nullopt, true, true, false,
       "the cache holds no entry for this task, so its target was read"},
      {"older entry", "v1", true, true, false,
       "the cache holds this task only at an older version than the one expected, so its target "
       "was read"},
      {"no context", "v2", false, true, false,
       "the cache kept nothing a write of this task could take instead of reading it, so its "
       "target was read"},
      {"source refuses", "v2", true, false, false,
       "the source could not take what the cache kept for this task, so its target was read"},
      {"primed", "v3", true, true, true,
       "the cache did not hold all the write needed — the board's field ids — so it was read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inner = std::make_shared<VersionedSource>();
    build({});
    forget_task(*cache, "T-1");
    inner->takes_priming = c.takes_priming;
    inner->hold_task(testing::versioned_task("T-1", "v2"));
    if (c.entry_version) {
      api::Entry entry = entry_at("T-1", c.entry_version);
      if (!c.entry_context) entry.context.reset();
      // In the last row the entry is at v3 with v2 expected; a later version meets the
      // expectation, so it primes.
      keep(entry);
    }
    cache->expect_version("T-1", "v2");
    // The read before the write fixes the decision; its own rewrite of the
    // entry does not change it.
    ASSERT_TRUE(wrapper->get_task("T-1"));
    const ExpectDecision decision{c.primed, c.reason};
    EXPECT_EQ(wrapper->expectation_decision("T-1"), decision);
    // The decision is stored with the expectation, so the write that follows uses it instead of
    // deciding again.
    EXPECT_EQ(cache->lock_state()->expectation->decision, decision);
    // The expectation names T-1 alone, so another task has no decision to report.
    EXPECT_EQ(wrapper->expectation_decision("T-2"), std::nullopt);

    // A read was recorded, so the reason is the write's fallback.
    inner->records.push_back(std::vector<api::SentRequest>{
        testing::read_record(),
        testing::landed_record("status", testing::versioned_task("T-1", "v3"))});
    ASSERT_TRUE(wrapper->set_task_status("T-1", StatusCategory::done));
    const auto write = cache->take_expected_write("T-1");
    ASSERT_TRUE(write);
    // The log holds a read, so even the primed row reports its reason here; without a read it
    // would have none.
    EXPECT_EQ(write->fallback, WriteFallback{c.reason});
  }
}

// The whole path of a primed write: the context goes to the source, its log is opened, the
// mutation is sent, and the log then tells both the result and the new entry.
TEST_F(CachingSourceTest, APrimedWriteSendsOnlyItsMutationAndRewritesTheEntry) {
  inner->hold_task(testing::versioned_task("T-1", "v2"));
  keep(entry_at("T-1", "v2"));
  cache->expect_version("T-1", "v2");
  // A mutation with no read before it, which is what keeps the fallback empty below.
  inner->records.push_back(std::vector<api::SentRequest>{
      testing::landed_record("status", testing::versioned_task("T-1", "v3"))});

  EXPECT_EQ(wrapper->set_task_status("T-1", StatusCategory::done), done_status());
  // Priming comes before the log is opened, and the source forgets the item once the write is
  // done, so a later write does not build on the old context.
  EXPECT_EQ(inner->hooks, (std::vector<std::string>{"prime T-1", "begin-record", "forget T-1"}));
  const auto write = cache->take_expected_write("T-1");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->result, (WriteResult{"v3",
                                        {WritePart{"status",
                                                   {api::RequestOutcome::Landed{}},
                                                   nlohmann::json{{"status", "done"}}}}}));
  EXPECT_EQ(write->fallback, std::nullopt);
  EXPECT_EQ(write->spent, std::nullopt);
  // An expectation is good for one write. Left in place, it would turn the second write below into
  // an expected one.
  EXPECT_EQ(cache->lock_state()->expectation, std::nullopt);
  // The entry is the task the mutation answered, with the source's context.
  ASSERT_TRUE(kept("T-1"));
  EXPECT_EQ(kept("T-1")->task.version, "v3");
  EXPECT_EQ(kept("T-1")->context, (nlohmann::json{{"node", "N-T-1"}}));
  // The board's context is shared by tasks and kept apart from their entries, so it has its own
  // check.
  EXPECT_EQ(read_board_context(*cache), (nlohmann::json{{"fields", "F"}}));

  // A second write of the task in the same command is plain.
  EXPECT_TRUE(wrapper->set_task_status("T-1", StatusCategory::todo));
  // No expectation is left, so there is nothing to report, and the plain write drops the v3 entry
  // instead of rewriting it.
  EXPECT_EQ(cache->take_expected_write("T-1"), std::nullopt);
  EXPECT_FALSE(kept("T-1"));
}

// A base the cache gave before the write held its task serves only while
// the entry still holds the version it came from: another writer of this
// machine replaced it meanwhile, so the source reads its target.
TEST_F(CachingSourceTest, APrimedBaseAnotherWriterReplacedMeanwhileIsReadAgain) {
  inner->hold_task(testing::versioned_task("T-1", "v2"));
  keep(entry_at("T-1", "v2"));
  cache->expect_version("T-1", "v2");
  // A read before the write decides, as the read of a status write does.
  ASSERT_TRUE(wrapper->expectation_decision("T-1")->primed);
  // v3 still meets the expected v2, so the version rule alone would let it pass. What counts is
  // that the source was primed from v2 and the entry no longer holds that.
  keep(entry_at("T-1", "v3"));
  // Drops the prime made while deciding, so the check below sees what the write itself does.
  inner->hooks.clear();
  inner->records.push_back(std::vector<api::SentRequest>{
      testing::read_record(),
      testing::landed_record("status", testing::versioned_task("T-1", "v4"))});
  EXPECT_EQ(wrapper->set_task_status("T-1", StatusCategory::done), done_status());
  // The first forget takes back the context primed earlier, before the log opens and the source
  // reads its target. There is no second prime from the v3 entry.
  EXPECT_EQ(inner->hooks, (std::vector<std::string>{"forget T-1", "begin-record", "forget T-1"}));
  const auto write = cache->take_expected_write("T-1");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->fallback,
            WriteFallback{"another writer on this machine may have changed this task since the "
                          "cache's copy of it was read, so its target was read"});
}

// With item locks, each entry a read keeps says which writers' turn it was
// read in, and an expected write builds on it only when no other writer has
// taken a turn on the task since, whoever stored the entry and when.
TEST_F(CachingSourceTest, APrimedBaseServesOnlyWhenNoOtherWriterTookATurnSinceItWasRead) {
  // `another_turn` takes the item's lock between read and write; `turn_forgotten` strips the turn
  // from the entry; `primed` says whether the write may still build on it.
  struct Case {
    const char* name;
    bool another_turn;
    bool turn_forgotten;
    bool primed;
  };
  const Case cases[] = {
      {"no turn since the read", false, false, true},
      {"another writer's turn since the read", true, false, false},
      {"an entry that kept no turn", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inner = std::make_shared<VersionedSource>();
    // A space no earlier run has taken turns in: lock files stay.
    inner->locks = api::ItemLockSpace::of("versioned", "versioned",
                                          fmt::format("{} {}", c.name, std::random_device{}()));
    build({});
    forget_task(*cache, "T-1");
    inner->hold_task(testing::versioned_task("T-1", "v2"));
    // Nothing is wanted yet, so the source answers and the wrapper stores the entry together with
    // the turn it was read in.
    ASSERT_TRUE(wrapper->get_task("T-1"));
    ASSERT_TRUE(kept("T-1"));
    // The lock space is new, so no writer has had a turn on T-1 and the count still stands at 0.
    EXPECT_EQ(kept("T-1")->turn, "0");
    if (c.another_turn) {
      // Taking the lock is enough to use a turn, even if nothing is written. The hold ends with
      // this block, so the write below can take the lock in its turn.
      auto other = inner->hold_for_write("T-1", api::LockWait::up_to_limit);
      ASSERT_TRUE(other && other->lock);
    }
    if (c.turn_forgotten) {
      api::Entry entry = *kept("T-1");
      // An entry without a turn cannot show that nobody wrote since, so it is treated like one
      // that was overtaken.
      entry.turn.reset();
      keep(entry);
    }
    cache->expect_version("T-1", "v2");
    inner->hooks.clear();
    std::vector<api::SentRequest> records;
    // The reason is reported only if the log shows a read, so the rows that fall back need one.
    if (!c.primed) records.push_back(testing::read_record());
    records.push_back(testing::landed_record("status", testing::versioned_task("T-1", "v3")));
    inner->records.push_back(records);
    EXPECT_EQ(wrapper->set_task_status("T-1", StatusCategory::done), done_status());
    // In the rows that fall back the source is primed first and the turn found wanting afterwards,
    // so a forget has to undo the priming before the log opens.
    EXPECT_EQ(inner->hooks,
              c.primed ? (std::vector<std::string>{"prime T-1", "begin-record", "forget T-1"})
                       : (std::vector<std::string>{"prime T-1", "forget T-1", "begin-record",
                                                   "forget T-1"}));
    const auto write = cache->take_expected_write("T-1");
    ASSERT_TRUE(write);
    EXPECT_EQ(write->fallback,
              c.primed ? std::nullopt
                       : std::optional<WriteFallback>(WriteFallback{
                             "another writer on this machine may have changed this task since "
                             "the cache's copy of it was read, so its target was read"}));
    // The entry the write kept stands for its own turn, the one the next
    // writer finds before its own.
    ASSERT_TRUE(kept("T-1"));
    EXPECT_EQ(kept("T-1")->task.version, "v3");
    // The write's turn is over by now and nobody else has had one, so the current turn is the one
    // the entry must carry. With the turn from before the write, the next expected write would
    // take this one for another writer's.
    EXPECT_EQ(kept("T-1")->turn, api::item_turn(*inner->locks, "T-1"));
    EXPECT_NE(kept("T-1")->turn, "0");
  }
}

// A read the source answered before a writer's turn can arrive after that
// writer kept the task it wrote: the newer entry stays, by either read.
TEST_F(CachingSourceTest, AReadNeverReplacesAnEntryWithAnOlderCopy) {
  for (const bool detail : {false, true}) {
    SCOPED_TRACE(detail ? "detail" : "task");
    // ASSERT_TRUE needs a function returning void and leaves only the lambda, so a failed read
    // does not end the test by itself.
    const auto read = [&] {
      if (detail) {
        ASSERT_TRUE(wrapper->get_task_detail({"T-1"}, std::nullopt));
      } else {
        ASSERT_TRUE(wrapper->get_task("T-1"));
      }
    };
    // Overwrites the v4 left by the first pass: the guard against older copies lies in the
    // wrapper's reads, not in a direct store.
    keep(entry_at("T-1", "v3"));
    // The source answers v2 while the entry is at v3, as a slow read would. The entry must stay;
    // with v4 below it must give way.
    inner->hold_task(testing::versioned_task("T-1", "v2"));
    read();
    EXPECT_EQ(kept("T-1")->task.version, "v3");
    inner->hold_task(testing::versioned_task("T-1", "v4"));
    read();
    EXPECT_EQ(kept("T-1")->task.version, "v4");
  }
}

// A landed mutation whose answer held a token but no task. The v0 task just fills the helper's
// argument and is replaced on the next line.
api::SentRequest version_record(std::string version) {
  api::SentRequest record = testing::landed_record("status", testing::versioned_task("T-1", "v0"));
  record.answered = api::SentRequest::Version{std::move(version)};
  return record;
}

struct SettleCase {
  const char* name;
  std::vector<api::SentRequest> records;
  // None when the last mutation told no version, but an empty string when it answered a whole task
  // that has none.
  std::optional<std::string> version;
  // Counts mutations, landed or rejected; reads are not parts.
  std::size_t parts;
  bool fallback;
  // The version of the entry left behind, "" for an entry whose task has
  // none; none when the entry is forgotten.
  std::optional<std::string> kept_version;
};

// Only the last mutation tells the version and may leave an entry; the
// decision's reason is reported only when a read was made.
TEST_F(CachingSourceTest, AnExpectedWriteSettlesFromItsLastMutation) {
  // In the fourth row v3 landed first and a rejection followed, so neither v3 nor its task is
  // reported or kept, though both parts are. In the last row v3 is reported, but the task is T-2
  // and must not be stored as T-1's entry.
  const SettleCase cases[] = {
      {"only reads", {testing::read_record()}, std::nullopt, 0, true, std::nullopt},
      {"a version alone", {version_record("v7")}, "v7", 1, false, std::nullopt},
      {"a whole task without a version",
       {testing::landed_record("status", testing::versioned_task("T-1", std::nullopt))},
       "",
       1,
       false,
       ""},
      {"an earlier whole task, then a rejection",
       {testing::landed_record("status", testing::versioned_task("T-1", "v3")),
        testing::rejected_record("title", "too long", false)},
       std::nullopt,
       2,
       false,
       std::nullopt},
      {"a whole task of another id",
       {testing::read_record(),
        testing::landed_record("status", testing::versioned_task("T-2", "v3"))},
       "v3",
       1,
       true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inner = std::make_shared<VersionedSource>();
    build({});
    inner->hold_task(testing::versioned_task("T-1", "v2"));
    keep(entry_at("T-1", "v2"));
    cache->expect_version("T-1", "v2");
    inner->records.push_back(c.records);

    ASSERT_TRUE(wrapper->set_task_status("T-1", StatusCategory::done));
    const auto write = cache->take_expected_write("T-1");
    ASSERT_TRUE(write && write->result);
    EXPECT_EQ(write->result->version, c.version);
    EXPECT_EQ(write->result->parts, write_parts_of(c.records));
    // The expected parts above come from a library helper, so the count from the table checks them
    // independently.
    EXPECT_EQ(write->result->parts.size(), c.parts);
    EXPECT_EQ(write->fallback.has_value(), c.fallback);
    if (c.kept_version) {
      ASSERT_TRUE(kept("T-1"));
      EXPECT_EQ(kept("T-1")->task.version.value_or(""), *c.kept_version);
    } else {
      // Looks for the file rather than calling `kept`, which would also give none for a file that
      // is there but not accepted.
      EXPECT_FALSE(fs::exists(task_entry_path(*cache, "T-1")));
    }
  }
}

// Without a log there is no telling what the mutation came to, so the report has no result, and
// the entry goes because its version can no longer be relied on.
TEST_F(CachingSourceTest, ASourceWithoutALogReportsOnlyWhatItSpentAndForgetsTheEntry) {
  inner->keeps_log = false;
  inner->hold_task(testing::versioned_task("T-1", "v2"));
  keep(entry_at("T-1", "v2"));
  cache->expect_version("T-1", "v2");
  EXPECT_TRUE(wrapper->set_task_status("T-1", StatusCategory::done));
  EXPECT_EQ(cache->take_expected_write("T-1"), (ExpectedWrite{}));
  EXPECT_FALSE(fs::exists(task_entry_path(*cache, "T-1")));
}

struct RetryCase {
  const char* name;
  bool takes_priming;
  // Whether the second attempt is refused as well. It has no effect in the unprimed row, which
  // makes one attempt.
  bool second_fails;
  // set_task_status calls made
  std::size_t sends;
  bool succeeds;
};

// A stale id can be blamed on the cache only if the cache supplied it, so only a primed write is
// sent again, and once at most.
TEST_F(CachingSourceTest, AStaleIdOfAPrimedWriteIsSentOnceMoreAfterARead) {
  const RetryCase cases[] = {
      {"retried once", true, false, 2, true},
      {"a second stale rejection is the answer", true, true, 2, false},
      {"not primed: not retried", false, false, 1, false},
  };
  const auto stale = api::SourceError::refused("node N-T-1 does not resolve");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inner = std::make_shared<VersionedSource>();
    build({});
    inner->takes_priming = c.takes_priming;
    inner->hold_task(testing::versioned_task("T-1", "v2"));
    keep(entry_at("T-1", "v2"));
    // Stands for board ids that have gone out of date along with the task's.
    write_board_entry(*cache, nlohmann::json{{"fields", "old"}});
    cache->expect_version("T-1", "v2");
    inner->status_answers.push_back(std::unexpected(stale));
    // The stale flag on the rejected mutation is what marks it for another attempt; the error
    // returned to the caller carries no such flag here.
    inner->records.push_back(std::vector<api::SentRequest>{
        testing::rejected_record("status", "node N-T-1 does not resolve", true)});
    if (c.second_fails) {
      inner->status_answers.push_back(std::unexpected(stale));
      inner->records.push_back(std::vector<api::SentRequest>{
          testing::read_record(), testing::rejected_record("status", "gone again", true)});
    } else {
      // In the unprimed row this answer and its record are left unused, and the next pass starts
      // with a new source.
      inner->status_answers.push_back(done_status());
      inner->records.push_back(std::vector<api::SentRequest>{
          testing::read_record(),
          testing::landed_record("status", testing::versioned_task("T-1", "v3"))});
    }

    const auto answer = wrapper->set_task_status("T-1", StatusCategory::done);
    EXPECT_EQ(answer.has_value(), c.succeeds);
    std::size_t sends = 0;
    // Counts the hook that the scripted answers leave, one for each call that used up an answer.
    for (const auto& hook : inner->hooks) sends += hook == "set-status T-1";
    EXPECT_EQ(sends, c.sends);
    const auto write = cache->take_expected_write("T-1");
    ASSERT_TRUE(write && write->result);
    if (c.sends == 2) {
      // One part from each attempt: the refused mutation stays in the report beside the one sent
      // after the read.
      EXPECT_EQ(write->result->parts.size(), 2u);
      EXPECT_EQ(write->result->version,
                c.succeeds ? std::optional<std::string>("v3") : std::nullopt);
      EXPECT_EQ(write->fallback,
                WriteFallback{"an id the cache kept was stale — the source refused it: the source "
                              "refused the request: node N-T-1 does not resolve — so the target "
                              "was read and the refused part sent once more"});
      // The board's ids were dropped with the task's before the second send.
      EXPECT_EQ(inner->hooks, (std::vector<std::string>{
                                  "prime T-1", "begin-record", "set-status T-1", "forget T-1",
                                  "begin-record", "set-status T-1", "forget T-1"}));
    } else {
      EXPECT_EQ(write->fallback, std::nullopt);  // no read was recorded
    }
    // The rejected attempts leave no task to store, so the entry is gone unless the second one
    // landed.
    EXPECT_EQ(kept("T-1").has_value(), c.succeeds);
  }
}

// The images the refused attempt uploaded stay, so the answer of the write
// sent once more names them beside its own, whether it lands or not.
TEST_F(CachingSourceTest, AWriteSentOnceMoreNamesTheUploadsOfBoth) {
  for (const bool second_fails : {false, true}) {
    SCOPED_TRACE(second_fails ? "the second fails" : "the second lands");
    inner = std::make_shared<VersionedSource>();
    build({});
    inner->hold_task(testing::versioned_task("T-1", "v2"));
    keep(entry_at("T-1", "v2"));
    cache->expect_version("T-1", "v2");
    api::SourceError stale = api::SourceError::refused("node N-T-1 does not resolve");
    // The first attempt uploads a.png and b.png, the second a.png and c.png. The answer names a, b
    // and c, with a.png once.
    stale.uploaded = {"a.png", "b.png"};
    inner->asset_answers.push_back(std::unexpected(stale));
    inner->records.push_back(std::vector<api::SentRequest>{
        testing::rejected_record("body", "node N-T-1 does not resolve", true)});
    if (second_fails) {
      api::SourceError again = api::SourceError::refused("gone again");
      again.uploaded = {"a.png", "c.png"};
      inner->asset_answers.push_back(std::unexpected(again));
    } else {
      inner->asset_answers.push_back(api::AssetsWritten{"T-1", "x", {"a.png", "c.png"}});
    }
    // The second attempt's record, the same whether it lands or fails, as the uploads are what
    // this test is about.
    inner->records.push_back(std::vector<api::SentRequest>{testing::read_record()});

    // The target makes this a write of T-1, which is what ties it to the expectation and to the
    // entry.
    const auto answer = wrapper->write_task_with_assets(
        api::TaskWrite{testing::versioned_task("T-1", "v2"), api::NativeId("T-1"), {}},
        api::AssetWrite{}, std::nullopt);
    const std::vector<std::string> named = {"a.png", "b.png", "c.png"};
    // Must be fatal: the next line takes the error or the value according to `second_fails`, and
    // reading the wrong one is undefined.
    ASSERT_EQ(answer.has_value(), !second_fails);
    EXPECT_EQ(second_fails ? answer.error().uploaded : answer->uploaded, named);
    EXPECT_EQ(std::ranges::count(inner->hooks, std::string("write-assets T-1")), 2);
  }
}

// If the old entry could outlive a write, later reads might serve it, so the wrapper has to clear
// it before sending. When it cannot, the write fails as a configuration error and the source is
// not asked.
TEST_F(CachingSourceTest, AnEntryThatCannotBeRemovedStopsTheWriteBeforeItIsSent) {
  for (const bool expected : {false, true}) {
    SCOPED_TRACE(expected ? "expected" : "plain");
    inner->hold_task(testing::versioned_task("T-1", "v2"));
    keep(entry_at("T-1", "v2"));
    if (expected) cache->expect_version("T-1", "v2");
    inner->clear_calls();
    // `hooks` is a separate list, kept by `VersionedSource` itself, so it is emptied on its own.
    inner->hooks.clear();
    {
      // Confined to this block so that the real calls are back before the file is removed and
      // stored again below.
      testing::ScopedCacheCalls scoped;
      scoped.calls().unlinkat = [](int, const char*, int) {
        errno = EROFS;
        return -1;
      };
      // Refuses opens for writing and passes the others on. The entry can still be read, so an
      // expected write gets as far as priming, but it can be neither removed nor rewritten.
      scoped.calls().openat = [](int folder, const char* name, int flags, mode_t mode) {
        if ((flags & O_ACCMODE) != O_RDONLY) {
          errno = EROFS;
          return -1;
        }
        return ::openat(folder, name, flags, mode);
      };
      const auto answer = wrapper->set_task_status("T-1", StatusCategory::done);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, api::SourceErrorKind::config);
    }
    EXPECT_EQ(source_operations(), std::vector<std::string>{});
    if (expected) {
      // The source was primed and then told to forget, with no log begun: the write stopped
      // between the two.
      EXPECT_EQ(inner->hooks, (std::vector<std::string>{"prime T-1", "forget T-1"}));
      EXPECT_EQ(cache->lock_state()->expectation, std::nullopt);
      // The expectation is used up, but nothing was sent, so there is no outcome to report.
      EXPECT_EQ(cache->take_last_expected_write(), std::nullopt);
    }
    // This process no longer trusts the entry it could not remove.
    EXPECT_EQ(kept("T-1"), std::nullopt);
    fs::remove(task_entry_path(*cache, "T-1"));
    // Storing an entry anew makes it usable again, which the expected pass relies on: it primes
    // from the v2 entry.
    keep(entry_at("T-1", "v2"));
  }
}

// Without an expectation the wrapper does not learn what the write made of the task, and a refusal
// is no proof that nothing changed, so the entry goes in both cases.
TEST_F(CachingSourceTest, APlainWriteForgetsTheEntryWhetherItLandedOrNot) {
  inner->hold_task(testing::versioned_task("T-1", "v2"));
  for (const bool fails : {false, true}) {
    keep(entry_at("T-1", "v2"));
    if (fails) inner->refuse("set_task_priority", api::SourceError::refused("no"));
    EXPECT_EQ(wrapper->set_task_priority("T-1", api::Priority::high).has_value(), !fails);
    EXPECT_FALSE(fs::exists(task_entry_path(*cache, "T-1")));
  }
  // A create names no task: the cache is not touched, expectation or not.
  keep(entry_at("T-1", "v2"));
  // Pending for T-1 while a different kind of write goes through, to show that the create does not
  // use it up.
  cache->expect_version("T-1", "v2");
  // The target stays unset, which is what makes this a create.
  api::TaskWrite create;
  create.item = testing::versioned_task("", std::nullopt);
  EXPECT_TRUE(wrapper->write_task(create));
  EXPECT_TRUE(kept("T-1"));
  EXPECT_TRUE(cache->lock_state()->expectation);
  // A create neither primes the source nor opens its log.
  EXPECT_EQ(inner->hooks, std::vector<std::string>{});
}

TEST_F(CachingSourceTest, AStatusWriteAndReadTakesItsReadFromTheCache) {
  inner->hold_task(testing::versioned_task("T-1", "v2"));
  keep(entry_at("T-1", "v2"));
  cache->expect_version("T-1", "v2");
  inner->records.push_back(std::vector<api::SentRequest>{
      testing::landed_record("status", testing::versioned_task("T-1", "v3"))});
  const auto answer = wrapper->set_task_status_and_read("T-1", StatusCategory::done);
  ASSERT_TRUE(answer && *answer);
  // The task is the cached v2 copy with the new status put on it, although the mutation's own
  // answer was at v3.
  EXPECT_EQ((*answer)->version, "v2");
  EXPECT_EQ((*answer)->status, done_status());
  // One call reached the source. A `get_task` here would mean the read had not come from the
  // cache.
  EXPECT_EQ(source_operations(), std::vector<std::string>{"set_task_status"});
  EXPECT_TRUE(cache->take_expected_write("T-1"));
}

}  // namespace
}  // namespace veltrax::core::cache
