/*
 * Answers paged queries for the tasks, projects, documents and labels of one GitHub project board.
 * A query takes one road to its candidates: the sub-issues of a named project, an origin lookup, a
 * walk of GitHub's issue search, or the whole board listing; the candidates are then tested here
 * against the query. Lists read on the way stay in lockable views on the source, so later pages
 * and queries can reuse them, and records the run itself created or wrote are added to what GitHub
 * answered. When a search passes GitHub's cap, the board listing takes its place. Cursors are
 * plain offsets into a list, except in the search walk, which writes its position as JSON.
 */
#include "veltrax-github-projects/task_queries.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-github-projects/board_item.hpp"
#include "veltrax-github-projects/comments.hpp"
#include "veltrax-github-projects/convert.hpp"
#include "veltrax-github-projects/fields.hpp"
#include "veltrax-github-projects/narrowed.hpp"
#include "veltrax-github-projects/operations.hpp"
#include "veltrax-github-projects/reads.hpp"
#include "veltrax-github-projects/search.hpp"
#include "veltrax-github-projects/search_position.hpp"
#include "veltrax-github-projects/source.hpp"

namespace veltrax::github {

namespace {

using api::SourceError;
using api::SourceResult;

// Bounds an answered page whatever limit the caller gives, and is also the page size asked for
// when the board is listed.
constexpr std::uint32_t kQueryPageCap = 100;
constexpr std::uint64_t kBoardIssuesPageSize = 100;
// Sent as originFirst. A small page loses nothing, because origin_lookup keeps asking until
// neither of its connections has more.
constexpr std::uint64_t kOriginConnectionSize = 3;

// A limit of 0 has to be refused before paging: offset_page would answer no entries and a next
// cursor equal to the offset it was given, so a caller following cursors would never finish.
SourceError zero_limit_error() {
  return SourceError::config("page limit must be at least 1");
}

// Scans the whole list, which suits short lists; append_unlisted uses a hash set instead for long
// ones.
bool holds_id(const std::vector<Resolved>& list, std::string_view id) {
  return std::ranges::any_of(list, [id](const Resolved& record) { return record.id == id; });
}

// Appends each record of `more` whose id `list` does not hold yet; linear,
// for a board of thousands of items.
void append_unlisted(std::vector<Resolved>& list, const std::vector<Resolved>& more) {
  // The set owns copies of the ids. Views into `list` could dangle once push_back makes it
  // reallocate.
  std::unordered_set<std::string> held;
  for (const Resolved& record : list) held.insert(record.id);
  for (const Resolved& record : more) {
    // insert reports false for an id already held, so a repeat inside `more` is dropped as well,
    // and the copy that came first wins.
    if (held.insert(record.id).second) list.push_back(record);
  }
}

// Copies the list while the lock is held, so that callers can go through it, or read from GitHub,
// without keeping the view locked.
SourceResult<std::vector<Resolved>> copy_run_list(GuardedView<ResolvedList>& view) {
  auto held = view.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  return **held;
}

std::optional<std::string> cursor_text(const api::PageRequest& page) {
  if (!page.cursor) return std::nullopt;
  return page.cursor->text;
}

// The selected entries from the offset the cursor names, at most the
// smaller of the limit and 100, and the offset after them while any remain.
template <class T>
SourceResult<api::Page<T>> offset_page(const std::vector<T>& selected,
                                       const api::PageRequest& page) {
  auto offset = decode_page_cursor(cursor_text(page));
  if (!offset) return std::unexpected(std::move(offset.error()));
  api::Page<T> answer;
  // An offset at or past the end gives an empty page with no cursor, which ends the caller's walk.
  // It also keeps the iterator arithmetic below inside the vector.
  if (*offset >= selected.size()) return answer;
  const std::size_t size = std::min(page.limit, kQueryPageCap);
  // With 250 entries, a limit of 500 and offset 100, size is 100 and end is 200, so the next
  // cursor is "200". From offset 200 the end is held to 250: 50 entries and no cursor.
  const std::size_t end = std::min<std::size_t>(selected.size(), *offset + size);
  answer.items.assign(selected.begin() + static_cast<std::ptrdiff_t>(*offset),
                      selected.begin() + static_cast<std::ptrdiff_t>(end));
  if (end < selected.size()) answer.next = api::Cursor{std::to_string(end)};
  return answer;
}

// Queries whose rows are kept at once; a walk asks for one query's pages.
constexpr std::size_t kKeptQueries = 4;

// One page of the rows `select` keeps for the query from the road's
// candidates. The rows are selected once per query: its later pages are cut
// from them while the views they came from stay as they were.
template <class Query, class Row, class Select>
SourceResult<api::Page<Row>> kept_page(GuardedView<KeptRowsList<Query, Row>>& view,
                                       std::string road, const Query& query,
                                       const api::PageRequest& page, Select select) {
  {
    // The lock covers the lookup alone. It is released before select() runs, since that may read
    // from GitHub and locks other views.
    auto held = view.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    for (const KeptRows<Query, Row>& kept : **held) {
      // The limit and the cursor are not part of the match, so pages of different sizes are cut
      // from the same kept rows.
      if (kept.road == road && kept.query == query) return offset_page(kept.rows, page);
    }
  }
  // A failed selection is returned without being kept, so the next call for the same query selects
  // again.
  SourceResult<std::vector<Row>> rows = select();
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto held = view.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  KeptRowsList<Query, Row>& list = **held;
  // The oldest entry makes room before the new one goes in. Age counts, not use: with A, B, C and
  // D kept, adding E drops A even if A was read a moment ago.
  if (list.size() == kKeptQueries) list.pop_front();
  // The rows are moved into the list here, so the page has to be cut from list.back() and not from
  // `rows`.
  list.push_back({std::move(road), query, std::move(*rows)});
  return offset_page(list.back().rows, page);
}

// The board read whole, kept in the board view.
SourceResult<std::vector<Resolved>> read_whole_board(GitHubProjectsSource& source) {
  {
    auto held = source.views.board.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    // An engaged view means an earlier call read the board to its end; the caller gets its own
    // copy of the items.
    if (**held) return (**held)->items;
  }
  // Pages gather in a local board that reaches the view only after the last page and the id have
  // been read, so an error on the way leaves no partial board behind.
  BoardView board;
  CursorWalk walk(operation_phrase(READ_BOARD));
  std::optional<std::string> after;
  nlohmann::json last;
  while (true) {
    if (auto admitted = walk.admit(after); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
    auto page = read_board_page(source, kQueryPageCap, after);
    if (!page) return std::unexpected(std::move(page.error()));
    const nlohmann::json* nodes = json_at(*page, "/items/nodes");
    if (nodes == nullptr || !nodes->is_array()) {
      return std::unexpected(SourceError::malformed("GitHub project items.nodes is not an array"));
    }
    for (const nlohmann::json& node : *nodes) {
      auto record = read_board_item(source, node);
      if (!record) return std::unexpected(std::move(record.error()));
      // A node that yields no record is passed over and does not fail the read.
      if (*record) board.items.push_back(std::move(**record));
    }
    const nlohmann::json* info = json_at(*page, "/items/pageInfo");
    if (info == nullptr || info->is_null()) {
      return std::unexpected(SourceError::malformed("GitHub project items have no pageInfo"));
    }
    auto more = required_bool_field(*info, "hasNextPage");
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      // The final page outlives the loop because the project's id and fields are taken from it
      // below.
      last = std::move(*page);
      break;
    }
    auto cursor = required_string_field(*info, "endCursor");
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    // The new cursor is checked against the one just sent before it replaces it, so a listing that
    // does not move forward ends in an error and not in an endless loop.
    if (auto advanced = check_cursor_advanced(after, *cursor); !advanced) {
      return std::unexpected(std::move(advanced.error()));
    }
    after = std::string(*cursor);
  }
  auto id = required_string_field(last, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  board.id = std::string(*id);
  if (const nlohmann::json* fields = json_at(last, "/fields")) board.fields = *fields;
  // The view is assigned a copy first, and only then are the items moved out to the caller. The
  // other way round, the view would keep a board without items.
  auto held = source.views.board.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  **held = board;
  return std::move(board.items);
}

// What a search found, or, when it reached GitHub's cap, every issue of the
// board listing: the search answers nothing past the cap, the listing has
// no cap.
SourceResult<std::vector<Resolved>> past_the_cap(GitHubProjectsSource& source, CappedSearch found) {
  // Below the cap the search's own records are passed on as they are; past it they are dropped and
  // the listing alone answers.
  if (!found.capped) return std::move(found.records);
  // This has to be read_whole_board and not read_board_items: the latter calls read_board_issues,
  // which calls this function, and past the cap that would recurse without end.
  auto board = read_whole_board(source);
  if (!board) return board;
  std::vector<Resolved> issues;
  for (Resolved& record : *board) {
    if (record.content_kind == ContentKind::issue) issues.push_back(std::move(record));
  }
  return issues;
}

// A task that passes the query under a project narrowing, or none.
SourceResult<std::optional<api::Task>> selected_task(GitHubProjectsSource& source,
                                                     const Resolved& record,
                                                     const api::TaskQuery& query,
                                                     const api::ProjectFilter& narrowing) {
  // The tests run from cheap to costly. The comment test comes last, because it may read the
  // item's comments, and so runs only for tasks that already match the rest of the query.
  if (!record.kind.is_task()) return std::nullopt;
  auto task = task_from_resolved(record);
  if (!task) return std::unexpected(std::move(task.error()));
  // The narrowing is passed apart from the query so that a caller whose candidates already belong
  // to the named project can give any() in place of the query's own project filter.
  if (!matches_resolved_item(*task, query, narrowing)) return std::nullopt;
  auto commented = has_comment_since(source, record, query.commented_since);
  if (!commented) return std::unexpected(std::move(commented.error()));
  if (!*commented) return std::nullopt;
  return std::move(*task);
}

// Keeps the candidates' order, which the offset cursors depend on. The first candidate that fails
// to read ends the whole selection, so callers never get a partial list that looks complete.
SourceResult<std::vector<api::Task>> select_tasks(GitHubProjectsSource& source,
                                                  const std::vector<Resolved>& candidates,
                                                  const api::TaskQuery& query,
                                                  const api::ProjectFilter& narrowing) {
  std::vector<api::Task> kept;
  for (const Resolved& record : candidates) {
    auto task = selected_task(source, record, query, narrowing);
    if (!task) return std::unexpected(std::move(task.error()));
    if (*task) kept.push_back(std::move(**task));
  }
  return kept;
}

// Tests all the candidates again for every page and then cuts one page out. It serves the roads
// whose rows are not kept: a named project with `commented_since`, and an origin.
SourceResult<api::Page<api::Task>> select_and_page(GitHubProjectsSource& source,
                                                   const std::vector<Resolved>& candidates,
                                                   const api::TaskQuery& query,
                                                   const api::ProjectFilter& narrowing,
                                                   const api::PageRequest& page) {
  auto kept = select_tasks(source, candidates, query, narrowing);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return offset_page(*kept, page);
}

// The prefix keeps project roads apart from the plain "board" road: a project referred to as
// "board" becomes "project board".
std::string project_road(const std::string& reference) {
  return "project " + reference;
}

// The first project whose title is the reference, walking the title search.
SourceResult<std::optional<std::string>> project_id_titled(GitHubProjectsSource& source,
                                                           const std::string& title) {
  // The search only narrows the candidates; find_project_titled decides on the hits whether one
  // really is the project.
  const std::string text = board_search_query(source, "in:title " + quote_search_term(title));
  CursorWalk walk(operation_phrase(SEARCH_BOARD_ISSUES));
  std::optional<std::string> after;
  std::size_t nodes = 0;
  while (true) {
    if (auto admitted = walk.admit(after); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
    auto page = search_page(source, text, after, kSearchPageSize);
    if (!page) return std::unexpected(std::move(page.error()));
    if (auto found = find_project_titled(page->records, title)) return found->id;
    nodes += page->nodes;
    // The cap is tested before the missing next page. A search that stops at its cap may also
    // report no further page, and taking that for the end would miss a project the search did not
    // reach.
    if (page->past_the_cap() || nodes >= kSearchResultCap) break;
    // The search ended below its cap, so its hits were all seen and no project has this title.
    if (!page->next) return std::nullopt;
    after = std::move(page->next);
  }
  // The search cannot answer past its cap; the board listing has none.
  auto items = read_board_items(source);
  // The first match in listing order wins here, as the first match in search order does above.
  if (!items) return std::unexpected(std::move(items.error()));
  if (auto found = find_project_titled(*items, title)) return found->id;
  return std::nullopt;
}

// narrowed_reads is shared with text searches and single search pages, whose keys start with
// "search " and "[", so this prefix keeps origins from colliding with them.
std::string origin_lookup_key(const std::string& origin) {
  return "origin " + origin;
}

// The board items whose origin field holds the origin, and the issues whose
// body holds it, each connection read to its end.
SourceResult<std::vector<Resolved>> origin_lookup(GitHubProjectsSource& source,
                                                  const std::string& origin, bool keep) {
  // With `keep` off the view is neither read nor written, so a query with `commented_since` works
  // on records fetched for that very page.
  if (keep) {
    auto held = source.views.narrowed_reads.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    if (const auto found = (**held).find(origin_lookup_key(origin)); found != (**held).end()) {
      // The view holds the list as GitHub gave it, and the run's records are merged in on every
      // hit. What the run writes after the list was kept therefore still shows up.
      return merge_run_records(source, found->second);
    }
  }
  std::vector<Resolved> list;
  CursorWalk walk(operation_phrase(READ_ORIGIN_COPIES));
  // One request carries both connections, each with its own cursor. While one still has pages the
  // other is sent along even if it has ended, and the id checks below drop any record that comes
  // again.
  std::optional<std::string> items_after;
  std::optional<std::string> search_after;
  std::optional<std::string> guard_cursor;
  bool search_capped = false;
  while (true) {
    if (auto admitted = walk.admit(guard_cursor); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
    nlohmann::json variables = {
        {"owner", source.owner},
        {"number", source.project_number},
        {"filter", std::string(api::ORIGIN_KEY) + ":" + quote_search_term(origin)},
        {"search",
         board_search_query(source, "in:body " + quote_search_term(search_term_text(origin)))},
        {"type", "ISSUE"},
        {"originFirst", kOriginConnectionSize},
        {"nestedFirst", NESTED_PAGE_SIZE},
        {"boardItems", 3},
        {"duplicates", true},
    };
    // The first request carries no cursor variables; a connection gets one only after it has
    // reported a cursor.
    if (items_after) variables["itemsAfter"] = *items_after;
    if (search_after) variables["searchAfter"] = *search_after;
    auto data = send_checked_request(source, READ_ORIGIN_COPIES, variables);
    if (!data) return std::unexpected(std::move(data.error()));
    // A missing and a null connection both count as a project the token cannot see. That is
    // refused, so it cannot be mistaken for an origin with no copies.
    const nlohmann::json* items = json_at(*data, "/originItems/projectV2/items");
    if (items == nullptr || items->is_null()) {
      return std::unexpected(SourceError::refused(
          fmt::format("GitHub project {}/{} was not found or is not visible to the token",
                      source.owner, source.project_number)));
    }
    const nlohmann::json* item_nodes = json_at(*items, "/nodes");
    if (item_nodes == nullptr || !item_nodes->is_array()) {
      return std::unexpected(SourceError::malformed("GitHub project items.nodes is not an array"));
    }
    for (const nlohmann::json& node : *item_nodes) {
      auto record = read_board_item(source, node);
      if (!record) return std::unexpected(std::move(record.error()));
      // Draft issues are left out, as are nodes that yield no record.
      if (!*record || (*record)->content_kind == ContentKind::draft_issue) continue;
      if (!holds_id(list, (*record)->id)) list.push_back(std::move(**record));
    }
    const nlohmann::json* search = json_at(*data, "/search");
    if (search == nullptr) {
      return std::unexpected(
          SourceError::malformed("GitHub search response has no search connection"));
    }
    bool search_more = false;
    // A null search is accepted and adds nothing, whereas a missing one was refused above as
    // malformed. search_more then stays false, and the item connection alone decides whether to go
    // on.
    if (!search->is_null()) {
      const nlohmann::json* search_nodes = json_at(*search, "/nodes");
      if (search_nodes == nullptr || !search_nodes->is_array()) {
        return std::unexpected(SourceError::malformed("GitHub search.nodes is not an array"));
      }
      for (const nlohmann::json& node : *search_nodes) {
        auto record = read_item_memberships(source, node);
        if (!record) return std::unexpected(std::move(record.error()));
        // The same issue can come through both connections. Items are read first, so the copy from
        // the origin field is the one kept within a response.
        if (*record && !holds_id(list, (*record)->id)) list.push_back(std::move(**record));
      }
      auto info = read_search_page_info(*search, search_after);
      if (!info) return std::unexpected(std::move(info.error()));
      search_more = info->more;
      search_after = info->cursor;
      auto count = read_issue_count(*search);
      if (!count) return std::unexpected(std::move(count.error()));
      // The comparison is strict: a count equal to the cap can still be walked to its end. Past it
      // only the item connection goes on driving the loop.
      if (*count && **count > kSearchResultCap) {
        // Past its cap the search never answers every body that holds the
        // origin: the board listing below stands in for it.
        search_capped = true;
        search_more = false;
      }
    }
    auto item_info = read_search_page_info(*items, items_after);
    if (!item_info) return std::unexpected(std::move(item_info.error()));
    items_after = item_info->cursor;
    // Both connections must be done before the loop ends. If items stay at cursor A while the
    // search moves from B to C, the guard sees "A\nB" and then "A\nC", two different values, so a
    // standing cursor on one side is not taken for a loop.
    if (!item_info->more && !search_more) break;
    // The guard sees both cursors as one: a pair sent before goes round.
    guard_cursor = items_after.value_or("") + "\n" + search_after.value_or("");
  }
  if (search_capped) {
    // Every issue of the board is a candidate: the caller tests each one's
    // origin itself.
    auto board = read_board_items(source);
    // The listing only adds issues that are not held yet, so the records found through the origin
    // field keep their place and their copy.
    if (!board) return board;
    for (Resolved& record : *board) {
      if (record.content_kind == ContentKind::issue && !holds_id(list, record.id)) {
        list.push_back(std::move(record));
      }
    }
  }
  // Reached only after both connections were read without error, so the view holds complete lists.
  // The list is stored before the merge, to keep the run's records out of it.
  if (keep) {
    auto held = source.views.narrowed_reads.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    (**held)[origin_lookup_key(origin)] = list;
  }
  return merge_run_records(source, std::move(list));
}

// Tasks this walk delivers from the run's own records.
SourceResult<std::vector<Resolved>> own_run_records(GitHubProjectsSource& source) {
  // Created records come before written ones, and nothing is dropped: an item that was both
  // created and written stands in the list twice.
  auto created = copy_run_list(source.views.created_this_run);
  if (!created) return created;
  auto written = copy_run_list(source.views.written_this_run);
  if (!written) return written;
  created->insert(created->end(), written->begin(), written->end());
  return created;
}

// The page at `connection`, from the views unless the query has
// `commented_since`.
SourceResult<SearchPage> walk_fetch_page(GitHubProjectsSource& source, const std::string& text,
                                         const SearchConnection& connection, bool cache,
                                         CursorWalk& walk) {
  // A walk that has not started has no cursor, which is not the same as an empty one; the key
  // below writes it as null.
  const std::optional<std::string> after = connection.state == SearchConnection::State::initial
                                               ? std::nullopt
                                               : std::optional(connection.after);
  // Dumping an array quotes every part, so search text with quotes or commas in it cannot run into
  // the cursor. The first page for the text is:issue has a key that begins
  // ["page","is:issue",null.
  const std::string key =
      nlohmann::json::array(
          {"page", text, after ? nlohmann::json(*after) : nlohmann::json(), kSearchPageSize})
          .dump();
  if (cache) {
    std::optional<std::vector<Resolved>> records;
    {
      // The inner block frees this view before the pagination view is locked. No two views are
      // held at once here, so there is no lock order to respect.
      auto held = source.views.narrowed_reads.lock();
      if (!held) return std::unexpected(std::move(held.error()));
      if (const auto found = (**held).find(key); found != (**held).end()) records = found->second;
    }
    if (records) {
      auto pagination = source.views.search_pagination.lock();
      if (!pagination) return std::unexpected(std::move(pagination.error()));
      const auto next = (**pagination).find(key);
      return SearchPage{std::move(*records),
                        next == (**pagination).end() ? std::nullopt : next->second, 0};
    }
  }
  // Only pages that are really fetched are put to the guard; one found in the views has returned
  // already.
  if (auto admitted = walk.admit(after); !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  auto page = search_page(source, text, after, kSearchPageSize);
  if (!page) return page;
  // A page past the cap is not walked, so it is not kept either: a page
  // found in the views is one whose search was walkable.
  if (cache && !page->past_the_cap()) {
    {
      // The next cursor is stored before the records. A reader looks for the records first, so
      // when it finds them the cursor is there too, and a later page is not mistaken for the end.
      auto pagination = source.views.search_pagination.lock();
      if (!pagination) return std::unexpected(std::move(pagination.error()));
      (**pagination)[key] = page->next;
    }
    auto held = source.views.narrowed_reads.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    (**held)[key] = page->records;
  }
  return page;
}

// The board listing in place of a search GitHub cannot answer whole: every
// task is tested against the whole query here, as every search hit is. The
// cursor is the offset of the next item of the listing to test, so that
// each is tested once over all the pages (a comment-activity test reads the
// item's comments).
SourceResult<api::Page<api::Task>> listed_in_place_of_search(GitHubProjectsSource& source,
                                                             const api::TaskQuery& query,
                                                             const api::PageRequest& page) {
  // The cursor counts tested items of the listing, not delivered tasks, unlike the offsets of
  // offset_page.
  auto start = decode_page_cursor(cursor_text(page));
  if (!start) return std::unexpected(std::move(start.error()));
  auto items = read_board_items(source);
  if (!items) return std::unexpected(std::move(items.error()));
  const std::size_t budget = std::min(page.limit, kQueryPageCap);
  api::Page<api::Task> answer;
  std::size_t next = *start;
  // With a limit of 2 and matches at items 1 and 4, items 0 to 4 are tested and the loop stops
  // with next at 5. The following page starts there and tests none of them again.
  for (; next < items->size() && answer.items.size() < budget; ++next) {
    auto task = selected_task(source, (*items)[next], query, query.project);
    if (!task) return std::unexpected(std::move(task.error()));
    if (*task) answer.items.push_back(std::move(**task));
  }
  // Items left over give a cursor even if none of them will match, so a last page may be empty. An
  // offset past the end skips the loop and ends the walk.
  if (next < items->size()) answer.next = api::Cursor{std::to_string(next)};
  return answer;
}

// Working state for one page of the search walk. It refers to the caller's source and query, so it
// must not outlive the call. `emitted` holds the tasks that passed and is what the page budget is
// measured against.
struct SearchWalk {
  GitHubProjectsSource& source;
  const api::TaskQuery& query;
  std::vector<Resolved> own_records;
  std::vector<std::string> commented;
  std::vector<api::Task> emitted;

  // The fresher record of an own item: the run's record, else a read; an
  // item only commented on keeps the search copy.
  SourceResult<std::optional<Resolved>> own_record(const std::string& id,
                                                   const Resolved* search_copy) {
    // An id that is not among the run's records came in through `commented` or an earlier cursor,
    // and with a search copy at hand no further read is needed.
    if (search_copy != nullptr && !holds_id(own_records, id)) return *search_copy;
    auto fresher = find_or_read_issue(source, own_records, id);
    if (!fresher || !*fresher) return fresher;
    // The later of the two times wins: a run record stamped 10:00 with a search copy stamped 10:05
    // takes 10:05, while a run record stamped later keeps its own. The other fields stay those of
    // the run's record.
    if (search_copy != nullptr && search_copy->updated_at &&
        (!(*fresher)->updated_at || *(*fresher)->updated_at < *search_copy->updated_at)) {
      (*fresher)->updated_at = search_copy->updated_at;
    }
    // The merged record replaces whatever the resolved view held for this id, so the view does not
    // fall behind what this walk delivers.
    auto resolved = source.views.resolved_items.lock();
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    (**resolved).insert_or_assign(id, **fresher);
    return fresher;
  }

  // A record that does not match is a success that adds nothing; an error means the test itself
  // could not be carried out.
  SourceResult<void> examine(const Resolved& record) {
    auto task = selected_task(source, record, query, query.project);
    if (!task) return std::unexpected(std::move(task.error()));
    if (*task) emitted.push_back(std::move(**task));
    return {};
  }
};

}  // namespace

// Delivers one page of a search and writes where it stopped into the cursor: the connection, the
// offset inside its current page, the ids the run owns and which of those were handled. Search
// hits come first. Own items the search did not return follow once it is exhausted, so an item the
// run just created is not lost.
SourceResult<api::Page<api::Task>> walk_search_pages(GitHubProjectsSource& source,
                                                     const api::TaskQuery& query,
                                                     const std::optional<std::string>& terms,
                                                     const api::PageRequest& page) {
  const std::optional<std::string> cursor = cursor_text(page);
  // A search position is a JSON object; a plain offset continues the board
  // listing that an earlier page read in place of a search past the cap.
  if (cursor && !cursor->starts_with('{')) return listed_in_place_of_search(source, query, page);
  auto decoded =
      decode_search_cursor(cursor ? std::optional<std::string_view>(*cursor) : std::nullopt);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  SearchPosition position = std::move(*decoded);
  const std::string text = board_search_query(source, terms);
  const std::size_t budget = std::min(page.limit, kQueryPageCap);
  // Comment activity can change between pages, so with `commented_since` search pages are neither
  // taken from the views nor put there.
  const bool cache = !query.commented_since;

  SearchWalk walk{source, query, {}, {}, {}};
  auto own = own_run_records(source);
  if (!own) return std::unexpected(std::move(own.error()));
  walk.own_records = std::move(*own);
  auto merged = merge_run_records(source, {});
  if (!merged) return std::unexpected(std::move(merged.error()));
  std::vector<std::string> own_ids;
  for (const Resolved& record : *merged) own_ids.push_back(record.id);
  // An item that was only commented on is not among the run's records, yet its activity decides
  // this query, so its id joins the own list.
  if (query.commented_since) {
    auto commented = source.views.commented_this_run.lock();
    if (!commented) return std::unexpected(std::move(commented.error()));
    walk.commented = **commented;
    own_ids.insert(own_ids.end(), walk.commented.begin(), walk.commented.end());
  }
  // Ids are only added to those the cursor brought. An item written between two pages joins the
  // walk, and ids already marked as seen keep their meaning.
  for (std::string& id : own_ids) {
    if (std::ranges::find(position.own, id) == position.own.end()) {
      position.own.push_back(std::move(id));
    }
  }

  const auto is_in = [](const std::vector<std::string>& list, const std::string& id) {
    return std::ranges::find(list, id) != list.end();
  };
  CursorWalk guard(operation_phrase(SEARCH_BOARD_ISSUES));
  while (walk.emitted.size() < budget &&
         position.connection.state != SearchConnection::State::exhausted) {
    auto fetched = walk_fetch_page(source, text, position.connection, cache, guard);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    if (fetched->past_the_cap()) {
      // GitHub would stop answering at its cap: the first page turns to the
      // board listing instead; a walk already under way cannot.
      if (!cursor) return listed_in_place_of_search(source, query, page);
      return std::unexpected(search_cap_refusal(
          "this list", *fetched->issue_count,
          "list again from the first page, which then reads the board listing instead"));
    }
    const std::vector<Resolved>& records = fetched->records;
    // The offset from the cursor skips hits of this page that an earlier call consumed.
    for (std::size_t i = position.offset; i < records.size(); ++i) {
      // The budget is checked before the offset moves, so the hit that no longer fits is left for
      // the next page. If the budget fills with the hit at index 11, the offset stands at 12 and
      // the walk resumes there.
      if (walk.emitted.size() >= budget) break;
      ++position.offset;
      const Resolved& record = records[i];
      if (is_in(position.own, record.id)) {
        // An own item is handled once over all the pages. It is marked seen before its record is
        // looked up, so neither a second hit nor the closing pass takes it again.
        if (is_in(position.seen, record.id)) continue;
        position.seen.push_back(record.id);
        auto fresher = walk.own_record(record.id, &record);
        if (!fresher) return std::unexpected(std::move(fresher.error()));
        // No record could be found for the id, so the hit is dropped; it still counts as seen.
        if (!*fresher) continue;
        if (auto examined = walk.examine(**fresher); !examined) {
          return std::unexpected(std::move(examined.error()));
        }
        continue;
      }
      if (auto examined = walk.examine(record); !examined) {
        return std::unexpected(std::move(examined.error()));
      }
    }
    // Hits left over mean the budget ran out inside this page, so connection and offset stay as
    // they are for the cursor. A page used up exactly falls through and moves on to the next
    // connection.
    if (position.offset < records.size()) break;
    position.offset = 0;
    position.connection = fetched->next ? SearchConnection::continuing(*fetched->next)
                                        : SearchConnection::exhausted();
  }
  // The closing pass has to wait for the end of the search: until then an own item may still turn
  // up as a hit, and its search copy can carry a later update time.
  if (position.connection.state == SearchConnection::State::exhausted) {
    for (const std::string& id : std::vector<std::string>(position.own)) {
      // Ids not reached stay out of `seen`, which makes the walk incomplete below and leaves them
      // for the next page.
      if (walk.emitted.size() >= budget) break;
      if (is_in(position.seen, id)) continue;
      position.seen.push_back(id);
      auto record = find_or_read_issue(source, walk.own_records, id);
      if (!record) return std::unexpected(std::move(record.error()));
      // The search covers issues, so own items of other kinds are left out here too. They are
      // already marked seen and do not hold the walk open.
      if (!*record || (*record)->content_kind != ContentKind::issue) continue;
      if (auto examined = walk.examine(**record); !examined) {
        return std::unexpected(std::move(examined.error()));
      }
    }
  }
  api::Page<api::Task> answer{std::move(walk.emitted), std::nullopt};
  // Both parts are needed. A search can be exhausted while own items still wait for room; the
  // cursor then leads to a page that skips the search loop and runs only the closing pass.
  const bool complete = position.connection.state == SearchConnection::State::exhausted &&
                        std::ranges::all_of(position.own, [&](const std::string& id) {
                          return is_in(position.seen, id);
                        });
  if (!complete) answer.next = api::Cursor{write_search_position(position)};
  return answer;
}

// Lists the board's issues through a search without terms, or through the board listing when that
// search is capped. The result is kept in its own view, apart from the whole board, and does not
// include what the run created; callers add that themselves.
SourceResult<std::vector<Resolved>> read_board_issues(GitHubProjectsSource& source) {
  {
    auto held = source.views.board_issues.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    if (**held) return ***held;
  }
  auto found =
      walk_board_search(source, board_search_query(source, std::nullopt), kBoardIssuesPageSize);
  if (!found) return std::unexpected(std::move(found.error()));
  auto listed = past_the_cap(source, std::move(*found));
  if (!listed) return listed;
  std::vector<Resolved> issues = std::move(*listed);
  // The view is locked again only to store the list, so the lock is not held while GitHub is being
  // read.
  auto held = source.views.board_issues.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  **held = issues;
  return issues;
}

// Joins three sources in a fixed order: the board listing, issues only the search found, then
// items the run created. On a shared id the earlier source wins. New items go to the end, so while
// the views stand, an offset cursor handed out before still points at the same item.
SourceResult<std::vector<Resolved>> read_board_items(GitHubProjectsSource& source) {
  auto items = read_whole_board(source);
  if (!items) return items;
  auto issues = read_board_issues(source);
  if (!issues) return issues;
  append_unlisted(*items, *issues);
  auto created = copy_run_list(source.views.created_this_run);
  if (!created) return created;
  append_unlisted(*items, *created);
  return items;
}

// Answers the direct children of the project that the reference names, by id or by title, with the
// run's own records added. An unknown project gives an empty list, not an error, provided that the
// board itself resolves.
SourceResult<std::vector<Resolved>> read_project_items(GitHubProjectsSource& source,
                                                       const std::string& reference) {
  std::optional<ProjectTasks> found;
  {
    auto held = source.views.project_tasks.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    if (const auto entry = (**held).find(reference); entry != (**held).end()) found = entry->second;
  }
  // The reference is tried as an id first; the title search runs only when no project answers to
  // it.
  if (!found) {
    auto tasks = read_project_tasks(source, reference);
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    if (*tasks) {
      found = ProjectTasks{reference, std::move(**tasks)};
    } else {
      auto titled = project_id_titled(source, reference);
      if (!titled) return std::unexpected(std::move(titled.error()));
      if (!*titled) {
        // Tells a board that has no such project from a board that cannot be reached, which has to
        // surface as an error.
        if (auto resolved = check_board_resolves(source); !resolved) {
          return std::unexpected(std::move(resolved.error()));
        }
        // Returned without being kept, so a project that appears later can still be found under
        // this reference.
        return std::vector<Resolved>{};
      }
      auto titled_tasks = read_project_tasks(source, **titled);
      if (!titled_tasks) return std::unexpected(std::move(titled_tasks.error()));
      found = ProjectTasks{**titled, titled_tasks->value_or(std::vector<Resolved>{})};
    }
    // Kept under the reference as given, so a title and the id it leads to make two entries.
    // node_id holds the resolved id, which the parent test below needs.
    auto held = source.views.project_tasks.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    (**held)[reference] = *found;
  }
  std::vector<Resolved> items;
  for (Resolved& record : found->items) {
    // The records can be moved out because `found` is this call's own copy and not the view's
    // entry.
    if (record.parent == found->node_id) items.push_back(std::move(record));
  }
  // Written records come before created ones, so for an item in both lists that is not yet in
  // `items`, the written copy is taken.
  for (auto* view : {&source.views.written_this_run, &source.views.created_this_run}) {
    auto own = copy_run_list(*view);
    if (!own) return own;
    for (const Resolved& record : *own) {
      if (record.parent == found->node_id && !holds_id(items, record.id)) items.push_back(record);
    }
  }
  // No sub-issue on the board may mean no board at all.
  if (items.empty()) {
    if (auto resolved = check_board_resolves(source); !resolved) {
      return std::unexpected(std::move(resolved.error()));
    }
  }
  return items;
}

// None means that the text gives no search terms, so nothing was narrowed; an empty list means
// that the search ran and found nothing.
SourceResult<std::optional<std::vector<Resolved>>> read_narrowed_issues(
    GitHubProjectsSource& source, const std::optional<api::TextQuery>& text) {
  const auto terms = search_text_for_query(text);
  if (!terms) return std::nullopt;
  const std::string key = "search " + *terms;
  std::optional<std::vector<Resolved>> list;
  {
    auto held = source.views.narrowed_reads.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    if (const auto found = (**held).find(key); found != (**held).end()) list = found->second;
  }
  if (!list) {
    auto read = read_search_pages(source, *terms);
    if (!read) return std::unexpected(std::move(read.error()));
    // Past the cap every issue is a candidate: the callers re-test each
    // one against the text.
    auto listed = past_the_cap(source, std::move(*read));
    if (!listed) return std::unexpected(std::move(listed.error()));
    list = std::move(*listed);
    auto held = source.views.narrowed_reads.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    (**held)[key] = *list;
  }
  // As in origin_lookup, the view keeps the plain search result and the run's records are merged
  // in on every call.
  auto merged = merge_run_records(source, std::move(*list));
  if (!merged) return std::unexpected(std::move(merged.error()));
  return std::move(*merged);
}

// The order of the branches decides the road: a named project first, then an origin, then search
// terms or `commented_since`, and the whole board last. Conditions that did not choose the road
// are still tested on each candidate by selected_task.
SourceResult<api::Page<api::Task>> query_tasks(GitHubProjectsSource& source,
                                               const api::TaskQuery& query,
                                               const api::PageRequest& page) {
  if (page.limit == 0) return std::unexpected(zero_limit_error());
  if (auto valid = validate_search_text(query); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (const auto* named = std::get_if<api::ProjectFilter::Is>(&query.project.value)) {
    // What `commented_since` needs is read again for every page.
    if (query.commented_since) {
      auto items = read_project_items(source, named->id);
      if (!items) return std::unexpected(std::move(items.error()));
      // The project filter becomes any() because read_project_items has already picked the
      // project's children, and the reference may be a title and not an id.
      return select_and_page(source, *items, query, api::ProjectFilter::any(), page);
    }
    return kept_page(source.views.kept_tasks, project_road(named->id), query, page,
                     [&]() -> SourceResult<std::vector<api::Task>> {
                       auto items = read_project_items(source, named->id);
                       if (!items) return std::unexpected(std::move(items.error()));
                       return select_tasks(source, *items, query, api::ProjectFilter::any());
                     });
  }
  if (query.origin) {
    // The origin list is kept only when `commented_since` is absent.
    auto items = origin_lookup(source, *query.origin, !query.commented_since);
    if (!items) return std::unexpected(std::move(items.error()));
    return select_and_page(source, *items, query, query.project, page);
  }
  const auto terms = task_search_terms(query);
  if (terms || query.commented_since) {
    std::optional<std::string> walk_terms = terms;
    if (query.commented_since) {
      // The comment term goes first and the text terms follow after a space; without text terms it
      // stands alone, so the walk always has a term to search for here.
      walk_terms = commented_since_term(*query.commented_since) + (terms ? " " + *terms : "");
    }
    return walk_search_pages(source, query, walk_terms, page);
  }
  return kept_page(source.views.kept_tasks, "board", query, page,
                   [&]() -> SourceResult<std::vector<api::Task>> {
                     auto items = read_board_items(source);
                     if (!items) return std::unexpected(std::move(items.error()));
                     // A project filter that names no single project was not handled above, so the
                     // query's own filter is applied here.
                     return select_tasks(source, *items, query, query.project);
                   });
}

SourceResult<api::Page<api::Project>> query_projects(GitHubProjectsSource& source,
                                                     const api::ProjectQuery& query,
                                                     const api::PageRequest& page) {
  if (page.limit == 0) return std::unexpected(zero_limit_error());
  if (auto valid = validate_text_query(query.text); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Without search text the board's issues are the candidates, and the filtered rows are kept
  // under the query for its later pages.
  if (!search_text_for_query(query.text)) {
    return kept_page(source.views.kept_projects, "board", query, page,
                     [&]() -> SourceResult<std::vector<api::Project>> {
                       auto issues = read_board_issues(source);
                       if (!issues) return std::unexpected(std::move(issues.error()));
                       auto created = copy_run_list(source.views.created_this_run);
                       if (!created) return std::unexpected(std::move(created.error()));
                       // read_board_issues leaves out what the run created, so those records are
                       // added before filtering.
                       append_unlisted(*issues, *created);
                       return filter_projects(*issues, query);
                     });
  }
  auto narrowed = read_narrowed_issues(source, query.text);
  if (!narrowed) return std::unexpected(std::move(narrowed.error()));
  // The rows are filtered again for each page, while the candidates behind them come from the
  // narrowed view after the first read.
  return offset_page(filter_projects(narrowed->value_or(std::vector<Resolved>{}), query), page);
}

SourceResult<api::Page<api::Document>> query_documents(GitHubProjectsSource& source,
                                                       const api::DocumentQuery& query,
                                                       const api::PageRequest& page) {
  if (page.limit == 0) return std::unexpected(zero_limit_error());
  if (const auto* named = std::get_if<api::ProjectFilter::Is>(&query.project.value)) {
    api::DocumentQuery narrowing = query;
    // The copy without a project filter does the filtering, since the items are already the
    // project's children. The untouched query stays the key under which the rows are kept.
    narrowing.project = api::ProjectFilter::any();
    return kept_page(source.views.kept_documents, project_road(named->id), query, page,
                     [&]() -> SourceResult<std::vector<api::Document>> {
                       auto items = read_project_items(source, named->id);
                       if (!items) return std::unexpected(std::move(items.error()));
                       return filter_documents(*items, narrowing);
                     });
  }
  if (auto valid = validate_text_query(query.text); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Without search text the whole board is read, and not only its issues as for projects.
  if (!search_text_for_query(query.text)) {
    return kept_page(source.views.kept_documents, "board", query, page,
                     [&]() -> SourceResult<std::vector<api::Document>> {
                       auto items = read_board_items(source);
                       if (!items) return std::unexpected(std::move(items.error()));
                       return filter_documents(*items, query);
                     });
  }
  auto narrowed = read_narrowed_issues(source, query.text);
  if (!narrowed) return std::unexpected(std::move(narrowed.error()));
  // The filter tests the narrowed candidates again. It has to, because past the search cap they
  // are all the board's issues and not only the hits.
  return offset_page(filter_documents(narrowed->value_or(std::vector<Resolved>{}), query), page);
}

SourceResult<api::Page<api::Label>> board_labels(GitHubProjectsSource& source,
                                                 const api::PageRequest& page) {
  if (page.limit == 0) return std::unexpected(zero_limit_error());
  // The cursor is decoded here only to fail before the board is read; offset_page decodes it again
  // for the cut.
  if (auto offset = decode_page_cursor(cursor_text(page)); !offset) {
    return std::unexpected(std::move(offset.error()));
  }
  auto items = read_board_items(source);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<api::Label> labels = collect_board_labels(*items, {});
  // The labels are collected anew on every call, so the offsets need a fixed order. Sorting by
  // name, then by id for equal names, keeps a label at the same place from page to page while the
  // board's labels do not change.
  std::ranges::sort(labels, [](const api::Label& a, const api::Label& b) {
    return std::tie(a.name, a.id) < std::tie(b.name, b.id);
  });
  return offset_page(std::move(labels), page);
}

}  // namespace veltrax::github
