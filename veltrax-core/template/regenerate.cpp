/*
 * Renders an item's content anew from its template and writes it back in place.
 * `prepare_regeneration` gathers the item, its provenance, assets, template chain and stored
 * answers. `render_over_stored_answers` lays the caller's answers over the stored ones and
 * renders, and `regenerate_in_place` compares the outcome with what is held and writes only on a
 * difference. `regenerate_item` runs these for a command, with prompting in between. The steps
 * share a `PreparedRegeneration`, whose `base` is filled only from stored answers that hash to the
 * recorded digest.
 */
#include "veltrax-core/template/regenerate.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "platform/yaml.hpp"
#include "veltrax-core/engine/boundary.hpp"
#include "veltrax-core/engine/copy/surface.hpp"
#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/template/commands.hpp"
#include "veltrax-core/template/digest.hpp"
#include "veltrax-core/template/file.hpp"
#include "veltrax-core/template/item_assets.hpp"

namespace veltrax::core {
namespace {

namespace ee = engine_error;
using Reason = StoredAnswersReason::Kind;

EngineError regeneration_source_failure(const std::string& source, api::SourceError error) {
  return ee::SourceFailed{source, std::move(error)};
}

// Whether the first line of `text` reads `---` (its line ending and
// trailing carriage returns aside).
bool opens_with_front_matter(std::string_view text) {
  const std::size_t end = text.find('\n');
  // Without a line ending `end` is `npos` and the whole text is the first line, so a text of just
  // `---` counts too.
  std::string_view first = text.substr(0, end);
  while (first.ends_with('\r')) first.remove_suffix(1);
  return first == "---";
}

// A recorded template file is read only when it is plainly a template: it
// declares itself one in a front matter, or it is, byte for byte, the
// one-file chain the item records it was rendered with. Only the front
// matter is read to decide; the body is never parsed before.
bool recorded_template_trusted(const std::string& path, std::string_view text,
                               const TemplateProvenance& provenance) {
  const std::string name = std::filesystem::path(path).filename().string();
  // An opening `---` is not enough: the front matter must also parse. Otherwise the file still has
  // the digest comparison below to pass.
  if (opens_with_front_matter(text) && parse_front_matter(name, text)) return true;
  // The hashed text is the file name, a zero byte, the file's text and another zero byte. It has
  // to stay in step with how the chain digest is formed, or files without front matter stop
  // matching. Since the name is part of it, a renamed file does not match even when its bytes are
  // unchanged.
  std::string hashed = name;
  hashed += '\0';
  hashed += text;
  hashed += '\0';
  return sha256_digest(hashed) == provenance.digest;
}

// The template a regeneration renders when none was named: the file the
// provenance records, over the `--search-path` directories.
std::expected<TemplateSelection, EngineError> recorded_selection(
    const PreparedRegeneration& item, const std::optional<std::string>& unreadable,
    const std::vector<std::string>& search_path) {
  const std::string id = item.id.to_string();
  // An entry that did not read and an entry that is absent both leave `provenance` empty. The
  // unreadable case therefore has to come first, or a damaged entry would be reported as no
  // template at all.
  if (unreadable) return std::unexpected(ee::MalformedProvenance{item.kind, id, *unreadable});
  if (!item.provenance) return std::unexpected(ee::NoTemplate{item.kind, id});
  const std::string& recorded = item.provenance->template_;
  std::error_code error;
  if (!std::filesystem::is_regular_file(recorded, error) || error) {
    return std::unexpected(ee::TemplateNotAFile{item.kind, id, recorded});
  }
  auto bytes = read_template_bytes(recorded);
  // A file too large to be a template is refused, naming the limit, when the
  // chain is loaded from it.
  if (!bytes && bytes.error().too_large) return TemplateFileSelection{recorded, search_path};
  // This covers a failed read and also an empty optional, which is what comes back when the file
  // went away after the check above.
  if (!bytes || !*bytes) return std::unexpected(ee::TemplateNotAFile{item.kind, id, recorded});
  if (!recorded_template_trusted(recorded, **bytes, *item.provenance)) {
    return std::unexpected(ee::TemplateNotTrusted{item.kind, id, recorded});
  }
  return TemplateFileSelection{recorded, search_path};
}

// The list is the return value, while a failure goes out through `failed`. An empty list therefore
// means nothing until the caller has looked at `failed`. For a project `failed` is left as it was
// handed in.
std::vector<api::Asset> held_assets_of(api::TaskSource& source, api::RenderedItemKind kind,
                                       const api::NativeId& native,
                                       api::SourceResult<std::vector<api::Asset>>& failed) {
  switch (kind) {
    case api::RenderedItemKind::task:
      failed = source.task_assets(native);
      break;
    case api::RenderedItemKind::document:
      failed = source.document_assets(native);
      break;
    case api::RenderedItemKind::project:
      return {};
  }
  if (!failed) return {};
  return *failed;
}

nlohmann::json answers_object(const std::map<std::string, nlohmann::json>& answers) {
  // Starting from an explicit object makes an empty set of answers `{}` and not null, which
  // matters when the result is compared with the stored object.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, value] : answers) object[name] = value;
  return object;
}

// The names the render refused as undeclared when every one of them is a
// stored answer that nothing handed over answers: those drop away.
std::optional<std::vector<std::string>> droppable_stored_answers(const TemplateError& error,
                                                                 const AnswerMap& base,
                                                                 const AnswerMap& handed) {
  const auto* unknown = error.get_if<template_error::UnknownAnswer>();
  if (!unknown) return std::nullopt;
  // The names are dropped all together or not at all. One name that is not a stored answer, or
  // that the caller handed over, leaves the whole refusal standing, so an answer given under a
  // wrong name is still reported.
  for (const std::string& name : unknown->names) {
    const auto stored = base.find(name);
    if (stored == base.end() || std::holds_alternative<Answer::Unset>(stored->second.value)) {
      return std::nullopt;
    }
    if (handed.contains(name)) return std::nullopt;
  }
  return unknown->names;
}

// The base with `handed` laid over it, and every stored answer for a
// variable the chain does not declare unset. `check` runs the chain's own
// answer check and reports what it refuses.
template <class Check>
auto without_undeclared_stored(const AnswerMap& base, const AnswerMap& handed, Check check)
    -> std::pair<AnswerMap, decltype(check(AnswerMap{}))> {
  AnswerMap merged = overlay_answers(base, handed);
  auto result = check(merged);
  // Each round unsets at least one more stored answer, so this ends.
  for (std::size_t round = 0; round <= base.size() && !result; ++round) {
    // Any other error, or a name that may not be dropped, ends the rounds, and the last result
    // goes back to the caller. With a and b stored and a chain declaring only a, the first check
    // refuses b, b is unset and the check runs again.
    const auto names = droppable_stored_answers(result.error(), base, handed);
    if (!names) break;
    for (const std::string& name : *names) insert_answer(merged, name, Answer::unset());
    result = check(merged);
  }
  return {std::move(merged), std::move(result)};
}

// Collects every text the write would put into the source, so that the guard judges the
// provenance, the answers and the assets as well as the body. Anything added to the write later
// has to be added here too, or it goes out unjudged.
PublicationSurface regeneration_surface(const std::string& body,
                                        const TemplateProvenance& provenance,
                                        const nlohmann::json& answers,
                                        const std::vector<api::AssetPayload>& assets) {
  PublicationSurface surface;
  surface.text.push_back(body);
  merge_surfaces(surface,
                 metadata_entry_surface(kTemplateMetadataKey, provenance_json(provenance)));
  add_value_strings(answers, surface);
  add_assets_to_surface(surface, assets);
  return surface;
}

bool assets_differ(const std::vector<api::AssetPayload>& final_assets,
                   const std::vector<api::Asset>& held) {
  // The counts have to be compared because the search below runs one way only: final assets {x}
  // against held {x, y} would otherwise pass as equal. The order of the two lists does not matter,
  // and an asset with the same name but another hash counts as different.
  if (final_assets.size() != held.size()) return true;
  return std::any_of(final_assets.begin(), final_assets.end(), [&](const api::AssetPayload& a) {
    return std::none_of(held.begin(), held.end(), [&](const api::Asset& h) {
      return h.name == a.name && h.sha256 == a.sha256;
    });
  });
}

}  // namespace

std::string no_stored_answers_reason(const StoredAnswersReason& reason) {
  // What `detail` holds depends on the kind: the source's name for `source_keeps_none`, the text
  // from `read_provenance` for `malformed_provenance`, which already opens with "its" and so can
  // start the sentence, and nothing for the other two.
  switch (reason.kind) {
    case Reason::no_provenance:
      return "it records no template provenance, so no stored answers are known to be its";
    case Reason::source_keeps_none:
      // Said of a source that keeps such a file, the general rule reads as
      // if it did not: what is missing is this item's own answers.
      return fmt::format(
                 "source {} holds no stored answers for it — only a source that keeps an authoring "
                 "file, such as local-md, stores them",
                 reason.detail) +
             (reason.keeps_answers
                  ? fmt::format("; source {} is one, and the file of this item holds no answers "
                                "block: it was written without a template, or the block was "
                                "taken out of it",
                                reason.detail)
                  : std::string());
    case Reason::answers_changed:
      return "the answers stored beside it do not hash to the answers_digest its provenance "
             "records, so they changed after it was rendered and are not trusted";
    case Reason::malformed_provenance:
      return fmt::format("{}, so nothing trusted says which stored answers are its", reason.detail);
  }
  return {};
}

void write_json(platform::JsonWriter& w, const Regenerated& report) {
  w.begin_object();
  w.member("id", report.id.to_string());
  w.member("digest", report.digest);
  w.member("body_digest", report.body_digest);
  w.member("changed", report.changed);
  w.member("body", report.body);
  w.end_object();
}

std::expected<std::pair<std::string, api::Metadata>, EngineError> read_item_body(
    const config::BuiltSource& source, api::RenderedItemKind kind, const api::NativeId& native) {
  api::TaskSource& s = *source.source;
  const auto fail = [&](api::SourceError error) {
    return std::unexpected(regeneration_source_failure(source.name, std::move(error)));
  };
  const auto absent = [&] {
    return std::unexpected(no_such_item_error(kind, source.name, native));
  };
  using Body = std::pair<std::string, api::Metadata>;
  switch (kind) {
    case api::RenderedItemKind::task: {
      auto task = s.get_task(native);
      // Each lookup answers in two layers: the outer result says whether the source could be
      // asked, the inner optional whether it holds the item. Only the second becomes the not-found
      // error of the item's kind.
      if (!task) return fail(std::move(task).error());
      if (!*task) return absent();
      // An item without content reads as empty text, so a rendering that comes out empty does not
      // count as a change to its body.
      return Body{(*task)->content.value_or(""), std::move((*task)->metadata)};
    }
    case api::RenderedItemKind::document: {
      auto document = s.get_document(native);
      if (!document) return fail(std::move(document).error());
      if (!*document) return absent();
      return Body{(*document)->content.value_or(""), std::move((*document)->metadata)};
    }
    case api::RenderedItemKind::project:
      break;
  }
  auto project = s.get_project(native);
  if (!project) return fail(std::move(project).error());
  if (!*project) return absent();
  return Body{(*project)->content.value_or(""), std::move((*project)->metadata)};
}

// Success with an empty optional means that no answers are stored for the item, which callers must
// keep apart from a source that failed.
api::SourceResult<std::optional<nlohmann::json>> read_stored_answers(api::TaskSource& source,
                                                                     api::RenderedItemKind kind,
                                                                     const api::NativeId& native) {
  switch (kind) {
    case api::RenderedItemKind::task:
      return source.task_answers(native);
    case api::RenderedItemKind::document:
      return source.document_answers(native);
    case api::RenderedItemKind::project:
      break;
  }
  return source.project_answers(native);
}

// The stored value is kept although it is not used for rendering, because `regenerate_in_place`
// still compares it with the new answers to see whether a write is due.
StoredAnswersStatus untrusted_stored_answers(std::optional<nlohmann::json> stored,
                                             StoredAnswersReason reason) {
  return StoredAnswersStatus{false, std::move(stored), std::move(reason)};
}

std::expected<PreparedRegeneration, EngineError> prepare_regeneration(
    const Engine& engine, api::RenderedItemKind kind, const GlobalId& id,
    const TemplateSelection& selection, const std::vector<std::string>& search_path,
    std::vector<api::AssetPayload> given_assets) {
  auto found = built_source_named(engine, id.source);
  if (!found) return std::unexpected(std::move(found).error());
  const config::BuiltSource& built = found->get();
  api::TaskSource& source = *built.source;
  if (kind == api::RenderedItemKind::document) {
    // Asked before the item is read, so a source without documents is reported as that and not as
    // a document that cannot be found.
    if (auto documents = check_has_documents(*found); !documents) {
      return std::unexpected(std::move(documents).error());
    }
  }

  PreparedRegeneration prepared;
  prepared.kind = kind;
  prepared.id = id;
  prepared.given_assets = std::move(given_assets);
  auto body = read_item_body(built, kind, id.native);
  if (!body) return std::unexpected(std::move(body).error());
  prepared.content = std::move(body->first);
  prepared.metadata = std::move(body->second);

  // A provenance entry that does not read is only noted here. When the caller names a template the
  // run can go on, and the stored answers are merely left unused; when none is named,
  // `recorded_selection` turns the note into an error.
  std::optional<std::string> unreadable;
  if (auto provenance = read_provenance(prepared.metadata)) {
    prepared.provenance = std::move(*provenance);
  } else {
    unreadable = std::move(provenance).error();
  }

  // Starts as a success with an empty list because `held_assets_of` does not set it for a project;
  // the test after the call would otherwise have nothing valid to look at.
  api::SourceResult<std::vector<api::Asset>> listed = std::vector<api::Asset>{};
  prepared.held_assets = held_assets_of(source, kind, id.native, listed);
  if (!listed) return std::unexpected(regeneration_source_failure(id.source, listed.error()));
  // Unlike the provenance, an upload record that does not read ends the preparation: the write
  // later hands this record to the source together with the final assets.
  auto record = api::asset_uploads_from_metadata(prepared.metadata);
  if (!record) {
    return std::unexpected(
        regeneration_source_failure(id.source, api::SourceError::malformed(record.error())));
  }
  prepared.assets_record = std::move(*record);

  TemplateSelection settled = selection;
  // `monostate` stands for no template named by the caller. Only then is the recorded file looked
  // up and put through the checks of `recorded_selection`; a selection the caller made goes
  // straight to loading.
  if (std::holds_alternative<std::monostate>(selection)) {
    auto recorded = recorded_selection(prepared, unreadable, search_path);
    if (!recorded) return std::unexpected(std::move(recorded).error());
    settled = std::move(*recorded);
  }
  if (const auto* file = std::get_if<TemplateFileSelection>(&settled)) {
    // The reference recorded for a file is absolute, so a later run started in another directory
    // still finds the same file.
    prepared.reference = template_reference(file->file);
  } else {
    prepared.reference = std::get<LoaderDocument>(settled).reference;
  }
  auto chain = load_selected_template(settled);
  if (!chain) return std::unexpected(ee::Template{std::move(chain).error()});
  prepared.chain = std::move(*chain);

  auto stored = read_stored_answers(source, kind, id.native);
  if (!stored) return std::unexpected(regeneration_source_failure(id.source, stored.error()));
  // The order of these cases matters. Once the first two are past, `provenance` is known to be
  // set, and the last branch can read its `answers_digest`; once the third is past, there is a
  // stored value to look into.
  if (unreadable) {
    prepared.stored = untrusted_stored_answers(
        std::move(*stored), {Reason::malformed_provenance, std::move(*unreadable)});
  } else if (!prepared.provenance) {
    prepared.stored = untrusted_stored_answers(std::move(*stored), {Reason::no_provenance, {}});
  } else if (!*stored) {
    prepared.stored = untrusted_stored_answers(
        std::nullopt, {Reason::source_keeps_none, id.source, source.regeneration_property()});
  } else {
    std::map<std::string, nlohmann::json> entries;
    if ((*stored)->is_object()) {
      for (const auto& [name, value] : (*stored)->items()) entries.emplace(name, value);
    }
    // The recorded digest covers the answers as they were resolved for the last rendering, so a
    // value edited since then gives another hash. The object test is repeated because anything
    // else leaves `entries` empty, and an empty map could still match the digest of a rendering
    // without answers.
    if ((*stored)->is_object() && answers_digest(entries) == prepared.provenance->answers_digest) {
      prepared.stored = StoredAnswersStatus{true, std::move(*stored), std::nullopt};
      for (const auto& [name, value] : entries) {
        // A null takes part in the hash above but is no answer: it stays out of the base, and the
        // variable is rendered as one without a stored answer.
        if (!value.is_null()) insert_answer(prepared.base, name, Answer::of_value(value));
      }
    } else {
      prepared.stored = untrusted_stored_answers(std::move(*stored), {Reason::answers_changed, {}});
    }
  }
  prepared.keeps_answers = source.regeneration_property();
  return prepared;
}

std::expected<RenderedTemplate, EngineError> render_over_stored_answers(
    const PreparedRegeneration& prepared, const AnswerMap& handed) {
  // The check handed over is the rendering itself, so the round that succeeds already yields the
  // finished body and no second rendering is needed.
  auto [merged, rendered] = without_undeclared_stored(
      prepared.base, handed,
      [&](const AnswerMap& answers) { return render_chain(prepared.chain, answers); });
  if (rendered) return std::move(*rendered);
  const TemplateError& error = rendered.error();
  if (const auto* missing = error.get_if<template_error::MissingRequired>()) {
    // The detail tells the user why the stored answers did not help. Reading `reason` relies on
    // `prepare_regeneration` giving one to every status that is not trusted; a new untrusted case
    // has to do the same.
    std::string detail =
        prepared.stored.trusted
            ? "the stored answers were used and do not answer them: an answer unset falls back to "
              "its default, and these have none"
            : "the stored answers were not used because " +
                  no_stored_answers_reason(*prepared.stored.reason);
    return std::unexpected(ee::MissingAnswers{prepared.id.to_string(), missing->names, detail});
  }
  return std::unexpected(ee::Template{error});
}

std::expected<Regenerated, EngineError> regenerate_in_place(const Engine& engine,
                                                            const PreparedRegeneration& prepared,
                                                            const AnswerMap& answers,
                                                            bool dry_run) {
  auto rendered = render_over_stored_answers(prepared, answers);
  if (!rendered) return std::unexpected(std::move(rendered).error());
  auto provenance = provenance_of_rendering(prepared.reference, rendered->body, rendered->digest,
                                            rendered->answers);
  if (!provenance) return std::unexpected(ee::Template{std::move(provenance).error()});

  auto found = built_source_named(engine, prepared.id.source);
  if (!found) return std::unexpected(std::move(found).error());
  api::TaskSource& source = *found->get().source;
  const std::string label = fmt::format("{} {}", api::word(prepared.kind), prepared.id.to_string());

  std::vector<api::AssetPayload> final_assets;
  // A project keeps the empty list, which equals the empty one `held_assets_of` returned for it,
  // so assets never make a project count as changed.
  if (prepared.kind != api::RenderedItemKind::project) {
    auto settled = settle_item_assets(*found, prepared.kind, prepared.id.native, label,
                                      rendered->body, prepared.given_assets, prepared.held_assets);
    if (!settled) return std::unexpected(std::move(settled).error());
    final_assets = std::move(*settled);
  }

  const nlohmann::json resolved = answers_object(rendered->answers);
  // A difference in provenance counts even when the body came out the same: a template whose text
  // changed without effect on the rendering still has a new chain digest to record.
  bool changed = rendered->body != prepared.content ||
                 assets_differ(final_assets, prepared.held_assets) || !prepared.provenance ||
                 *prepared.provenance != *provenance;
  if (!changed) {
    // With all else equal the answers decide. Stored ones that differ from the resolved ones call
    // for a write. Where none are stored, a write is due only if the source keeps answers, so an
    // item that lost its answers gets them back, while a source that keeps none is not rewritten
    // on every run.
    changed = prepared.stored.stored ? *prepared.stored.stored != resolved : prepared.keeps_answers;
  }

  Regenerated report{prepared.id, provenance->digest, provenance->body_digest, changed,
                     rendered->body};
  // The report is complete before anything is written, so a dry run returns the same one as a real
  // run. Leaving here also means that an unchanged item in a source that cannot be written is
  // reported and not refused.
  if (!changed || dry_run) return report;

  if (source.writes() == api::WriteSupport::unsupported) {
    return std::unexpected(
        ee::RenderNotWritable{prepared.id.source, prepared.kind, source_kind(*found)});
  }
  // The guard has to pass before the first write call, so that a refusal leaves the item as it
  // was.
  if (auto guarded = guard_public_write(
          engine, prepared.id.source, prepared.kind, prepared.id.native, prepared.id.to_string(),
          regeneration_surface(rendered->body, *provenance, resolved, final_assets));
      !guarded) {
    return std::unexpected(std::move(guarded).error());
  }

  const api::Regeneration regeneration{rendered->body, provenance_json(*provenance), resolved};
  const api::NativeId& native = prepared.id.native;
  // Held or recorded assets count here even when no final ones remain. The plain calls take no
  // asset list, so through them the source would not learn that the old assets are to go.
  const bool with_assets = !final_assets.empty() || !prepared.held_assets.empty() ||
                           (prepared.assets_record && !prepared.assets_record->empty());
  // The ways of writing say in different forms whether the item was there, some with a flag and
  // the asset ones with an optional. This brings them together for the single test below.
  bool found_item = false;
  if (prepared.kind == api::RenderedItemKind::project) {
    auto written = source.regenerate_project_in_place(native, regeneration);
    if (!written)
      return std::unexpected(regeneration_source_failure(prepared.id.source, written.error()));
    found_item = *written;
  } else if (with_assets) {
    const api::AssetWrite assets{final_assets, prepared.assets_record};
    auto written = prepared.kind == api::RenderedItemKind::task
                       ? source.regenerate_task_with_assets(native, regeneration, assets)
                       : source.regenerate_document_with_assets(native, regeneration, assets);
    if (!written)
      return std::unexpected(regeneration_source_failure(prepared.id.source, written.error()));
    found_item = written->has_value();
  } else {
    auto written = prepared.kind == api::RenderedItemKind::task
                       ? source.regenerate_task_in_place(native, regeneration)
                       : source.regenerate_document_in_place(native, regeneration);
    if (!written)
      return std::unexpected(regeneration_source_failure(prepared.id.source, written.error()));
    found_item = *written;
  }
  // A write can succeed as a call and still reach no item, for instance when it went away after it
  // was read. That is reported as a missing item and not as a regeneration.
  if (!found_item) {
    return std::unexpected(no_such_item_error(prepared.kind, prepared.id.source, native));
  }
  return report;
}

std::expected<Regenerated, TemplateOutcome> regenerate_item(const Engine& engine,
                                                            const RenderRequest& request,
                                                            const TemplateSelection& selection,
                                                            bool interactive,
                                                            platform::Terminal& terminal) {
  auto prepared = prepare_regeneration(engine, request.kind, request.id, selection,
                                       request.search_path, request.assets);
  if (!prepared) return std::unexpected(template_failure(prepared.error()));

  const auto& declared = prepared->chain.variables;
  // Needs the loaded chain, so it comes after the preparation, and it comes before any question is
  // asked. The message lists the declared names in chain order, as in "unset one of a, b".
  for (const std::string& name : request.unset) {
    const bool known = std::any_of(declared.begin(), declared.end(),
                                   [&](const TemplateVariable& v) { return v.name == name; });
    if (known) continue;
    std::string names;
    for (const TemplateVariable& variable : declared) {
      if (!names.empty()) names += ", ";
      names += variable.name;
    }
    return std::unexpected(TemplateRefusal{fmt::format(
        "--unset {}: the template declares no variable of that name, so there is no answer to "
        "drop\nnext: unset one of {}, or leave the flag out.",
        name, names)});
  }

  auto given = collect_given_answers(request.answers, request.vars);
  if (!given) return std::unexpected(std::move(given).error());
  AnswerMap handed = std::move(*given);
  // An unset travels in `handed` like an answer so that it lies over the stored one. Merely
  // leaving the name out would let the stored value through again.
  for (const std::string& name : request.unset) insert_answer(handed, name, Answer::unset());

  // Names not to be asked about: those in trusted stored answers and those unset on purpose. A
  // name stored as null is among them although `base` lacks it, so a variable that resolved to
  // nothing last time does not come up again.
  std::set<std::string> never_ask;
  if (prepared->stored.trusted && prepared->stored.stored) {
    for (const auto& [name, value] : prepared->stored.stored->items()) never_ask.insert(name);
  }
  never_ask.insert(request.unset.begin(), request.unset.end());

  // Stored answers the chain no longer declares drop away here as they do in
  // the render, so prompting does not refuse them.
  auto [merged, checked] = without_undeclared_stored(
      prepared->base, handed,
      [&](const AnswerMap& answers) { return unanswered_variables(prepared->chain, answers); });
  auto prompted = prompt_for_answers(interactive, terminal, prepared->chain, merged, never_ask);
  if (!prompted) return std::unexpected(std::move(prompted).error());
  for (const auto& [name, answer] : *prompted) {
    const auto before = merged.find(name);
    // Only what the prompt added or altered is passed on. Copying everything would make stored
    // answers look handed over, and `droppable_stored_answers` would then no longer drop those the
    // chain does not declare.
    if (before == merged.end() || !(before->second == answer)) insert_answer(handed, name, answer);
  }

  auto regenerated = regenerate_in_place(engine, *prepared, handed, request.dry_run);
  if (!regenerated) return std::unexpected(template_failure(regenerated.error()));
  return std::move(*regenerated);
}

std::expected<nlohmann::json, EngineError> stored_answers_for_command(const Engine& engine,
                                                                      api::RenderedItemKind kind,
                                                                      const GlobalId& id) {
  auto found = built_source_named(engine, id.source);
  if (!found) return std::unexpected(std::move(found).error());
  if (kind == api::RenderedItemKind::document) {
    if (auto documents = check_has_documents(*found); !documents) {
      return std::unexpected(std::move(documents).error());
    }
  }
  // The body is not used. Reading it first lets an id that names no item be reported as missing
  // and not as an item without stored answers.
  if (auto body = read_item_body(found->get(), kind, id.native); !body) {
    return std::unexpected(std::move(body).error());
  }
  auto stored = read_stored_answers(*found->get().source, kind, id.native);
  if (!stored) return std::unexpected(regeneration_source_failure(id.source, stored.error()));
  if (!*stored) {
    return std::unexpected(ee::NoStoredAnswers{
        kind, id.to_string(),
        no_stored_answers_reason(
            {Reason::source_keeps_none, id.source, found->get().source->regeneration_property()})});
  }
  // The answers go out as stored; unlike a regeneration, this does not compare them with the
  // recorded digest.
  return std::move(**stored);
}

std::expected<std::string, std::string> answers_as_yaml(const nlohmann::json& answers) {
  auto yaml = platform::emit_yaml(platform::yaml_from_json(answers));
  if (!yaml) return std::unexpected(std::move(yaml).error());
  std::string text = std::move(*yaml);
  // Takes off one closing line ending at most, so the caller has to end the text itself when
  // printing it.
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

}  // namespace veltrax::core
