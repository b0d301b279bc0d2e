// Everything that can go wrong with a template file, a template chain, a
// loader document, an answers document or the answers themselves: one
// `TemplateError`, in twelve variants. Each variant carries the values its
// message names; `template_error_message` is the one place the messages are
// worded, each ending with its `next:` line. The engine carries a
// `TemplateError` inside its own error, and the failure document takes its
// kind word from the variant.
//
// How a template error ends a command (a refusal or a failure) is
// outcome.hpp's.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "veltrax-core/template/variable.hpp"

namespace veltrax::core {

// In the order of the variants below.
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

// The declaration part two files of one chain disagree on.
enum class ChainAttribute { type, items };
std::string_view word(ChainAttribute attribute);

namespace template_error {

struct NotFound {
  std::string name;
  // The directories it was looked for in.
  std::vector<std::string> searched;
  // The template whose body names it.
  std::optional<std::string> named_by;
  // Named by its path, not looked for by name.
  bool by_path = false;
  bool operator==(const NotFound&) const = default;
};
struct Unreadable {
  std::string name;
  std::string reason;
  bool operator==(const Unreadable&) const = default;
};
struct SearchPath {
  std::string directory;
  std::string reason;
  bool operator==(const SearchPath&) const = default;
};
struct Malformed {
  std::string name;
  std::string reason;
  // The front-matter key path at fault.
  std::optional<std::string> key;
  bool operator==(const Malformed&) const = default;
};
struct ChainConflict {
  std::string variable;
  ChainAttribute attribute = ChainAttribute::type;
  std::string first_word;
  std::string first_template;
  std::string second_word;
  std::string second_template;
  bool operator==(const ChainConflict&) const = default;
};
struct AnswersMalformed {
  std::string reason;
  bool operator==(const AnswersMalformed&) const = default;
};
struct UnknownAnswer {
  // At least one.
  std::vector<std::string> names;
  bool operator==(const UnknownAnswer&) const = default;
};
struct MistypedAnswer {
  std::string variable;
  // "an integer", "a string", ... (`expected_form`).
  std::string expected;
  // Why the value does not fit, as the answer check words it.
  std::string reason;
  VariableType type = VariableType::string;
  bool operator==(const MistypedAnswer&) const = default;
};
struct MissingRequired {
  // At least one.
  std::vector<std::string> names;
  bool operator==(const MissingRequired&) const = default;
};
struct Render {
  std::string message;
  std::optional<std::uint64_t> line;
  std::optional<std::string> template_name;
  // The expression found undefined.
  std::optional<std::string> undefined;
  bool operator==(const Render&) const = default;
};
struct LoaderMalformed {
  std::string reason;
  bool operator==(const LoaderMalformed&) const = default;
};
struct LoaderDigest {
  std::string stated;
  std::string computed;
  bool operator==(const LoaderDigest&) const = default;
};

}  // namespace template_error

class TemplateError {
 public:
  // Alternatives in the order of `TemplateErrorKind`.
  using Variant = std::variant<template_error::NotFound, template_error::Unreadable,
                               template_error::SearchPath, template_error::Malformed,
                               template_error::ChainConflict, template_error::AnswersMalformed,
                               template_error::UnknownAnswer, template_error::MistypedAnswer,
                               template_error::MissingRequired, template_error::Render,
                               template_error::LoaderMalformed, template_error::LoaderDigest>;

  TemplateError() = default;
  // From any variant: `TemplateError error = template_error::LoaderMalformed{...};`.
  template <typename V>
  requires std::is_constructible_v<Variant, V&&> TemplateError(V&& variant)
      : value_(std::forward<V>(variant)) {}

  const Variant& value() const { return value_; }
  TemplateErrorKind kind() const { return static_cast<TemplateErrorKind>(value_.index()); }

  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  bool operator==(const TemplateError&) const = default;

 private:
  Variant value_;
};

// The kind word, e.g. "template-not-found".
std::string_view template_kind_word(const TemplateError& error);

// The whole message, `next:` line included, no final line feed.
std::string template_error_message(const TemplateError& error);

// Whether the error is about the answers (a malformed answers document, an
// unknown, mistyped or missing answer): those are refused rather than failed.
bool is_answer_error(const TemplateError& error);

// What a JSON value is, as answer refusals word it: "the boolean true", "the
// number 3.0" (as the JSON writer prints it), "the string \"x\"" (quoted),
// "a list", "a mapping", "null".
std::string describe_value(const nlohmann::json& value);

}  // namespace veltrax::core
