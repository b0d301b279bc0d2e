// `config show`, `sources list` and `sources route`: what the configuration
// holds, answered without reading any item.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "veltrax-core/config/effective.hpp"
#include "veltrax-core/engine/copy/place.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax/driver/dispatch.hpp"
#include "veltrax/driver/output.hpp"
#include "veltrax/driver/verbs.hpp"

namespace veltrax::driver {
namespace {

bool json_output(const Invocation& inv) {
  return inv.loaded.config.output == OutputFormat::Json;
}

Failure unknown_source(std::string_view name, const Invocation& inv) {
  std::vector<std::string> configured;
  for (const auto& [configured_name, source] : inv.loaded.config.sources) {
    configured.push_back(configured_name);
  }
  const core::EngineError error =
      core::engine_error::UnknownSource{std::string(name), std::move(configured)};
  return Failure::refused("unknown-source", error.text());
}

std::string route_text(const core::config::SourceRoute& answer) {
  return fmt::format("source:       {}\ndestination:  {}\nroute:        {}\n", answer.source,
                     answer.placement.destination,
                     answer.placement.route ? std::to_string(*answer.placement.route) : "none");
}

}  // namespace

VerbResult config_show(const Invocation& inv) {
  const auto& report = inv.loaded.effective;
  const std::string text = json_output(inv) ? render_json(report.to_json())
                                            : core::config::render_effective_config(report);
  if (auto printed = print_rendered(inv.out, text, "the configuration"); !printed) {
    return std::unexpected(printed.error());
  }
  return 0;
}

VerbResult sources_list(const Invocation&) {
  return not_available("sources list");
}

VerbResult sources_route(const cli::RouteArgs& args, const Invocation& inv) {
  const auto& sources = inv.loaded.config.sources;
  if (!api::is_source_name(args.source) || !sources.contains(args.source)) {
    return std::unexpected(unknown_source(args.source, inv));
  }
  std::vector<std::string> repositories;
  for (const auto& repository : args.repository) repositories.push_back(repository.text);
  const auto classification =
      args.classification.value_or(cli::Classification::Public) == cli::Classification::Private
          ? api::Classification::private_
          : api::Classification::public_;
  const core::config::SourceRoute answer{
      args.source, core::engine::place_item(core::config::build_route_table(sources), args.source,
                                            classification, repositories)};
  const std::string text = json_output(inv) ? render_json(answer.to_json()) : route_text(answer);
  if (auto printed = print_rendered(inv.out, text, "the route"); !printed) {
    return std::unexpected(printed.error());
  }
  return 0;
}

}  // namespace veltrax::driver
