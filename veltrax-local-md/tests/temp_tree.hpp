// A temporary folder for one test: files written byte for byte (LF and CRLF
// alike), symbolic links of every shape, permission bits, a pinned umask,
// and a seam that makes one system call of a staged write fail.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-local-md/file_calls.hpp"

namespace veltrax::local_md::testing {

namespace fs = std::filesystem;

class TempTree {
 public:
  // `suffix` tells apart several trees of one test.
  explicit TempTree(std::string_view suffix = "") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    if (!suffix.empty()) name += "-" + std::string(suffix);
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    const fs::path base = fs::path(::testing::TempDir()) /
                          ("veltrax-local-md-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(base);
    fs::create_directories(base);
    // Canonical, as the source holds its root.
    root_ = fs::canonical(base);
  }
  ~TempTree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const fs::path& root() const { return root_; }
  fs::path operator/(std::string_view relative) const { return root_ / relative; }

  // Writes `bytes` exactly, making the folders above.
  fs::path write(std::string_view relative, std::string_view bytes) const {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path mkdir(std::string_view relative) const {
    fs::create_directories(root_ / relative);
    return root_ / relative;
  }
  // A symbolic link at `relative` holding `target` as written (relative to
  // the link's folder, or absolute).
  fs::path link(std::string_view relative, const fs::path& target) const {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
    return path;
  }
  std::string read(std::string_view relative) const { return read_file(root_ / relative); }
  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  // Every name below `relative`, recursively, relative to the root.
  std::vector<std::string> names(std::string_view relative = "") const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / relative)) {
      out.push_back(entry.path().lexically_relative(root_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path root_;
};

// Sets the process umask for its lifetime.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Replaces the system-call table for its lifetime.
class ScopedFileCalls {
 public:
  explicit ScopedFileCalls(const detail::FileCalls& calls) : old_(detail::file_calls()) {
    detail::file_calls() = calls;
  }
  ~ScopedFileCalls() { detail::file_calls() = old_; }

 private:
  detail::FileCalls old_;
};

}  // namespace veltrax::local_md::testing
