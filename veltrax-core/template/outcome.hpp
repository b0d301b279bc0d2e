// How a template error ends a command. A refusal is the message alone: the
// command writes "veltrax: " and the message on standard error and exits 2,
// with no failure document. Every error about the answers is refused; every
// other one is a `Failure` the driver reports (exit 1).
#pragma once

#include <string>
#include <variant>

#include "veltrax-core/failure.hpp"
#include "veltrax-core/template/failure.hpp"

namespace veltrax::core {

struct TemplateRefusal {
  std::string message;
  friend bool operator==(const TemplateRefusal&, const TemplateRefusal&) = default;
};

using TemplateOutcome = std::variant<TemplateRefusal, Failure>;

// Class `refused`, the kind word, the message; no source, no wait.
Failure failure_from_template_error(const TemplateError& error);

// A refusal for the four answer errors, otherwise the failure.
TemplateOutcome outcome_from_template_error(const TemplateError& error);

// An engine error met while regenerating an item: a regeneration still
// lacking required answers and an answer error are refused; everything else
// is the failure the engine builds for it.
TemplateOutcome template_failure(const EngineError& error);

}  // namespace veltrax::core
