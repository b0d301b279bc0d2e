// Linear's file storage on the fake Linear's own origin: `fileUpload` is
// answered with a grant whose upload URL (`/upload?n=N`) and served URL
// (`/asset?n=N`) are on that origin, with one header of its own for the
// PUT; the PUT stores its body and the GET, given the fake's key, serves it
// back (401 without the key, 404 for nothing stored). A test may queue its
// own grant (`linear_upload_grant`) or a fault for the next PUT or GET.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_linear.hpp"

namespace veltrax::test {

// A grant as the fake answers it; the URLs are taken as written.
struct FakeLinearGrant {
  std::string upload_url;
  std::string asset_url;
  std::vector<std::pair<std::string, std::string>> headers;
};

// `fileUpload` answered with `success` true and the grant.
FakeAnswer linear_upload_grant(const FakeLinearGrant& grant);

// One stored upload.
struct FakeLinearStoredFile {
  std::string filename;
  std::string content_type;
  std::string bytes;
};

class FakeLinearUploads {
 public:
  // Serves the grants, the PUT and the GET on `fake`; `api_key` is the
  // `Authorization` the GET must carry.
  static std::shared_ptr<FakeLinearUploads> attach(FakeLinear& fake, std::string api_key);

  // The grant the fake answers for the `n`th upload (from 1).
  FakeLinearGrant grant(std::size_t n) const;
  // The files stored so far, by upload number.
  std::map<std::size_t, FakeLinearStoredFile> stored() const;
  // The next PUT (or GET) is answered with `answer` and stores nothing.
  void fault(std::string method, FakeAnswer answer);

  FakeAnswer answer_grant(const LinearRequest& request);
  FakeAnswer answer_file(const FakeRequest& request);

 private:
  std::string origin_;
  std::string api_key_;
  mutable std::mutex mutex_;
  std::size_t grants_ = 0;
  std::map<std::size_t, FakeLinearStoredFile> granted_;
  std::map<std::size_t, FakeLinearStoredFile> stored_;
  std::map<std::string, std::deque<FakeAnswer>> faults_;
};

}  // namespace veltrax::test
