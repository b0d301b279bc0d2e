// A configuration naming an `in-memory` source, validated by the configuration
// layer against this kind's schema and built by its factory.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrax-core/config/plugins.hpp"
#include "veltrax-in-memory/source.hpp"

namespace veltrax::in_memory {
namespace {

using nlohmann::json;

// Registers this one kind, so validation finds the schema for the plug-in name `in-memory` through
// the same registry path a program would use.
core::config::KnownPlugins known() {
  api::PluginRegistry registry;
  registry.add(in_memory_plugin());
  return core::config::known_plugins(registry);
}

TEST(InMemoryConfigured, ValidatedBlockBuildsTheSource) {
  const json tree = json::parse(R"({"sources": {"mem": {"plugin": "in-memory", "config": {
      "capabilities": {"max_page_size": 1},
      "tasks": [{"id": "T-1", "title": "One", "status": {"category": "todo", "name": "Open"},
                 "labels": []}]}}}})");
  auto config = core::config::validate_configuration(tree, known());
  ASSERT_TRUE(config.has_value()) << config.error().message;
  // Builds from the block that validation returned, not from the raw tree, so the test covers the
  // handover between the two.
  auto source = in_memory_plugin()->build("mem", config->sources.at("mem").config, {});
  ASSERT_TRUE(source.has_value());
  // Asks for 10 rows where the source declares a maximum of 1; the larger request must still
  // succeed and return the one held task.
  auto page = (*source)->query_tasks({}, {std::nullopt, 10});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].title, "One");
}

TEST(InMemoryConfigured, SchemaRefusesBeforeTheReader) {
  const json tree = json::parse(
      R"({"sources": {"mem": {"plugin": "in-memory", "config": {"capabilities": {"max_page_size": 0}}}}})");
  // Validation alone must fail here, before any factory is called.
  EXPECT_FALSE(core::config::validate_configuration(tree, known()).has_value());
}

}  // namespace
}  // namespace veltrax::in_memory
