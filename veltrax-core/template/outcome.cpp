/*
 * Sorts template and engine errors into a bare refusal or a full failure record, sending answer
 * errors to the refusal whichever way they arrive.
 */
#include "veltrax-core/template/outcome.hpp"

namespace veltrax::core {

Failure failure_from_template_error(const TemplateError& error) {
  return Failure{.failure_class = FailureClass::refused,
                 .kind = std::string(template_kind_word(error)),
                 .source = std::nullopt,
                 .message = template_error_message(error),
                 .retry_after_seconds = std::nullopt};
}

TemplateOutcome outcome_from_template_error(const TemplateError& error) {
  if (is_answer_error(error)) return TemplateRefusal{template_error_message(error)};
  return failure_from_template_error(error);
}

TemplateOutcome template_failure(const EngineError& error) {
  if (error.get_if<engine_error::MissingAnswers>()) return TemplateRefusal{error.text()};
  // An answer error wrapped by the engine is unwrapped, so its message reads as it does in
  // `outcome_from_template_error`. Other template errors fall through.
  if (const auto* carried = error.get_if<engine_error::Template>();
      carried && is_answer_error(carried->failure)) {
    return TemplateRefusal{template_error_message(carried->failure)};
  }
  return failure_from_engine_error(error);
}

}  // namespace veltrax::core
