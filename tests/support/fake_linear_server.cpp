// `fake-linear ISSUES [KEY]`: a generated Linear workspace of ISSUES issues
// (see FakeLinearItems::generate), with a team's workflow states and the
// workspace's project statuses, served on 127.0.0.1 for tests and
// benchmarks, never for anything else; issue-1 blocks issue-2 and is related
// to issue-3, and uploads are granted, stored and served on its own origin.
// Prints its endpoint on one line, then serves until its caller stops it or
// 60 seconds pass without a request.
// Each request is appended to the fake's request log (set
// LINEAR_FAKE_REQUEST_LOG to keep it out of the build tree's).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "tests/support/fake_linear.hpp"
#include "tests/support/fake_linear_items.hpp"
#include "tests/support/fake_linear_uploads.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: fake-linear ISSUES [KEY]\n";
    return 2;
  }
  char* end = nullptr;
  const unsigned long issues = std::strtoul(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0') {
    std::cerr << "fake-linear: ISSUES must be a count, not " << argv[1] << "\n";
    return 2;
  }
  using namespace veltrax::test;
  const std::string key = argc == 3 ? argv[2] : "lin_api_fake_key";
  auto fake = FakeLinear::start(key);
  // As Linear does, so that a wrong key can be tried against it.
  fake->refuse_other_keys();
  FakeLinearItems items = FakeLinearItems::generate(issues);
  if (issues >= 3) {
    items.relations = {{"rel-1", "blocks", "issue-1", "issue-2"},
                       {"rel-2", "related", "issue-1", "issue-3"}};
  }
  FakeLinearState::attach(*fake, std::move(items));
  // Its file storage, for the copies and renders that carry images.
  FakeLinearUploads::attach(*fake, key);
  // The team's states and the workspace's statuses, for `sources fields`:
  // the benchmark's mapping finds most of its names and creates the rest.
  FakeLinearWorkspace workspace;
  workspace.workflow_states = {{"ws-1", "Backlog", "backlog"},
                               {"ws-2", "Todo", "unstarted"},
                               {"ws-3", "In Progress", "started"},
                               {"ws-4", "Done", "completed"},
                               {"ws-5", "Canceled", "canceled"}};
  workspace.project_statuses = {{"ps-1", "Backlog", "backlog", 1},
                                {"ps-2", "Todo", "planned", 2},
                                {"ps-3", "In Progress", "started", 3}};
  fake->serve_workspace(std::move(workspace));
  std::cout << fake->endpoint() << std::endl;

  constexpr auto kIdle = std::chrono::seconds(60);
  std::size_t seen = 0;
  auto last = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - last < kIdle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t now_seen = fake->request_count();
    if (now_seen != seen) {
      seen = now_seen;
      last = std::chrono::steady_clock::now();
    }
  }
  fake->stop();
  return 0;
}
