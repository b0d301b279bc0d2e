// Splitting a template's source into text and the tokens of its tags, with
// the whitespace control applied to the text. Private to the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/template/engine.hpp"

namespace veltrax::platform::templating::detail {

enum class Tok : std::uint8_t {
  text,
  var_begin,
  var_end,
  block_begin,
  block_end,
  name,
  string,
  integer,
  floating,
  op,
  eof,
};

struct Token {
  Tok type = Tok::eof;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string text;  // a name, or a string's value
  std::int64_t integer = 0;
  double floating = 0;
  Op op = Op::add;
};

// The tokens of a whole template, ending with `eof`: at most `most_tokens`
// (see `compile`); `read` is how many it read, failing or not.
Result<std::vector<Token>> tokenize(const Template& t, std::size_t most_tokens, bool render_limit,
                                    std::size_t& read);
// The tokens of a lone expression, ending with `eof`.
Result<std::vector<Token>> tokenize_expression(const Template& t);

// A syntax failure placed at `start` in `t`.
std::unexpected<Fail> syntax_error(const Template& t, std::uint32_t start, std::uint32_t end,
                                   std::string detail);

}  // namespace veltrax::platform::templating::detail
