// The item writes of the fake board: issues created in a repository and
// added to a board, deleted, filed under a parent issue and taken out of it,
// and blocked-by relations recorded and removed, each checked as GitHub
// checks it and applied to the board's state (a relation write moves both
// issues' `updatedAt` and counts an event on each timeline it reaches, as
// GitHub does); and the repository reads a
// creation starts with. `serve_board` installs them.
#pragma once

#include <memory>

#include "tests/support/fake_github_board.hpp"

namespace veltrax::test {

void serve_board_item_writes(FakeGitHub& fake, const std::shared_ptr<FakeBoard>& board);

}  // namespace veltrax::test
