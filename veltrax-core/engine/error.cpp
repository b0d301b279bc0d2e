/*
 * Builds the text a user reads for an engine error: what happened, then in nearly all cases a
 * `next:` line saying what to do. `EngineError::text` visits the variant held, and overload
 * resolution picks the `message` writer for it; small helpers supply the wording that several
 * writers share. `RollbackFailed` and `CopyUndone` point at another `EngineError`, so their
 * writers call `text` on that cause and embed the result, `next:` line included. Some branches
 * search finished text for the phrase " is unknown; next: ", which makes that wording part of the
 * logic. The end of the code compares errors, builds the two nested ones and turns an engine error
 * into a source error.
 */
#include "veltrax-core/engine/error.hpp"

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/json_write.hpp"
#include "platform/quoted.hpp"

namespace veltrax::core {

// Two-way choice: a flag other than `match_by` is worded `--recreate`, so a further enumerator
// would need its own branch here.
std::string_view word(CreateFlag flag) {
  return flag == CreateFlag::match_by ? "--match-by" : "--recreate";
}

namespace {

// For free text, such as a source name that matched nothing or a recorded template reference,
// where quotes show the reader where it starts and ends.
std::string q(std::string_view text) {
  return platform::quoted_form(text);
}

// The texts are put in as they are, without quotes; an empty list gives an empty string, which
// leaves a gap in the sentence around it.
std::string join(const std::vector<std::string>& texts) {
  return fmt::format("{}", fmt::join(texts, ", "));
}

// Overload for ids, spelled by their `to_string`. The separator goes in once `out` holds text, so
// ids A, B and C give "A, B, C", one id gives no comma and no ids give an empty string.
std::string join(const std::vector<GlobalId>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += id.to_string();
  }
  return out;
}

// An in-memory source holds what its `config` block declares, so a refusal
// over what it lacks names that setting, not the kind, and how to set it.
bool declared_in_config(std::string_view plugin) {
  // The match is exact. `lacking` and `set_first` both ask here, so the reason given and the
  // advice that follows it switch together for a source.
  return plugin == "in-memory";
}

// Why a source lacks `capability`: `otherwise` says it of any other kind,
// and `so` what follows for an in-memory one, when it says more.
std::string lacking(std::string_view plugin, std::string_view capability,
                    std::string_view otherwise, std::string_view so = {}) {
  // With capability "writes" an in-memory source reads "it is an in-memory source whose
  // `capabilities.writes` is `unsupported`", followed by ", so " and `so` when that is given.
  // Another plugin reads "its plugin is X, " followed by `otherwise`, and `so` is dropped. Either
  // result is a clause without a full stop, made to follow a colon.
  if (declared_in_config(plugin)) {
    return fmt::format("it is an in-memory source whose `capabilities.{}` is `unsupported`{}{}",
                       capability, so.empty() ? "" : ", so ", so);
  }
  return fmt::format("its plugin is {}, {}", plugin, otherwise);
}

// The first advice of a `next:` line for a source of `plugin` that lacks
// `capability`: set it, where its configuration decides.
std::string set_first(std::string_view plugin, std::string_view source, std::string_view capability,
                      std::string_view value) {
  // Returns nothing for other plugins, so the caller's `{}` vanishes and its sentence starts with
  // its own verb. Otherwise the result ends in ", or ", so callers must place it directly before a
  // lower-case verb that carries the sentence on.
  if (!declared_in_config(plugin)) return {};
  return fmt::format("set `capabilities.{}: {}` in the `config` block of source {}, or ",
                     capability, value, source);
}

// Writes are switched on with the value `supported`, while the callers that deal with documents,
// comments, assets or priority pass `native`.
std::string set_writes_first(std::string_view plugin, std::string_view source) {
  return set_first(plugin, source, "writes", "supported");
}

// The reason shared by the refusals to write an item. Comments have their own wording in
// `CommentsNotWritable`, because there the reader is told that they can still be read.
std::string no_write_side(std::string_view plugin) {
  return lacking(plugin, "writes", "which has no write side");
}

// One writer per variant, each with its message as the system words it.
std::string message(const engine_error::UnknownSource& e) {
  // The name appears twice, as what was asked for and as what could be added. An empty
  // `configured` would print as `()`; having no sources at all has its own variant, `NoSources`.
  return fmt::format(
      "no source named {} is configured\nnext: name one of the configured sources ({}), or add {} "
      "under `sources` — `veltrax sources list` shows what this configuration has.",
      q(e.name), join(e.configured), q(e.name));
}

// `reason` opens the text with nothing before it, so it has to read as a full statement by itself.
std::string message(const engine_error::BadPageToken& e) {
  return fmt::format(
      "{}\nnext: page with a token exactly as the previous page reported it, and against the same "
      "configuration — or drop `--page` to start the walk again.",
      e.reason);
}

std::string message(const engine_error::NoSources&) {
  return "no sources are configured\nnext: add one under `sources` in veltrax.yaml — `veltrax "
         "schema` prints what each plugin accepts.";
}

// Refused on the declared visibility alone; `DestinationNotPrivate` covers a source whose
// declaration is right but whose backend disagrees. The doubled braces are how fmt prints literal
// ones, so the route reads `{classification: private, to: <source>}` and takes no argument.
std::string message(const engine_error::NotPrivateDestination& e) {
  return fmt::format(
      "{} is private, and source {} is not declared private (it is declared {}); a private item is "
      "written only to a source declared private whose backend agrees\nnext: write it to a source "
      "declared `visibility: private`, give {} a `{{classification: private, to: <source>}}` route "
      "to one, or declare {} private if its backend is.",
      e.item, e.destination, config::source_visibility_word(e.declared), e.destination,
      e.destination);
}

// The declaration says private and the backend's own reading, `reported`, does not. Both are named
// because either one may be what has to change.
std::string message(const engine_error::DestinationNotPrivate& e) {
  return fmt::format(
      "source {} is declared private, but its backend reads {} for {}, so nothing was "
      "written\nnext: make that backend private — for a GitHub board, both the project and the "
      "repository its issues are created in — or correct the source's `visibility`.",
      e.destination, api::word(e.reported), e.item);
}

// A visibility that cannot be read blocks the write just as a wrong one does. The source's own
// error is placed before the `next:` line, as it says what the credential lacked.
std::string message(const engine_error::VisibilityUnreadable& e) {
  return fmt::format(
      "the visibility of source {} could not be read for {}, and a visibility is never guessed, so "
      "nothing was written: {}\nnext: give the source's own credential what reading its visibility "
      "needs, then write again.",
      e.destination, e.item, e.error.display());
}

// Here the check ran and gave a verdict, so the advice is to change the item or the destination.
// `BoundaryUnavailable` is the case with no verdict, where the advice is to repair the check.
std::string message(const engine_error::BoundaryRefused& e) {
  return fmt::format(
      "{} was not written to source {}, which is not verified private: {}\nnext: take what names a "
      "private repository out of it, or write it to a source declared private.",
      e.item, e.destination, e.reason);
}

// No answer from the check counts as a refusal: the item stays unwritten until the check works
// again.
std::string message(const engine_error::BoundaryUnavailable& e) {
  return fmt::format(
      "the public boundary check is unavailable, so {} was not written to source {}: {}\nnext: "
      "configure `write_policy.check_command`, or repair what it reports, then write again.",
      e.item, e.destination, e.reason);
}

// The reference gives away a source that is private as a whole. `PrivateItemReference` is the
// narrower case, where the item named is private itself, so copying it along is offered here and
// not there.
std::string message(const engine_error::PrivateSourceReference& e) {
  return fmt::format(
      "{} names an item of source {}, which is declared private, and source {} is not; a reference "
      "to a private source is never written where it would name it, so nothing was written\nnext: "
      "copy what it names along with it, write it to a source declared private, or take the "
      "dependency or the delivery that names it off first.",
      e.item, e.private_source, e.destination);
}

std::string message(const engine_error::PrivateItemReference& e) {
  return fmt::format(
      "{} names {}, which is private, and source {} is not declared private; a reference to a "
      "private item is never written where it would name it, so nothing was written\nnext: write "
      "it to a source declared private, or take the dependency or the delivery that names it off "
      "first.",
      e.item, e.private_item, e.destination);
}

// An unknown classification is handled like a private one. `why` goes in parentheses after the id,
// so it should be a short phrase and not a sentence.
std::string message(const engine_error::ReferenceUnclassified& e) {
  return fmt::format(
      "{} names {}, whose classification could not be established ({}), and source {} is not "
      "declared private; an id that might name a private item is never written where it would name "
      "it, so nothing was written\nnext: configure that item's source and make it readable, copy "
      "it along, take the reference off, or write to a source declared private.",
      e.item, e.referenced, e.why, e.destination);
}

// The same rule one level up: the item's own classification does not settle the matter while that
// of its project is unknown.
std::string message(const engine_error::ProjectUnclassified& e) {
  return fmt::format(
      "project {} could not be classified ({}), and while the boundary is active an item filed "
      "under it is never read as public, so nothing was written\nnext: make that project readable "
      "at its source, file the item under a project its source holds, or write to a source "
      "declared private.",
      e.project, e.why);
}

// The reverse of the reference checks: the destination may be fine, but the public project would
// hold a private member. That is why the first advice is to reclassify the project, not to choose
// another source.
std::string message(const engine_error::PrivateMember& e) {
  return fmt::format(
      "{} is private, and project {} it would be filed under is public; a public project never "
      "holds a private member, so nothing was written\nnext: classify the project private first — "
      "`veltrax project create --id <id> --classification private` over it — or file the item "
      "under a private project.",
      e.item, e.project);
}

// For an in-memory source named mem this reads "source mem cannot be written: it is an in-memory
// source whose `capabilities.writes` is `unsupported`", then "next: set `capabilities.writes:
// supported` in the `config` block of source mem, or copy into a source …". For another plugin the
// `next:` line starts at "copy into".
std::string message(const engine_error::DestinationNotWritable& e) {
  return fmt::format(
      "source {} cannot be written: {}\nnext: {}copy into a source whose plugin can be written — "
      "`veltrax sources list` reports each one's plugin.",
      e.source, no_write_side(e.plugin), set_writes_first(e.plugin, e.source));
}

// `lacking` and `set_first` must be given the same capability name, or the reason would blame one
// setting and the advice change another.
std::string message(const engine_error::NoDocuments& e) {
  return fmt::format(
      "source {} has no documents: {}\nnext: {}name a source whose plugin has documents — "
      "`veltrax sources list` reports each one's plugin and what it declares.",
      e.source, lacking(e.plugin, "documents", "which holds none"),
      set_first(e.plugin, e.source, "documents", "native"));
}

std::string message(const engine_error::ExpectOneTask&) {
  return "--expect names the version of one destination task, so it is taken by a copy of one task "
         "alone\nnext: copy that one task by its id with --expect, and the others without it";
}

std::string message(const engine_error::NotCached& e) {
  // Shared opening of the three texts below. It has no final punctuation, so each text can add a
  // colon and its reason, or go straight to the `next:` line.
  const std::string lead = fmt::format(
      "source {} keeps no cache, so a write cannot take what it needs from one", e.source);
  switch (e.reason) {
    // Leaves the switch for the return at the end, the one case where turning the cache on is the
    // whole remedy. With no `default`, a compiler that checks switches over enums can point out a
    // new reason without a case; until it has one, it gets that same text.
    case engine_error::NoCacheReason::not_enabled:
      break;
    // No setting would help here, so dropping `--expect` is the only advice.
    case engine_error::NoCacheReason::nothing_to_cache:
      return fmt::format(
          "{}: its plugin is {}, which is never cached\nnext: write without --expect", lead,
          e.plugin);
    // The cache is switched on but has nowhere to live, so advising to enable it would lead the
    // user in a circle.
    case engine_error::NoCacheReason::no_folder:
      return fmt::format(
          "{}: its cache.enabled is set, but no folder for the cache is known\nnext: set "
          "XDG_CACHE_HOME or HOME, or sources.{}.cache.dir, or write without --expect",
          lead, e.source);
  }
  return fmt::format(
      "{}\nnext: set sources.{}.cache.enabled to cache it, or write without --expect", lead,
      e.source);
}

// Passes `so` as well: an in-memory source reads "… is `unsupported`, so its tasks hold none",
// since the name of a setting alone would not tell the user what it means for the task.
std::string message(const engine_error::NoComments& e) {
  return fmt::format(
      "source {} has no comments: {}\nnext: {}name a task of a source whose plugin has comments — "
      "`veltrax sources list` reports each one's plugin.",
      e.source, lacking(e.plugin, "comments", "whose tasks hold none", "its tasks hold none"),
      set_first(e.plugin, e.source, "comments", "native"));
}

// The inserted advice comes after an "or" here, not first, since listing the comments still works
// without a write side. For an in-memory source it reads "or set `capabilities.writes: supported`
// …, or comment on a task …".
std::string message(const engine_error::CommentsNotWritable& e) {
  return fmt::format(
      "source {} cannot be written: {}\nnext: list them with `veltrax task comment list`, or {}"
      "comment on a task of a source whose plugin can be written — `veltrax sources list` reports "
      "each one's plugin.",
      e.source,
      lacking(e.plugin, "writes", "whose comments can be read but not added to, edited or removed",
              "its comments can be read but not added to, edited or removed"),
      set_writes_first(e.plugin, e.source));
}

// This refusal and the ones for metadata, priority, content and update below take their reason and
// first advice from the same two helpers. They differ in what could not be written, so a change of
// shared wording belongs in the helpers.
std::string message(const engine_error::StatusNotWritable& e) {
  return fmt::format(
      "source {} cannot write a status: {}\nnext: {}set the status in that source itself, or name "
      "a "
      "task of a source whose plugin can be written — `veltrax sources list` reports each one's "
      "plugin.",
      e.source, no_write_side(e.plugin), set_writes_first(e.plugin, e.source));
}

// The kind is worded twice, once for what was refused and once for what to name instead, so both
// places have to take the same `item_kind`.
std::string message(const engine_error::MetadataNotWritable& e) {
  return fmt::format(
      "source {} cannot write a {}'s metadata: {}\nnext: {}set the key in that source itself, or "
      "name a {} of a source whose plugin can be written — `veltrax sources list` reports each "
      "one's plugin.",
      e.source, api::word(e.item_kind), no_write_side(e.plugin),
      set_writes_first(e.plugin, e.source), api::word(e.item_kind));
}

std::string message(const engine_error::PriorityNotWritable& e) {
  return fmt::format(
      "source {} cannot write a priority: {}\nnext: {}set the priority in that source itself, or "
      "name a task of a source whose plugin can be written — `veltrax sources list` reports each "
      "one's plugin.",
      e.source, no_write_side(e.plugin), set_writes_first(e.plugin, e.source));
}

std::string message(const engine_error::ContentNotWritable& e) {
  return fmt::format(
      "source {} cannot write a task's content: {}\nnext: {}edit the content in that source "
      "itself, or name a task of a source whose plugin can be written — `veltrax sources list` "
      "reports each one's plugin.",
      e.source, no_write_side(e.plugin), set_writes_first(e.plugin, e.source));
}

std::string message(const engine_error::UpdateNotWritable& e) {
  return fmt::format(
      "source {} cannot update a task: {}\nnext: {}change the task in that source itself, or name "
      "a task of a source whose plugin can be written — `veltrax sources list` reports each one's "
      "plugin.",
      e.source, no_write_side(e.plugin), set_writes_first(e.plugin, e.source));
}

// `AssetNotReferenced` and `MissingAsset` are two halves of one rule: the assets given and the
// assets the content references must match. This half is an asset given that nothing points at.
std::string message(const engine_error::AssetNotReferenced& e) {
  return fmt::format(
      "the {} was given the asset {}, which its content does not reference\nnext: reference it in "
      "the content as `![<alt>](./{})`, or drop that --asset.",
      e.what, e.asset, e.asset);
}

// The other half: a reference with no asset behind it. The advice names the file to give, because
// an asset is matched by file name and not by the path it came from.
std::string message(const engine_error::MissingAsset& e) {
  return fmt::format(
      "the {}'s content references the asset ./{}, which the {} would not hold\nnext: give it with "
      "--asset <PATH> naming a file called {}, or remove the reference.",
      e.what, e.asset, e.what, e.asset);
}

// `a/logo.png` and `b/logo.png` are different files but share the base name `logo.png`, so they
// would claim the same place in the record.
std::string message(const engine_error::AssetGivenTwice& e) {
  return fmt::format(
      "the {} was given two assets named {}\nnext: give each asset once — an asset is stored under "
      "its file's base name, so rename one of the two files.",
      e.what, e.asset);
}

std::string message(const engine_error::AssetsUnsupported& e) {
  // The first two reasons do not depend on a capability setting, so they are handled before the
  // general text and never call `set_first`. Advice to change `capabilities.assets` would not help
  // in either case.
  if (e.why == engine_error::AssetsUnsupported::Why::project) {
    return fmt::format(
        "source {} cannot take the asset {} of {}: a copy writes a project without its images, so "
        "the project's ./{} would point at nothing there\nnext: remove the image from the "
        "project's content (a document of the project can show it), then copy again.",
        e.source, e.asset, e.item, e.asset);
  }
  // The image could be sent but not listed again, so a later read or copy would miss it. It is
  // refused at the write, before anything is lost from view.
  if (e.why == engine_error::AssetsUnsupported::Why::unlisted) {
    return fmt::format(
        "source {} cannot store the asset {} of {} so that it comes back: it is a plug-in "
        "source, and the plug-in protocol carries an item's images in but lists none of them "
        "back, so no read of {} would show or copy the image\nnext: write the record to a "
        "built-in source that stores assets — such as local-md — or remove the reference to ./{} "
        "from its content.",
        e.source, e.asset, e.item, e.source, e.asset);
  }
  // The remaining reason: the source declares assets unsupported. An in-memory source is first
  // told to set `capabilities.assets: native`; others start at "write the record to".
  return fmt::format(
      "source {} cannot store the asset {} of {}: {}\nnext: {}write the record to a source whose "
      "plugin stores assets — such as local-md — or remove the reference to ./{} from its "
      "content.",
      e.source, e.asset, e.item,
      lacking(e.plugin, "assets", "which declares image assets unsupported"),
      set_first(e.plugin, e.source, "assets", "native"), e.asset);
}

// `unlisted_by` is set when the source cannot list its images, and then names that source. It must
// be tested before it is dereferenced. Storing the asset again would not help in that case, so
// that advice is kept for the text below, where the image is simply absent.
std::string message(const engine_error::AssetNotHeld& e) {
  if (e.unlisted_by) {
    return fmt::format(
        "{}'s content references the asset ./{}, which {} cannot give back: it is a plug-in "
        "source, and the plug-in protocol lists no image assets\nnext: remove the reference from "
        "the item's content, or copy the item from a source that holds the image, then copy "
        "again.",
        e.item, e.asset, *e.unlisted_by);
  }
  return fmt::format(
      "{}'s content references the asset ./{}, which {} does not hold\nnext: store the asset with "
      "the record — `veltrax task render` or `document render` with --asset <PATH> — or remove the "
      "reference, then copy again.",
      e.item, e.asset, e.item);
}

std::string message(const engine_error::CreateNotWritable& e) {
  return fmt::format(
      "source {} cannot create a {}: {}\nnext: {}create it in a source whose plugin can be written "
      "— `veltrax sources list` reports each one's plugin.",
      e.source, api::word(e.item_kind), no_write_side(e.plugin),
      set_writes_first(e.plugin, e.source));
}

// Rendering with `--dry-run` writes nothing, so it is offered as a way to get the result from a
// source that cannot be written.
std::string message(const engine_error::RenderNotWritable& e) {
  return fmt::format(
      "source {} cannot write a {}'s rendering: {}\nnext: {}render it with --dry-run to read the "
      "result, or regenerate a {} of a source whose plugin can be written.",
      e.source, api::word(e.item_kind), no_write_side(e.plugin),
      set_writes_first(e.plugin, e.source), api::word(e.item_kind));
}

// One missing name ends in "answer it with", two or more in "answer each with". The list is
// expected to hold at least one name; an empty one would leave the blank before "unanswered"
// unfilled.
std::string message(const engine_error::MissingAnswers& e) {
  return fmt::format(
      "supply every required answer to regenerate {}: {} unanswered, and {}\nnext: answer {} with "
      "--var NAME=VALUE or an answers file (--answers FILE), or run interactively to be asked.",
      e.item, join(e.names), e.detail, e.names.size() == 1 ? "it" : "each");
}

// The failure's own text is passed on whole: no item, source or `next:` line is added here, so any
// advice has to come from `template_error_message`.
std::string message(const engine_error::Template& e) {
  return fmt::format("{}", template_error_message(e.failure));
}

// The worded kind serves as a noun at the start and as the subcommand in the two `veltrax`
// commands, so its wording must stay equal to the command's name.
std::string message(const engine_error::NoStoredAnswers& e) {
  return fmt::format(
      "{} {} has no stored template answers: {}\nnext: regenerate it with every required answer "
      "(`veltrax {} render {} --var NAME=VALUE`), or read its provenance with `veltrax {} show "
      "{}`.",
      api::word(e.item_kind), e.id, e.reason, api::word(e.item_kind), e.id, api::word(e.item_kind),
      e.id);
}

std::string message(const engine_error::NoTemplate& e) {
  return fmt::format(
      "{} {} records no template it was rendered from, and none was given\nnext: name one with "
      "--template FILE or --template-loader FILE.",
      api::word(e.item_kind), e.id);
}

// Differs from `NoTemplate` in that an entry exists but cannot be used. Rendering again with the
// template and every required answer replaces it, so nothing has to be mended by hand.
std::string message(const engine_error::MalformedProvenance& e) {
  return fmt::format(
      "{} {} records a template entry this product did not write — {}\nnext: regenerate it with "
      "--template FILE or --template-loader FILE and every required answer, which records a fresh "
      "entry.",
      api::word(e.item_kind), e.id, e.reason);
}

// The reference could not be read as a file at all. `TemplateNotTrusted` is the next stage: the
// file can be read, but nothing in it backs the item's claim.
std::string message(const engine_error::TemplateNotAFile& e) {
  return fmt::format(
      "{} {} was rendered from {}, which is not a readable file, so it cannot be re-read; a "
      "recorded reference is never turned into a location\nnext: supply the template with "
      "--template-loader FILE (a loader document naming what to render), or name a template file "
      "with --template FILE.",
      api::word(e.item_kind), e.id, q(e.reference));
}

// Either proof would have been enough, the marker in the front matter or the recorded digest; this
// text is for a file with neither. Naming the file on the command line makes it the user's own
// choice instead of the item's.
std::string message(const engine_error::TemplateNotTrusted& e) {
  return fmt::format(
      "{} {} records {} as its template, but that file neither declares itself a template (a "
      "front matter with veltrax_template: 1) nor has the chain digest the item records, so it is "
      "not read on the item's word\nnext: name the template yourself with --template FILE or "
      "--template-loader FILE.",
      api::word(e.item_kind), e.id, q(e.reference));
}

// Words its own plugin clause instead of calling `lacking`, so an in-memory source also reads "its
// plugin is in-memory, which declares priority unsupported". The setting to change still comes
// first in the advice, through `set_first`.
std::string message(const engine_error::NoPriority& e) {
  return fmt::format(
      "source {} cannot hold the field priority, so {}'s priority {} cannot be written to it: its "
      "plugin is {}, which declares priority unsupported\nnext: {}write to a source whose plugin "
      "holds a priority — `veltrax sources list` reports what each declares — or set the task's "
      "priority to none first; a github-projects source holds one once its configuration sets "
      "priority_mapping.",
      e.source, e.task, api::word(e.priority), e.plugin,
      set_first(e.plugin, e.source, "priority", "native"));
}

std::string message(const engine_error::NoSuchProject& e) {
  return fmt::format(
      "no project with the id {}\nnext: check the id, or list what is there — `veltrax project "
      "list` reports every project the configured sources hold.",
      e.id);
}

std::string message(const engine_error::NoSuchDocument& e) {
  return fmt::format(
      "no document with the id {}\nnext: check the id, or list what is there — `veltrax document "
      "list` reports every document the configured sources hold.",
      e.id);
}

using platform::shell_word;

// The prose shows the id and key as they are, while the command uses their `shell_word` forms so
// that it can be pasted. The sample value prints as `'"<group>"'`: the single quotes are for the
// shell, and the double quotes inside make the value a string.
std::string message(const engine_error::NotAGroup& e) {
  const std::string task = e.task.to_string();
  return fmt::format(
      "task {} holds {} under {}, which is not a group: a group is a non-empty string, and a task "
      "with none holds nothing, null or \"\" there\nnext: write a string under {} on {} — `veltrax "
      "task metadata set {} {} '\"<group>\"'` — or group by another key.",
      task, platform::to_compact(e.value), e.key, e.key, task, shell_word(task), shell_word(e.key));
}

// Concerns dependencies that are already stored and get in the way of drawing an order.
// `CycleClosed` is the refusal of a new dependency before it is written.
std::string message(const engine_error::DependencyCycle& e) {
  return fmt::format(
      "the tasks {} depend on each other in a cycle, so they have no order to draw\nnext: read "
      "each one's edges with `veltrax task deps <ID>` and remove the dependency that closes the "
      "cycle.",
      join(e.tasks));
}

// `path` starts with the item being written, goes on with the prerequisite it would gain and comes
// back to the item. A, A is an item depending on itself; A, B, A reads "A cannot depend on B: B
// already waits on A" and prints the cycle as A → B → A.
std::string message(const engine_error::CycleClosed& e) {
  // Must come first, since `front` on an empty vector is undefined. With no path known, the text
  // can only say that a cycle would close.
  if (e.path.empty()) {
    return "this write would close a cycle of dependencies; nothing was written\nnext: leave out "
           "the dependency that closes it.";
  }
  const GlobalId& item = e.path.front();
  if (e.copied_from) {
    // The dependency comes from the item copied: that is where it is taken off.
    const std::string from = e.copied_from->to_string();
    // Up to two entries means the item waits on itself. A cycle of two items must therefore arrive
    // with three entries, the first one repeated at the end, or it would be worded as a
    // self-dependency.
    if (e.path.size() <= 2) {
      return fmt::format(
          "{} {}, the copy of {}, cannot depend on itself: it would wait for its own end, which "
          "never comes; nothing was written\nnext: take off {} its dependency that lands as {} "
          "itself.",
          e.item_kind, item.to_string(), from, from, item.to_string());
    }
    // At least three entries are left at this point, so index 1 exists. It names the prerequisite
    // as it stands at the destination, while `from` names the original, where the dependency has
    // to be removed.
    const std::string prerequisite = e.path[1].to_string();
    // Kept in a named local because `fmt::join` only refers to the strings and does not copy them;
    // they must live until `fmt::format` returns.
    std::vector<std::string> steps;
    for (const GlobalId& id : e.path) steps.push_back(id.to_string());
    return fmt::format(
        "{} {}, the copy of {}, cannot depend on {}: {} already waits on {}, so this dependency "
        "would close the cycle {} (each waiting on the next), and none of them could ever start; "
        "nothing was written\nnext: take off {} its dependency that lands as {}, or first remove "
        "the dependency that closes the cycle — `veltrax {} deps {}` lists what {} depends on.",
        e.item_kind, item.to_string(), from, prerequisite, prerequisite, item.to_string(),
        fmt::join(steps, " → "), from, prerequisite, e.item_kind, prerequisite, prerequisite);
  }
  // The same split as for a copy, but with no original to point at: the dependency is removed from
  // the item itself.
  if (e.path.size() <= 2) {
    return fmt::format(
        "{} {} cannot depend on itself: it would wait for its own end, which never comes; nothing "
        "was written\nnext: leave {} out of its own dependencies.",
        e.item_kind, item.to_string(), item.to_string());
  }
  // Bound by reference into `e.path`, which outlives the call. The index is in range because
  // shorter paths have returned above.
  const GlobalId& prerequisite = e.path[1];
  std::vector<std::string> steps;
  for (const GlobalId& id : e.path) steps.push_back(id.to_string());
  return fmt::format(
      "{} {} cannot depend on {}: {} already waits on {}, so this dependency would close the "
      "cycle {} (each waiting on the next), and none of them could ever start; nothing was "
      "written\nnext: leave {} out of {}'s dependencies, or first remove the dependency that "
      "closes "
      "the cycle — `veltrax {} deps {}` lists what {} depends on.",
      e.item_kind, item.to_string(), prerequisite.to_string(), prerequisite.to_string(),
      item.to_string(), fmt::join(steps, " → "), prerequisite.to_string(), item.to_string(),
      e.item_kind, prerequisite.to_string(), prerequisite.to_string());
}

std::string message(const engine_error::NoSuchTask& e) {
  // A `holder` means the id was reached through that task's dependencies, so the remedy lies with
  // the holder and not with the id typed. An empty one means the id was asked for directly, and
  // the general text below applies.
  if (!e.holder.empty()) {
    return fmt::format(
        "task {} depends on {}, but no task with the id {} exists\nnext: correct or remove that "
        "dependency of {} — `veltrax task deps {}` lists its dependencies — then run the command "
        "again.",
        e.holder, e.entry, e.id, e.holder, shell_word(e.holder));
  }
  return fmt::format(
      "no task with the id {}\nnext: check the id, or list what is there — `veltrax task list` "
      "reports every task the configured sources hold.",
      e.id);
}

std::string message(const engine_error::NoSuchComment& e) {
  return fmt::format(
      "task {} has no comment with the id {}\nnext: list its comments — `veltrax task comment list "
      "{}` reports each one's id.",
      e.task, e.comment, e.task);
}

std::string message(const engine_error::SourceBroken& e) {
  return fmt::format(
      "source {} could not be built: {}\nnext: fix that source — `veltrax sources list` reports "
      "its state — then run the command again.",
      e.source, e.error.display());
}

// A source's text whose next step stands alone: a write that may have
// landed with no answer to tell it so ("…, so whether {service} applied it
// is unknown; next: …"), since running the command again could write the
// same thing twice; and a failure on this machine before anything was sent
// (an item's lock), which says what to do itself. A refusal shown alone
// (one a check made before the write) gets the usual next step.
bool says_its_own_next_step(const api::SourceError& error) {
  // True means the caller adds no `next:` line of its own. For an error raised `here` with a kind
  // other than `refused` that is enough; otherwise the message must contain the exact phrase,
  // spaces included. `cause_outcome_unknown` searches for the same phrase, so the two and the text
  // that produces it have to change together.
  return (error.here && error.kind != api::SourceErrorKind::refused) ||
         (error.message && error.message->find(" is unknown; next: ") != std::string::npos);
}

// The line naming the images a failed write left uploaded at `source`,
// after the failure's own text; empty when it uploaded none.
std::string uploaded_line(const std::string& source, const api::SourceError& error,
                          std::string_view again) {
  // The result is either empty or a whole line with its leading newline, so callers can append it
  // without a test. `again` is the subject of "uploads them anew", for example "copying again".
  if (error.uploaded.empty()) return {};
  return fmt::format(
      "\nthe write uploaded these images to {} before it failed, and no upload can be taken "
      "back, so they stay there; {} uploads them anew: {}.",
      source, again, fmt::join(error.uploaded, ", "));
}

// The line on uploads goes right after the failure and before the `next:` line, so the advice
// stays last when there is any.
std::string message(const engine_error::SourceFailed& e) {
  const std::string uploaded = uploaded_line(e.source, e.error, "running the command again");
  // Adding "run the command again" here could contradict the source's own text and lead to the
  // same write being made twice.
  if (says_its_own_next_step(e.error)) {
    return fmt::format("source {} could not do it: {}{}", e.source, e.error.display(), uploaded);
  }
  return fmt::format(
      "source {} could not do it: {}{}\nnext: fix what the source named above, then run the "
      "command again.",
      e.source, e.error.display(), uploaded);
}

// Brings its own `next:` step, to read back before running again, because the source may have kept
// part of what it held. `CopyUndone` counts on that step when this error is its cause.
std::string message(const engine_error::CommandNotEnded& e) {
  return fmt::format(
      "source {} failed when it was told the command had ended, which is when it keeps what it "
      "held of the command's writes: {}\nnext: read back what this command wrote to {} before "
      "running it again.",
      e.source, e.error.display(), e.source);
}

std::string message(const engine_error::DanglingReference& e) {
  // Kinds other than `project` are worded as a task. The noun is also the subcommand in `veltrax …
  // list`, so it must stay a valid command name.
  const std::string_view noun = e.kind == api::ItemKind::project ? "project" : "task";
  // Fields other than `project` and `delivers` fall to "depend on". Item T with field `project`,
  // source s and id 5 reads "T would be filed under the project s:5, which source s does not
  // hold".
  const std::string_view relation =
      e.field == engine_error::ReferenceField::project    ? "be filed under"
      : e.field == engine_error::ReferenceField::delivers ? "deliver"
                                                          : "depend on";
  return fmt::format(
      "{} would {} the {} {}:{}, which source {} does not hold\nnext: check the id — `veltrax {} "
      "list --source {}` reports the {}s it holds — or create that {} first.",
      e.item, relation, noun, e.source, e.id, e.source, noun, e.source, noun, noun);
}

std::string message(const engine_error::DestinationBroken& e) {
  return fmt::format(
      "the destination source {} could not be built: {}\nnext: fix that source — `veltrax sources "
      "list` reports its state — then copy again.",
      e.source, e.error.display());
}

std::string message(const engine_error::NoSuchItem& e) {
  return fmt::format(
      "no item with the id {}\nnext: check the id, or list what is there — `veltrax task list` and "
      "`veltrax project list` report what the configured sources hold.",
      e.id);
}

// The item was copied out of the destination earlier, and its origin there has gone. `StaleLink`
// is the opposite direction, where an earlier copy of the item has gone. Both need `--recreate`,
// since a new item is created only when the user asks for it.
std::string message(const engine_error::StaleOrigin& e) {
  return fmt::format(
      "{} was copied from {}, which that destination no longer holds\nnext: re-run with --recreate "
      "to create a new item there instead, or restore {}.",
      e.item, e.origin, e.origin);
}

std::string message(const engine_error::StaleLink& e) {
  return fmt::format(
      "{} was last copied to {}, which that destination no longer holds\nnext: re-run with "
      "--recreate to create a new item there instead, or restore {}.",
      e.item, e.copy, e.copy);
}

// One text serves both flags through `word`. `--create` says there is no counterpart, while either
// flag is about finding or replacing one, so the user has to drop one side.
std::string message(const engine_error::CreateWith& e) {
  return fmt::format(
      "--create cannot be given with {}: --create asserts the destination holds no counterpart, so "
      "there is nothing for {} to look for\nnext: drop {} to create each item without looking, or "
      "drop --create to look.",
      word(e.flag), word(e.flag), word(e.flag));
}

std::string message(const engine_error::CommentsNotCarried& e) {
  return fmt::format(
      "--comments cannot carry comments into {}: {}\nnext: {}copy without --comments, or copy into "
      "a source whose plugin has comments — `veltrax sources list` reports each one's plugin.",
      e.source, lacking(e.plugin, "comments", "whose tasks hold none", "its tasks hold none"),
      set_first(e.plugin, e.source, "comments", "native"));
}

std::string message(const engine_error::QueryNotTasks&) {
  return "a copy names its items by a query only when it copies tasks\nnext: name the projects or "
         "documents to copy by their qualified ids.";
}

std::string message(const engine_error::CommentsNotDocuments&) {
  return "a document holds no comments, so a document copy carries none\nnext: copy the documents "
         "without --comments, or copy tasks or projects with it.";
}

// One change during a copy does not lead here; the text speaks of a second. Nothing of this item
// was written, so there is nothing to undo before trying again.
std::string message(const engine_error::ChangedWhileCopied& e) {
  return fmt::format(
      "{} changed while it was being copied, twice, so nothing was written for it rather than a "
      "mix of two of its revisions\nnext: copy it again once it has stopped changing.",
      e.item.to_string());
}

// The record on the item contradicts what `--create` asserts. Going on would give the item a
// second counterpart, so the advice is a plain copy, which updates the existing one.
std::string message(const engine_error::CreateCarried& e) {
  return fmt::format(
      "{} already records a counterpart at the destination, {}, and --create asserts it has "
      "none\nnext: copy it without --create, which updates {}.",
      e.item.to_string(), e.counterpart.to_string(), e.counterpart.to_string());
}

// The projects are joined once and used in the reason and in the suggested command alike, so both
// name the same thing.
std::string message(const engine_error::NotAMember& e) {
  const std::string projects = join(e.projects);
  return fmt::format(
      "{} is not a task of {}, so it cannot be copied as one of its members\nnext: name a task "
      "`veltrax task list --project {}` reports, or copy {} on its own with `veltrax task copy`.",
      e.task.to_string(), projects, projects, e.task.to_string());
}

// A copied task must not end up waiting on something the destination does not know. Each way out
// settles that: carry the prerequisite too, record where it already exists, or copy the project
// whole.
std::string message(const engine_error::UnrecordedMember& e) {
  return fmt::format(
      "{} depends on {}, which this copy was not told to carry and which records no origin in "
      "{}\nnext: name {} with --member as well, record its {} id at veltrax.origin, or copy the "
      "whole project without --member.",
      e.task.to_string(), e.prerequisite.to_string(), e.destination, e.prerequisite.to_string(),
      e.destination);
}

// `copy.source` is where the earlier copy lies and `routed_to` where it would go now. The copy is
// not moved automatically; the user either moves it or restores the old routing.
std::string message(const engine_error::Misrouted& e) {
  return fmt::format(
      "{} was copied to {}, but its repositories now route it to {}\nnext: move or remove {} by "
      "hand and copy again, or restore {}'s repositories so it routes to {} again.",
      e.item.to_string(), e.copy.to_string(), e.routed_to, e.copy.to_string(), e.item.to_string(),
      e.copy.source);
}

// The same shape as `SourceFailed`, worded for a copy. It is a variant of its own, which lets
// `source_error_from_engine_error` hand back the source's error unchanged.
std::string message(const engine_error::CopySourceFailed& e) {
  const std::string uploaded = uploaded_line(e.source, e.error, "copying again");
  if (says_its_own_next_step(e.error)) {
    return fmt::format("source {} could not do it: {}{}", e.source, e.error.display(), uploaded);
  }
  return fmt::format(
      "source {} could not do it: {}{}\nnext: fix what the source named above, then copy again.",
      e.source, e.error.display(), uploaded);
}

// The line naming the images a failed copy leaves uploaded, after the
// failure's own text; empty when it uploaded none.
std::string uploads_line(const std::vector<std::string>& uploads) {
  // Covers a whole copy, where `uploaded_line` covers one source. No source is named here, so an
  // entry must itself say where its image went if the reader is to know.
  if (uploads.empty()) return {};
  return fmt::format(
      "\nno source can take an upload back, so these images stay where the copy sent them, and "
      "copying again uploads them anew: {}.",
      fmt::join(uploads, "; "));
}

// A cause whose write may have landed unseen ("… is unknown; next: …").
bool cause_outcome_unknown(const std::string& cause) {
  // Works on finished text and not on a type, so it also finds the phrase in a message nested
  // inside another error's text.
  return cause.find(" is unknown; next: ") != std::string::npos;
}

// `cause` is dereferenced without a test; `rollback_failed` always sets it. The cause comes before
// the rollback's own error because the first failure explains the second.
std::string message(const engine_error::RollbackFailed& e) {
  std::string left;
  // Each part brings its leading newline, so an empty list adds nothing. Items known to hold the
  // copy's writes are kept apart from those that only may hold them, since the latter need a look
  // before they are removed.
  if (!e.holding.empty()) left += "\nso these still hold what it wrote: " + join(e.holding);
  if (!e.maybe_holding.empty()) {
    left += "\nthese may hold what it wrote, since the answer to a write was lost: " +
            join(e.maybe_holding);
  }
  return fmt::format(
             "the copy failed and could not be undone.\nit failed because: {}\nit could not be "
             "undone because: {}{}\nnext: remove or put back those items, then copy again.",
             e.cause->text(), e.error.display(), left) +
         uploads_line(e.uploads);
}

// Four endings, tested from the most uncertain to the plain one: a source that failed at the end
// of the command, an unknown write that was read back, an unknown write that was not, and an
// ordinary failure. The order matters, because the last text claims that nothing is left.
std::string message(const engine_error::CopyUndone& e) {
  const std::string cause = e.cause->text();
  // Images cannot be taken back, so the claim that nothing is left has to make an exception for
  // them. Used only in the two endings where the rest is known to be gone.
  const std::string left = e.uploads.empty()
                               ? "nothing it wrote is left"
                               : "nothing it wrote is left but the images it uploaded";
  // Starts with a newline or is empty, like `uploads`, so the formats below can place both without
  // a test.
  const std::string taken =
      e.taken_back.empty() ? "" : "\nit took back what it had written to: " + join(e.taken_back);
  const std::string uploads = uploads_line(e.uploads);
  // A source that failed at the end of the command was not taken back: what
  // it held of the copy may or may not have landed, and the cause's next
  // step (read it back) stands.
  if (const auto* unkept = e.cause->get_if<engine_error::CommandNotEnded>()) {
    // `left` is not used, since it could claim too much about this source. No `next:` line is
    // added either: the cause comes last, so its own advice ends the text.
    return fmt::format(
        "the copy failed, since source {} may not have kept what it was sent, and what it wrote "
        "to the other side was undone.{}{}\nit failed because: {}",
        unkept->source, taken, uploads, cause);
  }
  // Needs both the phrase in the cause and at least one item read back. With `settled` holding A
  // the text says the undo "read A back and left it as before"; with A and B it says "them". The
  // final `next:` line replaces the cause's advice to look first, which the undo has already done.
  if (cause_outcome_unknown(cause) && !e.settled.empty()) {
    // The undo read back what the write of unknown outcome went to and
    // left it as it was: there is nothing left to look for.
    return fmt::format(
        "the copy failed and was undone: {}, whatever the write whose outcome was unknown did, "
        "since the undo read {} back and left {} as before the copy.\nit failed because: "
        "{}{}{}\nnext: copy again; there is nothing to look for first.",
        left, join(e.settled), e.settled.size() == 1 ? "it" : "them", cause, taken, uploads);
  }
  // Reached only when `settled` is empty. `taken` and `uploads` come before the cause here, so
  // that the cause's own step is the last thing read.
  if (cause_outcome_unknown(cause)) {
    // A write of unknown outcome the undo could not read back (a creation
    // or a comment whose id never came back) may have landed with nothing
    // to take it back by: the cause's own next step (see whether it
    // landed) is the only safe one.
    return fmt::format(
        "the copy failed and was undone, but the write whose outcome is unknown, as said below, "
        "may have landed all the same.{}{}\nit failed because: {}",
        taken, uploads, cause);
  }
  // The ordinary ending: the failure is known and the undo complete. The cause may carry a `next:`
  // line of its own in the middle, so the last line points back to it with "as said above".
  return fmt::format(
      "the copy failed and was undone: {}.\nit failed because: {}{}{}\nnext: fix what stopped the "
      "copy, as said above, then copy again.",
      left, cause, taken, uploads);
}

}  // namespace

namespace engine_error {

// Causes are equal when both pointers are the same, which includes both being null, or when both
// are set and the errors they point at are equal. One null and one set is unequal, and the tests
// before the dereference keep a null from being read. A new field must be added here, or errors
// that differ in it would compare equal.
bool RollbackFailed::operator==(const RollbackFailed& other) const {
  const bool same_cause = cause == other.cause || (cause && other.cause && *cause == *other.cause);
  return same_cause && error == other.error && holding == other.holding &&
         maybe_holding == other.maybe_holding && uploads == other.uploads;
}

// The same rule for the cause as in `RollbackFailed`. `settled` counts as well, since it decides
// which ending the message gets.
bool CopyUndone::operator==(const CopyUndone& other) const {
  const bool same_cause = cause == other.cause || (cause && other.cause && *cause == *other.cause);
  return same_cause && taken_back == other.taken_back && settled == other.settled &&
         uploads == other.uploads;
}

}  // namespace engine_error

bool EngineError::operator==(const EngineError& other) const {
  // Must come before the visit: equal tags are what guarantee that `get_if` finds the same type in
  // `other` and that its result can be dereferenced.
  if (tag_ != other.tag_) return false;
  // Shortcut for errors whose stored values already compare equal; the visit below then compares
  // the variants field by field, and through `cause` that can go on into nested errors.
  if (value_ == other.value_) return true;
  return visit([&](const auto& mine) {
    // `mine` is a const reference, so its type is stripped to the plain variant type that `get_if`
    // takes.
    return mine == *other.get_if<std::remove_cvref_t<decltype(mine)>>();
  });
}

// The overload is chosen for each variant at compile time, so a variant without a `message` writer
// does not build. The writers must be declared above this point, as a lookup by argument would not
// search their namespace. The explicit return type gives the visitor one result type for all
// variants.
std::string EngineError::text() const {
  return visit([](const auto& variant) -> std::string { return message(variant); });
}

api::SourceError source_error_from_engine_error(const EngineError& error) {
  // Returned as it is, which keeps the kind, the uploads and the other fields that later tests
  // read. Other errors are flattened into a refusal that carries only their text.
  if (const auto* failed = error.get_if<engine_error::CopySourceFailed>()) return failed->error;
  return api::SourceError::refused(error.text());
}

// Moves the cause into a shared const object, so an error made here has a cause that is never
// null, and copies of it share that cause. The braces fill the fields by position, and
// `taken_back` and `settled` have the same type, so swapping them would compile and change the
// message.
EngineError copy_undone(EngineError cause, std::vector<GlobalId> taken_back,
                        std::vector<GlobalId> settled, std::vector<std::string> uploads) {
  return engine_error::CopyUndone{std::make_shared<const EngineError>(std::move(cause)),
                                  std::move(taken_back), std::move(settled), std::move(uploads)};
}

// The parameters take `uploads` before `maybe_holding`, while the fields are filled with
// `maybe_holding` first. The arguments below are in field order and must not be lined up with the
// parameter list.
EngineError rollback_failed(EngineError cause, api::SourceError error,
                            std::vector<GlobalId> holding, std::vector<std::string> uploads,
                            std::vector<std::string> maybe_holding) {
  return engine_error::RollbackFailed{std::make_shared<const EngineError>(std::move(cause)),
                                      std::move(error), std::move(holding),
                                      std::move(maybe_holding), std::move(uploads)};
}

// A write a source sent may have landed with no answer to tell it so: the
// source's text then says "…, so whether {service} applied it is unknown;
// next: …", and that step stands alone, since running the command again
// could write the same thing twice.
bool says_outcome_unknown(const api::SourceError& error) {
  // An error without a message is not taken as unknown. Unlike `says_its_own_next_step`, this
  // ignores failures raised on this machine: it asks whether a write may have landed, not who
  // gives the advice.
  return error.message && cause_outcome_unknown(*error.message);
}

}  // namespace veltrax::core
