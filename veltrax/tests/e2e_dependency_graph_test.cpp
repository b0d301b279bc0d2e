// The dependencies of a Markdown folder as users leave it: a relation drawn
// without an order, a task file deleted by hand, which the graph draws
// around, naming the task that is gone, a dependency that would close a
// cycle, refused with nothing written, and a filter naming a project the
// folder does not hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

// Builds a small Markdown project and checks how its dependencies are drawn, written and used as a
// filter. Every test starts from write_release, then replaces, removes or adds a single note where
// its case needs one, and runs the commands on the result. Unlike in-memory data, the folder keeps
// its state between runs of one test, so the order of commands matters and a refusal can be
// checked by comparing the files before and after.
constexpr std::string_view kFolderConfig =
    "sources:\n  md:\n    plugin: local-md\n    config:\n      root: notes\n";

// Creates the parent folders first, so notes can be written in any order. Writing to a path that
// already exists replaces the note, which the first test uses to give c a new text.
void write_note(const Sandbox& sandbox, const std::string& relative, const std::string& text) {
  const auto path = sandbox.work() / "notes" / relative;
  std::filesystem::create_directories(path.parent_path());
  write_file_bytes(path, text);
}

// Project rel: a waits on b and is related to c.
void write_release(const Sandbox& sandbox) {
  sandbox.write_config(std::string(kFolderConfig));
  write_note(sandbox, "projects/rel.md", "---\ntitle: Release\n---\n");
  // A bare id in depends_on is a dependency that orders the two tasks; an entry with kind related
  // is only a relation.
  write_note(sandbox, "tasks/a.md",
             "---\ntitle: A\nproject: rel\ndepends_on:\n  - b\n  - id: c\n    kind: related\n"
             "---\n");
  write_note(sandbox, "tasks/b.md", "---\ntitle: B\nproject: rel\n---\n");
  write_note(sandbox, "tasks/c.md", "---\ntitle: C\nproject: rel\n---\n");
}

TEST(E2eDependencyGraph, ARelationIsDrawnWithoutAnOrder) {
  Sandbox sandbox;
  write_release(sandbox);
  // c relates back to a: one relation, one line.
  write_note(sandbox, "tasks/c.md",
             "---\ntitle: C\nproject: rel\ndepends_on:\n  - id: a\n    kind: related\n---\n");
  const auto text = sandbox.run({"project", "graph", "md:rel"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // The arrow runs from the task that must finish first to the one that waits, so a's dependency
  // on b is drawn from n1 (B) to n2 (A). The relation is named in both a.md and c.md but gives one
  // dotted line without an arrowhead.
  EXPECT_EQ(text.out,
            "flowchart TD\n"
            "  n1[\"B\"]\n"
            "  n2[\"A\"]\n"
            "  n3[\"C\"]\n"
            "  n1 --> n2\n"
            "  n2 -.- n3\n\n");
  const auto json = sandbox.run({"project", "graph", "md:rel", "--format", "json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(bundle_conformance_problems("ProjectGraph", json.out), "");
  const auto document = nlohmann::json::parse(json.out);
  // The edges reverse the way the notes are written: a lists b under depends_on, and the edge goes
  // from b to a as "blocks". The array order is part of the comparison.
  EXPECT_EQ(document["edges"], nlohmann::json::parse(R"([
    {"from": "md:b", "to": "md:a", "kind": "blocks"},
    {"from": "md:a", "to": "md:c", "kind": "related"}])"));
}

TEST(E2eDependencyGraph, ADeletedTaskFileIsDrawnMissing) {
  Sandbox sandbox;
  write_release(sandbox);
  // Only the file goes; a.md still names b, and that leftover reference is what the graph has to
  // draw.
  std::filesystem::remove(sandbox.work() / "notes/tasks/b.md");
  const auto text = sandbox.run({"project", "graph", "md:rel"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // The missing task gets an x key of its own, its id as label since no title can be read any
  // more, and a dashed style. Its arrow to A stays, so the reader sees what A was waiting for.
  EXPECT_EQ(text.out,
            "flowchart LR\n"
            "  n1[\"A\"]\n"
            "  n2[\"C\"]\n"
            "  x1[\"md:b (missing)\"]:::missing\n"
            "  n1 -.- n2\n"
            "  x1 --> n1\n"
            "  classDef missing stroke-dasharray: 2 2,color:#999\n\n");
  const auto json = sandbox.run({"project", "graph", "md:rel", "--format", "json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(bundle_conformance_problems("ProjectGraph", json.out), "");
  const auto document = nlohmann::json::parse(json.out);
  // Index 2 is the missing task because the two tasks that still exist, A and C, come before it.
  EXPECT_EQ(document["nodes"][2], nlohmann::json::parse(R"({"key": "x1", "id": "md:b",
    "title": "", "external": true, "group": null, "missing": true})"));
}

TEST(E2eDependencyGraph, ADependencyClosingACycleIsRefusedWithNothingWritten) {
  Sandbox sandbox;
  write_release(sandbox);
  // A snapshot of the whole folder, so a write to any note would be noticed, not just one to the
  // task being updated.
  const auto before = folder_files(sandbox.work() / "notes");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // In the seed a already waits on b, so letting b wait on a closes a loop of two. A task
  // depending on itself is the shortest loop and has a message of its own.
  const std::vector<Case> cases = {
      {{"task", "update", "md:b", "--depends-on", "md:a"},
       "veltrax: task md:b cannot depend on md:a: md:a already waits on md:b, so this dependency "
       "would close the cycle md:b → md:a → md:b (each waiting on the next), and none of them "
       "could ever start; nothing was written\nnext: leave md:a out of md:b's dependencies, or "
       "first remove the dependency that closes the cycle — `veltrax task deps md:a` lists what "
       "md:a depends on.\n"},
      {{"task", "update", "md:a", "--depends-on", "md:a"},
       "veltrax: task md:a cannot depend on itself: it would wait for its own end, which never "
       "comes; nothing was written\nnext: leave md:a out of its own dependencies.\n"},
  };
  for (const auto& c : cases) {
    const auto run = sandbox.run(c.args);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(folder_files(sandbox.work() / "notes"), before);
  }
  const auto json = sandbox.run({"--json", "task", "update", "md:b", "--depends-on", "md:a"});
  // The search text includes the space after the colon, so it depends on how the JSON is printed.
  EXPECT_NE(json.out.find("\"kind\": \"dependency-cycle\""), std::string::npos) << json.out;

  // A relation back, and a dependency that closes nothing, are written.
  const auto relation = sandbox.run({"task", "update", "md:c", "--depends-on", "md:b"});
  EXPECT_EQ(relation.exit_code, 0) << relation.err;
  // c now waits on b and is still related to a; drawing the graph again shows that the accepted
  // write left the project readable.
  const auto graph = sandbox.run({"project", "graph", "md:rel"});
  EXPECT_EQ(graph.exit_code, 0) << graph.err;
}

TEST(E2eDependencyGraph, AFilterNamingAProjectNoSourceHoldsIsRefused) {
  Sandbox sandbox;
  write_release(sandbox);
  write_note(sandbox, "documents/notes.md", "---\ntitle: Notes\nproject: rel\n---\n");
  // The message repeats the id as it was typed, with or without its source, which is why two
  // expected texts are needed.
  const std::string qualified =
      "veltrax: no project with the id md:nosuch\nnext: check the id, or list what is there — "
      "`veltrax project list` reports every project the configured sources hold.\n";
  const std::string bare =
      "veltrax: no project with the id nosuch\nnext: check the id, or list what is there — "
      "`veltrax project list` reports every project the configured sources hold.\n";
  for (const auto& [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"task", "list", "--project", "md:nosuch"}, qualified},
           {{"task", "list", "--project", "nosuch"}, bare},
           {{"document", "list", "--project", "md:nosuch"}, qualified},
       }) {
    const auto run = sandbox.run(args);
    EXPECT_EQ(run.exit_code, 1) << args[0] << " " << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, err) << args[0];
  }
  // The same filters with a project that exists must succeed, once by its qualified id and once by
  // the bare one. Without these runs, a filter that refused everything would pass the cases above.
  const auto held = sandbox.run({"task", "list", "--project", "md:rel"});
  EXPECT_EQ(held.exit_code, 0) << held.err;
  EXPECT_NE(held.out.find("md:a"), std::string::npos) << held.out;
  const auto documents = sandbox.run({"document", "list", "--project", "rel"});
  EXPECT_EQ(documents.exit_code, 0) << documents.err;
  EXPECT_NE(documents.out.find("md:notes"), std::string::npos) << documents.out;
}

}  // namespace
}  // namespace veltrax::e2e
