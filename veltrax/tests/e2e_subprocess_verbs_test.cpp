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
                           const std::string& hold = "[]") {
  return "handshake " + handshake + "\ntable {\"answers\":" + answers + ",\"hold\":" + hold + "}\n";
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

// A plug-in naming a fresh cursor on every page, each page a new task: every
// walk stops at the most pages one walk asks for, and says so.
TEST(E2eSubprocessVerbs, AnEndlessWalkStopsAtItsPageCap) {
  const std::string fresh_task =
      R"({"id":"{cursor}","title":"One","project":"p1","status":{"category":"todo",)"
      R"("name":"Todo"},"labels":[]})";
  const std::string answers =
      R"({"query_tasks":{"result":{"items":[)" + fresh_task +
      R"(],"next":"{cursor}"}},"query_projects":{"result":{"items":[],"next":"{cursor}"}},)"
      R"("task_dependencies":{"result":{"items":[],"next":null}},)"
      R"("get_project":{"result":{"project":)" +
      project_json("p1") + "}}}";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string activity;
  };
  const std::vector<Case> cases{
      // Narrowed by the engine: no row passes, so only the cap ends it.
      {{"task", "list", "--metadata", "team=x"}, 4, "one of its streams was being walked"},
      {{"search", "Zed"}, 4, "one of its streams was being walked"},
      // Emulated: every item's edges are read, and count.
      {{"task", "deps", "plug:t1", "--direction", "depended-on-by"},
       4,
       "one of its streams was being walked"},
      {{"project", "graph", "plug:p1"}, 1, "the tasks of a project were being read for a graph"},
  };
  for (const auto& c : cases) {
    const PluginVerbs plug(
        table_scenario(R"({"capabilities":{"search_title":"unsupported"}})", answers));
    const auto run = plug.run(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args[0] << ": " << run.err;
    EXPECT_NE(run.err.find("source plug could"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the source still named a next page after 1000 pages while " +
                           c.activity + ", and a walk stops once it has had 1000 pages"),
              std::string::npos)
        << run.err;
    // The handshake, and no request past the cap of each stream.
    const auto asked = plug.methods().size();
    EXPECT_LE(asked, 2u * 1000u + 3u) << c.args[0];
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
  EXPECT_NE(run.err.find("the \"fake\" plugin's handshake does not list the status category "
                         "queued"),
            std::string::npos)
      << run.err;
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

}  // namespace
}  // namespace veltrax::e2e
