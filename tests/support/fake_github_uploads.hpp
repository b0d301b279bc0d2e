// GitHub's user attachments on the fake GitHub's own origin: the REST
// repository read answers each known repository's numeric id, an upload
// posted to `/user-attachments/assets` (with `name`, `content_type` and
// `repository_id`) stores its body and answers the URL it is served at
// (`/user-attachments/files?n=N`), and a GET of that URL serves the bytes
// back. Every attachment request must carry the token; an upload to an
// unknown repository id, or without a content type, is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tests/support/fake_github.hpp"

namespace veltrax::test {

struct FakeGitHubUpload {
  std::string name;
  std::string content_type;
  std::uint64_t repository_id = 0;
  std::string bytes;
};

class FakeGitHubUploads {
 public:
  // Serves the repositories ("owner/name" to id), the uploads and their
  // reads on `fake`; `token` is what each request's bearer must be.
  static std::shared_ptr<FakeGitHubUploads> attach(
      FakeGitHub& fake, std::string token,
      std::map<std::string, std::uint64_t> repositories = {{"acme/web", 1001}});

  // The URL the `n`th upload (from 1) is served at.
  std::string url(std::size_t n) const;
  std::map<std::size_t, FakeGitHubUpload> stored() const;
  // What the `n`th upload's URL serves from now on, as storage that lost or
  // swapped a file would.
  void replace_bytes(std::size_t n, std::string bytes);

  FakeAnswer answer_upload(const FakeRequest& request);
  FakeAnswer answer_file(const FakeRequest& request);

 private:
  std::string origin_;
  std::string token_;
  std::map<std::string, std::uint64_t> repositories_;
  mutable std::mutex mutex_;
  std::map<std::size_t, FakeGitHubUpload> stored_;
};

}  // namespace veltrax::test
