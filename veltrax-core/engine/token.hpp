// Page tokens: the text a paged read prints when rows remain and takes back
// with `--page`. A token is the lower-case hex of the compact JSON of a
// `Resumption`: one state per unfinished stream, the stream owed the next
// turn, and the fingerprint of the read that wrote it, so that a token is
// only ever resumed by the same query over the same sources.
//
// A token is not a credential: its cursors come from the user and go back
// only to the source each state names, which treats them as untrusted.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-core/plan.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/page_token.hpp"

namespace veltrax::core {

// ---- Fingerprints ----------------------------------------------------------------

// 64-bit FNV-1a of the text's bytes as 16 lower-case hex digits.
std::string fnv1a_hex(std::string_view text);

// The verb words the fingerprint begins with.
inline constexpr std::string_view kTaskListVerb = "task-list";
inline constexpr std::string_view kProjectListVerb = "project-list";
inline constexpr std::string_view kDocumentListVerb = "document-list";
inline constexpr std::string_view kLabelListVerb = "label-list";
inline constexpr std::string_view kSearchVerb = "search";
inline constexpr std::string_view kDependenciesVerb = "dependencies";

// The canonical texts of the narrowings, as the fingerprint hashes them: a
// record as `Name { field: value, ... }`, a tuple in parentheses, a list in
// brackets, `None`/`Some(..)`, quoted escaped strings, enumerations by
// variant name (`TitleOrContent`, `InProgress`, `DependsOn`).
std::string canonical_text(const TaskNarrowing& narrowing, const std::vector<GlobalId>& members);
std::string canonical_text(const DocumentNarrowing& narrowing);
// The project list.
std::string canonical_text(const Filters& filters);
// The search.
std::string canonical_text(const api::TextQuery& text);
// A dependency read of one item.
std::string canonical_dependency_text(api::ItemKind kind, const api::NativeId& id,
                                      api::Direction direction);
// The label list: it narrows nothing.
inline constexpr std::string_view kNoNarrowingText = "()";

// `fnv1a_hex` of the verb, `|`, the selected names (quoted, in selection
// order, in brackets), `|` and the narrowing's canonical text.
std::string query_fingerprint(std::string_view verb, std::span<const std::string> sources,
                              std::string_view narrowing_text);

// ---- Writing and reading ---------------------------------------------------------

// The token resuming `streams` (never empty) with `owed` taking the first turn.
std::string encode_page_token(std::string_view fingerprint, const std::optional<api::Owed>& owed,
                              const std::vector<api::StreamState>& streams);

// The resumption a token holds, or a `malformed` error saying why the text
// is not a token this engine writes.
std::expected<api::Resumption, api::SourceError> decode_page_token(std::string_view text);

// ---- Checking a token against the read that resumes it ---------------------------

// What the check needs to know of one configured source: none when no source
// of that name is configured; otherwise its page size, or none when it could
// not be built.
struct ConfiguredPageSize {
  std::optional<std::uint32_t> page_size;
};
using PageSizeLookup = std::function<std::optional<ConfiguredPageSize>(std::string_view source)>;

// Nothing without a token; the validated resumption; or the reason the token
// does not resume this read (the first line of the engine's refusal).
std::expected<std::optional<api::Resumption>, std::string> check_page_token(
    const std::optional<std::string>& token, std::span<const api::StreamKind> kinds,
    std::string_view fingerprint, const PageSizeLookup& lookup);

// `check_page_token` against the engine's configured sources, a refusal
// being the engine's `BadPageToken`. `kinds` are the streams this read walks.
std::expected<std::optional<api::Resumption>, EngineError> validate_page_token(
    const Engine& engine, const std::optional<std::string>& token,
    std::span<const api::StreamKind> kinds, std::string_view fingerprint);

}  // namespace veltrax::core
