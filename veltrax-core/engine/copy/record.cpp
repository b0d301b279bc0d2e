/*
 * Composes the metadata of a copied item and fingerprints the copied task, so a later copy can
 * tell whether the destination was touched in between. origin_entry picks a variant that
 * destination_metadata applies last; copy_record_of then hashes the composed task, and
 * set_copy_record stamps the result into its metadata. On the next copy, reads_as_copy_left
 * recomputes the hash from the counterpart as read and compares it with the stored one. The
 * functions share no state beyond the key lists below, and the link helpers work on the source
 * item's side.
 */
#include "veltrax-core/engine/copy/record.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/json_value.hpp"
#include "platform/json_write.hpp"
#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/template/digest.hpp"
#include "veltrax-plugin-api/work_json.hpp"

namespace veltrax::core {

namespace {

// Written, stripped and compared as one set. contract_digest must leave these keys out, because
// the digest is stored in the same metadata it covers and could not match itself otherwise.
constexpr std::array<std::string_view, 3> kCopyRecordKeys{kCopiedVersionKey, kCopiedWithCommentsKey,
                                                          kCopiedDestinationVersionKey};

// The mirrors of fields, which a source may keep in metadata.
constexpr std::array<std::string_view, 4> kFieldMirrors{
    "veltrax.repositories", "veltrax.depends_on", "veltrax.delivers", "veltrax.delivered_by"};

// Keys the composition never carries from either side.
constexpr std::array<std::string_view, 5> kNeverCarried{
    kFieldMirrors[0], kFieldMirrors[1], kFieldMirrors[2], kFieldMirrors[3], kOriginKey};

// Keys that are the destination's own: the source's value never reaches it.
constexpr std::array<std::string_view, 7> kDestinationOwn{
    kCopiesKey,        "veltrax.members",      "veltrax.member_of",         "veltrax.assets",
    kCopiedVersionKey, kCopiedWithCommentsKey, kCopiedDestinationVersionKey};

// Erasing through the iterator makes an absent key a no-op, so callers strip keys without looking
// first.
void erase(api::Metadata& metadata, std::string_view key) {
  if (const auto found = metadata.find(key); found != metadata.end()) metadata.erase(found);
}

// The pointer refers into `metadata` and dangles once that entry is erased.
const nlohmann::json* value_at(const api::Metadata& metadata, std::string_view key) {
  const auto found = metadata.find(key);
  return found == metadata.end() ? nullptr : &found->second;
}

// The type test comes first because get<bool> throws on another type; the string "true" or the
// number 1 reads as false.
bool holds_true(const api::Metadata& metadata, std::string_view key) {
  const nlohmann::json* value = value_at(metadata, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

bool holds_string(const api::Metadata& metadata, std::string_view key, std::string_view text) {
  const nlohmann::json* value = value_at(metadata, key);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Sorted by the bytes of each element's compact JSON text.
nlohmann::json sorted_array(std::vector<nlohmann::json> values) {
  std::vector<std::pair<std::string, nlohmann::json>> keyed;
  keyed.reserve(values.size());
  // std::move is only a cast here: the value is moved when the pair is built, after to_compact has
  // already produced its text.
  for (auto& value : values) keyed.emplace_back(platform::to_compact(value), std::move(value));
  // The order is textual, not numeric: 10 sorts before 9. It only has to be the same on both sides
  // of a digest comparison.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  nlohmann::json array = nlohmann::json::array();
  for (auto& [text, value] : keyed) array.push_back(std::move(value));
  return array;
}

// A `veltrax.copies` member is valid when it holds a qualified id of the
// source it is named after.
bool valid_link(const std::string& destination, const nlohmann::json& value) {
  // Under the member name "b", an id whose source is "a" fails even though it parses.
  if (!value.is_string()) return false;
  const auto id = GlobalId::from_str(value.get_ref<const std::string&>());
  return id && id->source == destination;
}

}  // namespace

// The defaulted comparison of OriginEntry reaches this through its variant, so kept origins
// compare by json_equal.
bool operator==(const OriginEntry::Keep& a, const OriginEntry::Keep& b) {
  return platform::json_equal(a.value, b.value);
}

OriginEntry origin_entry(const GlobalId& item, bool found_by_origin, bool private_into_public,
                         const api::Metadata* counterpart) {
  // Tested before the privacy rule, so a copy-back keeps its origin whatever the classification.
  // If B was copied from A and is now copied back, recording B on A would leave the two naming
  // each other as origin.
  if (found_by_origin) {
    const nlohmann::json* own = counterpart ? value_at(*counterpart, kOriginKey) : nullptr;
    if (own == nullptr) return {OriginEntry::None{}};
    return {OriginEntry::Keep{*own}};
  }
  // Recording the id here would put the private item's id into the destination's metadata.
  if (private_into_public) return {OriginEntry::None{}};
  return {OriginEntry::Record{item}};
}

api::Metadata destination_metadata(const api::Metadata& source, const OriginEntry& origin,
                                   const api::Metadata* counterpart) {
  api::Metadata metadata = counterpart ? *counterpart : api::Metadata{};
  // Removed before the source is laid over, so these two survive only if the source item holds
  // them.
  erase(metadata, "veltrax.template");
  erase(metadata, "veltrax.item_kind");
  // Counterpart keys the source lacks stay: {x:1, y:2} overlaid with {y:3} gives {x:1, y:3}. A key
  // deleted at the source is therefore not deleted at the destination.
  for (const auto& [key, value] : source) metadata.insert_or_assign(key, value);
  // This also drops any origin from either side, so OriginEntry::None needs no branch below.
  for (std::string_view key : kNeverCarried) erase(metadata, key);
  for (std::string_view key : kDestinationOwn) {
    // The overlay may have replaced the destination's value, so it is erased and restored from
    // `counterpart`, not from `metadata`. For a new item nothing is restored.
    erase(metadata, key);
    if (counterpart == nullptr) continue;
    if (const nlohmann::json* own = value_at(*counterpart, key)) {
      metadata.insert_or_assign(std::string(key), *own);
    }
  }
  if (const auto* record = std::get_if<OriginEntry::Record>(&origin.value)) {
    metadata.insert_or_assign(std::string(kOriginKey), record->id.to_string());
  } else if (const auto* keep = std::get_if<OriginEntry::Keep>(&origin.value)) {
    metadata.insert_or_assign(std::string(kOriginKey), keep->value);
  }
  return metadata;
}

// A copied comment is hashed by its origin and body, so its digest does not depend on the id the
// destination gave it.
nlohmann::json comment_digest_value(const api::Comment& comment) {
  return comment.origin ? comment_origin_value(*comment.origin, comment.body)
                        : comment_id_value(comment);
}

// Any change to the members or their form changes the digest, so records already stored stop
// matching until those tasks are copied again.
std::string contract_digest(const api::Task& task, const std::vector<api::DependencyEdge>& edges,
                            const std::vector<nlohmann::json>* comments,
                            std::string_view destination) {
  nlohmann::json record = nlohmann::json::object();
  record["title"] = task.title;
  record["content"] = task.content && !task.content->empty() ? nlohmann::json(*task.content)
                                                             : nlohmann::json(nullptr);
  record["status"] = platform::to_value(task.status);
  record["priority"] = std::string(api::word(task.priority));
  record["labels"] = platform::to_value(task.labels);
  record["project"] = task.project ? nlohmann::json(*task.project) : nlohmann::json(nullptr);
  nlohmann::json metadata = nlohmann::json::object();
  // Only the copy record and the field mirrors are left out. The origin and the copy links stay
  // in, so a change to either on the destination changes the digest.
  for (const auto& [key, value] : without_field_mirrors(without_copy_record(task.metadata))) {
    metadata[key] = value;
  }
  record["metadata"] = std::move(metadata);
  // Repositories, and `delivers` below, are hashed in the order listed; reordering them changes
  // the digest, unlike edges and comments.
  nlohmann::json repositories = nlohmann::json::array();
  for (const auto& repository : task.repositories) repositories.push_back(repository.str());
  record["repositories"] = std::move(repositories);
  record["classification"] =
      task.classification == api::Classification::private_ ? "private" : "public";
  nlohmann::json delivers = nlohmann::json::array();
  for (const auto& entry : task.delivers) {
    // With destination "hub", a bare entry "42" becomes "hub:42", so the digest is the same
    // whether the entry is held bare or qualified.
    std::string qualified =
        entry.is_qualified() ? entry.str() : fmt::format("{}:{}", destination, entry.str());
    if (GlobalId::from_str(qualified)) delivers.push_back(std::move(qualified));
  }
  record["delivers"] = std::move(delivers);
  std::vector<nlohmann::json> edge_values;
  edge_values.reserve(edges.size());
  for (const auto& edge : edges) {
    edge_values.push_back(nlohmann::json::array(
        {edge.to.id(), std::string(api::word(edge.to.kind())), std::string(api::word(edge.kind))}));
  }
  record["edges"] = sorted_array(std::move(edge_values));
  // An empty list still writes "comments": [], which hashes differently from a null pointer, where
  // the member is absent.
  if (comments != nullptr) record["comments"] = sorted_array(*comments);

  std::string canonical;
  platform::write_canonical_json(record, canonical);
  return sha256_digest(canonical);
}

CopyRecord copy_record_of(std::optional<std::string> source_version, const api::Task& composed,
                          const std::vector<api::DependencyEdge>& edges,
                          const std::vector<nlohmann::json>* comments,
                          std::string_view destination) {
  // The flag comes from the same pointer the digest uses, so the two cannot disagree; an empty
  // list counts as carried comments.
  return CopyRecord{.digest = contract_digest(composed, edges, comments, destination),
                    .source_version = std::move(source_version),
                    .with_comments = comments != nullptr};
}

void set_copy_record(const CopyRecord& record, api::Metadata& metadata) {
  // Cleared first because the two optional keys are written conditionally: an earlier copy's
  // version or `true` flag would otherwise outlive a copy that has none.
  for (std::string_view key : kCopyRecordKeys) erase(metadata, key);
  if (record.source_version) {
    metadata.insert_or_assign(std::string(kCopiedVersionKey), *record.source_version);
  }
  if (record.with_comments) metadata.insert_or_assign(std::string(kCopiedWithCommentsKey), true);
  metadata.insert_or_assign(std::string(kCopiedDestinationVersionKey), record.digest);
}

api::Metadata without_copy_record(api::Metadata metadata) {
  for (std::string_view key : kCopyRecordKeys) erase(metadata, key);
  return metadata;
}

api::Metadata without_field_mirrors(api::Metadata metadata) {
  for (std::string_view key : kFieldMirrors) erase(metadata, key);
  return metadata;
}

// The cheap tests run first, so the hash is computed only when version and comment flag already
// match.
bool reads_as_copy_left(const std::optional<std::string>& source_version,
                        const api::Task& counterpart, const std::vector<api::DependencyEdge>& edges,
                        const std::optional<std::vector<api::Comment>>& comments,
                        bool with_comments, std::string_view destination) {
  std::optional<std::vector<nlohmann::json>> digest_comments;
  if (with_comments) {
    if (!comments) return false;
    digest_comments.emplace();
    for (const auto& comment : *comments) digest_comments->push_back(comment_digest_value(comment));
  }
  if (!source_version) return false;
  const api::Metadata& metadata = counterpart.metadata;
  if (!holds_string(metadata, kCopiedVersionKey, *source_version)) return false;
  // The flag is not tested for a copy without comments. A record left by a copy with comments then
  // fails on the digest, which covered a "comments" member this one lacks.
  if (with_comments && !holds_true(metadata, kCopiedWithCommentsKey)) return false;
  const std::string digest = contract_digest(
      counterpart, edges, digest_comments ? &*digest_comments : nullptr, destination);
  return holds_string(metadata, kCopiedDestinationVersionKey, digest);
}

std::vector<std::pair<std::string, nlohmann::json>> record_refresh(
    const CopyRecord& record, const api::Metadata& counterpart) {
  std::vector<std::pair<std::string, nlohmann::json>> keys;
  // Past this guard the wanted record has all three keys, so no key held by the counterpart can
  // need removing.
  if (!record.with_comments || !record.source_version ||
      value_at(counterpart, kCopiedDestinationVersionKey) == nullptr) {
    return keys;
  }
  api::Metadata wanted;
  set_copy_record(record, wanted);
  for (const std::string_view key : kCopyRecordKeys) {
    const nlohmann::json* held = value_at(counterpart, key);
    const nlohmann::json* want = value_at(wanted, key);
    // If only the source version moved, say from "v1" to "v2", just kCopiedVersionKey is returned.
    if (want != nullptr && (held == nullptr || !platform::json_equal(*held, *want))) {
      keys.emplace_back(std::string(key), *want);
    }
  }
  return keys;
}

nlohmann::json current_copy_links(const api::Metadata& metadata) {
  const nlohmann::json* links = value_at(metadata, kCopiesKey);
  // A malformed value reads as empty, so the next landing replaces it whole.
  if (links == nullptr || !links->is_object()) return nlohmann::json::object();
  return *links;
}

bool links_to(const api::Metadata& metadata, const GlobalId& landed) {
  const nlohmann::json links = current_copy_links(metadata);
  const auto member = links.find(landed.source);
  return member != links.end() && platform::json_equal(*member, nlohmann::json(landed.to_string()));
}

std::optional<nlohmann::json> copy_links_after_landing(const api::Metadata& metadata,
                                                       const GlobalId& landed) {
  // With {"a":"a:1"}, landing b:2 gives both members; landing b:2 again gives nullopt, and landing
  // b:3 replaces the "b" member.
  if (links_to(metadata, landed)) return std::nullopt;
  nlohmann::json links = current_copy_links(metadata);
  links[landed.source] = landed.to_string();
  return links;
}

std::expected<void, std::string> check_copies_value(std::string_view key,
                                                    const nlohmann::json& value) {
  if (!value.is_object()) {
    return std::unexpected(
        fmt::format("{} holds an object of destination source names to qualified ids, not {}", key,
                    platform::to_compact(value)));
  }
  // Every member is checked before refusing, so the message can give the count; an empty object
  // passes.
  std::size_t invalid = 0;
  for (const auto& [name, member] : value.items()) {
    if (!valid_link(name, member)) ++invalid;
  }
  if (invalid == 0) return {};
  return std::unexpected(
      fmt::format("{} holds an object of destination source names to qualified ids of that "
                  "source, and {} of its entries is not one: {}",
                  key, invalid, platform::to_compact(value)));
}

}  // namespace veltrax::core
