/*
 * Plays both halves of a file upload: a grant request is answered with numbered URLs, and plain
 * HTTP routes on the same origin then take the bytes and give them back. The number ties the steps
 * together: the grant records the file name and content type under it, the PUT copies that record
 * and adds the body, and the GET looks the result up. A PUT therefore has to follow its grant, and
 * a GET its PUT, or they are answered 403 and 404. One mutex guards the counter, both maps and the
 * queued faults.
 */
#include "tests/support/fake_linear_uploads.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace veltrax::test {

namespace {

// The upload number in `n=N`, the whole query; 0 when it is not one.
std::size_t fake_upload_number(const FakeRequest& request) {
  const std::string_view target = request.target;
  const auto query = target.find("?n=");
  if (query == std::string_view::npos) return 0;
  const std::string_view digits = target.substr(query + 3);
  std::size_t n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The parse must reach the end of the text: "?n=12" gives 12, while "?n=12x" and "?n=" give 0.
  // Grants count from 1, so 0 finds no upload.
  return error == std::errc() && end == digits.data() + digits.size() ? n : 0;
}

FakeAnswer fake_upload_text(int status, std::string text) {
  return FakeAnswer{status, {{"content-type", "text/plain"}}, std::move(text)};
}

}  // namespace

FakeAnswer linear_upload_grant(const FakeLinearGrant& grant) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [key, value] : grant.headers)
    headers.push_back({{"key", key}, {"value", value}});
  return linear_mutation("fileUpload", {{"uploadFile",
                                         {{"uploadUrl", grant.upload_url},
                                          {"assetUrl", grant.asset_url},
                                          {"headers", std::move(headers)}}}});
}

std::shared_ptr<FakeLinearUploads> FakeLinearUploads::attach(FakeLinear& fake,
                                                             std::string api_key) {
  auto uploads = std::make_shared<FakeLinearUploads>();
  uploads->origin_ = fake.service().origin();
  uploads->api_key_ = std::move(api_key);
  // The handlers hold the shared pointer, so the state outlives a caller that drops the returned
  // one.
  fake.handle(LinearDoc::asset_upload_mutation,
              [uploads](const LinearRequest& request) { return uploads->answer_grant(request); });
  for (const char* method : {"PUT", "GET"}) {
    fake.service().handle(
        method, method == std::string_view("PUT") ? "/upload" : "/asset",
        [uploads](const FakeRequest& request) { return uploads->answer_file(request); });
  }
  return uploads;
}

FakeLinearGrant FakeLinearUploads::grant(std::size_t n) const {
  return {fmt::format("{}/upload?n={}", origin_, n),
          fmt::format("{}/asset?n={}", origin_, n),
          {{"x-upload-grant", fmt::format("grant-{}", n)}}};
}

std::map<std::size_t, FakeLinearStoredFile> FakeLinearUploads::stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

void FakeLinearUploads::fault(std::string method, FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  faults_[std::move(method)].push_back(std::move(answer));
}

FakeAnswer FakeLinearUploads::answer_grant(const LinearRequest& request) {
  std::size_t n = 0;
  {
    std::lock_guard lock(mutex_);
    // Incremented before use, so the first grant is number 1.
    n = ++grants_;
    granted_[n] = {request.variables.value("filename", std::string()),
                   request.variables.value("contentType", std::string()),
                   {}};
  }
  return linear_upload_grant(grant(n));
}

FakeAnswer FakeLinearUploads::answer_file(const FakeRequest& request) {
  std::lock_guard lock(mutex_);
  // A queued fault goes out before the number, the grant or the key is looked at, and is used up
  // by one request.
  if (auto queue = faults_.find(request.method); queue != faults_.end() && !queue->second.empty()) {
    FakeAnswer answer = std::move(queue->second.front());
    queue->second.pop_front();
    return answer;
  }
  const std::size_t n = fake_upload_number(request);
  if (request.method == "PUT") {
    const auto granted = granted_.find(n);
    if (granted == granted_.end()) return fake_upload_text(403, "no grant for this upload");
    // Copied, not moved: the grant stays, and a second PUT to the same number replaces the stored
    // file.
    FakeLinearStoredFile file = granted->second;
    file.bytes = request.body;
    stored_[n] = std::move(file);
    return fake_upload_text(200, "");
  }
  // Checked before the lookup, so a wrong key gets 401 even where nothing is stored.
  if (request.header("authorization") != api_key_) return fake_upload_text(401, "unauthorized");
  const auto file = stored_.find(n);
  if (file == stored_.end()) return fake_upload_text(404, "no such file");
  return FakeAnswer{200, {{"content-type", file->second.content_type}}, file->second.bytes};
}

}  // namespace veltrax::test
