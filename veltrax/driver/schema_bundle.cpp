/*
 * Gathers the root schemas, the config schema of the built-in plugins and the visible command tree
 * into one JSON document and prints it. build_schema_bundle makes the part that cannot fail by a
 * returned error; schema_command then adds the setup report schemas and the command paths to that
 * object. An error from either addition returns before the print, so a half-filled bundle is not
 * written out.
 */
#include "veltrax/driver/schema_bundle.hpp"

#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/cli/command.hpp"
#include "platform/json_schema/builder.hpp"
#include "platform/json_write.hpp"
#include "veltrax-core/schema/roots.hpp"
#include "veltrax-github-projects/reports.hpp"
#include "veltrax-linear/config.hpp"
#include "veltrax-linear/report.hpp"
#include "veltrax/cli/cli.hpp"
#include "veltrax/plugins/registry.hpp"
#include "veltrax/render/output.hpp"

namespace veltrax::driver {
namespace {

constexpr int kSchemaBundleVersion = 39;

// The built-in kinds, in the order the bundle takes them. Kinds a program
// adds of its own (a test build's) are not published.
constexpr std::string_view kBundleKinds[] = {"github-projects", "in-memory", "linear", "local-md",
                                             "subprocess"};

// A command is a leaf when the loop met no visible subcommand. The test cannot be a plain check
// for an empty subcommand list, since a command whose subcommands are all hidden must still be
// listed. The empty prefix marks the starting command, which keeps the program's own name out of
// the paths.
void collect_public_paths(const platform::cli::Command& command, const std::string& prefix,
                          std::vector<std::string>& paths) {
  bool has_visible = false;
  for (const auto& sub : command.subcommands) {
    if (sub.hidden) continue;
    has_visible = true;
    collect_public_paths(sub, prefix.empty() ? sub.name : prefix + " " + sub.name, paths);
  }
  if (!has_visible && !prefix.empty()) paths.push_back(prefix);
}

// Names are joined by one space, so an empty name shows as a space at either end or as two in a
// row: an empty name under "sources" gives "sources ".
bool has_empty_segment(std::string_view path) {
  if (path.empty() || path.front() == ' ' || path.back() == ' ') return true;
  return path.find("  ") != std::string_view::npos;
}

}  // namespace

nlohmann::json build_schema_bundle() {
  namespace js = platform::json_schema;
  nlohmann::json roots = nlohmann::json::object();
  for (const auto& root : core::schema::schema_roots()) {
    roots[root.name] = js::root_schema(root.type());
  }
  // Set after the loop, so this schema would replace a root of the same name.
  roots["LinearConfig"] = linear::linear_config_schema();

  const auto& plugins = plugins::builtin_plugins();
  nlohmann::json plugin_config = nlohmann::json::object();
  for (const auto kind : kBundleKinds) {
    // A kind the registry does not hold is left out of the object without an error.
    if (const auto* plugin = plugins.find(kind))
      plugin_config[plugin->kind()] = plugin->config_schema();
  }

  return nlohmann::json{{"version", kSchemaBundleVersion},
                        {"roots", std::move(roots)},
                        {"plugin_config", std::move(plugin_config)}};
}

std::expected<std::vector<std::string>, Failure> public_command_paths(
    const platform::cli::Command& root) {
  std::vector<std::string> paths;
  collect_public_paths(root, "", paths);
  for (const auto& path : paths) {
    // The first bad path in walk order fails the whole call, and no partial list is returned.
    if (has_empty_segment(path)) {
      return std::unexpected(
          cli::render::refusal("render", fmt::format("invalid public command path {}", path)));
    }
  }
  return paths;
}

std::expected<int, Failure> schema_command(const cli::render::Console& console) {
  namespace js = platform::json_schema;
  constexpr std::string_view kSubject = "the schema bundle";
  auto bundle = build_schema_bundle();

  struct SetupRoot {
    const char* name;
    // Held as a function, so the table can be constexpr while a schema is built only when the loop
    // reaches its row.
    js::TypeDef (*type)();
    const char* subject;
  };
  // The setup reports of the remote kinds, published beside the bundle's
  // own roots.
  static constexpr SetupRoot kSetupRoots[] = {
      {"StatusNamesReport", linear::status_names_report_schema, "the status names schema"},
      {"StatusOptionsReport", github::status_options_report_schema, "the status-options schema"},
      {"FieldsReport", github::fields_report_schema, "the fields schema"},
  };
  for (const auto& root : kSetupRoots) {
    auto value = cli::render::render_schema_value(root.type(), root.subject);
    if (!value) return std::unexpected(value.error());
    // The value is moved into the bundle's existing "roots" object, so a name already there would
    // be overwritten.
    bundle["roots"][root.name] = std::move(*value);
  }

  auto commands = public_command_paths(cli::build_cli_command());
  if (!commands) return std::unexpected(commands.error());
  bundle["commands"] = std::move(*commands);

  const auto text = platform::to_indented(bundle);
  if (auto printed = cli::render::print_rendered_json(console, text, kSubject); !printed) {
    return std::unexpected(printed.error());
  }
  return 0;
}

}  // namespace veltrax::driver
