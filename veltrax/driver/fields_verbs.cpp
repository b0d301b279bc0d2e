// `sources fields`: checks what a source's configuration expects to find in
// the service behind it and, with `--apply`, creates what is missing. For a
// `linear` source that is every name its `status_mapping` gives a task (a
// workflow state of the team) or a project (a project status of the
// workspace): one team lookup, then one create per missing name, stopping
// at the first create Linear refuses. For a `github-projects` source it is
// the board's Status options, its Priority field when the source maps
// priorities, and the text fields its metadata is projected onto, set up by
// the source's guarded field setup. Nothing is renamed, retyped or deleted.
// Built from the configuration alone; no engine, no other source.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-core/config/assembly.hpp"
#include "veltrax-github-projects/config.hpp"
#include "veltrax-github-projects/connect.hpp"
#include "veltrax-github-projects/field_setup.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-linear/documents.hpp"
#include "veltrax-linear/fields.hpp"
#include "veltrax-linear/report.hpp"
#include "veltrax-linear/source.hpp"
#include "veltrax-linear/team.hpp"
#include "veltrax-linear/transport.hpp"
#include "veltrax/driver/verb_support.hpp"
#include "veltrax/driver/verbs.hpp"
#include "veltrax/render/setup_text.hpp"

namespace veltrax::driver {
namespace {

using api::SourceError;
using linear::SourceResult;

// The colour every created state and status gets; Linear asks for one.
constexpr std::string_view kCreatedStatusColor = "#95a2b3";

constexpr api::StatusCategory kFieldsCategoryOrder[] = {
    api::StatusCategory::draft,     api::StatusCategory::backlog,     api::StatusCategory::todo,
    api::StatusCategory::queued,    api::StatusCategory::in_progress, api::StatusCategory::done,
    api::StatusCategory::cancelled, api::StatusCategory::unknown};

Failure fields_refusal(std::string message) {
  return cli::render::refusal("fields", std::move(message));
}

Failure fields_source_refusal(std::string_view source, const SourceError& error) {
  return fields_refusal(fmt::format("source {}: {}", source, error.display()));
}

// The name the mapping gives `category` for `kind`: a bare name serves
// both kinds, a null entry none.
const api::StatusName* fields_mapped_name(const api::StatusMapping& mapping,
                                          api::StatusCategory category, api::ItemKind kind) {
  for (const api::StatusMappingEntry& entry : mapping.entries) {
    if (entry.category != category || !entry.names) continue;
    if (const auto* both = std::get_if<api::StatusName>(&*entry.names)) return both;
    const auto& per_kind = std::get<api::StatusNamesPerKind>(*entry.names);
    const auto& name = kind == api::ItemKind::task ? per_kind.task : per_kind.project;
    return name ? &*name : nullptr;
  }
  return nullptr;
}

// Creates `name` as a state of the team (task) or a status of the
// workspace (project), of the type its category derives, and checks that
// Linear created exactly that.
SourceResult<linear::CreatedStatus> create_mapped_status(const linear::LinearSource& source,
                                                         const linear::TeamContext& context,
                                                         api::ItemKind kind,
                                                         api::StatusCategory category,
                                                         const api::StatusName& name) {
  const bool task = kind == api::ItemKind::task;
  const std::string type(linear::status_type_for_category(category, kind));
  // A JSON object keeps its members in byte order, as Linear is sent them.
  nlohmann::json input = {{"name", name.str()}, {"type", type}, {"color", kCreatedStatusColor}};
  if (task) {
    input["teamId"] = context.team_id;
  } else {
    // Above every status known, those created earlier in this run included.
    input["position"] = context.highest_project_status_position + 1.0;
  }
  const auto mutation = task ? linear::MutationName::workflow_state_create
                             : linear::MutationName::project_status_create;
  auto data = linear::linear_request_for_setup(
      source,
      task ? linear::workflow_state_create_mutation : linear::project_status_create_mutation,
      {{"input", input}});
  if (!data) return std::unexpected(std::move(data.error()));
  auto payload = linear::check_mutation_success(*data, mutation);
  if (!payload) return std::unexpected(std::move(payload.error()));
  const std::string_view member = task ? "workflowState" : "status";
  const auto node = (*payload)->find(member);
  if (node == (*payload)->end() || node->is_null()) {
    return std::unexpected(SourceError::malformed(
        fmt::format("missing {}.{}", linear::mutation_field(mutation), member)));
  }
  auto created = linear::parse_status_node(*node);
  if (!created) return std::unexpected(std::move(created.error()));
  if (created->name.str() != name.str() || created->type != type) {
    return std::unexpected(SourceError::malformed(
        fmt::format("Linear answered the create of {} {} of type {} with {} of type {}",
                    task ? "workflow state" : "project status", name.str(), type,
                    created->name.str(), created->type)));
  }
  if (task) return linear::CreatedStatus(std::move(*created));
  auto position = linear::read_position(*node);
  if (!position) return std::unexpected(std::move(position.error()));
  return linear::CreatedStatus(linear::CreatedProjectStatus{std::move(*created), *position});
}

// The report of every mapped name, each missing one created first under
// `apply` until Linear refuses a create.
SourceResult<linear::StatusNamesReport> setup_linear_status_names(linear::LinearSource& source,
                                                                  const api::SourceName& name,
                                                                  bool apply) {
  if (!source.team()) {
    return std::unexpected(SourceError::refused(
        fmt::format("source {} needs config.team to report its status names", source.name())));
  }
  const std::string& team = *source.team();
  auto data = linear::linear_request_for_setup(source, linear::team_context_query, {{"key", team}});
  if (!data) return std::unexpected(std::move(data.error()));
  auto parsed = linear::parse_team_context(*data, source.name(), team);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  linear::TeamContext context = std::move(*parsed);
  source.store_team_context(std::make_shared<const linear::TeamContext>(context));

  linear::StatusNamesReport report{name, team, {}, std::nullopt};
  for (const api::ItemKind kind : api::kAllItemKinds) {
    const auto list = kind == api::ItemKind::task ? linear::StatusList::workflow_states
                                                  : linear::StatusList::project_statuses;
    for (const api::StatusCategory category : kFieldsCategoryOrder) {
      const api::StatusName* mapped = fields_mapped_name(source.status_mapping(), category, kind);
      if (mapped == nullptr) continue;
      auto found = linear::find_status_by_name(context, list, mapped->str(), source.name());
      if (!found) return std::unexpected(std::move(found.error()));
      linear::MappedStatusName row{kind, category, *mapped, linear::FoundMissing{}};
      if (*found != nullptr) {
        row.found = linear::FoundPresent{(*found)->type};
      } else if (apply && !report.refused) {
        auto created = create_mapped_status(source, context, kind, category, *mapped);
        if (created) {
          const auto& node = std::holds_alternative<linear::StatusNode>(*created)
                                 ? std::get<linear::StatusNode>(*created)
                                 : std::get<linear::CreatedProjectStatus>(*created).node;
          row.found = linear::FoundCreated{node.type};
          linear::push_status_node(context, *created);
          source.remember_created_status(*created);
        } else {
          report.refused = linear::RefusedCreate{kind, *mapped, created.error().display()};
        }
      }
      report.names.push_back(std::move(row));
    }
  }
  return report;
}

// The report under "the fields report": indented JSON under JSON output,
// else its text form.
template <class Report>
std::expected<void, Failure> print_fields_report(const Invocation& inv, const Report& report,
                                                 const std::string& text) {
  constexpr std::string_view kSubject = "the fields report";
  if (inv.loaded.config.output == OutputFormat::Json) {
    return cli::render::print_rendered_json(inv.console, cli::render::render_report_json(report),
                                            kSubject);
  }
  return cli::render::print_rendered(inv.console, text, kSubject);
}

VerbResult linear_fields(const api::SourceName& name, linear::LinearConfig settings, bool apply,
                         const Invocation& inv) {
  // The run's lookup: the environment, then the secrets file.
  auto credentials = std::make_shared<const core::Credentials>(inv.loaded.credentials);
  auto source = linear::new_linear_source(name.str(), std::move(settings),
                                          core::config::credential_lookup(credentials));
  if (!source) return std::unexpected(fields_source_refusal(name.str(), source.error()));
  auto report = setup_linear_status_names(**source, name, apply);
  if (!report) return std::unexpected(fields_source_refusal(name.str(), report.error()));

  const auto printed =
      print_fields_report(inv, *report, cli::render::render_status_names_text(*report));
  if (!printed) return std::unexpected(printed.error());
  if (const auto& refused = report->refused) {
    return std::unexpected(fields_refusal(fmt::format(
        "source {0}: the create of the {1} status {2} failed: {3}; every name the report marks "
        "created was created before it.\nnext: fix what that names (a key without permission to "
        "change team or workspace settings, say), then run `veltrax sources fields {0} --apply` "
        "again, which creates only what is still missing.",
        name.str(), api::word(refused->kind), refused->name.str(), refused->message)));
  }
  return 0;
}

VerbResult github_fields(const api::SourceName& name, const github::GitHubProjectsConfig& settings,
                         bool apply, const Invocation& inv) {
  auto credentials = std::make_shared<const core::Credentials>(inv.loaded.credentials);
  auto source = github::build_report_client(name.str(), settings,
                                            core::config::credential_lookup(credentials));
  if (!source) return std::unexpected(fields_source_refusal(name.str(), source.error()));
  auto report = github::apply_board_fields(**source, apply);
  if (!report) return std::unexpected(fields_source_refusal(name.str(), report.error()));

  const auto printed =
      print_fields_report(inv, *report, cli::render::render_fields_report_text(*report));
  if (!printed) return std::unexpected(printed.error());
  return 0;
}

}  // namespace

VerbResult sources_fields(const cli::SetupArgs& args, const Invocation& inv) {
  constexpr std::string_view kFieldsVerb = "fields";
  auto setup = find_setup_source(args, kFieldsVerb, inv);
  if (!setup) return std::unexpected(std::move(setup.error()));
  const core::config::ConfiguredSource& configured = *setup->configured;
  if (configured.kind == core::config::PluginKind::Linear) {
    auto settings = linear::read_linear_config(configured.config);
    if (!settings) {
      return std::unexpected(
          fields_refusal(fmt::format("source {}: {}", args.source, settings.error())));
    }
    return linear_fields(setup->name, std::move(*settings), args.apply, inv);
  }
  if (configured.kind != core::config::PluginKind::GithubProjects) {
    return std::unexpected(
        setup_plugin_refusal(*setup, kFieldsVerb, "github-projects and linear sources"));
  }
  auto settings = github::read_github_projects_config_value(configured.config);
  if (!settings) {
    return std::unexpected(
        fields_refusal(fmt::format("source {}: {}", args.source, settings.error())));
  }
  return github_fields(setup->name, *settings, args.apply, inv);
}

}  // namespace veltrax::driver
