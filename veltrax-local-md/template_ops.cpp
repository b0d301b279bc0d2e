/*
 * Replaces an item's record and its assets in an order that lets a failed step be undone. Whole
 * writes pass through write_with_assets, which takes the actual item write as a callback;
 * regenerations pass through regenerate_held_file, which builds the new text in memory and reads
 * it back as an item before replacing the file. Where assets join a record that already exists,
 * the steps are: check the assets, keep the prior bytes and assets, store the new assets, write
 * the record, then bring its asset set in line. The helpers share no state beyond the source, the
 * prior record and the checked assets handed to them.
 */
#include "veltrax-local-md/template_ops.hpp"

#include <cerrno>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/quoted.hpp"
#include "veltrax-local-md/answers.hpp"
#include "veltrax-local-md/assets.hpp"
#include "veltrax-local-md/comments.hpp"
#include "veltrax-local-md/editors.hpp"
#include "veltrax-local-md/file_calls.hpp"
#include "veltrax-local-md/files.hpp"
#include "veltrax-local-md/item_file.hpp"
#include "veltrax-local-md/layout.hpp"
#include "veltrax-local-md/refusals.hpp"
#include "veltrax-local-md/source.hpp"
#include "veltrax-local-md/update.hpp"
#include "veltrax-local-md/write.hpp"

namespace veltrax::local_md {

namespace fs = std::filesystem;

namespace {

using api::SourceError;
using api::SourceResult;

// Used both to edit the front matter and to build the item the result is compared with; the two
// must name the same key, or the read-back comparison would refuse the regeneration.
constexpr std::string_view kProvenanceKey = "veltrax.template";

// What a record held before a write that carries assets.
struct PriorRecord {
  // The whole file text, front matter included, so that putting it back needs no rendering.
  std::string bytes;
  std::vector<AssetBytes> assets;
};

// The record the write's target names, when this source holds it.
SourceResult<std::optional<fs::path>> target_record(const LocalMdSource& source, ItemKind kind,
                                                    const std::optional<api::NativeId>& target) {
  // An empty answer covers both a write without a target and a target no file holds; callers that
  // must tell them apart look at the target itself.
  if (!target) return std::nullopt;
  return locate_item_file(source.root(), kind, *target);
}

// Answers no value exactly when there is no record. The rollback relies on this: an empty prior
// means that the item was created by this write and may be removed.
SourceResult<std::optional<PriorRecord>> read_prior_record(const LocalMdSource& source,
                                                           const std::optional<fs::path>& record) {
  if (!record) return std::nullopt;
  auto bytes = read_item_text(*record);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Read together with the text, before the first store, since afterwards the former assets may
  // already be overwritten.
  auto assets = read_record_assets(source.root(), *record);
  if (!assets) return std::unexpected(std::move(assets.error()));
  return std::optional(PriorRecord{std::move(*bytes), std::move(*assets)});
}

// Puts the record's assets back after the record could not be written.
void put_back_assets(const LocalMdSource& source, const fs::path& record,
                     const PriorRecord& prior) {
  (void)write_record_assets(source.root(), record, prior.assets);
}

// Stores the write's new and changed assets beside the record before the
// record that names them is written, so that a crash in between leaves at
// most assets no content names yet. On failure puts the record's assets back
// as `prior` holds them and answers the failure.
SourceResult<void> store_assets_first(const LocalMdSource& source, const fs::path& record,
                                      const CheckedAssets& checked, const PriorRecord& prior) {
  auto stored = store_record_assets(source.root(), record, checked);
  // A failed store may have written some assets already, so the former set is written back even
  // though the record itself has not been touched.
  if (!stored) put_back_assets(source, record, prior);
  return stored;
}

// Brings the written record's assets in line with `checked`, removing those
// it no longer holds; on failure puts the record back as `prior` says and
// answers the failure.
SourceResult<void> write_assets_with_rollback(const LocalMdSource& source, ItemKind kind,
                                              const api::NativeId& id, const CheckedAssets& checked,
                                              const std::optional<PriorRecord>& prior) {
  const fs::path& root = source.root();
  // The path is looked up again from the id, because for a created item the id is known only once
  // the item write has answered it.
  auto record = locate_existing_item(root, kind, id);
  if (!record) return std::unexpected(std::move(record.error()));
  auto written = write_record_assets(root, *record, checked);
  if (written) return {};
  // Failures of the putting back are ignored: the asset failure is the answer.
  if (!prior) {
    (void)remove_item_file(*record);
    (void)write_record_assets(root, *record, {});
  } else {
    // The bytes this write read as the record's own: no identity to match.
    (void)replace_or_create_file(*record, prior->bytes);
    (void)write_record_assets(root, *record, prior->assets);
  }
  // Still the error of the first asset write; the results of the undoing steps above are
  // discarded.
  return written;
}

// `write_item` receives the checked assets when it must store them itself, and null when this
// function stores them around the call. It answers the id under which the item was written.
template <class Write>
SourceResult<api::AssetsWritten> write_with_assets(
    const LocalMdSource& source, ItemKind kind, const Write& write, const api::AssetWrite& assets,
    const std::function<SourceResult<api::NativeId>(const CheckedAssets*)>& write_item) {
  auto existing = target_record(source, kind, write.target);
  if (!existing) return std::unexpected(std::move(existing.error()));
  auto checked = check_write_assets_local_md(source.root(), *existing, assets.assets);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Only a write without a target and with at least one asset goes this way. A create without
  // assets takes the longer path below with an empty prior, and so does a write whose target no
  // file holds.
  if (!write.target && !checked->empty()) {
    // A create stores its assets before the file that names them.
    auto id = write_item(&*checked);
    if (!id) return std::unexpected(std::move(id.error()));
    return api::AssetsWritten{std::move(*id), write.item.content};
  }
  // Has to come before store_assets_first, which changes the assets this reads.
  auto prior = read_prior_record(source, *existing);
  if (!prior) return std::unexpected(std::move(prior.error()));
  // The prior holds a value whenever the record does, so dereferencing both under this one test is
  // sound.
  if (*existing) {
    if (auto stored = store_assets_first(source, **existing, *checked, **prior); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
  }
  auto id = write_item(nullptr);
  if (!id) {
    // Only the assets are put back here, as the item write answered an error rather than an id.
    // Without a former record nothing was stored beforehand and there is nothing to undo.
    if (*existing) put_back_assets(source, **existing, **prior);
    return std::unexpected(std::move(id.error()));
  }
  // The earlier store put the new and changed assets in place; this step also removes those no
  // longer held. It waits until the record is written, so that the old content does not lose
  // assets it still names.
  if (auto written = write_assets_with_rollback(source, kind, *id, *checked, *prior); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return api::AssetsWritten{std::move(*id), write.item.content};
}

// An item file read as its kind: the item, and for a task the title and
// content it compares by.
struct RegeneratedItem {
  // The alternative held follows the kind given to read_as_kind, so its index tells the kind when
  // two items are compared.
  std::variant<api::Task, api::Project, api::Document> item;

  const std::string& title() const {
    return std::visit([](const auto& held) -> const std::string& { return held.title; }, item);
  }
};

// Takes the text as an argument instead of reading the path, so the same parser serves both the
// file as it stands and a rendering not yet written.
FileResult<RegeneratedItem> read_as_kind(const LocalMdSource& source, ItemKind kind,
                                         const fs::path& path, std::string_view text) {
  if (kind == ItemKind::document) {
    auto document = parse_document_file(source, path, text);
    if (!document) return std::unexpected(std::move(document.error()));
    return RegeneratedItem{std::move(*document)};
  }
  // Tasks and projects share one record parser, told apart by the flag; documents have their own.
  auto record = parse_task_file(source, kind == ItemKind::project, path, text);
  if (!record) return std::unexpected(std::move(record.error()));
  if (kind == ItemKind::project) return RegeneratedItem{project_from_record(std::move(*record))};
  return RegeneratedItem{task_from_record(std::move(*record))};
}

// The item as a regeneration means to leave it.
RegeneratedItem expected_after_regeneration(RegeneratedItem read,
                                            const api::Regeneration& regeneration) {
  // Starts from the item as it was read and changes two fields only. Title, status and the rest
  // keep their old values, so any drift in them shows up in the comparison.
  std::visit(
      [&](auto& held) {
        // Empty content becomes no content, the same rule regenerate_held_file applies when
        // rendering; otherwise an item emptied by a regeneration would not compare equal.
        held.content =
            regeneration.content.empty() ? std::nullopt : std::optional(regeneration.content);
        held.metadata.insert_or_assign(std::string(kProvenanceKey), regeneration.provenance);
      },
      read.item);
  return read;
}

// The index test comes first because std::get throws when the other side holds a different
// alternative.
bool same_regenerated(const RegeneratedItem& a, const RegeneratedItem& b) {
  if (a.item.index() != b.item.index()) return false;
  if (const auto* task = std::get_if<api::Task>(&a.item)) {
    return same_task_but_version(*task, std::get<api::Task>(b.item));
  }
  if (const auto* project = std::get_if<api::Project>(&a.item)) {
    return same_project(*project, std::get<api::Project>(b.item));
  }
  return same_document(std::get<api::Document>(a.item), std::get<api::Document>(b.item));
}

// Regenerates the item file at `path`, whose lock the caller holds.
SourceResult<void> regenerate_held_file(const LocalMdSource& source, ItemKind kind,
                                        const fs::path& path,
                                        const api::Regeneration& regeneration) {
  // The text and the identity come from one read; the identity is handed to the replacement at the
  // end, which ties the write to the file read here.
  auto file = read_item_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string& old_text = file->text;
  auto read = read_as_kind(source, kind, path, old_text);
  if (!read) return std::unexpected(std::move(read.error()));

  auto edited = edit_metadata_block(old_text, kProvenanceKey, regeneration.provenance);
  if (!edited) {
    return refused(fmt::format(
        "{}: cannot set the metadata key `{}` without changing anything else: {}; next: {}",
        path.string(), kProvenanceKey, edited.error().message, edited.error().next));
  }
  // Searched in the edited text, not the old one: setting the provenance can change the length of
  // the front matter, and an offset from before would cut in the wrong place.
  const auto span = find_front_matter(*edited);
  if (!span) {
    return malformed(fmt::format("{}: expected YAML front matter delimited by ---", path.string()));
  }
  const std::string_view kept_front = std::string_view(*edited).substr(0, span->body);
  std::optional<std::string_view> comments;
  // The section's start is counted from the body, not from the file. Projects and documents have
  // no comments section, so whatever follows their front matter is replaced.
  if (kind == ItemKind::task) {
    const std::string_view rest = std::string_view(*edited).substr(span->body);
    if (const auto start = comments_section_start(rest)) comments = rest.substr(*start);
  }

  auto block = render_template_answers(regeneration.answers);
  if (!block) return std::unexpected(std::move(block.error()));
  const std::optional<std::string> content =
      regeneration.content.empty() ? std::nullopt : std::optional(regeneration.content);
  // The answers block comes straight after the content and before the comments, as it is only
  // recognised at the end of a body. A task thus reads: front matter, content, block, an empty
  // line, comments.
  std::string text = fmt::format("{}{}{}", kept_front, render_body(content, true), *block);
  if (comments) text += fmt::format("\n{}", *comments);

  // Compares what the new text reads as with what was meant. For an item without a `title:` whose
  // content heading goes from "Plan" to "Plan v2", the expected title is still "Plan" but the text
  // reads back as "Plan v2", so it is refused.
  const RegeneratedItem expected = expected_after_regeneration(std::move(*read), regeneration);
  auto regenerated = read_as_kind(source, kind, path, text);
  if (!regenerated) {
    return refused(
        fmt::format("{}: the rendering would leave a file this source cannot read: {}; "
                    "next: {}",
                    path.string(), regenerated.error().display(), kBlockEditNextStep));
  }
  if (!same_regenerated(*regenerated, expected)) {
    const std::string reason =
        regenerated->title() != expected.title()
            ? fmt::format(
                  "this {} has no `title:` in its front matter, so it is titled {} by its "
                  "content, and this content would title it {}",
                  kind_word(kind), platform::quoted_form(expected.title()),
                  platform::quoted_form(regenerated->title()))
            : std::string(
                  "the file would read back as more than its content, its provenance and "
                  "its answers changed");
    return refused(fmt::format(
        "{}: cannot represent the field `content`: {}; next: give the {} a `title:` in its front "
        "matter, or change how the content ends",
        path.string(), reason, kind_word(kind)));
  }
  if (auto checked = check_read_back(source, kind, path, text, content, {}, regeneration.answers);
      !checked) {
    return checked;
  }
  // Every refusal lies above this point, so a refused regeneration leaves the file as it was.
  if (text == old_text) return {};
  return replace_or_create_file(path, text, file->identity);
}

}  // namespace

// Takes the lock itself, so a caller already holding it must use regenerate_held_file instead.
SourceResult<bool> regenerate_in_place_local_md(const LocalMdSource& source, ItemKind kind,
                                                const api::NativeId& id,
                                                const api::Regeneration& regeneration) {
  auto path = locate_item_file(source.root(), kind, id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) return false;
  // One writer of this file at a time, from its read to its replacement.
  auto lock = lock_item_file(**path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto done = regenerate_held_file(source, kind, **path, regeneration); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return true;
}

// The assets are checked before the missing item is answered, so bad assets give their error even
// when no file holds the item.
SourceResult<std::optional<api::AssetsWritten>> regenerate_with_assets_local_md(
    const LocalMdSource& source, ItemKind kind, const api::NativeId& id,
    const api::Regeneration& regeneration, const api::AssetWrite& assets) {
  auto existing = locate_item_file(source.root(), kind, id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  auto checked = check_write_assets_local_md(source.root(), *existing, assets.assets);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (!*existing) return std::nullopt;
  // Held across the putting back too, so no other writer of this process
  // lands between the regeneration and its undoing.
  auto lock = lock_item_file(**existing);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto prior = read_prior_record(source, *existing);
  if (!prior) return std::unexpected(std::move(prior.error()));
  if (auto stored = store_assets_first(source, **existing, *checked, **prior); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // A regeneration that changes no text also succeeds here, and the assets are still brought in
  // line below.
  if (auto done = regenerate_held_file(source, kind, **existing, regeneration); !done) {
    put_back_assets(source, **existing, **prior);
    return std::unexpected(std::move(done.error()));
  }
  if (auto written = write_assets_with_rollback(source, kind, id, *checked, *prior); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::optional(api::AssetsWritten{
      id, regeneration.content.empty() ? std::nullopt : std::optional(regeneration.content)});
}

// The callback runs before this function returns, so capturing the arguments by reference is
// enough.
SourceResult<api::AssetsWritten> write_task_with_assets_local_md(
    const LocalMdSource& source, const api::TaskWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>& answers) {
  return write_with_assets(source, ItemKind::task, write, assets, [&](const CheckedAssets* fresh) {
    return write_task_file(source, write, answers, fresh);
  });
}

SourceResult<api::AssetsWritten> write_document_with_assets_local_md(
    const LocalMdSource& source, const api::DocumentWrite& write, const api::AssetWrite& assets,
    const std::optional<api::TemplateAnswers>& answers) {
  return write_with_assets(
      source, ItemKind::document, write, assets, [&](const CheckedAssets* fresh) {
        return write_item_file(source, write.target, answers, item_view(write), fresh);
      });
}

}  // namespace veltrax::local_md
