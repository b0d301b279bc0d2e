/*
 * Pins the engine's small helpers by calling them with hand-built values and comparing the exact
 * result or error. The first tests cover the checks a source's answer must pass before the engine
 * uses it, then come snapshot comparison, local matching, the checks on what a source can do, and
 * small conversions. Most helpers are pure, so a case is just inputs and an expected value. The
 * capability test also needs an Engine, because those helpers look a source up by its configured
 * name. Error texts are compared word for word, so rewording one in the engine breaks a test here.
 */
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/scripted_source.hpp"
#include "veltrax-core/engine/helpers.hpp"

namespace veltrax::core {
namespace {

namespace ee = engine_error;

// Sets the id and title alone. Every other field keeps its default, so a test that depends on a
// version, label or project has to set it itself.
api::Task task_of(std::string id, std::string title) {
  api::Task task;
  task.id = std::move(id);
  task.title = std::move(title);
  return task;
}

TEST(PageChecksTest, APageMayHoldAtMostItsLimit) {
  // The limit is inclusive: 3 rows for a limit of 3 pass, while 4 rows are refused below. A short
  // page is legal, even one with 0 rows.
  EXPECT_TRUE(check_page_length(3, 3));
  EXPECT_TRUE(check_page_length(0, 1));
  const auto refused = check_page_length(4, 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            api::SourceError::malformed("the source returned 4 rows for a page of at most 3; a "
                                        "source may return fewer than it was asked for and never "
                                        "more"));
}

TEST(ReadBackTest, DetailReadsAnswerExactlyTheAskedTask) {
  // An answer without a task passes, since the task may simply not exist. What is refused is a
  // task that carries a different id.
  EXPECT_TRUE(check_read_task_id("T-1", std::nullopt));
  EXPECT_EQ(check_read_task_id("T-1", task_of("T-2", "x")).error(),
            api::SourceError::malformed("the source answered a read of task T-1 with task T-2"));

  // A detail read for one task comes back as a list, so the number of entries is checked as well:
  // with none there is no entry whose id could be compared.
  EXPECT_EQ(check_single_task_detail("T-1", {}).error(),
            api::SourceError::malformed("the source answered 0 details for one read of task T-1"));
  std::vector<api::TaskDetail> other{{task_of("T-2", "x"), std::nullopt}};
  EXPECT_EQ(check_single_task_detail("T-1", other).error().message,
            "the source answered a read of task T-1 with task T-2");
  // An error inside the single entry is handed on unchanged. Turning it into a malformed error
  // would hide that the source was merely unavailable.
  std::vector<api::TaskDetail> failed{
      {std::unexpected(api::SourceError::unavailable("down")), std::nullopt}};
  EXPECT_EQ(check_single_task_detail("T-1", failed).error(), api::SourceError::unavailable("down"));
  // The entry is present and its read succeeded, but it holds no task. That means "not found" and
  // passes, unlike the empty list above, which is an error.
  std::vector<api::TaskDetail> missing{{std::optional<api::Task>(), std::nullopt}};
  EXPECT_TRUE(check_single_task_detail("T-1", missing));
  std::vector<api::TaskDetail> found{{task_of("T-1", "x"), std::nullopt}};
  // The arrow after task goes through the read's result, and value() then opens the optional
  // inside it to reach the task itself.
  EXPECT_EQ(check_single_task_detail("T-1", found)->task->value().title, "x");

  // Absence has two meanings here. No comments answer at all is the source's fault, while an
  // answer that holds no page means the task is gone and succeeds with an empty optional. A page
  // with no comments on it is a normal, present value.
  EXPECT_EQ(check_comments_read("T-1", std::nullopt).error().message,
            "the source answered a read of task T-1's comments without them");
  EXPECT_TRUE(check_comments_read("T-1", api::Page<api::Comment>{}).value());
  // The task was gone by the time its comments were read.
  EXPECT_FALSE(
      check_comments_read("T-1", api::SourceResult<std::optional<api::Page<api::Comment>>>{})
          .value());
}

TEST(SnapshotTest, ChangeTokensDecideWhenBothHaveOne) {
  auto a = task_of("T-1", "one");
  auto b = task_of("T-1", "two");
  // Equal tokens settle the comparison, so the two tasks count as the same snapshot although their
  // titles are "one" and "two".
  a.version = "v1";
  b.version = "v1";
  EXPECT_TRUE(same_snapshot(a, b));
  // The reverse case: the titles now agree, yet the differing tokens alone make the snapshots
  // differ.
  b.version = "v2";
  b.title = "one";
  EXPECT_FALSE(same_snapshot(a, b));
  // With a token on one side only, the tokens cannot be compared and the fields decide. Equal
  // titles give true here, and the changed title below gives false.
  b.version.reset();
  EXPECT_TRUE(same_snapshot(a, b));
  b.title = "two";
  EXPECT_FALSE(same_snapshot(a, b));

  api::Comment x{.id = "1", .body = "b"};
  api::Comment y = x;
  // The author does not take part in the comparison, while a set update time against an unset one
  // does. The last check shows that a list with an extra comment differs even though its first
  // entry matches.
  y.author = "someone else";
  EXPECT_TRUE(same_comments({x}, {y}));
  y.updated_at = api::Timestamp{};
  EXPECT_FALSE(same_comments({x}, {y}));
  EXPECT_FALSE(same_comments({x}, {x, x}));
}

TEST(LocalMatchTest, TaskPredicatesInTurn) {
  // One task meets all the queries below. It has no content, which the content text case relies
  // on.
  auto task = task_of("T-1", "Fix login");
  task.labels = {api::Label{"1", "bug", std::nullopt}};
  task.status.category = api::StatusCategory::todo;
  task.priority = api::Priority::high;
  task.metadata["veltrax.origin"] = "src:9";
  task.project = "P-1";

  struct Case {
    std::string name;
    LocalTaskQuery query;
    bool matches;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing asked", {}, true});
  // The query is reset before each new predicate so that a case tests one filter alone. Where the
  // reset is missing, the next line overwrites the same field, as with the second text, origin and
  // project.
  LocalTaskQuery q;
  q.labels.any_of = {"Bug"};
  cases.push_back({"label in any case", q, true});
  q = {};
  q.statuses = {api::StatusCategory::done};
  cases.push_back({"status", q, false});
  q = {};
  // The listed priorities are alternatives: the task is high, the second of the two, and still
  // matches.
  q.priorities = {api::Priority::low, api::Priority::high};
  cases.push_back({"priority", q, true});
  q = {};
  q.text = api::TextQuery{"LOGIN", api::TextFields::title};
  cases.push_back({"title text", q, true});
  q.text = api::TextQuery{"login", api::TextFields::content};
  cases.push_back({"content text without content", q, false});
  q = {};
  // The origin is stored in the metadata as the text "src:9" and is compared with the source and
  // native parts of the query's id.
  q.origin = GlobalId{"src", "9"};
  cases.push_back({"origin", q, true});
  q.origin = GlobalId{"src", "8"};
  cases.push_back({"other origin", q, false});
  q = {};
  q.project = api::ProjectFilter::orphans();
  cases.push_back({"orphans", q, false});
  q.project = api::ProjectFilter::is("P-1");
  cases.push_back({"named project", q, true});
  for (const auto& c : cases) EXPECT_EQ(task_matches(c.query, task), c.matches) << c.name;

  api::Project project;
  project.title = "Roadmap";
  api::ProjectQuery pq;
  // A project without labels cannot satisfy a non-empty any_of. Once the list is cleared it asks
  // for nothing, and the same project matches.
  pq.labels.any_of = {"x"};
  EXPECT_FALSE(project_matches(pq, project));
  pq.labels.any_of.clear();
  EXPECT_TRUE(project_matches(pq, project));

  api::Document document;
  document.title = "Notes";
  api::DocumentQuery dq;
  dq.project = api::ProjectFilter::orphans();
  EXPECT_TRUE(document_matches(dq, document));
  // The orphans filter from above is still set and still passes, so the text is what makes this
  // match fail: filters of different kinds must all hold.
  dq.text = api::TextQuery{"zzz", api::TextFields::title_or_content};
  EXPECT_FALSE(document_matches(dq, document));
}

TEST(SourceChecksTest, RefuseWhatTheSourceCannotDo) {
  auto plain = std::make_shared<test::ScriptedSource>();
  // The source's kind is "linear" but it is configured below under the name "r". The expected
  // errors carry both, so mixing the two up would show.
  auto read_only = std::make_shared<test::ScriptedSource>("linear");
  read_only->set_writes(api::WriteSupport::unsupported);
  auto capabilities = test::plain_capabilities();
  capabilities.priority = api::Support::unsupported;
  capabilities.documents = api::Support::unsupported;
  read_only->set_capabilities(capabilities);
  std::vector<ConfiguredSource> sources{config::BuiltSource{"a", plain},
                                        config::BuiltSource{"r", read_only}};
  const Engine engine(std::move(sources), {}, {}, {}, {});

  EXPECT_TRUE(creatable_source_named(engine, "a", api::RenderedItemKind::task));
  EXPECT_EQ(creatable_source_named(engine, "r", api::RenderedItemKind::project).error(),
            EngineError(ee::CreateNotWritable{"r", api::RenderedItemKind::project, "linear"}));
  EXPECT_EQ(status_writable_source_named(engine, "r").error(),
            EngineError(ee::StatusNotWritable{"r", "linear"}));
  // An unconfigured name fails with the error of tag 0, the same tag the single-item reads give
  // for an unknown source.
  EXPECT_EQ(status_writable_source_named(engine, "x").error().tag(), 0u);

  const auto r = *built_source_named(engine, "r");
  // Priority none asks nothing of the source, so it passes even where priorities are unsupported.
  // Only a real priority such as urgent is refused.
  EXPECT_TRUE(check_priority_fits(r, "a:1", api::Priority::none));
  EXPECT_EQ(check_priority_fits(r, "a:1", api::Priority::urgent).error(),
            EngineError(ee::NoPriority{"r", "a:1", api::Priority::urgent, "linear"}));
  EXPECT_TRUE(check_priority_fits(*built_source_named(engine, "a"), "a:1", api::Priority::low));
  EXPECT_EQ(check_has_documents(r).error(), EngineError(ee::NoDocuments{"r", "linear"}));
  EXPECT_EQ(source_failed_error(r, api::SourceError::unavailable("x")),
            EngineError(ee::SourceFailed{"r", api::SourceError::unavailable("x")}));
  EXPECT_EQ(no_such_task_error({"a", "b:c"}), EngineError(ee::NoSuchTask{"a:b:c"}));
}

TEST(SmallOperationsTest, KebabSlug) {
  struct Case {
    std::string text;
    std::string slug;
  };
  // Runs of other characters become one dash and dashes at the ends are dropped. Letters outside
  // ASCII count as separators too: in the last case the first letter vanishes and the accented one
  // splits the word into "n" and "code". A text that leaves nothing gives the fallback.
  for (const auto& c : std::vector<Case>{
           {"Fix: the  Login page!", "fix-the-login-page"},
           {"!!!", "fallback"},
           {"", "fallback"},
           {"--Ünïcode 2 go--", "n-code-2-go"},
       }) {
    EXPECT_EQ(kebab_slug(c.text, "fallback"), c.slug) << c.text;
  }
}

TEST(SmallOperationsTest, ConversionsAndValues) {
  EXPECT_EQ(status_category_word(api::StatusCategory::in_progress), "in-progress");
  // An item that already lives in the destination is referred to by its bare native id. One from
  // elsewhere keeps its source, so {"s", "1:2"} becomes "s:1:2".
  EXPECT_EQ(reference_in_destination({"d", "1"}, "d", api::ItemKind::task)->id(), "1");
  const auto far = reference_in_destination({"s", "1:2"}, "d", api::ItemKind::project);
  ASSERT_TRUE(far);
  EXPECT_TRUE(far->is_qualified());
  EXPECT_EQ(far->id(), "s:1:2");
  // An own id holding a colon would read bare as another source's.
  const auto own = reference_in_destination({"d", "x:2"}, "d", api::ItemKind::task);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->is_qualified());
  EXPECT_EQ(own->id(), "d:x:2");

  EXPECT_EQ(text_of_value(nlohmann::json("x")), "x");
  // A number is not converted to text. A value of another type gives the same empty answer as a
  // missing value.
  EXPECT_EQ(text_of_value(nlohmann::json(1)), std::nullopt);
  EXPECT_EQ(text_of_value(std::nullopt), std::nullopt);

  using Outcome = api::RequestOutcome;
  EXPECT_EQ(first_stale_rejection(std::nullopt), std::nullopt);
  // The expected "gone" comes from the last entry. The landed outcome and the rejection not
  // flagged as stale are passed over, and so is the rate limit, which is flagged but was built
  // without a message to return.
  const std::vector<Outcome> outcomes{
      {Outcome::Landed{}},
      {Outcome::Rejected{api::SourceError::refused("not stale"), false}},
      {Outcome::Rejected{api::SourceError::rate_limited(std::nullopt), true}},
      {Outcome::Rejected{api::SourceError::refused("gone"), true}},
  };
  EXPECT_EQ(first_stale_rejection(outcomes), "gone");

  // The library's dump writes object keys in alphabetical order, hence body before origin. The
  // origin becomes a pair of task and comment id, and a comment without one shows its own id
  // instead.
  EXPECT_EQ(comment_origin_value({.task = "s:T", .id = "c1"}, "hi").dump(),
            R"({"body":"hi","origin":["s:T","c1"]})");
  EXPECT_EQ(comment_id_value({.id = "c1", .body = "hi"}).dump(), R"({"body":"hi","id":"c1"})");
}

}  // namespace
}  // namespace veltrax::core
