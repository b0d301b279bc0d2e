// `sources status-options`: the guarded setup of a GitHub Projects board's
// Status field. It compares the option names the source's status mapping
// needs with the options the board has and, with `--apply`, adds the missing
// ones in one replacement of the option list that keeps every existing
// option, then reads the board again to prove nothing else moved. Built from
// the configuration alone; no engine, no other source.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ascii.hpp"
#include "veltrax-core/config/assembly.hpp"
#include "veltrax-github-projects/config.hpp"
#include "veltrax-github-projects/connect.hpp"
#include "veltrax-github-projects/mappings.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/reports.hpp"
#include "veltrax-github-projects/snapshot.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax/driver/dispatch.hpp"
#include "veltrax/driver/verbs.hpp"
#include "veltrax/render/setup_text.hpp"

namespace veltrax::driver {

namespace {

using api::SourceError;

// Used both as the kind of this verb's refusals and, through setup_plugin_refusal, as the verb
// named in the message.
constexpr std::string_view kStatusOptionsVerb = "status-options";

Failure status_options_refusal(std::string message) {
  return cli::render::refusal(std::string(kStatusOptionsVerb), std::move(message));
}

// The status-options adapter: every source error of the run, whatever its
// kind, is the command's refusal.
Failure status_options_source_refusal(std::string_view source, const SourceError& error) {
  return status_options_refusal(fmt::format("source {}: {}", source, error.display()));
}

// ASCII case is ignored, so a configured "in progress" is met by a board option "In Progress" and
// is not added a second time. Letters outside ASCII have to match as they are.
bool status_option_named(const std::vector<github::StatusOption>& options, std::string_view name) {
  for (const github::StatusOption& option : options) {
    if (platform::equals_ignoring_ascii_case(option.name.str(), name)) return true;
  }
  return false;
}

nlohmann::json replacement_variables(const github::StatusOptionsSnapshot& before,
                                     const std::vector<std::string>& missing) {
  // Started as an array because a default json value is null; two empty lists then send [] and not
  // null.
  nlohmann::json options = nlohmann::json::array();
  for (const github::StatusOption& option : before.options) {
    options.push_back({{"id", option.id.str()},
                       {"name", option.name.str()},
                       {"color", api::word(option.color)},
                       {"description", option.description}});
  }
  for (const std::string& name : missing) {
    // The caller has just a name for a new option, so the colour and the description are fixed
    // here.
    options.push_back({{"name", name}, {"color", "GRAY"}, {"description", ""}});
  }
  // GitHub's field update input holds no project id: the field id names
  // the board already.
  return {{"input", {{"fieldId", before.field_id}, {"singleSelectOptions", std::move(options)}}}};
}

// Names are compared exactly here, unlike in status_option_named: an existing option that came
// back with different letter case counts as changed.
bool same_status_option(const github::StatusOption& a, const github::StatusOption& b) {
  return a.id == b.id && a.name.str() == b.name.str() && a.color == b.color &&
         a.description == b.description;
}

// The three checks, in order: every earlier option kept as it was, every
// missing name now present, and every item's assignment unchanged.
bool status_options_verified(const github::StatusOptionsSnapshot& before,
                             const github::StatusOptionsSnapshot& after,
                             const std::vector<std::string>& missing) {
  // Options are paired by id and not by position, so a mere change of order passes, while an
  // option that is gone or altered fails.
  for (const github::StatusOption& option : before.options) {
    bool kept = false;
    for (const github::StatusOption& now : after.options) {
      if (now.id == option.id) {
        kept = same_status_option(now, option);
        break;
      }
    }
    if (!kept) return false;
  }
  // The ids of added options were not known when the request was built, so these are looked up by
  // name.
  for (const std::string& name : missing) {
    if (!status_option_named(after.options, name)) return false;
  }
  // The assignments are compared as a whole, so an item that someone else moved between the two
  // reads fails the check as well.
  return before.assignments == after.assignments;
}

// Reads the board, works out which configured names it lacks and, if asked to apply, sends one
// replacement and reads the board again to check it. The write is reached only with apply set and
// at least one name missing.
std::expected<github::StatusOptionsReport, SourceError> reconcile_board_status_options(
    github::GitHubProjectsSource& source, const api::SourceName& name, bool apply) {
  auto before = github::status_options_snapshot(source);
  if (!before) return std::unexpected(std::move(before.error()));
  std::vector<std::string> missing;
  // Names from the task mapping and the project mapping are both checked against the one option
  // list.
  for (std::string& configured :
       github::configured_status_names(source.statuses.task, source.statuses.project)) {
    if (!status_option_named(before->options, configured)) missing.push_back(std::move(configured));
  }
  // The report keeps the options from the first read. An applied run changes the outcome only, so
  // its report still shows the board as it was before the write.
  github::StatusOptionsReport report{name, missing, github::StatusOptionsOutcome::planned,
                                     before->options};
  // A run without apply reports planned even when nothing is missing; unchanged needs apply to be
  // set.
  if (!apply) return report;
  if (missing.empty()) {
    report.outcome = github::StatusOptionsOutcome::unchanged;
    return report;
  }
  auto sent = github::send_checked_request(source, github::REPLACE_STATUS_OPTIONS,
                                           replacement_variables(*before, missing));
  if (!sent) return std::unexpected(std::move(sent.error()));
  // From here on an error does not mean that the board is untouched, since the replacement has
  // already been sent.
  auto after = github::status_options_snapshot(source);
  if (!after) return std::unexpected(std::move(after.error()));
  if (!status_options_verified(*before, *after, missing)) {
    // The error is built from the assignments read before the write, as the second read may no
    // longer show which option an item had.
    return std::unexpected(github::status_options_moved_error(before->assignments));
  }
  report.outcome = github::StatusOptionsOutcome::applied;
  return report;
}

}  // namespace

// The form of the name is checked before the lookup. A malformed name is refused as
// invalid-source, while a well-formed one that is not configured is refused under the calling
// verb's own kind. The result points into the configuration held by inv, so it must not be used
// after that configuration is gone or its sources have changed.
std::expected<SetupSource, Failure> find_setup_source(const cli::SetupArgs& args,
                                                      std::string_view verb,
                                                      const Invocation& inv) {
  auto name = api::SourceName::create(args.source);
  if (!name)
    return std::unexpected(
        cli::render::refusal("invalid-source", name.error().message.value_or(std::string())));
  const auto& sources = inv.loaded.config.sources;
  const auto found = sources.find(args.source);
  if (found == sources.end()) {
    return std::unexpected(cli::render::refusal(
        std::string(verb), fmt::format("no configured source is named {}", args.source)));
  }
  return SetupSource{std::move(*name), &found->second};
}

// The words "not github-projects" are fixed in the text, so this suits only verbs that need that
// plugin; available_for just fills the end of the sentence.
Failure setup_plugin_refusal(const SetupSource& setup, std::string_view verb,
                             std::string_view available_for) {
  return cli::render::refusal(
      std::string(verb),
      fmt::format("source {} uses plugin {}, not github-projects; {} is only available for {}",
                  setup.name.str(), core::config::plugin_kind_word(setup.configured->kind), verb,
                  available_for));
}

// Checks the source name, the plugin kind and the settings, in that order, before a client is
// built, so a mistake in the configuration is refused without asking the board. Later failures of
// the client or the board run come back under the same refusal kind.
VerbResult sources_status_options(const cli::SetupArgs& args, const Invocation& inv) {
  auto setup = find_setup_source(args, kStatusOptionsVerb, inv);
  if (!setup) return std::unexpected(std::move(setup.error()));
  if (setup->configured->kind != core::config::PluginKind::GithubProjects) {
    return std::unexpected(
        setup_plugin_refusal(*setup, kStatusOptionsVerb, "github-projects sources"));
  }
  const std::string& name = setup->name.str();
  auto settings = github::read_github_projects_config_value(setup->configured->config);
  if (!settings) {
    return std::unexpected(
        status_options_refusal(fmt::format("source {}: {}", name, settings.error())));
  }
  // Copied into shared ownership, so the lookup given to the client does not have to point into
  // inv.
  auto credentials = std::make_shared<const core::Credentials>(inv.loaded.credentials);
  auto source =
      github::build_report_client(name, *settings, core::config::credential_lookup(credentials));
  if (!source) return std::unexpected(status_options_source_refusal(name, source.error()));
  auto report = reconcile_board_status_options(**source, setup->name, args.apply);
  if (!report) return std::unexpected(status_options_source_refusal(name, report.error()));

  constexpr std::string_view kSubject = "the status-options report";
  const auto printed =
      inv.loaded.config.output == OutputFormat::Json
          ? cli::render::print_rendered_json(inv.console, cli::render::render_report_json(*report),
                                             kSubject)
          : cli::render::print_rendered(inv.console,
                                        cli::render::render_status_options_text(*report), kSubject);
  if (!printed) return std::unexpected(printed.error());
  return 0;
}

}  // namespace veltrax::driver
