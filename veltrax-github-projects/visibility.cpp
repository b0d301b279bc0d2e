/*
 * Settles whether an item of a board counts as public by asking GitHub two questions, one about
 * the project and one, over REST, about the repository. resolve_visibility starts the repository
 * read on a second thread, makes the project read on its own and merges the answers once both are
 * in. Both threads work on the same source object at the same time. Failures travel as an
 * unexpected SourceError, and one failed read leaves the whole question unanswered instead of
 * counting as private.
 */
#include "veltrax-github-projects/visibility.hpp"

#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "platform/json_text.hpp"
#include "platform/quoted.hpp"
#include "veltrax-github-projects/assets.hpp"
#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/source.hpp"

namespace veltrax::github {

namespace {

// The repository read's answer, once the request went out.
VisibilityAnswer visibility_of_answer(
    const GitHubProjectsSource& source, const OwnerName& repository,
    const std::expected<platform::HttpResponse, platform::HttpError>& response) {
  // Transport, status, parse and shape failures all leave through here, so they share one kind and
  // one opening text and differ only in the detail.
  const auto failed = [&](std::string_view detail) -> VisibilityAnswer {
    return std::unexpected(repository_visibility_error(source.name, repository, detail));
  };
  if (!response) return failed(response.error().message);
  if (response->status < 200 || response->status > 299) {
    return failed("GitHub answered HTTP " + platform::http_status_text(response->status));
  }
  auto body = platform::parse_json(response->body, platform::kMaxAnswerValues);
  if (!body) return failed(body.error());
  // Once the key is there it settles the matter: a null, a number or an unknown word fails here
  // and does not fall back to `private` below.
  if (body->is_object() && body->contains("visibility")) {
    const nlohmann::json& visibility = body->at("visibility");
    if (!visibility.is_string()) return failed("its answer named no visibility");
    const std::string& word = visibility.get_ref<const std::string&>();
    if (word == "public") return api::StoreVisibility::public_;
    // An internal repository is open to its enterprise but not to the world, so it counts as
    // private.
    if (word == "private" || word == "internal") return api::StoreVisibility::private_;
    return failed(fmt::format(
        "its answer named the visibility {}, which is none of public, private and internal",
        platform::quoted_form(word)));
  }
  const nlohmann::json* hidden = body->is_object() ? json_at(*body, "/private") : nullptr;
  if (hidden == nullptr || !hidden->is_boolean()) return failed("its answer named no visibility");
  return hidden->get<bool>() ? api::StoreVisibility::private_ : api::StoreVisibility::public_;
}

}  // namespace

api::SourceError repository_visibility_error(std::string_view source_name,
                                             const OwnerName& repository, std::string_view detail) {
  return api::SourceError::unavailable(
      fmt::format("source {} could not read whether repository {}/{} is public: {}", source_name,
                  repository.owner, repository.name, detail));
}

VisibilityAnswer read_project_visibility(GitHubProjectsSource& source) {
  auto answer = send_checked_request(source, READ_PROJECT_PUBLIC,
                                     {{"owner", source.owner}, {"number", source.project_number}});
  if (!answer) {
    const api::SourceError& error = answer.error();
    // Only this one auth failure is reworded to name the scope to grant; other errors go back
    // unchanged. The message is optional, so it is tested before it is searched.
    if (error.kind == api::SourceErrorKind::auth && error.message &&
        error.message->find("read:project") != std::string::npos) {
      return std::unexpected(api::SourceError::auth(fmt::format(
          "source {} cannot read whether its project is public: the credential in {} lacks the "
          "`read:project` scope that read needs; next: grant that scope to that credential",
          source.name, source.token_env)));
    }
    return std::unexpected(error);
  }
  const nlohmann::json* visible = json_at(*answer, "/visibility/projectV2/public");
  // A path that leads nowhere and a value that is not a boolean are both errors, so a missing
  // answer is not taken for a private project.
  if (visible == nullptr || !visible->is_boolean()) {
    return std::unexpected(
        api::SourceError::malformed(fmt::format("source {} read no `public` for project {} of {}",
                                                source.name, source.project_number, source.owner)));
  }
  return visible->get<bool>() ? api::StoreVisibility::public_ : api::StoreVisibility::private_;
}

VisibilityAnswer read_repository_visibility(GitHubProjectsSource& source,
                                            const std::optional<OwnerName>& repository) {
  if (!repository) return api::StoreVisibility::private_;
  auto root = rest_api_root(source.endpoint);
  if (!root) return std::unexpected(std::move(root.error()));
  auto url = platform::Url::parse(*root + "/repos/" + repository->owner + "/" + repository->name);
  // This returns before anything is sent, so no request is recorded for it.
  if (!url) {
    return std::unexpected(
        api::SourceError::config("cannot select GitHub API host: " + url.error()));
  }
  platform::HttpRequest request(platform::HttpMethod::get, std::move(*url));
  request.headers.push_back({"Authorization", platform::WipedText("Bearer " + source.token.str())});
  request.headers.push_back({"Accept", "application/vnd.github+json"});
  request.headers.push_back({"User-Agent", "veltrax"});
  request.limits = source.graphql_limits;
  // The token goes only where it was configured to go.
  request.redirect_policy = platform::redirects::same_origin_resend();
  auto response = source.graphql_client.send(request);
  record_request(*source.request_log, {RequestCall::rest, 1, RequestBasis::counted});
  return visibility_of_answer(source, *repository, response);
}

VisibilityAnswer resolve_visibility(GitHubProjectsSource& source,
                                    const std::optional<OwnerName>& repository) {
  // `launch::async` forces a real second thread; the default policy could put the read off until
  // get() and run the two one after the other. The captured references stay valid because get()
  // waits before this function returns.
  auto repository_read = std::async(std::launch::async, [&source, &repository] {
    return read_repository_visibility(source, repository);
  });
  const VisibilityAnswer project = read_project_visibility(source);
  const VisibilityAnswer repository_answer = repository_read.get();
  if (!project) return project;
  if (!repository_answer) return repository_answer;
  // A private project with a public repository gives public. Without a repository the second
  // answer is private, which leaves the decision to the project.
  return *project == api::StoreVisibility::public_ ||
                 *repository_answer == api::StoreVisibility::public_
             ? api::StoreVisibility::public_
             : api::StoreVisibility::private_;
}

}  // namespace veltrax::github
