// Parses command lines for the grammar's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "veltrax/cli/cli.hpp"

namespace veltrax::cli::testing {

inline Cli parse_ok(const std::vector<std::string>& args) {
  auto cli = try_parse_cli(args);
  if (!cli) {
    ADD_FAILURE() << "refused: " << cli.error().text;
    return {};
  }
  return std::move(*cli);
}

inline platform::cli::Stop parse_stop(const std::vector<std::string>& args) {
  auto cli = try_parse_cli(args);
  if (cli) {
    ADD_FAILURE() << "accepted a command line expected to stop";
    return {};
  }
  return cli.error();
}

// The alternative `Alt` of a verb value, failing the test when another one
// was chosen.
template <class Alt, class V>
Alt alt(const V& v) {
  const Alt* got = std::get_if<Alt>(&v.value);
  if (got == nullptr) {
    ADD_FAILURE() << "another alternative was chosen: index " << v.value.index();
    return Alt{};
  }
  return *got;
}

}  // namespace veltrax::cli::testing
