// The progress line of long work end to end: a copy onto a slow source, a
// task list over many slow pages and the graph of a project whose edges are
// read slowly show their progress on standard error when it is a terminal,
// erase it before the answer, and show nothing when standard error is piped
// or the output is JSON, unless --progress asks; --no-progress silences it.
// A copy stopped with Ctrl-C leaves the terminal's line erased.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_linear.hpp"
#include "tests/support/fake_linear_items.hpp"
#include "tests/support/terminal_session.hpp"
#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kErase = "\r\x1b[K";
constexpr int kTasks = 6;

// A folder `notes` of six tasks, and `slow`: an in-memory source of six
// tasks in project `p`, each depending on the next, hosted by
// `veltrax-source` behind the relaying fake plug-in, with pages of one row;
// the relay answers each `write_task`, `query_tasks` and
// `task_dependencies` 200 ms late, so that a copy, a list or a graph takes
// past the second after which progress is shown.
class E2eProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path folder = sandbox.work().parent_path();
    for (const char* kind : {"tasks", "projects", "documents"}) {
      fs::create_directories(folder / "notes" / kind);
    }
    std::string hosted =
        "{kind: in-memory, config: {capabilities: {max_page_size: 1}, projects: [{id: p, title: "
        "P, status: {category: todo, name: Todo}, labels: []}], tasks: [";
    std::string edges;
    for (int i = 1; i <= kTasks; ++i) {
      const std::string n = std::to_string(i);
      write_file_bytes(folder / "notes/tasks" / ("t" + n + ".md"),
                       "---\ntitle: Task " + n + "\nstatus: todo\n---\n");
      hosted += std::string(i > 1 ? ", " : "") + "{id: s" + n + ", title: Slow " + n +
                ", status: {category: todo, name: Todo}, labels: [], project: p}";
      if (i < kTasks) {
        edges += std::string(i > 1 ? ", " : "") + "{from: s" + n + ", to: s" +
                 std::to_string(i + 1) + ", kind: blocks}";
      }
    }
    hosted += "], task_dependencies: [" + edges + "]}}";
    const nlohmann::json relay = {
        {"command", nlohmann::json::array({VELTRAX_SOURCE_BIN})},
        {"late", {{"write_task", 200}, {"query_tasks", 200}, {"task_dependencies", 200}}}};
    write_file_bytes(folder / "relay-scenario", "relay " + relay.dump() + "\n");
    config_ = "sources:\n  notes:\n    plugin: local-md\n    config: {root: " +
              (folder / "notes").string() +
              "}\n  slow:\n    plugin: subprocess\n    config:\n      command: " +
              std::string(VELTRAX_FAKE_PLUGIN) + "\n      args: [" +
              (folder / "relay-scenario").string() + "]\n      settings: " + hosted + "\n";
    sandbox.write_user_config(config_);
  }

  std::vector<std::string> copy_args() const {
    std::vector<std::string> args{"task", "copy"};
    for (int i = 1; i <= kTasks; ++i) args.push_back("notes:t" + std::to_string(i));
    // No link is recorded, so each run copies afresh into the source that
    // starts empty of copies every run.
    args.insert(args.end(), {"--to", "slow", "--no-link"});
    return args;
  }

  Sandbox sandbox;
  std::string config_;
};

// Each line drawn on standard error, in order: what follows each carriage
// return up to the erase that ends it.
std::vector<std::string> drawn_lines(const std::string& err) {
  std::vector<std::string> lines;
  for (std::size_t at = err.find('\r'); at != std::string::npos; at = err.find('\r', at + 1)) {
    const std::size_t end = err.find("\x1b[K", at);
    if (end == std::string::npos) break;
    if (end > at + 1) lines.push_back(err.substr(at + 1, end - at - 1));
  }
  return lines;
}

// Standard error with every drawn line and its erase taken out.
std::string without_lines(std::string err) {
  for (std::size_t at = err.find('\r'); at != std::string::npos; at = err.find('\r')) {
    const std::size_t end = err.find("\x1b[K", at);
    if (end == std::string::npos) break;
    err.erase(at, end + 3 - at);
  }
  return err;
}

TEST_F(E2eProgress, ACopyOnATerminalShowsItsProgressAndErasesItBeforeTheAnswer) {
  const e2e::Run run = sandbox.run_on_terminal(copy_args());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto lines = drawn_lines(run.err);
  ASSERT_FALSE(lines.empty()) << run.err;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("copy: ")) << line;
    EXPECT_NE(line.find(" of 6 items — "), std::string::npos) << line;
    EXPECT_NE(line.find(" notes:t"), std::string::npos) << line;
    EXPECT_LE(line.size(), 79u) << line;
  }
  // Drawn at most four times a second, the first only after a second.
  EXPECT_LE(lines.size(), 16u);
  EXPECT_TRUE(run.err.ends_with(kErase)) << run.err;
  EXPECT_EQ(without_lines(run.err), "");
  EXPECT_NE(run.out.find("created"), std::string::npos) << run.out;
}

// Piped, or under --json, nothing but the answer; --progress forces the
// line even onto a pipe, and --no-progress keeps a terminal silent.
TEST_F(E2eProgress, NothingIsShownWhenPipedOrUnderJsonUnlessAskedFor) {
  const e2e::Run piped = sandbox.run(copy_args());
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.err, "");

  std::vector<std::string> again = copy_args();
  again.insert(again.begin(), "--json");
  const e2e::Run json = sandbox.run_on_terminal(again);
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  EXPECT_TRUE(nlohmann::json::accept(json.out)) << json.out;

  again[0] = "--no-progress";
  const e2e::Run silenced = sandbox.run_on_terminal(again);
  EXPECT_EQ(silenced.exit_code, 0) << silenced.err;
  EXPECT_EQ(silenced.err, "");

  again[0] = "--progress";
  const e2e::Run forced = sandbox.run(again);
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_FALSE(drawn_lines(forced.err).empty()) << forced.err;
  EXPECT_EQ(without_lines(forced.err), "");
  EXPECT_EQ(forced.out, piped.out);

  const e2e::Run both = sandbox.run({"--progress", "--no-progress", "task", "list"});
  EXPECT_EQ(both.exit_code, 2);
}

TEST_F(E2eProgress, ALongTaskListAndAProjectGraphShowTheirs) {
  const e2e::Run listed = sandbox.run_on_terminal({"task", "list", "--source", "slow"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  const auto list_lines = drawn_lines(listed.err);
  ASSERT_FALSE(list_lines.empty()) << listed.err;
  for (const std::string& line : list_lines) {
    EXPECT_TRUE(line.starts_with("task list: ")) << line;
    EXPECT_NE(line.find(" tasks read — reading slow, page "), std::string::npos) << line;
  }
  EXPECT_EQ(without_lines(listed.err), "");
  EXPECT_NE(listed.out.find("Slow 6"), std::string::npos) << listed.out;

  const e2e::Run graph = sandbox.run_on_terminal({"project", "graph", "slow:p"});
  EXPECT_EQ(graph.exit_code, 0) << graph.err;
  const auto graph_lines = drawn_lines(graph.err);
  ASSERT_FALSE(graph_lines.empty()) << graph.err;
  for (const std::string& line : graph_lines) {
    // First the walk of the project's tasks, then each task's edges.
    EXPECT_TRUE(line.starts_with("project graph: ")) << line;
    EXPECT_TRUE(line.find(" tasks — reading slow, page ") != std::string::npos ||
                line.find(" of 6 tasks — reading the dependencies of slow:") != std::string::npos)
        << line;
  }
  EXPECT_EQ(without_lines(graph.err), "");
  EXPECT_TRUE(graph.out.starts_with("flowchart")) << graph.out;
}

// A project copy counts each item once against the batch's total, phase by
// phase (reading, writing, linking back), whatever the destination: the
// slow plug-in, or the fake Linear answering each issue create late. Only
// the listing that finds the project's tasks counts its rows alone.
TEST_F(E2eProgress, AProjectCopyCountsEachItemOncePerPhaseOnEveryDestination) {
  constexpr std::string_view kKey = "lin_api_progress_e2e_0123456789";
  const auto linear = test::FakeLinear::start(std::string(kKey));
  linear->serve_workspace(test::FakeLinearWorkspace::every_status_type());
  const auto state = test::FakeLinearState::attach(*linear, test::FakeLinearItems::generate(0));
  linear->handle(test::LinearDoc::issue_create_mutation, [&state](const test::LinearRequest& r) {
    test::FakeAnswer answer = state->answer(r);
    answer.delay = std::chrono::milliseconds(250);
    return answer;
  });
  sandbox.write_user_config(
      config_ + "  lin:\n    plugin: linear\n    config:\n      endpoint: \"" + linear->endpoint() +
      "\"\n      team: ENG\n      status_mapping: {backlog: Backlog, todo: "
      "Todo, in-progress: In Progress, done: Done, cancelled: Canceled}\n");
  const fs::path notes = sandbox.work().parent_path() / "notes";
  constexpr int kProjectTasks = 8;
  const std::string total = " of " + std::to_string(kProjectTasks + 1) + " items — ";
  const std::vector<std::string> phases = {"reading ", "writing ", "linking "};
  for (const std::string destination : {"slow", "lin"}) {
    SCOPED_TRACE(destination);
    // Afresh for each destination: the project and its tasks, unlinked.
    fs::remove_all(notes / "tasks");
    fs::create_directories(notes / "tasks");
    write_file_bytes(notes / "projects/p.md", "---\ntitle: P\nstatus: todo\n---\n");
    for (int i = 1; i <= kProjectTasks; ++i) {
      const std::string n = std::to_string(i);
      write_file_bytes(notes / "tasks" / ("t" + n + ".md"),
                       "---\ntitle: Task " + n + "\nstatus: todo\nproject: p\n---\n");
    }
    const e2e::Run run =
        sandbox.run_on_terminal({"project", "copy", "notes:p", "--to", destination},
                                {{"LINEAR_API_KEY", std::string(kKey)}});
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
    EXPECT_EQ(without_lines(run.err), "");
    const auto lines = drawn_lines(run.err);
    ASSERT_FALSE(lines.empty()) << run.err;
    std::size_t phase = 0;
    int done = 0;
    bool wrote = false;
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      ASSERT_TRUE(line.starts_with("copy: ")) << line;
      if (line.find(", page ") != std::string::npos && line.find(" of ") == std::string::npos) {
        continue;
      }
      const std::size_t of = line.find(total);
      ASSERT_NE(of, std::string::npos) << line;
      const std::string doing = line.substr(of + total.size());
      std::size_t now = phases.size();
      for (std::size_t i = 0; i < phases.size(); ++i) {
        if (doing.starts_with(phases[i])) now = i;
      }
      ASSERT_LT(now, phases.size()) << line;
      const int count = std::stoi(line.substr(6, of - 6));
      // The phases run in order; within one the count only grows.
      ASSERT_GE(now, phase) << line;
      if (now > phase) done = 0;
      EXPECT_GE(count, done) << line;
      EXPECT_LE(count, kProjectTasks + 1) << line;
      phase = now;
      done = count;
      wrote = wrote || now == 1;
    }
    EXPECT_TRUE(wrote) << run.err;
  }
}

// Stopped while its line is shown, a copy erases it before it ends.
TEST_F(E2eProgress, ACopyStoppedWithCtrlCLeavesTheLineErased) {
  std::vector<std::string> argv = copy_args();
  argv.insert(argv.begin(), VELTRAX_BIN);
  veltrax::testing::TerminalSession session(argv, sandbox.environment(), sandbox.work());
  session.expect("copy: ");
  session.interrupt();
  const auto end = session.finish();
  EXPECT_EQ(end.exit_code, 130);
  // The stop's own notice starts on the line the erase left clean.
  const std::string& shown = session.transcript();
  const std::size_t erased = shown.rfind(kErase);
  ASSERT_NE(erased, std::string::npos) << shown;
  EXPECT_TRUE(shown.substr(erased + kErase.size())
                  .starts_with("veltrax: the copy was stopped before it finished"))
      << shown;
  EXPECT_EQ(shown.find('\r', erased + 1), std::string::npos) << shown;
}

}  // namespace
}  // namespace veltrax::e2e
