/*
 * Turns a TemplateError into the words shown to a user. template_error_message visits the variant
 * with MessageOf, which has one overload for each alternative, while template_kind_word and
 * is_answer_error work from the variant's index alone. describe_value stands apart and words a
 * JSON value for use inside an answer refusal. Nothing here keeps state, so calls may come in any
 * order.
 */
#include "veltrax-core/template/failure.hpp"

#include <cstddef>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "platform/quoted.hpp"

namespace veltrax::core {

namespace {

namespace te = template_error;

std::string join(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

// std::visit needs an overload for every alternative, so a variant added to TemplateError without
// one here does not compile.
struct MessageOf {
  std::string operator()(const te::NotFound& e) const {
    const std::string named_by = e.named_by ? fmt::format(" (named by {})", *e.named_by) : "";
    // A search path or a registered name finds no file named by its path.
    if (e.by_path) {
      return fmt::format(
          "template {} was not found: no file is at that path\nnext: correct the path, or create "
          "the template file there.",
          platform::quoted_form(e.name));
    }
    // With directories a and b searched, this reads "it was looked for in a, b; ..."; with none,
    // there is no place to report and registering by name is offered as well.
    const std::string next =
        e.searched.empty()
            ? std::string("give the directory holding it as a search path, or register it by name.")
            : fmt::format("it was looked for in {}; add the directory holding it as a search path.",
                          join(e.searched));
    return fmt::format("template {} was not found{}\nnext: {}", platform::quoted_form(e.name),
                       named_by, next);
  }
  std::string operator()(const te::Unreadable& e) const {
    return fmt::format(
        "template {} could not be read: {}\nnext: name a readable file, or give it the "
        "permissions this process reads with.",
        e.name, e.reason);
  }
  std::string operator()(const te::SearchPath& e) const {
    return fmt::format(
        "search path {} cannot be searched: {}\nnext: give a directory that exists, or leave it "
        "out of the search path.",
        e.directory, e.reason);
  }
  std::string operator()(const te::Malformed& e) const {
    // The fragment carries its own trailing space, so the message reads correctly with or without
    // a key.
    const std::string key = e.key ? fmt::format("front matter key `{}` ", *e.key) : "";
    return fmt::format(
        "template {}: {}{}\nnext: correct that file; a template's front matter is described in "
        "the README under \"Task templates\".",
        e.name, key, e.reason);
  }
  std::string operator()(const te::ChainConflict& e) const {
    // The attribute word is used three times, as in "declared with type integer in a and with type
    // string in b", then once more in the advice to declare the same type in both.
    const std::string_view attribute = word(e.attribute);
    return fmt::format(
        "template variable {} is declared with {} {} in {} and with {} {} in {}; a redeclaration "
        "may change `description`, `default` and `required`, never `type` or `items`\nnext: "
        "declare it with the same {} in both files, or rename one of them.",
        platform::quoted_form(e.variable), attribute, e.first_word, e.first_template, attribute,
        e.second_word, e.second_template, attribute);
  }
  std::string operator()(const te::AnswersMalformed& e) const {
    return fmt::format(
        "the answers document is refused: {}\nnext: write the answers as a YAML mapping from "
        "variable name to value.",
        e.reason);
  }
  std::string operator()(const te::UnknownAnswer& e) const {
    // Picks singular or plural wording throughout: one name x gives "an answer names no variable
    // the template declares: x", and x and y give "answers name no variable the template declares:
    // x, y".
    const bool one = e.names.size() == 1;
    return fmt::format(
        "{} no variable the template declares: {}\nnext: remove {}, or declare {} in the "
        "template's front matter — `veltrax template variables` lists what it declares.",
        one ? "an answer names" : "answers name", join(e.names),
        one ? "that answer" : "those answers", one ? "it" : "them");
  }
  std::string operator()(const te::MistypedAnswer& e) const {
    // `expected` already holds its article, as in "an integer", while the last placeholder takes
    // the bare type word. That `word` call takes a VariableType, not the ChainAttribute accepted
    // by the overload in this namespace.
    return fmt::format("the answer to {} is not {}: {}\nnext: give {} a value of type {}.",
                       platform::quoted_form(e.variable), e.expected, e.reason, e.variable,
                       word(e.type));
  }
  std::string operator()(const te::MissingRequired& e) const {
    const bool one = e.names.size() == 1;
    return fmt::format(
        "{} unanswered: {}\nnext: answer {} with --var NAME=VALUE or in an answers file "
        "(--answers FILE), or run interactively to be asked.",
        one ? "a required variable is" : "required variables are", join(e.names),
        one ? "it" : "each");
  }
  std::string operator()(const te::Render& e) const {
    const std::string line = e.line ? fmt::format(" line {}", *e.line) : "";
    // An undefined expression gets advice to declare or set it, since the line using it may be
    // right; other errors point at the line itself.
    const std::string next =
        e.undefined ? fmt::format(
                          "declare {} in the front matter of a file in the chain, or set it in "
                          "the template before it is used.",
                          *e.undefined)
                    : std::string("correct the template at that line.");
    return fmt::format("template {}{}: {}\nnext: {}", e.template_name.value_or("?"), line,
                       e.message, next);
  }
  std::string operator()(const te::LoaderMalformed& e) const {
    // Doubled braces are fmt's escape and print as single ones; written singly, they would be
    // parsed as a placeholder.
    return fmt::format(
        "the template loader document is refused: {}\nnext: supply a JSON object with a "
        "non-empty string `reference`, a non-empty string `entry`, an optional `search_path` of "
        "absolute directories, optional `templates` of {{\"name\", \"source\"}} string pairs and "
        "an optional string `digest`.",
        e.reason);
  }
  std::string operator()(const te::LoaderDigest& e) const {
    return fmt::format(
        "the template loader document states the digest {}, and the chain it names computes "
        "{}\nnext: state the digest of the chain the document names — `veltrax template "
        "variables --template-loader` reports it — or leave `digest` out.",
        e.stated, e.computed);
  }
};

}  // namespace

std::string_view word(ChainAttribute attribute) {
  return attribute == ChainAttribute::type ? "type" : "items";
}

std::string_view template_kind_word(const TemplateError& error) {
  // The enum, the word table and the variant's alternatives must keep one order: NotFound is index
  // 0 in each and gives "template-not-found". Reordering just one still compiles but reports wrong
  // words, and a new kind needs its own table entry.
  return kTemplateKindWords[static_cast<std::size_t>(error.kind())];
}

std::string template_error_message(const TemplateError& error) {
  return std::visit(MessageOf{}, error.value());
}

bool is_answer_error(const TemplateError& error) {
  switch (error.kind()) {
    case TemplateErrorKind::answers_malformed:
    case TemplateErrorKind::unknown_answer:
    case TemplateErrorKind::mistyped_answer:
    case TemplateErrorKind::missing_required:
      return true;
    // A new kind counts as not about the answers until it is listed above, so the compiler gives
    // no error for one forgotten here.
    default:
      return false;
  }
}

std::string describe_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return fmt::format("the boolean {}", value.get<bool>() ? "true" : "false");
    // nlohmann::json stores numbers in three forms, which share one wording here; the JSON writer
    // decides how the digits look.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "the number " + platform::to_compact(value);
    case nlohmann::json::value_t::string:
      // get_ref reads the stored string without copying it and throws on another type, which this
      // case rules out.
      return "the string " + platform::quoted_form(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "a list";
    case nlohmann::json::value_t::object:
      return "a mapping";
    default:
      return "null";
  }
}

}  // namespace veltrax::core
