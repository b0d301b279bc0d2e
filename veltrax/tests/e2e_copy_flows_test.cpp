// The copy verbs run end to end over whole flows, each step compared with
// its golden file in e2e_golden/copy/ (exit code, standard output, standard
// error), every flow once under text and once under JSON output:
// - an in-memory project copied into a folder of Markdown files: a dry run,
//   the project alone, one member, the whole project with its comments and
//   `delivers`, the same copy again, comments that changed, a document whose
//   references are rewritten, and a task left behind as an orphan;
// - the tasks a query with --commented-since selects;
// - delivered tasks that cannot be kept in step with a landed copy;
// - what a source that meters its requests spent;
// - a Markdown task copied into an in-memory source, which forgets it;
// - a task copy and a project copy whose second item is refused by the
//   source a route sends it to, and which leave both folders as they were;
// - the refusals that end a copy before anything is read or written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e::copy_flows {
namespace {

namespace fs = std::filesystem;

// When the file was last written, to the nanosecond.
std::pair<time_t, long> written_at(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {0, 0};
  return {info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

// One sandbox whose runs all take the output form of the test's parameter.
class CopyFlow : public testing::TestWithParam<bool> {
 protected:
  bool json() const { return GetParam(); }
  e2e::Run run(std::vector<std::string> args) const {
    if (json()) args.insert(args.begin(), "--json");
    return sandbox_.run(args);
  }
  // Runs `args` and compares the run with the golden file `copy/<name>-<form>`.
  e2e::Run golden(const std::string& name, const std::vector<std::string>& args) const {
    e2e::Run done = run(args);
    check_golden("copy/" + name + (json() ? "-json" : "-text"), done, sandbox_);
    return done;
  }
  fs::path at(const std::string& relative) const { return sandbox_.work() / relative; }
  void expect_rolled_back(const std::string& name, const std::vector<std::string>& args,
                          const std::string& written) const;

  Sandbox sandbox_;
};

// An in-memory source `src` holding project P with three versioned tasks
// (T2 delivers T1, and comes first), comments on T1, and two documents of
// P, D quoting the locations of P, T1, D2, an item of no project and
// itself; and a folder `dst` to copy into.
struct SourceState {
  bool t3_in_project = true;
  bool comments_changed = false;
};

std::string in_memory_project(const SourceState& state) {
  const auto task = [](const std::string& id, const std::string& title, const std::string& more) {
    return "        - {id: " + id + ", title: " + title +
           ", status: {category: todo, name: Todo}, labels: [], location: {url: "
           "\"https://src.example/" +
           id + "\"}" + more + "}\n";
  };
  const auto comment = [](const std::string& id, const std::string& at, const std::string& body) {
    return "        - {task: T1, comment: {id: " + id + ", author: Ada, created_at: \"" + at +
           "\", body: \"" + body + "\"}}\n";
  };
  std::string yaml =
      "sources:\n"
      "  src:\n"
      "    plugin: in-memory\n"
      "    config:\n"
      "      capabilities: {documents: native, comments: native}\n"
      "      projects:\n"
      "        - {id: P, title: Plan, status: {category: todo, name: Todo}, labels: [],"
      " location: {url: \"https://src.example/P\"}}\n"
      "      tasks:\n";
  yaml += task("T2", "Two", ", project: P, version: v2, delivers: [T1]");
  yaml += task("T1", "One",
               std::string(", project: P, version: ") + (state.comments_changed ? "v1b" : "v1"));
  yaml += task("T3", "Three", state.t3_in_project ? ", project: P, version: v3" : ", version: v3");
  yaml += task("T9", "Elsewhere", ", version: v9");
  yaml += "      comments:\n";
  if (state.comments_changed) {
    yaml += comment("c1", "2025-03-01T09:00:00Z", "First, edited.");
    yaml += comment("c3", "2025-03-03T09:00:00Z", "Third.");
    yaml += comment("c4", "2025-03-04T09:00:00Z", "Fourth.");
  } else {
    yaml += comment("c1", "2025-03-01T09:00:00Z", "First.");
    yaml += comment("c2", "2025-03-02T09:00:00Z", "Second.");
    yaml += comment("c3", "2025-03-03T09:00:00Z", "Third.");
  }
  yaml +=
      "      documents:\n"
      "        - {id: D, title: Notes, project: P, labels: [],"
      " location: {url: \"https://src.example/D\"},"
      " content: \"Plan at https://src.example/P#goals, see (https://src.example/T1),"
      " https://src.example/T1. and https://src.example/T1x; drafts in https://src.example/D2;"
      " also https://src.example/T9 and (https://src.example/D).\"}\n"
      "        - {id: D2, title: Drafts, project: P, labels: [],"
      " location: {url: \"https://src.example/D2\"}}\n"
      "  dst:\n"
      "    plugin: local-md\n"
      "    config: {root: dst}\n";
  return yaml;
}

TEST_P(CopyFlow, AProjectFromMemoryIntoAFolder) {
  sandbox_.write_config(in_memory_project({}));
  fs::create_directories(at("dst"));

  // A dry run reads and reports everything and writes nothing.
  golden("project-dry-run", {"project", "copy", "src:P", "--to", "dst", "--comments", "--dry-run"});
  EXPECT_TRUE(folder_files(at("dst")).empty());

  // The project alone, then the project with one member task only.
  golden("project-no-tasks", {"project", "copy", "src:P", "--to", "dst", "--no-tasks"});
  EXPECT_EQ(folder_files(at("dst/tasks")).size(), 0u);
  golden("project-member", {"project", "copy", "src:P", "--to", "dst", "--member", "src:T1"});
  EXPECT_EQ(folder_files(at("dst/tasks")).size(), 1u);

  // The whole project with its comments. T2 delivers T1, which lands after
  // it: T2 is written again once T1 has landed, naming T1's copy.
  golden("project-with-comments", {"project", "copy", "src:P", "--to", "dst", "--comments"});
  EXPECT_NE(file_bytes(at("dst/tasks/T2.md")).find("delivers:\n  - T1\n"), std::string::npos)
      << file_bytes(at("dst/tasks/T2.md"));

  // The same copy again: every task is settled from change tokens alone,
  // and no file changes.
  const auto landed = folder_files(at("dst"));
  golden("project-repeated", {"project", "copy", "src:P", "--to", "dst", "--comments"});
  EXPECT_EQ(folder_files(at("dst")), landed);

  // One comment edited, one gone, one new.
  sandbox_.write_config(in_memory_project({.comments_changed = true}));
  golden("task-comments-synced", {"task", "copy", "src:T1", "--to", "dst", "--comments"});
  const std::string t1 = file_bytes(at("dst/tasks/T1.md"));
  EXPECT_NE(t1.find("First, edited."), std::string::npos) << t1;
  EXPECT_EQ(t1.find("Second."), std::string::npos) << t1;
  EXPECT_NE(t1.find("Fourth."), std::string::npos) << t1;

  // The document's quotes of P and T1 now name their copies; D2 has none,
  // and the other texts are no references of P's items.
  golden("document-references", {"document", "copy", "src:D", "--to", "dst"});
  EXPECT_EQ(sandbox_.scrub(file_bytes(at("dst/documents/D.md"))),
            "---\ntitle: Notes\nproject: P\nmetadata:\n  veltrax.origin: src:D\n---\n"
            "Plan at {work}/dst/projects/P.md#goals, see ({work}/dst/tasks/T1.md), "
            "https://src.example/T1. and https://src.example/T1x; drafts in "
            "https://src.example/D2; also https://src.example/T9 and (https://src.example/D).\n");

  // T3 leaves the project: its copy is reported, and left as it is.
  sandbox_.write_config(in_memory_project({.t3_in_project = false, .comments_changed = true}));
  const std::string t3 = file_bytes(at("dst/tasks/T3.md"));
  golden("project-orphan", {"project", "copy", "src:P", "--to", "dst"});
  EXPECT_EQ(file_bytes(at("dst/tasks/T3.md")), t3);
}

// A query with --commented-since copies the tasks holding a comment written
// since then, and only those; without --comments it carries no comment.
TEST_P(CopyFlow, AQueryCopiesTheTasksCommentedSince) {
  sandbox_.write_config(in_memory_project({}));
  fs::create_directories(at("dst"));
  golden("query-commented-since", {"task", "copy", "--source", "src", "--to", "dst",
                                   "--commented-since", "2025-03-02T00:00:00Z"});
  const auto landed = folder_files(at("dst"));
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed.begin()->second.find("Comments"), std::string::npos) << landed.begin()->second;
}

// T2 is done and delivers two tasks of a source that cannot be written:
// the copy lands, and each task left out of step is named, exit 4.
constexpr const char* kDeliversIntoAReadOnlySource =
    "sources:\n"
    "  src:\n    plugin: in-memory\n    config:\n      tasks:\n"
    "        - {id: T2, title: Two, status: {category: done, name: Done}, labels: [],"
    " delivers: [\"ro:X\", \"ro:Y\"]}\n"
    "  ro:\n    plugin: in-memory\n    config:\n      capabilities: {writes: unsupported}\n"
    "      tasks:\n"
    "        - {id: X, title: X, status: {category: todo, name: Todo}, labels: []}\n"
    "        - {id: Y, title: Y, status: {category: todo, name: Todo}, labels: []}\n"
    "  dst:\n    plugin: local-md\n    config: {root: dst}\n";

TEST_P(CopyFlow, DeliveredTasksLeftOutOfStepAreNamed) {
  sandbox_.write_config(kDeliversIntoAReadOnlySource);
  fs::create_directories(at("dst"));
  golden("delivered-out-of-step", {"task", "copy", "src:T2", "--to", "dst"});
  EXPECT_EQ(folder_files(at("dst")).size(), 1u);
}

// A source that meters its requests: the copy reports what it spent, summed
// between the meterings read before and after it.
constexpr const char* kMeteredSource =
    "sources:\n"
    "  src:\n    plugin: in-memory\n    config:\n      meter: true\n      memory:\n"
    "        tasks:\n"
    "          - {id: T1, title: One, status: {category: todo, name: Todo}, labels: []}\n"
    "  dst:\n    plugin: local-md\n    config: {root: dst}\n";

TEST_P(CopyFlow, ACopyReportsWhatItsSourcesSpent) {
  sandbox_.use_program(VELTRAX_TESTBED_BIN);
  sandbox_.write_config(kMeteredSource);
  fs::create_directories(at("dst"));
  // A dry run still reads, and reports what the reads spent.
  golden("spent-dry-run", {"task", "copy", "src:T1", "--to", "dst", "--dry-run"});
  golden("spent", {"task", "copy", "src:T1", "--to", "dst"});
}

constexpr const char* kFolderAndMemory =
    "sources:\n"
    "  a:\n    plugin: local-md\n    config: {root: a}\n"
    "  m:\n    plugin: in-memory\n    config: {}\n";

// An in-memory destination keeps nothing between runs: the link the first
// copy wrote into the Markdown file names an item the next run lacks.
TEST_P(CopyFlow, ATaskFromAFolderIntoMemory) {
  sandbox_.write_config(kFolderAndMemory);
  write_file_bytes(at("a/tasks/one.md"), "---\ntitle: One\nstatus: todo\n---\nFirst.\n");

  golden("into-memory-created", {"task", "copy", "a:one", "--to", "m"});
  const auto linked = folder_files(at("a"));
  EXPECT_NE(linked.at("tasks/one.md").find("{\"m\":\"m:one\"}"), std::string::npos)
      << linked.at("tasks/one.md");

  golden("into-memory-stale-link", {"task", "copy", "a:one", "--to", "m"});
  EXPECT_EQ(folder_files(at("a")), linked);

  golden("into-memory-recreated", {"task", "copy", "a:one", "--to", "m", "--recreate"});
  EXPECT_EQ(folder_files(at("a")), linked);
}

// `b` routes tasks of github.com/o/* repositories to `m`, which will not
// create a task titled Two.
constexpr const char* kRoutedToARefusal =
    "sources:\n"
    "  a:\n    plugin: local-md\n    config: {root: a}\n"
    "  b:\n    plugin: local-md\n    config: {root: b}\n"
    "    routes:\n      - {to: m, repositories: [\"github.com/o/*\"]}\n"
    "  m:\n    plugin: in-memory\n"
    "    config:\n      capabilities: {uncreatable_titles: [Two]}\n";

// Runs a copy that `m` refuses part way, after `written` in `b` was
// updated: `b` and `a` are left byte for byte as they were.
void CopyFlow::expect_rolled_back(const std::string& name, const std::vector<std::string>& args,
                                  const std::string& written) const {
  const auto a_before = folder_files(at("a"));
  const auto b_before = folder_files(at("b"));
  const auto written_before = written_at(at(written));
  const e2e::Run refused = golden(name, args);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(folder_files(at("b")), b_before);
  EXPECT_EQ(folder_files(at("a")), a_before);
  // The file was written since, so the update did land before it was undone.
  EXPECT_NE(written_at(at(written)), written_before);
}

TEST_P(CopyFlow, ATaskCopyRefusedPartWayLeavesTheFolderAsItWas) {
  sandbox_.write_config(kRoutedToARefusal);
  write_file_bytes(at("a/tasks/one.md"),
                   "---\ntitle: One\nstatus: todo\ndepends_on:\n  - zero\n---\nFirst.\n");
  write_file_bytes(at("a/tasks/zero.md"), "---\ntitle: Zero\nstatus: todo\n---\nZero.\n");
  write_file_bytes(at("a/tasks/two.md"),
                   "---\ntitle: Two\nstatus: todo\nrepositories: [github.com/o/x]\n---\nTwo.\n");
  fs::create_directories(at("b"));
  const auto first = run({"task", "copy", "a:one", "a:zero", "--to", "b"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_NE(file_bytes(at("b/tasks/one.md")).find("id: zero"), std::string::npos);

  // b:one is updated first (new content, its edge dropped), then a:two is
  // refused where its route sends it.
  write_file_bytes(at("a/tasks/one.md"), "---\ntitle: One\nstatus: todo\n---\nFirst, edited.\n");
  expect_rolled_back("rolled-back-tasks", {"task", "copy", "a:one", "a:two", "a:zero", "--to", "b"},
                     "b/tasks/one.md");
}

// The project is updated and gets its member project in `m` before its new
// task is refused there.
TEST_P(CopyFlow, AProjectCopyRefusedPartWayLeavesTheFolderAsItWas) {
  sandbox_.write_config(kRoutedToARefusal);
  write_file_bytes(at("a/projects/p.md"), "---\ntitle: P\nstatus: todo\n---\nPlan.\n");
  write_file_bytes(at("a/tasks/one.md"),
                   "---\ntitle: One\nstatus: todo\nproject: p\n---\nFirst.\n");
  fs::create_directories(at("b"));
  const auto first = run({"project", "copy", "a:p", "--to", "b"});
  ASSERT_EQ(first.exit_code, 0) << first.err;

  write_file_bytes(at("a/projects/p.md"), "---\ntitle: P\nstatus: todo\n---\nPlan, edited.\n");
  write_file_bytes(
      at("a/tasks/two.md"),
      "---\ntitle: Two\nstatus: todo\nproject: p\nrepositories: [github.com/o/x]\n---\n"
      "Two.\n");
  expect_rolled_back("rolled-back-project", {"project", "copy", "a:p", "--to", "b"},
                     "b/projects/p.md");
}

INSTANTIATE_TEST_SUITE_P(Forms, CopyFlow, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "json" : "text";
                         });

// Sources for every refusal: two folders, one routing to an in-memory
// source without comments or documents, a source without a write side and
// one that cannot be built.
constexpr const char* kRefusalSources =
    "sources:\n"
    "  a:\n    plugin: local-md\n    config: {root: a}\n"
    "  b:\n    plugin: local-md\n    config: {root: b}\n"
    "  routed:\n    plugin: local-md\n    config: {root: routed}\n"
    "    routes:\n      - {to: plain, repositories: [\"github.com/o/*\"]}\n"
    "  plain:\n    plugin: in-memory\n    config: {}\n"
    "  readonly:\n    plugin: in-memory\n    config:\n      capabilities: {writes: unsupported}\n"
    "  broken:\n    plugin: in-memory\n    config:\n      tasks:\n"
    "        - {id: B-1, title: First, status: {category: todo, name: Todo}, labels: []}\n"
    "        - {id: B-1, title: Again, status: {category: todo, name: Todo}, labels: []}\n";

struct RefusalCase {
  std::string name;
  std::vector<std::string> args;
};

class CopyRefusal : public testing::TestWithParam<RefusalCase> {};

// Each refusal under text and JSON output, in one golden file; nothing is
// written on either side.
TEST_P(CopyRefusal, EndsTheCopyBeforeAnythingIsWritten) {
  const RefusalCase& c = GetParam();
  Sandbox sandbox;
  sandbox.write_config(kRefusalSources);
  // a:one depends on a:two, both in project p; b is empty.
  write_file_bytes(sandbox.work() / "a/projects/p.md", "---\ntitle: P\nstatus: todo\n---\n");
  write_file_bytes(
      sandbox.work() / "a/tasks/one.md",
      "---\ntitle: One\nstatus: todo\nproject: p\ndepends_on:\n  - two\n---\nFirst.\n");
  write_file_bytes(sandbox.work() / "a/tasks/two.md",
                   "---\ntitle: Two\nstatus: todo\nproject: p\n---\nSecond.\n");
  fs::create_directories(sandbox.work() / "b");
  fs::create_directories(sandbox.work() / "routed");
  const auto a_before = folder_files(sandbox.work() / "a");

  const e2e::Run text = sandbox.run(c.args);
  std::vector<std::string> json_args = c.args;
  json_args.insert(json_args.begin(), "--json");
  const e2e::Run json = sandbox.run(json_args);
  e2e::Run both{text.exit_code, "[text]\n" + text.out + "[json]\n" + json.out,
                "[text]\n" + text.err + "[json]\n" + json.err};
  EXPECT_EQ(json.exit_code, text.exit_code);
  check_golden("copy/refused-" + c.name, both, sandbox);
  EXPECT_EQ(folder_files(sandbox.work() / "a"), a_before);
  EXPECT_TRUE(folder_files(sandbox.work() / "b").empty());
}

std::vector<RefusalCase> refusal_cases() {
  using A = std::vector<std::string>;
  return {
      // Refused before the destination, which is not configured, is looked up.
      {"expect-two-ids", A{"task", "copy", "a:one", "a:two", "--to", "nowhere", "--expect", "v1"}},
      {"expect-query", A{"task", "copy", "--source", "a", "--to", "b", "--expect", "v1"}},
      {"expect-unknown-destination",
       A{"task", "copy", "a:one", "--to", "nowhere", "--expect", "v1"}},
      {"expect-not-cached", A{"task", "copy", "a:one", "--to", "b", "--expect", "v1"}},
      {"create-match-by-recreate", A{"task", "copy", "a:one", "--to", "nowhere", "--create",
                                     "--match-by", "title", "--recreate"}},
      {"destination-not-built", A{"task", "copy", "a:one", "--to", "broken"}},
      {"destination-not-writable", A{"task", "copy", "a:one", "--to", "readonly"}},
      {"documents-without-documents", A{"document", "copy", "a:d", "--to", "plain"}},
      {"comments-without-comments", A{"task", "copy", "a:one", "--to", "plain", "--comments"}},
      {"comments-route-target-without",
       A{"project", "copy", "a:p", "--to", "routed", "--comments"}},
      {"query-unknown-source", A{"task", "copy", "--source", "nowhere", "--to", "b"}},
      {"query-failed-source",
       A{"task", "copy", "--source", "a", "--source", "broken", "--to", "b"}},
      {"to-malformed", A{"task", "copy", "a:one", "--to", "Bad"}},
      {"source-malformed", A{"task", "copy", "--source", "Bad", "--to", "b"}},
      {"id-unqualified", A{"document", "copy", "d", "--to", "b"}},
      {"member-unqualified", A{"project", "copy", "a:p", "--member", "one", "--to", "Bad"}},
      {"member-not-a-task", A{"project", "copy", "a:p", "--member", "a:zero", "--to", "b"}},
      {"member-depends-on-left-out", A{"project", "copy", "a:p", "--member", "a:one", "--to", "b"}},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyRefusal, testing::ValuesIn(refusal_cases()),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                           std::string name = info.param.name;
                           for (auto& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

// A copy with --comments out of a source that declares no comments fails
// saying so and what to do, however the task is named; out of one that
// declares them, a task with none copies with none.
TEST(CopyComments, OutOfASourceWithoutCommentsSaysWhyAndWhatToDo) {
  const std::string items =
      "      projects:\n"
      "        - {id: P, title: P, status: {category: todo, name: Todo}, labels: []}\n"
      "      tasks:\n"
      "        - {id: T-1, title: One, project: P, status: {category: todo, name: Todo}, "
      "labels: []}\n";
  Sandbox sandbox;
  sandbox.write_config(
      "sources:\n  b:\n    plugin: local-md\n    config: {root: b}\n"
      "  mem:\n    plugin: in-memory\n    config:\n" +
      items +
      "  memc:\n    plugin: in-memory\n    config:\n"
      "      capabilities: {comments: native}\n" +
      items);
  fs::create_directories(sandbox.work() / "b");
  const std::string message =
      "source mem could not do it: the source returned data this interface cannot represent: "
      "the read of task mem:T-1 carried no comments, because source mem declares no comments "
      "(its plugin is in-memory), so the copy did not ask it for any; copy without --comments, "
      "or give the source comments first: an in-memory source has them when its `config` sets "
      "`capabilities.comments: native`\nnext: fix what the source named above, then copy again.";
  using A = std::vector<std::string>;
  for (const A& args : {A{"task", "copy", "mem:T-1", "--to", "b", "--comments"},
                        A{"task", "copy", "--source", "mem", "--to", "b", "--comments"},
                        A{"project", "copy", "mem:P", "--to", "b", "--comments"}}) {
    const e2e::Run text = sandbox.run(args);
    EXPECT_EQ(text.exit_code, 1) << args[2];
    EXPECT_EQ(text.err, "veltrax: " + message + "\n") << args[2];
    A json_args = args;
    json_args.insert(json_args.begin(), "--json");
    const e2e::Run json = sandbox.run(json_args);
    EXPECT_EQ(json.exit_code, 1) << args[2];
    const auto failure = nlohmann::json::parse(json.out).at("failure");
    EXPECT_EQ(failure.at("kind"), "malformed") << args[2];
    EXPECT_EQ(failure.at("source"), "mem") << args[2];
    EXPECT_EQ(failure.at("message"), message) << args[2];
    EXPECT_TRUE(folder_files(sandbox.work() / "b").empty()) << args[2];
  }

  const e2e::Run declared = sandbox.run({"task", "copy", "memc:T-1", "--to", "b", "--comments"});
  EXPECT_EQ(declared.exit_code, 0) << declared.err;
  EXPECT_NE(declared.out.find("memc:T-1  b:T-1  created  comments: 0 added, 0 edited, 0 deleted, "
                              "0 unchanged"),
            std::string::npos)
      << declared.out;
  EXPECT_EQ(sandbox.run({"task", "copy", "mem:T-1", "--to", "b"}).exit_code, 0);
}

}  // namespace
}  // namespace veltrax::e2e::copy_flows
