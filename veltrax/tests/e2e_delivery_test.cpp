// `task status set` and `task update` run end to end over in-memory sources
// (each run starts from the seeded state): the reports with their delivered
// lines, the trailer naming each delivered task that could not be kept in
// step, and the refusals of an update.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e::delivery {
namespace {

// T-1 delivers T-2, ops:O-1 (done), ops:O-2 (in progress) and a task of a
// source no one configured. T-4 delivers T-2 and ops:O-2 too.
constexpr const char* kDeliveryWorld = R"(sources:
  work:
    plugin: in-memory
    config:
      tasks:
        - {id: T-1, title: One, status: {category: todo, name: Todo}, labels: [], delivers: [T-2, "ops:O-1", "ops:O-2", "ghost:G-1"]}
        - {id: T-2, title: Two, status: {category: todo, name: Todo}, labels: [], delivered_by: [T-1, T-4], metadata: {team.old: 1}}
        - {id: T-3, title: Three, status: {category: todo, name: Todo}, labels: []}
        - {id: T-4, title: Four, status: {category: todo, name: Todo}, labels: [], delivers: [T-2, "ops:O-2"]}
  ops:
    plugin: in-memory
    config:
      capabilities: {priority: unsupported}
      tasks:
        - {id: O-1, title: Closed, status: {category: done, name: Done}, labels: []}
        - {id: O-2, title: Busy, status: {category: in-progress, name: Doing}, labels: [], delivered_by: ["work:T-1", "work:T-4"]}
        - {id: O-3, title: Next, status: {category: todo, name: Todo}, labels: []}
)";

// The expected error stream whenever T-1's deliveries are evaluated with ghost missing: one entry
// for the task that failed, then a closing hint that the write itself landed. The configured
// sources appear as "ops, work", although the configuration lists work first. Text and JSON runs
// share this constant because the trailer is the same for both.
constexpr const char* kGhostTrailer =
    "veltrax: task ghost:G-1 could not be kept in step with work:T-1: no source named \"ghost\" "
    "is configured\nnext: name one of the configured sources (ops, work), or add \"ghost\" under "
    "`sources` — `veltrax sources list` shows what this configuration has.\n"
    "veltrax: next: the write itself landed; fix what each task above names, then run the same "
    "command again — every write of the task re-evaluates what it delivers.\n";

// Compared as a whole, so adding, renaming or reordering a flag in the message means changing this
// text too.
constexpr const char* kNoField =
    "veltrax: task update names no field to write\nnext: name at least one of --title, "
    "--body-file, --status, --priority, --metadata, --remove-metadata, --delivers, --no-delivers, "
    "--depends-on or --no-depends-on — `veltrax task update --help` describes each.\n";

// Supplies the seeded configuration and a body file to every test. Because each run starts from
// the seed, a test can repeat a command and expect the same "from" status, and no test can check a
// write by reading it back in a second run.
class DeliveryRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.write_config(kDeliveryWorld);
    // The update test passes this name to --body-file as a relative path and expects the text
    // back, final newline included, as the task's content.
    std::ofstream(sandbox_.work() / "body.md") << "New body\n";
  }
  e2e::Run run(const std::vector<std::string>& args) const { return sandbox_.run(args); }
  Sandbox sandbox_;
};

TEST_F(DeliveryRuns, StatusSetReportsEachDeliveredTaskAndNamesTheOneItCouldNotKeepInStep) {
  const auto text = run({"task", "status", "set", "work:T-1", "in-progress"});
  EXPECT_EQ(text.exit_code, 4) << text.err;
  EXPECT_EQ(text.out,
            "id:      work:T-1\n"
            "status:  in-progress (in-progress)\n"
            "delivered work:T-2 by work:T-1: written from todo to in-progress\n"
            "delivered ops:O-1 by work:T-1: left at done\n"
            "delivered ops:O-2 by work:T-1: unchanged at in-progress\n"
            "delivered ghost:G-1 by work:T-1: failed: no source named \"ghost\" is configured\n\n");
  EXPECT_EQ(text.err, kGhostTrailer);

  const auto json = run({"--json", "task", "status", "set", "work:T-1", "in-progress"});
  EXPECT_EQ(json.exit_code, 4);
  EXPECT_EQ(json.err, kGhostTrailer);
  // The ordered type keeps the keys as they were printed, so the dump below also fixes their
  // order; the plain json type would sort them by name.
  const auto document = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(
      document["delivered"][0].dump(),
      R"({"ticket":"work:T-2","deliverer":"work:T-1","outcome":"written","from":"todo","to":"in-progress"})");
  // Entries follow the order of T-1's delivers list, which is what makes these fixed indexes
  // valid.
  EXPECT_EQ(document["delivered"][1]["outcome"], "left");
  EXPECT_EQ(document["delivered"][2]["outcome"], "unchanged");
  // A failed entry has no "from" status and carries a failure object with a machine-readable kind
  // instead.
  const auto& failed = document["delivered"][3];
  EXPECT_EQ(failed["outcome"], "failed");
  EXPECT_FALSE(failed.contains("from"));
  EXPECT_EQ(failed["failure"]["kind"], "unknown-source");
}

// An empty result is stated and not left out: the text says "delivered: none" and the JSON holds
// an empty array. With no separate name given, the status name repeats the category, "done".
TEST_F(DeliveryRuns, StatusSetOfATaskThatDeliversNothing) {
  const auto text = run({"task", "status", "set", "work:T-3", "done"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "id:      work:T-3\nstatus:  done (done)\ndelivered: none\n\n");
  EXPECT_EQ(text.err, "");

  const auto json = run({"--json", "task", "status", "set", "work:T-3", "done"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(nlohmann::ordered_json::parse(json.out).dump(),
            R"({"id":"work:T-3","status":{"category":"done","name":"done"},"delivered":[]})");
}

TEST_F(DeliveryRuns, UpdateWritesEveryFieldNamedAndKeepsWhatItDeliversInStep) {
  const std::vector<std::string> every_flag = {"task",
                                               "update",
                                               "work:T-2",
                                               "--title",
                                               "Two again",
                                               "--body-file",
                                               "body.md",
                                               "--status",
                                               "done",
                                               "--status-name",
                                               "Shipped",
                                               "--priority",
                                               "high",
                                               "--metadata",
                                               "team.owner=\"ann\"",
                                               "--remove-metadata",
                                               "team.old",
                                               "--delivers",
                                               "ops:O-3",
                                               "--depends-on",
                                               "work:T-3"};
  const auto text = run(every_flag);
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out,
            "id:       work:T-2\n"
            "written:  title, content, status, priority, metadata, delivers, depends-on\n"
            "status:   done (Shipped)\n"
            "delivered ops:O-3 by work:T-2: written from todo to done\n\n");
  EXPECT_EQ(text.err, "");

  std::vector<std::string> as_json = every_flag;
  // The flag is global and goes before the subcommand, so it is inserted at the front and not
  // appended.
  as_json.insert(as_json.begin(), "--json");
  const auto json = run(as_json);
  EXPECT_EQ(json.exit_code, 0) << json.err;
  const auto document = nlohmann::ordered_json::parse(json.out);
  const auto& task = document["task"];
  EXPECT_EQ(task["title"], "Two again");
  EXPECT_EQ(task["content"], "New body\n");
  EXPECT_EQ(task["priority"], "high");
  // The quotes in team.owner="ann" are read as JSON, so the stored value is the string ann without
  // them. The seeded team.old is gone, which confirms the removal.
  EXPECT_EQ(task["metadata"].dump(), R"({"team.owner":"ann"})");
  // Both delivery lists come back qualified.
  EXPECT_EQ(task["delivers"].dump(), R"(["ops:O-3"])");
  EXPECT_EQ(task["delivered_by"].dump(), R"(["work:T-1","work:T-4"])");
  std::vector<std::string> keys;
  // Collects the top-level keys in printed order; with the sorting json type this would give
  // delivered, id, task, written.
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "task", "written", "delivered"}));

  // Values already held write nothing, and a title re-evaluates nothing.
  const auto same = run({"task", "update", "work:T-1", "--title", "One"});
  EXPECT_EQ(same.exit_code, 0) << same.err;
  // T-1 delivers the unknown ghost:G-1, which makes a status change exit with 4. Here the
  // deliveries are not evaluated, so there are no delivered lines and the exit code stays 0.
  EXPECT_EQ(same.out,
            "id:       work:T-1\nwritten:  nothing: every field named already held that value\n"
            "status:   todo (Todo)\n\n");
}

TEST_F(DeliveryRuns, UpdateWithNoDeliversReEvaluatesTheTasksItDropped) {
  const auto r = run({"task", "update", "work:T-4", "--no-delivers"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "id:       work:T-4\nwritten:  delivers\nstatus:   todo (Todo)\n"
            "delivered work:T-2 by work:T-4: unchanged at todo\n"
            "delivered ops:O-2 by work:T-4: written from in-progress to todo\n\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(DeliveryRuns, UpdateRefusals) {
  // A command that names no field is a usage error: exit code 2 and an empty standard output, even
  // with --json. The refusals further down exit with 1, and there the JSON form prints a failure
  // document.
  for (const bool as_json : {false, true}) {
    std::vector<std::string> args = {"task", "update", "work:T-1"};
    if (as_json) args.insert(args.begin(), "--json");
    const auto none = run(args);
    EXPECT_EQ(none.exit_code, 2) << as_json;
    EXPECT_EQ(none.out, "") << as_json;
    EXPECT_EQ(none.err, kNoField) << as_json;
  }

  // Setting and removing the same key in one update has no clear result, so the source refuses it
  // whatever the order of the flags might suggest.
  const auto conflict = run({"--json", "task", "update", "work:T-1", "--metadata", "team.k=1",
                             "--remove-metadata", "team.k"});
  EXPECT_EQ(conflict.exit_code, 1);
  EXPECT_EQ(conflict.err,
            "veltrax: source work could not do it: the source refused the request: this update "
            "both sets and removes the metadata key team.k; next: name each key either to set or "
            "to remove, not both\nnext: fix what the source named above, then run the command "
            "again.\n");
  EXPECT_EQ(nlohmann::json::parse(conflict.out)["failure"]["kind"], "refused");

  // Clearing a priority asks nothing of a source that holds none.
  const auto cleared = run({"task", "update", "ops:O-3", "--priority", "none"});
  EXPECT_EQ(cleared.exit_code, 0) << cleared.err;
  // The same task and flag as the accepted call above, now with a real value, which ops cannot
  // hold because its configuration declares priority unsupported.
  const auto refused = run({"task", "update", "ops:O-3", "--priority", "high"});
  EXPECT_EQ(refused.exit_code, 1);
  // 33 is the length of the expected prefix, so the number and the text have to change together.
  EXPECT_EQ(refused.err.substr(0, 33), "veltrax: source ops cannot hold t");
}

}  // namespace
}  // namespace veltrax::e2e::delivery
