// Everyday verbs over a `subprocess` source running the scripted fake
// plug-in: what the verb prints, and what the plug-in was sent.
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
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(sandbox_.work() / name) << text;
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
