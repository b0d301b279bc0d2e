// One item, one name, end to end over a Markdown folder: every verb that
// takes an id refuses another spelling of it (and writes nothing), an id
// that leads out of the folder is refused as a bad id, and the ids a file
// names read as the folder spells them, so they hold, file and cycle as the
// item's own name does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kConfig = R"(sources:
  notes:
    plugin: local-md
    config:
      root: notes
  dest:
    plugin: local-md
    config:
      root: dest
)";

class FolderNames : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.write_config(kConfig);
    note("tasks/t.md", "---\ntitle: Tee\nstatus: todo\nproject: p\n---\nThe t.\n");
    note("tasks/u.md", "---\ntitle: You\nstatus: todo\ndepends_on:\n  - t\n---\n");
    note("projects/p.md", "---\ntitle: Plan\nstatus: todo\n---\n");
    note("documents/d.md", "---\ntitle: Design\n---\nWords.\n");
    // A file outside the folder that a bad id would reach.
    write_file_bytes(sandbox_.work() / "outside.md", "---\ntitle: Outside\n---\n");
    fs::create_directories(sandbox_.work() / "dest");
    write_file_bytes(sandbox_.work() / "body.md", "Words.\n");
  }
  void note(const std::string& relative, const std::string& text) const {
    const fs::path path = sandbox_.work() / "notes" / relative;
    fs::create_directories(path.parent_path());
    write_file_bytes(path, text);
  }
  std::map<std::string, std::string> files() const {
    auto all = folder_files(sandbox_.work() / "notes");
    for (auto& [name, bytes] : folder_files(sandbox_.work() / "dest")) all["dest/" + name] = bytes;
    all["outside.md"] = file_bytes(sandbox_.work() / "outside.md");
    return all;
  }
  Sandbox sandbox_;
};

// Every verb that takes an id, over each other spelling of a task's, a
// project's and a document's id: refused, naming the folder's own spelling,
// and nothing anywhere written.
TEST_F(FolderNames, EveryVerbRefusesAnotherSpellingOfAnId) {
  const auto task_verbs = [](const std::string& id) -> std::vector<std::vector<std::string>> {
    return {
        {"task", "show", id},
        {"task", "show-many", "notes:u", id},
        {"task", "deps", id},
        {"task", "deps", id, "--direction", "depended-on-by"},
        {"task", "copy", id, "--to", "dest"},
        {"task", "delete", id, "--yes"},
        {"task", "update", id, "--title", "Renamed"},
        {"task", "update", "notes:u", "--depends-on", id},
        {"task", "update", "notes:u", "--delivers", id},
        {"task", "status", "set", id, "done"},
        {"task", "priority", "set", id, "high"},
        {"task", "content", "set", id, "--file", "body.md"},
        {"task", "metadata", "set", id, "team.area", "\"api\""},
        {"task", "comment", "add", id, "--body-file", "body.md"},
        {"task", "comment", "list", id},
        {"task", "answers", id},
        {"task", "render", id},
    };
  };
  const auto project_verbs = [](const std::string& id) -> std::vector<std::vector<std::string>> {
    return {
        {"project", "show", id},
        {"project", "graph", id},
        {"project", "copy", id, "--to", "dest"},
        {"project", "delete", id, "--yes"},
        {"task", "list", "--project", id},
        {"document", "list", "--project", id},
    };
  };
  const auto document_verbs = [](const std::string& id) -> std::vector<std::vector<std::string>> {
    return {
        {"document", "show", id},
        {"document", "copy", id, "--to", "dest"},
        {"document", "delete", id, "--yes"},
    };
  };
  struct Family {
    std::string kind;
    std::string id;
    std::vector<std::vector<std::string>> (*verbs)(const std::string&);
  };
  const std::vector<Family> families = {{"task", "t", +task_verbs},
                                        {"project", "p", +project_verbs},
                                        {"document", "d", +document_verbs}};
  const auto before = files();
  for (const Family& family : families) {
    const std::string folder = family.kind + "s";
    for (const std::string& spelling : {"./" + family.id, family.id + "/",
                                        "../" + folder + "/" + family.id, "./x/../" + family.id}) {
      for (const auto& verb : family.verbs("notes:" + spelling)) {
        SCOPED_TRACE(json(verb).dump());
        const e2e::Run run = sandbox_.run(verb);
        // A read whose one source failed is a partial answer (4).
        const bool read =
            verb[1] == "show" || verb[1] == "show-many" || verb[1] == "deps" || verb[1] == "list";
        EXPECT_EQ(run.exit_code, read ? 4 : 1) << run.out << run.err;
        EXPECT_NE(run.err.find("this folder spells the " + family.kind + " id " + spelling +
                               " as " + family.id + "; next: name it " + family.id),
                  std::string::npos)
            << run.err;
      }
    }
  }
  EXPECT_EQ(files(), before);
}

// An id that leads out of the folder is a bad id on every verb, whether or
// not a file is there, never bad configuration.
TEST_F(FolderNames, AnIdLeadingOutOfTheFolderIsABadId) {
  const auto before = files();
  for (const std::string id : {"../../outside", "../../missing", "../projects/p"}) {
    for (const std::vector<std::string>& verb : std::vector<std::vector<std::string>>{
             {"task", "show", "notes:" + id},
             {"task", "delete", "notes:" + id, "--yes"},
             {"task", "copy", "notes:" + id, "--to", "dest"},
             {"task", "status", "set", "notes:" + id, "done"},
             {"task", "comment", "add", "notes:" + id, "--body-file", "body.md"},
             {"task", "update", "notes:u", "--depends-on", "notes:" + id},
         }) {
      SCOPED_TRACE(json(verb).dump());
      const e2e::Run run = sandbox_.run(verb);
      EXPECT_EQ(run.exit_code, verb[1] == "show" ? 4 : 1) << run.out << run.err;
      EXPECT_NE(
          run.err.find(id + " is no task id of this folder, which names each task by its file's "
                            "path below tasks/ without .md; next: name the task that way"),
          std::string::npos)
          << run.err;
      EXPECT_EQ(run.err.find("configuration"), std::string::npos) << run.err;
    }
  }
  EXPECT_EQ(files(), before);
}

// The ids a file names read as the folder spells them: a task filed under
// `./p` holds the project back, one depending on `../tasks/t` holds t back
// and takes part in the cycle check, and the graph draws one node.
TEST_F(FolderNames, IdsInFilesAreTheItemsOwnName) {
  note("tasks/t.md", "---\ntitle: Tee\nstatus: todo\nproject: ./p\n---\nThe t.\n");
  note("tasks/u.md",
       "---\ntitle: You\nstatus: todo\nproject: p/\ndepends_on:\n  - ../tasks/t\n"
       "---\n");
  const auto before = files();

  const e2e::Run task = sandbox_.run({"task", "delete", "notes:t", "--yes"});
  EXPECT_EQ(task.exit_code, 1);
  EXPECT_EQ(task.err,
            "veltrax: task notes:t is held by other items, so nothing was deleted: notes:u "
            "depends on it\nnext: remove those references first, or pass --force to delete it "
            "all the same\n");
  const e2e::Run project = sandbox_.run({"project", "delete", "notes:p", "--yes"});
  EXPECT_EQ(project.exit_code, 1);
  EXPECT_EQ(project.err,
            "veltrax: project notes:p is held by other items, so nothing was deleted: notes:t is "
            "filed under it, notes:u is filed under it\nnext: remove those references first, or "
            "pass --force to delete it all the same\n");
  const e2e::Run cycle = sandbox_.run({"task", "update", "notes:t", "--depends-on", "notes:u"});
  EXPECT_EQ(cycle.exit_code, 1);
  EXPECT_NE(cycle.err.find("notes:t → notes:u → notes:t"), std::string::npos) << cycle.err;
  EXPECT_EQ(files(), before);

  const e2e::Run listed = sandbox_.run({"task", "list", "--project", "notes:p"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("notes:t"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("notes:u"), std::string::npos) << listed.out;

  const e2e::Run graph = sandbox_.run({"project", "graph", "notes:p", "--format", "json"});
  ASSERT_EQ(graph.exit_code, 0) << graph.err;
  const json drawn = json::parse(graph.out);
  std::vector<std::string> nodes;
  for (const auto& node : drawn.at("nodes")) nodes.push_back(node.at("id"));
  EXPECT_EQ(nodes, (std::vector<std::string>{"notes:t", "notes:u"})) << graph.out;
}

// Copies settle: a second run finds the first one's copy, for every kind.
TEST_F(FolderNames, CopiesSettleOnTheSecondRun) {
  for (const std::vector<std::string>& verb : std::vector<std::vector<std::string>>{
           {"--json", "task", "copy", "notes:t", "--to", "dest"},
           {"--json", "project", "copy", "notes:p", "--to", "dest"},
           {"--json", "document", "copy", "notes:d", "--to", "dest"}}) {
    SCOPED_TRACE(json(verb).dump());
    const e2e::Run first = sandbox_.run(verb);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const e2e::Run second = sandbox_.run(verb);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    for (const std::string& action : copy_actions(json::parse(second.out))) {
      EXPECT_NE(action, "created") << second.out;
    }
  }
  EXPECT_EQ(folder_files(sandbox_.work() / "dest").count("tasks/t-2.md"), 0u);
}

}  // namespace
}  // namespace veltrax::e2e
