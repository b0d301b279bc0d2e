// `template variables` and `template render`: handed whole to the template
// commands, with the report forms this program prints them in.
#include "platform/quoted.hpp"
#include "platform/terminal.hpp"
#include "veltrax-core/template/commands.hpp"
#include "veltrax/driver/verbs.hpp"
#include "veltrax/render/template.hpp"

namespace veltrax::driver {
namespace {

std::vector<std::string> template_path_texts(const std::vector<cli::Path>& paths) {
  std::vector<std::string> texts;
  for (const cli::Path& path : paths) texts.push_back(path.string());
  return texts;
}

// No path stays nullopt, which keeps it distinct from an empty path that was given and becomes an
// empty string.
std::optional<std::string> template_path_text(const std::optional<cli::Path>& path) {
  if (!path) return std::nullopt;
  return path->string();
}

// Both verbs carry a file, a search path and a loader. A render also carries answers and
// variables, which a variables command leaves at their defaults.
core::TemplateCommand template_command_of(const cli::TemplateVerb& verb) {
  core::TemplateCommand command;
  if (const auto* variables = std::get_if<cli::TemplateVerb::Variables>(&verb.value)) {
    command.verb = core::TemplateCommand::Verb::variables;
    command.file = template_path_text(variables->args.file);
    command.search_path = template_path_texts(variables->args.search_path);
    command.template_loader = template_path_text(variables->args.template_loader);
    return command;
  }
  // std::get throws if the variant holds anything else, so a further verb needs a branch of its
  // own before this line.
  const auto& args = std::get<cli::TemplateVerb::Render>(verb.value).args;
  command.verb = core::TemplateCommand::Verb::render;
  command.file = template_path_text(args.file);
  command.search_path = template_path_texts(args.search_path);
  command.template_loader = template_path_text(args.template_loader);
  command.answers = template_path_text(args.answers);
  // Answers keep the order given, and a name given twice stays in the list twice.
  for (const cli::VarAnswer& var : args.var) command.vars.emplace_back(var.name, var.value);
  return command;
}

}  // namespace

// The callbacks capture locals by reference and io.terminal points at one. All of them live until
// run_template_command returns, so io must not be kept beyond that call.
VerbResult template_command(const cli::TemplateVerb& verb, const Invocation& inv) {
  const bool json = inv.loaded.config.output == OutputFormat::Json;
  const cli::render::Console& console = inv.console;
  platform::StandardTerminal terminal;
  core::TemplateCommandIo io;
  io.out = console.out;
  io.terminal = &terminal;
  io.refuse = [&console](std::string_view message) {
    console.error_line(console.err_style().show(message));
  };
  // Descriptions and defaults come from template files, which must not
  // drive a terminal either.
  io.variables_document = [&](const core::TemplateVariables& report) {
    // The text form is given the console's style, while JSON is escaped below only if the output
    // is a terminal; a pipe or a file gets it as to_indented wrote it.
    if (!json) return cli::render::render_template_variables_text(report, console.out_style());
    const std::string document = platform::to_indented(report);
    return console.out_is_terminal ? platform::escape_json_for_terminal(document) : document;
  };
  // Gives JSON under either output setting, as this report has no text form here.
  io.rendered_document = [&](const core::RenderedTemplate& rendered) {
    const std::string document = platform::to_indented(rendered);
    return console.out_is_terminal ? platform::escape_json_for_terminal(document) : document;
  };
  return core::run_template_command(io, {json, inv.loaded.config.interactive},
                                    template_command_of(verb));
}

}  // namespace veltrax::driver
