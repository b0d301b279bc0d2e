// The verbs that make an item or regenerate one from a template: `task
// create`, `document create`, `project create`, the three `render` verbs and
// the three `answers` verbs. Each converts its values before the engine is
// built (a template is rendered then, and may prompt), runs the template
// engine step and prints its report. A refusal of an answer is a wrong
// invocation (exit 2, no failure document); everything else that fails is
// the command's failure.
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "platform/terminal.hpp"
#include "veltrax-core/engine/details.hpp"
#include "veltrax-core/engine/single.hpp"
#include "veltrax-core/template/create.hpp"
#include "veltrax-core/template/regenerate.hpp"
#include "veltrax/driver/create_args.hpp"
#include "veltrax/driver/engine_for.hpp"
#include "veltrax/driver/query_args.hpp"
#include "veltrax/driver/verb_support.hpp"
#include "veltrax/driver/write_support.hpp"
#include "veltrax/render/detail_json.hpp"
#include "veltrax/render/template.hpp"
#include "veltrax/render/write_reports.hpp"

namespace veltrax::driver {
namespace {

namespace render = cli::render;

// A refusal is written here and ends the command with exit code 2; a
// failure is handed on for the driver to report.
VerbResult template_outcome(const Invocation& inv, core::TemplateOutcome outcome) {
  // A TemplateOutcome holds one of two alternatives. When it isn't a refusal, get_if gives null
  // and the Failure is moved out below.
  if (auto* refused = std::get_if<core::TemplateRefusal>(&outcome)) {
    inv.console.error_line(inv.console.err_style().show(refused->message));
    return 2;
  }
  return std::unexpected(std::move(std::get<Failure>(outcome)));
}

// Ends a verb whose last act is printing: a failed print becomes the command's failure, and a
// successful one becomes exit code 0.
VerbResult printed_result(render::Printed result) {
  if (!result) return std::unexpected(std::move(result).error());
  return 0;
}

// An option that was not given compares unequal to Private, so an item is public unless private
// was asked for.
api::Classification requested_classification(std::optional<cli::Classification> given) {
  return given == cli::Classification::Private ? api::Classification::private_
                                               : api::Classification::public_;
}

// Collects the names that resolve_create_target needs to tell a project qualified with another
// configured source from a native id of the target source.
std::vector<std::string> configured_names(const Invocation& inv) {
  std::vector<std::string> names;
  for (const auto& [name, source] : inv.loaded.config.sources) names.push_back(name);
  return names;
}

// Used by the verbs that take term scope arguments, which are the creates and the renders. The
// answers verb takes none and calls engine_for_command directly.
core::Engine engine_with_scope(const Invocation& inv, const cli::TermScopeArgs& scope) {
  return core::with_term_scope(engine_for_command(inv), term_scope_arg(scope));
}

// Fills the fields that tasks and documents share; the caller then adds its own, such as status or
// id. The target is taken by value so that its strings, lists and body can be moved into the
// request, while title and labels are copied because the arguments are const.
void fill_item_request(core::ItemCreateFields& request, CreateTarget target,
                       const cli::CreateItemArgs& item) {
  request.source = std::move(target.source);
  request.project = std::move(target.project);
  request.repositories = std::move(target.repositories);
  request.metadata = std::move(target.metadata);
  request.body = std::move(target.body);
  request.title = item.title;
  request.labels = item.label;
  request.classification = requested_classification(item.classification);
}

// After the item was written, a failure still fails the command; the user is
// told first that the item exists, so that a retry does not duplicate it.
Failure landed_failure(const Invocation& inv, const core::Engine& engine, std::string_view noun,
                       const core::GlobalId& landed, const core::EngineError& error) {
  // The notice goes to the error stream, so standard output carries no report of an item whose
  // command failed. The engine's error is still what the command returns.
  inv.console.error_line(
      fmt::format("the {} was created as {}; running the command again creates "
                  "another",
                  noun, landed.to_string()));
  return command_failure(engine, error);
}

Failure create_failure(const Invocation& inv, const core::Engine& engine, std::string_view noun,
                       const core::CreateError& error) {
  // The landed id is set when the item exists despite the error. A project takes the plain path
  // even then, which matches project_create, where a failed read after creation is also returned
  // as an ordinary command failure.
  if (error.landed && noun != "project") {
    return landed_failure(inv, engine, noun, *error.landed, error.error);
  }
  return command_failure(engine, error.error);
}

// The read behind a JSON report of a new item: its first failure, or
// no-such-item when it found nothing.
template <class Item>
std::optional<core::EngineError> read_back_error(const core::QueryResponse<Item>& response,
                                                 const core::GlobalId& id,
                                                 api::RenderedItemKind kind) {
  // Errors are looked at before the empty list, because a source that failed may return no items
  // too, and reporting that as no-such-item would hide the real cause. Of several errors the first
  // one is used.
  if (!response.errors.empty()) {
    return core::engine_error::SourceFailed{response.errors.front().source,
                                            response.errors.front().error};
  }
  if (response.items.empty()) return core::no_such_item_error(kind, id.source, id.native);
  return std::nullopt;
}

}  // namespace

// Resolving the target comes first and may prompt, so a malformed --depends-on, --delivers or
// --asset value is refused after the questions were answered, but still before an engine exists or
// a source is written to.
VerbResult task_create(const cli::TaskCreateArgs& args, const Invocation& inv) {
  platform::StandardTerminal terminal;
  auto target = resolve_create_target(args.item, configured_names(inv),
                                      inv.loaded.config.interactive, terminal);
  if (!target) return template_outcome(inv, std::move(target).error());
  VELTRAX_TRY(depends_on, qualified_ids_arg(args.depends_on));
  VELTRAX_TRY(delivers, qualified_ids_arg(args.delivers));
  VELTRAX_TRY(assets, read_asset_arguments(args.assets.asset));
  // The engine is declared before CommandEnd, which is given it, so it also outlives it: locals
  // are destroyed in reverse order.
  const core::Engine engine = engine_with_scope(inv, args.item.term_scope);
  CommandEnd end(engine);

  core::TaskCreateRequest request;
  // The target is moved from here and must not be read afterwards.
  fill_item_request(request, std::move(*target), args.item);
  // Without --status the request keeps its own default, so the choice is left to the code that
  // handles the request.
  if (args.status) request.status = api_status(*args.status);
  request.depends_on = std::move(depends_on);
  request.delivers = std::move(delivers);
  request.assets = std::move(assets);
  auto created = core::create_task_from_template(engine, request);
  if (!created) return std::unexpected(create_failure(inv, engine, "task", created.error()));

  // Creation gives back an id and the delivered result, not the whole item, so JSON output needs a
  // second read. From here on the task exists, which is why both failures of that read go through
  // landed_failure.
  if (inv.loaded.config.output == OutputFormat::Json) {
    auto detail = core::show_task(engine, created->id);
    if (!detail)
      return std::unexpected(landed_failure(inv, engine, "task", created->id, detail.error()));
    // A show that succeeds as a call can still carry a source error or no item in its response, so
    // the response is checked separately.
    if (auto error = read_back_error(detail->response, created->id, api::RenderedItemKind::task)) {
      return std::unexpected(landed_failure(inv, engine, "task", created->id, *error));
    }
    VELTRAX_END_COMMAND(end);
    if (auto shown = render::print_rendered_json(inv.console, render::render_report_json(*detail),
                                                 "the task");
        !shown) {
      return std::unexpected(std::move(shown).error());
    }
  } else {
    VELTRAX_END_COMMAND(end);
    if (auto shown = render::print_rendered(inv.console, created->id.to_string(), "the task's id");
        !shown) {
      return std::unexpected(std::move(shown).error());
    }
  }
  // Written after the report in both output forms, and its result is the result of the command. It
  // is reached only once the task's id or JSON was printed without failure.
  return render::write_trailer(inv.console, created->delivered);
}

// Follows the same steps as task_create, but creation yields the bare id, so there is no delivered
// result to report and the command ends with the print itself.
VerbResult document_create(const cli::DocumentCreateArgs& args, const Invocation& inv) {
  platform::StandardTerminal terminal;
  auto target = resolve_create_target(args.item, configured_names(inv),
                                      inv.loaded.config.interactive, terminal);
  if (!target) return template_outcome(inv, std::move(target).error());
  VELTRAX_TRY(assets, read_asset_arguments(args.assets.asset));
  const core::Engine engine = engine_with_scope(inv, args.item.term_scope);
  CommandEnd end(engine);

  core::DocumentCreateRequest request;
  fill_item_request(request, std::move(*target), args.item);
  // Passed on as given; no check is made on it here.
  request.id = args.id;
  request.assets = std::move(assets);
  auto created = core::create_document_from_template(engine, request);
  if (!created) return std::unexpected(create_failure(inv, engine, "document", created.error()));

  if (inv.loaded.config.output == OutputFormat::Json) {
    // The document exists by now, so a failure of this read also tells the user its id before
    // failing the command.
    auto detail = core::show_document(engine, *created);
    if (!detail) {
      return std::unexpected(landed_failure(inv, engine, "document", *created, detail.error()));
    }
    if (auto error = read_back_error(detail->response, *created, api::RenderedItemKind::document)) {
      return std::unexpected(landed_failure(inv, engine, "document", *created, *error));
    }
    VELTRAX_END_COMMAND(end);
    return printed_result(render::print_rendered_json(
        inv.console, render::render_report_json(*detail), "the document"));
  }
  VELTRAX_END_COMMAND(end);
  return printed_result(
      render::print_rendered(inv.console, created->to_string(), "the document's id"));
}

// The resolver hands back a finished request, so nothing is filled in here, and a project takes no
// asset files or links to other items.
VerbResult project_create(const cli::ProjectCreateArgs& args, const Invocation& inv) {
  platform::StandardTerminal terminal;
  auto request = resolve_project_create_target(args, inv.loaded.config.interactive, terminal);
  if (!request) return template_outcome(inv, std::move(request).error());
  const core::Engine engine = engine_with_scope(inv, args.term_scope);
  CommandEnd end(engine);
  auto created = core::create_project_from_template(engine, *request);
  if (!created) return std::unexpected(create_failure(inv, engine, "project", created.error()));

  if (inv.loaded.config.output == OutputFormat::Json) {
    // By this point the project was created, but a failure of this read is returned without naming
    // the new id.
    VELTRAX_TRY(response, engine_result(core::get_project_read(engine, *created)));
    if (auto error = read_back_error(response, *created, api::RenderedItemKind::project)) {
      return std::unexpected(command_failure(engine, *error));
    }
    VELTRAX_END_COMMAND(end);
    return printed_result(render::print_rendered_json(
        inv.console, render::render_report_json(response), "the project"));
  }
  VELTRAX_END_COMMAND(end);
  return printed_result(
      render::print_rendered(inv.console, created->to_string(), "the project's id"));
}

// Serves each kind through one path: check the id and assets, select the template, build the
// engine, regenerate, then print the report. Nothing is asked or written before the first three
// have passed.
VerbResult item_render(const cli::RenderArgs& args, const std::vector<cli::Path>& asset_paths,
                       api::RenderedItemKind kind, const Invocation& inv) {
  VELTRAX_TRY(id, qualified_id_arg(args.id));
  VELTRAX_TRY(assets, read_asset_arguments(asset_paths));
  std::vector<std::string> search_path;
  for (const cli::Path& path : args.search_path) search_path.push_back(path.string());
  // Keeps "not given" apart from an empty path: a missing option stays nullopt instead of turning
  // into an empty string.
  const auto text_of = [](const std::optional<cli::Path>& path) -> std::optional<std::string> {
    if (!path) return std::nullopt;
    return path->string();
  };
  // The search path is passed here and moved into the request further down, so this call has to
  // stay ahead of that move.
  auto selection = core::select_template(text_of(args.template_), search_path,
                                         text_of(args.template_loader), text_of(args.answers));
  if (!selection) return template_outcome(inv, std::move(selection).error());
  const core::Engine engine = engine_with_scope(inv, args.term_scope);
  CommandEnd end(engine);

  core::RenderRequest request;
  request.kind = kind;
  request.id = id;
  request.search_path = std::move(search_path);
  request.answers = text_of(args.answers);
  // The answers keep the order of the command line, and a name given twice is passed on twice;
  // nothing is merged here.
  for (const cli::VarAnswer& var : args.var) request.vars.emplace_back(var.name, var.value);
  request.unset = args.unset;
  // The same flag is handed to the text report below, so that its wording can follow what the
  // engine step did.
  request.dry_run = args.dry_run;
  request.assets = std::move(assets);
  platform::StandardTerminal terminal;
  auto report =
      core::regenerate_item(engine, request, *selection, inv.loaded.config.interactive, terminal);
  // Regenerating can end in a refused answer as well as a failure, so the error goes through
  // template_outcome, which picks exit code 2 for a refusal. The creates have settled their
  // answers before the engine step and need no such choice there.
  if (!report) return template_outcome(inv, std::move(report).error());
  VELTRAX_END_COMMAND(end);
  if (inv.loaded.config.output == OutputFormat::Json) {
    return printed_result(render::print_rendered_json(
        inv.console, render::render_report_json(*report), "the rendering"));
  }
  return printed_result(render::print_rendered(
      inv.console, render::render_rendering_report(*report, args.dry_run, inv.console.out_style()),
      "the rendering"));
}

// Reads what is stored and prints it, with no template and no prompt involved.
VerbResult item_answers(const cli::AnswersArgs& args, api::RenderedItemKind kind,
                        const Invocation& inv) {
  VELTRAX_TRY(id, qualified_id_arg(args.id));
  const core::Engine engine = engine_for_command(inv);
  CommandEnd end(engine);
  VELTRAX_TRY(answers, engine_result(core::stored_answers_for_command(engine, kind, id)));
  VELTRAX_END_COMMAND(end);
  if (inv.loaded.config.output == OutputFormat::Json) {
    return printed_result(
        render::print_rendered_json(inv.console, platform::to_indented(answers), "the answers"));
  }
  // YAML is produced for text output alone, so answers that cannot be written as YAML fail here
  // but not under JSON output.
  auto yaml = core::answers_as_yaml(answers);
  if (!yaml) {
    return std::unexpected(
        render::refusal("render", fmt::format("could not render the answers: {}", yaml.error())));
  }
  return printed_result(render::print_rendered(inv.console, *yaml, "the answers"));
}

}  // namespace veltrax::driver
