#include "veltrax/render/cache_text.hpp"

#include <fmt/format.h>

namespace veltrax::cli::render {

std::string render_cache_cleared_text(const core::cache::CacheCleared& report,
                                      const TextStyle& style) {
  if (report.cleared.empty()) return "no source keeps a cache\n";
  std::string text;
  for (const auto& cleared : report.cleared) {
    // The folder is the user's own setting, but may still hold any byte.
    text += fmt::format("cleared {} — {} entries — at {}\n", cleared.source, cleared.entries,
                        style.show(cleared.dir));
  }
  return text;
}

}  // namespace veltrax::cli::render
