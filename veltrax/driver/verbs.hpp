// The bodies of the verbs this build runs, one function per verb.
#pragma once

#include <expected>
#include <string_view>

#include "veltrax-plugin-api/id.hpp"
#include "veltrax/cli/records.hpp"
#include "veltrax/driver/failure.hpp"
#include "veltrax/driver/run.hpp"

namespace veltrax::core::config {
struct ConfiguredSource;
}

namespace veltrax::driver {

using VerbResult = std::expected<int, Failure>;

VerbResult config_show(const Invocation& inv);
// `config trust`, run before any configuration loads; answers the exit code,
// having reported any failure.
int config_trust(const cli::TrustArgs& args, const core::config::Layer& flags,
                 const core::config::EnvironmentSnapshot& environment,
                 const api::PluginRegistry& plugins, const cli::render::Console& console);
VerbResult sources_list(const Invocation& inv);
VerbResult sources_route(const cli::RouteArgs& args, const Invocation& inv);
VerbResult sources_fields(const cli::SetupArgs& args, const Invocation& inv);
VerbResult sources_status_options(const cli::SetupArgs& args, const Invocation& inv);

// The source a setup verb (`verb`: "fields" or "status-options") names: the
// name checked, then looked up exactly among the configured sources.
struct SetupSource {
  api::SourceName name;
  const core::config::ConfiguredSource* configured;
};
std::expected<SetupSource, Failure> find_setup_source(const cli::SetupArgs& args,
                                                      std::string_view verb, const Invocation& inv);
// "source {} uses plugin {}, not github-projects; {verb} is only available
// for {available_for}".
Failure setup_plugin_refusal(const SetupSource& setup, std::string_view verb,
                             std::string_view available_for);

VerbResult task_list(const cli::TaskListArgs& args, const Invocation& inv);
VerbResult task_copy(const cli::TaskCopyArgs& args, const Invocation& inv);
VerbResult project_copy(const cli::ProjectCopyArgs& args, const Invocation& inv);
VerbResult document_copy(const cli::DocumentCopyArgs& args, const Invocation& inv);
VerbResult task_show(const cli::TaskShowArgs& args, const Invocation& inv);
VerbResult task_show_many(const cli::TaskShowManyArgs& args, const Invocation& inv);
VerbResult task_deps(const cli::DependencyArgs& args, const Invocation& inv);
VerbResult project_list(const cli::ProjectListArgs& args, const Invocation& inv);
VerbResult project_show(const cli::ShowArgs& args, const Invocation& inv);
VerbResult project_deps(const cli::DependencyArgs& args, const Invocation& inv);
VerbResult project_graph(const cli::GraphArgs& args, const Invocation& inv);
VerbResult document_list(const cli::DocumentListArgs& args, const Invocation& inv);
VerbResult document_show(const cli::ShowArgs& args, const Invocation& inv);
VerbResult label_list(const cli::LabelListArgs& args, const Invocation& inv);
VerbResult search(const cli::SearchArgs& args, const Invocation& inv);
VerbResult cache_clear(const cli::CacheClearArgs& args, const Invocation& inv);

// The single-item writes.
VerbResult run_comment_verb(const cli::CommentVerb& verb, const Invocation& inv);
// `kind`: the noun the verb was given under.
VerbResult metadata_set(const cli::MetadataSetArgs& args, api::RenderedItemKind kind,
                        const Invocation& inv);
VerbResult task_status_set(const cli::StatusSetArgs& args, const Invocation& inv);
VerbResult task_priority_set(const cli::PrioritySetArgs& args, const Invocation& inv);
VerbResult task_content_set(const cli::ContentSetArgs& args, const Invocation& inv);
VerbResult task_update(const cli::TaskUpdateArgs& args, const Invocation& inv);

// Items from templates.
VerbResult task_create(const cli::TaskCreateArgs& args, const Invocation& inv);
VerbResult document_create(const cli::DocumentCreateArgs& args, const Invocation& inv);
VerbResult project_create(const cli::ProjectCreateArgs& args, const Invocation& inv);
// `asset_paths`: none for a project.
VerbResult item_render(const cli::RenderArgs& args, const std::vector<cli::Path>& asset_paths,
                       api::RenderedItemKind kind, const Invocation& inv);
VerbResult item_answers(const cli::AnswersArgs& args, api::RenderedItemKind kind,
                        const Invocation& inv);

// `task delete`, `project delete` and `document delete`.
VerbResult item_delete(const cli::DeleteArgs& args, api::RenderedItemKind kind,
                       const Invocation& inv);

VerbResult template_command(const cli::TemplateVerb& verb, const Invocation& inv);

}  // namespace veltrax::driver
