// The answer of `cache clear` as text.
#pragma once

#include <string>

#include "veltrax-core/cache/clear.hpp"
#include "veltrax/render/text.hpp"

namespace veltrax::cli::render {

// One "cleared <source> — <n> entries — at <dir>" line per cache emptied;
// "no source keeps a cache" when none was.
std::string render_cache_cleared_text(const core::cache::CacheCleared& report,
                                      const TextStyle& style);

}  // namespace veltrax::cli::render
