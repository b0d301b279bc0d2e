/*
 * Gives template variables and renderings their JSON objects, and prints variables and
 * regeneration results as tables. Each JSON writer opens and closes its own object, and members
 * appear in the order of the calls. The table side condenses a variable into cells through two
 * helpers, one for its type and one for whether it needs an answer.
 */
#include "veltrax/render/template.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace veltrax::core {

void write_json(platform::JsonWriter& w, const TemplateVariable& variable) {
  w.begin_object();
  w.member("name", variable.name);
  w.member("description", variable.description);
  w.member("type", word(variable.type));
  // A list always gets an items member, with string standing in when no item type is set; other
  // types never get one.
  if (variable.type == VariableType::list) {
    w.member("items", word(variable.items.value_or(ItemType::string)));
  }
  w.member("required", variable.required);
  if (variable.default_value) w.member("default", *variable.default_value);
  w.member("declared_in", variable.declared_in);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const TemplateVariables& report) {
  w.begin_object();
  w.member("template", report.template_);
  w.member("digest", report.digest);
  w.member("variables", report.variables);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const RenderedTemplate& rendered) {
  w.begin_object();
  w.member("body", rendered.body);
  w.member("digest", rendered.digest);
  w.member("answers", rendered.answers);
  w.end_object();
}

}  // namespace veltrax::core

namespace veltrax::cli::render {

namespace {

std::string variable_type_cell(const core::TemplateVariable& variable) {
  // Follows items alone, without the string fallback of the JSON form: a list with no item type
  // shows just its type word.
  if (!variable.items) return std::string(word(variable.type));
  return fmt::format("{}<{}>", word(variable.type), word(*variable.items));
}

std::string variable_state_cell(const core::TemplateVariable& variable) {
  // A default wins over the required flag, so a variable that has both shows only the default, in
  // compact JSON form.
  if (variable.default_value) return "default " + platform::to_compact(*variable.default_value);
  return variable.required ? "required" : "optional";
}

}  // namespace

std::string render_template_variables_text(const core::TemplateVariables& report,
                                           const TextStyle& style) {
  std::string text = render_table({
      {"template:", style.cell(report.template_)},
      {"digest:", report.digest},
  });
  if (report.variables.empty()) return text + "\n(it declares no variables)\n";
  std::vector<Row> rows;
  for (const core::TemplateVariable& variable : report.variables) {
    rows.push_back({variable.name, variable_type_cell(variable),
                    style.cell(variable_state_cell(variable)), style.cell(variable.declared_in),
                    style.cell(variable.description)});
  }
  return text + "\n" + render_table(rows);
}

std::string render_rendering_report(const core::Regenerated& report, bool dry_run,
                                    const TextStyle& style) {
  // The dry run matters only when something changed; an unchanged report reads "no" in either
  // mode.
  const char* changed = !report.changed ? "no" : dry_run ? "yes (dry run: nothing written)" : "yes";
  return render_table({
      {"id:", style.cell(report.id.to_string())},
      {"changed:", changed},
      {"digest:", report.digest},
      {"body digest:", report.body_digest},
  });
}

}  // namespace veltrax::cli::render
