/*
 * Finds the destination item that already stands for an item being copied, and reads it under the
 * copy's hold. The search goes from the surest evidence to the weakest: the recorded link, the
 * item's own origin, a scan for an item naming this one as its origin, then the caller's title or
 * metadata match. Scans yield only an id, which is then held and read like one found by a record.
 * A matcher serves twice in a scan: it may narrow the task query where the destination filters
 * natively, and it decides on each row examined. An empty answer means that no counterpart was
 * found.
 */
#include "veltrax-core/engine/copy/lookup.hpp"

#include <type_traits>
#include <utility>

#include "platform/json_write.hpp"
#include "platform/unicode.hpp"
#include "veltrax-core/engine/copy/deps.hpp"
#include "veltrax-core/engine/copy/record.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/engine.hpp"

namespace veltrax::core {

namespace {

constexpr std::string_view kScanningDestination =
    "the destination was being scanned for the item to update";

// The pointer goes into `metadata`, so it lasts no longer than that entry. Null means the key is
// absent; a stored JSON null still gives a pointer.
const nlohmann::json* held_value(const api::Metadata& metadata, std::string_view key) {
  const auto found = metadata.find(key);
  return found == metadata.end() ? nullptr : &found->second;
}

// The first row of `rows` that matches, as the scan walks them.
template <class Row>
std::optional<api::NativeId> first_match(const CounterpartMatcher& matcher,
                                         const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    if (row_matches(matcher, row.title, row.metadata)) return row.id;
  }
  return std::nullopt;
}

// `query` is called once per page. Failures of the first page and of the walk both come out
// wrapped with the destination's name, and nullopt means that no row matched.
template <class Row, class Query>
std::expected<std::optional<api::NativeId>, EngineError> scan(
    const config::BuiltSource& destination, const CounterpartMatcher& matcher, std::uint32_t limit,
    Query&& query) {
  // The first page is read here and handed to the walk, which reads the
  // rest: an empty first page, built for the walk to replace, is what g++ 12
  // misreads at -O2 as destroying uninitialised members.
  auto first = query(api::PageRequest{std::nullopt, limit});
  if (!first) {
    return std::unexpected(copy_source_failure(destination.name, std::move(first.error())));
  }
  std::optional<api::NativeId> found;
  auto walked = walk_copy_pages<Row>(
      kScanningDestination, limit, std::optional<api::Page<Row>>(std::move(*first)),
      [&](const api::PageRequest& request) -> api::SourceResult<std::optional<api::Page<Row>>> {
        // Passed on bare, because the walk's failure is wrapped once, after the walk ends.
        auto page = query(request);
        if (!page) return std::unexpected(std::move(page.error()));
        return std::move(*page);
      },
      [&](std::vector<Row>& rows) {
        // Another call would overwrite `found`, so the answer turns false as soon as a row has
        // matched. With several matching rows, the first one walked wins.
        found = first_match(matcher, rows);
        return !found;
      });
  if (!walked) {
    return std::unexpected(copy_source_failure(destination.name, std::move(walked.error())));
  }
  return found;
}

using Found = std::expected<Counterpart, EngineError>;
using Hold = std::shared_ptr<CopyHold>;

// The copy's hold on item `id`, for everything but a dry run, which writes
// nothing and so keeps no writer waiting.
std::expected<Hold, EngineError> hold_item(const config::BuiltSource& destination,
                                           const api::NativeId& id, const CopyRequest& request) {
  // A null hold is also what a destination with no writers to order gives, so it does not by
  // itself mean a dry run.
  if (request.dry_run) return Hold{};
  return take_copy_hold(destination, id);
}

// Reads destination item `id` holding it and answers it as found by `via`,
// whatever the read answered.
Found read_found(const Engine& engine, const config::BuiltSource& destination,
                 const api::NativeId& id, CopyVia via, api::RenderedItemKind kind,
                 const CopyRequest& request) {
  // The hold comes before the read: taken after it, another writer could change the item in
  // between and the copy would work from an outdated read.
  auto hold = hold_item(destination, id, request);
  if (!hold) return std::unexpected(std::move(hold.error()));
  auto read = read_source_item_for_copy(engine, destination, id, kind, request.comments);
  if (!read) return std::unexpected(std::move(read.error()));
  // A successful read may still have found no item. The answer then carries an empty `read`, which
  // callers have to check before using it.
  if (*read) bare_own_targets((*read)->dependencies, destination.name);
  return FoundCounterpart{id, via, std::move(*read), std::move(*hold)};
}

}  // namespace

// Values are compared by the same function as in `row_matches`, so equal matchers accept the same
// rows.
bool operator==(const CounterpartMatcher::ByMetadata& a, const CounterpartMatcher::ByMetadata& b) {
  return a.key == b.key && platform::json_equal(a.value, b.value);
}

// Any destination not declared private counts as public here, while the source has to be declared
// private. Private into private is therefore false.
bool private_into_public(const Engine& engine, std::string_view source,
                         std::string_view destination) {
  return declared_visibility(engine, source) == config::SourceVisibility::Private &&
         declared_visibility(engine, destination) != config::SourceVisibility::Private;
}

// The parameter `private_into_public` hides the function of the same name, so the caller settles
// the answer beforehand.
std::expected<Counterpart, EngineError> find_counterpart(const Engine& engine,
                                                         const config::BuiltSource& destination,
                                                         const CopyRequest& request,
                                                         const GlobalId& id, const CopiedItem& item,
                                                         bool private_into_public) {
  const api::Metadata& metadata = metadata_of(item);
  const api::RenderedItemKind kind = kind_of(item);
  const std::optional<GlobalId> link = recorded_link(metadata, destination.name);
  std::optional<GlobalId> origin = recorded_origin(metadata);
  // An origin in a third source says nothing about this destination. An item copied from A to B
  // and now going to C names A, which is no place to look in C.
  if (origin && origin->source != destination.name) origin.reset();

  // Refused from the item's own metadata, before any hold or read. When both records exist, the
  // error names the link.
  if (request.create) {
    if (link) return std::unexpected(engine_error::CreateCarried{id, *link});
    if (origin) return std::unexpected(engine_error::CreateCarried{id, *origin});
    return Counterpart{};
  }

  // The link, trusted only when the linked item names this one back (or,
  // copied from a private source into a public one, names nothing).
  if (link) {
    auto found = read_found(engine, destination, link->native, CopyVia::link, kind, request);
    if (!found) return found;
    std::optional<ItemRead>& read = (*found)->read;
    // With `recreate`, a dead link does not lead straight to a new item: the origin, the scan and
    // the match are still tried.
    if (!read) {
      if (!request.recreate) {
        return std::unexpected(engine_error::StaleLink{id.to_string(), link->to_string()});
      }
    } else {
      // An item that names another origin is passed over even when copying from private into
      // public; only a missing origin is excused there. Passing it over drops this read and its
      // share of the hold, and the search goes on.
      const std::optional<GlobalId> back = recorded_origin(metadata_of(read->item));
      if (back == id || (!back && private_into_public)) return found;
    }
  }

  // The item's own origin: a copy back to where it came from. The item
  // there need not name this one.
  if (origin) {
    auto found = read_found(engine, destination, origin->native, CopyVia::origin, kind, request);
    if (!found) return found;
    if ((*found)->read) return found;
    if (!request.recreate) {
      return std::unexpected(engine_error::StaleOrigin{id.to_string(), origin->to_string()});
    }
  }

  // Out of a source declared private into one that is not, no copy records
  // its origin, and a search for it would hand that source's id to the
  // destination: only the link finds such a counterpart.
  if (!private_into_public) {
    // The scan holds nothing, so the item may be gone by the time it is read. The answer is then
    // still a found counterpart, with an empty `read`.
    auto scanned =
        scan_destination(destination, {CounterpartMatcher::ByOrigin{id.to_string()}}, kind);
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    if (*scanned) {
      return read_found(engine, destination, **scanned, CopyVia::scan, kind, request);
    }
  }

  // This step runs whatever `private_into_public` is, since it looks for a title or a metadata
  // value the request chose to match by.
  if (!request.match_by) return Counterpart{};
  std::optional<CounterpartMatcher> matcher;
  if (request.match_by->kind == MatchBy::Kind::title) {
    matcher = CounterpartMatcher{CounterpartMatcher::ByTitle{title_of(item)}};
  } else {
    matcher = metadata_matcher(metadata, request.match_by->key);
  }
  // An item without the key has no matcher. It ends as not found rather than pairing with
  // destination items that lack the key too.
  if (!matcher) return Counterpart{};
  auto matched = scan_destination(destination, *matcher, kind);
  if (!matched) return std::unexpected(std::move(matched.error()));
  if (!*matched) return Counterpart{};
  return read_found(engine, destination, **matched, CopyVia::match, kind, request);
}

std::expected<std::optional<api::NativeId>, EngineError> scan_destination(
    const config::BuiltSource& destination, const CounterpartMatcher& matcher,
    api::RenderedItemKind kind) {
  api::TaskSource& source = *destination.source;
  const api::Capabilities capabilities = source.capabilities();
  // A source reporting a page size of 0 is asked for 1 row at a time, so no request has a limit of
  // zero.
  const std::uint32_t limit = std::max<std::uint32_t>(capabilities.max_page_size, 1);
  switch (kind) {
    case api::RenderedItemKind::task: {
      // Only tasks get a narrowed query. Projects and documents are walked unfiltered, leaving the
      // choice to the matcher alone.
      const api::TaskQuery query = scan_query(matcher, capabilities);
      return scan<api::Task>(destination, matcher, limit, [&](const api::PageRequest& request) {
        return source.query_tasks(query, request);
      });
    }
    case api::RenderedItemKind::project:
      return scan<api::Project>(destination, matcher, limit, [&](const api::PageRequest& request) {
        return source.query_projects(api::ProjectQuery{}, request);
      });
    case api::RenderedItemKind::document:
      return scan<api::Document>(destination, matcher, limit, [&](const api::PageRequest& request) {
        return source.query_documents(api::DocumentQuery{}, request);
      });
  }
  return std::nullopt;
}

// The query may let through more than the matcher wants, because `row_matches` checks the rows
// again. It must never leave out a row the matcher would accept, so whenever a filter cannot be
// used the query stays wide.
api::TaskQuery scan_query(const CounterpartMatcher& matcher,
                          const api::Capabilities& capabilities) {
  api::TaskQuery query;
  using api::Support;
  if (const auto* origin = std::get_if<CounterpartMatcher::ByOrigin>(&matcher.value)) {
    if (capabilities.filter_by_origin == Support::native) query.origin = origin->origin;
  } else if (const auto* title = std::get_if<CounterpartMatcher::ByTitle>(&matcher.value)) {
    // A title such as "---" has no letter or digit to search for, so it sets no text query and the
    // tasks are walked instead.
    if (capabilities.search_title == Support::native && has_letter_or_digit(title->title)) {
      query.text = api::TextQuery{title->title, api::TextFields::title};
    }
  } else {
    const auto& by = std::get<CounterpartMatcher::ByMetadata>(matcher.value);
    // Only string values can become a filter. A number such as 7, or a string `make` refuses,
    // leaves the query unfiltered and is compared row by row.
    if (by.value.is_string() && capabilities.filter_by_metadata == Support::native) {
      const std::string& text = by.value.get_ref<const std::string&>();
      if (has_letter_or_digit(text)) {
        if (auto match = api::MetadataMatch::make(by.key, {}, text)) {
          query.metadata.push_back(std::move(*match));
        }
      }
    }
  }
  return query;
}

bool row_matches(const CounterpartMatcher& matcher, std::string_view title,
                 const api::Metadata& metadata) {
  return std::visit(
      [&](const auto& by) {
        using By = std::decay_t<decltype(by)>;
        if constexpr (std::is_same_v<By, CounterpartMatcher::ByOrigin>) {
          const nlohmann::json* origin = held_value(metadata, kOriginKey);
          // The type check has to come first, as `get_ref` throws when the value is not a string.
          return origin != nullptr && origin->is_string() &&
                 origin->get_ref<const std::string&>() == by.origin;
        } else if constexpr (std::is_same_v<By, CounterpartMatcher::ByTitle>) {
          // Titles must be equal byte for byte: "Plan" does not match "plan", even if the
          // destination's own search returned it.
          return title == by.title;
        } else {
          const nlohmann::json* value = held_value(metadata, by.key);
          return value != nullptr && platform::json_equal(*value, by.value);
        }
      },
      matcher.value);
}

// The copies entry is an object with one id string per destination name. A wrong type or an
// unreadable id counts as no link, not as an error.
std::optional<GlobalId> recorded_link(const api::Metadata& metadata, std::string_view destination) {
  const nlohmann::json* links = held_value(metadata, kCopiesKey);
  if (links == nullptr || !links->is_object()) return std::nullopt;
  const auto member = links->find(destination);
  if (member == links->end() || !member->is_string()) return std::nullopt;
  auto id = GlobalId::from_str(member->get_ref<const std::string&>());
  // The caller looks up only the native part in this destination, so an id naming another source
  // would reach an unrelated item.
  if (!id || id->source != destination) return std::nullopt;
  return std::move(*id);
}

// The origin may name any source; `find_counterpart` keeps it only when it names the destination.
std::optional<GlobalId> recorded_origin(const api::Metadata& metadata) {
  const nlohmann::json* origin = held_value(metadata, kOriginKey);
  if (origin == nullptr || !origin->is_string()) return std::nullopt;
  auto id = GlobalId::from_str(origin->get_ref<const std::string&>());
  if (!id) return std::nullopt;
  return std::move(*id);
}

std::optional<CounterpartMatcher> metadata_matcher(const api::Metadata& metadata,
                                                   std::string_view key) {
  const nlohmann::json* value = held_value(metadata, key);
  if (value == nullptr) return std::nullopt;
  return CounterpartMatcher{CounterpartMatcher::ByMetadata{std::string(key), *value}};
}

// Goes by decoded code points, not bytes. Invalid sequences are skipped without ending the search,
// and empty text gives false.
bool has_letter_or_digit(std::string_view text) {
  for (const platform::CodePoint& c : platform::Utf8CodePoints(text)) {
    if (c.valid && platform::is_alphanumeric(c.value)) return true;
  }
  return false;
}

}  // namespace veltrax::core
