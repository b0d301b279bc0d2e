// The reports of the `template` verb: the JSON forms of `template variables`
// and `template render`, and the text form of `template variables`. (The
// text form of `template render` is the rendered body itself.)
#pragma once

#include <string>

#include "platform/json_write.hpp"
#include "veltrax-core/template/chain.hpp"
#include "veltrax-core/template/regenerate.hpp"
#include "veltrax/render/text.hpp"

namespace veltrax::core {

// `name`, `description`, `type`, `items` (lists only), `required`,
// `default` (only when declared), `declared_in`.
void write_json(platform::JsonWriter& w, const TemplateVariable& variable);
// `template`, `digest`, `variables`.
void write_json(platform::JsonWriter& w, const TemplateVariables& report);
// `body`, `digest`, `answers` (every declared variable by name, null for an
// optional one given neither answer nor default).
void write_json(platform::JsonWriter& w, const RenderedTemplate& rendered);

}  // namespace veltrax::core

namespace veltrax::cli::render {

// "template:" and "digest:" rows, then a blank line and one row per
// variable (name, type, default or "required" or "optional", the file
// declaring it, description), or "(it declares no variables)".
std::string render_template_variables_text(const core::TemplateVariables& report,
                                           const TextStyle& style);

// The rows "id:", "changed:" ("no", "yes", or "yes (dry run: nothing
// written)" when a dry run would change something), "digest:" and "body
// digest:"; the rendered body is not shown.
std::string render_rendering_report(const core::Regenerated& report, bool dry_run,
                                    const TextStyle& style);

}  // namespace veltrax::cli::render
