#include "veltrax-core/template/failure.hpp"

namespace veltrax::core {

std::string_view template_kind_word(const TemplateError& error) {
  return kTemplateKindWords[static_cast<std::size_t>(error.kind)];
}

const std::string& template_error_message(const TemplateError& error) {
  return error.message;
}

}  // namespace veltrax::core
