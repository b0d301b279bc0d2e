// The records a copy answers: one `CopyReport` per `task copy`, `project
// copy` or `document copy`, holding one `CopyOutcome` per item in the order
// the copy considered the items, the reference totals, the delivered tasks
// kept in step and what the metering sources spent.
//
// The JSON forms here are the documents those commands print: members in
// declaration order, optional members left out rather than written as null
// (except where a member says it is always written), an outcome's action
// written inline (internally tagged by `action`). What the sources spent,
// and how it is measured (`read_meterings`, `spent_between`), is in
// spent.hpp, included here.
//
// Who fills what: the copy driver builds the report and its totals; the
// write phase answers the outcomes of the items it writes; the link pass
// sets each landed outcome's `link`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/cache/report.hpp"
#include "veltrax-core/config/routes.hpp"
#include "veltrax-core/engine/copy/records.hpp"
#include "veltrax-core/engine/copy/spent.hpp"
#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/failure.hpp"
#include "veltrax-core/global_id.hpp"

namespace veltrax::core {

// Which rule found the counterpart of an item that was updated or found
// unchanged, in the order the rules are tried.
enum class CopyVia { link, origin, scan, match };
inline constexpr std::array<std::string_view, 4> kCopyViaWords{"link", "origin", "scan", "match"};
std::string_view word(CopyVia via);

// What a created item reports as its `via` (the word `created`): a type of
// its own, so a created item cannot name a rule and an updated one cannot
// say none was found.
struct NoCounterpart {
  friend bool operator==(const NoCounterpart&, const NoCounterpart&) = default;
};

// What the copy did to the `veltrax.copies` entry the copied item holds for
// the destination.
enum class CopyLink {
  // Written: the item held none for this destination, or one naming
  // another item.
  recorded,
  // Nothing written: it already named this item, or the item was found by
  // its own origin.
  unchanged,
  // The item's source cannot hold it (no write side, or it refused or
  // ignored the write), or the write check did not pass it.
  unrecorded,
  // `--no-link`.
  skipped,
};
inline constexpr std::array<std::string_view, 4> kCopyLinkWords{"recorded", "unchanged",
                                                                "unrecorded", "skipped"};
std::string_view word(CopyLink link);

// The comment counts are the comment synchronisation's own `CommentCounts`
// (helpers.hpp): every figure counts comments of the source.

struct CopyAction {
  struct Created {
    // Where it was created; none for a dry run that would create it.
    std::optional<GlobalId> destination = std::nullopt;
    NoCounterpart via = {};
    std::optional<CopyLink> link = std::nullopt;
    std::optional<CommentCounts> comments = std::nullopt;
    friend bool operator==(const Created&, const Created&) = default;
  };
  // The counterpart now reads as the source does.
  struct Updated {
    GlobalId destination;
    CopyVia via = CopyVia::link;
    std::optional<CopyLink> link = std::nullopt;
    std::optional<CommentCounts> comments = std::nullopt;
    friend bool operator==(const Updated&, const Updated&) = default;
  };
  // The counterpart already read that way; nothing of the item was written
  // (its copy record may have been brought up to date).
  struct Unchanged {
    GlobalId destination;
    CopyVia via = CopyVia::link;
    std::optional<CopyLink> link = std::nullopt;
    // Decided from change tokens alone, without reading the item's body or
    // comments. Always written.
    bool skipped = false;
    std::optional<CommentCounts> comments = std::nullopt;
    friend bool operator==(const Unchanged&, const Unchanged&) = default;
  };
  // A counterpart the source no longer holds; left exactly as it was.
  struct Orphaned {
    GlobalId destination;
    friend bool operator==(const Orphaned&, const Orphaned&) = default;
  };
  // The item changed under both reads of it; nothing was written for it.
  struct Failed {
    Failure error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<Created, Updated, Unchanged, Orphaned, Failed> value;

  friend bool operator==(const CopyAction&, const CopyAction&) = default;
};

struct CopyOutcome {
  // The qualified id the item was read from.
  GlobalId source;
  CopyAction action;
  // Where a copy into a source declaring `routes` placed the item.
  std::optional<config::Placement> placed = std::nullopt;
  // The members of an expected write (a copy given `--expect`).
  std::optional<WriteResult> result = std::nullopt;
  std::optional<WriteFallback> fallback = std::nullopt;
  std::optional<Spent> spent = std::nullopt;

  friend bool operator==(const CopyOutcome&, const CopyOutcome&) = default;
};

struct CopyReport {
  std::vector<CopyOutcome> items;
  // Reference occurrences in the copied documents rewritten to the
  // destination's own location, left as they were, and of those left, left
  // for ambiguity (never more than `references_unresolved`). The unresolved
  // also count each copied item whose project has no copy at its
  // destination.
  std::uint64_t references_rewritten = 0;
  std::uint64_t references_unresolved = 0;
  std::uint64_t references_ambiguous = 0;
  // `delivers` entries rewritten to a destination id.
  std::uint64_t delivers_rewritten = 0;
  std::vector<Delivered> delivered;
  std::optional<Spent> spent = std::nullopt;
  // Copy records the link pass could not bring up to date (the copy stands;
  // the next copy of such an item compares it in full). Not part of the
  // JSON document: the verb names each on standard error.
  std::vector<std::string> unsettled_records = {};
  // Links the write check did not pass, so that none was written (the copy
  // stands; the next copy finds each item by its origin). Not part of the
  // JSON document: the verb names each on standard error.
  std::vector<std::string> unrecorded_links = {};
  // Why an item kept the project it was filed under rather than the one the
  // copy read, one line per item. Not part of the JSON document either.
  std::vector<std::string> kept_projects = {};

  friend bool operator==(const CopyReport&, const CopyReport&) = default;
};

// `via`'s word.
void write_json(platform::JsonWriter& w, CopyVia via);
// The word `created`.
void write_json(platform::JsonWriter& w, NoCounterpart via);
void write_json(platform::JsonWriter& w, CopyLink link);
// All four counts, always.
void write_json(platform::JsonWriter& w, const CommentCounts& counts);
// `action` and the variant's members, into the object the caller opened.
void write_action_members(platform::JsonWriter& w, const CopyAction& action);
// The same members as an object of their own (the in-memory value form).
void write_json(platform::JsonWriter& w, const CopyAction& action);
// `source`, the action's members, then `placed`, `result`, `fallback` and
// `spent`, each only when present.
void write_json(platform::JsonWriter& w, const CopyOutcome& outcome);
// `items` always; each count only when not 0; `delivered` only when not
// empty; `spent` only when present.
void write_json(platform::JsonWriter& w, const CopyReport& report);

// The action's word, taken from its JSON value: `created`, `updated`,
// `unchanged`, `orphaned` or `failed`. The text rendering of a report uses it.
std::string copy_action_word(const CopyAction& action);

// The published schemas of the copy report.
platform::json_schema::TypeDef copy_report_schema();
platform::json_schema::TypeDef copy_outcome_schema();
platform::json_schema::TypeDef copy_action_schema();
platform::json_schema::TypeDef copy_via_schema();
platform::json_schema::TypeDef no_counterpart_schema();
platform::json_schema::TypeDef copy_link_schema();

}  // namespace veltrax::core
