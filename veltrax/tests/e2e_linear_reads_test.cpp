// The read verbs over a `linear` source answered by the state-backed fake
// Linear: what each prints, and exactly which requests it sent.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_linear.hpp"
#include "tests/support/fake_linear_items.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

using nlohmann::json;
using test::FakeLinear;
using test::FakeLinearItems;
using test::FakeLinearState;
using test::FakeLinearWorkspace;
using test::LinearDoc;

// The first twelve characters, "lin_api_read", are what run() looks for in the output, so a key
// printed whole or cut short after them is caught.
constexpr std::string_view kReadsE2eKey = "lin_api_reads_e2e_0123456789";

// A sandbox whose source `lin` is a linear source over a fake serving
// `workspace`.
class LinearReads {
 public:
  // extra_config is pasted after six spaces, inside the config block. A caller adding more lines
  // must supply their indentation: six spaces stay inside config, while four spaces make the line
  // a sibling of plugin and config, as the cache test does.
  explicit LinearReads(FakeLinearItems workspace, const std::string& extra_config = "team: ENG")
      : fake_(FakeLinear::start(std::string(kReadsE2eKey))),
        state_(FakeLinearState::attach(*fake_, std::move(workspace))) {
    // This default workspace is what team lookups are answered from. A test that needs other teams
    // calls serve_workspace again before its first run.
    fake_->serve_workspace(FakeLinearWorkspace{});
    sandbox_.write_user_config(
        "sources:\n  lin:\n    plugin: linear\n    config:\n      endpoint: \"" +
        fake_->endpoint() + "\"\n      " + extra_config + "\n");
  }

  // Each command gets the key through its environment alone, since the written config holds none.
  // Both output streams are then searched for the key's prefix, so all tests built on this class
  // check for a leaked key without asking for it.
  Run run(const std::vector<std::string>& args) const {
    Run run = sandbox_.run(args, {{"LINEAR_API_KEY", std::string(kReadsE2eKey)}});
    for (const std::string* text : {&run.out, &run.err}) {
      EXPECT_EQ(text->find(kReadsE2eKey.substr(0, 12)), std::string::npos) << *text;
    }
    return run;
  }
  // Only for commands that should succeed, since any exit code but 0 fails the test here. Commands
  // expected to fail go through run() and parse the output themselves.
  json run_json(const std::vector<std::string>& args) const {
    std::vector<std::string> with = {"--json"};
    // The flag goes in front of the verb, so callers pass the same arguments they would give to
    // run().
    with.insert(with.end(), args.begin(), args.end());
    const Run ran = run(with);
    EXPECT_EQ(ran.exit_code, 0) << ran.err << ran.out;
    return json::parse(ran.out);
  }

  // The requests since the last call: each document's name and variables.
  std::vector<test::LinearRequest> take_requests() {
    auto all = fake_->requests();
    // The fake's log keeps growing, so the slice starts where the last call stopped. If a first
    // run logged 2 documents and the next logs 3, seen_ is 2 and the slice is entries 2 to 4.
    std::vector<test::LinearRequest> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_),
                                           all.end());
    seen_ = all.size();
    return fresh;
  }
  // This moves the same cursor as take_requests(), so a run's requests can be taken by one of the
  // two, once. Tests that need both names and variables take the requests.
  std::vector<std::string> take_names() {
    std::vector<std::string> names;
    for (const auto& request : take_requests()) names.emplace_back(request.name());
    return names;
  }

  // The same source served by `veltrax-source` as a `subprocess` source.
  void serve_through_veltrax_source() const {
    // This replaces the config but keeps the fake, its state and its log, so requests from before
    // and after the switch can be compared. The team is fixed to ENG here; the constructor's
    // extra_config is not carried over.
    sandbox_.write_user_config(
        "sources:\n  lin:\n    plugin: subprocess\n    config:\n      command: " +
        std::string(VELTRAX_SOURCE_BIN) +
        "\n      secrets: [LINEAR_API_KEY]\n      settings:\n        kind: linear\n        "
        "config: {team: ENG, endpoint: \"" +
        fake_->endpoint() + "\"}\n");
  }

  FakeLinearState& state() { return *state_; }
  FakeLinear& fake() { return *fake_; }
  Sandbox& sandbox() { return sandbox_; }

 private:
  // The fake must be declared before state_, whose initializer attaches to it. Members are
  // destroyed in reverse order, so the state handle goes before the fake does.
  std::unique_ptr<FakeLinear> fake_;
  std::shared_ptr<FakeLinearState> state_;
  Sandbox sandbox_;
  // How many entries of the fake's log earlier take_requests() or take_names() calls have handed
  // out.
  std::size_t seen_ = 0;
};

// Keeps the order of the rows, so comparing with a vector checks sorting as well as membership. It
// throws if the answer has no items member.
std::vector<std::string> reads_ids(const json& listed) {
  std::vector<std::string> ids;
  for (const auto& row : listed.at("items")) ids.push_back(row.at("id").get<std::string>());
  return ids;
}

// The team lookup goes in the first page's request: one request in all.
TEST(E2eLinearReads, TaskListSendsOneRequestAHundredRows) {
  // With 120 issues, a page of 50 fits in one fetch and a page of 250 needs two, because one fetch
  // asks for at most 100 rows.
  LinearReads lin(FakeLinearItems::generate(120));
  const json fifty = lin.run_json({"--page-size", "50", "task", "list"});
  EXPECT_EQ(fifty.at("items").size(), 50u);
  // The log lists each document apart, so the folded lookup and page count as one here but as two
  // entries in take_requests().
  EXPECT_EQ(lin.fake().folded_requests(), 1u);
  auto requests = lin.take_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].name(), "team_context_query");
  EXPECT_EQ(requests[1].name(), "issues_page_query");
  // A lone condition is sent bare. With several, the filter becomes an "and" list, as the
  // narrowing test expects.
  EXPECT_EQ(requests[1].variables,
            (json{{"first", 50},
                  {"after", nullptr},
                  {"filter", {{"team", {{"key", {{"eqIgnoreCase", "ENG"}}}}}}}}));

  const json all = lin.run_json({"--page-size", "250", "task", "list"});
  EXPECT_EQ(all.at("items").size(), 120u);
  EXPECT_EQ(reads_ids(all).front(), "lin:issue-1");
  // The counter covers the fake's whole life: 1 from the first list plus 1 from this one, whose
  // second page went out without a lookup.
  EXPECT_EQ(lin.fake().folded_requests(), 2u);
  requests = lin.take_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].name(), "team_context_query");
  EXPECT_EQ(requests[1].variables["first"], 100);
  // After the first 100 rows the page of 250 still misses 150, which is capped to 100 again. The
  // fake then returns the last 20 and the walk ends.
  EXPECT_EQ(requests[2].variables["first"], 100);
  EXPECT_EQ(requests[2].variables["after"], "issues-100");

  // With 118 rows left over, the text ends in a next-page hint. Only the start is compared, so the
  // page token itself is left open.
  const auto text = lin.run({"--page-size", "2", "task", "list"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with(
      "lin:issue-1  unknown  Issue 1\nlin:issue-2  unknown  Issue 2\n\nnext page: --page "))
      << text.out;
}

// The configured team is resolved before anything else is asked, and a team
// that names nothing fails the source, naming the setting. An empty first
// page leaves open whether the project scope is empty or names nothing
// Linear has: the source then resolves the project the same way.
TEST(E2eLinearReads, AnEmptyListResolvesTheConfiguredScope) {
  // One configured scope and one command, with the outcome and the documents it should send.
  struct Case {
    std::string config;
    std::vector<std::string> args;
    // Empty: an empty answer.
    std::string refusal;
    // Compared after sorting, so the order is not checked. An empty list means that one lookup and
    // one page of either stream are expected.
    std::vector<std::string> names;
  };
  // OPS is a team the workspace holds, so its list gives no error. NOPE is in no workspace entry
  // and is refused by the lookup. The case with only a project setting sends no team lookup; its
  // second document comes after the empty page.
  const std::vector<Case> cases = {
      {"team: OPS", {"task", "list"}, "", {"team_context_query", "issues_page_query"}},
      // The lookup asked beside the first page refuses whatever the page held.
      {"team: NOPE",
       {"task", "list"},
       "source lin cannot resolve the configured team \"NOPE\": found 0 matches; next: set team "
       "to the key of exactly one team this credential can see",
       {"team_context_query", "issues_page_query"}},
      {"team: NOPE",
       {"project", "list"},
       "source lin cannot resolve the configured team \"NOPE\"",
       {"team_context_query", "projects_page_query"}},
      // Both streams of a search fail on the one lookup, asked beside
      // whichever stream's page went first (no names: either).
      {"team: NOPE",
       {"search", "nothing like it"},
       "source lin cannot resolve the configured team \"NOPE\"",
       {}},
      {"project: gone",
       {"document", "list"},
       "source lin cannot resolve the configured project \"gone\": Linear answers no project "
       "with that id that this credential can see and that is not archived; next: set project to "
       "the id of one that is, or remove it",
       {"documents_page_query", "project_by_id_query"}},
      // A page that holds issues asks nothing more.
      {"team: ENG",
       {"task", "list", "--search", "Issue 1"},
       "",
       {"team_context_query", "issues_page_query"}},
  };
  for (const Case& c : cases) {
    LinearReads lin(FakeLinearItems::generate(5), c.config);
    // Replaces the default workspace so that OPS resolves. This has to happen before the run,
    // which asks for the team in its first request.
    FakeLinearWorkspace workspace;
    workspace.teams = {{"ENG", "team-1"}, {"OPS", "team-2"}};
    lin.fake().serve_workspace(workspace);
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::Run run = lin.run(args);
    // Parsed before the exit code is looked at, because a refused source still leaves a complete
    // JSON answer on standard output, with its errors listed.
    const json answer = json::parse(run.out);
    // The streams of a search are asked together, in either order.
    std::vector<std::string> names = lin.take_names();
    std::ranges::sort(names);
    std::vector<std::string> expected = c.names;
    std::ranges::sort(expected);
    // For the search, two documents with exactly one lookup among them means that the other stream
    // sent no page of its own once the team was refused.
    if (expected.empty()) {
      EXPECT_EQ(names.size(), 2u) << c.config << " " << c.args[0];
      EXPECT_EQ(std::ranges::count(names, "team_context_query"), 1) << c.config;
    } else {
      EXPECT_EQ(names, expected) << c.config << " " << c.args[0];
    }
    if (c.refusal.empty()) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_TRUE(answer.at("errors").empty()) << run.out;
      continue;
    }
    EXPECT_TRUE(answer.at("items").empty()) << run.out;
    ASSERT_FALSE(answer.at("errors").empty()) << run.out;
    // A search can report a failure for each stream, so all rows are checked rather than the
    // first. The refusal is matched as a prefix, which lets a case leave out the advice at the
    // end.
    for (const json& failure : answer.at("errors")) {
      EXPECT_EQ(failure["source"], "lin");
      EXPECT_TRUE(failure["error"]["message"].get<std::string>().starts_with(c.refusal)) << run.out;
      EXPECT_EQ(failure["class"], "refused");
    }
    // Exit code 4 goes with a source that could not answer; the dependency test below shows 1 for
    // an id that does not exist.
    EXPECT_EQ(run.exit_code, 4) << run.err;
    EXPECT_NE(run.err.find("veltrax: source lin could not answer: "), std::string::npos);
  }
}

TEST(E2eLinearReads, TaskListSendsEveryNarrowing) {
  // issue-11 is changed so that it satisfies all the flags of the command below at once. Dropping
  // any of these edits would leave one condition unmet and the list empty.
  FakeLinearItems workspace = FakeLinearItems::generate(40);
  // issue-11: Todo (11 % 5 == 1), urgent, labelled chore, in project-3.
  auto& wanted = workspace.issues[10];
  wanted.title = "Fix the parser";
  // The metadata filter searches the description for the quoted value alone, so `"core"` and
  // `"gh:7"` have to appear here with their quotation marks.
  wanted.description =
      "It breaks.\n\n<!-- veltrax.metadata `{\"area\":\"core\",\"veltrax.origin\":\"gh:7\"}` -->";
  // Dated a month after the --commented-since value, so the comment condition holds.
  wanted.comments.push_back(
      {"c-1", "seen", "Ada", "2026-03-01T00:00:00Z", "2026-03-01T00:00:00Z", false});
  LinearReads lin(workspace, "team: ENG\n      status_mapping: {todo: Todo}");
  const json listed =
      lin.run_json({"task", "list", "--status", "todo", "--label", "chore", "--priority", "urgent",
                    "--metadata", "area=core", "--origin", "gh:7", "--search", "parser",
                    "--project", "project-3", "--commented-since", "2026-02-01T00:00:00Z"});
  EXPECT_EQ(reads_ids(listed), std::vector<std::string>{"lin:issue-11"});
  const auto requests = lin.take_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].name(), "team_context_query");
  // JSON arrays compare in order, so this fixes the sequence of the conditions too. It is not the
  // order of the flags: the label comes before the state although --status was given first. Urgent
  // is sent as priority 1, and a comment counts if it was created or updated since the given time.
  EXPECT_EQ(requests[1].variables["filter"], json::parse(R"({"and":[
    {"team":{"key":{"eqIgnoreCase":"ENG"}}},
    {"labels":{"some":{"name":{"eqIgnoreCase":"chore"}}}},
    {"state":{"name":{"eqIgnoreCase":"Todo"}}},
    {"project":{"id":{"eq":"project-3"}}},
    {"priority":{"in":[1]}},
    {"comments":{"some":{"or":[{"createdAt":{"gte":"2026-02-01T00:00:00Z"}},{"updatedAt":{"gte":"2026-02-01T00:00:00Z"}}]}}},
    {"description":{"contains":"\"core\""}},
    {"description":{"contains":"\"gh:7\""}},
    {"or":[{"title":{"containsIgnoreCase":"parser"}},{"description":{"containsIgnoreCase":"parser"}}]}]})"));

  // Orphans and a label to leave out.
  const json orphans = lin.run_json({"task", "list", "--no-project", "--not-label", "bug"});
  for (const auto& id : reads_ids(orphans)) {
    // Cuts the prefix off to get the issue number. In the generated data, multiples of 4 have no
    // project and multiples of 3 carry the label bug, so issue-8 belongs in this list and issue-12
    // does not.
    const int n = std::stoi(id.substr(std::string("lin:issue-").size()));
    EXPECT_EQ(n % 4, 0) << id;
    EXPECT_NE(n % 3, 0) << id;
  }
  // Entry 0 is the team lookup, so the page is entry 1; at() throws if the page was not sent.
  EXPECT_EQ(lin.take_requests().at(1).variables["filter"], json::parse(R"({"and":[
    {"team":{"key":{"eqIgnoreCase":"ENG"}}},
    {"labels":{"every":{"name":{"neqIgnoreCase":"bug"}}}},
    {"project":{"null":true}}]})"));
}

TEST(E2eLinearReads, TaskShowWalksCommentsNewestFirst) {
  FakeLinearItems workspace = FakeLinearItems::generate(3);
  // 250 comments make the walk take three pages of 100, 100 and 50. The ids rise in the order of
  // insertion, so c-250 is the newest.
  for (int i = 1; i <= 250; ++i) {
    workspace.issues[0].comments.push_back({"c-" + std::to_string(i),
                                            "comment " + std::to_string(i), "Ada",
                                            "2026-01-02T00:00:00Z", "2026-01-02T00:00:00Z", false});
  }
  // No author, and an update time later than the creation time: the printed comment has no author
  // line and shows both times.
  workspace.issues[1].comments.push_back(
      {"c-x", "only one", std::nullopt, "2026-01-02T00:00:00Z", "2026-01-03T00:00:00Z", false});
  LinearReads lin(workspace);

  const auto shown = lin.run({"task", "show", "lin:issue-2"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  // The whole text is compared, so column widths and blank lines count. The status reads "unknown"
  // with Linear's own name in brackets because this source has no status_mapping.
  EXPECT_EQ(shown.out,
            "id:        lin:issue-2\nkey:       ENG-2\ntitle:     Issue 2\nstatus:    unknown (In "
            "Progress)\npriority:  high\nproject:   lin:project-3\nlabels:    chore\nurl:       "
            "https://linear.app/fake/issue/ENG-2\nlocation:  url "
            "https://linear.app/fake/issue/ENG-2\n\nWhat issue 2 is about.\n\ncomments: "
            "1\n\ncomment:  c-x\ncreated:  2026-01-02T00:00:00Z\nupdated:  "
            "2026-01-03T00:00:00Z\nurl:      https://linear.app/fake/comment/c-x\n\nonly one\n\n");
  // The single comment came along with the issue, so no separate comment page is asked for.
  EXPECT_EQ(lin.take_names(),
            (std::vector<std::string>{"team_context_query", "issue_with_comments_query"}));

  const json busy = lin.run_json({"task", "show", "lin:issue-1"});
  const json& comments = busy.at("comments");
  // Fatal on a mismatch, because front() and back() below need a list that is not empty.
  ASSERT_EQ(comments.size(), 250u) << busy.dump();
  EXPECT_EQ(comments.front().at("id"), "c-250");
  EXPECT_EQ(comments.back().at("id"), "c-1");
  const auto requests = lin.take_requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].name(), "team_context_query");
  EXPECT_EQ(requests[1].name(), "issue_with_comments_query");
  // The walk goes backwards: the last 100 with no cursor are c-151 to c-250.
  EXPECT_EQ(requests[1].variables, (json{{"id", "issue-1"}, {"last", 100}, {"before", nullptr}}));
  EXPECT_EQ(requests[2].name(), "issue_comments_page_query");
  // The cursor counts from zero, so comment-150 stands at c-151 and the page before it holds c-51
  // to c-150. The next cursor, comment-50, leaves the final 50, and no fourth page is asked.
  EXPECT_EQ(requests[2].variables["before"], "comment-150");
  EXPECT_EQ(requests[3].variables["before"], "comment-50");

  // Listing comments skips the issue document and starts directly with the comment page query,
  // unlike show.
  const auto comment_list = lin.run({"task", "comment", "list", "lin:issue-2"});
  EXPECT_EQ(comment_list.exit_code, 0) << comment_list.err;
  EXPECT_EQ(comment_list.out,
            "comment:  c-x\ncreated:  2026-01-02T00:00:00Z\nupdated:  2026-01-03T00:00:00Z\nurl:  "
            "    https://linear.app/fake/comment/c-x\n\nonly one\n\n");
  EXPECT_EQ(lin.take_names(),
            (std::vector<std::string>{"team_context_query", "issue_comments_page_query"}));

  // One request per 100 comments.
  const json listed = lin.run_json({"task", "comment", "list", "lin:issue-1"});
  EXPECT_EQ(listed.at("comments").size(), 250u) << listed.dump().substr(0, 400);
  EXPECT_EQ(lin.take_names(),
            (std::vector<std::string>{"team_context_query", "issue_comments_page_query",
                                      "issue_comments_page_query", "issue_comments_page_query"}));
}

TEST(E2eLinearReads, ShowManyAnswersEachId) {
  FakeLinearItems workspace = FakeLinearItems::generate(3);
  // issues[1] is issue-2. An archived issue is answered like an id that does not exist, which the
  // middle entry below checks.
  workspace.issues[1].archived = true;
  LinearReads lin(workspace);
  const auto run =
      lin.run({"--json", "task", "show-many", "lin:issue-1", "lin:issue-2", "lin:issue-3"});
  // One id that cannot be shown makes the whole command fail, although the other two are still
  // answered in full.
  EXPECT_NE(run.exit_code, 0);
  const json details = json::parse(run.out).at("details");
  // There is one entry per argument, in argument order, so the position tells which id an error
  // belongs to.
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(reads_ids(details[0]), std::vector<std::string>{"lin:issue-1"});
  EXPECT_TRUE(details[1].at("items").empty());
  EXPECT_EQ(
      details[1].at("errors").at(0).at("error").at("message").get<std::string>().substr(0, 31),
      "no task with the id lin:issue-2");
  EXPECT_EQ(reads_ids(details[2]), std::vector<std::string>{"lin:issue-3"});
  // The team is looked up once for all three ids, then each id costs one document.
  EXPECT_EQ(lin.take_names(),
            (std::vector<std::string>{"team_context_query", "issue_with_comments_query",
                                      "issue_with_comments_query", "issue_with_comments_query"}));
}

TEST(E2eLinearReads, ProjectsDocumentsLabelsAndSearch) {
  LinearReads lin(FakeLinearItems::generate(30),
                  "team: ENG\n      status_mapping: {done: Completed}");
  const json projects = lin.run_json({"project", "list"});
  EXPECT_EQ(reads_ids(projects),
            (std::vector<std::string>{"lin:project-1", "lin:project-2", "lin:project-3"}));
  // Projects are narrowed by the teams that can access them, not by a team field as issues are.
  EXPECT_EQ(lin.take_requests().at(1).variables["filter"],
            json::parse(R"({"accessibleTeams":{"some":{"key":{"eqIgnoreCase":"ENG"}}}})"));
  const auto project = lin.run({"project", "show", "lin:project-3"});
  EXPECT_EQ(project.exit_code, 0) << project.err;
  // The mapping given to the constructor turns Linear's Completed into the status done, and the
  // original name stays in brackets.
  EXPECT_EQ(project.out,
            "id:        lin:project-3\ntitle:     Project 3\nstatus:    done (Completed)\nurl:    "
            "   https://linear.app/fake/project/project-3\nlocation:  url "
            "https://linear.app/fake/project/project-3\n\nWhat project 3 is for.\n\n");
  EXPECT_EQ(lin.take_names(),
            (std::vector<std::string>{"team_context_query", "project_by_id_query"}));

  // The search keeps the first document of each project; each request asks
  // only for what the page still misses.
  const json documents =
      lin.run_json({"--page-size", "2", "document", "list", "--search", "Notes 1"});
  // The filter sent is empty, so the matching is done on the rows received. The first fetch of 2
  // brings doc-1-1, which matches, and doc-1-2, which does not. One row is still missing, so the
  // second fetch asks for 1 and gets doc-2-1.
  EXPECT_EQ(reads_ids(documents), (std::vector<std::string>{"lin:doc-1-1", "lin:doc-2-1"}));
  auto requests = lin.take_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].name(), "team_context_query");
  EXPECT_EQ(requests[1].variables,
            (json{{"first", 2}, {"after", nullptr}, {"filter", json::object()}}));
  EXPECT_EQ(requests[2].variables,
            (json{{"first", 1}, {"after", "documents-2"}, {"filter", json::object()}}));
  const auto document = lin.run({"document", "show", "lin:doc-2-2"});
  EXPECT_EQ(document.exit_code, 0) << document.err;
  EXPECT_EQ(document.out,
            "id:        lin:doc-2-2\ntitle:     Document 2 of project 2\nproject:   "
            "lin:project-2\nurl:       https://linear.app/fake/document/doc-2-2\nlocation:  url "
            "https://linear.app/fake/document/doc-2-2\n\nNotes 2 on project 2.\n\n");
  EXPECT_EQ(lin.take_names(),
            (std::vector<std::string>{"team_context_query", "document_by_id_query"}));

  const auto labels = lin.run({"label", "list", "--limit", "500"});
  EXPECT_EQ(labels.exit_code, 0) << labels.err;
  // The id column is padded to the longest id, lin:label-feature.
  EXPECT_EQ(labels.out,
            "lin:label-bug      bug\nlin:label-feature  feature\nlin:label-chore    chore\n\n");
  requests = lin.take_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].name(), "team_context_query");
  // A limit of 500 is still asked for in steps of 100. The three labels fit in the first, so the
  // walk ends there.
  EXPECT_EQ(requests[1].variables, (json{{"first", 100}, {"after", nullptr}}));

  const json found = lin.run_json({"search", "Issue 2"});
  // The text matches anywhere in a title, so among 30 issues "Issue 2" finds number 2 and numbers
  // 20 to 29, eleven rows.
  EXPECT_EQ(reads_ids(found), (std::vector<std::string>{
                                  "lin:issue-2", "lin:issue-20", "lin:issue-21", "lin:issue-22",
                                  "lin:issue-23", "lin:issue-24", "lin:issue-25", "lin:issue-26",
                                  "lin:issue-27", "lin:issue-28", "lin:issue-29"}));
  // After the one team lookup, the tasks and the projects are asked at
  // once, in either order.
  requests = lin.take_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].name(), "team_context_query");
  // Puts the two concurrent pages into a fixed order, projects before issues, so the checks below
  // can use fixed positions.
  if (requests[1].name() == "issues_page_query") std::swap(requests[1], requests[2]);
  EXPECT_EQ(requests[1].name(), "projects_page_query");
  EXPECT_EQ(requests[2].name(), "issues_page_query");
  EXPECT_EQ(requests[2].variables["filter"], json::parse(R"({"and":[
    {"team":{"key":{"eqIgnoreCase":"ENG"}}},
    {"or":[{"title":{"containsIgnoreCase":"Issue 2"}},{"description":{"containsIgnoreCase":"Issue 2"}}]}]})"));
}

TEST(E2eLinearReads, FailuresEndTheCommand) {
  // 150 issues with a page size of 250 need two fetches, so a fault on the second strikes after
  // 100 rows have already arrived.
  FakeLinearItems workspace = FakeLinearItems::generate(150);
  LinearReads lin(workspace);
  // The number counts requests of this document across runs. The text run sends pages 1 and 2 and
  // the JSON run pages 3 and 4, so faults 2 and 4 hit the second page of each.
  lin.state().fault(
      LinearDoc::issues_page_query, 2,
      test::FakeAnswer{429, {{"retry-after", "7"}}, R"({"errors":[{"message":"slow down"}]})"});
  lin.state().fault(
      LinearDoc::issues_page_query, 4,
      test::FakeAnswer{429, {{"retry-after", "7"}}, R"({"errors":[{"message":"slow down"}]})"});
  const auto limited = lin.run({"--page-size", "250", "task", "list"});
  EXPECT_EQ(limited.exit_code, 4);
  EXPECT_TRUE(limited.err.starts_with(
      "veltrax: source lin could not answer: the source rate-limited the request\n"))
      << limited.err;
  // The log ends at the limited page: the command sends no repeat after the 429.
  EXPECT_EQ(lin.take_names(), (std::vector<std::string>{"team_context_query", "issues_page_query",
                                                        "issues_page_query"}));
  const auto limited_json = lin.run({"--json", "--page-size", "250", "task", "list"});
  EXPECT_EQ(limited_json.exit_code, 4);
  // The retry-after header's "7" arrives as the number 7.
  EXPECT_EQ(json::parse(limited_json.out).at("errors"), json::parse(R"([{"source":"lin",
    "error":{"kind":"rate-limited","retry_after_seconds":7},"class":"transient"}])"));
  EXPECT_EQ(lin.take_names(), (std::vector<std::string>{"team_context_query", "issues_page_query",
                                                        "issues_page_query"}));

  // Makes issue-4 answer without its state. The first fixture took its own copy of the workspace,
  // so this affects only the one built next.
  workspace.issues[3].dropped_members = {"state"};
  LinearReads broken(workspace);
  const auto missing_state = broken.run({"task", "list"});
  EXPECT_EQ(missing_state.exit_code, 4);
  EXPECT_NE(missing_state.err.find("missing state"), std::string::npos) << missing_state.err;
  // The list above used up page request 1, so this answers the next one, with a data object that
  // lacks the issues connection altogether.
  broken.state().fault(LinearDoc::issues_page_query, 2, test::linear_data(json::object()));
  const auto missing_issues = broken.run({"task", "list"});
  EXPECT_EQ(missing_issues.exit_code, 4);
  EXPECT_NE(missing_issues.err.find("missing issues connection"), std::string::npos)
      << missing_issues.err;
}

// The dependencies of an id Linear does not hold are refused as its show
// is, whichever way they are walked; a failed edge read of an issue it
// holds stays that source's failure.
TEST(E2eLinearReads, DependenciesOfAnIdLinearLacksAreRefused) {
  FakeLinearItems workspace = FakeLinearItems::generate(3);
  LinearReads lin(workspace);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    // Compared as a prefix of standard error, so an empty string matches whatever is there.
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"task", "deps", "lin:nope"},
       1,
       "veltrax: no task with the id lin:nope\nnext: check the id, or list what is there — "
       "`veltrax task list` reports every task the configured sources hold.\n"},
      {{"task", "deps", "lin:nope", "--direction", "depended-on-by"},
       1,
       "veltrax: no task with the id lin:nope\n"},
      {{"project", "deps", "lin:nope"}, 1, "veltrax: no project with the id lin:nope\n"},
      {{"task", "deps", "lin:issue-1"}, 0, ""},
  };
  for (const Case& c : cases) {
    const auto ran = lin.run(c.args);
    EXPECT_EQ(ran.exit_code, c.exit_code) << ran.err;
    EXPECT_TRUE(ran.err.starts_with(c.err)) << ran.err;
    // A refused id leaves standard output empty in text mode.
    if (c.exit_code == 1) {
      EXPECT_EQ(ran.out, "");
    }
  }
  // In JSON an unknown id becomes a single failure document, not a row in the errors list as a
  // source failure does.
  const auto json_refused = lin.run({"--json", "task", "deps", "lin:nope"});
  EXPECT_EQ(json::parse(json_refused.out).at("failure").at("kind"), "no-such-item");

  LinearReads faulted(workspace);
  // The 500 is set for the first relations request. Because issue-1 exists, the result is exit
  // code 4 and one error row for lin, not "no task with the id".
  faulted.state().fault(LinearDoc::issue_relations_query, 1,
                        test::FakeAnswer{500, {}, R"({"errors":[{"message":"boom"}]})"});
  const auto failed = faulted.run({"--json", "task", "deps", "lin:issue-1"});
  EXPECT_EQ(failed.exit_code, 4) << failed.err;
  const json errors = json::parse(failed.out).at("errors");
  ASSERT_EQ(errors.size(), 1u) << errors.dump();
  EXPECT_EQ(errors[0].at("source"), "lin");
}

TEST(E2eLinearReads, ServedByVeltraxSourceAsksTheSame) {
  LinearReads lin(FakeLinearItems::generate(120));
  const json direct = lin.run_json({"--page-size", "250", "task", "list"});
  const auto direct_requests = lin.take_requests();
  // The direct requests were taken before this point, so the next take returns only those of the
  // hosted run.
  lin.serve_through_veltrax_source();
  const json hosted = lin.run_json({"--page-size", "250", "task", "list"});
  EXPECT_EQ(reads_ids(hosted), reads_ids(direct));
  const auto hosted_requests = lin.take_requests();
  // Fatal on a mismatch, since the loop uses one index for both lists.
  ASSERT_EQ(hosted_requests.size(), direct_requests.size());
  for (std::size_t i = 0; i < hosted_requests.size(); ++i) {
    EXPECT_EQ(hosted_requests[i].name(), direct_requests[i].name());
    EXPECT_EQ(hosted_requests[i].variables, direct_requests[i].variables);
    // Shows that the key reached the hosted source, whose config names it under secrets but does
    // not contain its value.
    EXPECT_TRUE(hosted_requests[i].authorized);
  }
}

TEST(E2eLinearReads, PinnedShowBypassesTheCache) {
  // The four spaces place cache beside plugin and config, as a setting of the source rather than
  // of the linear plugin.
  LinearReads lin(FakeLinearItems::generate(3), "team: ENG\n    cache: {enabled: true}");
  const json shown = lin.run_json({"task", "show", "lin:issue-1", "--pin", "v1"});
  // Even with the cache enabled, the answer says it was served remotely and gives the reason for
  // the bypass.
  EXPECT_EQ(shown.at("cache"),
            (json{{"served", "remote"},
                  {"bypassed",
                   "a linear task carries no change token \xe2\x80\x94 Linear's updatedAt has not "
                   "been proven to move for every change kind \xe2\x80\x94 so the cache cannot "
                   "vouch for any copy of it"}}));
  EXPECT_EQ(reads_ids(shown), std::vector<std::string>{"lin:issue-1"});
  EXPECT_EQ(lin.take_names(),
            (std::vector<std::string>{"team_context_query", "issue_with_comments_query"}));
}

}  // namespace
}  // namespace veltrax::e2e
