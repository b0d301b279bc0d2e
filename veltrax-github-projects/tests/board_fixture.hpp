// A GitHub Projects source of the board acme/7 ("Roadmap"), built by the
// kind's factory against a fake GitHub that answers from a board held in
// state.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_github.hpp"
#include "tests/support/fake_github_board.hpp"
#include "tests/support/scripted_clock.hpp"
#include "veltrax-github-projects/plugin.hpp"
#include "veltrax-github-projects/source.hpp"

namespace veltrax::github {

// The fake and the board are made by their initializers, before the constructor body that needs
// them. Members are destroyed in reverse order, so the source goes before the fake it talks to.
// The fake's answers share `board`, so what a test adds later is seen by later requests.
struct BoardFixture {
  std::unique_ptr<test::FakeGitHub> fake = test::FakeGitHub::start();
  std::shared_ptr<test::FakeBoard> board = std::make_shared<test::FakeBoard>();
  std::unique_ptr<GitHubProjectsTaskSource> source;

  explicit BoardFixture(nlohmann::json settings = nlohmann::json::object()) {
    board->projects.push_back(test::roadmap_project());
    test::serve_board(*fake, board);
    // These three are written after the caller's settings, so a test can add settings but can't
    // point the source at another board or server.
    settings["owner"] = "acme";
    settings["project_number"] = 7;
    settings["endpoint"] = fake->endpoint();
    auto built = build_github_projects_task_source(
        "gh", settings, [](std::string_view) { return std::optional<std::string>("tok"); },
        std::make_shared<veltrax::testing::ScriptedClock>());
    EXPECT_TRUE(built) << built.error().display();
    source = std::move(*built);
  }

  GitHubProjectsSource& state() { return source->state(); }

  // An open issue on the board with a Status value.
  test::FakeBoardIssue& add_issue(const std::string& id, std::uint64_t number,
                                  const std::string& title, const std::string& status = "Todo") {
    test::FakeBoardIssue issue;
    issue.issue.id = id;
    issue.issue.number = number;
    issue.issue.title = title;
    // The item id is derived from the issue's: issue "I_1" gets the item "PVTI_I_1" on board
    // PVT_1.
    issue.memberships.push_back({"PVTI_" + id, "PVT_1", {{"Status", status}}});
    board->issues.push_back(std::move(issue));
    // Refers to the stored issue, so a test can go on changing what the fake will answer.
    return board->issues.back();
  }

  test::FakeBoardDraft& add_draft(const std::string& id, const std::string& title,
                                  const std::string& project_id = "PVT_1") {
    test::FakeBoardDraft draft;
    draft.draft.id = id;
    draft.draft.title = title;
    draft.memberships.push_back({"PVTI_" + id, project_id, {{"Status", "Todo"}}});
    board->drafts.push_back(std::move(draft));
    return board->drafts.back();
  }

  std::vector<std::string> keys() const { return fake->keys(); }
};

}  // namespace veltrax::github
