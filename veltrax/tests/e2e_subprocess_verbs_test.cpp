// Everyday verbs over a `subprocess` source running the scripted fake
// plug-in: what the verb prints, and what the plug-in was sent.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

constexpr const char* kVerbsFakePlugin = VELTRAX_FAKE_PLUGIN;

// A sandbox whose source `plug` runs the fake with `steps`.
class PluginVerbs {
 public:
  explicit PluginVerbs(const std::string& steps) {
    const auto folder = sandbox_.work().parent_path();
    log_ = folder / "plugin-log";
    std::ofstream(folder / "plugin-scenario") << steps;
    sandbox_.write_user_config(
        "sources:\n  plug:\n    plugin: subprocess\n    config:\n"
        "      command: " +
        std::string(kVerbsFakePlugin) + "\n      args: [" + (folder / "plugin-scenario").string() +
        ", " + log_.string() + "]\n");
  }

  Run run(const std::vector<std::string>& args) const { return sandbox_.run(args); }
  Run run_with_input(const std::vector<std::string>& args, const std::string& input) const {
    return sandbox_.run_with_input(args, input);
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(sandbox_.work() / name) << text;
  }

  // What the plug-in logged of its own doing (`held`, `landed`), in order.
  std::vector<std::string> doings() const {
    std::ifstream log(log_);
    std::vector<std::string> doings;
    for (std::string line; std::getline(log, line);) {
      if (line.starts_with("held ") || line.starts_with("landed ")) doings.push_back(line);
    }
    return doings;
  }

  // The requests the plug-in read, the handshake's included.
  std::vector<nlohmann::json> requests() const {
    std::ifstream log(log_);
    std::vector<nlohmann::json> requests;
    for (std::string line; std::getline(log, line);) {
      if (line.starts_with("received ")) requests.push_back(nlohmann::json::parse(line.substr(9)));
    }
    return requests;
  }

  // The methods of the requests the plug-in read, the handshake's included.
  std::vector<std::string> methods() const {
    std::ifstream log(log_);
    std::vector<std::string> methods;
    std::string line;
    while (std::getline(log, line)) {
      if (!line.starts_with("received ")) continue;
      methods.push_back(nlohmann::json::parse(line.substr(9)).value("method", ""));
    }
    return methods;
  }

 private:
  Sandbox sandbox_;
  std::filesystem::path log_;
};

std::string task_json(const std::string& id, const std::string& title) {
  return R"({"id":")" + id + R"(","key":null,"title":")" + title +
         R"(","content":null,"status":{"category":"todo","name":"Todo"},"priority":"none",)"
         R"("labels":[],"project":null,"url":null,"location":null,"created_at":null,)"
         R"("updated_at":null,"metadata":{},"repositories":[]})";
}

// A fake serving `answers` (method to response) for as long as it is asked,
// holding back the writes `hold` names until `end_command` lands them.
std::string table_scenario(const std::string& handshake, const std::string& answers,
                           const std::string& hold = "[]", const std::string& by_id = "{}") {
  return "handshake " + handshake + "\ntable {\"answers\":" + answers + ",\"hold\":" + hold +
         ",\"by_id\":" + by_id + "}\n";
}

std::string project_json(const std::string& id) {
  return R"({"id":")" + id +
         R"(","title":"P","status":{"category":"todo","name":"Todo"},)"
         R"("labels":[]})";
}

// A plug-in that keeps its writes until the command ends.
std::string buffering_scenario() {
  const std::string answers =
      R"({"get_task":{"result":{"task":)" + task_json("t1", "One") +
      R"(}},"get_project":{"result":{"project":)" + project_json("p1") +
      R"(}},"set_task_status":{"result":{"status":{"category":"done","name":"Done"}}},)"
      R"("write_task":{"result":{"id":"t1"}},)"
      R"("add_comment":{"result":{"comment":{"id":"c1","body":"hi"}}},)"
      R"("end_command":{"result":{}}})";
  return table_scenario(
      R"({"ends_commands":true,"task_updates":true,"capabilities":{"comments":"native"}})", answers,
      R"(["set_task_status","write_task","add_comment"])");
}

// A plug-in may take a task by its key: the task is named by the id it
// answered with from then on, and an answer about another task is refused.
TEST(E2eSubprocessVerbs, ATaskAskedForByItsKeyIsNamedByItsId) {
  std::string task = task_json("t1", "One");
  task.replace(task.find(R"("key":null)"), 10, R"("key":"K-1")");
  const PluginVerbs plug(table_scenario("{}", R"({"get_task":{"result":{"task":)" + task + "}}}"));
  for (const std::string name : {"plug:t1", "plug:K-1"}) {
    const auto run = plug.run({"--json", "task", "show", name});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out).at("items")[0].at("id"), "plug:t1") << run.out;
  }
  const auto other = plug.run({"task", "show", "plug:t9"});
  EXPECT_EQ(other.exit_code, 4) << other.out;
  EXPECT_NE(other.err.find("get_task was asked for task t9 and answered with task t1"),
            std::string::npos)
      << other.err;
}

// Each write verb lands what such a plug-in held by ending the command
// before it prints its answer.
TEST(E2eSubprocessVerbs, WritesHeldUntilTheCommandEndsLand) {
  struct Case {
    std::vector<std::string> args;
    std::string write;
  };
  const std::vector<Case> cases{
      {{"task", "status", "set", "plug:t1", "done"}, "set_task_status"},
      {{"task", "create", "plug", "--project", "p1", "--title", "New"}, "write_task"},
      {{"task", "comment", "add", "plug:t1"}, "add_comment"},
  };
  for (const auto& c : cases) {
    const PluginVerbs plug(buffering_scenario());
    const auto run = plug.run_with_input(c.args, "hi\n");
    EXPECT_EQ(run.exit_code, 0) << c.write << ": " << run.err;
    EXPECT_NE(run.out, "") << c.write;
    EXPECT_EQ(plug.doings(), (std::vector<std::string>{"held " + c.write, "landed " + c.write}));
    const auto methods = plug.methods();
    ASSERT_FALSE(methods.empty());
    EXPECT_EQ(methods.back(), "end_command") << c.write;
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "end_command"), 1) << c.write;
  }
}

// `veltrax-source` hosting such a plug-in as a `subprocess` source of its
// own passes the end of the command on to it.
TEST(E2eSubprocessVerbs, TheEndOfTheCommandReachesAPluginThroughItsHost) {
  Sandbox sandbox;
  const auto folder = sandbox.work().parent_path();
  std::ofstream(folder / "plugin-scenario") << buffering_scenario();
  sandbox.write_user_config(
      "sources:\n  relay:\n    plugin: subprocess\n    config:\n      command: " +
      std::string(VELTRAX_SOURCE_BIN) +
      "\n      settings:\n        kind: subprocess\n        config:\n          command: " +
      std::string(kVerbsFakePlugin) + "\n          args: [" +
      (folder / "plugin-scenario").string() + ", " + (folder / "plugin-log").string() + "]\n");
  const auto run = sandbox.run({"task", "status", "set", "relay:t1", "done"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::ifstream log(folder / "plugin-log");
  std::vector<std::string> doings;
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("held ") || line.starts_with("landed ")) doings.push_back(line);
  }
  EXPECT_EQ(doings, (std::vector<std::string>{"held set_task_status", "landed set_task_status"}));
}

// A plug-in whose end of the command fails has not kept the write: the
// command fails, printing no answer, and its failure document says why.
TEST(E2eSubprocessVerbs, AFailedEndOfTheCommandFailsIt) {
  const std::string answers =
      R"({"get_task":{"result":{"task":)" + task_json("t1", "One") +
      R"(}},"get_project":{"result":{"project":)" + project_json("p1") +
      R"(}},"set_task_status":{"result":{"status":{"category":"done","name":"Done"}}},)"
      R"("end_command":{"error":{"kind":"unavailable","message":"the disk is full"}}})";
  const PluginVerbs plug(table_scenario(R"({"ends_commands":true,"task_updates":true})", answers,
                                        R"(["set_task_status"])"));
  const auto text = plug.run({"task", "status", "set", "plug:t1", "done"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err,
            "veltrax: source plug failed when it was told the command had ended, which is when it "
            "keeps what it held of the command's writes: the source could not be reached: the "
            "disk is full\nnext: read back what this command wrote to plug before running it "
            "again.\n");
  EXPECT_EQ(plug.doings(), std::vector<std::string>{"held set_task_status"});

  const auto json = plug.run({"--json", "task", "status", "set", "plug:t1", "done"});
  EXPECT_EQ(json.exit_code, 1);
  const auto document = nlohmann::json::parse(json.out);
  EXPECT_EQ(document["failure"]["source"], "plug");
  EXPECT_EQ(document["failure"]["kind"], "unavailable");
  EXPECT_EQ(bundle_conformance_problems("FailureDocument", json.out), "");
}

// After a command that wrote nothing to it, a plug-in's end failing changes
// nothing the command did: a read answers as it would have.
TEST(E2eSubprocessVerbs, AFailedEndAfterAReadLeavesItsAnswer) {
  const std::string answers =
      R"({"query_tasks":{"result":{"items":[)" + task_json("t1", "One") +
      R"(],"next":null}},"end_command":{"error":{"kind":"unavailable","message":"gone"}}})";
  const PluginVerbs plug(table_scenario(R"({"ends_commands":true})", answers));
  const auto run = plug.run({"task", "list"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("plug:t1"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
  const auto methods = plug.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "end_command"), 1);
}

// A plug-in naming a fresh cursor on every page, each page empty: every
// walk stops once a hundred pages in a row brought it nothing, and says so.
TEST(E2eSubprocessVerbs, AnEndlessWalkOfEmptyPagesStopsPromptly) {
  const std::string answers = R"({"query_tasks":{"result":{"items":[],"next":"{cursor}"}},)"
                              R"("query_projects":{"result":{"items":[],"next":"{cursor}"}},)"
                              R"("task_dependencies":{"result":{"items":[],"next":null}},)"
                              R"("get_project":{"result":{"project":)" +
                              project_json("p1") + "}}}";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string activity;
  };
  const std::vector<Case> cases{
      {{"task", "list", "--metadata", "team=x"}, 4, "one of its streams was being walked"},
      {{"search", "Zed"}, 4, "one of its streams was being walked"},
      {{"task", "deps", "plug:t1", "--direction", "depended-on-by"},
       4,
       "one of its streams was being walked"},
      {{"project", "graph", "plug:p1"}, 1, "one of its streams was being walked"},
  };
  for (const auto& c : cases) {
    const PluginVerbs plug(
        table_scenario(R"({"capabilities":{"search_title":"unsupported"}})", answers));
    const auto run = plug.run(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args[0] << ": " << run.err;
    EXPECT_NE(run.err.find("source plug could"), std::string::npos) << run.err;
    EXPECT_NE(
        run.err.find("the source answered 100 pages in a row with no row while " + c.activity +
                     ", each naming a next page, so the walk was getting "
                     "nowhere; a source with more to give fills its pages"),
        std::string::npos)
        << run.err;
    // The handshake, and no request past the hundredth empty page of each
    // stream.
    EXPECT_LE(plug.methods().size(), 2u * 100u + 3u) << c.args[0];
  }
}

// An item answered twice, in one page or on two, is refused: no verb lists,
// finds or draws it twice.
TEST(E2eSubprocessVerbs, AnItemAnsweredTwiceIsRefused) {
  const std::string filed =
      R"({"id":"t1","title":"One","project":"p1","status":{"category":"todo","name":"Todo"},)"
      R"("labels":[]})";
  const std::string others = R"(,"query_projects":{"result":{"items":[],"next":null}},)"
                             R"("task_dependencies":{"result":{"items":[],"next":null}},)"
                             R"("get_project":{"result":{"project":)" +
                             project_json("p1") + "}}}";
  const std::vector<std::string> pages{
      // Twice in one page.
      R"({"query_tasks":{"result":{"items":[)" + filed + "," + filed + R"(],"next":null}})" +
          others,
      // Once on every page, each page naming a fresh next one.
      R"({"query_tasks":{"result":{"items":[)" + filed + R"(],"next":"{cursor}"}})" + others,
  };
  for (const auto& answers : pages) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--json", "task", "list"},
                                               {"--json", "search", "One"},
                                               {"project", "graph", "plug:p1"}}) {
      const PluginVerbs plug(table_scenario("{}", answers));
      const auto run = plug.run(args);
      EXPECT_NE(run.exit_code, 0) << args[1];
      EXPECT_NE(run.err.find("source plug could"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("the source answered the task t1 twice while one of its streams was "
                             "being walked, and a walk holds each item once"),
                std::string::npos)
          << run.err;
      if (args[0] == "--json") {
        EXPECT_EQ(nlohmann::json::parse(run.out)["items"], nlohmann::json::array()) << run.out;
      } else {
        EXPECT_EQ(run.out, "");
      }
    }
  }
}

TEST(E2eSubprocessVerbs, TaskListPagesThroughTheScriptedPages) {
  const PluginVerbs plug(
      "handshake {\"capabilities\":{\"max_page_size\":1}}\n"
      "read\nresult {\"items\":[" +
      task_json("t1", "One") +
      "],\"next\":\"c1\"}\n"
      "read\nresult {\"items\":[" +
      task_json("t2", "Two") + "],\"next\":null}\n");
  const auto run = plug.run({"--json", "task", "list"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto listed = nlohmann::json::parse(run.out);
  std::string ids;
  for (const auto& row : listed["items"]) ids += row.value("id", "") + " ";
  EXPECT_EQ(ids, "plug:t1 plug:t2 ") << run.out;
  EXPECT_EQ(plug.methods(), (std::vector<std::string>{"initialize", "query_tasks", "query_tasks"}));
}

TEST(E2eSubprocessVerbs, ShowManyTakesACommentsOriginFromItsMarker) {
  const std::string comment =
      R"({"id":"c1","body":"copied\n\n<!-- veltrax.comment_origin `{\"id\":\"c9\",\"task\":\"other:t9\"}` -->"})";
  const PluginVerbs plug(
      "handshake {\"capabilities\":{\"comments\":\"native\"}}\n"
      "read\nresult {\"task\":" +
      task_json("t1", "One") +
      "}\n"
      "read\nresult {\"page\":{\"items\":[" +
      comment + "],\"next\":null}}\n");
  const auto run = plug.run({"--json", "task", "show-many", "plug:t1"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("other:t9"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("veltrax.comment_origin"), std::string::npos) << run.out;
}

TEST(E2eSubprocessVerbs, ContentSetAnsweredForAnotherTaskFails) {
  const PluginVerbs plug("handshake {\"content_updates\":true}\nread\nresult {\"id\":\"t2\"}\n");
  plug.write("content.md", "new\n");
  const auto run = plug.run({"task", "content", "set", "plug:t1", "--file", "content.md"});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.err.find("the plugin answered set_task_content for t1 with the id t2, which is "
                         "not the task it was asked to write"),
            std::string::npos)
      << run.err;
}

TEST(E2eSubprocessVerbs, StatusSetToQueuedIsRefusedBeforeAnyWrite) {
  const PluginVerbs plug("handshake {\"task_updates\":true}\nread\nresult {\"task\":" +
                         task_json("t1", "One") + "}\n");
  const auto run = plug.run({"task", "status", "set", "plug:t1", "queued"});
  EXPECT_NE(run.exit_code, 0);
  // Nothing was sent, so no word of the plug-in refusing a request.
  EXPECT_EQ(run.err,
            "veltrax: source plug could not do it: the \"fake\" plugin's handshake does not list "
            "the status category queued, so this engine does not hand it one "
            "(docs/plugin-protocol.md §3.5); next: upgrade the plugin to one whose handshake "
            "lists it, or use a category it knows\nnext: fix what the source named above, then "
            "run the command again.\n");
  for (const auto& method : plug.methods()) EXPECT_NE(method, "set_task_status");
}

TEST(E2eSubprocessVerbs, TaskAnswersIsNotCarried) {
  const PluginVerbs plug("handshake\nread\nresult {\"task\":" + task_json("t1", "One") + "}\n");
  const auto run = plug.run({"task", "answers", "plug:t1"});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.err.find("the \"fake\" plugin is hosted over the stdio plugin protocol, which "
                         "does not carry a task's stored template answers"),
            std::string::npos)
      << run.err;
  // The verb may read the task first; nothing else is asked.
  for (const auto& method : plug.methods()) {
    EXPECT_TRUE(method == "initialize" || method == "get_task") << method;
  }
}

// ---- A plug-in that misbehaves over a store of its own ----------------------------

// A sandbox whose source `plug` is the fake relaying to `veltrax-source`
// hosting `hosted` (a `{kind, config}` block, as YAML), doing what `relay`
// (the relay's OBJECT without its command) says; beside it `md`, a folder
// of Markdown files, and `mem`, an in-memory source of one task.
class RelayVerbs {
 public:
  RelayVerbs(const std::string& hosted, nlohmann::json relay, int deadline_ms = 30000) {
    const auto folder = sandbox_.work().parent_path();
    md_ = folder / "md";
    for (const char* kind : {"tasks", "projects", "documents"}) {
      std::filesystem::create_directories(md_ / kind);
    }
    relay["command"] = nlohmann::json::array({VELTRAX_SOURCE_BIN});
    std::ofstream(folder / "relay-scenario") << "relay " << relay.dump() << "\n";
    sandbox_.write_user_config(
        "sources:\n  plug:\n    plugin: subprocess\n    config:\n      command: " +
        std::string(kVerbsFakePlugin) + "\n      args: [" + (folder / "relay-scenario").string() +
        "]\n      deadline_ms: " + std::to_string(deadline_ms) + "\n      settings: " + hosted +
        "\n  md:\n    plugin: local-md\n    config: {root: " + md_.string() +
        "}\n  mem:\n    plugin: in-memory\n    config:\n      tasks:\n        - {id: m1, title: "
        "Mem, status: {category: todo, name: Todo}, labels: []}\n");
  }

  Run run(const std::vector<std::string>& args, const std::string& input = "") const {
    return sandbox_.run_with_input(args, input);
  }
  const std::filesystem::path& md() const { return md_; }

 private:
  Sandbox sandbox_;
  std::filesystem::path md_;
};

// A folder `root` holding task t1, as `veltrax-source` hosts it.
std::string hosted_folder(const std::filesystem::path& root) {
  for (const char* kind : {"tasks", "projects", "documents"}) {
    std::filesystem::create_directories(root / kind);
  }
  write_file_bytes(root / "projects" / "p.md", "---\ntitle: P\nstatus: todo\n---\n");
  write_file_bytes(root / "tasks" / "t1.md", "---\ntitle: One\nstatus: todo\n---\nFirst.\n");
  return "{kind: local-md, config: {root: " + root.string() + "}}";
}

// A write the plug-in applied but answered after its deadline may have
// landed: the failure says so and where to look, never to run the command
// again, and following it shows the write once.
TEST(E2eSubprocessVerbs, AWriteAnsweredLateSaysWhereToLookAndFollowingItDoublesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::vector<std::string> look;
    std::string landed;
  };
  const std::vector<Case> cases{
      {{"task", "create", "plug", "--project", "p", "--title", "Late"},
       "write_task",
       {"task", "list", "--source", "plug"},
       "Late"},
      {{"task", "comment", "add", "plug:t1"},
       "add_comment",
       {"task", "comment", "list", "plug:t1"},
       "said late"},
      {{"task", "status", "set", "plug:t1", "done"},
       "set_task_status",
       {"task", "show", "plug:t1"},
       "done (done)"},
  };
  for (const auto& c : cases) {
    Sandbox scratch;
    const std::string hosted = hosted_folder(scratch.work().parent_path() / "tix");
    const RelayVerbs plug(hosted, {{"late", {{c.method, 2500}}}}, 1000);
    const auto run = plug.run(c.args, "said late\n");
    EXPECT_EQ(run.exit_code, 1) << c.method << ": " << run.err;
    const std::string look = "`veltrax " + [&] {
      std::string joined;
      for (const auto& word : c.look) joined += (joined.empty() ? "" : " ") + word;
      return joined;
    }() + "`";
    EXPECT_NE(
        run.err.find("the plugin did not answer \"" + c.method +
                     "\" within 1000 milliseconds; the request may have reached the plugin, so "
                     "whether it applied it is unknown; next: see with " +
                     look + " whether it did before running the command again"),
        std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("then run the command again"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("fix what the source named above"), std::string::npos) << run.err;

    const auto looked = plug.run(c.look);
    EXPECT_EQ(looked.exit_code, 0) << looked.err;
    std::size_t seen = 0;
    for (auto at = looked.out.find(c.landed); at != std::string::npos;
         at = looked.out.find(c.landed, at + 1)) {
      ++seen;
    }
    EXPECT_EQ(seen, 1u) << looked.out;
  }
}

// A read that misses its deadline on a plug-in that ends its commands: the
// other sources' rows and the partial answer's exit code stand, the missed
// deadline is named, and the end the dead plug-in could not take is no
// failure of a command that wrote nothing to it.
TEST(E2eSubprocessVerbs, AReadPastItsDeadlineKeepsTheOtherSourcesRows) {
  Sandbox scratch;
  const RelayVerbs plug(hosted_folder(scratch.work().parent_path() / "tix"),
                        {{"late", {{"query_tasks", 2500}}}}, 1000);
  write_file_bytes(plug.md() / "tasks" / "f1.md", "---\ntitle: Filed\nstatus: todo\n---\n");
  for (const bool partial : {false, true}) {
    std::vector<std::string> args{"--json", "task", "list"};
    if (partial) args.push_back("--allow-partial");
    const auto run = plug.run(args);
    EXPECT_EQ(run.exit_code, partial ? 0 : 4) << run.err;
    const auto listed = nlohmann::json::parse(run.out);
    std::string ids;
    for (const auto& row : listed["items"]) ids += row.value("id", "") + " ";
    EXPECT_EQ(ids, "md:f1 mem:m1 ") << run.out;
    EXPECT_NE(run.err.find("the plugin did not answer \"query_tasks\" within 1000 milliseconds"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("told the command had ended"), std::string::npos) << run.err;
  }
}

// A folder project `p` of two tasks.
void write_folder_project(const std::filesystem::path& md) {
  write_file_bytes(md / "projects" / "p.md", "---\ntitle: P\nstatus: todo\n---\nThe project.\n");
  write_file_bytes(md / "tasks" / "a.md", "---\ntitle: A\nstatus: todo\nproject: p\n---\nA.\n");
  write_file_bytes(md / "tasks" / "b.md", "---\ntitle: B\nstatus: done\nproject: p\n---\nB.\n");
}

// A plug-in whose end of the command fails has kept nothing of a copy for
// sure: the copy failed, and what it wrote to the other side is undone, in
// both directions, so that the folder holds exactly what it held before and
// the next copy meets no link to an item that never landed.
TEST(E2eSubprocessVerbs, ACopyWhoseEndFailsLeavesTheOtherSideAsItWas) {
  const nlohmann::json failing_end = {
      {"answers",
       {{"end_command", {{"error", {{"kind", "unavailable"}, {"message", "the disk is full"}}}}}}}};
  const std::string seeded =
      "{kind: in-memory, config: {projects: [{id: q, title: Q, status: {category: todo, name: "
      "Todo}, labels: []}], tasks: [{id: q1, title: Q1, project: q, status: {category: todo, "
      "name: Todo}, labels: []}]}}";
  struct Case {
    std::vector<std::string> args;
    std::string taken_back;
  };
  const std::vector<Case> cases{
      {{"project", "copy", "md:p", "--to", "plug"}, "md:"},
      {{"project", "copy", "plug:q", "--to", "md"}, "plug:q1, plug:q, md:"},
      {{"task", "copy", "md:a", "--to", "plug"}, "md:a"},
  };
  for (const auto& c : cases) {
    const RelayVerbs plug(seeded, failing_end);
    write_folder_project(plug.md());
    const auto before = folder_files(plug.md());
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto run = plug.run(c.args);
      EXPECT_EQ(run.exit_code, 1) << c.args[2] << ": " << run.err;
      EXPECT_NE(run.err.find("the copy failed, since source plug may not have kept what it was "
                             "sent, and what it wrote to the other side was undone.\nit took "
                             "back what it had written to: " +
                             c.taken_back),
                std::string::npos)
          << run.err;
      EXPECT_NE(run.err.find("source plug failed when it was told the command had ended, which "
                             "is when it keeps what it held of the command's writes: the source "
                             "could not be reached: the disk is full"),
                std::string::npos)
          << run.err;
      EXPECT_EQ(run.err.find("no longer holds"), std::string::npos) << run.err;
      EXPECT_EQ(folder_files(plug.md()), before) << c.args[2] << " attempt " << attempt;
    }
  }
}

// Out of a plug-in whose end of the command fails, a copy takes back what
// it wrote to the other side, and puts back the links it recorded on the
// plug-in's own items, which would otherwise name items taken back: the
// plug-in's files are as they were, and the copy run again meets no link
// to an item that no longer exists.
TEST(E2eSubprocessVerbs, ACopyOutOfAPluginWhoseEndFailsPutsBackItsLinks) {
  const nlohmann::json failing_end = {
      {"answers",
       {{"end_command", {{"error", {{"kind", "unavailable"}, {"message", "the disk is full"}}}}}}}};
  struct Case {
    std::vector<std::string> args;
    std::string taken_back;
  };
  const std::vector<Case> cases{
      {{"task", "copy", "plug:t1", "--to", "md"}, "plug:t1, md:t1"},
      {{"task", "copy", "plug:t1", "--to", "md", "--comments"}, "plug:t1, md:t1"},
      {{"project", "copy", "plug:p", "--to", "md"}, "plug:t2, plug:p, md:"},
      {{"document", "copy", "plug:d1", "--to", "md"}, "plug:d1, md:d1"},
  };
  for (const auto& c : cases) {
    Sandbox scratch;
    const std::filesystem::path tix = scratch.work().parent_path() / "tix";
    const RelayVerbs plug(hosted_folder(tix), failing_end);
    write_file_bytes(tix / "projects" / "p.md", "---\ntitle: P\nstatus: todo\n---\nThe plan.\n");
    write_file_bytes(tix / "tasks" / "t2.md",
                     "---\ntitle: Two\nstatus: todo\nproject: p\n---\nSecond.\n");
    write_file_bytes(tix / "documents" / "d1.md", "---\ntitle: Doc\nproject: p\n---\nDoc.\n");
    const auto hosted = folder_files(tix);
    const auto home = folder_files(plug.md());
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto run = plug.run(c.args);
      EXPECT_EQ(run.exit_code, 1) << c.args[2] << ": " << run.err;
      EXPECT_NE(run.err.find("it took back what it had written to: " + c.taken_back),
                std::string::npos)
          << run.err;
      EXPECT_EQ(run.err.find("no longer holds"), std::string::npos) << run.err;
      EXPECT_EQ(folder_files(tix), hosted) << c.args[2] << " attempt " << attempt;
      EXPECT_EQ(folder_files(plug.md()), home) << c.args[2] << " attempt " << attempt;
    }
  }
}

// The undo takes a copy's link off an item that had none by writing the
// item back whole: a file with no body, or one whose body is only line
// breaks or lacks its last one, comes back byte for byte, on either side.
TEST(E2eSubprocessVerbs, AnUndoneCopyGivesBackFilesWithoutABodyByteForByte) {
  const nlohmann::json failing_end = {
      {"answers",
       {{"end_command", {{"error", {{"kind", "unavailable"}, {"message", "the disk is full"}}}}}}}};
  for (const std::string body : {"", "\n\n", "Text"}) {
    Sandbox scratch;
    const std::filesystem::path tix = scratch.work().parent_path() / "tix";
    const RelayVerbs plug(hosted_folder(tix), failing_end);
    write_file_bytes(tix / "tasks" / "t1.md", "---\ntitle: One\nstatus: todo\n---\n" + body);
    write_file_bytes(tix / "projects" / "p.md", "---\ntitle: P\nstatus: todo\n---\n" + body);
    write_folder_project(plug.md());
    write_file_bytes(plug.md() / "tasks" / "a.md",
                     "---\ntitle: A\nstatus: todo\nproject: p\n---\n" + body);
    write_file_bytes(plug.md() / "projects" / "p.md", "---\ntitle: P\nstatus: todo\n---\n" + body);
    const auto hosted = folder_files(tix);
    const auto home = folder_files(plug.md());
    // Last, the copy into the plug-in, whose own writes are not undone: the
    // plug-in may not have kept them.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"task", "copy", "plug:t1", "--to", "md"},
          std::vector<std::string>{"project", "copy", "plug:p", "--to", "md"},
          std::vector<std::string>{"project", "copy", "md:p", "--to", "plug"}}) {
      const std::string where = args[2] + " " + ::testing::PrintToString(body);
      const auto run = plug.run(args);
      EXPECT_EQ(run.exit_code, 1) << where << ": " << run.err;
      EXPECT_NE(run.err.find("it took back what it had written to: "), std::string::npos)
          << run.err;
      if (args[4] == "md") {
        EXPECT_EQ(folder_files(tix), hosted) << where;
      }
      EXPECT_EQ(folder_files(plug.md()), home) << where;
    }
  }
}

// Out of a plug-in that declares no comments, a copy with --comments says
// so and what to do.
TEST(E2eSubprocessVerbs, ACopyWithCommentsOutOfAPluginWithoutThemSaysWhy) {
  const RelayVerbs plug(
      "{kind: in-memory, config: {tasks: [{id: q1, title: Q1, status: {category: todo, name: "
      "Todo}, labels: []}]}}",
      nlohmann::json::object());
  const auto run = plug.run({"task", "copy", "plug:q1", "--to", "md", "--comments"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.err,
            "veltrax: source plug could not do it: the source returned data this interface "
            "cannot represent: the read of task plug:q1 carried no comments, because source plug "
            "declares no comments (its plugin is in-memory), so the copy did not ask it for any; "
            "copy without --comments, or give the source comments first: an in-memory source has "
            "them when its `config` sets `capabilities.comments: native`\nnext: fix what the "
            "source named above, then copy again.\n");
  EXPECT_TRUE(folder_files(plug.md()).empty());
}

// A comment copied into a plug-in and edited there is still the origin's
// copy, whether the plug-in keeps origins itself or as a marker in the body:
// the next copy out puts the origin's text back over the edit, and a copy
// back never brings the copy home as a comment of its own.
TEST(E2eSubprocessVerbs, AnEditedCommentCopyStaysACopyOfItsOrigin) {
  struct Case {
    std::string name;
    nlohmann::json relay;
  };
  const std::vector<Case> cases{
      {"markers in the body", {{"patch", {{"initialize", {{"comment_copies", nullptr}}}}}}},
      {"write_comment_copy", nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    Sandbox scratch;
    const std::filesystem::path tix = scratch.work().parent_path() / "tix";
    const RelayVerbs plug(hosted_folder(tix), c.relay);
    const std::string origin_text = "Looks right.";
    write_file_bytes(plug.md() / "tasks" / "chat.md",
                     "---\ntitle: Chat\nstatus: todo\n---\nTalk.\n\n## Comments\n\n"
                     "<!-- veltrax:comment id=\"c1\" author=\"Ada\" "
                     "created_at=\"2025-03-01T09:00:00Z\" updated_at=\"2025-03-01T09:00:00Z\" "
                     "-->\n### Ada — 2025-03-01T09:00:00Z\n\n" +
                         origin_text + "\n\n<!-- /veltrax:comment -->\n");
    const auto copy = [&](const std::string& from, const std::string& to) {
      const auto done = plug.run({"--json", "task", "copy", from, "--to", to, "--comments"});
      EXPECT_EQ(done.exit_code, 0) << c.name << ": " << done.err;
      return nlohmann::json::parse(done.out).at("items").at(0);
    };
    const auto first = copy("md:chat", "plug");
    ASSERT_EQ(first.at("comments").at("added"), 1) << c.name << ": " << first.dump();
    const std::string copied = first.at("destination");
    const auto comments = [&] {
      const auto listed = plug.run({"--json", "task", "comment", "list", copied});
      EXPECT_EQ(listed.exit_code, 0) << listed.err;
      return nlohmann::json::parse(listed.out).at("comments");
    };
    const std::string comment = comments().at(0).at("id");
    const auto edit = [&] {
      const auto edited = plug.run({"task", "comment", "edit", copied, comment}, "hand edit");
      ASSERT_EQ(edited.exit_code, 0) << c.name << ": " << edited.err;
      const auto now = comments();
      ASSERT_EQ(now.size(), 1u) << now.dump();
      EXPECT_EQ(now.at(0).at("body"), "hand edit") << c.name;
      EXPECT_EQ(now.at(0).at("origin").at("task"), "md:chat") << c.name << ": " << now.dump();
    };
    edit();

    // Out again: the edit is put back to the origin's text, nothing added.
    const auto again = copy("md:chat", "plug");
    EXPECT_EQ(again.at("comments"),
              nlohmann::json({{"added", 0}, {"edited", 1}, {"deleted", 0}, {"unchanged", 0}}))
        << c.name << ": " << again.dump();
    const auto restored = comments();
    ASSERT_EQ(restored.size(), 1u) << restored.dump();
    EXPECT_EQ(restored.at(0).at("body"), origin_text) << c.name;
    EXPECT_EQ(restored.at(0).at("id"), comment) << c.name;

    // Edited again and copied back: the folder gains no comment and keeps
    // its bytes but for the link the copy back records.
    edit();
    const auto before = file_bytes(plug.md() / "tasks" / "chat.md");
    const auto back = copy(copied, "md");
    EXPECT_EQ(back.at("comments").at("added"), 0) << c.name << ": " << back.dump();
    const auto after = file_bytes(plug.md() / "tasks" / "chat.md");
    EXPECT_EQ(after.find("hand edit"), std::string::npos) << c.name << ": " << after;
    EXPECT_EQ(after.substr(after.find("\n## Comments")),
              before.substr(before.find("\n## Comments")))
        << c.name;
  }
}

// A plug-in that dies on a copy's third write, after two landed: the undo
// cannot reach it, and the failure names both items that still hold what
// the copy wrote, and the write whose answer was lost as one to look at.
TEST(E2eSubprocessVerbs, ACopyCutShortByADeadPluginNamesEveryItemItLeft) {
  const RelayVerbs plug("{kind: in-memory, config: {}}", {{"exit_on", {{"write_task", 2}}}});
  write_folder_project(plug.md());
  const auto before = folder_files(plug.md());
  const auto run = plug.run({"project", "copy", "md:p", "--to", "plug"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  // The write whose answer was lost is listed as what may hold it.
  EXPECT_EQ(run.err,
            "veltrax: the copy failed and could not be undone.\nit failed because: source plug "
            "could not do it: the source could not be reached: the plugin closed its output "
            "without answering; the request may have reached the plugin, so whether it applied "
            "it is unknown; next: see with `veltrax task list --source plug` whether it did "
            "before running the command again\nit could not be undone because: the source could "
            "not be reached: the plugin stopped answering\nso these still hold what it wrote: "
            "plug:a, plug:p\nthese may hold what it wrote, since the answer to a write was lost: "
            "a task created in plug as the copy of md:b\nnext: remove or put back those items, "
            "then copy again.\n");
  EXPECT_EQ(folder_files(plug.md()), before);
}

// A comment or an edge answered twice is refused, as an item is: no verb
// lists it twice.
TEST(E2eSubprocessVerbs, ACommentOrAnEdgeAnsweredTwiceIsRefused) {
  const std::string comment = R"({"id":"C-1","body":"hi"})";
  const std::string edge = R"({"from":"t1","to":"t2","kind":"blocks"})";
  const std::string answers = R"({"get_task":{"result":{"task":)" + task_json("t1", "One") +
                              R"(}},"task_comments":{"result":{"page":{"items":[)" + comment + "," +
                              comment +
                              R"(],"next":null}}},"task_dependencies":{"result":{"items":[)" +
                              edge + "," + edge + R"(],"next":null}}})";
  struct Case {
    std::vector<std::string> args;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {{"task", "comment", "list", "plug:t1"},
       "the source answered the comment C-1 twice while walking a task's comments, and a walk "
       "holds each comment once"},
      {{"task", "show", "plug:t1"},
       "the source answered the comment C-1 twice while walking a task's comments, and a walk "
       "holds each comment once"},
      {{"task", "deps", "plug:t1"},
       "the source answered the dependency t1 blocks t2 twice while one of its streams was being "
       "walked, and a walk holds each dependency once"},
  };
  for (const auto& c : cases) {
    const PluginVerbs plug(table_scenario(R"({"capabilities":{"comments":"native"}})", answers));
    const auto run = plug.run(c.args);
    EXPECT_NE(run.exit_code, 0) << c.args[1] << ": " << run.out;
    EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("C-1\n"), std::string::npos) << run.out;
  }
}

// `task update --depends-on` hands the plug-in its own task's id bare, as
// `task create --depends-on` does, by either road of the update.
TEST(E2eSubprocessVerbs, AnUpdateNamesTheSourcesOwnDependencyBare) {
  const std::string answers = R"({"get_task":{"result":{"task":)" + task_json("t1", "One") +
                              R"(}},"task_dependencies":{"result":{"items":[],"next":null}},)"
                              R"("write_task":{"result":{"id":"t1"}},)"
                              R"("update_task":{"result":{"outcome":{"task":)" +
                              task_json("t1", "One") +
                              R"(,"written":["depends-on"],"delivers_before":[]}}}})";
  // The dependency is looked up before the update.
  const std::string by_id =
      R"({"get_task":{"t2":{"result":{"task":)" + task_json("t2", "Two") + "}}}}";
  for (const bool targeted : {true, false}) {
    const PluginVerbs plug(
        table_scenario(targeted ? R"({"targeted_updates":true})" : "{}", answers, "[]", by_id));
    const auto run = plug.run({"task", "update", "plug:t1", "--depends-on", "plug:t2"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    nlohmann::json edges;
    for (const auto& request : plug.requests()) {
      if (request["method"] == "update_task") edges = request["params"]["update"]["depends_on"];
      if (request["method"] == "write_task") edges = request["params"]["write"]["depends_on"];
    }
    ASSERT_EQ(edges.size(), 1u) << targeted;
    EXPECT_EQ(edges[0]["to"]["id"], "t2") << edges.dump();
  }
}

// A handshake the engine cannot use ends the source with what the plug-in
// wrote on its standard error: a page size of none, another protocol
// version, no version at all.
TEST(E2eSubprocessVerbs, ARefusedHandshakeQuotesThePluginsStandardError) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"capabilities":{"max_page_size":0}})",
       "the \"fake\" plugin declares a max_page_size of 0, and a source that serves no rows cannot "
       "be paged; next: upgrade the plugin to one that declares the largest page it serves, at "
       "least 1; the plugin wrote: why not"},
      {R"({"protocol_version":1})",
       "the \"fake\" plugin was asked for protocol version 2 and answered in version 1; the two "
       "are incompatible and this engine does not guess between them; the plugin wrote: why not"},
      {R"({"protocol_version":null})",
       "the \"fake\" plugin did not say which protocol version it answered in; this engine speaks "
       "version 2 and does not guess; the plugin wrote: why not"},
  };
  for (const auto& [handshake, reason] : cases) {
    const PluginVerbs plug("stderr why not\nhandshake " + handshake + "\n");
    const auto run = plug.run({"sources", "list"});
    EXPECT_NE(run.out.find(reason), std::string::npos) << run.out;
  }
}

// A key set to null may come back as null or not at all: either way the
// item holds no value there, and the write is reported done.
TEST(E2eSubprocessVerbs, AMetadataKeySetToNullMayBeRemoved) {
  const std::string task_with = R"({"id":"t1","title":"One","status":{"category":"todo",)"
                                R"("name":"Todo"},"labels":[],"metadata":{"team.x":null}})";
  for (const std::string& answered : {task_json("t1", "One"), task_with}) {
    const PluginVerbs plug(
        table_scenario(R"({"metadata_updates":true})",
                       R"({"set_task_metadata":{"result":{"task":)" + answered + "}}}"));
    const auto run = plug.run({"--json", "task", "metadata", "set", "plug:t1", "team.x", "null"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto report = nlohmann::json::parse(run.out);
    EXPECT_TRUE(report.contains("value") && report["value"].is_null()) << run.out;
    const auto requests = plug.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.back()["params"]["value"].is_null()) << requests.back().dump();
  }
}

// What one answer and one command's answers may build is bounded, whatever
// the plug-in sends: an answer of too many values, and endless pages of
// large new rows, each fail naming the limit.
TEST(E2eSubprocessVerbs, WhatAPluginsAnswersMayBuildIsBounded) {
  std::string zeros = "[0";
  for (int i = 0; i < 1'000'000; ++i) zeros += ",0";
  zeros += "]";
  const std::string wide_task = R"({"id":"t1","title":"One","status":{"category":"todo",)"
                                R"("name":"Todo"},"labels":[],"metadata":{"big.list":)" +
                                zeros + "}}";
  std::string fat_page = R"({"query_tasks":{"result":{"items":[)";
  const std::string body(100'000, 'x');
  for (int i = 0; i < 50; ++i) {
    if (i > 0) fat_page += ",";
    fat_page += R"({"id":"{cursor}","title":"Fat","content":")" + body +
                R"(","status":{"category":"todo","name":"Todo"},"labels":[]})";
  }
  fat_page += R"(],"next":"{cursor}"}}})";
  // Pages of sound rows that come to more values than one command takes.
  std::string many_zeros = "[0";
  for (int i = 0; i < 400'000; ++i) many_zeros += ",0";
  many_zeros += "]";
  const std::string many_values_page =
      R"({"query_tasks":{"result":{"items":[{"id":"{cursor}","title":"Wide","status":)"
      R"({"category":"todo","name":"Todo"},"labels":[],"metadata":{"big.list":)" +
      many_zeros + R"(}}],"next":"{cursor}"}}})";
  struct Case {
    std::string answers;
    std::vector<std::string> args;
    std::string limit;
  };
  const std::vector<Case> cases{
      {R"({"get_task":{"result":{"task":)" + wide_task + "}}}",
       {"task", "show", "plug:t1", "--no-comments"},
       "the plugin's answer to get_task holds more than 1,000,000 JSON values, the most this "
       "program builds from one answer"},
      {fat_page,
       {"task", "list", "--metadata", "team=x"},
       "veltrax: source plug could not answer: the listing is larger than one command may take "
       "through a plug-in: the plugin's answers to this command came to more than 256 MiB in all "
       "with its answer to query_tasks, the most this program reads from one plugin in one "
       "command; next: narrow it with filters (--project, --status, --label, --search and the "
       "like), or take it a page a command with a smaller --limit and the --page token each page "
       "prints\nveltrax: next: no source answered, so there is no answer to accept without the "
       "source(s) named above; do what the failure above says, then run the command again.\n"},
      {many_values_page,
       {"task", "list", "--limit", "1000"},
       "veltrax: source plug could not answer: the listing is larger than one command may take "
       "through a plug-in: the plugin's answers to this command held more than 2,000,000 JSON "
       "values in all with its answer to query_tasks, the most this program builds from one "
       "plugin in one command; next: narrow it with filters (--project, --status, --label, "
       "--search and the like), or take it a page a command with a smaller --limit and the "
       "--page token each page prints\nveltrax: next: no source answered, so there is no answer "
       "to accept without the source(s) named above; do what the failure above says, then run "
       "the command again.\n"},
  };
  for (const auto& c : cases) {
    const PluginVerbs plug(table_scenario("{}", c.answers));
    const auto run = plug.run(c.args);
    EXPECT_NE(run.exit_code, 0) << c.args[1];
    EXPECT_NE(run.err.find(c.limit), std::string::npos) << run.err.substr(0, 2000);
  }
}

// A plug-in that declares deletes is sent the one delete after the reads of
// the item and of what depends on it; one that does not is refused before
// anything is sent.
TEST(E2eSubprocessVerbs, TaskDeleteOnlyWhereThePluginDeclaresDeletes) {
  const std::string answers = R"({"get_task":{"result":{"task":)" + task_json("t1", "One") +
                              R"(}},"task_dependencies":{"result":{"items":[],"next":null}},)"
                              R"("delete_task":{"result":{}}})";
  const PluginVerbs declared(table_scenario(
      R"({"deletes":true,"capabilities":{"task_dependencies":"both-directions"}})", answers));
  const e2e::Run deleted = declared.run({"task", "delete", "plug:t1", "--yes"});
  EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "deleted task plug:t1: One\n\n");
  EXPECT_EQ(declared.methods(), (std::vector<std::string>{"initialize", "get_task",
                                                          "task_dependencies", "delete_task"}));

  const PluginVerbs silent(table_scenario("{}", answers));
  const e2e::Run refused = silent.run({"task", "delete", "plug:t1", "--yes"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "veltrax: source plug (plugin fake) cannot delete tasks: it declares no deletes; "
            "nothing was deleted\nnext: delete plug:t1 where the source keeps it\n");
  EXPECT_EQ(silent.methods(), (std::vector<std::string>{"initialize"}));
}

}  // namespace
}  // namespace veltrax::e2e
