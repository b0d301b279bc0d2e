// A configured Markdown folder source, as the built program reports it:
// built beside the others, while a kind this build has no factory for
// stays a broken source instead of failing the whole configuration.
#include <gtest/gtest.h>

#include <filesystem>

#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

TEST(E2eLocalMd, SourcesListShowsTheSource) {
  Sandbox sandbox;
  std::filesystem::create_directories(sandbox.work() / "notes/tasks");
  sandbox.write_config(R"(sources:
  md:
    plugin: local-md
    config:
      root: notes
  lin:
    plugin: linear
    config: {team: ENG}
)");
  const auto run = sandbox.run({"sources", "list"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(sandbox.scrub(run.out),
            "lin  linear    unavailable — configuration for this source is invalid: no plugin "
            "named \"linear\" is built into this binary\n"
            "md   local-md  native: label, status, search-title, search-content, project, "
            "orphan-tasks; deps: task both-directions, project both-directions; page <= 200\n\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace veltrax::e2e
