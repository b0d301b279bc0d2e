// Dependencies and every task write of a `linear` source end to end over
// the state-backed fake Linear: what each verb prints and the requests it
// sent, counted.
#include <unistd.h>
#include <algorithm>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_clock_server.hpp"
#include "tests/support/fake_linear.hpp"
#include "tests/support/fake_linear_items.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

using nlohmann::json;
using test::FakeLinear;
using test::FakeLinearItems;
using test::FakeLinearState;
using test::LinearDoc;

// The fake server is started with this key, and LinearWrites::run hands the same one to the
// command in LINEAR_API_KEY. Its first 12 characters, "lin_api_writ", are what run searches the
// output for, so a new value needs a beginning that no ordinary message contains.
constexpr std::string_view kWritesE2eKey = "lin_api_writes_e2e_0123456789";

// issue-1 depends on issue-2 and issue-3 (Linear shows both as blocking
// it), records three edges its source cannot relate, and belongs to
// project-2 with issue-2 and issue-3.
FakeLinearItems linear_writes_items() {
  FakeLinearItems items = FakeLinearItems::generate(4);
  // The three ids are stored as T1, T3, T2, out of numeric order on purpose for the reader: the
  // dependency test expects them back in exactly this order, so sorting them here or on the way
  // out would break it.
  items.issues[0].description =
      "Body\n\n<!-- veltrax.metadata "
      "`{\"veltrax.depends_on\":[{\"id\":\"mem:T1\",\"kind\":\"task\"},{\"id\":\"mem:T3\","
      "\"kind\":\"task\"},{\"id\":\"mem:T2\",\"kind\":\"task\"}]}` -->";
  items.issues[0].project = "project-2";
  // A row reads "item blocks related", so rel-1 says that issue-2 blocks issue-1, which the
  // commands show as issue-1 depending on issue-2. The last row links projects instead of issues,
  // marked by its trailing true. The cycle test relies on rel-1 being here.
  items.relations = {{"rel-1", "blocks", "issue-2", "issue-1"},
                     {"rel-2", "blocks", "issue-3", "issue-1"},
                     {"rel-3", "dependency", "project-2", "project-1", true}};
  return items;
}

// One workspace for one test: a fake Linear, the state behind it and a sandbox whose config points
// at that fake. Instances share nothing, so a test that needs a fresh start, or two differently
// configured workspaces, builds another one. Commands go in through run or run_json; take_names
// then tells what they sent, and issue or state tells what Linear holds afterwards.
class LinearWrites {
 public:
  // `lin_settings` are more lines of the linear source's block;
  // `more_sources`, given the fake's endpoint, more entries of `sources`.
  explicit LinearWrites(
      const std::string& lin_settings = "",
      const std::function<std::string(const std::string&)>& more_sources = nullptr)
      : fake_(FakeLinear::start(std::string(kWritesE2eKey))) {
    fake_->serve_workspace(test::FakeLinearWorkspace::every_status_type());
    state_ = FakeLinearState::attach(*fake_, linear_writes_items());
    // The config can be written only once the fake is running, because it contains the fake's
    // endpoint. The text is YAML put together by hand, so indentation matters: lin_settings lands
    // between `plugin` and `config` and needs four spaces and a final newline, while more_sources
    // is appended last and needs its source names at two spaces.
    sandbox_.write_user_config(
        "sources:\n"
        "  lin:\n    plugin: linear\n" +
        lin_settings + "    config:\n      endpoint: \"" + fake_->endpoint() +
        "\"\n      team: ENG\n      status_mapping: {backlog: Backlog, todo: Todo, in-progress: "
        "In Progress, done: Done, cancelled: Canceled}\n"
        "  md:\n    plugin: local-md\n    config: {root: \"" +
        (sandbox_.work() / "md").string() +
        "\"}\n"
        "  back:\n    plugin: local-md\n    config: {root: \"" +
        (sandbox_.work() / "back").string() +
        "\"}\n"
        "  mem:\n    plugin: in-memory\n    config:\n"
        "      capabilities: {documents: native}\n"
        "      documents:\n"
        "        - {id: D, title: Notes, labels: [], content: \"Written down.\"}\n"
        "      projects:\n"
        "        - {id: P, title: Plan, status: {category: todo, name: Todo}, labels: []}\n"
        "      tasks:\n"
        "        - {id: T1, title: One, status: {category: todo, name: Todo}, priority: high,"
        " labels: [], project: P}\n"
        "        - {id: T2, title: Two, status: {category: todo, name: Todo}, labels: []}\n"
        "        - {id: T3, title: Three, status: {category: todo, name: Todo}, labels: []}\n"
        "        - {id: T4, title: Secret, status: {category: todo, name: Todo}, labels: [],"
        " classification: private}\n" +
        (more_sources ? more_sources(fake_->endpoint()) : std::string()));
  }

  // Runs one command with the key in its environment; input, when given, becomes its standard
  // input. Both output streams are checked on the way out, so each test that goes through here
  // also proves that the key is not printed. Tests that call the sandbox directly do without that
  // check.
  Run run(const std::vector<std::string>& args,
          const std::optional<std::string>& input = {}) const {
    const std::map<std::string, std::string> env{{"LINEAR_API_KEY", std::string(kWritesE2eKey)}};
    Run run = input ? sandbox_.run_with_input(args, *input, env) : sandbox_.run(args, env);
    // Looking for the beginning of the key instead of the whole of it also catches a message that
    // prints the key cut short. The expectation does not stop the test, so the caller still gets
    // the result to examine.
    for (const std::string* text : {&run.out, &run.err}) {
      EXPECT_EQ(text->find(kWritesE2eKey.substr(0, 12)), std::string::npos) << *text;
    }
    return run;
  }
  json run_json(const std::vector<std::string>& args,
                const std::optional<std::string>& input = {}) const {
    // The flag goes in front of the command's own words, so callers pass the same argument lists
    // to run and run_json. A nonzero exit is recorded as a failure but parsing goes on: empty
    // output becomes a null value, and output that is not JSON makes json::parse throw, which ends
    // the test.
    std::vector<std::string> with = {"--json"};
    with.insert(with.end(), args.begin(), args.end());
    const Run ran = run(with, input);
    EXPECT_EQ(ran.exit_code, 0) << ran.err << ran.out;
    return ran.out.empty() ? json() : json::parse(ran.out);
  }
  // The names of the requests since the last call.
  std::vector<std::string> take_names() {
    // The fake keeps the whole history and seen_ remembers how much of it was handed out. After
    // three requests the first call returns those three and sets seen_ to 3; if two more follow,
    // the next call returns just those two. Calling it and ignoring the result is how tests drop
    // the requests of their setup. requests() ignores this mark and returns the full history.
    const auto all = fake_->names();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  FakeLinearState& state() { return *state_; }
  FakeLinear& fake() { return *fake_; }
  std::vector<test::LinearRequest> requests() const { return fake_->requests(); }
  const Sandbox& sandbox() const { return sandbox_; }
  Sandbox& sandbox() { return sandbox_; }
  // Returns the issue as the fake holds it now, or null when there is none with that id. The
  // pointer points into held_, which the next call overwrites, so it must not be kept across
  // calls: a test comparing before with after copies the issue or the field it needs.
  const test::FakeLinearIssue* issue(const std::string& id) {
    held_ = state_->items();
    const auto found = std::ranges::find(held_.issues, id, &test::FakeLinearIssue::id);
    return found == held_.issues.end() ? nullptr : &*found;
  }

 private:
  // Members are destroyed in reverse order, so the fake, declared first, goes last, after the
  // state attached to it and the sandbox whose config names its endpoint.
  std::unique_ptr<FakeLinear> fake_;
  std::shared_ptr<FakeLinearState> state_;
  Sandbox sandbox_;
  std::size_t seen_ = 0;
  FakeLinearItems held_;
};

// Gives a braced list the vector type that take_names returns. The call's parentheses also keep
// the commas together inside EXPECT_EQ, since the preprocessor would split a bare braced list into
// several macro arguments.
std::vector<std::string> writes_e2e_names(std::initializer_list<std::string> names) {
  return names;
}

TEST(E2eLinearWrites, DependenciesAndTheProjectGraph) {
  LinearWrites lin;
  const json forward = lin.run_json({"task", "deps", "lin:issue-1"});
  std::vector<std::string> to;
  for (const json& edge : forward.at("items"))
    to.push_back(edge.at("to").at("id").get<std::string>());
  // Linear's own relations come first, in the order of the fixture's rows, followed by the ids
  // from the description's metadata in their stored order. The comparison is exact, so a lost
  // edge, a duplicate and a reordering each fail it.
  EXPECT_EQ(to,
            (std::vector<std::string>{"lin:issue-2", "lin:issue-3", "mem:T1", "mem:T3", "mem:T2"}))
      << forward.dump();
  EXPECT_EQ(lin.take_names(), writes_e2e_names({"team_context_query", "issue_relations_query",
                                                "issue_relations_query"}));

  // In the reverse direction the named task is the one depended on, so the interesting end of an
  // edge is `from`. Of the fixture's relations only rel-1 starts at issue-2, hence one edge, and
  // the read takes a single relations query where the forward walk above took two.
  const json reverse =
      lin.run_json({"task", "deps", "lin:issue-2", "--direction", "depended-on-by"});
  ASSERT_EQ(reverse.at("items").size(), 1u) << reverse.dump();
  EXPECT_EQ(reverse.at("items")[0].at("from").at("id"), "lin:issue-1") << reverse.dump();
  EXPECT_EQ(lin.take_names(), writes_e2e_names({"team_context_query", "issue_relations_query"}));

  const json projects = lin.run_json({"project", "deps", "lin:project-2"});
  ASSERT_EQ(projects.at("items").size(), 1u) << projects.dump();
  lin.take_names();

  // The graph is text for a diagram and not JSON, so this goes through run. The test asks for the
  // diagram keyword alone and leaves the layout free to change.
  const e2e::Run graph = lin.run({"project", "graph", "lin:project-2"});
  EXPECT_EQ(graph.exit_code, 0) << graph.err;
  EXPECT_NE(graph.out.find("flowchart"), std::string::npos) << graph.out;
  lin.take_names();

  // A relation type the reads cannot show fails the walk.
  lin.state().fault(LinearDoc::issue_relations_query, 6,
                    test::linear_data(json::parse(R"({"issue":{"description":null,
      "relations":{"nodes":[{"id":"r","type":"duplicate","relatedIssue":{"id":"issue-3"}}],
                   "pageInfo":{"hasNextPage":false,"endCursor":null}},
      "inverseRelations":{"nodes":[],"pageInfo":{"hasNextPage":false,"endCursor":null}}}})")));
  // The answer prepared above carries a "duplicate" relation, and the command must fail and name
  // that type instead of leaving the edge out. The 6 selects which issue_relations_query gets this
  // answer, counting the calls the earlier commands made, so adding or removing a command that
  // reads relations means adjusting it.
  const e2e::Run failed = lin.run({"task", "deps", "lin:issue-4"});
  EXPECT_NE(failed.exit_code, 0);
  EXPECT_NE(failed.err.find("invalid relation type: duplicate on a issue relation"),
            std::string::npos)
      << failed.err;
}

TEST(E2eLinearWrites, FieldWritesAndUpdates) {
  LinearWrites lin;
  // The sequences in this test are compared whole, so they pin the order and the number of
  // requests as well as the kind. Here the team and the issue are read before the one write. The
  // word "done" reaches Linear as the state "Done" through the config's status_mapping, which the
  // next check confirms.
  EXPECT_EQ(lin.run({"task", "status", "set", "lin:issue-2", "done"}).exit_code, 0);
  EXPECT_EQ(lin.take_names(), writes_e2e_names({"team_context_query", "issue_by_id_query",
                                                "issue_update_full_mutation"}));
  EXPECT_EQ(lin.issue("issue-2")->state, "Done");

  // Priority has a mutation of its own, unlike the status and title changes, which share
  // issue_update_full_mutation. A change that merged the two paths would show up here.
  EXPECT_EQ(lin.run({"task", "priority", "set", "lin:issue-2", "low"}).exit_code, 0);
  EXPECT_EQ(lin.take_names(), writes_e2e_names({"team_context_query", "issue_by_id_query",
                                                "issue_priority_update_mutation"}));

  // The value is given as JSON, which is why the string api carries its own quotes. Metadata lives
  // inside the issue's description, so the write is preceded by a read, and a second read follows
  // it.
  lin.run_json({"task", "metadata", "set", "lin:issue-2", "team.area", "\"api\""});
  EXPECT_EQ(lin.take_names(), writes_e2e_names({"team_context_query", "issue_by_id_query",
                                                "issue_update_mutation", "issue_by_id_query"}));
  // The same value once more: the read finds it already in place, so the sequence stops there,
  // with neither the mutation nor the read that follows a real change.
  lin.run_json({"task", "metadata", "set", "lin:issue-2", "team.area", "\"api\""});
  EXPECT_EQ(lin.take_names(), writes_e2e_names({"team_context_query", "issue_by_id_query"}));

  lin.run_json({"task", "update", "lin:issue-2", "--title", "Renamed"});
  EXPECT_EQ(lin.take_names(), writes_e2e_names({"team_context_query", "issue_by_id_query",
                                                "issue_update_full_mutation"}));
  EXPECT_EQ(lin.issue("issue-2")->title, "Renamed");

  lin.run_json({"task", "update", "lin:issue-2", "--status", "todo"});
  EXPECT_EQ(lin.take_names(), writes_e2e_names({"team_context_query", "issue_by_id_query",
                                                "issue_update_full_mutation"}));

  // These are the five dependencies issue-1 already has, named in another order. They are stored
  // as issue-2, issue-3, T1, T3, T2 and given as T2, issue-3, T1, issue-2, T3. As a set nothing
  // differs, so neither the issue nor a relation may be written. The counts below cover just the
  // two mutations they name.
  lin.run_json({"task", "update", "lin:issue-1", "--depends-on", "mem:T2", "--depends-on",
                "lin:issue-3", "--depends-on", "mem:T1", "--depends-on", "lin:issue-2",
                "--depends-on", "mem:T3"});
  const auto names = lin.take_names();
  EXPECT_EQ(std::ranges::count(names, "issue_update_full_mutation"), 0) << json(names).dump();
  EXPECT_EQ(std::ranges::count(names, "issue_relation_create_mutation"), 0);
}

TEST(E2eLinearWrites, CreateAndCopy) {
  LinearWrites lin;
  // What the new issue refers to is looked up before the create: its project, the issue it depends
  // on and its label. The relation can only come after the create, because it needs the id that
  // Linear gives the new issue. Two reads of the issue close the sequence.
  const json created = lin.run_json({"task", "create", "lin", "--project", "project-1", "--title",
                                     "New", "--label", "bug", "--depends-on", "lin:issue-2"});
  EXPECT_EQ(lin.take_names(),
            writes_e2e_names({"team_context_query", "project_by_id_query", "issue_by_id_query",
                              "issue_label_by_name_query", "issue_create_mutation",
                              "issue_relation_create_mutation", "issue_by_id_query",
                              "issue_with_comments_query"}))
      << created.dump();

  // The same copy runs twice, and the second must recognise the issue made by the first. Only
  // creates are counted, so the number of lookups needed to find the earlier copy may change
  // without touching this test.
  const json copied = lin.run_json({"task", "copy", "mem:T1", "--to", "lin"});
  const auto first_copy = lin.take_names();
  EXPECT_EQ(std::ranges::count(first_copy, "issue_create_mutation"), 1) << json(first_copy).dump();
  const json again = lin.run_json({"task", "copy", "mem:T1", "--to", "lin"});
  const auto second_copy = lin.take_names();
  EXPECT_EQ(std::ranges::count(second_copy, "issue_create_mutation"), 0)
      << json(second_copy).dump() << again.dump();
}

// Linear reads "B blocks A" as A depending on B: a folder's dependencies
// land in Linear that way round, read back as they were, and come out the
// same way in another folder.
TEST(E2eLinearWrites, DependenciesKeepTheirDirectionIntoLinearAndBack) {
  LinearWrites lin;
  // Writes a task file as local-md reads it: the file's name is the id, and `front` is extra front
  // matter that must bring its own newline. An empty `front` leaves a task without dependencies.
  const auto write_task = [&](const std::string& id, const std::string& front) {
    std::filesystem::create_directories(lin.sandbox().work() / "md" / "tasks");
    std::ofstream(lin.sandbox().work() / "md" / "tasks" / (id + ".md"))
        << "---\ntitle: " << id << "\nstatus: todo\n"
        << front << "---\nBody of " << id << ".\n";
  };
  // The three tasks form a chain: docs depends on ui, and ui depends on api. The one in the middle
  // has a neighbour on each side, so an edge turned round cannot pass unnoticed.
  write_task("api", "");
  write_task("ui", "depends_on: [api]\n");
  write_task("docs", "depends_on: [ui]\n");
  std::filesystem::create_directories(lin.sandbox().work() / "back");

  const json in = lin.run_json({"task", "copy", "md:api", "md:ui", "md:docs", "--to", "lin"});
  std::map<std::string, std::string> linear;  // folder id -> Linear id
  // Items come back with the ids they had and the ids they got. Cutting 3 characters removes "md:"
  // and cutting 4 removes "lin:", so "md:ui" copied to "lin:issue-new-2" would be stored as ui ->
  // issue-new-2.
  for (const json& item : in.at("items")) {
    linear[item.at("source").get<std::string>().substr(3)] =
        item.at("destination").get<std::string>().substr(4);
  }
  // This has to stop the test: the lookups below use operator[], which would quietly add an empty
  // id for a missing task and turn a failed copy into confusing later failures.
  ASSERT_EQ(linear.size(), 3u) << in.dump();
  std::vector<std::string> held;
  // Keeps the relations between issues that block ui or docs. The fixture's own rows block issue-1
  // and so drop out. Had the copy written ui -> api the wrong way round, the blocked end would be
  // api, the row would be missing here and the comparison with `expected` would fail.
  for (const test::FakeLinearRelation& relation : lin.state().items().relations) {
    if (!relation.project && relation.type == "blocks" &&
        (relation.related == linear["ui"] || relation.related == linear["docs"])) {
      held.push_back(relation.item + " blocks " + relation.related);
    }
  }
  // Both lists are sorted because the ids are made by the fake and the order in which the
  // relations were written is not what this test is about.
  std::ranges::sort(held);
  std::vector<std::string> expected{linear["api"] + " blocks " + linear["ui"],
                                    linear["ui"] + " blocks " + linear["docs"]};
  std::ranges::sort(expected);
  EXPECT_EQ(held, expected);

  const json ui_deps = lin.run_json({"task", "deps", "lin:" + linear["ui"]});
  ASSERT_EQ(ui_deps.at("items").size(), 1u) << ui_deps.dump();
  EXPECT_EQ(ui_deps.at("items")[0].at("to").at("id"), "lin:" + linear["api"]);
  const json api_dependents =
      lin.run_json({"task", "deps", "lin:" + linear["api"], "--direction", "depended-on-by"});
  ASSERT_EQ(api_dependents.at("items").size(), 1u) << api_dependents.dump();
  EXPECT_EQ(api_dependents.at("items")[0].at("from").at("id"), "lin:" + linear["ui"]);

  const json out = lin.run_json({"task", "copy", "lin:" + linear["api"], "lin:" + linear["ui"],
                                 "lin:" + linear["docs"], "--to", "back"});
  std::map<std::string, std::string> back;  // Linear id -> second folder's id
  for (const json& item : out.at("items")) {
    back[item.at("source").get<std::string>().substr(4)] =
        item.at("destination").get<std::string>().substr(5);
  }
  ASSERT_EQ(back.size(), 3u) << out.dump();
  // Follows a task through both copies, from its id in the first folder to its Linear id to its id
  // in the second folder, and returns what the last one depends on. For ui that is linear["ui"],
  // then back[...] of it. The two maps must be complete before this is called.
  const auto depends_on = [&](const std::string& folder_id) {
    const json deps = lin.run_json({"task", "deps", "back:" + back[linear[folder_id]]});
    std::vector<std::string> to;
    for (const json& edge : deps.at("items")) to.push_back(edge.at("to").at("id"));
    return to;
  };
  EXPECT_TRUE(depends_on("api").empty());
  EXPECT_EQ(depends_on("ui"), std::vector<std::string>{"back:" + back[linear["api"]]});
  EXPECT_EQ(depends_on("docs"), std::vector<std::string>{"back:" + back[linear["ui"]]});
}

// A dependency that would close a cycle on the team is refused before
// anything is sent: through `task update`, of the issue itself, and through
// a copy that would update an issue with an edge back to one waiting on it.
TEST(E2eLinearWrites, ADependencyClosingACycleIsRefusedWithNothingSent) {
  LinearWrites lin;
  // Drains the request log and keeps the names containing "mutation", so each call covers the
  // commands since the previous one. Reads are allowed to happen: finding the cycle needs them.
  const auto mutations = [&lin] {
    std::vector<std::string> sent;
    for (const std::string& name : lin.take_names()) {
      if (name.find("mutation") != std::string::npos) sent.push_back(name);
    }
    return sent;
  };
  const auto relations = [&lin] { return lin.state().items().relations.size(); };
  const std::size_t held = relations();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The fixture already has issue-1 waiting on issue-2, so the first case would make issue-2 wait
  // on issue-1 and close a loop of two. The second names the task as its own dependency, which has
  // its own message. The full text is compared, so the path of the cycle and the advice after it
  // are part of what is tested.
  const std::vector<Case> cases = {
      {{"task", "update", "lin:issue-2", "--depends-on", "lin:issue-1"},
       "veltrax: task lin:issue-2 cannot depend on lin:issue-1: lin:issue-1 already waits on "
       "lin:issue-2, so this dependency would close the cycle lin:issue-2 → lin:issue-1 → "
       "lin:issue-2 (each waiting on the next), and none of them could ever start; nothing was "
       "written\nnext: leave lin:issue-1 out of lin:issue-2's dependencies, or first remove the "
       "dependency that closes the cycle — `veltrax task deps lin:issue-1` lists what lin:issue-1 "
       "depends on.\n"},
      {{"task", "update", "lin:issue-1", "--depends-on", "lin:issue-1"},
       "veltrax: task lin:issue-1 cannot depend on itself: it would wait for its own end, which "
       "never comes; nothing was written\nnext: leave lin:issue-1 out of its own "
       "dependencies.\n"},
  };
  for (const Case& c : cases) {
    const e2e::Run refused = lin.run(c.args);
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, c.err);
    EXPECT_EQ(mutations(), std::vector<std::string>{}) << c.args[2];
  }
  // Besides no mutation being sent, the number of relations the fake holds must be the same as
  // before, which checks the result from Linear's side too.
  EXPECT_EQ(relations(), held);

  // md:a lands as a new issue; that issue then waits on issue-4, and md:a
  // is made to depend on issue-4 in its folder, where nothing waits on it.
  std::filesystem::create_directories(lin.sandbox().work() / "md" / "tasks");
  std::ofstream(lin.sandbox().work() / "md" / "tasks" / "a.md")
      << "---\ntitle: A\nstatus: todo\n---\nBody.\n";
  const json copied = lin.run_json({"task", "copy", "md:a", "--to", "lin"});
  const std::string copy = copied.at("items")[0].at("destination").get<std::string>();
  // This makes issue-4 wait on the copy, and the next line makes md:a depend on issue-4. Seen from
  // the folder there is no loop. It appears only when md:a is copied again, since its dependency
  // would then give copy → issue-4 → copy.
  lin.run_json({"task", "update", "lin:issue-4", "--depends-on", copy});
  lin.run_json({"task", "update", "md:a", "--depends-on", "lin:issue-4"});
  // The two updates above do send mutations, so the log is emptied here. Otherwise the first
  // refused copy would be blamed for them.
  lin.take_names();
  const std::size_t before_copy = relations();
  // The dry run goes first and has to give the same exit code and the same text as the real copy,
  // so a user who tries the command out learns of the cycle before running it.
  for (const bool dry_run : {true, false}) {
    std::vector<std::string> args = {"task", "copy", "md:a", "--to", "lin"};
    if (dry_run) args.emplace_back("--dry-run");
    const e2e::Run refused = lin.run(args);
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    EXPECT_EQ(
        refused.err,
        "veltrax: task " + copy +
            ", the copy of md:a, cannot depend on lin:issue-4: "
            "lin:issue-4 already waits on " +
            copy +
            ", so this dependency would close the "
            "cycle " +
            copy + " → lin:issue-4 → " + copy +
            " (each waiting on the next), and "
            "none of them could ever start; nothing was written\nnext: take off md:a its "
            "dependency that lands as lin:issue-4, or first remove the dependency that closes "
            "the cycle — `veltrax task deps lin:issue-4` lists what lin:issue-4 depends on.\n")
        << dry_run;
    EXPECT_EQ(mutations(), std::vector<std::string>{}) << dry_run;
  }
  EXPECT_EQ(relations(), before_copy);
}

TEST(E2eLinearWrites, ContentSetSendsTheReadAndOneWrite) {
  LinearWrites lin;
  {
    // The inner block closes the file, which puts its contents on disk before the command below
    // opens it.
    std::ofstream file(lin.sandbox().work() / "content.md", std::ios::binary);
    file << "New body.\n";
  }
  const e2e::Run set = lin.run({"task", "content", "set", "lin:issue-2", "--file", "content.md"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  // Unlike setting metadata, replacing the content is not followed by another read: the update is
  // the last request.
  EXPECT_EQ(lin.take_names(),
            writes_e2e_names({"team_context_query", "issue_by_id_query", "issue_update_mutation"}));
  EXPECT_EQ(lin.issue("issue-2")->description, "New body.\n");
}

// A folder's task and the task depending on it, copied into Linear three
// times, settle: the folder's status name "todo" is no difference to write
// to a source that stores the state its category maps to. With comments the
// second copy may bring the copy records up to date once; the third sends
// reads only.
TEST(E2eLinearWrites, ARepeatedCopySettles) {
  // Each turn of the loop builds its own LinearWrites. With a shared one the second turn would
  // find the issues of the first, and its opening copy would no longer report "created" twice.
  for (const bool comments : {false, true}) {
    LinearWrites lin;
    const std::filesystem::path tasks = lin.sandbox().work() / "md" / "tasks";
    std::filesystem::create_directories(tasks);
    std::ofstream(tasks / "api.md") << "---\ntitle: Api\nstatus: todo\n---\nThe api.\n";
    std::ofstream(tasks / "ui.md")
        << "---\ntitle: Ui\nstatus: todo\ndepends_on:\n  - api\n---\nThe ui.\n";
    std::vector<std::string> args = {"task", "copy", "md:api", "md:ui", "--to", "lin"};
    if (comments) args.push_back("--comments");
    const auto mutations = [](const std::vector<std::string>& names) {
      return std::ranges::count_if(
          names, [](const std::string& name) { return name.ends_with("_mutation"); });
    };
    const std::vector<std::string> unchanged = {"unchanged", "unchanged"};

    EXPECT_EQ(copy_actions(lin.run_json(args)), (std::vector<std::string>{"created", "created"}));
    lin.take_names();
    const json second = lin.run_json(args);
    const auto second_names = lin.take_names();
    EXPECT_EQ(copy_actions(second), unchanged) << comments << second.dump();
    // Without comments the second copy may write nothing. With them it may send up to 2 mutations,
    // as many as there are tasks in the copy. This is an upper bound, so sending fewer also
    // passes.
    EXPECT_LE(mutations(second_names), comments ? 2 : 0) << json(second_names).dump();
    // The third copy is what proves that things settle: whatever the second one brought up to date
    // must not be written again, so the bound is now 0 with or without comments.
    const json third = lin.run_json(args);
    const auto third_names = lin.take_names();
    EXPECT_EQ(copy_actions(third), unchanged) << comments << third.dump();
    EXPECT_EQ(mutations(third_names), 0) << comments << json(third_names).dump();
  }
}

// The copy record is brought up to the version the link write left on the
// folder's task; when that write fails, the copy stands and says so.
TEST(E2eLinearWrites, ACopyRecordLeftBehindIsReported) {
  LinearWrites lin;
  const std::filesystem::path tasks = lin.sandbox().work() / "md" / "tasks";
  std::filesystem::create_directories(tasks);
  std::ofstream(tasks / "api.md") << "---\ntitle: Api\nstatus: todo\n---\nThe api.\n";
  // Only the mutation that updates the copy record is answered with a 500. The create is left
  // alone, so the issue itself lands and the failure comes after it, which is why the command
  // still exits with 0 and reports the problem on its error stream.
  lin.fake().answer(LinearDoc::issue_update_relations_mutation,
                    test::FakeAnswer{500, {{"Content-Type", "application/json"}}, "{}"});
  const e2e::Run copied = lin.run({"task", "copy", "md:api", "--to", "lin", "--comments"});
  EXPECT_EQ(copied.exit_code, 0) << copied.err;
  EXPECT_NE(copied.err.find("veltrax: the copy record of lin:"), std::string::npos) << copied.err;
  EXPECT_NE(copied.err.find(" still names the version md:api had before its copy link was "
                            "written: source lin could not do it: "),
            std::string::npos)
      << copied.err;
}

// A Linear issue copied into a Markdown folder: the file holds it, and the
// issue records the copy in its slot.
TEST(E2eLinearWrites, CopyOutToAMarkdownFolder) {
  LinearWrites lin;
  std::filesystem::create_directories(lin.sandbox().work() / "md");
  const json copied = lin.run_json({"task", "copy", "lin:issue-2", "--to", "md"});
  ASSERT_EQ(copied.at("items").size(), 1u) << copied.dump();
  const std::string to = copied.at("items")[0].at("destination").get<std::string>();
  ASSERT_TRUE(to.starts_with("md:")) << copied.dump();
  // The destination is an id such as "md:x", so dropping its first 3 characters gives the file
  // name under md/tasks. The check that it starts with "md:" comes before this and stops the test,
  // which keeps the cut valid.
  std::ifstream file(lin.sandbox().work() / "md" / "tasks" / (to.substr(3) + ".md"));
  const std::string text{std::istreambuf_iterator<char>(file), {}};
  EXPECT_NE(text.find("title: Issue 2"), std::string::npos) << text;
  EXPECT_NE(text.find("What issue 2 is about."), std::string::npos) << text;
  // Copying out of Linear still writes to Linear once: the issue gets a veltrax.copies entry in
  // its description. That accounts for the single issue_update_mutation counted below, and no
  // issue may be created.
  EXPECT_NE(lin.issue("issue-2")->description->find("\"veltrax.copies\""), std::string::npos);
  const auto names = lin.take_names();
  EXPECT_EQ(std::ranges::count(names, "issue_update_mutation"), 1) << json(names).dump();
  EXPECT_EQ(std::ranges::count(names, "issue_create_mutation"), 0) << json(names).dump();

  // Again: the file is up to date and Linear is not written.
  lin.run_json({"task", "copy", "lin:issue-2", "--to", "md"});
  const auto again = lin.take_names();
  EXPECT_EQ(std::ranges::count(again, "issue_update_mutation"), 0) << json(again).dump();
}

// The second create fails: the copy is undone, deleting the issue the first
// one made.
TEST(E2eLinearWrites, ACopyRolledBackDeletesTheIssueItCreated) {
  LinearWrites lin;
  // The 2 selects the second create. The answer is a normal response whose success field is false,
  // so the command has to look inside the data to notice the failure; the transport reports no
  // error.
  lin.state().fault(LinearDoc::issue_create_mutation, 2,
                    test::linear_data({{"issueCreate", {{"success", false}}}}));
  const e2e::Run copied = lin.run({"task", "copy", "mem:T2", "mem:T3", "--to", "lin"});
  EXPECT_NE(copied.exit_code, 0) << copied.out;
  EXPECT_NE(copied.err.find("Linear reported issueCreate was unsuccessful"), std::string::npos)
      << copied.err;
  const auto names = lin.take_names();
  // Two creates are sent, but only the first made an issue, so exactly one delete is due. The loop
  // below then finds no issue left whose id has the "issue-new-" prefix the fake gives to created
  // ones.
  EXPECT_EQ(std::ranges::count(names, "issue_create_mutation"), 2) << json(names).dump();
  EXPECT_EQ(std::ranges::count(names, "issue_delete_mutation"), 1) << json(names).dump();
  for (const test::FakeLinearIssue& issue : lin.state().items().issues) {
    EXPECT_FALSE(issue.id.starts_with("issue-new-")) << issue.id;
  }
}

// A delete reads the issue and what depends on it, then sends Linear's own
// delete (which moves the issue to its trash) once, and nothing else.
TEST(E2eLinearWrites, TaskDeleteSendsTheDeleteOnce) {
  LinearWrites lin;
  // By rel-1, issue-1 depends on issue-2, so issue-2 cannot go without --force. The --yes flag
  // answers the confirmation only and does not override this refusal.
  const e2e::Run held = lin.run({"task", "delete", "lin:issue-2", "--yes"});
  EXPECT_EQ(held.exit_code, 1);
  EXPECT_EQ(held.err,
            "veltrax: task lin:issue-2 is held by other items, so nothing was deleted: "
            "lin:issue-1 depends on it\nnext: remove those references first, or pass --force "
            "to delete it all the same\n");
  lin.take_names();

  // Depending on others does not hold an issue back, only being depended on does, so issue-1 can
  // be deleted although it has five dependencies of its own.
  const json deleted = lin.run_json({"task", "delete", "lin:issue-1", "--yes"});
  EXPECT_EQ(bundle_conformance_problems("ItemsDeleted", deleted.dump()), "") << deleted.dump();
  EXPECT_EQ(deleted.at("items").at(0).at("id"), "lin:issue-1") << deleted.dump();
  const auto names = lin.take_names();
  EXPECT_EQ(std::ranges::count(names, "issue_delete_mutation"), 1) << json(names).dump();
  // The count over names ending in "_mutation" includes the delete, so a total of 1 means that no
  // other write went along with it, such as one tidying up the relations.
  EXPECT_EQ(std::ranges::count_if(
                names, [](const std::string& name) { return name.ends_with("_mutation"); }),
            1)
      << json(names).dump();
  EXPECT_EQ(lin.issue("issue-1"), nullptr);
  EXPECT_NE(lin.issue("issue-2"), nullptr);

  // Gone, it is no item to delete.
  const e2e::Run again = lin.run({"task", "delete", "lin:issue-1", "--yes"});
  EXPECT_EQ(again.exit_code, 1);
  // rfind with position 0 can match only at the very start of the text, so a result of 0 means
  // that the message begins with these words; what follows them is left open.
  EXPECT_EQ(again.err.rfind("veltrax: no task with the id lin:issue-1", 0), 0u) << again.err;
  EXPECT_EQ(std::ranges::count(lin.take_names(), "issue_delete_mutation"), 0);

  // Linear takes a write to an issue in its trash: each write reads the
  // issue first, finds it gone and sends nothing.
  const std::vector<std::vector<std::string>> writes = {
      {"task", "status", "set", "lin:issue-1", "done"},
      {"task", "priority", "set", "lin:issue-1", "high"},
      {"task", "update", "lin:issue-1", "--title", "Back"},
  };
  for (const auto& write : writes) {
    const e2e::Run run = lin.run(write);
    EXPECT_EQ(run.exit_code, 1) << json(write).dump() << run.out;
    EXPECT_NE(run.err.find("lin:issue-1"), std::string::npos) << run.err;
    const auto sent = lin.take_names();
    EXPECT_EQ(std::ranges::count_if(
                  sent, [](const std::string& name) { return name.ends_with("_mutation"); }),
              0)
        << json(write).dump() << json(sent).dump();
  }
}

// ---- Projects, documents and comments -----------------------------------------------

TEST(E2eLinearWrites, ProjectAndDocumentWrites) {
  LinearWrites lin;
  // The body of the project comes from standard input. Its id is looked up before the create, and
  // the project is read once more after it.
  const e2e::Run project =
      lin.run({"project", "create", "lin", "--id", "launch", "--title", "Launch"}, "The plan.\n");
  EXPECT_EQ(project.exit_code, 0) << project.err;
  EXPECT_EQ(lin.take_names(), writes_e2e_names({"team_context_query", "project_by_id_query",
                                                "project_create_mutation", "project_by_id_query"}))
      << project.out;
  EXPECT_EQ(lin.state().items().projects.back().name, "Launch");

  lin.run_json({"project", "metadata", "set", "lin:project-1", "team.area", "\"api\""});
  EXPECT_EQ(lin.take_names(), writes_e2e_names({"team_context_query", "project_by_id_query",
                                                "project_update_mutation", "project_by_id_query"}));
  // Projects follow the rule that issues do: setting a value that is already there ends after the
  // read, without a mutation.
  lin.run_json({"project", "metadata", "set", "lin:project-1", "team.area", "\"api\""});
  EXPECT_EQ(lin.take_names(), writes_e2e_names({"team_context_query", "project_by_id_query"}));

  // A document of no project belongs to the team.
  lin.run_json({"document", "copy", "mem:D", "--to", "lin"});
  const auto names = lin.take_names();
  EXPECT_EQ(std::ranges::count(names, "document_create_mutation"), 1) << json(names).dump();
  // requests() returns the whole history, so the create has to be searched for. This is the first
  // document create of the test, and find returns the first match, so adding an earlier one would
  // make the checks below look at the wrong request.
  const auto requests = lin.requests();
  const auto create =
      std::ranges::find(requests, LinearDoc::document_create_mutation, &test::LinearRequest::doc);
  ASSERT_NE(create, requests.end());
  // value() yields an empty string when the field is missing, so a create without a team fails the
  // comparison instead of throwing.
  EXPECT_EQ(create->variables.at("input").value("teamId", ""), "team-1");
  EXPECT_FALSE(create->variables.at("input").contains("projectId"));
  EXPECT_EQ(lin.state().items().documents.back().title, "Notes");

  lin.run_json({"document", "metadata", "set", "lin:doc-1-1", "team.area", "1"});
  EXPECT_EQ(lin.take_names(),
            writes_e2e_names({"team_context_query", "document_by_id_query",
                              "document_update_mutation", "document_by_id_query"}));
}

// `document create` always names a project, so a document of none comes in
// by a copy: the lookup of an earlier copy, the team, and the create with
// `teamId` and no `projectId`. Copied again, the copy is found unchanged.
TEST(E2eLinearWrites, ADocumentOfNoProjectBelongsToTheTeam) {
  LinearWrites lin;
  lin.run_json({"document", "copy", "mem:D", "--to", "lin"});
  EXPECT_EQ(lin.take_names(), writes_e2e_names({"team_context_query", "documents_page_query",
                                                "document_create_mutation"}));
  // The create is the last request of the copy, as the sequence just checked shows, so back() is
  // that create. `create` refers into this local vector, which is why the vector is kept in a
  // variable.
  const auto requests = lin.requests();
  const test::LinearRequest& create = requests.back();
  EXPECT_EQ(create.doc, LinearDoc::document_create_mutation);
  EXPECT_EQ(create.variables.at("input").value("teamId", ""), "team-1");
  EXPECT_FALSE(create.variables.at("input").contains("projectId"));
  const auto documents = lin.state().items().documents;
  EXPECT_EQ(documents.back().title, "Notes");
  EXPECT_EQ(documents.back().project, std::nullopt);

  // The second copy ends with a read of the document it finds and sends no create or update.
  lin.run_json({"document", "copy", "mem:D", "--to", "lin"});
  EXPECT_EQ(lin.take_names(), writes_e2e_names({"team_context_query", "documents_page_query",
                                                "document_by_id_query"}));
}

// The project's task fails to land: the copy deletes the project it made.
TEST(E2eLinearWrites, AProjectCopyRolledBackDeletesWhatItMade) {
  LinearWrites lin;
  // The project mem:P holds one task, T1, so the first issue create is the one that belongs to it.
  // By then the project exists in Linear, which is what gives the undo something to delete.
  lin.state().fault(LinearDoc::issue_create_mutation, 1,
                    test::linear_data({{"issueCreate", {{"success", false}}}}));
  const e2e::Run copied = lin.run({"project", "copy", "mem:P", "--to", "lin"});
  EXPECT_NE(copied.exit_code, 0) << copied.out;
  const auto names = lin.take_names();
  EXPECT_EQ(std::ranges::count(names, "project_create_mutation"), 1) << json(names).dump();
  EXPECT_EQ(std::ranges::count(names, "project_delete_mutation"), 1) << json(names).dump();
  // Three is the number of projects the fixture starts with, so the new one is gone and none of
  // the others was deleted with it.
  EXPECT_EQ(lin.state().items().projects.size(), 3u);
}

TEST(E2eLinearWrites, Comments) {
  LinearWrites lin;
  // The words of a comment arrive on standard input. The id in the answer is kept because the edit
  // and the delete further down need it.
  const json added = lin.run_json({"task", "comment", "add", "lin:issue-2"}, "Looks good.");
  EXPECT_EQ(lin.take_names(), writes_e2e_names({"team_context_query", "issue_by_id_query",
                                                "comment_create_mutation"}));
  const std::string comment = added.at("id").get<std::string>();

  // A comment in another author's name is refused before a single request, not even the team
  // lookup, so the log is empty afterwards.
  const e2e::Run as_other =
      lin.run({"task", "comment", "add", "lin:issue-2", "--author", "bo"}, "Not mine.");
  EXPECT_NE(as_other.exit_code, 0);
  EXPECT_NE(as_other.err.find("cannot post a comment as bo"), std::string::npos) << as_other.err;
  EXPECT_TRUE(lin.take_names().empty());

  const json listed = lin.run_json({"task", "comment", "list", "lin:issue-2"});
  EXPECT_EQ(lin.take_names(), writes_e2e_names({"team_context_query", "issue_comments_page_query"}))
      << listed.dump();

  // Editing and deleting both read the issue and then the comment before they write. Neither sends
  // anything to the other mutation, and after the delete the issue has no comments left.
  lin.run_json({"task", "comment", "edit", "lin:issue-2", comment}, "Looks better.");
  EXPECT_EQ(lin.take_names(), writes_e2e_names({"team_context_query", "issue_by_id_query",
                                                "comment_by_id_query", "comment_update_mutation"}));
  lin.run_json({"task", "comment", "delete", "lin:issue-2", comment});
  EXPECT_EQ(lin.take_names(), writes_e2e_names({"team_context_query", "issue_by_id_query",
                                                "comment_by_id_query", "comment_delete_mutation"}));
  EXPECT_TRUE(lin.issue("issue-2")->comments.empty());
}

// A private task goes only to a source declared private whose backend
// agrees: the team lookup answers that, and the write reuses it. A
// workspace Linear does not name cannot be vouched for: nothing is written.
TEST(E2eLinearWrites, APrivateCopyIntoASourceDeclaredPrivate) {
  // The setting is a line of the source's own block, so it has four spaces in front and ends in a
  // newline, as the constructor requires.
  LinearWrites lin("    visibility: private\n");
  lin.run_json({"task", "copy", "mem:T4", "--to", "lin"});
  const auto names = lin.take_names();
  EXPECT_EQ(names,
            writes_e2e_names({"team_context_query", "issues_page_query", "issue_create_mutation"}));
  // The fake appends new issues at the end, so back() is the copy. Its description records the
  // classification, which keeps that fact with the issue inside Linear.
  EXPECT_NE(lin.state().items().issues.back().description->find("\"veltrax.classification\""),
            std::string::npos);

  // A second, separate workspace: removing the organization id affects only this fake. The source
  // is still declared private, so it is the missing answer from Linear that causes the refusal,
  // not the config.
  LinearWrites unnamed("    visibility: private\n");
  unnamed.fake().edit_workspace(
      [](test::FakeLinearWorkspace& workspace) { workspace.organization_id.reset(); });
  const e2e::Run refused = unnamed.run({"task", "copy", "mem:T4", "--to", "lin"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("source lin cannot verify that it is private: Linear named no "
                             "workspace for its credential"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(std::ranges::count(unnamed.take_names(), "issue_create_mutation"), 0);
}

}  // namespace
}  // namespace veltrax::e2e

namespace veltrax::e2e {
namespace {

// The metadata an issue's description carries in its slot.
json linear_slot_of(const test::FakeLinearIssue* issue) {
  // A missing issue and one without a description both count as an empty slot, so callers can
  // compare the results before and after a command without checking for null.
  if (issue == nullptr || !issue->description) return json::object();
  return slot_between(*issue->description, "<!-- veltrax.metadata `", "` -->");
}

TEST(E2eLinearWrites, WritersOfOneIssueOnThisMachineTakeTurns) {
  LinearWrites lin("    cache: {enabled: true}\n");
  // The callback reads the slot from the fake's state and not from a command, so the helper judges
  // the writers by what Linear ended up holding. It is called while this test's objects are alive,
  // which makes the capture by reference valid.
  check_concurrent_metadata_writers(lin.sandbox(), {{"LINEAR_API_KEY", std::string(kWritesE2eKey)}},
                                    "lin:issue-2",
                                    [&] { return linear_slot_of(lin.issue("issue-2")); });
  EXPECT_FALSE(std::filesystem::exists(lin.sandbox().work() / "veltrax"));
}

// A user the password database gives no home, or a home that does not
// exist (a container's bare uid, `nobody`), still writes, and its writers
// still take turns: their locks live under /tmp (the sandbox's stand-in).
TEST(E2eLinearWrites, WritersWithoutAHomeOfTheirOwnTakeTurns) {
  LinearWrites lin;
  const std::string key(kWritesE2eKey);
  // Both writers name the same issue, but one has no lock home at all and the other is given a
  // path that does not exist. They must still arrive at one common folder for their locks, since
  // two different folders would let them write at the same time.
  check_concurrent_metadata_writers(
      lin.sandbox(),
      {{"lin:issue-2", {{"LINEAR_API_KEY", key}, {"QZV_ITEM_LOCK_HOME", "none"}}},
       {"lin:issue-2",
        {{"LINEAR_API_KEY", key},
         {"QZV_ITEM_LOCK_HOME", (lin.sandbox().work() / "nonexistent").string()}}}},
      [&] { return linear_slot_of(lin.issue("issue-2")); });
  // The folder's name carries the effective user id, for example "veltrax-1000" for user 1000. The
  // check after it makes sure that nothing was put in the sandbox's home instead.
  EXPECT_TRUE(std::filesystem::is_directory(lin.sandbox().tmp() /
                                            ("veltrax-" + std::to_string(::geteuid())) / "locks"));
  EXPECT_FALSE(std::filesystem::exists(lin.sandbox().home() / ".local"));
}

TEST(E2eLinearWrites, AWriterWaitsForAHeldIssueThenFailsHavingSentNothing) {
  LinearWrites lin;
  const json before = linear_slot_of(lin.issue("issue-2"));
  test::FakeClockServer clock;
  clock.start_answering();
  // The test process itself takes the lock, under the same plugin name, endpoint and issue id the
  // command will use. If one of the three differed, the two locks would have nothing to do with
  // each other and the write would go through. `held` has to stay alive until the command has
  // finished.
  const api::ItemLock held =
      hold_item_lock(lin.sandbox(), "linear", lin.fake().endpoint(), "issue-2");
  // This calls the sandbox directly because the command needs a variable more than run passes on:
  // the one that puts it on the simulated clock. The 10 seconds named in the message below are
  // counted on that clock.
  const e2e::Run run = lin.sandbox().run(
      {"task", "metadata", "set", "lin:issue-2", "team.area", "\"api\""},
      {{"LINEAR_API_KEY", std::string(kWritesE2eKey)}, {"QZV_SIMULATED_CLOCK", clock.variable(1)}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("item issue-2 of source lin is being written by another process on this "
                         "machine, which still held its lock " +
                         lin.sandbox().home().string() + "/.local/state/veltrax/locks/"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(" after 10 s; nothing was written; next: run the command again"),
            std::string::npos)
      << run.err;
  // The log is empty, team lookup included, so the command waits for the lock before it talks to
  // Linear at all.
  EXPECT_TRUE(lin.take_names().empty());
  EXPECT_EQ(linear_slot_of(lin.issue("issue-2")), before);
}

// A copy onto an issue it copied before holds the issue from its read to
// its write: while another process holds it, the copy waits, then fails
// having sent nothing for it; let go, the copy goes through.
TEST(E2eLinearWrites, ACopyHoldsItsCounterpartFromItsReadToItsWrite) {
  LinearWrites lin;
  const std::filesystem::path file = lin.sandbox().work() / "md" / "tasks" / "api.md";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "---\ntitle: Api\nstatus: todo\n---\nThe api.\n";
  const json first = lin.run_json({"task", "copy", "md:api", "--to", "lin"});
  const std::string to = first.at("items")[0].at("destination");
  ASSERT_TRUE(to.starts_with("lin:")) << first.dump();
  const std::string issue = to.substr(4);
  // The file is read back and changed in place instead of written anew, because the first copy may
  // have added its own link to it and that has to survive. "The api." is 8 characters long, so the
  // replacement swaps exactly that sentence.
  std::ifstream in(file, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  in.close();
  text.replace(text.find("The api."), 8, "The api, changed.");
  std::ofstream(file, std::ios::trunc) << text;
  const std::optional<std::string> description = lin.issue(issue)->description;
  lin.take_names();
  {
    // The block limits how long the lock is held. At its closing brace `held` is released, and the
    // copy after it can go through.
    test::FakeClockServer clock;
    clock.start_answering();
    const api::ItemLock held =
        hold_item_lock(lin.sandbox(), "linear", lin.fake().endpoint(), issue);
    const e2e::Run waited = lin.sandbox().run({"task", "copy", "md:api", "--to", "lin"},
                                              {{"LINEAR_API_KEY", std::string(kWritesE2eKey)},
                                               {"QZV_SIMULATED_CLOCK", clock.variable(1)}});
    EXPECT_EQ(waited.exit_code, 1) << waited.err;
    EXPECT_NE(waited.err.find("item " + issue +
                              " of source lin is being written by another process on this machine"),
              std::string::npos)
        << waited.err;
    // Other reads may happen, such as the one finding the earlier copy, but the issue itself may
    // not be read by id. If the read came before the wait, the copy could go on to write from a
    // state the other process had since replaced.
    for (const std::string& name : lin.take_names()) {
      EXPECT_FALSE(name.ends_with("_mutation")) << name;
      EXPECT_NE(name, "issue_by_id_query");
    }
    EXPECT_EQ(lin.issue(issue)->description, description);
  }
  const json copied = lin.run_json({"task", "copy", "md:api", "--to", "lin"});
  EXPECT_EQ(copied.at("items")[0].at("action"), "updated") << copied.dump();
  EXPECT_NE(lin.issue(issue)->description.value_or("").find("The api, changed."),
            std::string::npos);
}

// One issue has one lock whatever names it and whatever the writer's
// environment: its id or its key, a source with the team or one without
// whose endpoint is spelled another way, a runtime folder or none, one home
// or another.
TEST(E2eLinearWrites, WritersOfOneIssueTakeTurnsWhateverTheirNameTeamOrEnvironment) {
  LinearWrites lin("", [](const std::string& endpoint) {
    return "  whole:\n    plugin: linear\n    config:\n      endpoint: \"HTTP" +
           endpoint.substr(4) +
           "?spelt=1\"\n      status_mapping: {backlog: Backlog, todo: Todo, in-progress: In "
           "Progress, done: Done, cancelled: Canceled}\n";
  });
  const std::string key(kWritesE2eKey);
  const std::filesystem::path elsewhere = lin.sandbox().work() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // Four writers, one issue: each source names it once by id and once by key, and the environment
  // differs in the runtime folder and the home. kLeftOut stands where a variable is to be absent.
  // If any of these differences took part in choosing the lock, two writers could overlap and lose
  // an entry.
  check_concurrent_metadata_writers(
      lin.sandbox(),
      {{"lin:issue-2", {{"LINEAR_API_KEY", key}}},
       {"lin:ENG-2", {{"LINEAR_API_KEY", key}, {"XDG_RUNTIME_DIR", kLeftOut}}},
       {"whole:issue-2", {{"LINEAR_API_KEY", key}, {"HOME", elsewhere.string()}}},
       {"whole:ENG-2",
        {{"LINEAR_API_KEY", key}, {"XDG_RUNTIME_DIR", kLeftOut}, {"HOME", elsewhere.string()}}}},
      [&] { return linear_slot_of(lin.issue("issue-2")); });
}

// Builds the config block of one more source. `scope` goes inside `config`, so its lines need six
// spaces. The block ends after status_mapping, which lets a caller append settings of the source
// itself, such as the cache line, at four spaces.
std::string extra_linear_source(const std::string& name, const std::string& endpoint,
                                const std::string& scope) {
  return "  " + name + ":\n    plugin: linear\n    config:\n      endpoint: \"" + endpoint +
         "\"\n" + scope +
         "      status_mapping: {backlog: Backlog, todo: Todo, in-progress: In Progress, done: "
         "Done, cancelled: Canceled}\n";
}

// A source scoped to a project holds that project's issues alone: every
// verb naming an issue of another project by id finds no such task, as
// `show` does, and sends no write.
TEST(E2eLinearWrites, AProjectScopeBindsEveryVerbThatNamesAnIssue) {
  LinearWrites lin("    cache: {enabled: true}\n", [](const std::string& endpoint) {
    return extra_linear_source("scoped", endpoint, "      team: ENG\n      project: project-1\n") +
           "    cache: {enabled: true}\n";
  });
  const e2e::Run shown = lin.run({"task", "show", "scoped:issue-1"});
  EXPECT_EQ(shown.exit_code, 1) << shown.out;
  EXPECT_TRUE(shown.err.starts_with("veltrax: no task with the id scoped:issue-1\n")) << shown.err;
  // The same issue is readable through `lin`, which has no project scope. This shows that the
  // refusal above comes from the scope, and it supplies a current version for the --expect cases.
  const json held = lin.run_json({"task", "show", "lin:issue-1"});
  const std::string version = held.at("items")[0].at("item").value("version", "");
  // A copy and not the pointer, because the later call to issue() replaces the data the pointer
  // refers to.
  const test::FakeLinearIssue before = *lin.issue("issue-1");
  lin.take_names();
  std::vector<std::vector<std::string>> verbs = {
      {"task", "status", "set", "scoped:issue-1", "done"},
      {"task", "update", "scoped:issue-1", "--status", "in-progress"},
      {"task", "update", "scoped:issue-1", "--title", "Moved"},
      {"task", "priority", "set", "scoped:issue-1", "high"},
      {"task", "metadata", "set", "scoped:issue-1", "team.area", "\"api\""},
      {"task", "deps", "scoped:issue-1"},
      {"task", "deps", "scoped:issue-1", "--direction", "depended-on-by"},
      {"task", "comment", "list", "scoped:issue-1"},
      {"task", "comment", "add", "scoped:issue-1"},
  };
  // With the right version at hand, a conditional write has no reason of its own to fail, so a
  // refusal must come from the scope. The two cases are added only if the answer carried a
  // version.
  if (!version.empty()) {
    verbs.push_back({"task", "status", "set", "scoped:issue-1", "done", "--expect", version});
    verbs.push_back(
        {"task", "update", "scoped:issue-1", "--status", "in-progress", "--expect", version});
  }
  for (const auto& verb : verbs) {
    // Every verb gets the same input, although only adding a comment has a use for it. Without it
    // that command could fail for want of a text and not because of the scope.
    const e2e::Run run = lin.run(verb, "Words.");
    EXPECT_EQ(run.exit_code, 1) << json(verb).dump() << run.out << run.err;
    EXPECT_TRUE(run.err.starts_with("veltrax: no task with the id scoped:issue-1\n") ||
                run.err.starts_with("veltrax: no task with the id scoped:issue-1\n"))
        << json(verb).dump() << run.err;
    for (const std::string& name : lin.take_names()) {
      EXPECT_FALSE(name.ends_with("_mutation")) << json(verb).dump() << name;
    }
  }
  const e2e::Run project = lin.run({"project", "deps", "scoped:project-2"});
  EXPECT_EQ(project.exit_code, 1) << project.err;
  EXPECT_TRUE(project.err.starts_with("veltrax: no project with the id scoped:project-2\n"))
      << project.err;
  // The issue is compared field by field with the earlier copy, then changed through `lin`. That
  // last step shows the write is possible and that only the scope held it back.
  const test::FakeLinearIssue after = *lin.issue("issue-1");
  EXPECT_EQ(after.description, before.description);
  EXPECT_EQ(after.state, before.state);
  EXPECT_EQ(after.title, before.title);
  EXPECT_TRUE(after.comments.empty());
  // The same verbs reach it through a source without the scope.
  lin.run_json({"task", "status", "set", "lin:issue-1", "done"});
  EXPECT_NE(lin.issue("issue-1")->state, before.state);
}

// A source whose team Linear does not have refuses every command with the
// text its listings give, after the command's one team lookup and before
// anything else is sent: every write and read verb, on a plain source and on
// a cached one scoped to a project (whose scope read would otherwise come
// first), two commands at once, and the same source once the team is there.
TEST(E2eLinearWrites, ASourceWhoseTeamDoesNotResolveRefusesEveryCommand) {
  // The two sources reach the same failure by different routes: "nope" is plain, while "nopep" is
  // cached, limited to a project and spells the team in small letters. That spelling must come
  // back unchanged in the message.
  LinearWrites lin("", [](const std::string& endpoint) {
    return extra_linear_source("nope", endpoint, "      team: NOPE\n") +
           extra_linear_source("nopep", endpoint, "      team: nope\n      project: project-1\n") +
           "    cache: {enabled: true}\n";
  });
  // Both files are written before the loop and passed by full path, so the template and content
  // cases have valid input and the team is left as the only reason to fail.
  const std::string templ = (lin.sandbox().work() / "t.md").string();
  std::ofstream(templ) << "---\nveltrax_template: 1\nvariables:\n  title:\n    description: The "
                          "title\n---\n# {{ title }}\n";
  const std::string body = (lin.sandbox().work() / "body.md").string();
  std::ofstream(body) << "New body.\n";
  lin.take_names();
  // Builds the expected sentence from the source's name and the team as configured. It is searched
  // for inside the error text, so whatever a command prints around it is left open.
  const auto refusal = [](const std::string& source, const std::string& team) {
    return "source " + source + " cannot resolve the configured team \"" + team +
           "\": found 0 matches; next: set team to the key of exactly one team this credential "
           "can see";
  };
  // A write or a walk fails (1); a read fails as a source's part of an
  // answer does (4). `{}` is the source's name.
  struct Case {
    int exit_code;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {1, {"task", "create", "{}", "--project", "project-1", "--title", "New"}},
      {1,
       {"task", "create", "{}", "--project", "project-1", "--title", "Ship", "--template", templ,
        "--var", "title=Ship", "--no-interactive"}},
      {1, {"project", "create", "{}", "--id", "launch", "--title", "Launch"}},
      {1, {"document", "create", "{}", "--project", "project-1", "--title", "Notes"}},
      {1, {"task", "update", "{}:issue-3", "--title", "Renamed"}},
      {1, {"task", "status", "set", "{}:issue-3", "done"}},
      {1, {"task", "priority", "set", "{}:issue-3", "low"}},
      {1, {"task", "content", "set", "{}:issue-3", "--file", body}},
      {1, {"task", "metadata", "set", "{}:issue-3", "team.area", "\"api\""}},
      {1, {"project", "metadata", "set", "{}:project-1", "team.area", "\"api\""}},
      {1, {"document", "metadata", "set", "{}:doc-1-1", "team.area", "\"api\""}},
      {1, {"task", "comment", "add", "{}:issue-3"}},
      {1, {"task", "copy", "mem:T2", "--to", "{}"}},
      {1, {"project", "copy", "mem:P", "--to", "{}"}},
      {1, {"task", "delete", "{}:issue-3", "--yes"}},
      {1, {"project", "delete", "{}:project-1", "--yes"}},
      {1, {"document", "delete", "{}:doc-1-1", "--yes"}},
      {4, {"task", "show", "{}:issue-3"}},
      {4, {"task", "show-many", "{}:issue-3", "{}:issue-2"}},
      {4, {"project", "show", "{}:project-1"}},
      {4, {"document", "show", "{}:doc-1-1"}},
      {4, {"task", "list", "--source", "{}"}},
      {4, {"project", "list", "--source", "{}"}},
      {4, {"document", "list", "--source", "{}"}},
      {4, {"search", "Issue", "--source", "{}"}},
      {4, {"label", "list", "--source", "{}"}},
      {4, {"task", "deps", "{}:issue-3"}},
      {4, {"project", "deps", "{}:project-1"}},
      {1, {"project", "graph", "{}:project-1"}},
      {1, {"task", "comment", "list", "{}:issue-3"}},
      {1, {"task", "answers", "{}:issue-3"}},
  };
  for (const auto& [source, team] :
       {std::pair<std::string, std::string>{"nope", "NOPE"}, {"nopep", "nope"}}) {
    for (const Case& c : cases) {
      std::vector<std::string> args = c.args;
      // Puts the source's name in place of the first "{}" of each argument: "{}:issue-3" becomes
      // "nope:issue-3". Arguments without the mark stay as they are.
      for (std::string& arg : args) {
        if (const auto at = arg.find("{}"); at != std::string::npos) arg.replace(at, 2, source);
      }
      const e2e::Run run = lin.run(args, "Words.");
      EXPECT_EQ(run.exit_code, c.exit_code) << json(args).dump() << run.out << run.err;
      EXPECT_NE(run.err.find(refusal(source, team)), std::string::npos)
          << json(args).dump() << run.out << run.err;
      // The one lookup, alone or in the command's first query; nothing written.
      const auto names = lin.take_names();
      // This must stop the test, because front() on an empty vector is undefined. The following
      // checks allow the lookup and at most one further request, with the lookup first and sent
      // once.
      ASSERT_FALSE(names.empty()) << json(args).dump();
      EXPECT_EQ(names.front(), "team_context_query") << json(args).dump();
      EXPECT_EQ(std::ranges::count(names, "team_context_query"), 1) << json(names).dump();
      EXPECT_LE(names.size(), 2u) << json(names).dump();
      EXPECT_EQ(std::ranges::count_if(
                    names, [](const std::string& name) { return name.ends_with("_mutation"); }),
                0)
          << json(names).dump();
    }
  }
  EXPECT_TRUE(lin.issue("issue-3")->comments.empty());
  EXPECT_EQ(lin.issue("issue-3")->title, "Issue 3");

  // Two commands at once: each asks once, and neither writes.
  const std::map<std::string, std::string> env{{"LINEAR_API_KEY", std::string(kWritesE2eKey)}};
  // Starts both commands together. They share the sandbox but not a process, so each has to make
  // its own team lookup.
  const std::vector<e2e::Run> together = lin.sandbox().run_together(
      {{"task", "metadata", "set", "nope:issue-3", "team.area", "\"api\""},
       {"document", "create", "nope", "--project", "project-1", "--title", "Notes"}},
      env);
  for (const e2e::Run& run : together) {
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find(refusal("nope", "NOPE")), std::string::npos) << run.err;
  }
  // Each its one request: the lookup with its first read, in either order.
  std::vector<std::string> both = lin.take_names();
  // The requests of the two commands can arrive in any order, so the names are sorted first. What
  // is left to check is the total: two lookups, one issue read for the metadata and one project
  // read for the document.
  std::ranges::sort(both);
  EXPECT_EQ(both, writes_e2e_names({"issue_by_id_query", "project_by_id_query",
                                    "team_context_query", "team_context_query"}));

  // Once Linear has the team, the next command writes.
  lin.fake().edit_workspace(
      [](test::FakeLinearWorkspace& workspace) { workspace.teams.emplace_back("NOPE", "team-2"); });
  // The same source works as soon as the team exists, so the earlier refusals were not remembered
  // anywhere. The issue had no comments before this, which makes 1 the right count.
  const e2e::Run added = lin.run({"task", "comment", "add", "nope:issue-3"}, "Words.");
  EXPECT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(lin.issue("issue-3")->comments.size(), 1u);
}

// Two copies naming the same issues in opposite orders: neither waits for
// the other while holding what the other waits for, and both finish.
TEST(E2eLinearWrites, CopiesNamingItemsInOppositeOrdersBothFinish) {
  LinearWrites lin;
  const auto write_task = [&](const std::string& id, const std::string& body) {
    std::filesystem::create_directories(lin.sandbox().work() / "md" / "tasks");
    // Rewrites the whole file each time, front matter included, so between rounds only the body
    // differs.
    std::ofstream(lin.sandbox().work() / "md" / "tasks" / (id + ".md"), std::ios::trunc)
        << "---\ntitle: " << id << "\nstatus: todo\n---\n"
        << body << "\n";
  };
  write_task("a1", "First.");
  write_task("b1", "First.");
  const json first = lin.run_json({"task", "copy", "md:a1", "md:b1", "--to", "lin"});
  ASSERT_EQ(copy_actions(first), (std::vector<std::string>{"created", "created"}));
  // Whether two processes get in each other's way depends on timing, so one round proves little.
  // Five rounds give a wrong locking order more chances to show itself.
  for (int round = 1; round <= 5; ++round) {
    const std::string body = "Round " + std::to_string(round) + ".";
    // Both tasks get the round's text before the two copies start. Either copy would write the
    // same body, so the result does not depend on which of them comes last.
    write_task("a1", body);
    write_task("b1", body);
    const std::map<std::string, std::string> env{{"LINEAR_API_KEY", std::string(kWritesE2eKey)}};
    const std::vector<e2e::Run> runs =
        lin.sandbox().run_together({{"task", "copy", "md:a1", "md:b1", "--to", "lin"},
                                    {"task", "copy", "md:b1", "md:a1", "--to", "lin"}},
                                   env);
    for (const e2e::Run& run : runs)
      EXPECT_EQ(run.exit_code, 0) << "round " << round << ": " << run.err;
    // The destinations come from the very first copy. Looking there each round also shows that the
    // issues were updated in place, since new ones would leave the old text in these.
    for (const json& item : first.at("items")) {
      const std::string issue = item.at("destination").get<std::string>().substr(4);
      EXPECT_NE(lin.issue(issue)->description.value_or("").find(body), std::string::npos)
          << "round " << round << ", " << issue;
    }
  }
}

// A copy's holds stay few whatever its size: under a hard limit of 256 open
// files a project copy of 300 tasks goes through, unchanged or changed.
TEST(E2eLinearWrites, AProjectCopyOfThreeHundredTasksPassesUnderTwoHundredFiftySixOpenFiles) {
  LinearWrites lin;
  const std::filesystem::path md = lin.sandbox().work() / "md";
  std::filesystem::create_directories(md / "tasks");
  std::filesystem::create_directories(md / "projects");
  std::ofstream(md / "projects" / "big.md") << "---\ntitle: Big\nstatus: todo\n---\nMany.\n";
  const auto write_tasks = [&](const std::string& body) {
    for (int i = 0; i < 300; ++i) {
      // The number is padded to three digits, giving t000 to t299. Each file names the project
      // big, which is how copying md:big takes the tasks along.
      std::ofstream(md / "tasks" / fmt::format("t{:03}.md", i), std::ios::trunc)
          << "---\ntitle: Task " << i << "\nstatus: todo\nproject: big\n---\n"
          << body << "\n";
    }
  };
  write_tasks("First.");
  const json created = lin.run_json({"project", "copy", "md:big", "--to", "lin"});
  // 301 is the project plus its 300 tasks. The first copy runs without the limit; it is set just
  // afterwards, for the two copies that meet existing issues.
  ASSERT_EQ(created.at("items").size(), 301u);

  lin.sandbox().limit_open_files(256);
  const json unchanged = lin.run_json({"project", "copy", "md:big", "--to", "lin"});
  ASSERT_EQ(unchanged.at("items").size(), 301u);
  for (const std::string& action : copy_actions(unchanged)) EXPECT_EQ(action, "unchanged");

  write_tasks("Changed.");
  const json changed = lin.run_json({"project", "copy", "md:big", "--to", "lin"});
  ASSERT_EQ(changed.at("items").size(), 301u);
  const std::vector<std::string> actions = copy_actions(changed);
  // Only the task files were rewritten, so 300 items are updated and not 301: the project's own
  // file is the same as before.
  EXPECT_EQ(std::ranges::count(actions, "updated"), 300) << changed.dump();
}

// A copy whose create landed and whose next step failed takes that item
// back too, and says what it took back.
TEST(E2eLinearWrites, AFailedCopyTakesBackAnIssueWhoseCreationLanded) {
  LinearWrites lin;
  const auto write_task = [&](const std::string& id, const std::string& front) {
    std::filesystem::create_directories(lin.sandbox().work() / "md" / "tasks");
    std::ofstream(lin.sandbox().work() / "md" / "tasks" / (id + ".md"))
        << "---\ntitle: " << id << "\nstatus: todo\n"
        << front << "---\nBody of " << id << ".\n";
  };
  write_task("api", "");
  write_task("ui", "depends_on: [api]\n");
  // Counting before the copy lets the test compare with the starting number and not depend on how
  // many issues the fixture has.
  const std::size_t issues_before = lin.state().items().issues.size();
  // The chain ui -> api needs one relation, so this failure hits the first and only one. Both
  // issues have been created at that point, which makes two deletes the right number below.
  lin.state().fault(LinearDoc::issue_relation_create_mutation, 1, test::linear_error("boom"));
  const e2e::Run failed = lin.run({"task", "copy", "md:api", "md:ui", "--to", "lin"});
  EXPECT_EQ(failed.exit_code, 1);
  // Both issues it created are gone again, the one whose relation failed
  // among them.
  EXPECT_EQ(lin.state().items().issues.size(), issues_before) << failed.err;
  EXPECT_EQ(std::ranges::count(lin.take_names(), "issue_delete_mutation"), 2);
  EXPECT_NE(failed.err.find("the copy failed and was undone: nothing it wrote is left."),
            std::string::npos)
      << failed.err;
  // The position is kept so that the next two searches start from it. This way the texts must
  // appear after "it failed because", as part of the reason, and not somewhere else in the
  // message.
  const std::size_t because = failed.err.find("it failed because: source lin could not do it: ");
  ASSERT_NE(because, std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find(": issue issue-new-", because), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find(" was written, but its dependency relations were not brought in line "
                            "with it: ",
                            because),
            std::string::npos)
      << failed.err;
  const std::size_t taken = failed.err.find("it took back what it had written to: lin:issue-new-");
  ASSERT_NE(taken, std::string::npos) << failed.err;
  // Cuts out the one line that lists what was taken back, up to its newline. Two issues are
  // separated by one comma, so a count of 1 means that both are named: the one without trouble and
  // the one whose relation failed.
  const std::string line = failed.err.substr(taken, failed.err.find('\n', taken) - taken);
  EXPECT_EQ(std::count(line.begin(), line.end(), ','), 1) << line;
}

}  // namespace
}  // namespace veltrax::e2e
