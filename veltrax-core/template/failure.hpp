// A failure of the item templates, as the engine carries it: which of the
// twelve kinds of template failure it is, and its whole message (sentences
// and `next:` line). The engine's `Template` error writes exactly this text,
// and the failure document takes its kind word from the kind.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace veltrax::core {

// In the order the template layer declares its failures.
enum class TemplateErrorKind {
  not_found,
  unreadable,
  search_path,
  malformed,
  chain_conflict,
  answers_malformed,
  unknown_answer,
  mistyped_answer,
  missing_required,
  render,
  loader_malformed,
  loader_digest,
};

inline constexpr std::array<std::string_view, 12> kTemplateKindWords{
    "template-not-found",      "template-unreadable",       "template-search-path",
    "template-malformed",      "template-chain-conflict",   "template-answers-malformed",
    "template-unknown-answer", "template-mistyped-answer",  "template-missing-required",
    "template-render",         "template-loader-malformed", "template-loader-digest"};

struct TemplateError {
  TemplateErrorKind kind = TemplateErrorKind::malformed;
  // The complete message, `next:` line included, no final line feed.
  std::string message;

  friend bool operator==(const TemplateError&, const TemplateError&) = default;
};

// The failure's kind word, e.g. "template-not-found".
std::string_view template_kind_word(const TemplateError& error);

// The failure's own text form: its whole message.
const std::string& template_error_message(const TemplateError& error);

}  // namespace veltrax::core
