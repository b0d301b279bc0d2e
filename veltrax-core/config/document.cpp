/*
 * Finds the user's and the project's configuration documents, reads them within a size bound and
 * turns each into a flat list of settings. `find_config_documents` gives the texts,
 * `parse_document` makes a value of one, and `document_settings` flattens that value into a layer.
 * A missing file is an empty result at each step, while one that is there but cannot be used is an
 * error. Reading goes through a `FileReader` passed in by the caller, but the search for the
 * project document asks the file system directly.
 */
#include "veltrax-core/config/document.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/quoted.hpp"
#include "platform/yaml.hpp"

namespace veltrax::core::config {

namespace {

std::string os_error_text(int error) {
  return std::generic_category().message(error);
}

// The most a configuration input may hold: far past any real one, and a
// bound on what a file that never ends can cost.
constexpr std::size_t kMaxInputBytes = std::size_t{64} << 20;

// Why an entry that is not a regular file is not read.
std::string not_regular(mode_t mode) {
  // A folder keeps the system's own words.
  if (S_ISDIR(mode)) return os_error_text(EISDIR);
  const char* kind = S_ISFIFO(mode)   ? "a named pipe"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "a special file";
  return fmt::format("it is {}, not a regular file", kind);
}

std::string too_large() {
  // The shift turns bytes back into MiB, so the message follows the constant: 64 << 20 bytes reads
  // as 64.
  return fmt::format("it holds more than {} MiB, the most a configuration file may hold",
                     kMaxInputBytes >> 20);
}

// Device and inode together identify the file; the mode keeps its type bits as well as its
// permissions.
FileStatus status_of(const struct stat& info) {
  return FileStatus{
      static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::uint32_t>(info.st_uid), static_cast<std::uint32_t>(info.st_mode)};
}

std::expected<std::optional<ReadFile>, std::string> read_whole_file(
    const std::filesystem::path& path) {
  // Without blocking, so that a named pipe is refused rather than waited on;
  // a link is followed, and what it leads to must be a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Also the result for a link that leads nowhere. No other failure counts as a missing file.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(os_error_text(errno));
  }
  struct stat info {};
  // Asks about the open descriptor and not the path, so the checks hold for the very file that is
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) {
    // Saved first, because `close` may change errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(os_error_text(error));
  }
  if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > kMaxInputBytes) {
    ::close(fd);
    return std::unexpected(S_ISREG(info.st_mode) ? too_large() : not_regular(info.st_mode));
  }
  // Read straight into the text, sized from the file's length; a file that
  // grows meanwhile is still read to its end, up to the bound.
  std::string text;
  // The extra byte leaves room for the read that finds the end: a file of 10000 bytes gets 10001,
  // so the text need not grow. The floor of 4096 serves small files and those that report a length
  // of zero.
  std::size_t capacity = std::max<std::size_t>(static_cast<std::size_t>(info.st_size) + 1, 4096);
  std::size_t size = 0;
  while (true) {
    if (size == text.size()) {
      // The text can grow to one byte past the bound and no further. A file of exactly 64 MiB
      // leaves that byte unused and passes; filling it proves the file is too large.
      if (size > kMaxInputBytes) {
        ::close(fd);
        return std::unexpected(too_large());
      }
      text.resize(std::min(std::max(capacity, text.size() * 2), kMaxInputBytes + 1));
    }
    const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_error_text(error));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the unused tail, which would otherwise stay in the text as zero bytes.
  text.resize(size);
  return ReadFile{std::move(text), status_of(info)};
}

// The words include their article, to fit straight into a message. A null document does not get
// here, as `document_settings` returns before asking.
const char* kind_of(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "a number";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "a list";
    default:
      return "a mapping";
  }
}

// Goes depth first and adds one setting per leaf: {a: {b: 1, c: {}}} gives a, b with 1 and a, c
// with an empty mapping. Lists and nulls are leaves too. After an error `prefix` and `layer` are
// left half done, so the caller must drop them.
std::expected<void, ConfigError> flatten(nlohmann::json& mapping, std::vector<std::string>& prefix,
                                         const Origin& origin, Layer& layer) {
  for (auto&& [key, value] : mapping.items()) {
    prefix.push_back(key);
    if (value.is_object() && !value.empty()) {
      auto done = flatten(value, prefix, origin, layer);
      if (!done) return done;
    } else {
      // An empty key cannot name a setting; refuse it as a bad path would be.
      auto path = check_setting_path(prefix, SettingPath::join(prefix));
      if (!path) return std::unexpected(std::move(path).error());
      // Moves the value out of the tree, which is therefore used up by the call.
      layer.push_back(Setting{*std::move(path), std::move(value), origin});
    }
    prefix.pop_back();
  }
  return {};
}

}  // namespace

FileReader system_file_reader() {
  return read_whole_file;
}

std::optional<std::filesystem::path> absolute_location(const EnvironmentSnapshot& env,
                                                       std::string_view name) {
  const auto value = env.get_non_empty(name);
  // A relative path gives none, just as an unset variable does; `ignored_location_notices` is what
  // tells the user.
  if (!value || !value->starts_with('/')) return std::nullopt;
  return std::filesystem::path(std::string(*value));
}

std::vector<std::string> ignored_location_notices(const EnvironmentSnapshot& env) {
  std::vector<std::string> notices;
  for (const std::string_view name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME"}) {
    const auto value = env.get_non_empty(name);
    if (!value || value->starts_with('/')) continue;
    notices.push_back(fmt::format(
        "{} is {}, which is not an absolute path, so it is ignored as if it were unset; set it "
        "to an absolute path, or unset it",
        name, platform::quoted_form(*value)));
  }
  return notices;
}

std::optional<std::filesystem::path> config_dir(const EnvironmentSnapshot& env) {
  // Falls through to HOME when this one is unset, empty or relative: with XDG_CONFIG_HOME=conf and
  // HOME=/home/u the result is /home/u/.config.
  if (auto xdg = absolute_location(env, "XDG_CONFIG_HOME")) return xdg;
  if (auto home = absolute_location(env, "HOME")) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_document_path(const EnvironmentSnapshot& env) {
  auto dir = config_dir(env);
  if (!dir) return std::nullopt;
  return *dir / "veltrax/config.yaml";
}

std::expected<std::optional<std::filesystem::path>, ConfigError> find_project_document(
    const std::filesystem::path& start) {
  // Climbs from the start and takes the nearest match: from /a/b it tries /a/b/veltrax.yaml,
  // /a/veltrax.yaml, then /veltrax.yaml.
  std::filesystem::path dir = start;
  while (true) {
    auto candidate = dir / "veltrax.yaml";
    std::error_code ec;
    const auto status = std::filesystem::status(candidate, ec);
    // Only a plain absence lets the climb go on. Another error, such as denied permission, ends
    // it, since passing over that document could pick a different one higher up.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      return std::unexpected(ConfigError::read(candidate, ec.message()));
    }
    // Any kind of entry counts, so a folder of this name ends the climb as well and is left for
    // the reader to judge.
    if (!ec && std::filesystem::exists(status)) return candidate;
    auto parent = dir.parent_path();
    // The parent of the root is the root itself, and a relative path runs out into an empty one;
    // either ends the climb.
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

std::expected<std::optional<ReadFile>, ConfigError> read_optional_file(
    const std::filesystem::path& path, const FileReader& reader) {
  auto file = reader(path);
  if (!file) return std::unexpected(ConfigError::read(path, std::move(file).error()));
  // Checked here and not in the reader, so the rule holds for whichever reader is passed in.
  if (*file && !is_valid_utf8((*file)->text)) {
    return std::unexpected(ConfigError::read(path, "stream did not contain valid UTF-8"));
  }
  return *std::move(file);
}

std::expected<std::optional<std::string>, ConfigError> read_optional_document(
    const std::filesystem::path& path, const FileReader& reader) {
  auto file = read_optional_file(path, reader);
  if (!file) return std::unexpected(std::move(file).error());
  if (!*file) return std::nullopt;
  return std::move((*file)->text);
}

std::expected<std::vector<FoundDocument>, ConfigError> find_config_documents(
    const std::filesystem::path& working_dir, const EnvironmentSnapshot& env,
    const FileReader& reader) {
  std::vector<FoundDocument> documents;
  // The user's document comes first and the project's second, and the last field tells them apart:
  // false for the user's, true for the project's.
  if (auto user = user_document_path(env)) {
    auto file = read_optional_file(*user, reader);
    if (!file) return std::unexpected(std::move(file).error());
    if (*file) {
      documents.push_back(FoundDocument{{*user, std::move((*file)->text)}, (*file)->status, false});
    }
  }
  auto project = find_project_document(working_dir);
  if (!project) return std::unexpected(std::move(project).error());
  if (*project) {
    auto file = read_optional_file(**project, reader);
    if (!file) return std::unexpected(std::move(file).error());
    // A file that vanished since it was found is simply skipped.
    if (*file) {
      documents.push_back(
          FoundDocument{{**project, std::move((*file)->text)}, (*file)->status, true});
    }
  }
  return documents;
}

std::expected<nlohmann::json, ConfigError> parse_document(const DocumentText& document) {
  auto value = platform::parse_yaml_json(document.text);
  if (!value) return std::unexpected(ConfigError::syntax(document.path, std::move(value).error()));
  // A document with no value becomes null, which `document_settings` turns into an empty layer.
  if (!*value) return nlohmann::json(nullptr);
  return **std::move(value);
}

std::expected<Layer, ConfigError> document_settings(const std::filesystem::path& path,
                                                    nlohmann::json value) {
  if (value.is_null()) return Layer{};
  const Origin origin = Origin::file(path);
  // Settings need keys, so a document that is only a list or a single word is refused as a whole.
  if (!value.is_object()) {
    return std::unexpected(ConfigError::setting(
        "the document's root",
        fmt::format("a configuration document must be a mapping of settings, but {} holds {}",
                    origin.text(), kind_of(value)),
        "write the document as `key: value` pairs — see `veltrax config show --help` for the "
        "settings it may hold."));
  }
  Layer layer;
  std::vector<std::string> prefix;
  auto done = flatten(value, prefix, origin, layer);
  if (!done) return std::unexpected(std::move(done).error());
  return layer;
}

}  // namespace veltrax::core::config
