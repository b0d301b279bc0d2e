/*
 * Splits a template's text at its `---` lines, reads the block between them as YAML and turns its
 * `variables` into checked declarations. parse_front_matter finds the fences and checks the
 * top-level keys, then hands the `variables` mapping to parse_variable_declarations, which has
 * read_declaration build one TemplateVariable per entry. A failure travels back up unchanged as a
 * TemplateError, so the first fault found is the one reported. Nothing is kept between calls; the
 * key tables are constants used for the wording of refusals.
 */
#include "veltrax-core/template/file.hpp"

#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/unicode.hpp"
#include "platform/yaml.hpp"
#include "veltrax-plugin-api/front_matter.hpp"

namespace veltrax::core {

namespace {

using platform::YamlNode;

// Feeds only the refusal text. The comparisons in parse_front_matter decide which keys are
// accepted, so a new key has to be added in both places; kDeclarationKeys and read_declaration are
// tied in the same way.
constexpr std::array<std::string_view, 3> kFrontMatterKeys{"veltrax_template", "description",
                                                           "variables"};
constexpr std::array<std::string_view, 5> kDeclarationKeys{"description", "type", "items",
                                                           "required", "default"};

// Returns the std::unexpected rather than a whole result, so functions with different success
// types can return it directly. An empty `key` marks a fault of the front matter as a whole, such
// as a missing closing line.
std::unexpected<TemplateError> front_matter_refusal(std::string_view name,
                                                    std::optional<std::string> key,
                                                    std::string reason) {
  return std::unexpected<TemplateError>(
      template_error::Malformed{std::string(name), std::move(reason), std::move(key)});
}

// A line without its line feed and then every carriage return at its end.
bool is_fence_line(std::string_view line) {
  // "---\r\n" is cut to "---" and matches. Other trailing characters stay, so "--- " with a space
  // or "----" is not a fence.
  if (line.ends_with('\n')) line.remove_suffix(1);
  while (line.ends_with('\r')) line.remove_suffix(1);
  return line == "---";
}

// The line starting at `at`, its line feed included.
std::string_view text_line_at(std::string_view text, std::size_t at) {
  const std::size_t end = text.find('\n', at);
  // The length counts the line feed: in "a\nb", starting at 0, `end` is 1 and the line is the two
  // bytes "a\n". The last line may have no line feed and then runs to the end of the text. `at`
  // must not exceed the text's size, or substr throws.
  return text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at + 1);
}

// A key that is not a string, written back as YAML.
std::string yaml_key_text(const YamlNode& key) {
  auto text = platform::emit_yaml(key);
  // The text only labels the key in a refusal, so a key that cannot be emitted still gets a
  // placeholder and the refusal goes ahead.
  if (!text) return "?";
  return std::string(platform::trim_end_white_space(*text));
}

std::string quoted_keys(std::span<const std::string_view> keys) {
  return quote_key_list(std::vector<std::string_view>(keys.begin(), keys.end()));
}

// The YAML integer 1, whatever its spelling (`1`, `+1`, `0x1`).
bool is_version_one(const YamlNode& node) {
  if (!node.is_scalar()) return false;
  const platform::YamlScalarValue value = node.value();
  // Sign and magnitude are separate fields, so -1 also has magnitude 1 and only the sign test
  // turns it away.
  return value.type == platform::YamlScalarValue::Type::Int && !value.integer.negative &&
         value.integer.magnitude == 1;
}

// A word of a scalar, whatever tag it carries.
std::optional<std::string_view> untagged_word(const YamlNode& node) {
  if (!node.is_scalar()) return std::nullopt;
  // The plain text is resolved afresh instead of asking the node for its value, which is what
  // leaves an explicit tag out of the decision. A plain `12` resolves to an integer and gives no
  // word, while a quoted "12" is returned as text and left for the caller to reject.
  if (!node.is_quoted() && node.style() == platform::YamlScalarStyle::Plain &&
      platform::resolve_plain_scalar(node.text()).type != platform::YamlScalarValue::Type::String) {
    return std::nullopt;
  }
  return node.text();
}

std::expected<TemplateVariable, TemplateError> read_declaration(std::string_view template_name,
                                                                const std::string& name,
                                                                const YamlNode& declaration) {
  // Builds the key path for refusals: for the variable `due`, at("type") gives
  // "variables.due.type".
  const std::string path = "variables." + name;
  const auto at = [&](std::string_view key) { return fmt::format("{}.{}", path, key); };
  if (!is_variable_name(name)) {
    return front_matter_refusal(template_name, path,
                                "is not a variable name; a name matches ^[a-z][a-z0-9_]*$");
  }
  if (!declaration.is_mapping()) {
    return front_matter_refusal(template_name, path,
                                "is not a mapping; a declaration carries at least a `description`");
  }
  // The optionals keep "not given" apart from any given value. Keys may come in any order, so
  // rules that involve two of them, such as `items` with `type`, wait until the loop has seen them
  // all.
  std::optional<std::string> description;
  std::optional<VariableType> type;
  std::optional<ItemType> items;
  std::optional<bool> required;
  std::optional<nlohmann::json> default_value;
  for (const auto& [key, value] : declaration.entries()) {
    if (!key.is_string()) {
      return front_matter_refusal(template_name, at(yaml_key_text(key)),
                                  std::string(api::kNotAStringKeyText));
    }
    const std::string& k = key.text();
    if (k == "type") {
      auto word = untagged_word(value);
      // A value that is no word and a word that names no type both end as an empty `type`, so one
      // test refuses both. After the loop an empty `type` can therefore only mean that the key was
      // absent.
      type = word ? parse_variable_type_word(*word) : std::nullopt;
      if (!type) {
        return front_matter_refusal(template_name, at(k),
                                    "is not one of string, text, integer, boolean, list, object");
      }
    } else if (k == "items") {
      auto word = untagged_word(value);
      // An empty optional compares unequal to either word, so a value that is not a word falls
      // through to the refusal.
      if (word == "string") {
        items = ItemType::string;
      } else if (word == "object") {
        items = ItemType::object;
      } else {
        return front_matter_refusal(template_name, at(k), "is not one of string, object");
      }
    } else if (k == "required") {
      if (!value.is_scalar() || value.value().type != platform::YamlScalarValue::Type::Bool) {
        return front_matter_refusal(template_name, at(k), "is not a boolean");
      }
      required = value.value().boolean;
    } else if (k == "description") {
      if (!value.is_string() || platform::is_blank(value.text())) {
        return front_matter_refusal(template_name, at(k),
                                    "is not a non-empty string; it is what a prompt shows");
      }
      description = value.text();
    } else if (k == "default") {
      auto json = platform::yaml_to_json(value);
      if (!json)
        return front_matter_refusal(template_name, at(k),
                                    "cannot be read as a value: " + json.error());
      // Whatever JSON value was read, the optional is now filled, and that alone counts as having
      // a default in the checks below.
      default_value = std::move(*json);
    } else {
      return front_matter_refusal(
          template_name, at(k),
          fmt::format("is not a declaration key; the keys are {}", quoted_keys(kDeclarationKeys)));
    }
  }

  if (!description) {
    return front_matter_refusal(template_name, at("description"),
                                "is missing; every variable says what it is for");
  }
  // The default type is settled before the `items` check, so `items` without a `type` is refused:
  // the variable counts as a `string`, not a `list`.
  const VariableType declared = type.value_or(VariableType::string);
  if (items && declared != VariableType::list) {
    return front_matter_refusal(template_name, at("items"),
                                "is given for a variable whose type is not `list`");
  }
  // Comparing the optional with true matches only an explicit `required: true`. An absent key or
  // `required: false` may stand beside a default.
  if (required == true && default_value) {
    return front_matter_refusal(
        template_name, at("required"),
        "is `true` beside a `default`; a variable with a default is optional");
  }
  if (default_value) {
    // `items` is passed as written, possibly empty; the fallback to string items is filled in only
    // further down.
    if (auto fits = check_answer_value(declared, items, *default_value); !fits) {
      return front_matter_refusal(template_name, at("default"),
                                  "is not a value of the variable's type: " + fits.error());
    }
  }

  TemplateVariable variable;
  variable.name = name;
  variable.description = std::move(*description);
  variable.type = declared;
  if (declared == VariableType::list) variable.items = items.value_or(ItemType::string);
  variable.required = required.value_or(!default_value.has_value());
  variable.default_value = std::move(default_value);
  variable.declared_in = std::string(template_name);
  return variable;
}

}  // namespace

// Works in three stages: find the closing fence, parse the text between the fences, then check the
// keys and cut off the body. The result owns copies of the text it keeps, so `text` need not
// outlive the call.
std::expected<TemplateFile, TemplateError> parse_front_matter(std::string_view name,
                                                              std::string_view text) {
  TemplateFile file;
  const std::string_view first = text_line_at(text, 0);
  if (text.empty() || !is_fence_line(first)) {
    file.body = std::string(text);
    return file;
  }

  // Take "---\nveltrax_template: 1\n---\nHi". The opening line is 4 bytes, so `at` starts at 4;
  // the next line is 20 bytes and moves it to 24, where the closing line is found. That gives
  // `closing_end` 28, `lines` 3 and the body "Hi".
  std::size_t at = first.size();
  std::size_t lines = 1;
  std::optional<std::size_t> closing_end;
  while (at < text.size()) {
    const std::string_view line = text_line_at(text, at);
    ++lines;
    if (is_fence_line(line)) {
      closing_end = at + line.size();
      // `at` is left at the start of the closing line, because the YAML block below is measured up
      // to it.
      break;
    }
    at += line.size();
  }
  if (!closing_end) {
    return front_matter_refusal(
        name, std::nullopt,
        "its first line opens front matter with `---`, and no later line reading "
        "`---` closes it");
  }

  // A blank line in place of the opening one keeps the reader's line numbers
  // those of the file. Appended, since `"\n" + std::string(...)` draws a false
  // overflow warning from the optimiser.
  std::string yaml(1, '\n');
  // In the example above this appends the 20 bytes from 4 to 24. When the closing line directly
  // follows the opening one the length is 0, and the empty document is refused below for not being
  // a mapping.
  yaml.append(text.substr(first.size(), at - first.size()));
  auto document = platform::parse_yaml(yaml);
  if (!document)
    return front_matter_refusal(name, std::nullopt,
                                "its front matter is not YAML: " + document.error());
  // A successful parse can still hold no document, so that is tested before the node is asked for
  // its kind.
  if (!*document || !(*document)->is_mapping()) {
    return front_matter_refusal(
        name, std::nullopt,
        "its front matter is not a mapping; it opens with `veltrax_template: 1`");
  }
  const YamlNode& mapping = **document;

  // Only noted in the loop and judged after it, so the order of the keys does not matter. It also
  // means an unknown key is reported before a missing or wrong version.
  const YamlNode* version = nullptr;
  const YamlNode* variables = nullptr;
  for (const auto& [key, value] : mapping.entries()) {
    if (!key.is_string()) {
      return front_matter_refusal(name, yaml_key_text(key), std::string(api::kNotAStringKeyText));
    }
    const std::string& k = key.text();
    if (k == "veltrax_template") {
      version = &value;
    } else if (k == "variables") {
      variables = &value;
    } else if (k == "description") {
      // Checked but not kept, since TemplateFile has no field for it. Unlike a variable's
      // description, it may be blank.
      if (!value.is_string()) return front_matter_refusal(name, k, "is not a string");
    } else {
      return front_matter_refusal(
          name, k,
          fmt::format("is not a front matter key; the keys are {}", quoted_keys(kFrontMatterKeys)));
    }
  }
  if (version == nullptr) {
    return front_matter_refusal(name, "veltrax_template",
                                "is missing; front matter declares `veltrax_template: 1`");
  }
  if (!is_version_one(*version)) {
    return front_matter_refusal(name, "veltrax_template",
                                "is not 1, the only template format version this build reads");
  }
  // `variables:` with nothing after it is a null scalar and counts as declaring no variables.
  if (variables != nullptr && !(variables->is_scalar() && variables->is_null())) {
    if (!variables->is_mapping()) {
      return front_matter_refusal(name, "variables",
                                  "is not a mapping from variable name to declaration");
    }
    auto declared = parse_variable_declarations(name, *variables);
    if (!declared) return std::unexpected(std::move(declared).error());
    file.variables = std::move(*declared);
  }
  // `closing_end` is at most the size of the text, so a file that ends with its closing line gets
  // an empty body.
  file.body = std::string(text.substr(*closing_end));
  file.lines_before_body = lines;
  return file;
}

std::expected<std::vector<TemplateVariable>, TemplateError> parse_variable_declarations(
    std::string_view name, const YamlNode& variables) {
  // The reader walks the mapping and takes two callbacks: one turns a name and its node into a
  // TemplateVariable, the other wraps a key path and reason into this module's error type.
  auto entries = api::read_variable_entries(
      variables,
      [&](const std::string& variable, const YamlNode& declaration) {
        return read_declaration(name, variable, declaration);
      },
      [&](std::string key_path, std::string_view reason) {
        return TemplateError(
            template_error::Malformed{std::string(name), std::string(reason), std::move(key_path)});
      });
  if (!entries) return std::unexpected(std::move(entries).error());
  std::vector<TemplateVariable> out;
  out.reserve(entries->size());
  // The key of each pair is dropped because read_declaration has already stored the name in the
  // variable.
  for (auto& entry : *entries) out.push_back(std::move(entry.second));
  return out;
}

// "due_2" passes, while "2due", "_due" and "Due" fail on their first character. Comparing against
// fixed ranges keeps the answer independent of the locale, and the bytes of non-ASCII letters fall
// outside them.
bool is_variable_name(std::string_view text) {
  if (text.empty() || text.front() < 'a' || text.front() > 'z') return false;
  for (const char c : text) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!fits) return false;
  }
  return true;
}

std::optional<VariableType> parse_variable_type_word(std::string_view word) {
  for (std::size_t i = 0; i < kVariableTypeWords.size(); ++i) {
    // The position in the table becomes the enum value, so kVariableTypeWords must list its words
    // in the order of the VariableType enumerators, counted from 0.
    if (kVariableTypeWords[i] == word) return static_cast<VariableType>(i);
  }
  return std::nullopt;
}

std::string quote_key_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before each name but the first. With three names, index 1 gets a comma
    // and index 2, the last, gets " and ".
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace veltrax::core
