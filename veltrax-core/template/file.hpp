// One template file read into its parts: the variables its front matter
// declares, its body and how many lines stand before the body.
//
// A template file is UTF-8 text. When its first line reads `---` (line
// ending and trailing carriage returns aside), the lines up to the next such
// line are a YAML mapping with `veltrax_template: 1`, an optional
// `description` and an optional `variables` mapping from variable name to
// declaration; the body is everything after the closing line, byte for byte.
// A file whose first line is anything else is all body and needs no version.
//
// Every refusal is a `Malformed` template error naming the template, the key
// path at fault ("variables.due.type") and the reason; reading stops at the
// first. Finding files, following the templates a body names and merging the
// declarations of several files are chain.hpp's.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-core/template/failure.hpp"
#include "veltrax-core/template/values.hpp"

namespace veltrax::platform {
class YamlNode;
}

namespace veltrax::core {

struct TemplateFile {
  // In the order the `variables` mapping lists them.
  std::vector<TemplateVariable> variables;
  // Everything after the closing `---` line; the whole text without front
  // matter.
  std::string body;
  // The lines up to and including the closing `---` line (0 without front
  // matter): added to a line of the body it gives the line in the file.
  std::size_t lines_before_body = 0;
};

// Reads one file's text. `name` is used in refusals and as every
// declaration's `declared_in`. A key given twice in the front matter is
// refused as YAML.
std::expected<TemplateFile, TemplateError> parse_front_matter(std::string_view name,
                                                              std::string_view text);

// The declarations of a `variables` mapping, in document order. Each carries
// a non-blank `description` (kept as written) and optionally `type` (default
// `string`), `items` (only for a `list`; default `string`), `required`
// (default: true exactly when there is no `default`) and a `default` that
// suits the type.
std::expected<std::vector<TemplateVariable>, TemplateError> parse_variable_declarations(
    std::string_view name, const platform::YamlNode& variables);

// ^[a-z][a-z0-9_]*$, ASCII only. `--var` names follow the same rule.
bool is_variable_name(std::string_view text);

// Exactly one of the type words `string`, `text`, `integer`, `boolean`,
// `list`, `object`.
std::optional<VariableType> parse_variable_type_word(std::string_view word);

// "`a`", "`a` and `b`", "`a`, `b` and `c`"; empty for no names.
std::string quote_key_list(const std::vector<std::string_view>& names);

}  // namespace veltrax::core
