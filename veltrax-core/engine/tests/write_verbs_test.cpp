// The single-item write routines (comments, metadata set, priority and
// content set) over scripted sources: what each asks of the source, in
// which order it refuses, what it shows the public-write guard, and the
// expected write a caching source left in its cache.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_text.hpp"
#include "tests/support/scripted_source.hpp"
#include "veltrax-core/cache/source_cache.hpp"
#include "veltrax-core/engine/comment_verbs.hpp"
#include "veltrax-core/engine/field_writes.hpp"
#include "veltrax-core/engine/metadata.hpp"
#include "veltrax-core/engine/tests/boundary_fixtures.hpp"
#include "veltrax-core/engine/tests/details_fakes.hpp"
#include "veltrax-core/failure.hpp"

namespace veltrax::core::write_verbs_test {

using V = config::SourceVisibility;
using api::RenderedItemKind;

// The failure's kind and text, or "passed".
template <class T>
std::string verdict(const std::expected<T, EngineError>& result) {
  // Success is tested first because `error()` may only be read on a failed result. Returning a
  // plain string lets one comparison cover results of any type, and a mismatch prints the whole
  // failure.
  if (result) return "passed";
  const Failure failure = failure_from_engine_error(result.error());
  return failure.kind + ": " + failure.message;
}

// Builds the same value for the recording source and for the expectations, so both sides agree on
// everything but the reason. The fixed count of three requests also shows that `spent` is carried
// through to the report.
ExpectedWrite fell_back(std::string reason) {
  return ExpectedWrite{
      .result = std::nullopt, .fallback = WriteFallback{std::move(reason)}, .spent = Spent{3, {}}};
}

// A scripted source that, like a caching source answering an expected
// write, records what each write came to in its cache.
class RecordingSource : public testing::PagedCommentsSource {
 public:
  // The fixture gives this very object to a cached engine, so what the write methods below record
  // is what the engine reads back.
  std::shared_ptr<cache::SourceCache> cache = std::make_shared<cache::SourceCache>(
      cache::CacheLocation{"/nonexistent", "0"}, api::ChangeTokenCaveat{});

  api::SourceResult<std::optional<api::Comment>> add_comment(
      const api::NativeId& task, const api::NewComment& comment) override {
    // The base class performs the write while the argument is evaluated, so the record is made
    // only after the source has answered.
    return recorded(task, PagedCommentsSource::add_comment(task, comment));
  }
  api::SourceResult<std::optional<api::Comment>> edit_comment(
      const api::NativeId& task, const api::NativeId& comment,
      const api::CommentBody& body) override {
    return recorded(task, PagedCommentsSource::edit_comment(task, comment, body));
  }
  api::SourceResult<std::optional<api::NativeId>> delete_comment(
      const api::NativeId& task, const api::NativeId& comment) override {
    return recorded(task, PagedCommentsSource::delete_comment(task, comment));
  }
  // Only the metadata write for tasks is overridden. Writes to a project or a document therefore
  // record nothing, which the per-kind metadata test relies on.
  api::SourceResult<std::optional<api::Task>> set_task_metadata(
      const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) override {
    return recorded(id, PagedCommentsSource::set_task_metadata(id, key, value));
  }
  api::SourceResult<std::optional<api::Priority>> set_task_priority(
      const api::NativeId& id, api::Priority priority) override {
    return recorded(id, PagedCommentsSource::set_task_priority(id, priority));
  }
  api::SourceResult<std::optional<api::NativeId>> set_task_content(
      const api::NativeId& id, const std::string& content) override {
    return recorded(id, PagedCommentsSource::set_task_content(id, content));
  }

 private:
  template <class T>
  T recorded(const api::NativeId& task, T answer) {
    // The record is made whatever the answer was, even an error or an empty one. The reason
    // carries the task id, so for T-1 a test expects `read T-1` and would notice a record made for
    // another task.
    cache->record_expected_write(task, fell_back("read " + task));
    return answer;
  }
};

// `work` (comments native, holding task T-1 with comment c1, project P-1
// and document D-1), cached or not, and `broken`.
struct Fixture {
  // A test may replace this with a derived source, as the metadata test does, but must do so
  // before calling `engine()`, which copies the pointer and its cache.
  std::shared_ptr<RecordingSource> work = std::make_shared<RecordingSource>();

  Fixture() {
    work->hold_task(testing::task("T-1"));
    work->hold_comment("T-1", testing::comment("c1"));
    api::Project project;
    project.id = "P-1";
    work->hold_project(project);
    api::Document document;
    document.id = "D-1";
    work->hold_document(document);
  }

  // With `cached` false the engine gets no cache for `work`, though the source goes on recording
  // into its own. That separates what the source recorded from what the engine can see.
  Engine engine(bool cached) const {
    std::vector<ConfiguredSource> sources{
        config::BuiltSource{"work", work},
        config::BrokenSource{"broken", "linear", api::SourceError::auth("no token")}};
    std::map<std::string, std::shared_ptr<cache::SourceCache>> caches;
    if (cached) caches["work"] = work->cache;
    return Engine(std::move(sources), {"work"}, {}, {}, std::move(caches));
  }
};

const GlobalId kTask{"work", "T-1"};

// The result is dereferenced without a check, so the text must be one that `CommentBody::create`
// accepts.
api::CommentBody body_of(std::string text) {
  return *api::CommentBody::create(std::move(text));
}

// As with comment bodies, the key must be valid; a rejected one would leave nothing to
// dereference.
api::MetadataKey key_of(std::string text) {
  return *api::MetadataKey::create(text);
}

// ---- Comments ---------------------------------------------------------------------

TEST(CommentWrites, ReportWhatTheSourceAnsweredAndWhatItsCacheRecorded) {
  for (const bool cached : {false, true}) {
    Fixture world;
    const Engine engine = world.engine(cached);
    // The source records a write in both rounds, but an engine without the cache cannot read it,
    // so it reports a default `ExpectedWrite`.
    const auto expected = cached ? fell_back("read T-1") : ExpectedWrite{};

    auto added = add_task_comment(engine, kTask, {body_of("hello\n"), "ann"});
    ASSERT_TRUE(added) << verdict(added);
    // The trailing newline has to survive, so the body is passed on and read back without
    // trimming.
    EXPECT_EQ(added->comment.body, "hello\n");
    EXPECT_EQ(added->comment.author, "ann");
    EXPECT_EQ(added->expected_write, expected);

    // Comment c1 comes from the fixture. The edit has to come before the deletion below, which
    // removes it.
    auto edited = edit_task_comment(engine, kTask, "c1", body_of("new"));
    ASSERT_TRUE(edited) << verdict(edited);
    EXPECT_EQ(edited->comment.id, "c1");
    EXPECT_EQ(edited->comment.body, "new");
    EXPECT_EQ(edited->expected_write, expected);

    auto deleted = delete_task_comment(engine, kTask, "c1");
    ASSERT_TRUE(deleted) << verdict(deleted);
    EXPECT_EQ(deleted->deleted, "c1");
    EXPECT_EQ(deleted->expected_write, expected);
    // A found comment needs no read of the task.
    EXPECT_EQ(world.work->operations(),
              (std::vector<std::string>{"add_comment", "edit_comment", "delete_comment"}));
  }
}

TEST(CommentWrites, NothingFoundIsToldApartByOneReadOfTheTask) {
  struct Case {
    const char* what;
    GlobalId task;
    bool refuse_read;
    std::string verdict;
  };
  const Case cases[] = {
      {"comment missing", kTask, false,
       "no-such-comment: task work:T-1 has no comment with the id c9\nnext: list its comments — "
       "`veltrax task comment list work:T-1` reports each one's id."},
      {"task missing",
       {"work", "T-9"},
       false,
       "no-such-item: no task with the id work:T-9\nnext: check the id, or list what is there — "
       "`veltrax task list` reports every task the configured sources hold."},
      {"task unreadable", kTask, true,
       "unavailable: source work could not do it: the source could not be reached: down\nnext: fix "
       "what the source "
       "named above, then run the command again."},
  };
  for (const auto& c : cases) {
    Fixture world;
    // Only the read of the task is refused. The write still answers that nothing was found, and
    // the failure appears in the read that follows, so the verdict is `unavailable` rather than a
    // missing comment.
    if (c.refuse_read) world.work->refuse("get_task", api::SourceError::unavailable("down"));
    const Engine engine = world.engine(false);
    // No task holds c9, so the write finds nothing in every case and only the read that follows
    // can tell the cases apart.
    EXPECT_EQ(verdict(edit_task_comment(engine, c.task, "c9", body_of("x"))), c.verdict) << c.what;
    EXPECT_EQ(verdict(delete_task_comment(engine, c.task, "c9")), c.verdict) << c.what;
    // Each verb makes its write first and then exactly one read. The pair appears twice because
    // both verbs ran against the same source.
    EXPECT_EQ(world.work->operations(),
              (std::vector<std::string>{"edit_comment", "get_task", "delete_comment", "get_task"}))
        << c.what;
  }
}

TEST(CommentWrites, RefuseASourceThatCannotTakeThemBeforeAskingIt) {
  struct Case {
    const char* what;
    GlobalId task;
    std::optional<api::Support> comments;
    std::optional<api::WriteSupport> writes;
    std::string kind;
    // True only where the source lacks a write side: comments can still be listed there, while the
    // three writes are refused.
    bool list_passes;
  };
  const Case cases[] = {
      {"unknown source", {"nowhere", "T-1"}, {}, {}, "unknown-source", false},
      {"broken source", {"broken", "T-1"}, {}, {}, "auth", false},
      {"no comments", kTask, api::Support::unsupported, {}, "no-comments", false},
      {"no write side", kTask, {}, api::WriteSupport::unsupported, "not-writable", true},
  };
  for (const auto& c : cases) {
    Fixture world;
    if (c.comments) {
      // Starts from the plain capabilities and changes one field, so nothing else can cause the
      // refusal.
      auto caps = test::plain_capabilities();
      caps.comments = *c.comments;
      world.work->set_capabilities(caps);
    }
    if (c.writes) world.work->set_writes(*c.writes);
    const Engine engine = world.engine(false);
    // Generic because each verb returns a different result type. Only the kind is compared, as the
    // wording differs between the verbs.
    const auto kind = [](const auto& result) {
      return result ? "passed" : failure_from_engine_error(result.error()).kind;
    };
    EXPECT_EQ(kind(add_task_comment(engine, c.task, {body_of("x"), std::nullopt})), c.kind)
        << c.what;
    EXPECT_EQ(kind(edit_task_comment(engine, c.task, "c1", body_of("x"))), c.kind) << c.what;
    EXPECT_EQ(kind(delete_task_comment(engine, c.task, "c1")), c.kind) << c.what;
    EXPECT_EQ(kind(list_task_comments(engine, c.task)), c.list_passes ? "passed" : c.kind)
        << c.what;
    std::vector<std::string> asked = world.work->operations();
    // Listing is allowed to reach the source when only the write side is missing, so its calls are
    // removed first. Whatever is left would be a write or a read sent before the refusal.
    std::erase(asked, "task_comments");
    EXPECT_TRUE(asked.empty()) << c.what;
  }
}

// ---- Comment list -------------------------------------------------------------------

TEST(CommentList, WalksAnUncachedSourceAndReadsACachedOneThroughItsDetail) {
  Fixture world;
  world.work->hold_comment("T-1", testing::comment("c2"));
  world.work->hold_comment("T-1", testing::comment("c3"));
  auto caps = test::plain_capabilities();
  // Three comments in pages of two make two pages, so the walk has to follow a cursor once.
  caps.max_page_size = 2;
  world.work->set_capabilities(caps);

  auto walked = list_task_comments(world.engine(false), kTask);
  ASSERT_TRUE(walked) << verdict(walked);
  EXPECT_EQ(walked->comments.size(), 3u);
  EXPECT_EQ(walked->cache, std::nullopt);
  EXPECT_EQ(world.work->operations(), (std::vector<std::string>{"task_comments", "task_comments"}));

  // Forgets the calls of the uncached walk, so the list checked below holds only those of the
  // cached read.
  world.work->clear_calls();
  // Seeds the cache's note on how T-1 was served, so the report has a value to pass on. The handle
  // from `lock_state()` is a temporary and is gone when the statement ends, before the read below
  // needs the state.
  world.work->cache->lock_state()->cache_uses["T-1"] = CacheUse::from_cache();
  auto read = list_task_comments(world.engine(true), kTask);
  ASSERT_TRUE(read) << verdict(read);
  // Both routes must give the same comments in the same order, with none lost or repeated where
  // the detail's first page meets the walk.
  EXPECT_EQ(read->comments, walked->comments);
  EXPECT_EQ(read->cache, CacheUse::from_cache());
  // The detail read asks for the task and its first page; the walk goes on
  // from there.
  EXPECT_EQ(world.work->operations(),
            (std::vector<std::string>{"get_task", "task_comments", "task_comments"}));
  // Checks the last request, the one made by the walk, so the continued pages keep to the source's
  // page size as well.
  EXPECT_EQ(world.work->comment_requests().back().limit, 2u);
}

TEST(CommentList, ACachedTaskGoneBeforeItsCommentsWereReadIsMissing) {
  Fixture world;
  // Queues an empty answer for the comment page, which means the task is not there. The fixture
  // still holds T-1, so the task read succeeds and the loss shows only at the comments.
  world.work->queue(std::optional<api::Page<api::Comment>>{});
  auto read = list_task_comments(world.engine(true), kTask);
  EXPECT_EQ(verdict(read),
            "no-such-item: no task with the id work:T-1\nnext: check the id, or list what is "
            "there — `veltrax task list` reports every task the configured sources hold.");
  // One detail read, and no walk after it.
  EXPECT_EQ(world.work->comment_requests().size(), 1u);
}

TEST(CommentList, KeepsItsWalkBoundedAndTellsAMissingTaskFromAnEmptyOne) {
  struct Case {
    const char* what;
    std::uint32_t page_size;
    // Served in this order, one for each page request, so a case scripts the whole walk.
    std::vector<testing::PagedCommentsSource::Answer> answers;
    std::string verdict;  // or the comment ids, joined
  };
  // The cycling case hands out cursors x, y and x again. On the third page the cursor just used
  // was y, so comparing with the previous one alone would miss the loop; the walk has to notice
  // that x was already used.
  const std::vector<Case> cases = {
      {"a zero page size is walked in pages of one",
       0,
       {testing::comment_page({"a"}, "1"), testing::comment_page({"b"}, std::nullopt)},
       "a b"},
      {"a source cycling its cursors ends the walk",
       5,
       {testing::comment_page({"a"}, "x"), testing::comment_page({"b"}, "y"),
        testing::comment_page({"c"}, "x")},
       "malformed: source work could not do it: the source returned data this interface cannot "
       "represent: the source returned the cursor it was given while walking a task's comments, so "
       "the walk would never end\nnext: fix what "
       "the source named above, then run the command again."},
      {"no comments", 5, {testing::comment_page({}, std::nullopt)}, ""},
      {"the task vanishes between pages",
       5,
       {testing::comment_page({"a"}, "x"), std::optional<api::Page<api::Comment>>{}},
       "no-such-item: no task with the id work:T-1\nnext: check the id, or list what is there — "
       "`veltrax task list` reports every task the configured sources hold."},
  };
  for (const auto& c : cases) {
    Fixture world;
    auto caps = test::plain_capabilities();
    caps.max_page_size = c.page_size;
    world.work->set_capabilities(caps);
    // Queued after the capabilities are set and before the engine runs, so the walk meets the
    // scripted pages instead of the fixture's c1.
    for (const auto& answer : c.answers) world.work->queue(answer);
    auto list = list_task_comments(world.engine(false), kTask);
    // Holds either the joined ids or the failure text, so one expected string serves both
    // outcomes. It stays empty when the walk succeeds with no comments, which is not an error.
    std::string got;
    if (list) {
      for (const auto& comment : list->comments) got += (got.empty() ? "" : " ") + comment.id;
    } else {
      got = verdict(list);
    }
    EXPECT_EQ(got, c.verdict) << c.what;
    for (const auto& request : world.work->comment_requests()) {
      // A declared size of 0 would ask for empty pages and never move forward, so the limit is
      // raised: max(0, 1) = 1. A size of 5 goes through unchanged.
      EXPECT_EQ(request.limit, std::max<std::uint32_t>(c.page_size, 1)) << c.what;
    }
  }
}

// ---- Metadata set -------------------------------------------------------------------

TEST(MetadataSurfaces, WalkTheValueDepthFirstWithMembersInKeyOrder) {
  struct Case {
    const char* value;
    std::vector<std::string> metadata;
    std::vector<std::string> paths;
  };
  // The key comes first, then each member name followed by its value, so `a` and 1 precede `b`
  // although the text has `b` first. Numbers are given as text, while true, false and null add
  // nothing. Strings holding a slash or a backslash are listed under paths too, and that includes
  // member names such as `c\d`.
  const Case cases[] = {
      {R"({"b":"x/y","a":1})", {"team.k", "a", "1", "b", "x/y"}, {"x/y"}},
      {"true", {"team.k"}, {}},
      {R"([2.5,null,{"c\\d":[false,"e"]}])", {"team.k", "2.5", "c\\d", "e"}, {"c\\d"}},
  };
  for (const auto& c : cases) {
    const auto surfaces = metadata_write_surfaces("team.k", *platform::parse_json(c.value));
    EXPECT_EQ(surfaces.metadata, c.metadata) << c.value;
    EXPECT_EQ(surfaces.paths, c.paths) << c.value;
    // Metadata never fills the text surface, whatever its strings hold.
    EXPECT_TRUE(surfaces.text.empty()) << c.value;
  }
}

// A source that normalises every value it is handed to a string, and
// answers a write of the key `team.lost` without it.
class NormalisingSource : public RecordingSource {
 public:
  api::SourceResult<std::optional<api::Task>> set_task_metadata(
      const api::NativeId& id, const api::MetadataKey& key, const nlohmann::json& value) override {
    // `dump()` turns the value into its JSON text, which is then stored as a string: the number 3
    // becomes "3". The value held therefore differs from the one sent.
    auto task = RecordingSource::set_task_metadata(id, key, nlohmann::json(value.dump()));
    // Both levels are tested before the key is removed: the call may have failed, or may have
    // found no task. The erasure touches only the answer on its way back.
    if (task && *task && key.str() == "team.lost") (*task)->metadata.erase("team.lost");
    return task;
  }
};

TEST(MetadataSet, ReportsTheValueReadBackAndRefusesAnAnswerWithoutTheKey) {
  Fixture world;
  // A new source starts out empty, so it needs its own T-1; the one the fixture held stays with
  // the source being replaced.
  auto source = std::make_shared<NormalisingSource>();
  source->hold_task(testing::task("T-1"));
  world.work = source;
  const Engine engine = world.engine(true);

  auto set = set_metadata(engine, RenderedItemKind::task, kTask, key_of("team.size"), 3);
  ASSERT_TRUE(set) << verdict(set);
  // The number 3 was sent and the string "3" is expected, which proves that the report takes the
  // value from the source's answer and not from the argument.
  EXPECT_EQ(set->value, nlohmann::json("3"));
  EXPECT_EQ(set->key, "team.size");
  EXPECT_EQ(set->expected_write, fell_back("read T-1"));

  // The write itself succeeded, but the answer lacks the key. This has to be a failure, as
  // reporting the value that was sent would claim something the source did not confirm.
  EXPECT_EQ(verdict(set_metadata(engine, RenderedItemKind::task, kTask, key_of("team.lost"), 1)),
            "malformed: source work could not do it: the source returned data this interface "
            "cannot represent: the record work:T-1 it answered the write with does not hold the "
            "key team.lost it was just written under: another writer changed the item after "
            "this write, or the source does not keep the key, so whether the key is held is "
            "unknown; next: read work:T-1 back, and set the key again if it is missing.");
}

TEST(MetadataSet, EachKindWritesItsOwnItemAndNamesItWhenMissing) {
  struct Case {
    RenderedItemKind kind;
    const char* held;
    std::string missing;
  };
  // Each kind is paired with the one item the fixture holds of it, so a write routed to the wrong
  // kind would find nothing under that id.
  const Case cases[] = {
      {RenderedItemKind::task, "T-1", "no task with the id work:X"},
      {RenderedItemKind::project, "P-1", "no project with the id work:X"},
      {RenderedItemKind::document, "D-1", "no document with the id work:X"},
  };
  for (const auto& c : cases) {
    Fixture world;
    const Engine engine = world.engine(true);
    auto set = set_metadata(engine, c.kind, {"work", c.held}, key_of("team.k"), "v");
    ASSERT_TRUE(set) << verdict(set);
    EXPECT_EQ(set->id, (GlobalId{"work", c.held}));
    // Only a task's write is an expected write.
    EXPECT_EQ(set->expected_write.fallback.has_value(), c.kind == RenderedItemKind::task);

    auto missing = set_metadata(engine, c.kind, {"work", "X"}, key_of("team.k"), "v");
    ASSERT_FALSE(missing);
    EXPECT_EQ(failure_from_engine_error(missing.error()).kind, "no-such-item");
    // Compares only the opening words, which name the kind and the id, and leaves the rest of the
    // message free to change.
    EXPECT_EQ(missing.error().text().substr(0, c.missing.size()), c.missing);
  }
}

TEST(MetadataSet, RefusesASourceWithoutWriteSideOrDocuments) {
  Fixture world;
  auto caps = test::plain_capabilities();
  // The write side is still present here, so the missing documents are the only ground for
  // refusal.
  caps.documents = api::Support::unsupported;
  world.work->set_capabilities(caps);
  EXPECT_EQ(verdict(set_metadata(world.engine(false), RenderedItemKind::document, {"work", "D-1"},
                                 key_of("team.k"), 1)),
            "no-documents: source work has no documents: its plugin is scripted, which holds "
            "none\nnext: name a source whose plugin has documents — `veltrax sources list` "
            "reports each one's plugin and what it declares.");
  // Drops the write side as well, then writes to a project, which the missing documents do not
  // concern. The message must name the kind that was asked for.
  world.work->set_writes(api::WriteSupport::unsupported);
  EXPECT_EQ(verdict(set_metadata(world.engine(false), RenderedItemKind::project, {"work", "P-1"},
                                 key_of("team.k"), 1)),
            "not-writable: source work cannot write a project's metadata: its plugin is "
            "scripted, which has no write side\nnext: set the key in that source itself, or name "
            "a project of a source whose plugin can be written — `veltrax sources list` reports "
            "each one's plugin.");
  // Covers both refusals above: each was decided from what the source declares, without a call to
  // it.
  EXPECT_TRUE(world.work->calls().empty());
}

// ---- Priority and content --------------------------------------------------------------

TEST(PriorityAndContent, WriteTheFieldAndReportWhatTheSourceAnswered) {
  Fixture world;
  const Engine engine = world.engine(true);
  auto priority = engine_set_priority(engine, kTask, api::Priority::urgent);
  ASSERT_TRUE(priority) << verdict(priority);
  // The whole struct is compared, so the task, the priority the source answered and the expected
  // write must all be right together.
  EXPECT_EQ(*priority, (TaskPrioritySet{kTask, api::Priority::urgent, fell_back("read T-1")}));
  // An empty string is a valid content and clears the task's text; it must not be taken for a
  // missing value.
  auto content = engine_set_content(engine, kTask, "");
  ASSERT_TRUE(content) << verdict(content);
  EXPECT_EQ(*content, (TaskContentSet{kTask, fell_back("read T-1")}));
  EXPECT_EQ(world.work->held_task("T-1")->content, "");

  // An id the source does not hold must end in a failure even with a cache present, although the
  // recording source records an expected write for T-9 too.
  EXPECT_EQ(verdict(engine_set_priority(engine, {"work", "T-9"}, api::Priority::low)).substr(0, 13),
            "no-such-item:");
  EXPECT_EQ(verdict(engine_set_content(engine, {"work", "T-9"}, "x")).substr(0, 13),
            "no-such-item:");
}

TEST(PriorityAndContent, RefuseTheWriteSideFirstAndPriorityNoneWhereNoneIsHeld) {
  Fixture world;
  auto caps = test::plain_capabilities();
  caps.priority = api::Support::unsupported;
  world.work->set_capabilities(caps);
  // Setting none is refused here because the verb's whole purpose is the priority.
  // `engine_update_task` lets the same value pass on such a source.
  EXPECT_EQ(verdict(engine_set_priority(world.engine(false), kTask, api::Priority::none)),
            "no-priority: source work cannot hold the field priority, so work:T-1's priority "
            "none cannot be written to it: its plugin is scripted, which declares priority "
            "unsupported\nnext: write to a source whose plugin holds a priority — `veltrax "
            "sources list` reports what each declares — or set the task's priority to none "
            "first; a github-projects source holds one once its configuration sets "
            "priority_mapping.");

  // The source now lacks both the write side and a priority, so the verdict shows which is looked
  // at first: the write side.
  world.work->set_writes(api::WriteSupport::unsupported);
  EXPECT_EQ(
      verdict(engine_set_priority(world.engine(false), kTask, api::Priority::high)).substr(0, 53),
      "not-writable: source work cannot write a priority: it");
  EXPECT_EQ(verdict(engine_set_content(world.engine(false), kTask, "x")).substr(0, 61),
            "not-writable: source work cannot write a task's content: its ");
  EXPECT_TRUE(world.work->calls().empty());
}

TEST(ExpectTaskVersion, RecordsTheVersionWithTheTasksSourceCacheAtOnce) {
  Fixture world;
  const Engine cached = world.engine(true);
  // Writes nothing to the source. The version goes straight into the state of the cache that
  // belongs to the task's source.
  ASSERT_TRUE(expect_task_version(cached, kTask, "v7"));
  {
    // The block ends the hold on the cache state before the calls that follow.
    auto state = world.work->cache->lock_state();
    ASSERT_TRUE(state->expectation.has_value());
    // Stored as the bare id, without the source name, because each cache serves one source.
    EXPECT_EQ(state->expectation->task, "T-1");
    EXPECT_EQ(state->expectation->version, "v7");
  }
  // Without a cache there is nowhere to keep the version, so the call fails instead of dropping it
  // silently.
  EXPECT_EQ(verdict(expect_task_version(world.engine(false), kTask, "v7")).substr(0, 11),
            "not-cached:");
  // The source is looked up before its cache, so an unknown name gets its own kind rather than
  // `not-cached`.
  EXPECT_EQ(verdict(expect_task_version(cached, {"nowhere", "T-1"}, "v7")).substr(0, 15),
            "unknown-source:");
  EXPECT_TRUE(world.work->calls().empty());
}

// ---- The public-write guard ---------------------------------------------------------------

// What the check command was shown, member by member.
struct Shown {
  std::vector<std::string> text;
  std::vector<std::string> paths;
  std::vector<std::string> metadata;
  // The default comparison goes member by member and counts the order within each list, so the
  // order in which the surfaces are shown is part of what is tested.
  bool operator==(const Shown&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the same namespace as `Shown`.
void PrintTo(const Shown& s, std::ostream* out) {
  const auto list = [&](const char* name, const std::vector<std::string>& texts) {
    *out << name << " [";
    for (const auto& text : texts) *out << " \"" << text << '"';
    *out << " ] ";
  };
  list("text", s.text);
  list("paths", s.paths);
  list("metadata", s.metadata);
}

// `at` throws when a member is missing, so the request must always carry all three lists, even
// when they are empty.
Shown shown(const std::string& line) {
  const auto request = *platform::parse_json(line);
  return {request.at("text").get<std::vector<std::string>>(),
          request.at("paths").get<std::vector<std::string>>(),
          request.at("metadata").get<std::vector<std::string>>()};
}

TEST(GuardedWrites, ShowTheCheckWhatTheyWriteAndDeletionPassesUnchecked) {
  boundary_test::World world;
  // A source declared public has its writes checked, which the refusal text below reflects by
  // calling it not verified private.
  world.declare("work", V::Public);
  world.use_commands(false, true);
  world.work->hold_task(boundary_test::item<api::Task>("T-1"));
  world.work->hold_comment("T-1", testing::comment("c1"));

  using Run = std::function<std::string(const Engine&)>;
  struct Case {
    const char* what;
    // Returns the verdict as a string, so verbs with different result types fit in one table and
    // can be run twice.
    Run run;
    Shown shown;
  };
  // Bodies and content go to the text list. A comment's author, a priority's word and every part
  // of a metadata value go to the metadata list. For a comment without an author that list is
  // empty rather than holding an empty string.
  const std::vector<Case> cases = {
      {"comment add",
       [](const Engine& e) {
         return verdict(add_task_comment(e, kTask, {body_of("b"), "ann"}));
       },
       {{"b"}, {}, {"ann"}}},
      {"comment add without author",
       [](const Engine& e) {
         return verdict(add_task_comment(e, kTask, {body_of("b"), std::nullopt}));
       },
       {{"b"}, {}, {}}},
      {"comment edit",
       [](const Engine& e) { return verdict(edit_task_comment(e, kTask, "c1", body_of("e"))); },
       {{"e"}, {}, {}}},
      {"metadata set",
       [](const Engine& e) {
         return verdict(set_metadata(e, RenderedItemKind::task, kTask, key_of("team.k"),
                                     *platform::parse_json(R"({"b":"x/y","a":1})")));
       },
       {{}, {"x/y"}, {"team.k", "a", "1", "b", "x/y"}}},
      {"priority set",
       [](const Engine& e) { return verdict(engine_set_priority(e, kTask, api::Priority::none)); },
       {{}, {}, {"none"}}},
      {"content set",
       [](const Engine& e) { return verdict(engine_set_content(e, kTask, "all of it")); },
       {{"all of it"}, {}, {}}},
  };
  // The same text is expected from every verb, even the priority write, which has no text. The
  // surface named comes from the check's answer and not from what was written.
  const std::string refused =
      "boundary-refused: work:T-1 was not written to source work, which is not verified "
      "private: it carries a term of a private repository in its text\nnext: take what names a "
      "private repository out of it, or write it to a source declared private.";
  for (const auto& c : cases) {
    world.answer_check(R"({"verdict":"refuse","surface":"text"})", 1);
    // The list of checks grows over the whole test, so each case measures from its own starting
    // point.
    const std::size_t before = world.checks().size();
    EXPECT_EQ(c.run(world.engine()), refused) << c.what;
    // Exactly one check for each write. This has to be an assertion that stops the test, because
    // the next line reads the last entry.
    ASSERT_EQ(world.checks().size(), before + 1) << c.what;
    EXPECT_EQ(shown(world.checks().back()), c.shown) << c.what;
    world.answer_check(R"({"verdict":"pass"})", 0);
    // Runs the same write again on the same world, so only the changed answer can explain why it
    // now passes.
    EXPECT_EQ(c.run(world.engine()), "passed") << c.what;
  }

  // The check is set to refuse again, so a deletion that consulted it would fail. An unchanged
  // count then confirms that it was not asked at all: a deletion publishes no new text.
  world.answer_check(R"({"verdict":"refuse","surface":"text"})", 1);
  const std::size_t before = world.checks().size();
  // Comment c1 is still there, as the cases above only add comments or edit this one.
  EXPECT_EQ(verdict(delete_task_comment(world.engine(), kTask, "c1")), "passed");
  EXPECT_EQ(world.checks().size(), before);
}

}  // namespace veltrax::core::write_verbs_test
