// Regenerating one item's content in place from its template (`task
// render`, `document render`, `project render`) and reading the answers a
// source stores beside an item (`... answers`).
//
// The work runs in two engine steps with the gathering of answers between
// them, the one place that may prompt on the terminal:
//
//   prepare_regeneration   reads the item, its provenance, its assets and
//                          its stored answers, settles and loads the
//                          template, judges whether the stored answers are
//                          still the ones it was rendered with;
//   (gather answers)       --answers, --var and --unset over the trusted
//                          stored answers, then prompts;
//   regenerate_in_place    renders, settles the assets, decides `changed`
//                          and, unless nothing changed or it is a dry run,
//                          passes the write boundary and writes once.
//
// `regenerate_item` runs the three in order. Without `--template` or
// `--template-loader` the template is the file the item's provenance
// records, and it is read only when it is plainly a template: a front matter
// declaring `veltrax_template: 1`, or the very chain digest the provenance
// records. Metadata is editable by whoever can edit the item, and must not
// be able to point a render at any readable file.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-core/engine/engine.hpp"
#include "veltrax-core/engine/error.hpp"
#include "veltrax-core/global_id.hpp"
#include "veltrax-core/template/answers.hpp"
#include "veltrax-core/template/chain.hpp"
#include "veltrax-core/template/outcome.hpp"
#include "veltrax-core/template/provenance.hpp"
#include "veltrax-core/template/selection.hpp"
#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/source.hpp"

namespace veltrax::platform {
class JsonWriter;
class Terminal;
}  // namespace veltrax::platform

namespace veltrax::core {

// Why the answers stored beside an item are not used.
struct StoredAnswersReason {
  enum class Kind { no_provenance, source_keeps_none, answers_changed, malformed_provenance };
  Kind kind = Kind::no_provenance;
  // The source's name (`source_keeps_none`) or the provenance reader's text
  // (`malformed_provenance`).
  std::string detail;
  // `source_keeps_none` of a source that does keep an authoring file, so it
  // could hold answers and this item's file holds none.
  bool keeps_answers = false;

  friend bool operator==(const StoredAnswersReason&, const StoredAnswersReason&) = default;
};

std::string no_stored_answers_reason(const StoredAnswersReason& reason);

struct StoredAnswersStatus {
  bool trusted = false;
  // What the source answered (a JSON object); none when it gave none.
  std::optional<nlohmann::json> stored;
  // Set exactly when not trusted.
  std::optional<StoredAnswersReason> reason;
};

struct PreparedRegeneration {
  api::RenderedItemKind kind = api::RenderedItemKind::task;
  GlobalId id;
  std::string content;
  api::Metadata metadata;
  // None also for an entry that did not read as a provenance.
  std::optional<TemplateProvenance> provenance;
  // In the order the source listed them; none for a project.
  std::vector<api::Asset> held_assets;
  std::vector<api::AssetPayload> given_assets;
  std::optional<api::AssetUploads> assets_record;
  // What the new provenance records as `template`.
  std::string reference;
  TemplateChain chain;
  StoredAnswersStatus stored;
  // The trusted stored answers but nulls, as value answers.
  AnswerMap base;
  // Whether the source keeps stored answers at all.
  bool keeps_answers = false;
};

// The report of a regeneration.
struct Regenerated {
  GlobalId id;
  std::string digest;
  std::string body_digest;
  // Whether the content, the assets, the provenance or the stored answers
  // differ from what the item held (for a dry run: would).
  bool changed = false;
  std::string body;

  friend bool operator==(const Regenerated&, const Regenerated&) = default;
};

// `id`, `digest`, `body_digest`, `changed`, `body`.
void write_json(platform::JsonWriter& w, const Regenerated& report);

// The item's content (a project's description; empty when it has none) and
// metadata; `no-such-item` when the source holds no such item.
std::expected<std::pair<std::string, api::Metadata>, EngineError> read_item_body(
    const config::BuiltSource& source, api::RenderedItemKind kind, const api::NativeId& native);

// The answers the source stores beside the item, none when it stores none.
api::SourceResult<std::optional<nlohmann::json>> read_stored_answers(api::TaskSource& source,
                                                                     api::RenderedItemKind kind,
                                                                     const api::NativeId& native);

StoredAnswersStatus untrusted_stored_answers(std::optional<nlohmann::json> stored,
                                             StoredAnswersReason reason);

// `selection` none: the template the item's provenance records, over
// `search_path`.
std::expected<PreparedRegeneration, EngineError> prepare_regeneration(
    const Engine& engine, api::RenderedItemKind kind, const GlobalId& id,
    const TemplateSelection& selection, const std::vector<std::string>& search_path,
    std::vector<api::AssetPayload> given_assets);

// The chain rendered over the base answers with `handed` laid over them.
// A stored answer for a variable the chain no longer declares drops away; a
// required variable still unanswered is `MissingAnswers`, saying why the
// stored answers did not answer it; any other template failure is carried.
std::expected<RenderedTemplate, EngineError> render_over_stored_answers(
    const PreparedRegeneration& prepared, const AnswerMap& handed);

// `answers`: what was given, unset and prompted, without the base.
std::expected<Regenerated, EngineError> regenerate_in_place(const Engine& engine,
                                                            const PreparedRegeneration& prepared,
                                                            const AnswerMap& answers, bool dry_run);

// A render command's values, converted.
struct RenderRequest {
  api::RenderedItemKind kind = api::RenderedItemKind::task;
  GlobalId id;
  std::vector<std::string> search_path;
  std::optional<std::string> answers;
  std::vector<VarPair> vars;
  std::vector<std::string> unset;
  bool dry_run = false;
  std::vector<api::AssetPayload> assets;
};

// Prepares, gathers the answers (checking `--unset` against the chain's
// declared names first) and regenerates. Answer errors are refusals.
std::expected<Regenerated, TemplateOutcome> regenerate_item(const Engine& engine,
                                                            const RenderRequest& request,
                                                            const TemplateSelection& selection,
                                                            bool interactive,
                                                            platform::Terminal& terminal);

// The answers stored beside the item, as the `answers` verbs print them:
// `no-such-item` before they are asked for, `no-stored-answers` when the
// source answers none.
std::expected<nlohmann::json, EngineError> stored_answers_for_command(const Engine& engine,
                                                                      api::RenderedItemKind kind,
                                                                      const GlobalId& id);

// The answers as a YAML mapping, names in byte order, without a final line
// feed; or the YAML writer's error.
std::expected<std::string, std::string> answers_as_yaml(const nlohmann::json& answers);

platform::json_schema::TypeDef regenerated_schema();

}  // namespace veltrax::core
