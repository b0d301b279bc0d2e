// Helpers of the tests of in-place writes: task references and metadata
// keys from text, a source with its own status words, and what tells that a
// file was left alone.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-local-md/source.hpp"
#include "veltrax-local-md/tests/temp_tree.hpp"
#include "veltrax-plugin-api/metadata.hpp"

namespace veltrax::local_md::testing {

inline std::vector<api::TaskRef> task_refs(std::vector<std::string_view> texts) {
  std::vector<api::TaskRef> refs;
  for (const auto text : texts) refs.push_back(*api::parse_task_ref(text));
  return refs;
}

inline api::MetadataKey metadata_key(std::string_view text) {
  return *api::MetadataKey::create(text);
}

// A source named "md" over the tree; `status_mapping` (word to category
// word) replaces the default words when given.
inline std::unique_ptr<LocalMdSource> md_source(const TempTree& tree,
                                                const nlohmann::json& status_mapping = nullptr) {
  nlohmann::json config{{"root", tree.root().string()}};
  if (!status_mapping.is_null()) config["status_mapping"] = status_mapping;
  auto source = build_local_md_source("md", config);
  EXPECT_TRUE(source.has_value());
  return std::move(*source);
}

// What changes when a file is replaced, even by the same bytes.
struct FileStamp {
  ino_t inode = 0;
  std::int64_t modified_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

inline FileStamp stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {st.st_ino,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace veltrax::local_md::testing
