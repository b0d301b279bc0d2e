// The one list of variables a template chain answers to.
//
// Several files of a chain may declare one variable. The declaration of the
// file nearest the entry (fewest reference steps; files no reference
// reaches last; ties in chain order) wins, and stands where the name first
// occurs along the chain. A redeclaration may change `description`,
// `default` and `required`, never `type` or `items`: two declarations that
// disagree on either are a `ChainConflict`.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-core/template/failure.hpp"
#include "veltrax-core/template/loader.hpp"

namespace veltrax::core {

// `files` in chain order, the entry first; their `references` give the
// steps.
std::expected<std::vector<TemplateVariable>, TemplateError> merge_chain_variables(
    const std::vector<LoadedTemplate>& files);

// The winning declaration's word and file, then the other's. The words are
// the type words, or for `items` `string`, `object` or `none`.
TemplateError chain_conflict_error(std::string_view variable, ChainAttribute attribute,
                                   std::string_view first_word, std::string_view first_template,
                                   std::string_view second_word, std::string_view second_template);

}  // namespace veltrax::core
