// `fake-github ISSUES`: a generated GitHub Projects board acme/7 of ISSUES
// issues served on 127.0.0.1 for tests and benchmarks, never for anything
// else. Issue 1 is a project whose sub-issues are issues 2 to 5, every 50th
// is a document ("DESIGN: "), every third carries the label bug, issue 7
// records the origin lin:ENG-7. Image uploads to the repository acme/web are
// stored and served back to the token GH_PROJECTS_TOKEN names (when set).
// A "Team" text field carries a metadata key of the benchmark's
// configuration. Prints its endpoint on one line, then serves
// until its caller stops it or 60 seconds pass without a request. Requests
// are logged where GITHUB_FAKE_REQUEST_LOG says, as every GitHub fake logs.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "tests/support/fake_github.hpp"
#include "tests/support/fake_github_board.hpp"
#include "tests/support/fake_github_uploads.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fake-github ISSUES\n";
    return 2;
  }
  char* end = nullptr;
  const unsigned long issues = std::strtoul(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0') {
    std::cerr << "fake-github: ISSUES must be a count, not " << argv[1] << "\n";
    return 2;
  }
  using namespace veltrax::test;
  auto fake = FakeGitHub::start();
  auto board = std::make_shared<FakeBoard>();
  FakeBoardProject project = roadmap_project();
  project.fields.push_back(text_field("F_ORIGIN", "veltrax.origin"));
  project.fields.push_back(text_field("F_TEAM", "Team"));
  board->projects.push_back(project);
  for (unsigned long i = 1; i <= issues; ++i) {
    FakeBoardIssue issue;
    issue.issue.id = "I_" + std::to_string(i);
    issue.issue.number = i;
    issue.issue.title = (i % 50 == 0 ? "DESIGN: Doc " : "Issue ") + std::to_string(i);
    if (i % 3 == 0) issue.issue.labels = {{"L_BUG", "bug"}};
    if (i >= 2 && i <= 5) issue.issue.parent = "I_1";
    issue.memberships.push_back({"PVTI_" + std::to_string(i), "PVT_1", {{"Status", "Todo"}}});
    if (i == 7) issue.memberships.back().values["veltrax.origin"] = "lin:ENG-7";
    board->issues.push_back(std::move(issue));
  }
  serve_board(*fake, board);
  std::shared_ptr<FakeGitHubUploads> uploads;
  if (const char* token = std::getenv("GH_PROJECTS_TOKEN")) {
    uploads = FakeGitHubUploads::attach(*fake, token);
  }
  std::cout << fake->endpoint() << std::endl;

  constexpr auto kIdle = std::chrono::seconds(60);
  std::size_t seen = 0;
  auto last = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - last < kIdle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t now_seen = fake->requests().size();
    if (now_seen != seen) {
      seen = now_seen;
      last = std::chrono::steady_clock::now();
    }
  }
  fake->stop();
  return 0;
}
