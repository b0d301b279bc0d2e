// The published schemas of what a copy reports, of the delivery records that
// copies and status writes share, and of what the write boundary is asked.
#include "platform/json_schema/builder.hpp"
#include "veltrax-core/cache/report.hpp"
#include "veltrax-core/config/routes.hpp"
#include "veltrax-core/engine/copy/records.hpp"
#include "veltrax-core/engine/copy/report.hpp"
#include "veltrax-core/engine/helpers.hpp"
#include "veltrax-core/engine/policy.hpp"
#include "veltrax-core/failure.hpp"
#include "veltrax-plugin-api/work_schema.hpp"

namespace veltrax::core {

namespace js = platform::json_schema;

// ---- Delivery -------------------------------------------------------------------

js::TypeDef delivery_outcome_schema() {
  // The alternatives share the tag member outcome and differ in what else they carry: written has
  // both from and to, unchanged and left have from alone, and failed has failure, with from only
  // when the category could be read. Since unchanged and left hold the same members, a reader must
  // go by the tag and not by which members are present.
  return {
      "DeliveryOutcome", [] {
        auto category = [] { return js::ref(api::status_category_schema()); };
        return js::tagged("outcome",
                          "The four things re-evaluating a delivered task can come to, and "
                          "the categories each is about.")
            .alternative("written", js::record("Its status was written.")
                                        .required("from", category(), "The category it read.")
                                        .required("to", category(), "The category written."))
            .alternative("unchanged", js::record("The rule asked for what it already holds, or for "
                                                 "nothing at all.")
                                          .required("from", category(), "The category it read."))
            .alternative("left", js::record("It is at `draft`, `backlog`, `unknown`, `done` or "
                                            "`cancelled`, which a claim never accepts, reopens or "
                                            "un-defers on a person's behalf.")
                                     .required("from", category(), "The category it read."))
            .alternative(
                "failed",
                js::record("It, or a deliverer it names, could not be read or written; the "
                           "rule did not guess.")
                    .optional("from", category(), "The category it read, when it could be read.")
                    .required("failure", js::ref(failure_schema()),
                              "Why, as the failure object itself: the same `class`, `kind`, "
                              "`source`, `message` and `retry_after_seconds` that a failure "
                              "document carries under its own `failure` member, not that "
                              "whole document nested again."));
      }};
}

// An entry is one flat object, because the outcome's alternatives are flattened in beside ticket
// and deliverer. A written one holds ticket, deliverer, outcome, from and to at the same level, so
// a member added to an alternative must not reuse the names ticket, deliverer or pruned. The empty
// default of pruned lets a reader take a missing member as no deliverers removed.
js::TypeDef delivered_schema() {
  return {"Delivered", [] {
            return js::record("What keeping one delivered task in step with one deliverer came to.")
                .required("ticket", js::ref(global_id_schema()), "The delivered task.")
                .required("deliverer", js::ref(global_id_schema()),
                          "The deliverer whose write re-evaluated it; the one that just dropped "
                          "it, when it was re-evaluated for being dropped.")
                .flatten(delivery_outcome_schema())
                .defaulted("pruned", js::array(js::ref(global_id_schema())),
                           "Deliverers its source read as not found, removed from its "
                           "`delivered_by` on this write; left out when there were none.",
                           js::json::array());
          }};
}

// ---- The write boundary ---------------------------------------------------------

js::TypeDef public_write_input_schema() {
  // The lists do not treat absence alike. Leaving out text, paths or metadata says the write has
  // none of that kind, so each defaults to an empty array. An absent scope widens the check to
  // every private identity it knows of, while an empty one derives no terms; a default of an empty
  // array there would turn the widest check into one that derives nothing.
  return {"PublicWriteInput", [] {
            auto texts = [] { return js::array(js::text()); };
            // Of the records defined here this is the one marked closed, so a member that the
            // policy input gains has to be declared here too. With destination as its single
            // required member, a destination alone is complete input and reads as three empty
            // lists with the widest scope.
            return js::record(
                       "What one write is about to put somewhere, put to the write policy's "
                       "`check_public_write`.\n\nIt is held to one schema with the boundary "
                       "input that the policy commands read: `scope` is left out when absent, "
                       "which a check reads as every private identity it knows of, and an empty "
                       "list derives no term at all.")
                .closed()
                .required("destination", js::ref(api::repository_visibility_schema()),
                          "Where it is going.")
                .defaulted("text", texts(), "Prose and file contents.", js::json::array())
                .defaulted("paths", texts(), "Paths it names or writes.", js::json::array())
                .defaulted("metadata", texts(),
                           "Titles, labels, metadata and every other short field.",
                           js::json::array())
                .optional("scope", texts(),
                          "Which repositories' private terms the check derives, as the caller "
                          "scoped it.");
          }};
}

// The members of refuse and unavailable match, yet they stay separate because one says that
// something private was found and the other that no decision was reached. Neither lets the write
// go ahead, so a caller has to test for pass and not merely for the lack of a refusal. As a unit,
// pass carries nothing beside the tag.
js::TypeDef write_verdict_schema() {
  return {"WriteVerdict", [] {
            // The command's answers are spelled out because they differ from this type: a refusing
            // command names a surface where the verdict holds a reason. It exits 1 for both refuse
            // and unavailable, so the exit code alone cannot tell them apart.
            return js::tagged("verdict",
                              "What a check decided about one write.\n\nEvery reason is neutral "
                              "(it says where the check stopped and never what it found), so "
                              "that a refusal can be printed wherever the write was asked for.\n\n"
                              "This is the verdict as veltrax holds it, not what a "
                              "`write_policy.check_command` answers: the command prints "
                              "{\"verdict\":\"pass\"} and exits 0, or "
                              "{\"verdict\":\"refuse\",\"surface\":\"<surface>\"} and exits 1, "
                              "or {\"verdict\":\"unavailable\",\"reason\":\"<reason>\"} (the "
                              "README's Safety section lists the words).")
                .unit("pass", "Nothing private was found.")
                .alternative("refuse",
                             js::record("Something private was found, and the write must not go "
                                        "ahead.")
                                 .required("reason", js::text(), "Where, in neutral words."))
                .alternative("unavailable",
                             js::record("The check could not decide, which is never a pass.")
                                 .required("reason", js::text(), "Why, in neutral words."));
          }};
}

// ---- Copies ---------------------------------------------------------------------

js::TypeDef comment_counts_schema() {
  // All four counts are required because the writer for CommentCounts prints them without a test
  // for zero. A copy that added 2 comments and found 3 already in step gives added 2, edited 0,
  // deleted 0 and unchanged 3. The totals of a CopyReport work the other way, with zeros left out.
  return {"CommentCounts", [] {
            // The figures need not add up to the number of comments on either side: a deleted copy
            // has no source comment left, and comments native to the destination are not counted.
            return js::record(
                       "What a `--comments` copy did to one task's comments at the "
                       "destination.\n\nEvery figure counts comments of the *source*: one "
                       "added is a source comment the destination held no copy of, one edited "
                       "is a copy brought back in step with its origin comment, one deleted is a "
                       "copy whose origin comment the source no longer holds, and one unchanged "
                       "is a copy that already read as its origin. A comment native to the "
                       "destination is never counted, because a copy never touches it, and "
                       "neither is a source comment that is a copy of one of the destination's "
                       "own, because it is never sent back.")
                .required("added", js::uint64(), "Copies the copy created.")
                .required("edited", js::uint64(), "Copies the copy edited.")
                .required("deleted", js::uint64(), "Copies the copy deleted.")
                .required("unchanged", js::uint64(),
                          "Copies that already read as their origin comments.");
          }};
}

// The words are spelled out both here and in kCopyViaWords, which the writer indexes by enum
// position, so a rule that is added, renamed or moved must change in the enum, the array and this
// list together. The order has meaning as well: an item that both its link and a scan would find
// reports link, since that rule is tried first.
js::TypeDef copy_via_schema() {
  return {"CopyVia", [] {
            return js::words(
                       "Which rule found the destination counterpart an item was updated at, or "
                       "found already reading as it does.\n\nThe rules are tried in this order, "
                       "and the first that answers is the one reported: the link the item "
                       "records, its own origin, a search of the destination for an item "
                       "recording it as its origin, and the caller's `--match-by`. When none "
                       "answers, the item is created and says so as `NoCounterpart` instead.")
                .word("link",
                      "The item's `veltrax.copies` entry for the destination named an item whose "
                      "own origin names this one back: found by one read by id, and no scan.")
                .word("origin",
                      "The item's own `veltrax.origin` named the destination item: a "
                      "copy-back.")
                .word("scan",
                      "A search of the destination for an item recording this one as its origin.")
                .word("match", "A search of the destination by the caller's `--match-by`.");
          }};
}

// The word is spelled in three places that must agree: here, in the writer for NoCounterpart, and
// as the default of via in copy_action_schema. A created item therefore prints it twice, once as
// its action and once as its via.
js::TypeDef no_counterpart_schema() {
  return {"NoCounterpart", [] {
            return js::words(
                       "What a created item reports as its `via`: no rule found a "
                       "counterpart.\n\nOne word, and a type of its own rather than a fifth "
                       "`CopyVia`, so that an item updated at a counterpart cannot say none was "
                       "found and a created one cannot name a rule that found one.")
                .word("created",
                      "No counterpart was found, so one was created — or, in a dry run, would "
                      "have been.");
          }};
}

// These words mirror kCopyLinkWords, in the same order. They are independent of the action printed
// beside them: an updated item can carry link unchanged when its entry already named the
// counterpart, and an unchanged item can carry link recorded when the entry had to be written. Of
// the four, recorded alone means that an entry was written.
js::TypeDef copy_link_schema() {
  return {"CopyLink", [] {
            return js::words(
                       "What a copy did to the `veltrax.copies` entry that the copied item holds "
                       "for the destination.")
                .word("recorded",
                      "The entry was written, because the item held none for this destination or "
                      "held one naming another item.")
                .word("unchanged",
                      "Nothing was written: the entry already named this destination item, or "
                      "the item was found by its own origin, where the correspondence is already "
                      "recorded on the other side.")
                .word("unrecorded",
                      "The item's source cannot hold the entry (it has no write side, or it "
                      "refuses the narrow metadata write), or the public-write check did not "
                      "pass it, so the copy landed without recording it.")
                .word("skipped",
                      "The copy was asked to write nothing to the source (`--no-link`), so no "
                      "entry was recorded or changed; the next copy finds the counterpart by its "
                      "own origin.");
          }};
}

namespace {

// Shared by created and updated. The unchanged alternative has wording of its own, since it must
// also cover a task skipped without its comments being read, so an edit here does not reach it.
constexpr const char* kCopiedCommentsAbout =
    "What the copy did to the task's comments at the destination; present for every task a "
    "`--comments` copy landed, a dry run's included, and absent for a copy without it and for a "
    "project and a document.";
// Shared by updated and unchanged, while created words its own. An absent link is not the same as
// the word skipped, which reports that `--no-link` was given.
constexpr const char* kCopiedLinkAbout =
    "What the copy did to the copied item's link; absent for a dry run.";

}  // namespace

// Describes by hand what write_action_members prints, so a tag word or member changed in one must
// be changed in the other. The alternatives stand in the order of the variant in CopyAction. The
// shortest are orphaned, with its id, and failed, with its error and no destination.
js::TypeDef copy_action_schema() {
  return {"CopyAction", [] {
            auto id = [] { return js::ref(global_id_schema()); };
            auto link = [] { return js::ref(copy_link_schema()); };
            auto counts = [] { return js::ref(comment_counts_schema()); };
            // A reader has to look at action before the other members, because their rules change
            // with it. The destination is optional for created, where a dry run has no id to give,
            // required for updated, unchanged and orphaned, and not declared for failed. The type
            // of via changes too: NoCounterpart for created, CopyVia for updated and unchanged.
            // The writer prints skipped even when it is false, and the default covers a document
            // without it.
            return js::tagged("action",
                              "The four things a copy can do to one item, and the id each of "
                              "them is about.")
                .alternative(
                    "created",
                    js::record("The destination held no counterpart, so one was created.")
                        .optional("destination", id(),
                                  "The id it was created under, or `null` for a dry run that "
                                  "would have created one: there is no id, because nothing was.")
                        .defaulted("via", js::ref(no_counterpart_schema()),
                                   "That no rule found a counterpart: the one word it can be, so "
                                   "that a report written before there was a `via` reads as "
                                   "saying it.",
                                   "created")
                        .optional("link", link(),
                                  "What the copy did to the link the copied item records for "
                                  "this destination at `veltrax.copies`; absent for a dry run, "
                                  "which writes nothing.")
                        .optional("comments", counts(), kCopiedCommentsAbout))
                .alternative(
                    "updated",
                    js::record("The destination held a counterpart and it now reads as the "
                               "source does.")
                        .required("destination", id(), "The item that was updated.")
                        .required("via", js::ref(copy_via_schema()), "Which rule found it.")
                        .optional("link", link(), kCopiedLinkAbout)
                        .optional("comments", counts(), kCopiedCommentsAbout))
                .alternative(
                    "unchanged",
                    js::record("The destination held a counterpart that already read that way; "
                               "nothing of the item was written.\n\nA task's copy record "
                               "(`veltrax.copied_version`, `veltrax.copied_with_comments` and "
                               "`veltrax.copied_destination_version`) may still be brought up "
                               "to date on it, which changes nothing the item says.")
                        .required("destination", id(), "The item that already said it.")
                        .required("via", js::ref(copy_via_schema()), "Which rule found it.")
                        .optional("link", link(), kCopiedLinkAbout)
                        .defaulted("skipped", js::boolean(),
                                   "Whether the copy decided this from change tokens alone, "
                                   "without reading the item's body or comments from the "
                                   "source: the source's current `version` is the one the "
                                   "destination records at `veltrax.copied_version`, and the "
                                   "destination reads as the copy left it. `false` for an item "
                                   "read and compared.",
                                   false)
                        .optional("comments", counts(),
                                  "What the copy did to the task's comments at the destination; "
                                  "present for every task a `--comments` copy found unchanged, "
                                  "a skipped one's included, and absent for a copy without it "
                                  "and for a project and a document."))
                .alternative(
                    "orphaned",
                    js::record("The destination holds a counterpart that the source no longer "
                               "does. A copy never deletes, so it was left exactly as it is; no "
                               "rule was asked where it goes, and no link was touched, because "
                               "it was not copied.")
                        .required("destination", id(), "The item that was left alone."))
                .alternative(
                    "failed",
                    js::record("The item changed while the copy read it, and changed again "
                               "while the copy read it a second time, so nothing was written "
                               "for it: never a mix of two of its revisions.\n\nEvery other "
                               "item of the copy landed as it would have and is not undone, and "
                               "the command exits `4`; copying the item again once it has "
                               "settled lands it.")
                        .required("error", js::ref(failure_schema()),
                                  "Why, in the failure document every verb reports a failure "
                                  "in."));
          }};
}

// Two types are flattened in, so an outcome prints as one object: source, the action's tag and
// members, then placed, and last the members of an expected write. The writer gives those last
// ones as result, fallback and spent. Names must stay distinct across these parts, or one object
// would hold the same member twice.
js::TypeDef copy_outcome_schema() {
  return {"CopyOutcome", [] {
            // An absent placed and a null route say different things: the first means that no
            // routing applied to the item, the second that routing was applied and no entry
            // matched.
            return js::record(
                       "What happened to one item.\n\n`action` and `destination` are one value "
                       "rather than two fields side by side: an updated item without a "
                       "destination id, or an orphan without one, are states this type must not "
                       "be able to say. The id *is* what those outcomes are about; the one "
                       "outcome that legitimately has none is a dry run that would create, "
                       "because nothing was created and there is no id to report.")
                .required("source", js::ref(global_id_schema()),
                          "The qualified id the item was read from.")
                .flatten(copy_action_schema())
                .optional("placed", js::ref(config::placement_schema()),
                          "Which source a routed copy placed it in, and the index of the route "
                          "entry that matched, `null` there when none did.\n\nPresent for every "
                          "item that a copy into a source declaring `routes` landed, a dry run's "
                          "included, so that a would-be create still says where it would go; "
                          "absent for a copy into a source with none, whose output is what it "
                          "always was, and for an orphan, which was not placed at all.")
                .flatten(expected_write_schema());
          }};
}

// Members are declared in the order in which the CopyReport writer prints them. The report's
// unsettled_records, unrecorded_links and kept_projects have no place here because that writer
// does not print them. Only items is required, so a copy that considered nothing may print just an
// empty items array.
js::TypeDef copy_report_schema() {
  return {"CopyReport", [] {
            // Adds one total to the record through the reference and ignores what defaulted
            // returns, so the calls below change report in place. The default of 0 pairs with the
            // writer, which drops a zero total.
            auto count = [](js::Record& report, const char* name, std::string about) {
              report.defaulted(name, js::uint64(), std::move(about), 0);
            };
            js::Record report =
                js::record(
                    "What a copy did, one entry per item.\n\nThe same per-item outcomes reach "
                    "every consumer: the machine-readable output renders this, the rendered "
                    "text output renders this, and a caller of the copy engine inside the "
                    "program is handed it.")
                    .required("items", js::array(js::ref(copy_outcome_schema())),
                              "One entry per item the copy considered, in the order it "
                              "considered them.");
            count(report, "references_rewritten",
                  "Reference occurrences the copy rewrote to the destination's own location for "
                  "the record they name.\n\nA silent bound is indistinguishable from a bug, so "
                  "the copy says what it did to the references that the documents it carried "
                  "hold. This and the two members after it are totals over the whole invocation "
                  "rather than figures per document, and all three default to zero, so that a "
                  "consumer written against the output before they existed is "
                  "unaffected.\n\n**What these figures do not claim.** The referent set is a "
                  "document's own project, so a reference to a record in a *different* project "
                  "is never recognised at all and cannot appear in `references_unresolved` "
                  "either. These are the references the copy recognised, not a census of every "
                  "reference a document holds: noticing an out-of-scope reference would need "
                  "exactly the unbounded destination walk that this design refuses.");
            // This total mixes two kinds of thing: 4 references left as they were and 1 copied
            // task whose project has no copy make 5. Adding it to references_rewritten therefore
            // does not give the number of references recognised.
            count(report, "references_unresolved",
                  "Reference occurrences the copy recognised and left byte for byte as they "
                  "were, because the correspondence could not be established. Each copied task "
                  "or document whose project has no copy at its destination counts here too: "
                  "that project's id names nothing there, so it was not written.");
            // Already contained in references_unresolved, so the two must not be added: with 5
            // unresolved and 2 ambiguous, 3 were left for want of a counterpart.
            count(report, "references_ambiguous",
                  "How many of `references_unresolved` were left alone because the "
                  "correspondence was **ambiguous** rather than merely absent: a sub-count, "
                  "never larger than it.\n\nSplit out because the two mean different things to "
                  "a reader. A reference with no counterpart is ordinary and expected under the "
                  "bound above (the design working); an ambiguous one says that the destination "
                  "holds duplicate records for one work item, or that the source reports one "
                  "location for two records, and re-running the copy will never clear it.");
            // Separate from references_rewritten, which concerns occurrences inside documents. A
            // task that delivers three tasks, two of them in the copied set, adds 2 here.
            count(report, "delivers_rewritten",
                  "`delivers` entries the copy rewrote to the destination's own id for a member "
                  "of the copied set, over the whole invocation; every other entry arrives "
                  "qualified and is not counted. Left out when zero, as the three figures "
                  "before it are.");
            // Absence is read differently for the last two members. A missing delivered equals an
            // empty list, which the writer leaves out and the default restores. A missing spent
            // has no default, because it says that no source metered its requests, and a zero
            // would claim a measurement nobody made.
            return report
                .defaulted("delivered", js::array(js::ref(delivered_schema())),
                           "One entry per delivered task that the copy kept in step with a task "
                           "it landed, after the whole copy was complete (see `task status "
                           "set`, which reports the same entries); left out when there were "
                           "none.\n\nA failed entry does not undo the copy: the tasks it landed "
                           "stay landed, and the command exits `4`.",
                           js::json::array())
                .optional("spent", js::ref(spent_schema()),
                          "What this copy spent, summed over the sources in the command that "
                          "meter their own requests, and absent, never zero, when none of them "
                          "does.\n\nOmitted from the output when absent, like the three "
                          "reference figures, so that a consumer written against the output "
                          "before it existed reads the same document.");
          }};
}

}  // namespace veltrax::core
