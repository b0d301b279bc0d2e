#include "platform/in_place_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace veltrax::platform {
namespace {

constexpr std::string_view kErase = "\r\x1b[K";

// Guards `shown` and the writes, so that a stop's erase never lands inside
// a draw, nor a draw after it.
std::mutex& line_mutex() {
  static std::mutex mutex;
  return mutex;
}
bool shown = false;

void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    // A terminal gone is nothing to report for a progress line.
    if (wrote <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

}  // namespace

void draw_in_place_line(std::string_view text) {
  std::string bytes = "\r";
  bytes += text;
  bytes += "\x1b[K";
  const std::lock_guard lock(line_mutex());
  write_all(bytes);
  shown = true;
}

void clear_in_place_line() {
  const std::lock_guard lock(line_mutex());
  if (!shown) return;
  write_all(kErase);
  shown = false;
}

void clear_in_place_line_for_stop() {
  // Kept locked: the process ends before anything could draw again.
  line_mutex().lock();
  if (shown) write_all(kErase);
  shown = false;
}

}  // namespace veltrax::platform
