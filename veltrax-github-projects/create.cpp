/*
 * Creates an item as a GitHub issue and files it on the source's board, or takes back an issue
 * that an earlier interrupted copy left on no board. choose_destination picks the repository,
 * whose node id create_issue_on_board then resolves before it creates the issue and adds it to the
 * board as a second request. Repository ids and the issues found on no board are kept in the
 * source's lockable views, so later calls can spare a request. Failures depend on how far the
 * write got: without an issue id the error says the outcome is unknown, and with one the issue is
 * deleted again.
 */
#include "veltrax-github-projects/create.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ascii.hpp"
#include "platform/quoted.hpp"

#include "veltrax-github-projects/assets.hpp"
#include "veltrax-github-projects/board_fields.hpp"
#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/delete.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/reads.hpp"
#include "veltrax-github-projects/search.hpp"
#include "veltrax-github-projects/search_position.hpp"
#include "veltrax-github-projects/slot.hpp"
#include "veltrax-github-projects/source.hpp"
#include "veltrax-github-projects/write_item.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;
using nlohmann::json;

// Serves as the key of the repository views, as the `repo:` term of the search and as the name in
// messages. Letter case is kept, so two spellings of one repository are separate keys.
std::string repository_key(const OwnerName& repository) {
  return repository.owner + "/" + repository.name;
}

// The repository of the project an item is filed under.
api::SourceResult<OwnerName> project_repository(GitHubProjectsSource& source,
                                                const ItemWriteView& view,
                                                const std::string& project_id) {
  // Two layers come back: an error when the lookup failed, and an empty value when it worked but
  // the board has no such item. Each needs its own test before the record may be read.
  auto record = resolve_item(source, project_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) {
    return std::unexpected(SourceError::refused(fmt::format(
        "GitHub project issue {} was not found on the board of source {}, so {} cannot be filed "
        "under it",
        project_id, source.name, kind_and_title(view))));
  }
  // Tested before the repository, so a draft gets this explanation and not the one about a missing
  // repository.
  if ((*record)->content_kind == ContentKind::draft_issue) {
    return std::unexpected(SourceError::refused(fmt::format(
        "GitHub project item {} on the board of source {} is a draft, which cannot have "
        "sub-issues, so {} cannot be filed under it",
        project_id, source.name, kind_and_title(view))));
  }
  // An absent repository and one that parse_repository_name does not accept both leave `parsed`
  // empty and share the error below; only the name shown in it differs.
  const std::optional<api::Repository>& own = (*record)->own_repository;
  std::optional<OwnerName> parsed;
  if (own) {
    if (auto name = parse_repository_name(*own)) parsed = std::move(*name);
  }
  if (!parsed) {
    return std::unexpected(SourceError::malformed(
        fmt::format("GitHub project issue {} on the board of source {} is in {}, which is not a "
                    "{}/owner/name repository this source can place {} in",
                    project_id, source.name, own ? own->str() : std::string("no repository"),
                    GITHUB_WEB_HOST, kind_and_title(view))));
  }
  return std::move(*parsed);
}

}  // namespace

// Precedence is the single repository the item names, then the repository of its project, then the
// configured one. An item that names none or several falls through to the last two: with [a/x,
// a/y] and a project in a/p, the issue is created in a/p.
api::SourceResult<OwnerName> choose_destination(GitHubProjectsSource& source,
                                                const ItemWriteView& view) {
  // Demanded up front even when the item or its project would decide the repository, so the later
  // dereference of source.repository cannot meet an empty value.
  if (!source.repository) {
    return std::unexpected(SourceError::refused(fmt::format(
        "source {} has no repository configured, and a GitHub Projects board has no repository "
        "of its own to create an issue in; set repository: owner/name on this source",
        source.name)));
  }
  // Resolved before the item's own repository is looked at, for two reasons: a missing or draft
  // project stops the write in either case, and its owner is needed for the comparison below.
  std::optional<OwnerName> project;
  if (view.project) {
    auto found = project_repository(source, view, *view.project);
    if (!found) return std::unexpected(std::move(found.error()));
    project = std::move(*found);
  }
  if (view.repositories.size() == 1) {
    const api::Repository& entry = view.repositories.front();
    auto named = parse_repository_name(entry);
    if (!named) {
      return std::unexpected(SourceError::refused(fmt::format(
          "{} names repository {}, which is not a {}/owner/name repository source {} can create "
          "an issue in; name one that is, or name none",
          kind_and_title(view), entry.str(), GITHUB_WEB_HOST, source.name)));
    }
    // Only the owners are compared: a project in acme/plan accepts an item naming acme/app and
    // refuses one naming other/app. Checking here stops the write before an issue exists that
    // could not be filed under its parent.
    if (project && named->owner != project->owner) {
      return std::unexpected(SourceError::refused(fmt::format(
          "{} names repository {}, owned by {}, but its project's issue is in {}, owned by {}, "
          "and GitHub files a sub-issue only in a repository of the same owner as its parent "
          "issue; name a repository of {}, or name none",
          kind_and_title(view), repository_key(*named), named->owner, repository_key(*project),
          project->owner, project->owner)));
    }
    return std::move(*named);
  }
  if (project) return std::move(*project);
  return *source.repository;
}

// Fetches the board fields and the repository id in one request when none of the three views holds
// what it would bring. If one of them does, this returns success without sending anything, so
// success does not mean that the views are filled; destination_repository_id still reads the id
// itself when it is missing.
api::SourceResult<void> prefetch_board_and_repository(GitHubProjectsSource& source,
                                                      const OwnerName& destination,
                                                      const ItemWriteView& view) {
  {
    // Each view is locked in a block of its own, so no two of these locks are held together and
    // none is held while the request is sent.
    auto board = source.views.board.lock();
    if (!board) return std::unexpected(std::move(board.error()));
    if (**board) return {};
  }
  {
    auto fields = source.views.board_fields.lock();
    if (!fields) return std::unexpected(std::move(fields.error()));
    if (**fields) return {};
  }
  {
    auto ids = source.views.destination_repository.lock();
    if (!ids) return std::unexpected(std::move(ids.error()));
    if ((**ids).contains(repository_key(destination))) return {};
  }
  const json variables{{"owner", source.owner},
                       {"number", source.project_number},
                       {"nestedFirst", NESTED_PAGE_SIZE},
                       {"repositoryOwner", destination.owner},
                       {"repositoryName", destination.name}};
  auto answer = send_checked_request(source, READ_BOARD_FIELDS_AND_REPOSITORY, variables);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Only the failure matters here; the value read is not used by this function.
  if (auto fields = read_board_fields(source, *answer); !fields) {
    return std::unexpected(std::move(fields.error()));
  }
  // Called for its side effect of storing the id under the destination's key, where
  // destination_repository_id finds it later. The returned id is needed only to learn of an error.
  auto id = read_destination_repository(source, *answer, destination, view);
  if (!id) return std::unexpected(std::move(id.error()));
  return {};
}

// Expects an answer that has the repository under `/repository`, which both the combined prefetch
// and the single lookup provide. The view is locked here, so a caller must not still hold that
// lock.
api::SourceResult<std::string> read_destination_repository(GitHubProjectsSource& source,
                                                           const json& answer,
                                                           const OwnerName& destination,
                                                           const ItemWriteView& view) {
  const json* repository = json_at(answer, "/repository");
  // A missing member and a JSON null are treated alike, as a repository that the token cannot
  // reach.
  if (repository == nullptr || repository->is_null()) {
    return std::unexpected(SourceError::refused(fmt::format(
        "GitHub repository {} was not found or is not visible to the token, so {} cannot be "
        "created in it",
        repository_key(destination), kind_and_title(view))));
  }
  auto id = required_string_field(*repository, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto ids = source.views.destination_repository.lock();
  if (!ids) return std::unexpected(std::move(ids.error()));
  (**ids).insert_or_assign(repository_key(destination), std::string(*id));
  return std::string(*id);
}

// Answers from the view when it can and otherwise asks GitHub, leaving the id in the view for the
// next item of the same repository.
api::SourceResult<std::string> destination_repository_id(GitHubProjectsSource& source,
                                                         const OwnerName& destination,
                                                         const ItemWriteView& view) {
  {
    auto ids = source.views.destination_repository.lock();
    if (!ids) return std::unexpected(std::move(ids.error()));
    const auto found = (**ids).find(repository_key(destination));
    // The string is copied into the result before the lock is released, so the caller holds no
    // reference into the view.
    if (found != (**ids).end()) return found->second;
  }
  auto answer = send_checked_request(
      source, READ_REPOSITORY, json{{"owner", destination.owner}, {"name", destination.name}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_destination_repository(source, *answer, destination, view);
}

// A missing or null number is accepted as "no number", while a value that is present but not an
// unsigned integer is an error. create_issue_on_board answers that error by deleting the issue.
api::SourceResult<std::optional<std::uint64_t>> read_created_issue_number(const json& issue) {
  const json* number = json_at(issue, "/number");
  if (number == nullptr || number->is_null()) return std::nullopt;
  if (auto value = unsigned_integer(*number)) return *value;
  return std::unexpected(
      SourceError::malformed("GitHub created issue number is not an unsigned integer"));
}

// Takes the original failure and returns it with the fate of the issue added, so the cause of the
// write's failure stays in front. Only when the deletion fails does the error carry the issue's id
// in `created`.
api::SourceError undo_created_issue(GitHubProjectsSource& source, std::string_view issue_id,
                                    const std::optional<std::string>& url,
                                    api::SourceError failure) {
  auto deleted = send_issue_deletion(source, issue_id);
  if (deleted) {
    // Whatever the failed request did, it did to the issue that is now
    // gone: its outcome no longer matters, and what is left to say is that
    // nothing of the write remains.
    if (failure.message) {
      std::string& text = *failure.message;
      // Compared word for word with the end of the message. If the wording is changed where the
      // message is made, the clause stays in the text and contradicts the statement that nothing
      // is left.
      constexpr std::string_view kUnknown =
          ", so whether GitHub applied it is unknown; next: see on the board whether it did "
          "before running the command again";
      if (text.ends_with(kUnknown)) {
        // The backward search starts where kUnknown begins, so the `; next:` inside kUnknown is
        // not the one found. From `X failed; the request was sent, so whether GitHub applied it…`
        // it cuts at the first `; ` and leaves `X failed`.
        const std::size_t clause = text.rfind("; ", text.size() - kUnknown.size());
        if (clause != std::string::npos) text.erase(clause);
      }
    }
    return append_error_text(
        std::move(failure),
        fmt::format("; the issue this write had created, {}, was deleted again, so nothing of "
                    "the write is left",
                    url ? *url : std::string(issue_id)));
  }
  // Still there: whoever undoes this write may yet take it back.
  failure.created = std::string(issue_id);
  // The deletion's own error goes in brackets after the first failure, so neither hides the other.
  return append_error_text(
      std::move(failure),
      fmt::format("; the issue this write created, {}, could not be deleted again ({}); next: "
                  "delete that issue by hand",
                  url ? *url : std::string(issue_id), deleted.error().display()));
}

namespace {

// The origin `node`'s body records when it is an issue of `destination` on
// no board at all; none otherwise.
api::SourceResult<std::optional<std::string>> boardless_copy_origin(const json& node,
                                                                    const OwnerName& destination) {
  // Checks the node itself instead of relying on the search terms that found it. A node that does
  // not qualify yields none and the walk goes on, while a type name or body of the wrong shape is
  // an error that ends the walk.
  auto type_name = optional_string_field(node, "__typename");
  if (!type_name) return std::unexpected(std::move(type_name.error()));
  if (*type_name != "Issue") return std::nullopt;
  const json* repository = json_at(node, "/repository/nameWithOwner");
  if (repository == nullptr || !repository->is_string() ||
      !platform::equals_ignoring_ascii_case(repository->get_ref<const std::string&>(),
                                            repository_key(destination))) {
    return std::nullopt;
  }
  const json* boards = json_at(node, "/projectItems/nodes");
  const json* more = json_at(node, "/projectItems/pageInfo/hasNextPage");
  // Only an empty first page with no further page proves that the issue is on no board. A missing
  // list, or a page flag other than false, counts as "may be on a board", and the issue is left
  // alone.
  if (boards == nullptr || !boards->is_array() || !boards->empty() ||
      (more != nullptr && *more != false)) {
    return std::nullopt;
  }
  auto body = optional_string_field(node, "body");
  if (!body) return std::unexpected(std::move(body.error()));
  auto slot = parse_metadata_slot(*body ? std::optional<std::string>(**body) : std::nullopt);
  // A body this source cannot read is no copy it left.
  if (!slot) return std::nullopt;
  // The search matches the key anywhere in a body, so an issue that merely mentions it gets this
  // far. Only a string recorded in the slot counts as an origin.
  const auto held = slot->metadata.find(std::string(api::ORIGIN_KEY));
  if (held == slot->metadata.end() || !held->second.is_string()) return std::nullopt;
  return held->second.get<std::string>();
}

// The issues of `destination` on no board whose slot records an origin: one
// search walk per repository and command, kept in the source's views.
api::SourceResult<std::map<std::string, std::string>> boardless_copies(
    GitHubProjectsSource& source, const OwnerName& destination) {
  // The map built here goes from issue id to recorded origin, and the view holds one such map for
  // each repository key.
  const std::string key = repository_key(destination);
  {
    // A map already held is returned even when it is empty, so a repository without such issues is
    // not searched again.
    auto held = source.views.boardless_copies.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    if (const auto found = (**held).find(key); found != (**held).end()) return found->second;
  }
  std::map<std::string, std::string> found;
  CursorWalk walk(operation_phrase(SEARCH_BOARD_ISSUES));
  std::optional<std::string> after;
  while (true) {
    // The walk is consulted before each request, the first included, where `after` is still empty.
    if (auto admitted = walk.admit(after); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
    const json variables = {
        {"search", fmt::format("repo:{} is:issue no:project in:body {}", key,
                               quote_search_term(api::ORIGIN_KEY))},
        {"type", "ISSUE"},
        {"first", kSearchPageSize},
        {"after", after ? json(*after) : json()},
        {"nestedFirst", NESTED_PAGE_SIZE},
        {"boardItems", 3},
        {"duplicates", true},
    };
    auto answer = send_checked_request(source, SEARCH_BOARD_ISSUES, variables);
    if (!answer) return std::unexpected(std::move(answer.error()));
    const json* search = json_at(*answer, "/search");
    const json* nodes = search == nullptr ? nullptr : json_at(*search, "/nodes");
    if (nodes == nullptr || !nodes->is_array()) {
      return std::unexpected(SourceError::malformed("GitHub search nodes is not an array"));
    }
    // A search past the cap could miss the very issue this looks for, and
    // the creation it then makes would be a second one.
    auto count = read_issue_count(*search);
    // Tested on each page before its nodes are used. A count equal to the cap still passes; one
    // more ends the walk with a refusal instead of a partial map.
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count && **count > kSearchResultCap) {
      return std::unexpected(search_cap_refusal(
          fmt::format("the issues of {} on no board that record an origin", key), **count,
          fmt::format("add those issues to a board (any board), or take the {} record out of "
                      "the bodies of those no copy needs, until at most {} match; GitHub's "
                      "search `repo:{} is:issue no:project in:body {}` lists them",
                      api::ORIGIN_KEY, kSearchResultCapText, key, api::ORIGIN_KEY)));
    }
    for (const json& node : *nodes) {
      auto origin = boardless_copy_origin(node, destination);
      if (!origin) return std::unexpected(std::move(origin.error()));
      if (!*origin) continue;
      auto id = required_string_field(node, "id");
      if (!id) return std::unexpected(std::move(id.error()));
      // emplace keeps the first entry for an id, so an issue that turns up on two pages is
      // recorded once.
      found.emplace(std::string(*id), std::move(**origin));
    }
    auto info = read_search_page_info(*search, after);
    if (!info) return std::unexpected(std::move(info.error()));
    if (!info->more) break;
    after = info->cursor;
  }
  // Stored only after the last page, so a walk that fails half way leaves no partial map for later
  // calls to take as complete.
  auto held = source.views.boardless_copies.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  (**held)[key] = found;
  return found;
}

// The creation was sent and no usable answer came back: GitHub may hold the
// issue, so the failure says where to look instead of "nothing exists", and
// gives the one next step that makes no second issue.
std::string creation_outcome_unknown(const ItemWriteView& view, const OwnerName& destination,
                                     std::string_view title) {
  // The origin decides the advice. With one, adopt_lost_creation can recognise the issue when the
  // copy runs again; without one, nothing links the issue to the item, and the user has to look
  // before creating again.
  const bool origin = view.metadata.contains(std::string(api::ORIGIN_KEY));
  return fmt::format(
      "; the request creating {} in {}/{} was sent, so whether GitHub created it is unknown; "
      "next: look in {}/{} for an issue titled {} that is on no board{}",
      kind_and_title(view), destination.owner, destination.name, destination.owner,
      destination.name, platform::quoted_form(title),
      origin ? " — copying again finds such an issue by its origin and puts it on the board "
               "instead of creating another"
             : ": if there is one, GitHub created it, so add that issue to the board instead of "
               "creating the item again; if there is none, create the item again");
}

}  // namespace

// Has to be tried before create_issue_on_board for the same origin, or a second issue is made. An
// empty result means that no such issue was found and creating one is in order.
api::SourceResult<std::optional<std::string>> adopt_lost_creation(GitHubProjectsSource& source,
                                                                  const OwnerName& destination,
                                                                  std::string_view origin,
                                                                  std::string_view board_id) {
  auto boardless = boardless_copies(source, destination);
  if (!boardless) return std::unexpected(std::move(boardless.error()));
  // The map is ordered by issue id, so when several issues record the same origin, the one with
  // the smallest id is taken.
  const auto lost =
      std::ranges::find_if(*boardless, [&](const auto& entry) { return entry.second == origin; });
  if (lost == boardless->end()) return std::nullopt;
  const std::string id = lost->first;
  const json add{{"input", {{"projectId", board_id}, {"contentId", id}}}};
  auto added = send_checked_request(source, ADD_BOARD_ITEM, add);
  if (!added) return std::unexpected(std::move(added.error()));
  const json* item = json_at(*added, "/addProjectV2ItemById/item");
  // Without the item the addition is not confirmed, so the error leaves the issue in the view and
  // a further attempt can still find it.
  if (item == nullptr || item->is_null()) {
    return std::unexpected(
        SourceError::malformed("GitHub board addition returned no project item"));
  }
  // Now that the issue is on the board it must leave the view, or another call in this run with
  // the same origin would adopt it again.
  auto held = source.views.boardless_copies.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  (**held)[repository_key(destination)].erase(id);
  return id;
}

// Sends two changes that GitHub does not join into one: the creation, then the board addition.
// `unknown` serves failures before the issue id is read and `undo` those after it, so a new step
// that can fail belongs after the definition of `undo` and should return through it.
api::SourceResult<CreatedIssue> create_issue_on_board(GitHubProjectsSource& source,
                                                      const ItemWriteView& view,
                                                      const OwnerName& destination,
                                                      std::string_view board_id,
                                                      const std::optional<std::string>& body) {
  // Resolved before anything is created, so a repository that cannot be reached ends the write
  // with nothing to take back.
  auto repository_id = destination_repository_id(source, destination, view);
  if (!repository_id) return std::unexpected(std::move(repository_id.error()));
  const bool document = view.kind == BoardKind::document();
  // Built once, since the same title must go into the request and into the advice on which issue
  // to look for; for a document that includes the prefix.
  const std::string title = document ? std::string(DOCUMENT_TITLE_PREFIX) + view.title : view.title;
  const json input{{"repositoryId", *repository_id},
                   {"title", title},
                   {"body", body ? json(*body) : json(nullptr)}};
  // Evaluated only when it is called. It is also handed to the creation request below, while the
  // checks after that request reach it through `unknown`.
  const auto lost = [&] { return creation_outcome_unknown(view, destination, title); };
  // An answer that came back without the issue: GitHub took the request.
  const auto unknown = [&](SourceError failure) {
    return std::unexpected(append_error_text(std::move(failure), lost()));
  };
  auto answer = send_checked_request(source, CREATE_ISSUE, json{{"input", input}}, lost);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const json* issue = json_at(*answer, "/createIssue/issue");
  if (issue == nullptr || issue->is_null()) {
    return unknown(SourceError::malformed("GitHub issue creation returned no issue"));
  }
  auto id = required_string_field(*issue, "id");
  // Without an id there is nothing to delete by, so this is still an unknown outcome and not an
  // undo.
  if (!id) return unknown(std::move(id.error()));
  CreatedIssue created;
  created.id = std::string(*id);
  // Captures `created` by reference, so a URL read after this point appears in the messages of
  // later failures.
  const auto undo = [&](api::SourceError failure) {
    return std::unexpected(undo_created_issue(source, created.id, created.url, std::move(failure)));
  };
  auto url = optional_string_field(*issue, "url");
  // A URL that is absent is accepted and left empty; only one of the wrong type undoes the issue.
  if (!url) return undo(std::move(url.error()));
  if (*url) created.url = std::string(**url);
  auto number = read_created_issue_number(*issue);
  if (!number) return undo(std::move(number.error()));
  created.number = *number;

  const json add{{"input", {{"projectId", board_id}, {"contentId", created.id}}}};
  auto added = send_checked_request(source, ADD_BOARD_ITEM, add);
  // The issue exists but its place on the board is not confirmed. Leaving it would strand an issue
  // that the board does not show, so it is deleted.
  if (!added) return undo(std::move(added.error()));
  const json* item = json_at(*added, "/addProjectV2ItemById/item");
  if (item == nullptr || item->is_null()) {
    return undo(SourceError::malformed("GitHub board addition returned no project item"));
  }
  // The board item has an id of its own, distinct from the issue's; both are returned because
  // deletion and board addition in this code go by the issue id, while `item_id` names the entry
  // on the board.
  auto item_id = required_string_field(*item, "id");
  if (!item_id) return undo(std::move(item_id.error()));
  created.item_id = std::string(*item_id);
  return created;
}

}  // namespace veltrax::github
