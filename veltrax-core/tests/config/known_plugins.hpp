// The plug-in kinds the configuration tests load against: every built-in
// kind, each taking any object as its settings.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "veltrax-core/config/load.hpp"

namespace veltrax::core::config::test_plugins {

inline KnownPlugins all_plugins() {
  return KnownPlugins{{"github-projects", "in-memory", "linear", "local-md", "subprocess"},
                      [](std::string_view) {
                        return nlohmann::json{{"type", "object"}};
                      },
                      [](std::string_view, const nlohmann::json& value) {
                        return api::contract_status_mapping_refusal(value);
                      }};
}

}  // namespace veltrax::core::config::test_plugins
