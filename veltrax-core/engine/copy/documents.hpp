// Rewriting the references inside copied documents. A document often quotes
// where the other items of its project live (a task's page, a sibling
// document's file, the project's own page); copied unchanged, those quotes
// would still point into the source. Before a batch is written, each planned
// document's quotes of an item of its own project are replaced by the
// location of that item's counterpart at the document's destination (the
// destination item whose `veltrax.origin` names it). Every other text is
// left alone. A rendered document whose template provenance matched its body
// keeps it true to the rewritten body.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-core/engine/copy/prepare.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"

namespace veltrax::core {

struct Engine;
struct CopyContext;

// Whether `quoted` stands in `content` at byte `at`: on a character
// boundary, after the start or a boundary character, and followed by the
// end, a boundary character or "#". Boundaries are white space and
// `"'()[]{}<>|,;
bool reference_stands_at(std::string_view content, std::size_t at, std::string_view quoted);

// Whether `quoted` stands anywhere in `content`.
bool mentions_reference(std::string_view content, std::string_view quoted);

// One planned rewrite of a quoted location.
struct ReferenceRewrite {
  enum class Decision { replace, unresolved, ambiguous };
  std::string quoted;
  Decision decision = Decision::unresolved;
  // The counterpart's location, for `replace`.
  std::string replacement;

  friend bool operator==(const ReferenceRewrite&, const ReferenceRewrite&) = default;
};

struct ReferenceCounts {
  std::uint64_t rewritten = 0;
  std::uint64_t unresolved = 0;
  std::uint64_t ambiguous = 0;

  friend bool operator==(const ReferenceCounts&, const ReferenceCounts&) = default;
};

// `content` with each standing quote of `rewrites` (tried longest first, as
// sorted) replaced or left, counted into `counts`. A shorter quote inside a
// longer one already taken is not tried again.
std::string rewrite_references(std::string_view content,
                               const std::vector<ReferenceRewrite>& rewrites,
                               ReferenceCounts& counts);

// Rewrites the references of every planned document of `items` in place and
// adds the counts to the copy's totals. Every read comes before any change:
// on failure no item has been changed.
std::expected<void, EngineError> rewrite_document_references(std::vector<PreparedItem>& items,
                                                             const Engine& engine,
                                                             CopyContext& context);

}  // namespace veltrax::core
