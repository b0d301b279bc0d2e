#pragma once

// Reading a whole file or stream into memory, and saying where text that
// should be UTF-8 is not.

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace veltrax::platform {

// Everything left on an open stream, or the system's error text.
std::expected<std::string, std::string> read_whole_stream(std::FILE* in);

// The whole of the file at `path`, or the system's error text.
std::expected<std::string, std::string> read_whole_file(const std::string& path);

// Where the first invalid UTF-8 sequence of `bytes` lies, in words; none when
// they are UTF-8 text.
std::optional<std::string> utf8_fault(std::string_view bytes);

}  // namespace veltrax::platform
