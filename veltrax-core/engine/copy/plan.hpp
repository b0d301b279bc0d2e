// Planning one item of a copy: how strictly it is classified, which source
// it lands in when the destination declares routes, and its counterpart
// there. The answer is the planned item the write phase consumes.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "veltrax-core/engine/copy/prepare.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/comment.hpp"

namespace veltrax::core {

struct Engine;
struct CopyRequest;
struct CopyContext;

// Plans `item`, read as `id` (with `comments` when the read carried them).
// Classification: its effective one, raised by the project it is filed
// under while the boundary is active (a project that cannot be classified
// counts as private when the destination is declared private, and fails the
// planning otherwise). Placement: a document filed under a project whose
// counterpart lies in one of the destination's route targets lands beside
// it; everything else by its classification and repositories. The
// counterpart the query screening remembered is taken out of `context` and
// not looked up again.
std::expected<PreparedItem, EngineError> plan_item(
    const Engine& engine, const CopyRequest& request, CopyContext& context, CopiedItem item,
    const GlobalId& id, std::optional<std::vector<api::Comment>> comments);

// Plans an item as `read_named_item_for_copy` read it. A task read for a
// copy that carries comments carries the comments read; from a source
// without native comments it carries none, which the preparation refuses.
std::expected<PreparedItem, EngineError> plan_named_read(const Engine& engine,
                                                         const CopyRequest& request,
                                                         CopyContext& context, NamedItemRead read,
                                                         api::RenderedItemKind kind);

// Reads the item the copy names (`read_named_item_for_copy`) and plans it
// (`plan_named_read`).
std::expected<PreparedItem, EngineError> read_and_plan_item(const Engine& engine,
                                                            const CopyRequest& request,
                                                            CopyContext& context,
                                                            const GlobalId& id,
                                                            api::RenderedItemKind kind);

}  // namespace veltrax::core
