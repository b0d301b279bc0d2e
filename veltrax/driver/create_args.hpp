// The values of `task create`, `document create` and `project create`
// turned into checked ones before any engine or source is built: the
// source to write to, the project to file under, the repositories, the
// caller's own metadata, the image assets and the body (given as it is, or
// rendered from a template, which may prompt). A refusal here leaves every
// source untouched.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-core/template/create.hpp"
#include "veltrax-core/template/item.hpp"
#include "veltrax-core/template/outcome.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax/cli/records.hpp"
#include "veltrax/driver/failure.hpp"

namespace veltrax::platform {
class Terminal;
}

namespace veltrax::driver {

// The source-name rule, or kind "invalid-source-name". The name is not
// looked up here.
std::expected<std::string, Failure> parse_source_argument(std::string_view text);

// Each a normalised repository origin, in order. Kind "invalid-repository".
std::expected<std::vector<api::Repository>, Failure> repositories_arg(
    const std::vector<std::string>& texts);

// Each `--metadata KEY=JSON`, ordered by key, the later of one key kept.
std::expected<api::Metadata, Failure> metadata_map_arg(const std::vector<std::string>& texts);

// Each `--asset` file in order: its base name checked (kind "asset-name"),
// no two of one base name ("asset-given-twice"), then read
// ("asset-unreadable"). A refused list reads no further file.
std::expected<std::vector<api::AssetPayload>, Failure> read_asset_arguments(
    const std::vector<cli::Path>& paths);

core::ItemBodyArgs item_body_args(const cli::CreateBodyArgs& args);

// What a task or a document is created from.
struct CreateTarget {
  std::string source;
  std::string project;
  std::vector<api::Repository> repositories;
  api::Metadata metadata;
  core::ItemBody body;
};

// `configured`: every configured source name. A `--project` qualified with
// another configured source is refused ("project-in-another-source"); any
// other text that is not qualified with the target source is a native id
// of the target.
std::expected<CreateTarget, core::TemplateOutcome> resolve_create_target(
    const cli::CreateItemArgs& args, const std::vector<std::string>& configured, bool interactive,
    platform::Terminal& terminal);

std::expected<core::ProjectCreateRequest, core::TemplateOutcome> resolve_project_create_target(
    const cli::ProjectCreateArgs& args, bool interactive, platform::Terminal& terminal);

}  // namespace veltrax::driver
