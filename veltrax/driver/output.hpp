// Writing one answer document on standard output.
#pragma once

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace veltrax::driver {

struct Failure;

// The text and one line feed, then a flush; a failure of either is the
// `write` failure "could not write {subject}: {system error}".
std::expected<void, Failure> print_rendered(std::FILE* out, std::string_view text,
                                            std::string_view subject);

// A JSON value indented by two spaces, members in the order held, non-ASCII
// written as itself, without a final line feed.
std::string render_json(const nlohmann::ordered_json& value);

}  // namespace veltrax::driver
