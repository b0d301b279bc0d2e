// GitHub's issue search over one board: the search text a query becomes,
// the refusal of values the search cannot look for, one page of the search,
// every page of one, and the page information of the connections the origin
// lookup reads. Every hit is re-tested locally; the search only narrows what
// GitHub sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/rfc3339.hpp"
#include "veltrax-github-projects/records.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/query.hpp"

namespace veltrax::github {

struct GitHubProjectsSource;

// GitHub's issue search answers no result past this many.
inline constexpr std::size_t kSearchResultCap = 1000;
inline constexpr std::string_view kSearchResultCapText = "1,000";

// "project:{owner}/{number} is:issue", then a blank and the terms.
std::string board_search_query(const GitHubProjectsSource& source,
                               const std::optional<std::string>& terms);

// The term between double quotes, each backslash doubled. A double quote
// becomes a blank: GitHub does not promise to read a backslash as an escape
// inside quotes, and a quote that ended the phrase would let a value add
// qualifiers of its own. The local re-test still decides every match.
std::string quote_search_term(std::string_view text);

// The value as the canonical JSON of the metadata slot writes it, without
// its surrounding quotes.
std::string search_term_text(std::string_view value);

// Some character is a Unicode letter or number.
bool has_letter_or_digit(std::string_view text);

// The qualifier and quoted terms of the query's text and metadata values;
// none when neither narrows.
std::optional<std::string> task_search_terms(const api::TaskQuery& query);

// "updated:>=" and the instant in whole UTC seconds with "+00:00".
std::string commented_since_term(const platform::Timestamp& since);

// `refused` for a text, or else the first metadata value, that holds no
// letter or digit.
std::expected<void, api::SourceError> validate_search_text(const api::TaskQuery& query);

// The same for the text of a project or document query.
std::optional<std::string> search_text_for_query(const std::optional<api::TextQuery>& text);
std::expected<void, api::SourceError> validate_text_query(
    const std::optional<api::TextQuery>& text);

struct SearchPage {
  std::vector<Resolved> records;  // this board's issues, in search order
  std::optional<std::string> next;
  std::size_t nodes = 0;  // the hits GitHub answered, whatever they were
  // How many issues GitHub says match, when it said: past the cap, the
  // search never answers them all.
  std::optional<std::uint64_t> issue_count = std::nullopt;

  bool past_the_cap() const { return issue_count && *issue_count > kSearchResultCap; }
};

// A search connection's `issueCount`, when it has one; `malformed` when it
// is not a count.
std::expected<std::optional<std::uint64_t>, api::SourceError> read_issue_count(
    const nlohmann::json& connection);

// One page of "searching this board's issues" (at most 100 hits).
std::expected<SearchPage, api::SourceError> search_page(GitHubProjectsSource& source,
                                                        const std::string& search_text,
                                                        const std::optional<std::string>& after,
                                                        std::uint64_t size);

struct CappedSearch {
  std::vector<Resolved> records;
  bool capped = false;  // GitHub's cap was reached: results past it are missing
};

// Every page of a search, `size` hits a request, under the cursor guard;
// it stops at the page that reaches GitHub's cap, or at the first page whose
// count of matches says the cap will be reached.
std::expected<CappedSearch, api::SourceError> walk_board_search(GitHubProjectsSource& source,
                                                                const std::string& search_text,
                                                                std::uint64_t size);

// Passes when the board is there: this command read it already, or GitHub
// answers it; `refused` "GitHub project {owner}/{number} was not found or
// is not visible to the token" otherwise. A read that found nothing on the
// board asks it, since GitHub's search and a project's sub-issues match
// nothing for a board it does not have.
std::expected<void, api::SourceError> check_board_resolves(GitHubProjectsSource& source);

// Every page of the board search of `terms`, 20 hits a request, up to the
// page that reaches GitHub's cap.
std::expected<CappedSearch, api::SourceError> read_search_pages(GitHubProjectsSource& source,
                                                                const std::string& terms);

// `refused`: a search whose matches pass GitHub's cap, where no listing of
// the board can stand in for it. `what` names what was searched for
// ("the issues of acme/web on no board that record an origin"), `narrow`
// says how to match fewer.
api::SourceError search_cap_refusal(std::string_view what, std::uint64_t matches,
                                    std::string_view narrow);

struct SearchPageInfo {
  bool more = false;
  std::optional<std::string> cursor;  // the next cursor, else the last one known
};

// A connection's `pageInfo` read against the cursor it was asked with.
std::expected<SearchPageInfo, api::SourceError> read_search_page_info(
    const nlohmann::json& connection, const std::optional<std::string>& previous);

}  // namespace veltrax::github
