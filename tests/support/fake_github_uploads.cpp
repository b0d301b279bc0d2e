/*
 * Plays GitHub's attachment storage in memory, behind REST handlers registered on an existing fake
 * server. An upload is checked for its token, repository and content type, stored under the next
 * number, and answered with a URL that carries that number; a read finds the stored bytes by it.
 * The registered handlers share ownership of the object, so it lives as long as they do. The token
 * and repositories are set before any handler exists and are read without a lock, while the mutex
 * guards the stored uploads.
 */
#include "tests/support/fake_github_uploads.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace veltrax::test {

namespace {

// One query parameter of `target`, form-decoded; empty when absent.
std::string fake_upload_param(std::string_view target, std::string_view name) {
  // The first parameter with the name wins, and names are compared as sent, without decoding. In
  // "/a?x=1&name=b%20c+d" the value of name is "b c d".
  const auto query = target.find('?');
  if (query == std::string_view::npos) return {};
  std::string_view rest = target.substr(query + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    // A name without "=" is skipped like another parameter, and the search goes on.
    if (pair.substr(0, eq) != name || eq == std::string_view::npos) continue;
    std::string value;
    const std::string_view raw = pair.substr(eq + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Form encoding writes a space as "+", while a literal plus arrives as %2B and is decoded by
      // the next branch.
      if (raw[i] == '+') {
        value += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size()) {
        value +=
            static_cast<char>(std::strtol(std::string(raw.substr(i + 1, 2)).c_str(), nullptr, 16));
        i += 2;
      } else {
        value += raw[i];
      }
    }
    return value;
  }
  return {};
}

FakeAnswer fake_upload_json(int status, const nlohmann::json& body) {
  return FakeAnswer{status, {{"Content-Type", "application/json"}}, body.dump()};
}

}  // namespace

std::shared_ptr<FakeGitHubUploads> FakeGitHubUploads::attach(
    FakeGitHub& fake, std::string token, std::map<std::string, std::uint64_t> repositories) {
  auto uploads = std::make_shared<FakeGitHubUploads>();
  uploads->origin_ = fake.origin();
  uploads->token_ = std::move(token);
  uploads->repositories_ = std::move(repositories);
  for (const auto& [repository, id] : uploads->repositories_) {
    // Each handler holds its own copy of the id and a share of the uploads object, so it still
    // works after the caller drops the returned pointer.
    fake.handle_rest("GET", "/repos/" + repository, [uploads, id](const FakeRequest& request) {
      if (request.header("Authorization") != "Bearer " + uploads->token_) {
        return fake_upload_json(401, {{"message", "Bad credentials"}});
      }
      return fake_upload_json(200, {{"id", id}, {"visibility", "private"}});
    });
  }
  fake.handle_rest("POST", "/user-attachments/assets", [uploads](const FakeRequest& request) {
    return uploads->answer_upload(request);
  });
  fake.handle_rest("GET", "/user-attachments/files",
                   [uploads](const FakeRequest& request) { return uploads->answer_file(request); });
  return uploads;
}

std::string FakeGitHubUploads::url(std::size_t n) const {
  // Takes no lock, which lets answer_upload call it while it holds the mutex.
  return origin_ + "/user-attachments/files?n=" + std::to_string(n);
}

std::map<std::size_t, FakeGitHubUpload> FakeGitHubUploads::stored() const {
  const std::lock_guard lock(mutex_);
  return stored_;
}

// The name and content type stay as uploaded. The number should be one already stored, because
// operator[] adds an entry for any other.
void FakeGitHubUploads::replace_bytes(std::size_t n, std::string bytes) {
  const std::lock_guard lock(mutex_);
  stored_[n].bytes = std::move(bytes);
}

FakeAnswer FakeGitHubUploads::answer_upload(const FakeRequest& request) {
  if (request.header("Authorization") != "Bearer " + token_) {
    return fake_upload_json(401, {{"message", "Bad credentials"}});
  }
  FakeGitHubUpload upload{fake_upload_param(request.target, "name"),
                          fake_upload_param(request.target, "content_type"), 0, request.body};
  const std::string repository = fake_upload_param(request.target, "repository_id");
  // Ids are compared as text, so a parameter that is not a number simply matches nothing. Without
  // a match the id stays 0, which the check below refuses.
  for (const auto& [name, id] : repositories_) {
    if (std::to_string(id) == repository) upload.repository_id = id;
  }
  if (upload.repository_id == 0 || upload.name.empty() ||
      upload.content_type != request.header("Content-Type").value_or("")) {
    return fake_upload_json(422, {{"message", "Validation Failed"}});
  }
  const std::lock_guard lock(mutex_);
  // Numbers start at 1 and follow the count: after two uploads the next is 3. Choosing the number
  // and storing under it happen under one lock, so parallel uploads cannot share one.
  const std::size_t n = stored_.size() + 1;
  stored_[n] = std::move(upload);
  return fake_upload_json(201, {{"url", url(n)}, {"name", stored_[n].name}});
}

FakeAnswer FakeGitHubUploads::answer_file(const FakeRequest& request) {
  if (request.header("Authorization") != "Bearer " + token_) {
    return fake_upload_json(401, {{"message", "Bad credentials"}});
  }
  const std::string n = fake_upload_param(request.target, "n");
  const std::lock_guard lock(mutex_);
  // Comparing the number as text means "01" or "x" ends in the 404 below without any parsing.
  for (const auto& [number, upload] : stored_) {
    if (std::to_string(number) == n) {
      return FakeAnswer{200, {{"Content-Type", upload.content_type}}, upload.bytes};
    }
  }
  return fake_upload_json(404, {{"message", "Not Found"}});
}

}  // namespace veltrax::test
