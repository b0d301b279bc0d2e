// Writes of the Markdown folder source that carry image assets: the item is
// written as a whole write writes it (write.hpp), with stored template
// answers when some are given, and then its asset folder is brought in line
// with the assets sent (assets.hpp).
//
// The assets are checked before anything is written. When writing them
// fails after the item was written, the record is put back: a created item
// is removed with its assets, a replaced one gets its former bytes and
// assets again. What the putting back cannot restore is left as it is; the
// asset failure is the answer.
#pragma once

#include <optional>

#include "veltrax-plugin-api/source.hpp"

namespace veltrax::local_md {

class LocalMdSource;

api::SourceResult<api::AssetsWritten> write_task_with_assets_local_md(
    const LocalMdSource& source, const api::TaskWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>& answers);

api::SourceResult<api::AssetsWritten> write_document_with_assets_local_md(
    const LocalMdSource& source, const api::DocumentWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>& answers);

}  // namespace veltrax::local_md
