/*
 * Reads streams and files whole into strings and words the reasons for refusing them. Streams and
 * plain paths go through stdio in read_whole_stream. The stricter way has two steps:
 * open_regular_file checks the opened descriptor and hands it to the caller, and read_open_file
 * reads it under a size limit, leaving the descriptor open for the caller to close. The limit is
 * tested in both steps because a file can grow after it was opened.
 */
#include "platform/whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
    // Cleared so that an errno left by an earlier call is not reported for this read; a failure
    // that sets none is reported as EIO.
    errno = 0;
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, in);
    bytes.append(buffer, got);
    // Only a short count means end of input or an error, so a full buffer goes straight on to the
    // next read.
    if (got == sizeof buffer) continue;
    if (std::ferror(in)) {
      const int error = errno != 0 ? errno : EIO;
      std::clearerr(in);
      return std::unexpected(std::strerror(error));
    }
    return bytes;
  }
}

std::expected<std::string, std::string> read_whole_stream_noted(std::FILE* in,
                                                                std::string_view what) {
  if (::isatty(::fileno(in)) == 1) {
    std::fprintf(stderr,
                 "veltrax: reading %.*s from the terminal until end of input (Ctrl-D at the "
                 "start of a line)\n",
                 static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
  }
  return read_whole_stream(in);
}

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  errno = 0;
  std::unique_ptr<std::FILE, WholeFileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(std::strerror(errno != 0 ? errno : EIO));
  return read_whole_stream(file.get());
}

std::string not_regular_file_reason(mode_t mode) {
  // A directory is worded by the system's EISDIR text, the other kinds by the words below.
  if (S_ISDIR(mode)) return std::strerror(EISDIR);
  const char* kind = S_ISFIFO(mode)   ? "a named pipe"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISLNK(mode)  ? "a symbolic link"
                                      : "a special file";
  return fmt::format("it is {}, not a regular file", kind);
}

std::string too_large_reason(std::size_t limit, std::string_view what) {
  // The shift by 20 turns bytes into whole MiB, rounding down: 1048576 gives 1.
  return fmt::format("it holds more than {} MiB, the most {} may hold", limit >> 20, what);
}

std::string too_large_to_write_reason(std::size_t limit, std::string_view what) {
  return fmt::format("it would hold more than {} MiB, the most {} may hold", limit >> 20, what);
}

std::expected<int, FileRefusal> open_regular_file(const std::string& path, bool follow_link,
                                                  std::size_t limit, std::string_view what,
                                                  struct stat& info) {
  // O_NONBLOCK keeps the open from waiting for a writer on a named pipe, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // Saved at once, since the lstat below may change errno.
    const int error = errno;
    // A last link that is not followed is refused by what it is.
    if (error == ELOOP && !follow_link && ::lstat(path.c_str(), &info) == 0 &&
        S_ISLNK(info.st_mode)) {
      return std::unexpected(FileRefusal{error, not_regular_file_reason(info.st_mode)});
    }
    return std::unexpected(FileRefusal{error, std::strerror(error)});
  }
  const auto refuse = [&](FileRefusal refusal) -> std::expected<int, FileRefusal> {
    ::close(fd);
    return std::unexpected(std::move(refusal));
  };
  // The status comes from the descriptor, not the path, so the checks concern the file that will
  // be read even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) return refuse({errno, std::strerror(errno)});
  if (!S_ISREG(info.st_mode)) return refuse({0, not_regular_file_reason(info.st_mode)});
  if (static_cast<std::uintmax_t>(info.st_size) > limit) {
    return refuse({0, too_large_reason(limit, what)});
  }
  return fd;
}

std::expected<std::string, FileRefusal> read_open_file(int fd, std::size_t size_hint,
                                                       std::size_t limit, std::string_view what) {
  // Asking for one byte more than expected usually reads the file whole in
  // one call; a short read past the expected size is its end.
  std::string text;
  // With 10 bytes expected, 11 are asked for; getting 10 shows the end without a second read. The
  // size never goes beyond limit + 1, and that one extra byte is what reveals a file over the
  // limit.
  text.resize(std::min(size_hint, limit) + 1);
  std::size_t size = 0;
  while (true) {
    if (size == text.size()) {
      if (size > limit) return std::unexpected(FileRefusal{0, too_large_reason(limit, what)});
      // Doubles up to the cap: with a limit of 100 and 10 bytes expected, the sizes run 11, 22,
      // 44, 88, 101.
      text.resize(std::min(text.size() * 2, limit + 1));
    }
    const std::size_t asked = text.size() - size;
    const ssize_t got = ::read(fd, text.data() + size, asked);
    if (got < 0) {
      // A signal interrupted the call before any data came, so the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(FileRefusal{errno, std::strerror(errno)});
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
    // A short read before the expected size may have more behind it, so the loop goes on until
    // that size is reached or read returns 0.
    if (static_cast<std::size_t>(got) < asked && size >= size_hint) break;
  }
  if (size > limit) return std::unexpected(FileRefusal{0, too_large_reason(limit, what)});
  text.resize(size);
  return text;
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
