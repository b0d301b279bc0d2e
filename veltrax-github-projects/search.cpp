/*
 * Turns text and metadata filters into the search text for one board, sends it to GitHub page by
 * page, and gathers the board's own issues from the hits. Validation and term building are
 * separate steps: the builders do not check that a value is searchable, so the validators have to
 * be called for that. The board qualifier is put in front of the terms, and the resulting text
 * stays the same for every page while only the cursor changes. A walk ends at the last page, at
 * the result cap or at the first error, and an error discards what was gathered.
 */
#include "veltrax-github-projects/search.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "platform/quoted.hpp"
#include "platform/unicode.hpp"
#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/search_position.hpp"
#include "veltrax-github-projects/source.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;

constexpr std::string_view kSearchIndexReason =
    "GitHub's issue search indexes words, so it cannot answer a value with no letter or digit "
    "with a bounded query";

std::unexpected<SourceError> search_malformed(std::string_view text) {
  return std::unexpected(SourceError::malformed(std::string(text)));
}

// Blank terms count as no text at all. Validation and term building both ask this function, so a
// text of only spaces is neither refused nor sent as an empty phrase.
bool search_text_present(const std::optional<api::TextQuery>& text) {
  return text && !platform::is_blank(text->terms);
}

// The qualifier and terms of a text and metadata values.
std::optional<std::string> search_terms_of(const std::optional<api::TextQuery>& text,
                                           const std::vector<api::MetadataMatch>& metadata) {
  // No text and no metadata gives nullopt rather than an empty string, so the caller can tell an
  // unnarrowed query from a narrowed one.
  const bool has_text = search_text_present(text);
  if (!has_text && metadata.empty()) return std::nullopt;
  std::string terms;
  if (!has_text) {
    terms = "in:body";
  } else {
    // The one qualifier governs the whole search text, so it has to cover the metadata terms too.
    // A title query for crash with the metadata value v2 becomes in:title,body "crash" "v2";
    // without metadata it is in:title "crash".
    switch (text->fields) {
      case api::TextFields::title:
        // Metadata values live in the body's slot.
        terms = metadata.empty() ? "in:title" : "in:title,body";
        break;
      case api::TextFields::content:
        terms = "in:body";
        break;
      case api::TextFields::title_or_content:
        terms = "in:title,body";
        break;
    }
    terms += ' ';
    terms += quote_search_term(text->terms);
  }
  // Each value is escaped twice: first as the JSON stored in the body, then as a quoted search
  // term. The value a\b becomes a\\b in JSON and a\\\\b between the search quotes.
  for (const api::MetadataMatch& match : metadata) {
    terms += ' ';
    terms += quote_search_term(search_term_text(match.value()));
  }
  return terms;
}

std::expected<void, SourceError> validate_search_values(
    const std::optional<api::TextQuery>& text, const std::vector<api::MetadataMatch>& metadata) {
  // One letter or digit is enough: "c++" passes and "++" is refused. The text is tested before the
  // metadata, so when both are unsearchable the error names the text.
  if (search_text_present(text) && !has_letter_or_digit(text->terms)) {
    return std::unexpected(SourceError::refused(
        fmt::format("cannot search for the text {}: {}; search for a text holding a letter or a "
                    "digit",
                    platform::quoted_form(text->terms), kSearchIndexReason)));
  }
  for (const api::MetadataMatch& match : metadata) {
    if (has_letter_or_digit(match.value())) continue;
    return std::unexpected(SourceError::refused(
        fmt::format("cannot filter by the metadata value {} at {}: {}; filter by a value holding "
                    "a letter or a digit",
                    platform::quoted_form(match.value()), platform::quoted_form(match.location()),
                    kSearchIndexReason)));
  }
  return {};
}

}  // namespace

// Answers from the board already held in the shared views when there is one, and sends a request
// only when there is none. The inner block ends the life of the locked view before that request
// goes out.
std::expected<void, SourceError> check_board_resolves(GitHubProjectsSource& source) {
  {
    auto board = source.views.board.lock();
    if (!board) return std::unexpected(std::move(board.error()));
    if (**board) return {};
  }
  auto answer = send_checked_request(source, READ_PROJECT_PUBLIC,
                                     {{"owner", source.owner}, {"number", source.project_number}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  const nlohmann::json* board = json_at(*answer, "/visibility/projectV2");
  // A missing node and a null one are treated alike, since either means the token got no project
  // back.
  if (board == nullptr || board->is_null()) {
    return std::unexpected(SourceError::refused(
        fmt::format("GitHub project {}/{} was not found or is not visible to the token",
                    source.owner, source.project_number)));
  }
  return {};
}

std::string board_search_query(const GitHubProjectsSource& source,
                               const std::optional<std::string>& terms) {
  // Owner acme and number 7 give project:acme/7 is:issue, with any terms after one blank.
  std::string text = fmt::format("project:{}/{} is:issue", source.owner, source.project_number);
  if (terms) {
    text += ' ';
    text += *terms;
  }
  return text;
}

// The text a"b\c comes out as "a b\\c": the inner quote turns into a blank and the backslash is
// doubled, so the only bare quotes are the outer pair.
std::string quote_search_term(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '\\') {
      quoted += "\\\\";
    } else if (c == '"') {
      quoted += ' ';
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

std::string search_term_text(std::string_view value) {
  std::string json;
  platform::append_json_string(json, value);
  // Drops the first and last character, the quotes around the JSON string, because
  // quote_search_term adds its own pair.
  return json.substr(1, json.size() - 2);
}

bool has_letter_or_digit(std::string_view text) {
  for (const platform::CodePoint& c : platform::Utf8CodePoints(text)) {
    // Invalid UTF-8 sequences are passed over and count as neither letter nor digit, so a text
    // made only of them is unsearchable.
    if (c.valid && platform::is_alphanumeric(c.value)) return true;
  }
  return false;
}

std::optional<std::string> task_search_terms(const api::TaskQuery& query) {
  return search_terms_of(query.text, query.metadata);
}

std::string commented_since_term(const platform::Timestamp& since) {
  // Rounding down keeps the bound at or before the given instant: 12:00:05.9 asks from 12:00:05.
  // Rounding up would lose updates made within that second.
  const auto whole = std::chrono::floor<std::chrono::seconds>(since.time_since_epoch());
  return "updated:>=" + platform::format_rfc3339_utc_offset(platform::Timestamp(whole));
}

std::expected<void, SourceError> validate_search_text(const api::TaskQuery& query) {
  return validate_search_values(query.text, query.metadata);
}

std::optional<std::string> search_text_for_query(const std::optional<api::TextQuery>& text) {
  return search_terms_of(text, {});
}

std::expected<void, SourceError> validate_text_query(const std::optional<api::TextQuery>& text) {
  return validate_search_values(text, {});
}

std::expected<std::optional<std::uint64_t>, SourceError> read_issue_count(
    const nlohmann::json& connection) {
  const nlohmann::json* count = json_at(connection, "/issueCount");
  // An absent or null count is not an error; it yields nullopt, and past_the_cap is then false,
  // leaving the walk to count the hits itself.
  if (count == nullptr || count->is_null()) return std::nullopt;
  if (auto value = unsigned_integer(*count)) return *value;
  return search_malformed("GitHub search issueCount is not a count");
}

std::expected<SearchPage, SourceError> search_page(GitHubProjectsSource& source,
                                                   const std::string& search_text,
                                                   const std::optional<std::string>& after,
                                                   std::uint64_t size) {
  // A size above 100 is lowered to 100, so a request for 250 returns at most 100 hits and the rest
  // follow through the cursor. The first page sends a null cursor.
  const nlohmann::json variables = {
      {"search", search_text},
      {"type", "ISSUE"},
      {"first", std::min<std::uint64_t>(size, 100)},
      {"after", after ? nlohmann::json(*after) : nlohmann::json()},
      {"nestedFirst", NESTED_PAGE_SIZE},
      {"boardItems", 3},
      {"duplicates", true},
  };
  auto data = send_checked_request(source, SEARCH_BOARD_ISSUES, variables);
  if (!data) return std::unexpected(std::move(data.error()));
  const nlohmann::json* search = json_at(*data, "/search");
  if (search == nullptr) return search_malformed("GitHub search response has no search connection");
  const nlohmann::json* nodes = json_at(*search, "/nodes");
  if (nodes == nullptr || !nodes->is_array()) {
    return search_malformed("GitHub search nodes is not an array");
  }
  SearchPage page;
  // Counts the raw hits before any are filtered out below, because the cap applies to what GitHub
  // answers and not to the records kept.
  page.nodes = nodes->size();
  auto count = read_issue_count(*search);
  if (!count) return std::unexpected(std::move(count.error()));
  page.issue_count = *count;
  for (const nlohmann::json& node : *nodes) {
    auto record = read_item_memberships(source, node);
    if (!record) return std::unexpected(std::move(record.error()));
    // A hit that yields no record is skipped without an error, so a page can hold fewer records
    // than nodes, or none, and still have a next page.
    if (*record) page.records.push_back(std::move(**record));
  }
  const nlohmann::json* info = json_at(*search, "/pageInfo");
  if (info == nullptr || info->is_null()) {
    return search_malformed("GitHub search connection has no pageInfo");
  }
  auto more = required_bool_field(*info, "hasNextPage");
  if (!more) return std::unexpected(std::move(more.error()));
  // Only a first page with no hits and no successor is ambiguous between a board without matches
  // and a board that is not there. A later empty page needs no check.
  if (!after && page.nodes == 0 && !*more) {
    if (auto resolved = check_board_resolves(source); !resolved) {
      return std::unexpected(std::move(resolved.error()));
    }
  }
  // The end cursor is required only when another page follows, and it must have moved on from the
  // one just sent, or the walk would ask for the same page again. Otherwise next stays empty,
  // which ends the walk.
  if (*more) {
    auto cursor = required_string_field(*info, "endCursor");
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    if (auto advanced = check_cursor_advanced(after, *cursor); !advanced) {
      return std::unexpected(std::move(advanced.error()));
    }
    page.next = std::string(*cursor);
  }
  return page;
}

std::expected<CappedSearch, SourceError> walk_board_search(GitHubProjectsSource& source,
                                                           const std::string& search_text,
                                                           std::uint64_t size) {
  CursorWalk walk(operation_phrase(SEARCH_BOARD_ISSUES));
  CappedSearch found;
  std::size_t nodes = 0;
  std::optional<std::string> after;
  while (true) {
    // The guard sees every cursor before its request is sent, including the empty one of the first
    // page.
    if (auto admitted = walk.admit(after); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
    auto page = search_page(source, search_text, after, size);
    if (!page) return std::unexpected(std::move(page.error()));
    nodes += page->nodes;
    // Records are taken over before the cap test, so the page that reaches the cap still
    // contributes its own.
    std::move(page->records.begin(), page->records.end(), std::back_inserter(found.records));
    // Pages past the first would be spent on a search that cannot finish.
    if (nodes >= kSearchResultCap || page->past_the_cap()) {
      found.capped = true;
      return found;
    }
    if (!page->next) return found;
    after = std::move(page->next);
  }
}

std::expected<CappedSearch, SourceError> read_search_pages(GitHubProjectsSource& source,
                                                           const std::string& terms) {
  return walk_board_search(source, board_search_query(source, terms), kSearchPageSize);
}

SourceError search_cap_refusal(std::string_view what, std::uint64_t matches,
                               std::string_view narrow) {
  return SourceError::refused(fmt::format(
      "GitHub's issue search for {} matches {} issues, and it answers at most {} results of one "
      "search, so the rest cannot be read; next: {}",
      what, matches, kSearchResultCapText, narrow));
}

// Unlike search_page, this keeps a cursor on the last page too, so a caller can remember how far
// it has read.
std::expected<SearchPageInfo, SourceError> read_search_page_info(
    const nlohmann::json& connection, const std::optional<std::string>& previous) {
  const nlohmann::json* info = json_at(connection, "/pageInfo");
  if (info == nullptr || info->is_null()) {
    return search_malformed("GitHub connection has no pageInfo");
  }
  auto end_cursor = optional_string_field(*info, "endCursor");
  if (!end_cursor) return std::unexpected(std::move(end_cursor.error()));
  auto more = required_bool_field(*info, "hasNextPage");
  if (!more) return std::unexpected(std::move(more.error()));
  // On the last page a missing end cursor falls back to the previous one, and the cursor is not
  // required to have advanced.
  if (!*more) {
    return SearchPageInfo{false, *end_cursor ? std::optional<std::string>(**end_cursor) : previous};
  }
  if (!*end_cursor) {
    return search_malformed("GitHub connection reports another page and no endCursor");
  }
  if (auto advanced = check_cursor_advanced(previous, **end_cursor); !advanced) {
    return std::unexpected(std::move(advanced.error()));
  }
  return SearchPageInfo{true, std::string(**end_cursor)};
}

}  // namespace veltrax::github
