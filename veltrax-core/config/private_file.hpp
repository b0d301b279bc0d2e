// Whether a file that trust rests on could be changed by someone other than
// this user: the trusted-projects file, and a trusted project document.
//
// A file is this user's alone when this user owns it and neither group nor
// others may write it, and when every folder above it belongs to this user
// or to root and may be written by no one else, unless it is sticky (where
// others may add entries but not replace this user's). Folders are read
// through a table a test can swap, and the user trust belongs to is asked
// of it too: the tests run as root, who owns everything they make.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltrax-core/config/document.hpp"

namespace veltrax::core::config {

struct PrivateFileCalls {
  // The user trust belongs to.
  std::uint32_t (*user)();
  // A path's status, a link followed; answers as the system call does.
  int (*stat)(const char* path, struct stat* out);
};

// The table in use.
PrivateFileCalls& private_file_calls();

// Why someone else could change a file, and what would stop it.
struct Exposure {
  // A clause: "the trusted-projects file … can be written by …".
  std::string reason;
  // What to do, in the imperative.
  std::string remedy;
};

// Why the file read (its path as shown, `what` names its role) with status
// `status` could be changed by another user; none when it could not.
std::optional<Exposure> file_exposure(std::string_view what, const std::filesystem::path& file,
                                      const FileStatus& status);

// Why a folder above the absolute path `file` could let another user
// replace it; none when none could.
std::optional<Exposure> folders_exposure(const std::filesystem::path& file);

// The status of the file at `path` (a link followed), through the table.
std::optional<FileStatus> path_status(const std::filesystem::path& path);

}  // namespace veltrax::core::config
