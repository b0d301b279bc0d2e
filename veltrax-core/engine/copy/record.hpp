// The reserved metadata a copy keeps on both sides, so that the next copy of
// an item finds the same counterpart and can tell from change tokens alone
// whether the destination still reads as the last copy left it:
//
// - on a source item, the copy link `veltrax.copies`: a JSON object from
//   each destination source's name to the qualified id of the item the copy
//   wrote there;
// - on a destination item, `veltrax.origin`: the qualified id it was copied
//   from (a JSON string);
// - on a destination task, the copy record: `veltrax.copied_version` (the
//   source task's change token), `veltrax.copied_with_comments` (`true`,
//   only for a copy that carried comments) and
//   `veltrax.copied_destination_version` (the contract digest of the task
//   as written).
//
// The composition of a destination item's metadata decides, for each
// reserved key, whether the destination keeps its own value, takes the
// source's, or loses it (`destination_metadata`). The contract digest is
// the SHA-256 of the canonical JSON of what a task says; comparing it with
// the stored one tells whether anything changed the task since.
//
// Values of the wrong shape are no errors when read: a lookup reads them as
// no link or no origin, and a record of the wrong shape never matches.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

inline constexpr std::string_view kCopiesKey = "veltrax.copies";
inline constexpr std::string_view kOriginKey = "veltrax.origin";
inline constexpr std::string_view kCopiedVersionKey = "veltrax.copied_version";
inline constexpr std::string_view kCopiedWithCommentsKey = "veltrax.copied_with_comments";
inline constexpr std::string_view kCopiedDestinationVersionKey =
    "veltrax.copied_destination_version";

// ---- Origin and destination metadata --------------------------------------------

// What a composed destination item holds under `veltrax.origin`.
struct OriginEntry {
  // Nothing at all.
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  // The copied item's own id.
  struct Record {
    GlobalId id;
    friend bool operator==(const Record&, const Record&) = default;
  };
  // The counterpart's own value, whatever JSON it holds.
  struct Keep {
    nlohmann::json value;
    friend bool operator==(const Keep& a, const Keep& b);
  };

  std::variant<None, Record, Keep> value;

  friend bool operator==(const OriginEntry&, const OriginEntry&) = default;
};

// The first rule that applies: a counterpart found by the item's own origin
// (a copy-back) keeps its own origin value, or none; an item of a private
// source written where the destination is not declared private records
// none (`private_into_public`); otherwise the item's own id.
OriginEntry origin_entry(const GlobalId& item, bool found_by_origin, bool private_into_public,
                         const api::Metadata* counterpart);

// The metadata a composed destination item carries: the counterpart's
// (none when the item is created) without its `veltrax.template` and
// `veltrax.item_kind`, then every entry of the source item over it; the
// mirrors of fields (`veltrax.repositories`, `veltrax.depends_on`,
// `veltrax.delivers`, `veltrax.delivered_by`) never carried; the
// destination's own `veltrax.copies`, `veltrax.members`,
// `veltrax.member_of`, `veltrax.assets` and copy record kept as they were
// (the source's values of these never reach the destination); then the
// origin as `origin` says. A task then gets its copy record set.
api::Metadata destination_metadata(const api::Metadata& source, const OriginEntry& origin,
                                   const api::Metadata* counterpart);

// ---- The copy record and the contract digest ------------------------------------------

// The comment in the form the digest holds it: a copy as {"origin": [task,
// comment id], "body"}, one written at the destination as {"id", "body"}.
nlohmann::json comment_digest_value(const api::Comment& comment);

// The `sha256:` digest of the canonical JSON of what the task says: title,
// content (none when empty, as a destination may read an empty body back),
// status, priority, labels (in order), project, metadata without the copy
// record and the mirrors of fields, repositories, classification,
// `delivers` qualified with `destination` (entries that are no qualified id
// left out), the edges
// written with it as sorted [target, item kind, dependency kind] triples,
// and, only when `comments` is given, the destination's comments (in
// `comment_digest_value` form) sorted. Edges and comments sort by their
// compact JSON text, so their order never matters; labels keep theirs.
std::string contract_digest(const api::Task& task, const std::vector<api::DependencyEdge>& edges,
                            const std::vector<nlohmann::json>* comments,
                            std::string_view destination);

// The copy record of one composed destination task.
struct CopyRecord {
  // `contract_digest` of the task as written.
  std::string digest;
  // The source task's change token as read for this copy; none for a task
  // without one (and never for a project or a document).
  std::optional<std::string> source_version;
  // The copy carried comments.
  bool with_comments = false;

  friend bool operator==(const CopyRecord&, const CopyRecord&) = default;
};

// The record of `composed` written with `edges` into `destination`.
// `comments` is given exactly when the copy carries comments: the
// destination task's comments as this copy leaves them (the comment
// synchronisation's preview).
CopyRecord copy_record_of(std::optional<std::string> source_version, const api::Task& composed,
                          const std::vector<api::DependencyEdge>& edges,
                          const std::vector<nlohmann::json>* comments,
                          std::string_view destination);

// Replaces the three copy-record keys of `metadata` by `record`:
// `veltrax.copied_version` when there is a source version,
// `veltrax.copied_with_comments` (`true`) when the copy carried comments,
// `veltrax.copied_destination_version` always.
void set_copy_record(const CopyRecord& record, api::Metadata& metadata);

api::Metadata without_copy_record(api::Metadata metadata);

// The metadata without the mirrors of fields (`veltrax.repositories`,
// `veltrax.depends_on`, `veltrax.delivers`, `veltrax.delivered_by`): a
// source may leave a mirror beside the field it reads it into, and a
// composed item never carries one, so a copy compares and digests metadata
// without them; the fields themselves are compared as fields.
api::Metadata without_field_mirrors(api::Metadata metadata);

// Whether a counterpart task still reads as the last copy left it, decided
// from change tokens without reading the source item's body or comments:
// the source's current version is known and is the one the counterpart
// records, a copy with comments finds `veltrax.copied_with_comments` true,
// and the digest of the counterpart as read (with `edges`, and with
// `comments` exactly when the copy carries them; a copy with comments whose
// counterpart comments were not read never matches) is the one it records.
bool reads_as_copy_left(const std::optional<std::string>& source_version,
                        const api::Task& counterpart, const std::vector<api::DependencyEdge>& edges,
                        const std::optional<std::vector<api::Comment>>& comments,
                        bool with_comments, std::string_view destination);

// The copy-record keys, with their values, in which the record a
// counterpart task holds differs from `record`; empty when none differs,
// and when no write is worth making: only a copy with comments of a task
// with a version refreshes a record (the next such copy is then settled
// from change tokens), and only a record the counterpart already holds.
std::vector<std::pair<std::string, nlohmann::json>> record_refresh(
    const CopyRecord& record, const api::Metadata& counterpart);

// ---- The copy link --------------------------------------------------------------------

// The item's `veltrax.copies` as a link write starts from: an object's
// members exactly as they are, anything else an empty object.
nlohmann::json current_copy_links(const api::Metadata& metadata);

// Whether the item's link for `landed.source` already names `landed`.
bool links_to(const api::Metadata& metadata, const GlobalId& landed);

// The whole `veltrax.copies` value to write after the item landed as
// `landed`: the current links with the member for its source set to its id;
// none when the link already names it.
std::optional<nlohmann::json> copy_links_after_landing(const api::Metadata& metadata,
                                                       const GlobalId& landed);

// Passes a `veltrax.copies` value of the right shape (an object whose every
// member is a string naming a qualified id of the member's source), or
// gives the message refusing it. `key` is the key it is written under.
std::expected<void, std::string> check_copies_value(std::string_view key,
                                                    const nlohmann::json& value);

}  // namespace veltrax::core
