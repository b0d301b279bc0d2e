/*
 * Sends the source's GraphQL requests, sorts each answer into data, a rate-limit refusal or an
 * error, and tracks how fresh the item records are. A call goes through send_checked_request,
 * which may swap in a fuller document, then send_graphql, which checks sizes and forgets affected
 * records, and then through the attempt loop to graphql_attempt. Separately, the source keeps a
 * map, under its own lock, of the writers' turn in which each item was read. A turn is noted
 * before the read and checked once the item's lock is held, and the map is emptied between
 * commands.
 */
#include "veltrax-github-projects/source.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/json_text.hpp"
#include "platform/json_write.hpp"
#include "platform/unicode.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/plugin.hpp"
#include "veltrax-github-projects/slot.hpp"

namespace veltrax::github {

std::int64_t system_wall_clock_seconds() {
  // The cast cuts off the part of a second, so the result can lag the clock by just under one
  // second.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

platform::HttpLimits default_graphql_limits() {
  platform::HttpLimits limits;
  limits.connect = std::chrono::seconds(10);
  limits.whole = std::chrono::seconds(60);
  return limits;
}

namespace {

// The comment rows change no item record the run keeps.
bool is_comment_row(std::string_view document) {
  // Documents are recognised by their full text. The two whole-issue variants are listed as well
  // because send_checked_request may already have swapped one in before send_graphql asks.
  for (const std::string* row :
       {&ADD_COMMENT, &EDIT_COMMENT, &DELETE_COMMENT, &ADD_COMMENT_WHOLE, &EDIT_COMMENT_WHOLE}) {
    if (*row == document) return true;
  }
  return false;
}

std::string graphql_body(std::string_view document, const nlohmann::json& variables) {
  platform::JsonWriter w(platform::JsonWriter::Mode::compact);
  w.begin_object();
  w.member("query", document);
  w.member("variables", variables);
  w.end_object();
  return w.take_text();
}

std::optional<std::string> first_header(const platform::HttpResponse& response,
                                        std::string_view name) {
  const auto value = response.header(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// A mutation's failure once the request may have reached GitHub: it may
// have been applied.
api::SourceError lost_write(api::SourceError failure, std::string_view document,
                            const LostWriteText& lost, LostAnswer how) {
  // Only the message grows; the kind of failure stays as it was. A caller's own text replaces the
  // standard one when the function object is set.
  failure.message =
      failure.message.value_or(std::string()) + (lost ? lost() : lost_write_text(document, how));
  return failure;
}

// The JSON of the metadata slot a body ends in, if any.
std::optional<std::string_view> github_slot_json(std::string_view body) {
  // A failed search and a body with no slot are treated alike here: neither has slot JSON to
  // count.
  auto found = find_metadata_slot(body);
  if (!found || !*found) return std::nullopt;
  // substr takes a length, not an end, hence the subtraction: a slot running from 40 to 52 gives
  // 12 characters.
  return body.substr((*found)->json_start, (*found)->json_end - (*found)->json_start);
}

// Makes one attempt and judges it in a fixed order: transport failure, rate limit, rejected
// credential, other status, GraphQL errors, slot size. The cost is reported from the point where
// the status is known to be good, including when the answer then turns out to hold errors.
AttemptOutcome graphql_attempt(GitHubProjectsSource& source, std::string_view document,
                               const std::string& body, const LostWriteText& lost) {
  const bool mutation = is_mutation_document(document);
  platform::HttpRequest request(platform::HttpMethod::post, source.endpoint);
  request.headers.push_back({"Authorization", platform::WipedText("Bearer " + source.token.str())});
  request.headers.push_back({"Content-Type", "application/json"});
  request.headers.push_back({"User-Agent", "veltrax"});
  request.body = body;
  request.limits = source.graphql_limits;
  // The token goes only where it was configured to go.
  request.redirect_policy = platform::redirects::same_origin_resend();
  // A write goes out once: the client resends only what is idempotent.
  request.idempotent = !mutation;
  auto response = source.graphql_client.send(request);
  if (!response) {
    auto failure =
        api::SourceError::unavailable("GitHub GraphQL request failed: " + response.error().message);
    // A request that certainly never arrived can't have changed the board, so only one that may
    // have arrived carries the warning about an unknown outcome.
    if (mutation && response.error().may_have_arrived) {
      failure = lost_write(std::move(failure), document, lost, LostAnswer::none);
    }
    return {std::move(failure), std::nullopt};
  }
  std::optional<std::string> served_at;
  if (const auto date = response->header("Date")) served_at = served_at_text(*date);
  const RateLimitHeaders limits{first_header(*response, "retry-after"),
                                first_header(*response, "x-ratelimit-remaining"),
                                first_header(*response, "x-ratelimit-reset")};
  const bool zero = remaining_is_zero(limits);
  // The reset header names a moment in epoch seconds, not a delay, so turning it into a hint needs
  // the current time.
  const std::optional<std::uint64_t> hint = retry_hint(limits, source.wall_clock());
  const std::string text = platform::lossy_utf8(response->body);
  const int status = response->status;
  // Read once: the refusal, the cost and the errors are all judged from it.
  GitHubJson parsed = read_github_json(text);
  // This must come before the 401 and 403 test. GitHub can answer a rate limit with 403, which
  // would otherwise be reported as a rejected credential and not waited out.
  if (const auto limiter = classify_rate_limit(status, zero, text, parsed)) {
    return {RateLimitRefusal{*limiter, hint}, std::nullopt};
  }
  if (status == 401 || status == 403) {
    return {api::SourceError::auth("GitHub rejected the configured credential with HTTP " +
                                   platform::http_status_text(status) +
                                   "; grant it Projects and Issues read/write plus Pull requests "
                                   "read-only access for every repository represented on the "
                                   "board"),
            std::nullopt};
  }
  if (status < 200 || status > 299) {
    auto failure = api::SourceError::unavailable("GitHub GraphQL returned HTTP " +
                                                 platform::http_status_text(status));
    // A mutation answered with 502 gets the unknown-outcome text, while one answered with 404
    // doesn't, and neither does a read with either status.
    if (mutation && status >= 500) {
      failure = lost_write(std::move(failure), document, lost, LostAnswer::failed);
    }
    return {std::move(failure), std::nullopt};
  }
  // Read before the next line, which moves the parsed answer away.
  const std::optional<std::uint64_t> cost = reported_read_cost(parsed);
  auto data = check_read_graphql_errors(std::move(parsed), source.token_env);
  if (!data) {
    // An answer that does not read leaves a write's outcome unknown; one
    // stating its errors does not.
    if (mutation && data.error().kind == api::SourceErrorKind::malformed) {
      return {lost_write(std::move(data.error()), document, lost, LostAnswer::unreadable), cost};
    }
    return {std::move(data.error()), cost};
  }
  // Each body's slot is read into a tree of its own later.
  if (!platform::embedded_values_within(*data, github_slot_json, platform::kMaxAnswerValues)) {
    auto failure = api::SourceError::malformed(
        fmt::format("GitHub returned an answer whose metadata slots hold more than {} JSON values "
                    "in all, the most this program builds from one answer's slots",
                    platform::kMaxAnswerValuesText));
    // The write did get an answer, but that answer is refused, so the caller learns nothing of the
    // result and gets the same warning as for an unreadable one.
    return {mutation ? lost_write(std::move(failure), document, lost, LostAnswer::unreadable)
                     : std::move(failure),
            cost};
  }
  // Without a Date header that converts, the data goes back unstamped.
  if (served_at) stamp_served_at(*data, *served_at);
  return {std::move(*data), cost};
}

}  // namespace

void reset_for_next_command(GitHubProjectsSource& source) {
  reset_views_for_next_command(source.views);
  source.primed.clear_forgotten();
  const std::lock_guard lock(source.read_turns->lock);
  // Turns belong to the records read in this command. The views are emptied above, so an entry
  // kept here would speak for a record no longer held.
  source.read_turns->turns.clear();
}

namespace {
// Stands for a record a kept copy vouched for: no turn text is empty.
constexpr std::string_view kVouched;
}  // namespace

api::ItemLockSpace board_item_locks(const GitHubProjectsSource& source) {
  return api::ItemLockSpace::of(source.name, kGitHubProjectsKind,
                                api::endpoint_lock_remote(source.endpoint));
}

void note_read_turn(GitHubProjectsSource& source, std::string_view id) {
  // Taken before the map is locked, so the lock is held just for the change to the map.
  auto turn = api::item_turn(board_item_locks(source), id);
  const std::lock_guard lock(source.read_turns->lock);
  if (turn) {
    source.read_turns->turns.insert_or_assign(std::string(id), std::move(*turn));
  } else if (const auto held = source.read_turns->turns.find(id);
             held != source.read_turns->turns.end()) {
    // When the turn can't be learned, an older entry must go too. Left in place, it could vouch
    // for a record read later than it says; with no entry, the next write drops the record.
    source.read_turns->turns.erase(held);
  }
}

void note_vouched_record(GitHubProjectsSource& source, std::string_view id) {
  const std::lock_guard lock(source.read_turns->lock);
  // Replaces any turn noted earlier, so the check in drop_record_read_before keeps the record
  // whatever turns the lock reports.
  source.read_turns->turns.insert_or_assign(std::string(id), std::string(kVouched));
}

void drop_record_read_before(GitHubProjectsSource& source, std::string_view id,
                             const api::ItemLock& lock) {
  {
    // The block ends the hold on the turns before the views are touched. Suppose an item was read
    // in turn A. If the lock reports A as the turn before, nobody wrote in between and the record
    // stays. If another writer took turn B meanwhile, the lock reports B, A matches neither value,
    // and the record is dropped. An item with no entry is dropped as well.
    const std::lock_guard held(source.read_turns->lock);
    const auto found = source.read_turns->turns.find(id);
    if (found != source.read_turns->turns.end() &&
        (found->second == kVouched || found->second == lock.turn_before() ||
         found->second == lock.turn())) {
      return;
    }
  }
  // The record is cleared from the resolved items and from the primed state, so that neither can
  // hand the old copy to the write that follows.
  if (auto records = source.views.resolved_items.lock()) (**records).erase(std::string(id));
  source.primed.forget_primed(std::string(id));
}

std::string lost_write_text(std::string_view document, LostAnswer how) {
  const std::string_view phrase = operation_phrase(document);
  std::string happened;
  switch (how) {
    case LostAnswer::none:
      happened = fmt::format("the request {} may have reached GitHub", phrase);
      break;
    case LostAnswer::failed:
      happened =
          fmt::format("GitHub failed on its own side while it handled the request {}", phrase);
      break;
    case LostAnswer::unreadable:
      happened = fmt::format("GitHub's answer to the request {} does not read", phrase);
      break;
  }
  // Begins with a semicolon because it is appended to a failure message that is already complete,
  // as lost_write does.
  return fmt::format(
      "; {}, so whether GitHub applied it is unknown; next: see on the board whether it did "
      "before running the command again",
      happened);
}

std::expected<nlohmann::json, api::SourceError> send_graphql(GitHubProjectsSource& source,
                                                             std::string_view document,
                                                             const nlohmann::json& variables,
                                                             const LostWriteText& lost) {
  // Comes first so that a request with a bad page size fails before any record is forgotten or
  // anything is sent.
  if (auto sizes = check_page_sizes(variables); !sizes) {
    return std::unexpected(std::move(sizes.error()));
  }
  if (is_mutation_document(document) && !is_comment_row(document)) {
    // Records are forgotten before the mutation goes out, not after it succeeds. A write with an
    // unknown outcome then leaves no outdated record behind, and if forgetting fails, the write
    // isn't sent.
    if (auto forgotten = forget_mutated_records(source.views, variables); !forgotten) {
      return std::unexpected(std::move(forgotten.error()));
    }
  }
  // Built once, outside the attempt, so that repeated attempts send identical text.
  const std::string body = graphql_body(document, variables);
  const CallContext call{*source.clock, source.pacing, source.pacer, *source.request_log};
  return run_attempts(call, document,
                      [&] { return graphql_attempt(source, document, body, lost); });
}

std::expected<nlohmann::json, api::SourceError> send_checked_request(
    GitHubProjectsSource& source, std::string_view document, const nlohmann::json& variables,
    const LostWriteText& lost) {
  if (!source.primed.is_collecting()) return send_graphql(source, document, variables, lost);
  // A null answer means the document has no whole-issue variant, and it is then sent as given by
  // the lines below.
  if (const std::string* whole = expected_mutation_documents(document)) {
    const nlohmann::json whole_variables = whole_issue_variables(variables);
    auto result = send_graphql(source, *whole, whole_variables, lost);
    // The report is built from the document and variables actually sent, and from the result even
    // if it is an error, so a failed request leaves a report too.
    source.primed.collect_request(expected_write_report(source, *whole, whole_variables, result));
    return result;
  }
  auto result = send_graphql(source, document, variables, lost);
  source.primed.collect_request(expected_write_report(source, document, variables, result));
  return result;
}

}  // namespace veltrax::github
