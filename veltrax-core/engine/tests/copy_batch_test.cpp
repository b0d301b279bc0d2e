// Copying whole projects with the tasks they carry.
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/scripted_source.hpp"
#include "veltrax-core/engine/copy/batch.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/tests/copy_fixtures.hpp"
#include "veltrax-in-memory/source.hpp"

namespace veltrax::core::batch_test {
namespace {

// Two in-memory sources for the plain, unrouted cases. Home holds P-1 with tasks T-1 and T-2. Work
// already holds W-P, whose origin names home:P-1, so copying P-1 meets an existing counterpart and
// reads as unchanged unless a case alters the records.
struct BatchWorld {
  std::shared_ptr<in_memory::InMemorySource> home;
  std::shared_ptr<in_memory::InMemorySource> work;

  using Adjust = std::function<void(in_memory::InMemoryConfig& source,
                                    in_memory::InMemoryConfig& destination)>;

  // Builds both configs in full, lets the case bend them, and then builds the sources from the
  // result. Tests index into the configs, so the push order matters: source.tasks[0] is T-1 and
  // source.tasks[1] is T-2.
  explicit BatchWorld(const Adjust& adjust = {}) {
    in_memory::InMemoryConfig source;
    source.projects.push_back(copy_test::project("P-1", "Launch"));
    for (const char* id : {"T-1", "T-2"}) {
      api::Task task = copy_test::task(id, id);
      task.project = "P-1";
      source.tasks.push_back(task);
    }
    // The edge runs from T-1 to T-2, meaning T-1 depends on T-2. Carrying T-2 alone is therefore
    // fine, while carrying T-1 alone raises the question of where T-2 is at the destination.
    source.task_dependencies = {copy_test::edge_to("T-1", "T-2")};

    in_memory::InMemoryConfig destination;
    api::Project counterpart = copy_test::project("W-P", "Launch");
    counterpart.metadata["veltrax.origin"] = "home:P-1";
    destination.projects.push_back(counterpart);
    // W-old sits under W-P and names home:T-gone as its origin, a task home does not hold. It is
    // the one record a whole-project copy should report as orphaned.
    api::Task left = copy_test::task("W-old", "gone");
    left.project = "W-P";
    left.metadata["veltrax.origin"] = "home:T-gone";
    destination.tasks.push_back(left);
    // The check is needed because calling an empty std::function throws, and the default argument
    // is empty. Running here, after the default records exist and before the sources are built,
    // lets a case both edit those records and add new ones.
    if (adjust) adjust(source, destination);
    home = std::make_shared<in_memory::InMemorySource>(source);
    work = std::make_shared<in_memory::InMemorySource>(destination);
  }

  // The engine holds the same source objects as this struct, so a test can read work after the
  // copy and see what was written.
  Engine engine() const {
    return Engine({config::BuiltSource{"home", home}, config::BuiltSource{"work", work}}, {}, {},
                  {}, {});
  }
};

// Names the project alone as the item to copy. The tasks reach copy_project_batch through the
// ProjectBatch argument, and the kind says whether they are all wanted, none are, or just the
// named members.
CopyRequest project_copy(CopyKind kind) {
  CopyRequest request;
  request.to = "work";
  request.items = CopyItems{CopyItems::ByIds{{GlobalId{"home", "P-1"}}}};
  request.kind = std::move(kind);
  return request;
}

// Flattens outcomes to strings such as "home:T-1 created", keeping their order, so one vector
// comparison checks the actions and the sequence together: project, then tasks, then orphans.
std::vector<std::string> words_of(const std::vector<CopyOutcome>& outcomes) {
  std::vector<std::string> out;
  for (const CopyOutcome& outcome : outcomes) {
    out.push_back(outcome.source.to_string() + " " + copy_action_word(outcome.action));
  }
  return out;
}

TEST(CopyProjectBatch, WritesTheProjectThenItsTasksThenReportsWhatWasLeftBehind) {
  struct Case {
    const char* name;
    CopyKind kind;
    // The batch pairs each project with the tasks it carries, followed by a separate list of tasks
    // left out. In the last case below that is T-2 carried and T-1 left out.
    ProjectBatch batch;
    std::vector<std::string> outcomes;
  };
  const GlobalId p1{"home", "P-1"}, t1{"home", "T-1"}, t2{"home", "T-2"};
  // The project is unchanged in all three cases because W-P matches it. Only the whole-project
  // case reports home:T-gone: without tasks, or with named members, an unmatched task under W-P
  // says nothing about what home has lost. The members case carries T-2, which depends on nothing,
  // so leaving T-1 out is no obstacle.
  const std::vector<Case> cases{
      {"whole project",
       CopyKind{CopyKind::Project{true}},
       {{{p1, {t1, t2}}}, {}},
       {"home:P-1 unchanged", "home:T-1 created", "home:T-2 created", "home:T-gone orphaned"}},
      {"no tasks", CopyKind{CopyKind::Project{false}}, {{{p1, {}}}, {}}, {"home:P-1 unchanged"}},
      {"members look for no orphans",
       CopyKind{CopyKind::Members{{t2}}},
       {{{p1, {t2}}}, {t1}},
       {"home:P-1 unchanged", "home:T-2 created"}},
  };
  for (const Case& c : cases) {
    BatchWorld world;
    const Engine engine = world.engine();
    CopyContext context;
    // The plan lists the project and then exactly the tasks of the group, matching the batch
    // passed below. A task that is left out belongs in the batch's second list and not in the
    // plan.
    context.planned.push_back(p1);
    for (const GlobalId& task : c.batch.groups[0].tasks) context.planned.push_back(task);
    auto outcomes = copy_project_batch(engine, project_copy(c.kind), context, c.batch);
    ASSERT_TRUE(outcomes) << c.name << ": " << outcomes.error().text();
    EXPECT_EQ(words_of(*outcomes), c.outcomes) << c.name;
    for (const CopyOutcome& outcome : *outcomes) {
      // Unchanged and orphaned outcomes have no newly written task to look up, so the loop passes
      // over them.
      const auto* created = std::get_if<CopyAction::Created>(&outcome.action.value);
      if (!created) continue;
      auto landed = world.work->get_task(created->destination->native);
      ASSERT_TRUE(landed && *landed) << c.name;
      // The task said P-1 at home. Finding W-P here shows that the project reference was
      // translated to the counterpart's id on the way and not carried over as it stood.
      EXPECT_EQ((*landed)->project, "W-P") << c.name;
    }
    // An orphan is reported and left in place. W-old must survive even the case that lists its
    // origin as orphaned.
    EXPECT_TRUE(world.work->get_task("W-old").value().has_value()) << c.name;
  }
}

// T-1 depends on T-2, T-2 is in the left-out list, and neither record links T-2 to anything in
// work. Copying T-1 would leave its dependency with no task to point at, so the batch is refused
// as a whole.
TEST(CopyProjectBatch, AMemberDependingOnALeftOutTaskIsRefusedBeforeAnyWrite) {
  BatchWorld world;
  const Engine engine = world.engine();
  const GlobalId p1{"home", "P-1"}, t1{"home", "T-1"}, t2{"home", "T-2"};
  CopyContext context;
  context.planned = {p1, t1};
  auto outcomes = copy_project_batch(engine, project_copy(CopyKind{CopyKind::Members{{t1}}}),
                                     context, ProjectBatch{{{p1, {t1}}}, {t2}});
  ASSERT_FALSE(outcomes);
  // The full text is compared because it has to name both tasks and offer the ways out: carry T-2
  // too, record its work id, or copy the whole project.
  EXPECT_EQ(outcomes.error().text(),
            "home:T-1 depends on home:T-2, which this copy was not told to carry and which "
            "records no origin in work\nnext: name home:T-2 with --member as well, record its "
            "work id at veltrax.origin, or copy the whole project without --member.");
  // An empty undo record after the refusal shows that no write had been noted by the time the
  // dependency was checked.
  EXPECT_TRUE(context.undo.empty());
}

// Counterpart of the refusal above: T-1 may be copied without T-2 if work can be shown to hold T-2
// already. A recorded id is not enough, since the named task must exist there and must not
// contradict the claim.
TEST(CopyProjectBatch, ALeftOutTaskThatHoldsACopyAtTheDestinationIsAccepted) {
  using Config = in_memory::InMemoryConfig;
  // Builds a task for work, filed under W-P. The origin is optional because one accepted case
  // relies on a copy that records none.
  const auto copy_at = [](std::string id, std::optional<std::string> origin) {
    api::Task task = copy_test::task(std::move(id), "T-2");
    task.project = "W-P";
    if (origin) task.metadata["veltrax.origin"] = *origin;
    return task;
  };
  // Records on T-2, which is tasks[1] in BatchWorld, where its copy is. The doubled braces hold
  // one pair starting with a string, which nlohmann::json turns into an object, here {"work":
  // "work:W-2"}, and not into an array.
  const auto linked = [](Config& source, std::string target) {
    source.tasks[1].metadata["veltrax.copies"] = nlohmann::json{{"work", std::move(target)}};
  };
  struct Case {
    const char* name;
    BatchWorld::Adjust adjust;
    bool accepted;
  };
  // Two kinds of evidence are accepted. A link in veltrax.copies must be confirmed by the copy's
  // own origin, so W-2 naming home:T-2 passes and W-2 naming home:T-9 fails. If T-2 itself
  // originated at work:W-2, that task merely has to exist, with no origin of its own. Ids that
  // lead to W-9, which work does not hold, or to a source other than work are refused.
  const std::vector<Case> cases{
      {"linked, and the copy names it back",
       [&](Config& source, Config& destination) {
         linked(source, "work:W-2");
         destination.tasks.push_back(copy_at("W-2", "home:T-2"));
       },
       true},
      {"its own origin names a task the destination holds",
       [&](Config& source, Config& destination) {
         source.tasks[1].metadata["veltrax.origin"] = "work:W-2";
         destination.tasks.push_back(copy_at("W-2", std::nullopt));
       },
       true},
      {"linked to a task naming another origin",
       [&](Config& source, Config& destination) {
         linked(source, "work:W-2");
         destination.tasks.push_back(copy_at("W-2", "home:T-9"));
       },
       false},
      {"linked to a task the destination no longer holds",
       [&](Config& source, Config&) { linked(source, "work:W-9"); }, false},
      {"its origin names a task the destination no longer holds",
       [&](Config& source, Config&) { source.tasks[1].metadata["veltrax.origin"] = "work:W-9"; },
       false},
      {"its origin names another source",
       [&](Config& source, Config&) { source.tasks[1].metadata["veltrax.origin"] = "else:W-2"; },
       false},
  };
  const GlobalId p1{"home", "P-1"}, t1{"home", "T-1"}, t2{"home", "T-2"};
  for (const Case& c : cases) {
    // A fresh world per case keeps a task created in one case from serving as a counterpart in the
    // next.
    BatchWorld world(c.adjust);
    const Engine engine = world.engine();
    CopyContext context;
    context.planned = {p1, t1};
    auto outcomes = copy_project_batch(engine, project_copy(CopyKind{CopyKind::Members{{t1}}}),
                                       context, ProjectBatch{{{p1, {t1}}}, {t2}});
    if (c.accepted) {
      ASSERT_TRUE(outcomes) << c.name << ": " << outcomes.error().text();
      // T-2 gets no outcome of its own although it was consulted, and no orphan is listed because
      // this is a members copy.
      EXPECT_EQ(words_of(*outcomes),
                (std::vector<std::string>{"home:P-1 unchanged", "home:T-1 created"}))
          << c.name;
    } else {
      ASSERT_FALSE(outcomes) << c.name;
      // The error is checked by type here, because the wording is already pinned by the refusal
      // test above.
      EXPECT_NE(outcomes.error().get_if<engine_error::UnrecordedMember>(), nullptr) << c.name;
      EXPECT_TRUE(context.undo.empty()) << c.name;
    }
  }
}

// ---- A project whose edges name its own tasks ------------------------------------

// Home holds P-1 with task T-1 and the edge P-1 -> T-1; work holds their
// earlier copies W-P and W-1, with the edge W-P -> W-1 when `edge`.
struct ComposedWorld {
  // Must stay declared before home and work. Members are initialised in declaration order, and
  // both of their initialisers call sources.add.
  copy_test::CopyWorld sources;
  std::shared_ptr<test::ScriptedSource> home = sources.add("home");
  std::shared_ptr<test::ScriptedSource> work = sources.add("work");

  // The two parameters are the two ways the counterpart can differ from what a copy would write:
  // its title, and its edge to the task. With "Launch" and true, nothing is left to update.
  ComposedWorld(std::string counterpart_title, bool edge) {
    home->hold_project(copy_test::project("P-1", "Launch"));
    api::Task t1 = copy_test::task("T-1", "first");
    t1.project = "P-1";
    home->hold_task(t1);
    home->hold_project_edge(project_to_task("P-1", "T-1"));

    api::Project counterpart = copy_test::project("W-P", std::move(counterpart_title));
    // The origins on W-P and W-1 are what tie them to P-1 and T-1. Without them the copy would
    // have no counterparts to compare against.
    counterpart.metadata["veltrax.origin"] = "home:P-1";
    work->hold_project(counterpart);
    api::Task w1 = copy_test::task("W-1", "first");
    w1.project = "W-P";
    w1.metadata["veltrax.origin"] = "home:T-1";
    work->hold_task(w1);
    if (edge) work->hold_project_edge(project_to_task("W-P", "W-1"));
  }

  // Both endpoints are local ids, valid within one source. The edge P-1 to T-1 at home therefore
  // corresponds to W-P to W-1 at work, and the two can be compared only after the ids are
  // translated through the counterparts.
  static api::DependencyEdge project_to_task(std::string project, std::string task) {
    return api::DependencyEdge{
        api::DependencyEndpoint::local(std::move(project), api::ItemKind::project),
        api::DependencyEndpoint::local(std::move(task), api::ItemKind::task),
        api::DependencyKind::blocks};
  }
};

// Whether the project counts as unchanged depends on its task's counterpart too, because its edge
// has to be expressed in the destination's ids first. With the title "Launch" but no edge W-P to
// W-1, the fields agree and the action is still "updated".
TEST(CopyProjectBatch, TheProjectsActionIsWhetherItReadsAsComposedWithItsTasksCounterparts) {
  struct Case {
    const char* name;
    const char* counterpart_title;
    bool edge;
    bool dry_run;
    const char* action;
  };
  const std::vector<Case> cases{
      {"reads as composed", "Launch", true, false, "unchanged"},
      {"reads as composed, dry run", "Launch", true, true, "unchanged"},
      {"its edge to the task is missing", "Launch", false, false, "updated"},
      {"its title differs", "Old", true, true, "updated"},
  };
  const GlobalId p1{"home", "P-1"}, t1{"home", "T-1"};
  for (const Case& c : cases) {
    ComposedWorld world(c.counterpart_title, c.edge);
    const Engine engine = world.sources.engine();
    CopyContext context;
    context.planned = {p1, t1};
    CopyRequest request = project_copy(CopyKind{CopyKind::Project{true}});
    request.dry_run = c.dry_run;
    auto outcomes = copy_project_batch(engine, request, context, ProjectBatch{{{p1, {t1}}}, {}});
    ASSERT_TRUE(outcomes) << c.name << ": " << outcomes.error().text();
    ASSERT_FALSE(outcomes->empty()) << c.name;
    // The project's outcome comes before those of its tasks, so it is the front one.
    const CopyOutcome& project = outcomes->front();
    EXPECT_EQ(copy_action_word(project.action), c.action) << c.name;
    const auto* unchanged = std::get_if<CopyAction::Unchanged>(&project.action.value);
    const auto* updated = std::get_if<CopyAction::Updated>(&project.action.value);
    const GlobalId destination = unchanged ? unchanged->destination : updated->destination;
    // Both actions must point at the existing W-P. Another id would mean that the counterpart had
    // been missed and a second project made.
    EXPECT_EQ(destination, (GlobalId{"work", "W-P"})) << c.name;
    if (unchanged) {
      EXPECT_FALSE(unchanged->skipped) << c.name;
    }
  }
}

// ---- Filing checked by a dry run ------------------------------------------------

// A destination declared private whose backend keeps an item private only
// while it is filed under no project.
class FiledPublicSource : public test::ScriptedSource {
 public:
  // Answers private for a new item filed under no project, and public for any other target. A new
  // project can thus pass while a task placed inside it does not, which is the difference the test
  // below depends on.
  api::SourceResult<api::StoreVisibility> store_visibility(
      const api::StoreTarget& target) override {
    const auto* fresh = std::get_if<api::NewItemTarget>(&target);
    return fresh && !fresh->project ? api::StoreVisibility::private_
                                    : api::StoreVisibility::public_;
  }
};

// Work starts empty, so P-1 has no counterpart and T-1 would be filed under a project that does
// not exist yet. A dry run has to ask about that filing as well, or it would approve a copy that
// the real run then refuses.
TEST(CopyProjectBatch, ADryRunRefusesAFilingTheRealRunWouldRefuse) {
  for (const bool dry_run : {false, true}) {
    copy_test::CopyWorld world;
    auto home = world.add("home");
    home->hold_project(copy_test::project("P-1", "Launch"));
    api::Task t1 = copy_test::task("T-1", "first");
    t1.project = "P-1";
    home->hold_task(t1);
    auto work = std::make_shared<FiledPublicSource>();
    world.add_source("work", work);
    // The declaration is what turns a public answer into an error. FiledPublicSource merely
    // reports visibility, and the engine compares that with what was declared.
    world.declare("work", config::SourceVisibility::Private);
    const Engine engine = world.engine();

    const GlobalId p1{"home", "P-1"}, t1_id{"home", "T-1"};
    CopyContext context;
    context.planned = {p1, t1_id};
    CopyRequest request = project_copy(CopyKind{CopyKind::Project{true}});
    request.dry_run = dry_run;
    auto outcomes = copy_project_batch(engine, request, context, ProjectBatch{{{p1, {t1_id}}}, {}});
    ASSERT_FALSE(outcomes) << "dry run " << dry_run;
    EXPECT_NE(outcomes.error().get_if<engine_error::DestinationNotPrivate>(), nullptr);
    // The message must name the task and not the project, showing that it was the filing under P-1
    // that was refused.
    EXPECT_NE(outcomes.error().text().find("reads public for home:T-1"), std::string::npos)
        << outcomes.error().text();
    if (dry_run) {
      for (const auto& operation : work->operations()) {
        // rfind with position 0 can match at the start of the string alone, so this is a prefix
        // test: an operation beginning with "write" yields 0 and fails, any other yields npos.
        // Reads are allowed in a dry run.
        EXPECT_EQ(operation.rfind("write", 0), std::string::npos) << operation;
      }
    }
  }
}

// ---- Groups copied into a destination that routes -----------------------------------

// Home holds P-1 with tasks T-1 and T-2; work routes github.com/acme/* to
// side (entry 0) and private items to vault (entry 1, declared private).
struct RoutedBatchWorld {
  using Config = in_memory::InMemoryConfig;
  using Adjust = std::function<void(Config& home, Config& work, Config& side)>;
  std::map<std::string, std::shared_ptr<in_memory::InMemorySource>> sources;

  // The vault config is not handed to adjust, so it starts empty in every case and whatever is
  // placed there is newly created. The others can be changed until the sources are built below.
  explicit RoutedBatchWorld(const Adjust& adjust) {
    Config home, work, side, vault;
    home.projects.push_back(copy_test::project("P-1", "Launch"));
    for (const char* id : {"T-1", "T-2"}) {
      api::Task task = copy_test::task(id, id);
      task.project = "P-1";
      home.tasks.push_back(task);
    }
    adjust(home, work, side);
    // The list holds pointers so that the loop reads the configs as adjust left them.
    for (auto& [name, config] : std::vector<std::pair<std::string, Config*>>{
             {"home", &home}, {"work", &work}, {"side", &side}, {"vault", &vault}}) {
      sources[name] = std::make_shared<in_memory::InMemorySource>(*config);
    }
  }

  // The boundary flag switches on the write boundary. The tests without a private document leave
  // it off.
  Engine engine(bool boundary = false) const {
    std::vector<ConfiguredSource> built;
    for (const auto& [name, source] : sources) built.push_back(config::BuiltSource{name, source});
    WriteBoundary active;
    active.active = boundary;
    config::RouteTable routing;
    // The order of this list fixes the numbers seen in the expected outcomes: side is route 0 and
    // vault is route 1. Swapping or inserting an entry would change the "#0" and "#1" suffixes.
    routing.routes["work"] = {
        config::Route{"side", std::vector{*config::RepositoryPattern::parse("github.com/acme/*")}},
        config::Route{"vault", api::Classification::private_}};
    routing.visibility["vault"] = config::SourceVisibility::Private;
    return Engine(std::move(built), {}, std::move(active), std::move(routing), {});
  }
};

// "<source> <action> <destination source>#<route>", the route "-" when none.
std::vector<std::string> placed_words_of(const std::vector<CopyOutcome>& outcomes) {
  std::vector<std::string> out;
  for (const CopyOutcome& outcome : outcomes) {
    std::string text = outcome.source.to_string() + " " + copy_action_word(outcome.action);
    // An outcome with no placement adds nothing, which is why an orphan reads "home:T-gone
    // orphaned" with no destination. A created one reads "home:T-1 created side#0", or "work#-"
    // when no route applied.
    if (outcome.placed) {
      text += " " + outcome.placed->destination + "#" +
              (outcome.placed->route ? std::to_string(*outcome.placed->route) : "-");
    }
    out.push_back(std::move(text));
  }
  return out;
}

// The target is decided for the project and its tasks together, since a project and its tasks may
// match different routes. The cases run from agreement, through disagreement and privacy, to
// copies that already exist.
TEST(CopyProjectBatch, ARoutedGroupIsPlacedAsOne) {
  using Config = in_memory::InMemoryConfig;
  const auto in_repo = [](Config& home, std::size_t task, std::string_view repository) {
    home.tasks[task].repositories.push_back(*api::parse_repository_origin(repository));
  };
  struct Case {
    const char* name;
    RoutedBatchWorld::Adjust adjust;
    std::vector<std::string> outcomes;
  };
  // Privacy outranks the repository match: with both tasks in acme and T-1 private, all three
  // items go to vault#1 although route 0 matches as well. An earlier copy in side holds the
  // project there only if its origin names home:P-1; tasks without a repository still go to work.
  // In the last case W-P and S-P name each other, so S-old under S-P is found as an orphan
  // although nothing is copied into side.
  const std::vector<Case> cases{
      {"every task routes to one target: the project goes with them",
       [&](Config& home, Config&, Config&) {
         in_repo(home, 0, "github.com/acme/x");
         in_repo(home, 1, "github.com/acme/y");
       },
       {"home:P-1 created side#0", "home:T-1 created side#0", "home:T-2 created side#0"}},
      {"the tasks route apart: the project stays in the destination",
       [&](Config& home, Config&, Config&) {
         in_repo(home, 0, "github.com/acme/x");
         in_repo(home, 1, "github.com/other/y");
       },
       {"home:P-1 created work#-", "home:T-1 created side#0", "home:T-2 created work#-"}},
      {"one private task takes the whole group where private items go",
       [&](Config& home, Config&, Config&) {
         in_repo(home, 0, "github.com/acme/x");
         in_repo(home, 1, "github.com/acme/y");
         home.tasks[0].classification = api::Classification::private_;
       },
       {"home:P-1 created vault#1", "home:T-1 created vault#1", "home:T-2 created vault#1"}},
      {"an earlier copy of the project in a route target wins",
       [&](Config& home, Config&, Config& side) {
         home.projects[0].metadata["veltrax.copies"] = nlohmann::json{{"side", "side:S-P"}};
         api::Project earlier = copy_test::project("S-P", "Launch");
         earlier.metadata["veltrax.origin"] = "home:P-1";
         side.projects.push_back(earlier);
       },
       {"home:P-1 unchanged side#0", "home:T-1 created work#-", "home:T-2 created work#-"}},
      {"a copy recorded on the project but not confirmed there is passed over",
       [&](Config& home, Config&, Config& side) {
         home.projects[0].metadata["veltrax.copies"] = nlohmann::json{{"side", "side:S-P"}};
         side.projects.push_back(copy_test::project("S-P", "Launch"));
       },
       {"home:P-1 created work#-", "home:T-1 created work#-", "home:T-2 created work#-"}},
      {"tasks left behind under the home's member in a route target are orphans",
       [&](Config&, Config& work, Config& side) {
         api::Project counterpart = copy_test::project("W-P", "Launch");
         counterpart.metadata["veltrax.origin"] = "home:P-1";
         counterpart.metadata["veltrax.members"] = nlohmann::json::array({"side:S-P"});
         work.projects.push_back(counterpart);
         api::Project member = copy_test::project("S-P", "Launch");
         member.metadata["veltrax.member_of"] = "work:W-P";
         side.projects.push_back(member);
         api::Task left = copy_test::task("S-old", "gone");
         left.project = "S-P";
         left.metadata["veltrax.origin"] = "home:T-gone";
         side.tasks.push_back(left);
       },
       {"home:P-1 unchanged work#-", "home:T-1 created work#-", "home:T-2 created work#-",
        "home:T-gone orphaned"}},
  };
  const GlobalId p1{"home", "P-1"}, t1{"home", "T-1"}, t2{"home", "T-2"};
  for (const Case& c : cases) {
    RoutedBatchWorld world(c.adjust);
    const Engine engine = world.engine();
    CopyContext context;
    context.planned = {p1, t1, t2};
    auto outcomes = copy_project_batch(engine, project_copy(CopyKind{CopyKind::Project{true}}),
                                       context, ProjectBatch{{{p1, {t1, t2}}}, {}});
    // Records the failure and moves on, where an ASSERT would leave the test and hide the results
    // of the remaining cases.
    if (!outcomes) {
      ADD_FAILURE() << c.name << ": " << outcomes.error().text();
      continue;
    }
    EXPECT_EQ(placed_words_of(*outcomes), c.outcomes) << c.name;
  }
}

// Neither task has a repository or a private classification, so the private document alone can
// send the group to vault. It counts towards the placement although it is neither planned nor part
// of the batch, and it gets no outcome.
TEST(CopyProjectBatch, APrivateDocumentOfTheProjectTakesARoutedGroupWherePrivateItemsGo) {
  RoutedBatchWorld world(
      [](in_memory::InMemoryConfig& home, in_memory::InMemoryConfig&, in_memory::InMemoryConfig&) {
        home.capabilities.documents = api::Support::native;
        api::Document notes = copy_test::document("D-1", "notes");
        notes.project = "P-1";
        notes.classification = api::Classification::private_;
        home.documents.push_back(notes);
      });
  // Passing true makes the write boundary active for this run, unlike in the routed cases above.
  const Engine engine = world.engine(true);
  const GlobalId p1{"home", "P-1"}, t1{"home", "T-1"}, t2{"home", "T-2"};
  CopyContext context;
  context.planned = {p1, t1, t2};
  auto outcomes = copy_project_batch(engine, project_copy(CopyKind{CopyKind::Project{true}}),
                                     context, ProjectBatch{{{p1, {t1, t2}}}, {}});
  ASSERT_TRUE(outcomes) << outcomes.error().text();
  EXPECT_EQ(placed_words_of(*outcomes),
            (std::vector<std::string>{"home:P-1 created vault#1", "home:T-1 created vault#1",
                                      "home:T-2 created vault#1"}));
}

}  // namespace
}  // namespace veltrax::core::batch_test
