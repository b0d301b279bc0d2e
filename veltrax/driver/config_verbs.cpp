// `config show`, `sources list` and `sources route`: what the configuration
// holds, answered without reading any item.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "veltrax-core/config/effective.hpp"
#include "veltrax-core/engine/copy/place.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax/driver/dispatch.hpp"
#include "veltrax/driver/engine_for.hpp"
#include "veltrax/driver/verb_support.hpp"
#include "veltrax/driver/verbs.hpp"
#include "veltrax/render/config_json.hpp"
#include "veltrax/render/read_text.hpp"
#include "veltrax/render/route.hpp"

namespace veltrax::driver {
namespace {

// Read by both the verbs that render and the print helper, so the rendered text and the way it is
// printed cannot disagree.
bool json_output(const Invocation& inv) {
  return inv.loaded.config.output == OutputFormat::Json;
}

// The answer in the output form it was rendered in.
std::expected<void, Failure> print(const Invocation& inv, std::string_view text,
                                   std::string_view subject) {
  return json_output(inv) ? cli::render::print_rendered_json(inv.console, text, subject)
                          : cli::render::print_rendered(inv.console, text, subject);
}

// Gathers the configured names so the refusal can list them, and goes through EngineError so that
// it is built by the same conversion as an engine failure.
Failure unknown_source(std::string_view name, const Invocation& inv) {
  std::vector<std::string> configured;
  for (const auto& [configured_name, source] : inv.loaded.config.sources) {
    configured.push_back(configured_name);
  }
  const core::EngineError error =
      core::engine_error::UnknownSource{std::string(name), std::move(configured)};
  return core::failure_from_engine_error(error);
}

}  // namespace

// Works from the effective configuration already held by the invocation, and builds no engine. The
// JSON rendering can fail and ends the verb early if it does; the text rendering has no failure
// path here.
VerbResult config_show(const Invocation& inv) {
  constexpr std::string_view kSubject = "the configuration";
  const auto& report = inv.loaded.effective;
  std::string text;
  if (json_output(inv)) {
    VELTRAX_TRY(json, cli::render::render_effective_config_json(report, kSubject));
    text = std::move(json);
  } else {
    // Escaped on a pipe too, as every text answer is.
    text = core::config::render_effective_config(report, true);
  }
  if (auto printed = print(inv, text, kSubject); !printed) {
    return std::unexpected(printed.error());
  }
  return 0;
}

VerbResult sources_list(const Invocation& inv) {
  // Declared outside the block so that the rows outlive the engine they were read from.
  std::vector<core::SourceListing> listing;
  {
    // Listing asks each source its kind and capabilities and nothing more;
    // the engine goes before anything is printed.
    const auto engine = engine_for_command(inv);
    // Declared after the engine, so it is destroyed before it; it is closed explicitly below, once
    // the listing has been taken.
    CommandEnd end(engine);
    listing = source_listing(engine);
    VELTRAX_END_COMMAND(end);
  }
  const std::string text = json_output(inv)
                               ? cli::render::render_report_json(listing)
                               : cli::render::render_source_rows(listing, inv.console.out_style());
  if (auto printed = print(inv, text, "the sources"); !printed) {
    return std::unexpected(printed.error());
  }
  return 0;
}

// Works out where an item with the given repositories and classification would be placed from the
// configured routes alone, without building an engine.
VerbResult sources_route(const cli::RouteArgs& args, const Invocation& inv) {
  const auto& sources = inv.loaded.config.sources;
  // A malformed name and a well-formed but unconfigured one get the same answer, the
  // unknown-source failure with the configured names.
  if (!api::is_source_name(args.source) || !sources.contains(args.source)) {
    return std::unexpected(unknown_source(args.source, inv));
  }
  std::vector<std::string> repositories;
  for (const auto& repository : args.repository) repositories.push_back(repository.str());
  // An omitted classification counts as public. The command line's enumeration is translated here
  // because the placement code takes the plug-in API's own type.
  const auto classification =
      args.classification.value_or(cli::Classification::Public) == cli::Classification::Private
          ? api::Classification::private_
          : api::Classification::public_;
  // The route table is built from all configured sources, not just the named one, and the answer
  // carries the source name beside the placement.
  const core::config::SourceRoute answer{
      args.source, core::engine::place_item(core::config::build_route_table(sources), args.source,
                                            classification, repositories)};
  const std::string text = json_output(inv)
                               ? cli::render::render_report_json(answer)
                               : cli::render::render_route_text(answer, inv.console.out_style());
  if (auto printed = print(inv, text, "the route"); !printed) {
    return std::unexpected(printed.error());
  }
  return 0;
}

}  // namespace veltrax::driver
