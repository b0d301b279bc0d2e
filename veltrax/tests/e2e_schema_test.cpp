// `veltrax schema` end to end: the bundle's shape against its golden file,
// the same bytes under either output setting, an answer when the
// configuration does not load, and a refusal when it cannot be written.
#include <filesystem>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "veltrax/tests/e2e_support.hpp"

namespace veltrax::e2e {
namespace {

using nlohmann::json;

std::string def_names(const json& schema) {
  std::string names;
  if (!schema.contains("$defs")) return names;
  for (const auto& [name, def] : schema.at("$defs").items()) names += " " + name;
  return names;
}

// What the golden holds: every root and kind with its `$defs` keys, the
// commands, the version, and a few documents in full (a report, a
// configuration block, a kind's settings).
std::string bundle_shape(const json& bundle) {
  std::string shape = "members:";
  for (const auto& [name, value] : bundle.items()) shape += " " + name;
  shape += "\nversion: " + bundle.at("version").dump() + "\n\ncommands:\n";
  for (const auto& command : bundle.at("commands"))
    shape += "  " + command.get<std::string>() + "\n";
  shape += "\nroots:\n";
  for (const auto& [name, root] : bundle.at("roots").items()) {
    shape += "  " + name + " (" + root.value("title", "") + "):" + def_names(root) + "\n";
  }
  shape += "\nplugin_config:\n";
  for (const auto& [kind, schema] : bundle.at("plugin_config").items()) {
    shape += "  " + kind + " (" + schema.value("title", "") + "):" + def_names(schema) + "\n";
  }
  for (const char* pointer :
       {"/roots/CacheCleared", "/roots/SourceCacheConfig", "/plugin_config/in-memory"}) {
    shape +=
        std::string("\n") + pointer + ":\n" + bundle.at(json::json_pointer(pointer)).dump(2) + "\n";
  }
  return shape;
}

TEST(E2eSchema, PrintsOneBundleUnderEitherSettingAndAConfigurationThatFailsToLoad) {
  Sandbox sandbox;
  sandbox.write_config("sources: [\n");
  const e2e::Run text = sandbox.run({"schema"});
  const e2e::Run as_json = sandbox.run({"--json", "schema"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(as_json.exit_code, 0);
  EXPECT_EQ(as_json.out, text.out);

  const json bundle = json::parse(text.out);
  e2e::Run shape{0, bundle_shape(bundle), ""};
  check_golden("schema-shape", shape, sandbox);

  // Sources that load but cannot be built change nothing either: the
  // bundle builds no source.
  std::filesystem::remove(sandbox.work() / "veltrax.yaml");
  sandbox.write_user_config(
      "sources:\n  lin:\n    plugin: linear\n    config: {endpoint: \"http://example.com/\"}\n"
      "  gh:\n    plugin: github-projects\n    config: {owner: acme}\n"
      "  ext:\n    plugin: subprocess\n    config: {command: /no/such/program}\n");
  const e2e::Run broken = sandbox.run({"schema"});
  EXPECT_EQ(broken.exit_code, 0) << broken.err;
  EXPECT_EQ(broken.out, text.out);
  const e2e::Run listed = sandbox.run({"sources", "list"});
  EXPECT_NE(listed.out.find("unavailable"), std::string::npos) << listed.out << listed.err;
}

TEST(E2eSchema, AnOutputThatCannotBeWrittenFails) {
  Sandbox sandbox;
  const e2e::Run run = sandbox.run_with_stdout("/dev/full", {"schema"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "veltrax: could not write the schema bundle: No space left on device\n");
}

TEST(E2eSchema, AProgramsOwnKindIsNotPublished) {
  Sandbox sandbox;
  const e2e::Run builtin = sandbox.run({"schema"});
  sandbox.use_program(VELTRAX_TESTBED_BIN);
  const e2e::Run testbed = sandbox.run({"schema"});
  ASSERT_EQ(testbed.exit_code, 0) << testbed.err;
  // The testbed's counting kind takes the in-memory word; the bundle still
  // publishes the built-in kind.
  EXPECT_EQ(testbed.out, builtin.out);
}

}  // namespace
}  // namespace veltrax::e2e
