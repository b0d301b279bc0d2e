// Creating tasks, documents and projects over scripted sources: which write
// form a body takes, what a rendered item records, the asset checks that
// stop a create before anything is written, and a create that landed but
// could not be read back.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/scripted_source.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/failure.hpp"
#include "veltrax-core/template/create.hpp"
#include "veltrax-core/template/digest.hpp"

namespace veltrax::core {
namespace {

// Logs the template write forms, which the scripted source leaves at the
// interface's default.
class TemplateFormsSource : public test::ScriptedSource {
 public:
  // Kept apart from the base class's operations() log, so a test that looks for a template form
  // has to read both. `stored` stays empty until a templated write arrives, then holds the answers
  // of the latest one.
  std::vector<std::string> forms;
  std::optional<api::TemplateAnswers> stored;
  // Records the form and the answers, then hands the write to the base write_task so that the task
  // is really held and can be read back. One templated create therefore leaves
  // "write_templated_task" in `forms` and "write_task" in operations().
  api::SourceResult<api::NativeId> write_templated_task(
      const api::TaskWrite& write, const api::TemplateAnswers& answers) override {
    forms.push_back("write_templated_task");
    stored = answers;
    return test::ScriptedSource::write_task(write);
  }
};

// The project the requests below file their items under.
void hold_home_project(test::ScriptedSource& source) {
  // P-1 is the id that task_request names. A source that lacks it has the create refused before
  // the write, so tests that expect a write must hold it first.
  api::Project project;
  project.id = "P-1";
  project.title = "Launch";
  project.status = {api::StatusCategory::todo, "todo"};
  source.hold_project(project);
}

// Adds native assets and documents to the plain capabilities, so one source serves the task, asset
// and document tests. The pointer keeps the derived type because tests read `forms` and `stored`
// after the engine has run.
std::shared_ptr<TemplateFormsSource> assets_source() {
  auto source = std::make_shared<TemplateFormsSource>();
  hold_home_project(*source);
  api::Capabilities capabilities = test::plain_capabilities();
  capabilities.assets = api::Support::native;
  capabilities.documents = api::Support::native;
  source->set_capabilities(capabilities);
  return source;
}

// The source is registered as "work", which has to match the `source` field of the requests. The
// caller's own shared pointer stays valid after the move of this copy, and tests use it to inspect
// what was written.
Engine engine_over(std::shared_ptr<test::ScriptedSource> source) {
  std::vector<ConfiguredSource> sources = {config::BuiltSource{"work", std::move(source)}};
  return Engine(std::move(sources), {}, WriteBoundary{}, config::RouteTable{}, {});
}

// Builds a body with fixed provenance inputs: the reference "ref", a template digest of 64 'b'
// characters, and the single answer title = "Ship". The provenance test compares against these
// values, so change both together.
RenderedBody rendered_body(std::string body) {
  RenderedTemplate rendered{body, "sha256:" + std::string(64, 'b'), {{"title", "Ship"}}};
  auto made = build_rendered_body(LoaderDocument{"ref", "entry", {}, {}, std::nullopt}, rendered);
  return *made;
}

// The title's punctuation matters: the asset mismatch messages quote it verbatim, so a new title
// means new expected texts. No id is set here, which is why tests take the native id from the
// create result.
TaskCreateRequest task_request(ItemBody body) {
  TaskCreateRequest request;
  request.source = "work";
  request.project = "P-1";
  request.title = "Fix: login (v2)!";
  request.body = std::move(body);
  return request;
}

// The hex escape ends at 'P', which is no hex digit, so the content is four bytes: 0x89, 'P', 'N',
// 'G'.
api::AssetPayload png(const std::string& name) {
  return api::new_asset_payload(*api::validate_asset_name(name), "\x89PNG");
}

TEST(CreateTaskTest, WriteFormFollowsTheBodyAndTheAssets) {
  struct Case {
    const char* name;
    ItemBody body;
    std::vector<api::AssetPayload> assets;
    const char* operation;
    bool records_template;
  };
  // The asset case has to reference ./x.png in its body and also attach x.png, since either one
  // without the other is refused before any write.
  const std::vector<Case> cases = {
      {"plain", PlainBody{"text"}, {}, "write_task", false},
      {"rendered", rendered_body("# Ship\n"), {}, "write_templated_task", true},
      {"plain with an asset",
       PlainBody{"![x](./x.png)"},
       {png("x.png")},
       "write_task_with_assets",
       false},
  };
  for (const Case& c : cases) {
    // A fresh source for each case keeps the operations of one case from satisfying the search in
    // the next.
    auto source = assets_source();
    const Engine engine = engine_over(source);
    TaskCreateRequest request = task_request(c.body);
    request.assets = c.assets;
    auto created = create_task_from_template(engine, request);
    // GoogleTest evaluates the streamed message only when the assertion fails, so error() is not
    // called on a successful result.
    ASSERT_TRUE(created) << c.name << ": " << created.error().error.text();
    auto ops = source->operations();
    // Joins the two logs, because the templated form appears only in `forms`. The search below
    // asks for presence and not for a sole entry: the rendered case also has "write_task" from the
    // base call.
    ops.insert(ops.end(), source->forms.begin(), source->forms.end());
    EXPECT_NE(std::find(ops.begin(), ops.end(), c.operation), ops.end()) << c.name;
    const auto task = source->held_task(created->id.native);
    ASSERT_TRUE(task) << c.name;
    // The "veltrax.template" key must be there for the rendered body and absent for both plain
    // ones, so the check works in both directions.
    EXPECT_EQ(task->metadata.contains("veltrax.template"), c.records_template) << c.name;
    // The request names no status, so this pins the one a new task gets.
    EXPECT_EQ(task->status, (api::Status{api::StatusCategory::todo, "todo"})) << c.name;
    EXPECT_EQ(task->project, "P-1") << c.name;
  }
}

TEST(CreateTaskTest, RenderedTaskRecordsItsBodyAndAnswersDigests) {
  auto source = assets_source();
  const Engine engine = engine_over(source);
  auto created = create_task_from_template(engine, task_request(rendered_body("# Ship\n")));
  ASSERT_TRUE(created);
  const auto task = source->held_task(created->id.native);
  const auto provenance = read_provenance(task->metadata);
  // Both layers have to hold before the `(*provenance)->` reads below: the outer result first,
  // then the provenance inside it.
  ASSERT_TRUE(provenance && *provenance);
  EXPECT_EQ((*provenance)->template_, "ref");
  // The digest covers the body's exact bytes, trailing newline included; "# Ship" without it would
  // hash differently.
  EXPECT_EQ((*provenance)->body_digest, sha256_digest("# Ship\n"));
  EXPECT_EQ((*provenance)->answers_digest, answers_digest({{"title", "Ship"}}));
  // Compares the answers the source received in the write itself, apart from their digest in the
  // metadata.
  EXPECT_EQ(source->stored, (nlohmann::json{{"title", "Ship"}}));
}

// Covers both directions of the mismatch: a reference with no asset behind it, and an asset that
// nothing references. The whole text is compared, including the "next:" advice, so any rewording
// has to be made here too.
TEST(CreateTaskTest, AssetMismatchIsRefusedBeforeAnySourceIsAsked) {
  struct Case {
    const char* content;
    std::vector<api::AssetPayload> assets;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"![y](./y.png)",
       {},
       "the task Fix: login (v2)!'s content references the asset ./y.png, which the task Fix: "
       "login (v2)! would not hold\nnext: give it with --asset <PATH> naming a file called y.png, "
       "or remove the reference."},
      {"no image",
       {png("x.png")},
       "the task Fix: login (v2)! was given the asset x.png, which its content does not "
       "reference\nnext: reference it in the content as `![<alt>](./x.png)`, or drop that "
       "--asset."},
  };
  for (const Case& c : cases) {
    auto source = assets_source();
    const Engine engine = engine_over(source);
    TaskCreateRequest request = task_request(PlainBody{c.content});
    request.assets = c.assets;
    auto created = create_task_from_template(engine, request);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().error.text(), c.message);
    EXPECT_FALSE(created.error().landed);
    // Stricter than searching for a write: not even a read may be logged. It also relies on the
    // setup calls, such as hold_project, leaving no operation behind.
    EXPECT_TRUE(source->operations().empty());
  }
}

// Three kinds of reference are checked against the source being written: the project, the
// dependencies and the deliveries. Each failing case has exactly one that is not held, so the
// expected message shows which check fired.
TEST(CreateTaskTest, ItemsNamedInTheSourceWrittenMustBeThereBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::string project;
    std::vector<GlobalId> depends_on;
    std::vector<GlobalId> delivers;
    // Empty: the create goes ahead.
    std::string message;
  };
  const GlobalId ghost{"work", "T-9"};
  const GlobalId held{"work", "T-1"};
  // An item of another source is that source's business, as before.
  const GlobalId elsewhere{"ops", "T-9"};
  // The dependency case puts the held T-1 before the missing T-9, so a check that stopped after
  // the first entry would not pass.
  const std::vector<Case> cases = {
      {"missing project",
       "P-9",
       {},
       {},
       "the new task would be filed under the project work:P-9, which source work does not hold"},
      {"missing dependency",
       "P-1",
       {held, ghost},
       {},
       "the new task would depend on the task work:T-9"},
      {"missing delivery", "P-1", {}, {ghost}, "the new task would deliver the task work:T-9"},
      {"all held, one elsewhere", "P-1", {held, elsewhere}, {held}, ""},
  };
  for (const Case& c : cases) {
    auto source = assets_source();
    api::Task task;
    task.id = "T-1";
    task.title = "Held";
    task.status = {api::StatusCategory::todo, "todo"};
    source->hold_task(task);
    // The "ops" source holds nothing, so ops:T-9 exists nowhere. The last case still succeeds,
    // which shows that ids of another source are not looked up.
    std::vector<ConfiguredSource> sources = {
        config::BuiltSource{"ops", std::make_shared<test::ScriptedSource>()},
        config::BuiltSource{"work", source}};
    const Engine engine(std::move(sources), {}, WriteBoundary{}, config::RouteTable{}, {});
    TaskCreateRequest request = task_request(PlainBody{"x"});
    request.project = c.project;
    request.depends_on = c.depends_on;
    request.delivers = c.delivers;
    auto created = create_task_from_template(engine, request);
    const auto ops = source->operations();
    // Searches for the write alone, since finding out whether an item is held may log reads.
    const bool wrote = std::find(ops.begin(), ops.end(), "write_task") != ops.end();
    // The successful case leaves the loop body here, because everything below reads error().
    if (c.message.empty()) {
      EXPECT_TRUE(created) << c.name << ": " << created.error().error.text();
      EXPECT_TRUE(wrote) << c.name;
      continue;
    }
    ASSERT_FALSE(created) << c.name;
    // Only the start of the message is pinned; the rest may change without breaking the test.
    EXPECT_TRUE(created.error().error.text().starts_with(c.message))
        << c.name << ": " << created.error().error.text();
    EXPECT_EQ(failure_from_engine_error(created.error().error).kind, "dangling-reference");
    EXPECT_FALSE(created.error().landed) << c.name;
    EXPECT_FALSE(wrote) << c.name;
  }
}

TEST(CreateDocumentTest, AProjectTheSourceDoesNotHoldIsRefusedUnwritten) {
  auto source = assets_source();
  const Engine engine = engine_over(source);
  DocumentCreateRequest request;
  request.source = "work";
  request.project = "P-9";
  request.title = "Notes";
  request.body = PlainBody{"text"};
  auto created = create_document_from_template(engine, request);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().error.text().starts_with(
      "the document would be filed under the project work:P-9, which source work does not hold"))
      << created.error().error.text();
  const auto ops = source->operations();
  EXPECT_EQ(std::find(ops.begin(), ops.end(), "write_document"), ops.end());
}

// A source that answers a write with an id it then does not find.
class ForgetfulSource : public test::ScriptedSource {
 public:
  // The empty optional is a successful answer meaning "not found", not a source error. Writes
  // still go through the base class, so the create lands and only the read-back comes up empty.
  api::SourceResult<std::optional<api::Task>> get_task(const api::NativeId&) override {
    return std::nullopt;
  }
};

TEST(CreateTaskTest, TaskWrittenButNotReadBackFailsNamingWhatLanded) {
  auto source = std::make_shared<ForgetfulSource>();
  // Without the project the create would be refused before writing, and the read-back would never
  // be reached.
  hold_home_project(*source);
  const Engine engine = engine_over(source);
  auto created = create_task_from_template(engine, task_request(PlainBody{"x"}));
  ASSERT_FALSE(created);
  // `landed` separates this failure from the refusals above: the item exists although the create
  // reports an error. It is asserted because it is dereferenced below.
  ASSERT_TRUE(created.error().landed);
  // Compares the first 18 characters only, which leaves the rest of the message unpinned.
  EXPECT_EQ(created.error().error.text().substr(0, 18), "no task with the i");
  EXPECT_EQ(created.error().landed->source, "work");
}

// The request names work:P-1, but the route from "work" sends the task to "ops", which holds no
// project at the start. The create therefore has to make a member project there and file the task
// under it.
TEST(CreateTaskTest, RoutedTaskIsFiledUnderTheMemberProjectOfTheNamedOne) {
  auto work = std::make_shared<test::ScriptedSource>();
  auto ops = std::make_shared<test::ScriptedSource>();
  api::Project home;
  home.id = "P-1";
  home.title = "Launch";
  home.status = {api::StatusCategory::todo, "todo"};
  work->hold_project(home);
  config::RouteTable routing;
  routing.routes["work"] = {config::Route{"ops", api::Classification::public_}};
  routing.visibility = {{"work", config::SourceVisibility::Unknown},
                        {"ops", config::SourceVisibility::Unknown}};
  std::vector<ConfiguredSource> sources = {config::BuiltSource{"ops", ops},
                                           config::BuiltSource{"work", work}};
  const Engine engine(std::move(sources), {}, WriteBoundary{}, routing, {});

  auto created = create_task_from_template(engine, task_request(PlainBody{"x"}));
  ASSERT_TRUE(created) << created.error().error.text();
  EXPECT_EQ(created->id.source, "ops");
  const auto task = ops->held_task(created->id.native);
  // The project is optional on a task, so both are checked before `*task->project` is used to look
  // up the member.
  ASSERT_TRUE(task && task->project);
  const auto member = ops->held_project(*task->project);
  ASSERT_TRUE(member);
  // The link is recorded at both ends: the member names its home as "work:P-1", and the home
  // project in "work" gains a "veltrax.members" entry.
  EXPECT_EQ(member->metadata.at("veltrax.member_of"), "work:P-1");
  EXPECT_TRUE(work->held_project("P-1")->metadata.contains("veltrax.members"));
}

TEST(CreateDocumentTest, ReplacingADocumentThatHoldsAssetsWritesItsAssetsAway) {
  // The held document's assets come through the asset form even without
  // any `--asset`, so that it afterwards holds exactly none.
  class HoldingSource : public test::ScriptedSource {
   public:
    // Reports one asset for whichever document is asked about, so the document held below counts
    // as having a.png.
    api::SourceResult<std::vector<api::Asset>> document_assets(const api::NativeId&) override {
      return std::vector<api::Asset>{api::Asset{*api::validate_asset_name("a.png"),
                                                std::string(64, 'c'), api::AssetContentType::png,
                                                std::nullopt}};
    }
  };
  auto source = std::make_shared<HoldingSource>();
  api::Capabilities capabilities = test::plain_capabilities();
  capabilities.documents = api::Support::native;
  source->set_capabilities(capabilities);
  api::Document held;
  // The same id as in the request, which makes the create a replacement.
  held.id = "notes";
  held.title = "Notes";
  source->hold_document(held);
  hold_home_project(*source);
  const Engine engine = engine_over(source);

  DocumentCreateRequest request;
  request.source = "work";
  request.project = "P-1";
  request.title = "Notes";
  request.id = "notes";
  // With no image and no asset in the request, only the assets already held can lead to the asset
  // write form.
  request.body = PlainBody{"no images"};
  auto created = create_document_from_template(engine, request);
  ASSERT_TRUE(created) << created.error().error.text();
  EXPECT_EQ(created->to_string(), "work:notes");
  const auto ops = source->operations();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "write_document_with_assets"), ops.end());
}

TEST(CreateProjectTest, ReplacingKeepsWhatIsNotNamedAndDropsTheOldProvenance) {
  auto source = std::make_shared<test::ScriptedSource>();
  api::Project held;
  held.id = "P-1";
  held.title = "Old";
  held.status = {api::StatusCategory::in_progress, "Doing"};
  held.labels = {api::Label{"a", "a", std::nullopt}};
  held.metadata["veltrax.template"] = "old";
  held.metadata["team.owner"] = "ann";
  held.metadata["team.size"] = 3;
  source->hold_project(held);
  const Engine engine = engine_over(source);

  ProjectCreateRequest request;
  request.source = "work";
  request.id = "P-1";
  request.title = "New";
  // Overrides the held value 3, while "team.owner" is left unnamed and has to survive.
  request.metadata["team.size"] = 4;
  request.body = PlainBody{"plain"};
  auto created = create_project_from_template(engine, request);
  ASSERT_TRUE(created) << created.error().error.text();
  const auto project = source->held_project("P-1");
  EXPECT_EQ(project->title, "New");
  EXPECT_EQ(project->status, held.status);
  EXPECT_EQ(project->labels, held.labels);
  // Compares the whole map, so a leftover "veltrax.template" or any extra key fails. The body is
  // plain, so no new provenance takes the old one's place.
  EXPECT_EQ(project->metadata, (api::Metadata{{"team.owner", "ann"}, {"team.size", 4}}));

  // A new one starts in todo.
  request.id = "P-2";
  // The request is otherwise unchanged, but P-2 is not held, so there is no earlier status to
  // keep.
  auto second = create_project_from_template(engine, request);
  ASSERT_TRUE(second);
  EXPECT_EQ(source->held_project(second->native)->status,
            (api::Status{api::StatusCategory::todo, "todo"}));
}

}  // namespace
}  // namespace veltrax::core
