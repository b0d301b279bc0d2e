/*
 * Judges by owner and mode bits whether another user could alter a file or swap it through a
 * folder above it. `file_exposure` works on a status its caller already holds, while
 * `folders_exposure` looks up each folder through `path_status`. Both take the user from the
 * shared call table, and the first problem found is the answer.
 */
#include "veltrax-core/config/private_file.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "veltrax-core/config/error.hpp"

namespace veltrax::core::config {
namespace {

std::uint32_t effective_user() {
  return static_cast<std::uint32_t>(::geteuid());
}

constexpr std::uint32_t kRoot = 0;
// The group and other write bits, octal 022: mode 0664 has one of them set, 0644 neither.
constexpr std::uint32_t kWritableByOthers = S_IWGRP | S_IWOTH;

}  // namespace

PrivateFileCalls& private_file_calls() {
  // One table serves the whole process and is returned by reference, so a swapped entry stays in
  // force until it is put back.
  static PrivateFileCalls calls{effective_user, ::stat};
  return calls;
}

std::optional<FileStatus> path_status(const std::filesystem::path& path) {
  struct stat info {};
  if (private_file_calls().stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStatus{
      static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::uint32_t>(info.st_uid), static_cast<std::uint32_t>(info.st_mode)};
}

std::optional<Exposure> file_exposure(std::string_view what, const std::filesystem::path& file,
                                      const FileStatus& status) {
  const std::string shown = display_path(file);
  // Stricter than the folder rule: a file owned by root is refused unless the user is root.
  if (status.owner != private_file_calls().user()) {
    return Exposure{
        fmt::format("{} {} belongs to another user (uid {})", what, shown, status.owner),
        fmt::format("if it is yours to trust, make it yours (`chown` it) or replace "
                    "it with a copy of your own")};
  }
  if ((status.mode & kWritableByOthers) != 0) {
    // The mask drops the file type bits, so 0100664 is shown as 0664.
    return Exposure{fmt::format("{} {} can be written by users other than you (mode {:04o})", what,
                                shown, status.mode & 07777),
                    fmt::format("run `chmod go-w {}`", shown)};
  }
  return std::nullopt;
}

std::optional<Exposure> folders_exposure(const std::filesystem::path& file) {
  const std::uint32_t user = private_file_calls().user();
  // Normalising first removes "." and ".." by text, so the climb passes through real parent names.
  std::filesystem::path folder = file.lexically_normal().parent_path();
  while (!folder.empty()) {
    const std::string shown = display_path(folder);
    const auto status = path_status(folder);
    // A folder whose status can't be read counts as exposed, because nothing is known about who
    // may change it.
    if (!status) {
      return Exposure{
          fmt::format("the folder {} above {} cannot be examined", shown, display_path(file)),
          "make sure every folder above it exists and can be read"};
    }
    if (status->owner != user && status->owner != kRoot) {
      return Exposure{
          fmt::format("the folder {} above {} belongs to another user (uid {}), who may "
                      "replace anything in it",
                      shown, display_path(file), status->owner),
          "move it to a folder of your own"};
    }
    // A sticky folder such as one with mode 1777 passes, while 0777 is refused.
    if ((status->mode & kWritableByOthers) != 0 && (status->mode & S_ISVTX) == 0) {
      return Exposure{
          fmt::format("the folder {} above {} can be written by users other than "
                      "you (mode {:04o}) and is not sticky",
                      shown, display_path(file), status->mode & 07777),
          fmt::format("run `chmod go-w {}`, or make it sticky (`chmod +t {}`)", shown, shown)};
    }
    const auto parent = folder.parent_path();
    // The root folder is its own parent, so without this test the loop would not end for an
    // absolute path.
    if (parent == folder) break;
    folder = parent;
  }
  return std::nullopt;
}

}  // namespace veltrax::core::config
