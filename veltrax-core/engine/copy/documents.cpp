/*
 * Replaces, in the bodies of copied documents, the quoted locations of items of the same project
 * with the locations of their counterparts at the destination. `rewrite_document_references`
 * gathers the items each body mentions, indexes the destination's items by the origin recorded in
 * their metadata, and lets `plan_rewrites` decide what becomes of each quoted text.
 * `rewrite_references` then produces the new body in one pass and counts the outcomes, which are
 * added to the context's totals. Finding a mention and replacing it both rest on
 * `reference_stands_at`, so the two agree on what counts as a quote.
 */
#include "veltrax-core/engine/copy/documents.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/unicode.hpp"
#include "veltrax-core/engine/copy/read.hpp"
#include "veltrax-core/engine/copy/record.hpp"
#include "veltrax-core/engine/copy/request.hpp"
#include "veltrax-core/engine/copy/resolve.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/template/digest.hpp"
#include "veltrax-core/template/provenance.hpp"

namespace veltrax::core {

namespace {

constexpr std::string_view kWalkingForReferences =
    "the destination was being walked for the records a document's references name";

// Decides which characters may flank a quoted location. A slash is not among them, so
// `old/docs/a.md` does not count as quoting `docs/a.md`, while `(docs/a.md)` does.
bool is_reference_boundary(char32_t c) {
  switch (c) {
    case U'`':
    case U'"':
    case U'\'':
    case U'(':
    case U')':
    case U'[':
    case U']':
    case U'{':
    case U'}':
    case U'<':
    case U'>':
    case U'|':
    case U',':
    case U';':
      return true;
    default:
      return platform::is_white_space(c);
  }
}

// The first byte of the character that ends right before `at`.
std::size_t previous_character(std::string_view text, std::size_t at) {
  // `at` must be above zero, or the subtraction would wrap around. From the last byte it steps
  // back over UTF-8 continuation bytes, looking at four bytes at most: in `é(` with `at` 2 it
  // starts at byte 1 and stops at byte 0.
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && at - start < 4) {
    --start;
  }
  return start;
}

// Both ends of the text count as boundaries. Elsewhere a continuation byte at `at` means the
// position lies inside a character.
bool on_character_boundary(std::string_view text, std::size_t at) {
  return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// One item a document may quote.
struct ReferenceTarget {
  GlobalId id;
  std::string location;
  // Set when the item is itself a copy. Its counterpart at the destination may record this older
  // id instead of `id`.
  std::optional<GlobalId> origin;
  api::RenderedItemKind kind = api::RenderedItemKind::task;
};

// A missing, non-string or unreadable origin gives none, so such an item is treated as having no
// origin instead of failing the copy.
std::optional<GlobalId> origin_named(const api::Metadata& metadata) {
  const auto found = metadata.find(kOriginKey);
  if (found == metadata.end() || !found->second.is_string()) return std::nullopt;
  auto id = GlobalId::from_str(found->second.get_ref<const std::string&>());
  if (!id) return std::nullopt;
  return std::move(*id);
}

// An empty location counts as none, since it can neither be looked for in a body nor take the
// place of a quoted text.
std::optional<std::string> location_text(const std::optional<api::Location>& location) {
  if (!location || location->text.empty()) return std::nullopt;
  return location->text;
}

template <class Item>
void add_target(std::vector<ReferenceTarget>& targets, GlobalId id, const Item& item,
                api::RenderedItemKind kind) {
  auto location = location_text(item.location);
  // An item without a location cannot be quoted by one, so it never becomes a target.
  if (!location) return;
  targets.push_back(
      ReferenceTarget{std::move(id), std::move(*location), origin_named(item.metadata), kind});
}

// A destination item whose origin names some item: its native id and
// location.
struct DestinationEntry {
  api::NativeId id;
  std::optional<std::string> location;
};

using OriginIndex =
    std::map<std::pair<api::RenderedItemKind, std::string>, std::vector<DestinationEntry>>;

template <class Row>
void index_origin(OriginIndex& index, api::RenderedItemKind kind, const Row& row) {
  auto origin = origin_named(row.metadata);
  if (!origin) return;
  // The kind is part of the key, so a task and a document with the same id text stay apart. Items
  // sharing an origin are all kept, because `plan_rewrites` needs to see that there is more than
  // one. One without a location is kept too and still counts towards that.
  index[{kind, origin->to_string()}].push_back(
      DestinationEntry{row.id, location_text(row.location)});
}

// Lists what a document of this project may quote: the project itself, its tasks and its
// documents, in that order. One failed read fails the whole list, because a partial list could
// hide that two items share a location.
std::expected<std::vector<ReferenceTarget>, EngineError> read_project_targets(
    const Engine& engine, const GlobalId& project) {
  auto handle = resolve_source_for_copy(engine, project.source);
  if (!handle) return std::unexpected(std::move(handle.error()));
  std::vector<ReferenceTarget> targets;
  auto found = handle->get().source->get_project(project.native);
  if (!found) return std::unexpected(copy_source_failure(project.source, std::move(found.error())));
  // A project the source does not find is no error here; its tasks and documents are still read.
  if (*found) add_target(targets, project, **found, api::RenderedItemKind::project);
  auto tasks = read_project_tasks_for_copy(engine, project, "for a copy");
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  for (const auto& task : *tasks) {
    add_target(targets, task.id, task.item, api::RenderedItemKind::task);
  }
  auto documents = read_project_documents_for_copy(engine, project);
  if (!documents) return std::unexpected(std::move(documents.error()));
  for (const auto& document : *documents) {
    add_target(targets, document.id, document.item, api::RenderedItemKind::document);
  }
  return targets;
}

// Runs one query over all its pages and files each row under its origin. The caller supplies the
// query, so the paging and the error handling are the same for the three kinds.
template <class Row, class Query>
std::expected<void, EngineError> walk_kind(const config::BuiltSource& destination,
                                           api::RenderedItemKind kind, OriginIndex& index,
                                           Query&& query) {
  api::TaskSource& source = *destination.source;
  const std::uint32_t limit = page_request_for(source, std::nullopt).limit;
  auto walked = walk_copy_pages<Row>(
      kWalkingForReferences, limit, std::nullopt,
      [&](const api::PageRequest& request) -> api::SourceResult<std::optional<api::Page<Row>>> {
        auto page = query(source, request);
        if (!page) return std::unexpected(std::move(page.error()));
        return std::move(*page);
      },
      [&](std::vector<Row>& rows) {
        for (const Row& row : rows) index_origin(index, kind, row);
        return true;
      });
  if (!walked) {
    return std::unexpected(copy_source_failure(destination.name, std::move(walked.error())));
  }
  return {};
}

std::expected<OriginIndex, EngineError> walk_destination(
    const Engine& engine, const std::string& name,
    const std::vector<api::RenderedItemKind>& kinds) {
  auto handle = resolve_destination_for_copy(engine, name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const config::BuiltSource& destination = handle->get();
  OriginIndex index;
  for (const api::RenderedItemKind kind : kinds) {
    // Each kind adds to the same index, and the first one that fails ends the walk, so an index is
    // handed out only when it covers all the kinds asked for.
    std::expected<void, EngineError> walked;
    switch (kind) {
      case api::RenderedItemKind::task:
        walked = walk_kind<api::Task>(destination, kind, index,
                                      [](api::TaskSource& source, const api::PageRequest& request) {
                                        return source.query_tasks(api::TaskQuery{}, request);
                                      });
        break;
      case api::RenderedItemKind::project:
        walked = walk_kind<api::Project>(
            destination, kind, index, [](api::TaskSource& source, const api::PageRequest& request) {
              return source.query_projects(api::ProjectQuery{}, request);
            });
        break;
      case api::RenderedItemKind::document:
        walked = walk_kind<api::Document>(
            destination, kind, index, [](api::TaskSource& source, const api::PageRequest& request) {
              return source.query_documents(api::DocumentQuery{}, request);
            });
        break;
    }
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  return index;
}

// Yields one rewrite for each distinct quoted text. A replacement is planned only when exactly one
// destination item matches and that item has a location.
std::vector<ReferenceRewrite> plan_rewrites(const std::vector<ReferenceTarget>& targets,
                                            const OriginIndex& index) {
  std::vector<ReferenceRewrite> rewrites;
  for (const ReferenceTarget& target : targets) {
    auto same = std::find_if(rewrites.begin(), rewrites.end(), [&](const ReferenceRewrite& r) {
      return r.quoted == target.location;
    });
    if (same != rewrites.end()) {
      // Two items of the project behind one quoted text cannot be told apart.
      same->decision = ReferenceRewrite::Decision::ambiguous;
      same->replacement.clear();
      continue;
    }
    // A counterpart may have been copied from this item or from the same original. For `src:t1`
    // with origin `old:t9`, destination items whose origin is either `src:t1` or `old:t9` are
    // taken.
    std::vector<std::string> lookups{target.id.to_string()};
    if (target.origin && target.origin->to_string() != lookups.front()) {
      lookups.push_back(target.origin->to_string());
    }
    std::vector<const DestinationEntry*> taken;
    for (const std::string& lookup : lookups) {
      const auto found = index.find({target.kind, lookup});
      if (found == index.end()) continue;
      for (const DestinationEntry& entry : found->second) {
        // An item that the walk handed over twice is counted once, so it does not become ambiguous
        // with itself.
        const bool seen = std::any_of(taken.begin(), taken.end(),
                                      [&](const DestinationEntry* t) { return t->id == entry.id; });
        if (!seen) taken.push_back(&entry);
      }
    }
    // Unresolved is the starting point, and it stands when nothing matched or when the only match
    // has no location.
    ReferenceRewrite rewrite{target.location, ReferenceRewrite::Decision::unresolved, {}};
    if (taken.size() > 1) {
      rewrite.decision = ReferenceRewrite::Decision::ambiguous;
    } else if (taken.size() == 1 && taken.front()->location) {
      rewrite.decision = ReferenceRewrite::Decision::replace;
      rewrite.replacement = *taken.front()->location;
    }
    rewrites.push_back(std::move(rewrite));
  }
  // Longest first, so a location that extends another is matched whole.
  std::stable_sort(rewrites.begin(), rewrites.end(),
                   [](const ReferenceRewrite& a, const ReferenceRewrite& b) {
                     // A '#' ends a match, so `docs/a.md` also stands where `docs/a.md#x` is
                     // quoted. Tried first, it would win there and the longer location would not
                     // be considered.
                     return a.quoted.size() > b.quoted.size();
                   });
  return rewrites;
}

// Carries the recorded digest over to the rewritten body, so that the rewrite does not look like a
// later edit. `before` has to be the body as it was, and `document.content` must already hold the
// new one.
void restamp_body_digest(api::Document& document, std::string_view before) {
  auto provenance = read_provenance(document.metadata);
  if (!provenance || !*provenance) return;
  // A body edited after it was rendered keeps the record of its rendering.
  if ((*provenance)->body_digest != sha256_digest(before)) return;
  TemplateProvenance restamped = **provenance;
  restamped.body_digest = sha256_digest(document.content.value_or(""));
  document.metadata.insert_or_assign(std::string(kTemplateMetadataKey), provenance_json(restamped));
}

}  // namespace

// Tells whether `quoted` stands at byte `at` as a whole reference and not as part of a longer word
// or path. In `see (docs/a.md#x)` it holds for `docs/a.md` at 5: the character before is '(' and
// the one at 14 is '#'.
bool reference_stands_at(std::string_view content, std::size_t at, std::string_view quoted) {
  // The range check must come before `substr`, which throws when `at` is past the end. An empty
  // text is refused because it would match everywhere.
  if (quoted.empty() || at > content.size() || !on_character_boundary(content, at)) return false;
  if (content.substr(at, quoted.size()) != quoted) return false;
  if (at > 0) {
    // The character before must decode as a whole and end exactly at `at`, so broken bytes in
    // front of the text do not count as a boundary.
    const auto before = platform::code_point_at(content, previous_character(content, at));
    if (!before.valid || before.end() != at || !is_reference_boundary(before.value)) return false;
  }
  const std::size_t end = at + quoted.size();
  if (end == content.size()) return true;
  // A '#' is accepted only after the text, which lets a link to a section match by its location
  // alone.
  if (content[end] == '#') return true;
  const auto after = platform::code_point_at(content, end);
  return after.valid && is_reference_boundary(after.value);
}

bool mentions_reference(std::string_view content, std::string_view quoted) {
  // The search resumes one byte further on, not after the whole text, so a rejected hit cannot
  // hide a valid one that overlaps it.
  for (std::size_t at = content.find(quoted); at != std::string_view::npos;
       at = content.find(quoted, at + 1)) {
    if (reference_stands_at(content, at, quoted)) return true;
  }
  return false;
}

// Builds the new body from left to right. Boundaries are checked against the original `content`,
// not against `out`, so an earlier replacement does not affect whether a later quote matches.
std::string rewrite_references(std::string_view content,
                               const std::vector<ReferenceRewrite>& rewrites,
                               ReferenceCounts& counts) {
  std::string out;
  out.reserve(content.size());
  std::size_t at = 0;
  while (at < content.size()) {
    const ReferenceRewrite* taken = nullptr;
    // The first match wins, so the list must come sorted as `plan_rewrites` leaves it, longest
    // text first.
    for (const ReferenceRewrite& rewrite : rewrites) {
      if (reference_stands_at(content, at, rewrite.quoted)) {
        taken = &rewrite;
        break;
      }
    }
    if (!taken) {
      // Moves on by a whole character, so a multi-byte one is copied in one piece.
      const std::size_t next = platform::code_point_at(content, at).end();
      out.append(content.substr(at, next - at));
      at = next;
      continue;
    }
    switch (taken->decision) {
      case ReferenceRewrite::Decision::replace:
        out += taken->replacement;
        ++counts.rewritten;
        break;
      case ReferenceRewrite::Decision::ambiguous:
        // An ambiguous quote is also counted as unresolved. One replaced, one ambiguous and one
        // unresolved quote give `rewritten` 1, `ambiguous` 1 and `unresolved` 2.
        ++counts.ambiguous;
        [[fallthrough]];
      case ReferenceRewrite::Decision::unresolved:
        out += taken->quoted;
        ++counts.unresolved;
        break;
    }
    // Skips the quoted text in `content`, so the replacement is not scanned again. With
    // `docs/a.md` matched at 5, reading goes on at 14 and a following `#x` is copied as it stands.
    at += taken->quoted.size();
  }
  return out;
}

std::expected<void, EngineError> rewrite_document_references(std::vector<PreparedItem>& items,
                                                             const Engine& engine,
                                                             CopyContext& context) {
  // Every read first: the targets of each document's project, then each
  // destination's origins; nothing is changed until all of them succeeded.
  std::map<std::string, std::vector<ReferenceTarget>> projects;
  // Runs parallel to `items`: `chosen[i]` holds the targets that the body of `items[i]` mentions
  // and stays empty for whatever needs no rewriting.
  std::vector<std::vector<ReferenceTarget>> chosen(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto* document = std::get_if<api::Document>(&items[i].item);
    if (!document || !document->content || document->content->empty() || !document->project) {
      continue;
    }
    // The document names its project by native id, which belongs to the source the document was
    // read from.
    const GlobalId project{items[i].id.source, *document->project};
    // Documents of one project share a single read of its targets.
    auto known = projects.find(project.to_string());
    if (known == projects.end()) {
      auto targets = read_project_targets(engine, project);
      if (!targets) return std::unexpected(std::move(targets.error()));
      known = projects.emplace(project.to_string(), std::move(*targets)).first;
    }
    for (const ReferenceTarget& target : known->second) {
      // A document quoting its own location is passed over, so that text stays unchanged and is
      // not counted.
      if (target.kind == api::RenderedItemKind::document && target.id == items[i].id) continue;
      if (mentions_reference(*document->content, target.location)) chosen[i].push_back(target);
    }
  }

  // Gathers for each destination only the kinds its documents mention. A destination is walked
  // once for all its documents, and not at all when none of them quotes anything.
  std::map<std::string, std::vector<api::RenderedItemKind>> kinds;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (chosen[i].empty()) continue;
    auto& wanted = kinds[items[i].destination];
    for (const ReferenceTarget& target : chosen[i]) {
      if (std::find(wanted.begin(), wanted.end(), target.kind) == wanted.end()) {
        wanted.push_back(target.kind);
      }
    }
  }
  std::map<std::string, OriginIndex> indexes;
  for (const auto& [destination, wanted] : kinds) {
    auto index = walk_destination(engine, destination, wanted);
    if (!index) return std::unexpected(std::move(index.error()));
    indexes.emplace(destination, std::move(*index));
  }

  for (std::size_t i = 0; i < items.size(); ++i) {
    if (chosen[i].empty()) continue;
    auto* document = std::get_if<api::Document>(&items[i].item);
    const auto index = indexes.find(items[i].destination);
    if (!document || !document->content || index == indexes.end()) continue;
    const auto rewrites = plan_rewrites(chosen[i], index->second);
    ReferenceCounts counts;
    // Taken as a copy because the next step overwrites the content, while the digest check still
    // needs the old body.
    const std::string before = *document->content;
    document->content = rewrite_references(before, rewrites, counts);
    // With no replacement the body comes out unchanged, so its recorded digest needs no update.
    if (counts.rewritten > 0) restamp_body_digest(*document, before);
    context.totals.references_rewritten += counts.rewritten;
    context.totals.references_unresolved += counts.unresolved;
    context.totals.references_ambiguous += counts.ambiguous;
  }
  return {};
}

}  // namespace veltrax::core
