/*
 * Writes a finished answer with its line feed to a stream and turns JSON values into the text of
 * such answers.
 */
#include "veltrax/driver/output.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax/driver/failure.hpp"

namespace veltrax::driver {

std::expected<void, Failure> print_rendered(std::FILE* out, std::string_view text,
                                            std::string_view subject) {
  std::string document(text);
  document.push_back('\n');
  // Cleared so that an older error is not reported when the stream fails without setting errno.
  errno = 0;
  const bool written = std::fwrite(document.data(), 1, document.size(), out) == document.size();
  const bool flushed = std::fflush(out) == 0;
  if (written && flushed) return {};
  const int code = errno;
  return std::unexpected(Failure::refused(
      "write", fmt::format("could not write {}: {}", subject,
                           code != 0 ? std::strerror(code) : "the stream refused the write")));
}

std::string render_json(const nlohmann::ordered_json& value) {
  // Bytes that are not valid UTF-8 become U+FFFD, where the default handler would throw.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace veltrax::driver
