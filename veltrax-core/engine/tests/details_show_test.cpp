/*
 * Checks how the engine answers requests to show tasks and documents, from finding the source to
 * the comments, assets, errors and query plan in the answer. The shared fixture builds an engine
 * over two working fake sources with different capabilities and one broken source. Requests for
 * several tasks are grouped by source and the answers are put back in the order asked, so the
 * tests compare the answers with the calls each fake logged. A separate table feeds scripted first
 * pages of comments to a single source to cover the ways reading them can end.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "veltrax-core/engine/details.hpp"
#include "veltrax-core/engine/tests/details_fakes.hpp"

namespace veltrax::core {
namespace {

using testing::asset;
using testing::comment;
using testing::comment_page;
using testing::DetailSource;

// The braces mark where no_task_text puts the qualified id.
constexpr const char* kNoTask =
    "no task with the id {}\nnext: check the id, or list what is there — `veltrax task list` "
    "reports every task the configured sources hold.";

std::string no_task_text(const std::string& id) {
  std::string text = kNoTask;
  // Replaces the two characters of the placeholder, so the id "a:404" gives a text that starts "no
  // task with the id a:404".
  text.replace(text.find("{}"), 2, id);
  return text;
}

// Starts from the plain capabilities and sets the three values these tests vary; page is the
// largest page the source declares.
api::Capabilities with(api::Support comments, api::Support documents, std::uint32_t page) {
  auto caps = test::plain_capabilities();
  caps.comments = comments;
  caps.documents = documents;
  caps.max_page_size = page;
  return caps;
}

// Gives an empty list both for no comments and for comments that were not read, so tests that care
// about the difference also check has_value.
std::vector<std::string> comment_ids(const std::optional<std::vector<api::Comment>>& comments) {
  std::vector<std::string> out;
  if (comments) {
    for (const auto& c : *comments) out.push_back(c.id);
  }
  return out;
}

// Like comment_ids, this hides the difference between none and an empty list.
std::vector<std::string> asset_names(const std::optional<std::vector<api::Asset>>& assets) {
  std::vector<std::string> out;
  if (assets) {
    for (const auto& a : *assets) out.push_back(a.name.text());
  }
  return out;
}

// Source `a` has comments (pages of 2) and tasks 1 and 3; `b` has no
// comments and task 2; `broken` could not be built.
struct DetailsShow : ::testing::Test {
  std::shared_ptr<DetailSource> a = std::make_shared<DetailSource>("kind-a");
  std::shared_ptr<DetailSource> b = std::make_shared<DetailSource>("kind-b");
  // Must stay below a and b: members are initialized in the order they are declared, and
  // make_engine uses both sources.
  Engine engine = make_engine();

  Engine make_engine() {
    a->set_capabilities(with(api::Support::native, api::Support::native, 2));
    b->set_capabilities(with(api::Support::unsupported, api::Support::unsupported, 0));
    api::Task one = testing::task("1");
    // Refers to b.png alone, so a result that lists b.png before a.png shows that the assets were
    // ordered by reference and not by name.
    one.content = "shots: ![](./b.png)";
    // A bare id without a source, which the answer is expected to qualify as "a:3".
    one.delivers = {*api::parse_task_ref("3")};
    a->hold_task(one);
    a->hold_task(testing::task("3"));
    b->hold_task(testing::task("2"));
    // One comment more than a page of two holds, so reading them all takes a walk past the first
    // page.
    for (const char* id : {"c1", "c2", "c3"}) a->hold_comment("1", comment(id));
    a->hold_task_assets("1", std::vector<api::Asset>{asset("a.png"), asset("b.png")});
    std::vector<ConfiguredSource> sources{
        config::BuiltSource{"a", a},
        config::BuiltSource{"b", b},
        config::BrokenSource{"broken", "linear", api::SourceError::auth("no token")},
    };
    return Engine(std::move(sources), {}, {}, {}, {});
  }
};

TEST_F(DetailsShow, ShowManyAsksEachSourceOnceAndKeepsTheOrderAsked) {
  // The two ids of source a are kept apart by one of b, so the result shows both the grouping by
  // source and the return to the order asked.
  const TaskDetails answer = show_many_tasks(engine, {{"a", "1"}, {"b", "2"}, {"a", "3"}}, true);
  ASSERT_EQ(answer.details.size(), 3u);
  const std::vector<std::string> expected_ids = {"a:1", "b:2", "a:3"};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(answer.details[i].response.items.size(), 1u) << i;
    EXPECT_EQ(answer.details[i].response.items[0].id.to_string(), expected_ids[i]);
    EXPECT_TRUE(answer.details[i].response.errors.empty()) << i;
    EXPECT_FALSE(answer.details[i].cache) << i;
  }

  const auto a_calls = a->detail_calls();
  ASSERT_EQ(a_calls.size(), 1u);
  // Both ids travel in one call, in the order they were asked for.
  EXPECT_EQ(a_calls[0].ids, (std::vector<api::NativeId>{"1", "3"}));
  ASSERT_TRUE(a_calls[0].comments);
  // The detail read asks for a first page at the source's declared size and without a cursor.
  EXPECT_EQ(a_calls[0].comments->limit, 2u);
  EXPECT_FALSE(a_calls[0].comments->cursor);
  const auto b_calls = b->detail_calls();
  ASSERT_EQ(b_calls.size(), 1u);
  EXPECT_EQ(b_calls[0].ids, (std::vector<api::NativeId>{"2"}));
  // A source without comments is not asked for them.
  EXPECT_FALSE(b_calls[0].comments);

  // Task 1's first page had a next cursor: the walk read the rest.
  EXPECT_EQ(comment_ids(answer.details[0].comments), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(comment_ids(answer.details[2].comments), std::vector<std::string>{});
  // Task 3 was asked for comments and has none, which is an empty list; task 2 lives in a source
  // that does not support comments, which is none.
  EXPECT_TRUE(answer.details[2].comments.has_value());
  EXPECT_FALSE(answer.details[1].comments.has_value());
  // Referenced assets first, then by name; a task holding none lists [].
  EXPECT_EQ(asset_names(answer.details[0].assets), (std::vector<std::string>{"b.png", "a.png"}));
  // Assets are read from source b as well, although it supports neither comments nor documents.
  EXPECT_TRUE(answer.details[1].assets.has_value());
  EXPECT_TRUE(answer.details[1].assets->empty());
  // The task's own delivery list is qualified with its source.
  EXPECT_EQ(answer.details[0].response.items[0].item.delivers[0].str(), "a:3");
  // One plan entry for the source that was asked.
  ASSERT_EQ(answer.details[1].response.plan.per_source.size(), 1u);
  EXPECT_EQ(answer.details[1].response.plan.per_source[0].source, "b");
  EXPECT_EQ(answer.details[1].response.plan.per_source[0].kind, "kind-b");
  EXPECT_FALSE(answer.details[1].response.next);
}

TEST_F(DetailsShow, ShowManyKeepsEachIdsFailureInItsOwnDetail) {
  const TaskDetails answer =
      show_many_tasks(engine, {{"nope", "1"}, {"a", "404"}, {"broken", "7"}, {"b", "2"}}, true);
  ASSERT_EQ(answer.details.size(), 4u);

  const TaskDetail& unknown = answer.details[0];
  ASSERT_EQ(unknown.response.errors.size(), 1u);
  EXPECT_EQ(unknown.response.errors[0].source, "nope");
  EXPECT_EQ(unknown.response.errors[0].error.kind, api::SourceErrorKind::config);
  EXPECT_EQ(*unknown.response.errors[0].error.message,
            "no source named \"nope\" is configured\nnext: name one of the configured sources (a, "
            "b, broken), or add \"nope\" under `sources` — `veltrax sources list` shows what this "
            "configuration has.");
  // No source was asked, so the plan has no entry.
  EXPECT_TRUE(unknown.response.plan.per_source.empty());
  EXPECT_FALSE(unknown.cache);

  const TaskDetail& missing = answer.details[1];
  EXPECT_TRUE(missing.response.items.empty());
  // When several tasks are asked for, a missing one is reported as a refusal that names its
  // qualified id, so the reader can tell which id was not found.
  EXPECT_EQ(missing.response.errors,
            (std::vector<SourceFailure>{{"a", api::SourceError::refused(no_task_text("a:404"))}}));
  // Without a task there is nothing to read comments or assets for, so both stay none rather than
  // becoming empty lists.
  EXPECT_FALSE(missing.comments);
  EXPECT_FALSE(missing.assets);

  const TaskDetail& broken = answer.details[2];
  // The error kept from building the source is passed on unchanged.
  EXPECT_EQ(broken.response.errors,
            (std::vector<SourceFailure>{{"broken", api::SourceError::auth("no token")}}));
  EXPECT_TRUE(broken.response.plan.per_source.empty());

  ASSERT_EQ(answer.details[3].response.items.size(), 1u);
  EXPECT_TRUE(answer.details[3].response.errors.empty());
}

TEST_F(DetailsShow, ShowTaskOfAMissingTaskIsEmptyAndOfAnUnknownSourceFails) {
  const auto missing = show_task(engine, {"a", "404"});
  ASSERT_TRUE(missing.has_value());
  // Asked for on its own, a missing task is an empty answer without an error, unlike in
  // show_many_tasks; the plan still names the source that was read.
  EXPECT_TRUE(missing->response.items.empty());
  EXPECT_TRUE(missing->response.errors.empty());
  ASSERT_EQ(missing->response.plan.per_source.size(), 1u);

  const auto unknown = show_task(engine, {"nope", "1"});
  // An unknown source fails the whole call here, while show_many_tasks puts that failure into the
  // detail of the one id.
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().get_if<engine_error::UnknownSource>() != nullptr);
  // Only the first read reached a source.
  EXPECT_EQ(a->detail_calls().size(), 1u);
}

TEST_F(DetailsShow, AWrongNumberOfDetailsMarksEveryIdOfTheGroup) {
  // Two details for three ids: the engine cannot tell which detail belongs to which id, so it uses
  // neither.
  a->script_details(std::vector<api::TaskDetail>(2));
  const TaskDetails answer =
      show_many_tasks(engine, {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"a", "1"}}, true);
  const SourceFailure count{
      "a", api::SourceError::malformed(
               "the source answered 2 task details for the 3 ids it was asked for")};
  // These are the places of a's ids in the request; place 1 belongs to b and must come through
  // unharmed.
  for (std::size_t i : {0u, 2u, 3u}) {
    EXPECT_EQ(answer.details[i].response.errors, std::vector<SourceFailure>{count}) << i;
    EXPECT_TRUE(answer.details[i].response.items.empty()) << i;
    EXPECT_FALSE(answer.details[i].assets) << i;
  }
  EXPECT_TRUE(answer.details[1].response.errors.empty());
}

TEST(DetailsShowComments, EveryStateOfTheFirstPageIsWalkedOrReported) {
  using Answered = std::optional<api::SourceResult<std::optional<api::Page<api::Comment>>>>;
  const auto down = api::SourceError::unavailable("down");
  struct Case {
    const char* what;
    Answered answered;
    // Answers queued for the page requests that follow the detail read, in order.
    std::vector<DetailSource::Answer> walk;
    // None means the detail must carry no comments at all; partial lists are not expected in any
    // case.
    std::optional<std::vector<std::string>> comments;
    std::vector<SourceFailure> errors;
  };
  // A failure on a later page drops the x already read and reports the error, while a task that
  // vanishes drops it without an error.
  const std::vector<Case> cases = {
      {"complete first page", comment_page({"x"}, std::nullopt), {}, {{"x"}}, {}},
      {"not read: walked from the start",
       std::nullopt,
       {comment_page({"y"}, "n"), comment_page({"z"}, std::nullopt)},
       {{"y", "z"}},
       {}},
      {"first page walked on",
       comment_page({"x"}, "n"),
       {comment_page({"y"}, std::nullopt)},
       {{"x", "y"}},
       {}},
      {"error reading them", std::unexpected(down), {}, std::nullopt, {{"a", down}}},
      {"task gone before its comments were read",
       api::SourceResult<std::optional<api::Page<api::Comment>>>{std::nullopt},
       {},
       std::nullopt,
       {}},
      {"walk fails on a later page",
       comment_page({"x"}, "n"),
       {std::unexpected(down)},
       std::nullopt,
       {{"a", down}}},
      {"task gone while walking",
       comment_page({"x"}, "n"),
       {std::optional<api::Page<api::Comment>>{}},
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    auto source = std::make_shared<DetailSource>();
    // The page size of five is larger than any page in the table, so no case fails on length.
    source->set_capabilities(with(api::Support::native, api::Support::unsupported, 5));
    source->hold_task(testing::task("1"));
    api::TaskDetail entry;
    entry.task = std::optional<api::Task>(testing::task("1"));
    entry.comments = c.answered;
    // Scripting the detail read lets a case set the state of the first page directly, including
    // states that held comments would not produce.
    source->script_details(std::vector<api::TaskDetail>{entry});
    for (const auto& answer : c.walk) source->queue(answer);
    const Engine engine({config::BuiltSource{"a", source}}, {}, {}, {}, {});

    const auto detail = show_task(engine, {"a", "1"});
    ASSERT_TRUE(detail.has_value()) << c.what;
    // The task itself is still shown when its comments could not be read.
    EXPECT_EQ(detail->response.items.size(), 1u) << c.what;
    // Presence is checked first, so the ids are compared only where both sides have a list.
    ASSERT_EQ(detail->comments.has_value(), c.comments.has_value()) << c.what;
    if (c.comments) {
      EXPECT_EQ(comment_ids(detail->comments), *c.comments) << c.what;
    }
    EXPECT_EQ(detail->response.errors, c.errors) << c.what;
    // Assets are read whatever became of the comments.
    EXPECT_TRUE(detail->assets.has_value()) << c.what;
  }
}

TEST_F(DetailsShow, WithoutCommentsNoneAreAskedAndAnAssetFailureIsReported) {
  const auto down = api::SourceError::unavailable("down");
  // Task 3 exists, but reading its assets fails; task 1 keeps its two assets.
  a->hold_task_assets("3", std::unexpected(down));
  const TaskDetails answer = show_many_tasks(engine, {{"a", "1"}, {"a", "3"}}, false);
  ASSERT_EQ(a->detail_calls().size(), 1u);
  EXPECT_FALSE(a->detail_calls()[0].comments);
  // No page request went out either, so turning comments off also turns off the walk.
  EXPECT_TRUE(a->comment_requests().empty());
  EXPECT_FALSE(answer.details[0].comments);
  EXPECT_EQ(asset_names(answer.details[0].assets), (std::vector<std::string>{"b.png", "a.png"}));
  // The failed asset read costs task 3 its assets but not the task itself; the failure is listed
  // beside it.
  ASSERT_EQ(answer.details[1].response.items.size(), 1u);
  EXPECT_FALSE(answer.details[1].assets);
  EXPECT_EQ(answer.details[1].response.errors, (std::vector<SourceFailure>{{"a", down}}));
}

TEST_F(DetailsShow, ShowDocument) {
  api::Document document;
  document.id = "D-1";
  document.title = "doc";
  // Refers to z.png, which would come last by name, so the order z.png, a.png shows that a
  // document's content is used in the same way as a task's.
  document.content = "![](./z.png)";
  a->hold_document(document);
  a->hold_document_assets("D-1", std::vector<api::Asset>{asset("a.png"), asset("z.png")});

  const auto found = show_document(engine, {"a", "D-1"});
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->response.items.size(), 1u);
  EXPECT_EQ(found->response.items[0].id.to_string(), "a:D-1");
  EXPECT_EQ(asset_names(found->assets), (std::vector<std::string>{"z.png", "a.png"}));

  const auto missing = show_document(engine, {"a", "D-404"});
  ASSERT_TRUE(missing.has_value());
  // Like show_task, a missing document gives an empty answer without an error, and its assets stay
  // none.
  EXPECT_TRUE(missing->response.items.empty());
  EXPECT_TRUE(missing->response.errors.empty());
  EXPECT_FALSE(missing->assets);

  // A source without documents is not asked; its plan says why.
  const auto unsupported = show_document(engine, {"b", "D-1"});
  ASSERT_TRUE(unsupported.has_value());
  EXPECT_TRUE(unsupported->response.items.empty());
  EXPECT_TRUE(unsupported->response.errors.empty());
  EXPECT_FALSE(unsupported->assets);
  ASSERT_EQ(unsupported->response.plan.per_source.size(), 1u);
  // The plan lists the document predicate as unavailable and counts zero pages, which explains an
  // empty answer that carries no error.
  EXPECT_EQ(unsupported->response.plan.per_source[0].unavailable,
            std::vector<Predicate>{Predicate::document});
  EXPECT_EQ(unsupported->response.plan.per_source[0].pages_fetched, 0u);
  // Searches the fake's own call log to prove that the engine decided this from the capabilities.
  for (const auto& call : b->calls()) EXPECT_NE(call.operation, "get_document");

  const auto broken = show_document(engine, {"broken", "D-1"});
  // A source that could not be built is a failure inside a successful answer; an unconfigured
  // source, checked below, fails the call.
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->response.errors,
            (std::vector<SourceFailure>{{"broken", api::SourceError::auth("no token")}}));

  EXPECT_FALSE(show_document(engine, {"nope", "D-1"}).has_value());
}

}  // namespace
}  // namespace veltrax::core
