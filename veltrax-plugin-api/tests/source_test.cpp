/*
 * Pins down what a task source does when it overrides none of the optional operations, using a
 * scripted in-memory source that records each call it serves. The composite operations, such as
 * task detail, status-and-read and comment copy, are built from basic reads and writes, so the
 * tests check both the answer and the sequence of recorded calls. Refusals planted in the source
 * show which failures end an operation and which stay inside one entry. Later tests cover the
 * fixed refusal texts, the scripted source's own threading and paging, and the defaults of
 * plug-ins and their registry.
 */
#include "veltrax-plugin-api/source.hpp"

#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/scripted_source.hpp"

namespace veltrax::api {
namespace {

using test::ScriptedSource;
using test::SourceCall;
using testing::ElementsAre;

Task task_with(std::string id, std::string title) {
  Task task;
  task.id = std::move(id);
  task.title = std::move(title);
  task.status = Status{.category = StatusCategory::todo, .name = "Todo"};
  return task;
}

Comment comment_with(std::string id, std::string body) {
  Comment comment;
  comment.id = std::move(id);
  comment.body = std::move(body);
  return comment;
}

// An empty cursor asks for the start. The default limit of 10 is well above the number of comments
// held, so one page carries them all.
PageRequest first_page(std::uint32_t limit = 10) {
  return PageRequest{.cursor = {}, .limit = limit};
}

SourceError refused_with(std::string message) {
  return SourceError::refused(std::move(message));
}

// The fixture is built anew for each test, and putting rows in is not recorded as a call, so a
// call log starts out empty. Task `a` holds comment `c1` and task `b` holds `c2`.
class DefaultOperations : public testing::Test {
 protected:
  DefaultOperations() {
    source.hold_task(task_with("a", "Alpha"));
    source.hold_task(task_with("b", "Beta"));
    source.hold_comment("a", comment_with("c1", "first"));
    source.hold_comment("b", comment_with("c2", "second"));
  }

  ScriptedSource source{"in-memory"};
};

TEST_F(DefaultOperations, TaskDetailAnswersOneEntryPerIdInOrder) {
  // The unknown id sits in the middle on purpose: its entry must keep its place, so that callers
  // can match entries to ids by position.
  auto details = source.get_task_detail({"a", "missing", "b"}, first_page());
  ASSERT_TRUE(details.has_value());
  ASSERT_EQ(details->size(), 3u);

  const auto& a = (*details)[0];
  // The task has two layers: the outer one says whether the read succeeded, the inner one whether
  // the task exists.
  ASSERT_TRUE(a.task.has_value() && a.task->has_value());
  EXPECT_EQ((*a.task)->id, "a");
  // Comments have three layers: whether they were read at all, whether that read succeeded, and
  // whether the task was still there to have any.
  ASSERT_TRUE(a.comments.has_value() && a.comments->has_value() && a.comments->value());
  EXPECT_THAT((**a.comments)->items, ElementsAre(comment_with("c1", "first")));

  const auto& missing = (*details)[1];
  // An unknown id is a successful read that found nothing, not an error. Its comments stay unread,
  // which the outermost layer shows.
  ASSERT_TRUE(missing.task.has_value());
  EXPECT_FALSE(missing.task->has_value());
  EXPECT_FALSE(missing.comments.has_value());

  const auto& b = (*details)[2];
  ASSERT_TRUE(b.comments.has_value() && b.comments->has_value() && b.comments->value());
  EXPECT_THAT((**b.comments)->items, ElementsAre(comment_with("c2", "second")));

  // One read after another, the comments of a task right after the task.
  EXPECT_THAT(source.calls(),
              ElementsAre(SourceCall{"get_task", {"a"}}, SourceCall{"task_comments", {"a"}},
                          SourceCall{"get_task", {"missing"}}, SourceCall{"get_task", {"b"}},
                          SourceCall{"task_comments", {"b"}}));
}

TEST_F(DefaultOperations, TaskDetailOfNoIdsCallsNothing) {
  auto details = source.get_task_detail({}, first_page());
  ASSERT_TRUE(details.has_value());
  EXPECT_TRUE(details->empty());
  EXPECT_TRUE(source.calls().empty());
}

TEST_F(DefaultOperations, TaskDetailWithoutACommentPageReadsNoComments) {
  // Passing no page request is how a caller opts out of comments; the entry then reads as "not
  // read", not as an empty page.
  auto details = source.get_task_detail({"a"}, std::nullopt);
  ASSERT_TRUE(details.has_value());
  ASSERT_EQ(details->size(), 1u);
  EXPECT_FALSE((*details)[0].comments.has_value());
  EXPECT_THAT(source.operations(), ElementsAre("get_task"));
}

TEST_F(DefaultOperations, TaskDetailKeepsEveryFailureInsideItsEntry) {
  // The last argument limits the refusal to one id, so the other task still goes through the same
  // operation normally.
  source.refuse("task_comments", refused_with("comments are down"), "a");
  source.refuse("get_task", refused_with("b is locked"), "b");

  auto details = source.get_task_detail({"a", "b"}, first_page());
  // The call as a whole succeeds although each of the two ids runs into a failure, so one bad item
  // does not cost the caller the rest of the batch.
  ASSERT_TRUE(details.has_value());
  ASSERT_EQ(details->size(), 2u);

  const auto& a = (*details)[0];
  ASSERT_TRUE(a.task.has_value() && a.task->has_value());
  EXPECT_EQ((*a.task)->title, "Alpha");
  ASSERT_TRUE(a.comments.has_value());
  // The comments were asked for and refused, so the outer layer is set and holds the error, while
  // the task beside it stays usable.
  ASSERT_FALSE(a.comments->has_value());
  EXPECT_EQ(a.comments->error(), refused_with("comments are down"));

  const auto& b = (*details)[1];
  ASSERT_FALSE(b.task.has_value());
  EXPECT_EQ(b.task.error(), refused_with("b is locked"));
  EXPECT_FALSE(b.comments.has_value());
  // No comment read for a task whose read failed.
  EXPECT_THAT(source.operations(), ElementsAre("get_task", "task_comments", "get_task"));
}

// A task deleted between its read and the read of its comments.
class VanishingSource : public ScriptedSource {
 public:
  using ScriptedSource::ScriptedSource;
  SourceResult<std::optional<Task>> get_task(const NativeId& id) override {
    // The copy has to be taken before the delete: the caller still receives the task, and the
    // comment read that follows finds it gone.
    auto task = ScriptedSource::get_task(id);
    delete_task(id);
    return task;
  }
};

// Separates "gone" from "not read": the comment read took place and succeeded, and only its
// innermost layer is empty.
TEST(TaskDetailComments, ATaskGoneBeforeItsCommentsReadsGoneNotUnread) {
  VanishingSource source;
  Task task;
  task.id = "a";
  task.title = "Alpha";
  source.hold_task(task);
  auto details = source.get_task_detail({"a"}, PageRequest{.cursor = std::nullopt, .limit = 10});
  ASSERT_TRUE(details.has_value());
  const auto& a = (*details)[0];
  ASSERT_TRUE(a.task.has_value() && a.task->has_value());
  ASSERT_TRUE(a.comments.has_value() && a.comments->has_value());
  EXPECT_FALSE(a.comments->value().has_value());
}

TEST_F(DefaultOperations, TaskDetailForCopyIsTaskDetail) {
  auto details = source.get_task_detail_for_copy({"b"}, first_page());
  ASSERT_TRUE(details.has_value());
  ASSERT_EQ(details->size(), 1u);
  EXPECT_EQ((*(*details)[0].task)->id, "b");
  // The variant for copying falls back to the plain detail read, so it must cause the same two
  // calls and no extra one.
  EXPECT_THAT(source.operations(), ElementsAre("get_task", "task_comments"));
}

TEST_F(DefaultOperations, StatusAndReadAnswersTheTaskReadWithTheNewStatus) {
  auto read = source.set_task_status_and_read("a", StatusCategory::done);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->title, "Alpha");
  EXPECT_EQ((*read)->status.category, StatusCategory::done);
  // There is no second read after the write: the answer is the task as first read, with the new
  // status put in. The read comes first because it also settles whether there is anything to write
  // to.
  EXPECT_THAT(source.operations(), ElementsAre("get_task", "set_task_status"));
}

// An unknown id yields a success holding no task, and the lone `get_task` shows that the operation
// stopped before the write.
TEST_F(DefaultOperations, StatusAndReadOfAnUnknownIdNeverWrites) {
  auto read = source.set_task_status_and_read("missing", StatusCategory::done);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  EXPECT_THAT(source.operations(), ElementsAre("get_task"));
}

TEST_F(DefaultOperations, StatusAndReadPassesEitherFailureOn) {
  // The trailing arguments mean any id, and one time only. The refusal is used up by the first
  // call, so the second call gets past its read and reaches the refused write.
  source.refuse("get_task", refused_with("cannot read"), std::nullopt, 1);
  auto read = source.set_task_status_and_read("a", StatusCategory::done);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), refused_with("cannot read"));

  source.refuse("set_task_status", refused_with("cannot write"));
  read = source.set_task_status_and_read("a", StatusCategory::done);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), refused_with("cannot write"));
}

// By default a version is an opaque text: identical bytes are equal and everything else is
// unordered. `v1` against `v2` is therefore not "older", and a difference in letter case is enough
// to lose equality.
TEST_F(DefaultOperations, OrderVersionsComparesBytesOnly) {
  struct Case {
    const char* first;
    const char* second;
    VersionOrder order;
  };
  const Case cases[] = {
      {"v1", "v1", VersionOrder::equal},     {"v1", "v2", VersionOrder::unordered},
      {"v2", "v1", VersionOrder::unordered}, {"", "", VersionOrder::equal},
      {"v1", "V1", VersionOrder::unordered},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source.order_versions(c.first, c.second), c.order) << c.first << " " << c.second;
  }
}

TEST_F(DefaultOperations, ChangeTokenCaveatNamesTheKind) {
  // The kind comes from the name given to the fixture's source. Tasks and comments share one text,
  // so the caveat about comments speaks of a task as well.
  const std::string text =
      "the in-memory plugin does not declare that its change token covers a task";
  EXPECT_EQ(source.change_token_caveat(), (ChangeTokenCaveat{.tasks = text, .comments = text}));
}

// Walks through the optional operations whose default is a harmless "nothing to say". They must
// succeed with an empty answer instead of failing, so a caller need not ask first whether a source
// supports them.
TEST_F(DefaultOperations, NeutralAnswersCallNothing) {
  EXPECT_EQ(source.store_visibility("a"), StoreVisibility::unknown);
  auto metering = source.metering();
  ASSERT_TRUE(metering.has_value());
  EXPECT_FALSE(metering->has_value());
  EXPECT_TRUE(source.end_command().has_value());
  EXPECT_TRUE(source.check_status_placement(ItemKind::task, StatusCategory::done, "a").has_value());
  EXPECT_FALSE(source.regeneration_property());
  // Success and content are separate layers here too: the outer one must be set and the inner one
  // empty.
  for (auto answers :
       {source.task_answers("a"), source.document_answers("a"), source.project_answers("a")}) {
    ASSERT_TRUE(answers.has_value());
    EXPECT_FALSE(answers->has_value());
  }
  for (auto assets : {source.task_assets("a"), source.document_assets("a")}) {
    ASSERT_TRUE(assets.has_value());
    EXPECT_TRUE(assets->empty());
  }
  // A well-formed name is used so that the empty answer speaks for the source and not for a
  // rejected name.
  auto name = validate_asset_name("diagram.png");
  ASSERT_TRUE(name.has_value());
  for (auto asset : {source.task_asset("a", *name), source.document_asset("a", *name)}) {
    ASSERT_TRUE(asset.has_value());
    EXPECT_FALSE(asset->has_value());
  }
  EXPECT_EQ(source.cache_task_context("a"), std::nullopt);
  EXPECT_EQ(source.cache_source_context(), std::nullopt);
  // False tells the caller that the offered context was not taken up.
  EXPECT_FALSE(source.prime_cached_context("a", nlohmann::json::object(), std::nullopt));
  source.forget_item("a");
  // Starting a record does not oblige the source to have one: taking it afterwards still gives
  // nothing.
  source.begin_write_record();
  EXPECT_FALSE(source.take_write_record().has_value());
  // The log is checked last, so it covers everything above: none of these defaults may reach a
  // recorded operation of the source.
  EXPECT_TRUE(source.calls().empty());
}

TEST_F(DefaultOperations, TemplatedWritesArePlainWritesThatKeepNoAnswers) {
  const auto answers = nlohmann::json{{"owner", "kim"}};
  Task task = task_with("", "From a template");
  auto id =
      source.write_templated_task(TaskWrite{.item = task, .target = {}, .depends_on = {}}, answers);
  ASSERT_TRUE(id.has_value());
  // The task went in with a blank id, so it is looked up under the one the write returned. Peeking
  // into the held rows is not logged, which is why the list of operations below shows the three
  // writes only.
  EXPECT_EQ(source.held_task(*id)->title, "From a template");

  Document document;
  document.title = "Doc";
  ASSERT_TRUE(source.write_templated_document(DocumentWrite{document, std::nullopt, {}}, answers));
  Project project;
  project.title = "Plan";
  ASSERT_TRUE(source.write_templated_project(ProjectWrite{project, std::nullopt, {}}, answers));
  EXPECT_THAT(source.operations(), ElementsAre("write_task", "write_document", "write_project"));

  // Planted after the successful writes, so that the same path is seen once with an id and once
  // with the error handed on unchanged.
  source.refuse("write_task", refused_with("full"));
  auto refused = source.write_templated_task(TaskWrite{task, std::nullopt, {}}, answers);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), refused_with("full"));
}

CommentCopy copy_from(std::string task, std::string body) {
  CommentOrigin origin;
  origin.task = std::move(task);
  origin.id = "src-1";
  auto checked = CommentBody::create(std::move(body));
  // A non-fatal expectation, because googletest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_TRUE(checked.has_value());
  return CommentCopy{.body = *checked, .origin = origin};
}

TEST_F(DefaultOperations, CommentCopyAddsTheMarkedBodyAndReadsTheOriginBack) {
  auto copy = copy_from("work:T-1", "Looks good");
  auto stored = source.write_comment_copy("a", std::nullopt, copy);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  // The answer has the origin split from the body again: the caller gets the text it passed in,
  // not the marked text that is stored.
  EXPECT_EQ((*stored)->body, "Looks good");
  EXPECT_EQ((*stored)->origin, copy.origin);
  EXPECT_THAT(source.operations(), ElementsAre("add_comment"));

  // What the source holds carries the origin inside its body.
  auto held = source.held_comments("a");
  // Index 0 is the fixture's own `c1`; the copy was added behind it.
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[1].body, write_comment_origin_marker(copy.origin, "Looks good"));
  EXPECT_FALSE(held[1].author.has_value());
}

TEST_F(DefaultOperations, CommentCopyOverAnExistingCommentEditsIt) {
  auto copy = copy_from("work:T-1", "Edited");
  // A given comment id switches the copy from adding to editing, so copying the same comment again
  // need not leave a duplicate.
  auto stored = source.write_comment_copy("a", NativeId("c1"), copy);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->id, "c1");
  EXPECT_EQ((*stored)->body, "Edited");
  EXPECT_EQ((*stored)->origin, copy.origin);
  // The log shows a single edit addressed to task `a` and comment `c1`, with neither an add nor a
  // read before it.
  EXPECT_THAT(source.calls(), ElementsAre(SourceCall{"edit_comment", {"a", "c1"}}));
}

TEST_F(DefaultOperations, CommentCopyWithAnUnqualifiedOriginWritesNothing) {
  // `T-1` has no `<source>:` in front, unlike `work:T-1` in the tests above. The origin is checked
  // before anything is sent, so the call log stays empty.
  auto stored = source.write_comment_copy("a", std::nullopt, copy_from("T-1", "Hi"));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(),
            SourceError::malformed("a copied comment's origin names its task as \"T-1\", which "
                                   "is not a qualified task id `<source>:<native task id>`"));
  EXPECT_TRUE(source.calls().empty());
}

TEST_F(DefaultOperations, ASourceWithoutAWriteSideRefusesEveryWrite) {
  source.set_writes(WriteSupport::unsupported);
  auto written = source.write_task(TaskWrite{task_with("", "New"), std::nullopt, {}});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), SourceError::refused("the in-memory plugin cannot be written"));
  // The combined operation must end with the same refusal as a direct write, with no success
  // reported from its read half.
  auto status = source.set_task_status_and_read("a", StatusCategory::done);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), refuse_unwritable_plugin("in-memory"));
  EXPECT_EQ(source.held_task("a")->status.category, StatusCategory::todo);
}

TEST(RefusalConstructors, NameTheKindInTheirFixedTexts) {
  struct Case {
    SourceError error;
    const char* message;
  };
  // Each row is compared as a complete error, so both the refusal category and the exact wording
  // count. The kind, field and item words are inserted as given: `priority` becomes "a task's
  // priority".
  const Case cases[] = {
      {refuse_unwritable_plugin("in-memory"), "the in-memory plugin cannot be written"},
      {refuse_no_documents("in-memory"), "the in-memory plugin has no documents"},
      {refuse_no_comments("in-memory"), "the in-memory plugin has no comments"},
      {refuse_task_field_write("subprocess", "priority"),
       "the subprocess plugin cannot write a task's priority on its own"},
      {refuse_metadata_write("subprocess", "document"),
       "the subprocess plugin cannot write a document's metadata on its own"},
      {refuse_image_assets("in-memory"), "the in-memory plugin cannot store image assets"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error, SourceError::refused(c.message));
  }
}

TEST(ScriptedSourceThreads, ServesSeveralThreadsAtOnce) {
  ScriptedSource source;
  // All rows are in place before the first thread starts, so the threads only read tasks, though
  // each read also adds to the shared call log.
  for (int i = 0; i < 20; ++i) source.hold_task(task_with(std::to_string(i), "t"));
  // Declared after `source`, so the threads are destroyed, and thereby joined, before the object
  // they refer to.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&source] {
      for (int i = 0; i < 20; ++i) {
        auto read = source.get_task(std::to_string(i));
        EXPECT_TRUE(read.has_value() && read->has_value());
      }
    });
  }
  // Destroying a `jthread` joins it, so clearing the vector waits for all the work. The count
  // below relies on that: 4 threads times 20 reads make 80 calls, and a lost log entry would lower
  // it.
  threads.clear();
  EXPECT_EQ(source.calls().size(), 80u);
}

TEST(ScriptedSourcePages, WalkEveryRowOnceWithinTheLimit) {
  ScriptedSource source;
  for (int i = 0; i < 5; ++i) source.hold_task(task_with(std::to_string(i), "t"));
  std::vector<NativeId> seen;
  // With a limit of 2 the five rows arrive as 2, 2 and 1, which is where the expected three pages
  // come from.
  PageRequest page = first_page(2);
  for (int pages = 1;; ++pages) {
    auto read = source.query_tasks(TaskQuery{}, page);
    ASSERT_TRUE(read.has_value());
    EXPECT_LE(read->items.size(), 2u);
    for (const auto& task : read->items) seen.push_back(task.id);
    // A missing `next` is the only sign of the end. The last page still carries a row, so its
    // items are collected before this check.
    if (!read->next) {
      EXPECT_EQ(pages, 3);
      break;
    }
    // The cursor has to move on between pages, as a repeated one would ask for the same rows
    // again.
    EXPECT_NE(read->next, page.cursor);
    page.cursor = read->next;
  }
  EXPECT_THAT(seen, ElementsAre("0", "1", "2", "3", "4"));
}

// A minimal factory that overrides only `build` among the building methods, so the tests below see
// the defaults of `Plugin` at work. It puts the looked-up token into the kind of the source it
// builds, which makes the credential visible from outside.
class CountingPlugin : public Plugin {
 public:
  std::string kind() const override { return "counting"; }
  nlohmann::json config_schema() const override { return nlohmann::json::object(); }
  SourceResult<std::unique_ptr<TaskSource>> build(
      std::string_view source_name, const nlohmann::json& config,
      const CredentialLookup& credentials) const override {
    // The configuration is checked before the credential is asked for, and the source name goes
    // into the error so that a user with several sources can tell which block is wrong.
    if (!config.is_object()) return std::unexpected(config_block_error(source_name, "not a map"));
    auto token = credentials("TOKEN");
    return std::make_unique<ScriptedSource>(token.value_or("no-token"));
  }
};

TEST(PluginDefaults, BuildWithClockBuildsAndReleasesTheClock) {
  CountingPlugin plugin;
  auto lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "TOKEN") return "secret-kind";
    return std::nullopt;
  };
  // The clock is null, so the default has to manage without one and simply hand name,
  // configuration and lookup to `build`. The resulting kind proves that the lookup arrived.
  auto built = plugin.build_with_clock("work", nlohmann::json::object(), lookup, nullptr);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ((*built)->kind(), "secret-kind");

  // An array is not an object, so `build` refuses it, and its error must come through the default
  // unchanged, with the source name `work` in front.
  auto refused = plugin.build_with_clock("work", nlohmann::json::array(), lookup, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SourceError::config("source work: not a map"));

  EXPECT_TRUE(plugin.path_settings().empty());
  EXPECT_EQ(plugin.cache_remote(nlohmann::json::object()), std::nullopt);
}

TEST(PluginRegistry, FindsFactoriesByExactKindAndRefusesASecond) {
  PluginRegistry registry;
  EXPECT_TRUE(registry.add(std::make_shared<CountingPlugin>()));
  // It is the kind that must be unique, not the object: this is a separate instance, yet it is
  // turned away, and the list of kinds still has one entry.
  EXPECT_FALSE(registry.add(std::make_shared<CountingPlugin>()));
  EXPECT_THAT(registry.kinds(), ElementsAre("counting"));
  ASSERT_NE(registry.find("counting"), nullptr);
  EXPECT_EQ(registry.find("counting")->kind(), "counting");
  // Lookup neither folds case nor accepts a prefix; a kind that is not registered gives a null
  // pointer.
  EXPECT_EQ(registry.find("Counting"), nullptr);
  EXPECT_EQ(registry.find("count"), nullptr);
}

}  // namespace
}  // namespace veltrax::api
