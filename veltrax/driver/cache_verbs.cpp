// `cache clear`: empties the local task cache of one source or of every
// source that keeps one, from the configuration alone; no source is built.
#include <fmt/format.h>

#include "veltrax-core/cache/clear.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax/driver/verb_support.hpp"
#include "veltrax/driver/verbs.hpp"
#include "veltrax/render/cache_text.hpp"

namespace veltrax::driver {

// Checks the name's form first, so a malformed one is refused before any cache is touched. Without
// a source, the empty optional is passed on and stands for every source that keeps a cache.
VerbResult cache_clear(const cli::CacheClearArgs& args, const Invocation& inv) {
  if (args.source) {
    if (auto checked = api::SourceName::create(*args.source); !checked) {
      return std::unexpected(cli::render::refusal(
          "invalid-source-name",
          fmt::format("{}: {}\nnext: name a configured source — `veltrax sources list` reports "
                      "them.",
                      *args.source, checked.error().message.value_or(std::string()))));
    }
  }
  // The remotes come from the plug-ins of the invocation, which is what lets this run without an
  // engine.
  auto report = core::cache::clear_caches(inv.loaded.config,
                                          core::cache::cache_remotes(inv.plugins), args.source);
  if (!report) {
    return std::unexpected(cli::render::refusal("cache-not-cleared", std::move(report).error()));
  }
  const std::string text =
      inv.loaded.config.output == OutputFormat::Json
          ? cli::render::render_report_json(*report)
          : cli::render::render_cache_cleared_text(*report, inv.console.out_style());
  // The caches are already cleared by now, so a failure to print is returned as the verb's failure
  // but undoes nothing.
  if (auto printed = cli::render::print_rendered(inv.console, text, "the cache"); !printed) {
    return std::unexpected(printed.error());
  }
  return 0;
}

}  // namespace veltrax::driver
