#pragma once

// Reading a whole file or stream into memory, and saying where text that
// should be UTF-8 is not.

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace veltrax::platform {

// Everything left on an open stream, or the system's error text.
std::expected<std::string, std::string> read_whole_stream(std::FILE* in);

// As `read_whole_stream`, saying first on standard error, when `in` is a
// terminal, that `what` is read until end of input: a user who typed the
// command would otherwise see it wait without a word.
std::expected<std::string, std::string> read_whole_stream_noted(std::FILE* in,
                                                                std::string_view what);

// The whole of the file at `path`, or the system's error text.
std::expected<std::string, std::string> read_whole_file(const std::string& path);

// Why a file that is not a regular one is not read: "it is a named pipe, not
// a regular file", ...; a folder in the system's own words.
std::string not_regular_file_reason(mode_t mode);

// Why a file is refused as larger than `limit` bytes: "it holds more than
// {} MiB, the most {what} may hold".
std::string too_large_reason(std::size_t limit, std::string_view what);

// Why a write is refused that would make a file larger than `limit` bytes:
// "it would hold more than {} MiB, the most {what} may hold".
std::string too_large_to_write_reason(std::size_t limit, std::string_view what);

// A file refused before or while it was read: the error number (0 for a
// refusal of our own) and the reason in words.
struct FileRefusal {
  int error = 0;
  std::string reason;
};

// Opens `path` for reading, accepting a regular file of at most `limit`
// bytes only (`what` names such a file in the refusal), with its status in `info`. It never blocks
// on a named pipe or a device, and does not follow a last symbolic link unless `follow_link`.
std::expected<int, FileRefusal> open_regular_file(const std::string& path, bool follow_link,
                                                  std::size_t limit, std::string_view what,
                                                  struct stat& info);

// Reads the open file to its end (`size_hint` bytes are expected), refusing
// one that grows past `limit`.
std::expected<std::string, FileRefusal> read_open_file(int fd, std::size_t size_hint,
                                                       std::size_t limit, std::string_view what);

// Where the first invalid UTF-8 sequence of `bytes` lies, in words; none when
// they are UTF-8 text.
std::optional<std::string> utf8_fault(std::string_view bytes);

}  // namespace veltrax::platform
