#include "veltrax-core/template/loader.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "platform/unicode.hpp"

namespace veltrax::core {

namespace {

std::string loader_error_text(int error) {
  return std::generic_category().message(error);
}

// No root, no leading `.`, no `..`, and nothing the system would cut short.
bool is_plain_template_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return false;
  }
  bool first = true;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(at, end - at);
    if (component == ".." || (first && component == ".")) return false;
    first = false;
    at = end + 1;
  }
  return true;
}

// Reads an open file to its end, or until it has held more than
// `max_bytes`, then closes it.
std::expected<std::string, TemplateReadError> read_whole_template_fd(int fd,
                                                                     std::size_t max_bytes) {
  std::string bytes;
  char buffer[16384];
  while (bytes.size() <= max_bytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(TemplateReadError{loader_error_text(error)});
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (bytes.size() > max_bytes) {
    return std::unexpected(TemplateReadError{template_file_too_large(), true});
  }
  return bytes;
}

// The resolved form of a path, or nothing when it cannot be resolved.
std::optional<std::string> resolved_template_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

constexpr int kTemplateOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Opens `name` so that it resolves, links included, to something inside
// `directory`: a cloned repository's link must not lead a template name to
// a file elsewhere on the machine. -1 with errno set when it cannot.
int open_template_beneath(const std::string& directory, std::string_view name) {
  const int dir_fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return -1;
  const std::string relative(name);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kTemplateOpenFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how));
  const int error = errno;
  ::close(dir_fd);
  // An absolute link is refused outright by the kernel even when it points
  // inside, and older kernels lack the call: compare resolved paths instead.
  if (fd >= 0 || (error != EXDEV && error != ENOSYS)) {
    errno = error;
    return fd;
  }
  const auto root = resolved_template_path(directory);
  const auto target = resolved_template_path((std::filesystem::path(directory) / name).string());
  if (!root || !target ||
      !(target->size() > root->size() && target->starts_with(*root) &&
        ((*target)[root->size()] == '/' || *root == "/"))) {
    errno = ENOENT;
    return -1;
  }
  fd = ::open(target->c_str(), kTemplateOpenFlags | O_NOFOLLOW);
  return fd;
}

// A search-path candidate's text; nothing when it is missing, leaves the
// directory, or is not a regular file.
std::expected<std::optional<std::string>, TemplateReadError> read_template_beneath(
    const std::string& directory, std::string_view name) {
  const int fd = open_template_beneath(directory, name);
  if (fd < 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM || error == EIO) {
      return std::unexpected(TemplateReadError{loader_error_text(error)});
    }
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return read_whole_template_fd(fd, kMaxTemplateFileBytes);
}

}  // namespace

void add_search_directory(TemplateLoader& loader, std::string directory) {
  loader.search_path.push_back(std::move(directory));
}

void add_named_template(TemplateLoader& loader, std::string name, std::string source) {
  loader.templates.push_back(api::NamedSource{std::move(name), std::move(source)});
}

std::expected<void, TemplateError> check_search_path(const TemplateLoader& loader) {
  for (const std::string& directory : loader.search_path) {
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) {
      const int error = errno;
      return std::unexpected(template_error::SearchPath{directory, loader_error_text(error)});
    }
    if (!S_ISDIR(info.st_mode)) {
      return std::unexpected(template_error::SearchPath{directory, "it is not a directory"});
    }
  }
  return {};
}

std::string template_file_too_large() {
  return fmt::format("it holds more than {} bytes, the most a template file may hold",
                     kMaxTemplateFileBytes);
}

std::expected<std::optional<std::string>, TemplateReadError> read_template_bytes(
    const std::string& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(TemplateReadError{loader_error_text(errno)});
  }
  return read_whole_template_fd(fd, max_bytes);
}

std::expected<std::optional<std::string>, TemplateError> find_template(const TemplateLoader& loader,
                                                                       std::string_view name) {
  if (is_plain_template_name(name)) {
    for (const std::string& directory : loader.search_path) {
      auto bytes = read_template_beneath(directory, name);
      if (!bytes && bytes.error().too_large) {
        return std::unexpected(
            template_error::Malformed{std::string(name), bytes.error().reason, std::nullopt});
      }
      if (!bytes) {
        const std::string candidate = (std::filesystem::path(directory) / name).string();
        return std::unexpected(template_error::Unreadable{candidate, bytes.error().reason});
      }
      if (!*bytes) continue;
      if (!platform::is_valid_utf8(**bytes)) {
        return std::unexpected(
            template_error::Malformed{std::string(name), "it is not UTF-8 text", std::nullopt});
      }
      return std::move(*bytes);
    }
  }
  for (const api::NamedSource& registered : loader.templates) {
    if (registered.name != name) continue;
    // Held to the limit of a file, as if read from one.
    if (registered.source.size() > kMaxTemplateFileBytes) {
      return std::unexpected(
          template_error::Malformed{std::string(name), template_file_too_large(), std::nullopt});
    }
    return registered.source;
  }
  return std::nullopt;
}

}  // namespace veltrax::core
