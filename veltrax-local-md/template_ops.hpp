// Regeneration in place: an item's content, its stored template answers and
// its provenance entry (`veltrax.template`) replaced from a new rendering,
// with the rest of its front matter kept byte for byte (only the provenance
// entry is edited) and a task's comments section kept verbatim. A
// regeneration that gives the same text writes nothing.
//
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

#include "veltrax-local-md/files.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::local_md {

class LocalMdSource;

// True when the item was regenerated, or already read so; false when no
// file holds it. Refuses a regeneration whose file would read back as more
// than the new content, provenance and answers, such as an untitled item
// retitled by its new content's heading.
api::SourceResult<bool> regenerate_in_place_local_md(const LocalMdSource& source, ItemKind kind,
                                                     const api::NativeId& id,
                                                     const api::Regeneration& regeneration);

// The assets are checked before anything is written; a failure writing them
// puts the former file and assets back. None when no file holds the item.
api::SourceResult<std::optional<api::AssetsWritten>> regenerate_with_assets_local_md(
    const LocalMdSource& source, ItemKind kind, const api::NativeId& id,
    const api::Regeneration& regeneration, const api::AssetWrite& assets);

api::SourceResult<api::AssetsWritten> write_task_with_assets_local_md(
    const LocalMdSource& source, const api::TaskWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>& answers);

api::SourceResult<api::AssetsWritten> write_document_with_assets_local_md(
    const LocalMdSource& source, const api::DocumentWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>& answers);

}  // namespace veltrax::local_md
