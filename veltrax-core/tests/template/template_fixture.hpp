// Template files on disk for one test: a temporary folder, files written
// byte for byte, removed at the end of the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace veltrax::core::template_testing {

class TemplateFolder {
 public:
  TemplateFolder() {
    std::string pattern =
        (std::filesystem::path(::testing::TempDir()) / "veltrax-templates-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~TemplateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TemplateFolder(const TemplateFolder&) = delete;
  TemplateFolder& operator=(const TemplateFolder&) = delete;

  // The folder `relative` below the root (made when missing), as a text.
  std::string dir(std::string_view relative = "") const {
    const std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path);
    return path.string();
  }

  // Writes `bytes` exactly, making the folders above; gives the path.
  std::string write(std::string_view relative, std::string_view bytes) const {
    const std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  std::string path(std::string_view relative) const { return (root_ / relative).string(); }

 private:
  std::filesystem::path root_;
};

// A front matter declaring `variables` (YAML lines, each indented by two
// spaces already), then `body`.
inline std::string template_text(std::string_view variables, std::string_view body) {
  std::string text = "---\nveltrax_template: 1\n";
  if (!variables.empty()) {
    text += "variables:\n";
    text += variables;
  }
  text += "---\n";
  text += body;
  return text;
}

}  // namespace veltrax::core::template_testing
