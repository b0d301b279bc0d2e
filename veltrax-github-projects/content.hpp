// Content writes that keep an item's metadata slot: a task's content
// replaced, and an item regenerated in place from a template (its
// `veltrax.template` record replaced, its image assets uploaded first when
// the regeneration carries any); and the reads of an item's recorded image
// assets.
//
// A body is sent only when it changes, and only after it reads back as the
// content and metadata meant. Once GitHub took the body the write is
// answered: a view of this run left inconsistent answers the next read, not
// this write, so a caller never retries a write that landed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "veltrax-github-projects/assets.hpp"
#include "veltrax-github-projects/records.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

// refused: the content (or the template's rendering) ends in what reads as
// this source's metadata slot.
api::SourceError content_slot_refusal(std::string_view source_name, bool from_template);

// True when the board holds the task (written, or already so); false when
// the id names no task of this board.
api::SourceResult<bool> set_task_content(GitHubProjectsSource& source, std::string_view id,
                                         const std::string& content);

// Every regeneration in place: `kind` is what the id must name. Answers the
// id as given and the content as stored (its `./<name>` image references
// pointed at their uploads), or none when the id names no such item.
api::SourceResult<std::optional<api::AssetsWritten>> rewrite_in_place(
    GitHubProjectsSource& source, std::string_view id, const std::string& content,
    const nlohmann::json& provenance, const api::AssetWrite* assets, const BoardKind& kind);

// The item's recorded assets in name order, without a path; empty when the
// id names no item of `kind`.
api::SourceResult<std::vector<api::Asset>> list_recorded_assets(GitHubProjectsSource& source,
                                                                std::string_view id,
                                                                AssetItemKind kind);

// One recorded asset with its bytes, which must hash to the digest the item
// records; none when the id names no item of `kind` or it records no upload
// under the name.
api::SourceResult<std::optional<api::AssetPayload>> read_recorded_asset(
    GitHubProjectsSource& source, std::string_view id, const api::AssetName& name,
    AssetItemKind kind);

}  // namespace veltrax::github
