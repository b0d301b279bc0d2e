// Finding an item's counterpart at the destination before it is copied:
// `find_counterpart` tries, in order, the link the item records
// (`veltrax.copies`), the item's own origin (`veltrax.origin`, a copy back
// to where it came from), a scan of the destination for an item recording
// this one as its origin, and the caller's `--match-by`. The first rule
// that finds one is the outcome's `via`; none found means the item is
// created. The same lookup refuses `--create` over an item that records a
// counterpart, and a link or origin naming an item the destination no
// longer holds unless the copy runs with `--recreate`.
//
// Whoever can edit an item's metadata can steer its copy: an item's own
// origin names its counterpart without that item naming it back, so a user
// can record a counterpart at `veltrax.origin` by hand.
//
// `scan_destination` is the walk the scan and match rules use; the project
// counterpart lookup of membership uses it too.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "veltrax-core/config/assembly.hpp"
#include "veltrax-core/engine/copy/holds.hpp"
#include "veltrax-core/engine/copy/report.hpp"
#include "veltrax-core/engine/copy/snapshot.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/query.hpp"

namespace veltrax::core {

struct Engine;
struct CopyRequest;

// What a destination item must hold to be taken as the counterpart.
struct CounterpartMatcher {
  // `veltrax.origin` holding exactly this text as a JSON string.
  struct ByOrigin {
    std::string origin;
    friend bool operator==(const ByOrigin&, const ByOrigin&) = default;
  };
  // A title equal byte for byte: no case folding, no trimming.
  struct ByTitle {
    std::string title;
    friend bool operator==(const ByTitle&, const ByTitle&) = default;
  };
  // Exactly this key holding a value equal as JSON (1 and 1.0 differ).
  struct ByMetadata {
    std::string key;
    nlohmann::json value;
    friend bool operator==(const ByMetadata& a, const ByMetadata& b);
  };

  std::variant<ByOrigin, ByTitle, ByMetadata> value;

  friend bool operator==(const CounterpartMatcher&, const CounterpartMatcher&) = default;
};

// A counterpart found at the destination.
struct FoundCounterpart {
  api::NativeId id;
  CopyVia via = CopyVia::link;
  // The read of it, exactly as it answered: none when the destination no
  // longer holds it (only a scan or a match can find such an item).
  std::optional<ItemRead> read;
  // The copy's hold on the item (holds.hpp), taken before the read and let
  // go once the copy has written the item or found it needs no write, or
  // earlier to keep the copy's holds few or to wait for another writer; an
  // item whose hold was let go is held and read again before it is
  // written. None on a dry run and on destinations that order no writers.
  std::shared_ptr<CopyHold> hold = nullptr;

  // The item found and how; who holds it does not count.
  friend bool operator==(const FoundCounterpart& a, const FoundCounterpart& b) {
    return a.id == b.id && a.via == b.via && a.read == b.read;
  }
};

// None: the item is to be created (`NoCounterpart`).
using Counterpart = std::optional<FoundCounterpart>;

// Whether an item of `source` copied into `destination` goes from a source
// declared private into one that is not: such a copy records no origin at
// the destination.
bool private_into_public(const Engine& engine, std::string_view source,
                         std::string_view destination);

// The counterpart of `item` (read as `id`) in `destination`, by the
// request's `create`, `recreate`, `comments` and `match_by`.
// `private_into_public`: the item's source is declared private and the
// destination is not, so a linked item there records no origin, and no scan
// for its origin is sent there (it would hand the destination that
// source's id, and find nothing a copy wrote). Every read
// by id is `read_source_item_for_copy` with the request's `comments`, made
// holding the item unless the copy is a dry run; a failure of a hold, of a
// read, of the scan, `stale-link`, `stale-origin` and `create-carried` end
// the lookup. `--create` sends no request at all.
std::expected<Counterpart, EngineError> find_counterpart(const Engine& engine,
                                                         const config::BuiltSource& destination,
                                                         const CopyRequest& request,
                                                         const GlobalId& id, const CopiedItem& item,
                                                         bool private_into_public);

// The native id of the first destination item of `kind` that matches, in
// the order the destination answers them; none when none does. Tasks are
// asked with `scan_query`, projects and documents with an empty query. Every
// row is tested locally, narrowed or not.
std::expected<std::optional<api::NativeId>, EngineError> scan_destination(
    const config::BuiltSource& destination, const CounterpartMatcher& matcher,
    api::RenderedItemKind kind);

// The task query of a scan: empty, narrowed only where the destination
// applies the narrowing itself (`filter_by_origin`, `search_title`,
// `filter_by_metadata` native) and, for a title or a string value, only
// when the text has a letter or a digit.
api::TaskQuery scan_query(const CounterpartMatcher& matcher, const api::Capabilities& capabilities);

bool row_matches(const CounterpartMatcher& matcher, std::string_view title,
                 const api::Metadata& metadata);

// The id the item's `veltrax.copies` names for `destination`: the member of
// that name, a string reading as a qualified id of that source; none for
// anything else.
std::optional<GlobalId> recorded_link(const api::Metadata& metadata, std::string_view destination);

// The id the item's `veltrax.origin` names: a string reading as a qualified
// id; none for anything else.
std::optional<GlobalId> recorded_origin(const api::Metadata& metadata);

// A `ByMetadata` matcher of the item's own value under `key`; none when the
// item holds no such key.
std::optional<CounterpartMatcher> metadata_matcher(const api::Metadata& metadata,
                                                   std::string_view key);

// Whether any character of the UTF-8 text is alphabetic or numeric.
bool has_letter_or_digit(std::string_view text);

}  // namespace veltrax::core
