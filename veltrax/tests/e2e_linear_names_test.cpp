// One item, one name, over the fake Linear: an issue named by its key is the
// issue its id names, so copies settle whichever name each run used, one
// delete naming both deletes it once, a delete by key waits for the lock a
// writer of the id holds, and no cycle or self-dependency is written through
// the other name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

constexpr std::string_view kNamesKey = "lin_api_names_e2e_0123456789";

class LinearNames {
 public:
  LinearNames() : fake_(FakeLinear::start(std::string(kNamesKey))) {
    fake_->serve_workspace(test::FakeLinearWorkspace::every_status_type());
    FakeLinearItems items = FakeLinearItems::generate(4);
    // issue-1 depends on issue-2.
    items.relations = {{"rel-1", "blocks", "issue-2", "issue-1"}};
    state_ = FakeLinearState::attach(*fake_, std::move(items));
    sandbox_.write_user_config(
        "sources:\n  lin:\n    plugin: linear\n    config:\n      endpoint: \"" +
        fake_->endpoint() +
        "\"\n      team: ENG\n      status_mapping: {backlog: Backlog, todo: Todo, in-progress: "
        "In Progress, done: Done, cancelled: Canceled}\n"
        "  md:\n    plugin: local-md\n    config: {root: \"" +
        (sandbox_.work() / "md").string() + "\"}\n");
    std::filesystem::create_directories(sandbox_.work() / "md");
  }

  Run run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) const {
    env.emplace("LINEAR_API_KEY", std::string(kNamesKey));
    return sandbox_.run(args, env);
  }
  json run_json(const std::vector<std::string>& args) const {
    std::vector<std::string> with = {"--json"};
    with.insert(with.end(), args.begin(), args.end());
    const e2e::Run ran = run(with);
    EXPECT_EQ(ran.exit_code, 0) << ran.err << ran.out;
    return ran.out.empty() ? json() : json::parse(ran.out);
  }
  // The names of the requests since the last call.
  std::vector<std::string> take_names() {
    const auto all = fake_->names();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  bool holds(const std::string& id) const {
    const auto held = state_->items();
    return std::ranges::find(held.issues, id, &test::FakeLinearIssue::id) != held.issues.end();
  }
  std::size_t relations() const { return state_->items().relations.size(); }
  FakeLinear& fake() { return *fake_; }
  const Sandbox& sandbox() const { return sandbox_; }

 private:
  std::unique_ptr<FakeLinear> fake_;
  std::shared_ptr<FakeLinearState> state_;
  Sandbox sandbox_;
  std::size_t seen_ = 0;
};

std::size_t mutations(const std::vector<std::string>& names) {
  return static_cast<std::size_t>(std::ranges::count_if(
      names, [](const std::string& name) { return name.ends_with("_mutation"); }));
}

TEST(E2eLinearNames, AnIssueShowsUnderItsIdWhicheverNameAsksForIt) {
  LinearNames lin;
  for (const std::string name : {"lin:issue-1", "lin:ENG-1"}) {
    const json shown = lin.run_json({"task", "show", name});
    EXPECT_EQ(shown.at("items")[0].at("id"), "lin:issue-1") << shown.dump();
  }
}

// Whichever name each run copies by, the second run finds the first one's
// copy, and the folder holds one file.
TEST(E2eLinearNames, CopiesSettleWhateverNameEachRunUsed) {
  for (const auto& [first, second] :
       std::vector<std::pair<std::string, std::string>>{{"lin:issue-1", "lin:ENG-1"},
                                                        {"lin:ENG-2", "lin:issue-2"},
                                                        {"lin:ENG-3", "lin:ENG-3"}}) {
    SCOPED_TRACE(first + " then " + second);
    LinearNames lin;
    const json made = lin.run_json({"task", "copy", first, "--to", "md"});
    EXPECT_EQ(copy_actions(made), std::vector<std::string>{"created"}) << made.dump();
    const json again = lin.run_json({"task", "copy", second, "--to", "md"});
    ASSERT_EQ(again.at("items").size(), 1u) << again.dump();
    EXPECT_NE(again.at("items")[0].at("action"), "created") << again.dump();
    EXPECT_EQ(again.at("items")[0].at("source"), made.at("items")[0].at("source"));
    EXPECT_EQ(folder_files(lin.sandbox().work() / "md").size(), 1u);

    // Both names in one command are one item, copied and reported once.
    const json both = lin.run_json({"task", "copy", first, second, "--to", "md"});
    EXPECT_EQ(both.at("items").size(), 1u) << both.dump();
    EXPECT_EQ(folder_files(lin.sandbox().work() / "md").size(), 1u);
  }
}

TEST(E2eLinearNames, OneDeleteNamingAnIssueByIdAndKeyDeletesItOnce) {
  LinearNames lin;
  lin.take_names();
  const json deleted = lin.run_json({"task", "delete", "lin:issue-4", "lin:ENG-4", "--yes"});
  ASSERT_EQ(deleted.at("items").size(), 1u) << deleted.dump();
  EXPECT_EQ(deleted.at("items")[0].at("id"), "lin:issue-4");
  EXPECT_EQ(mutations(lin.take_names()), 1u);
  EXPECT_FALSE(lin.holds("issue-4"));
}

// A delete's holders are found under the issue's own id: named by key, an
// issue another depends on is held back.
TEST(E2eLinearNames, ADeleteByKeyIsHeldBackByTheIssuesDependents) {
  LinearNames lin;
  const e2e::Run run = lin.run({"task", "delete", "lin:ENG-2", "--yes"});
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_NE(run.err.find("task lin:issue-2 is held by other items, so nothing was deleted: "
                         "lin:issue-1 depends on it"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(lin.holds("issue-2"));
}

TEST(E2eLinearNames, ADeleteByKeyWaitsForTheLockAWriterOfTheIdHolds) {
  LinearNames lin;
  test::FakeClockServer clock;
  clock.start_answering();
  const api::ItemLock held =
      hold_item_lock(lin.sandbox(), "linear", lin.fake().endpoint(), "issue-3");
  lin.take_names();
  const e2e::Run run = lin.run({"task", "delete", "lin:ENG-3", "--yes"},
                               {{"QZV_SIMULATED_CLOCK", clock.variable(1)}});
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_NE(run.err.find("item issue-3 of source lin is being written by another process on this "
                         "machine"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(mutations(lin.take_names()), 0u);
  EXPECT_TRUE(lin.holds("issue-3"));
}

// No cycle and no dependency on itself through the other name of an issue.
TEST(E2eLinearNames, NoCycleIsWrittenThroughAnotherNameOfAnIssue) {
  LinearNames lin;
  const std::size_t before = lin.relations();
  for (const std::vector<std::string>& verb : std::vector<std::vector<std::string>>{
           {"task", "update", "lin:ENG-1", "--depends-on", "lin:issue-1"},
           {"task", "update", "lin:issue-1", "--depends-on", "lin:ENG-1"},
           {"task", "update", "lin:ENG-2", "--depends-on", "lin:ENG-1"},
           {"task", "update", "lin:ENG-2", "--depends-on", "lin:issue-1"},
           {"task", "update", "lin:issue-2", "--depends-on", "lin:ENG-1"}}) {
    SCOPED_TRACE(json(verb).dump());
    lin.take_names();
    const e2e::Run run = lin.run(verb);
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_NE(run.err.find(" cannot depend on "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("; nothing was written"), std::string::npos) << run.err;
    EXPECT_EQ(mutations(lin.take_names()), 0u);
  }
  EXPECT_EQ(lin.relations(), before);
}

}  // namespace
}  // namespace veltrax::e2e
