/*
 * Checks how configured sources are turned into running ones: each source goes to the builder
 * registered under its plug-in name, and one that cannot be built is listed as broken without
 * stopping the rest. Recording builders append their arguments to one shared vector, so the test
 * sees both the outcome and what every builder was given.
 */
#include "veltrax-core/config/assembly.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrax::core::config {
namespace {

using nlohmann::json;

struct Call {
  std::string name;
  json config;
  std::optional<DocumentDir> settings_dir;
  std::optional<std::string> token;
};

TEST(AssemblyTest, BuildsEachSourceOrKeepsItBroken) {
  std::vector<Call> calls;
  // The builders hold a reference to calls, so calls must outlive them. A null source still counts
  // as built, because only an error puts a source among the broken ones.
  const auto recording = [&calls](std::optional<api::SourceError> refusal) -> SourceBuilder {
    return [&calls, refusal](std::string_view name, const json& config,
                             const CredentialLookup& credentials,
                             const std::optional<DocumentDir>& settings_dir)
               -> std::expected<std::shared_ptr<api::TaskSource>, api::SourceError> {
      calls.push_back({std::string(name), config, settings_dir, credentials("TOKEN")});
      if (refusal) return std::unexpected(*refusal);
      return nullptr;
    };
  };
  const SourceBuilders builders{
      {"local-md", recording(api::SourceError::auth("no token"))},
      {"in-memory", recording(std::nullopt)},
      {"subprocess", recording(std::nullopt)},
  };
  std::map<std::string, ConfiguredSource> sources;
  // Insertion order does not matter, since the map walks its keys sorted: a, b, l, p.
  sources["b"].kind = PluginKind::InMemory;
  sources["b"].settings_dir = DocumentDir{"/not/for/b"};
  sources["a"].kind = PluginKind::LocalMd;
  sources["a"].config = {{"root", "/r"}};
  sources["p"].kind = PluginKind::Subprocess;
  sources["p"].settings_dir = DocumentDir{"/proj"};
  sources["l"].kind = PluginKind::Linear;

  auto credentials = std::make_shared<Credentials>();
  credentials->environment.values = {{"TOKEN", "t0k"}};
  const auto assembled = assemble_sources(sources, builders, credential_lookup(credentials));

  ASSERT_EQ(assembled.built.size(), 2u);
  EXPECT_EQ(assembled.built[0].name, "b");
  EXPECT_EQ(assembled.built[1].name, "p");
  EXPECT_EQ(assembled.broken,
            (std::vector<BrokenSource>{
                {"a", "local-md", api::SourceError::auth("no token")},
                {"l", "linear",
                 api::SourceError::config("no plugin named \"linear\" is built into this binary")},
            }));
  // Four sources give three calls, because no builder is registered for l. Thus calls[0] is a,
  // calls[1] is b and calls[2] is p.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].config, json({{"root", "/r"}}));
  EXPECT_EQ(calls[0].token, "t0k");
  // The folder set on the in-memory source is withheld from its builder, while the subprocess
  // source receives its own.
  EXPECT_EQ(calls[1].settings_dir, std::nullopt);
  EXPECT_EQ(calls[2].settings_dir, DocumentDir{"/proj"});

  EXPECT_TRUE(assemble_sources({}, builders, credential_lookup(credentials)).built.empty());
}

}  // namespace
}  // namespace veltrax::core::config
