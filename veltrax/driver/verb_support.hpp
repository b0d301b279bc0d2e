// What the read verbs share: turning an engine error into the command's
// failure, the answer flags the printers take, and the early return of a
// refused conversion.
#pragma once

#include <expected>
#include <string_view>

#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/engine/result.hpp"
#include "veltrax/driver/engine_for.hpp"
#include "veltrax/driver/failure.hpp"
#include "veltrax/driver/run.hpp"
#include "veltrax/driver/verbs.hpp"
#include "veltrax/render/output.hpp"

namespace veltrax::driver {

template <class T>
std::expected<T, Failure> engine_result(std::expected<T, core::EngineError> result) {
  if (!result) return std::unexpected(core::failure_from_engine_error(result.error()));
  return std::move(*result);
}

inline cli::render::AnswerArgs answer_args(const cli::PageArgs& page) {
  return {page.explain, page.allow_partial};
}

inline cli::render::AnswerArgs answer_args(const cli::ShowArgs& show) {
  return {show.explain, show.allow_partial};
}

template <class Item>
VerbResult print_list(const Invocation& inv, const core::QueryResponse<Item>& response,
                      const cli::PageArgs& page, std::string_view subject) {
  return cli::render::print_list_with_trailers(inv.console, inv.loaded.config.output, response,
                                               answer_args(page), subject);
}

}  // namespace veltrax::driver

// Binds `var` to the value of `expr`, or ends the verb with its failure.
#define VELTRAX_TRY(var, expr)                    \
  auto var##_result = (expr);                     \
  if (!var##_result) {                            \
    return std::unexpected(var##_result.error()); \
  }                                               \
  auto& var = *var##_result

// Tells the sources the command's work is done (`CommandEnd::finish`), or
// ends the verb with their failure.
#define VELTRAX_END_COMMAND(end)                         \
  if (auto end##_ended = (end).finish(); !end##_ended) { \
    return std::unexpected(end##_ended.error());         \
  }
