/*
 * Builds the registry of built-in source kinds on the first call and hands the same object to
 * every caller.
 */
#include "veltrax/plugins/registry.hpp"

#include "veltrax-core/subprocess/source.hpp"
#include "veltrax-github-projects/plugin.hpp"
#include "veltrax-in-memory/source.hpp"
#include "veltrax-linear/source.hpp"
#include "veltrax-local-md/source.hpp"

namespace veltrax::plugins {

const api::PluginRegistry& builtin_plugins() {
  // Filling it inside a lambda lets the registry be const afterwards; C++ runs this initialisation
  // once, even with concurrent first calls.
  static const api::PluginRegistry registry = [] {
    api::PluginRegistry r;
    r.add(github::github_projects_plugin());
    r.add(in_memory::in_memory_plugin());
    r.add(local_md::local_md_plugin());
    r.add(linear::linear_plugin());
    r.add(core::subprocess::subprocess_plugin());
    return r;
  }();
  return registry;
}

}  // namespace veltrax::plugins
