#include "platform/whole_file.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/unicode.hpp"

namespace veltrax::platform {
namespace {

struct WholeFileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::expected<std::string, std::string> read_whole_stream(std::FILE* in) {
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    errno = 0;
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, in);
    bytes.append(buffer, got);
    if (got == sizeof buffer) continue;
    if (std::ferror(in)) {
      const int error = errno != 0 ? errno : EIO;
      std::clearerr(in);
      return std::unexpected(std::strerror(error));
    }
    return bytes;
  }
}

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  errno = 0;
  std::unique_ptr<std::FILE, WholeFileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(std::strerror(errno != 0 ? errno : EIO));
  return read_whole_stream(file.get());
}

std::optional<std::string> utf8_fault(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::nullopt;
  for (const CodePoint& c : Utf8CodePoints(bytes)) {
    if (c.valid) continue;
    return fmt::format("invalid UTF-8 sequence of {} byte{} at byte offset {}", c.bytes.size(),
                       c.bytes.size() == 1 ? "" : "s", c.offset);
  }
  return "invalid UTF-8";
}

}  // namespace veltrax::platform
