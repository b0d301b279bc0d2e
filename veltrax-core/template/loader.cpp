#include "veltrax-core/template/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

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

bool is_regular_template_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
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

std::expected<std::optional<std::string>, std::string> read_template_bytes(
    const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(loader_error_text(errno));
  }
  std::string bytes;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(loader_error_text(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::expected<std::optional<std::string>, TemplateError> find_template(const TemplateLoader& loader,
                                                                       std::string_view name) {
  if (is_plain_template_name(name)) {
    for (const std::string& directory : loader.search_path) {
      const std::string candidate = (std::filesystem::path(directory) / name).string();
      if (!is_regular_template_file(candidate)) continue;
      auto bytes = read_template_bytes(candidate);
      if (!bytes) return std::unexpected(template_error::Unreadable{candidate, bytes.error()});
      // Gone since it was looked at: as if it had never been there.
      if (!*bytes) continue;
      if (!platform::is_valid_utf8(**bytes)) {
        return std::unexpected(
            template_error::Malformed{std::string(name), "it is not UTF-8 text", std::nullopt});
      }
      return std::move(*bytes);
    }
  }
  for (const api::NamedSource& registered : loader.templates) {
    if (registered.name == name) return registered.source;
  }
  return std::nullopt;
}

}  // namespace veltrax::core
