// The published schemas of what the local task cache adds to command output:
// `cache clear`'s report, how a read used the cache, and what a write made
// with `--expect` came to, with what it spent.
#include "platform/json_schema/builder.hpp"
#include "veltrax-core/cache/clear.hpp"
#include "veltrax-core/cache/report.hpp"
#include "veltrax-core/engine/copy/spent.hpp"
#include "veltrax-plugin-api/cache.hpp"
#include "veltrax-plugin-api/id_schema.hpp"

namespace veltrax::core {

namespace js = platform::json_schema;

// These words must match `kServedWords`, from which the JSON is written. A new way of serving a
// read needs a change to the enum, the word array and this list together.
js::TypeDef served_schema() {
  return {"Served", [] {
            return js::words("Where one read of a caching source's task was answered from.")
                .word("cache", "From the cache, with no request.")
                .word("remote", "From the source.");
          }};
}

// `write_json` writes both members each time, with `bypassed` as `null` when there is no reason.
// `optional` is therefore used here for a value that may be null, while in `ExpectedWrite` it
// marks members that are left out altogether.
js::TypeDef cache_use_schema() {
  return {"CacheUse", [] {
            return js::record(
                       "How one read of a caching source's task used the cache: the `cache` "
                       "member of that read's JSON.\n\nA `CacheUse` is made in exactly two "
                       "ways: one for a read served from the cache, which carries no reason, "
                       "and one for a read answered by the source. So an entry served from the "
                       "cache never carries a reason.")
                .required("served", js::ref(served_schema()), "Where it was answered from.")
                .optional("bypassed", js::text(),
                          "Why the cache could not be used at all for this read (a part that "
                          "the source's change token does not cover, or a task that carries no "
                          "token), or `null` when nothing kept the cache from being used.");
          }};
}

// The outcome is flattened because `write_json` puts `outcome`, `error` and `stale` directly
// beside `part`, not in an object of their own. Nesting it here would describe a shape that the
// reports do not have.
js::TypeDef write_part_schema() {
  // `fields` can be required because the writer falls back to `{}` when the record holds something
  // other than an object. Its values may be of any JSON type, since they repeat what a response
  // showed.
  return {"WritePart", [] {
            return js::record("One mutation of an expected write.")
                .required("part", js::text(),
                          "Which part it was, in the source's words: `fields`, `issue`, "
                          "`comment`.")
                .flatten(api::printed_request_outcome_schema())
                .required("fields", js::map(js::any()),
                          "Each field it set, with the value the response shows.");
          }};
}

// `version` is written as `null` when the last response does not tell it, so a reader must not
// take a missing version for a failed write; the outcomes in `parts` tell that. The order of
// `parts` carries meaning and must be kept.
js::TypeDef write_result_schema() {
  return {"WriteResult", [] {
            return js::record(
                       "What each mutation of an expected write came to, built from the "
                       "mutations' own responses.")
                .optional("version", js::text(),
                          "The task's version after the write, where the last response "
                          "determines it.")
                .required("parts", js::array(js::ref(write_part_schema())),
                          "One per mutation sent, in the order sent.");
          }};
}

// The writer puts `read` down as a literal `true`. The type here is a plain boolean, so the fixed
// value is stated only in the description, and a change to the writer would have to change that
// text too.
js::TypeDef write_fallback_schema() {
  return {"WriteFallback", [] {
            return js::record("That an expected write read its target before writing, and why.")
                .required("read", js::boolean(), "Always `true`: the write made one read.")
                .required("reason", js::text(),
                          "Why it could not take what it needed from the cache.");
          }};
}

// Each member is left out when absent, so a write with none of them set is the empty object `{}`.
// The three names must stay those that `write_expected_write_members` writes.
js::TypeDef expected_write_schema() {
  return {"ExpectedWrite", [] {
            return js::record(
                       "What a write that expected a version of its task came to: the "
                       "`result`, `fallback` and `spent` members of its JSON.")
                .optional("result", js::ref(write_result_schema()),
                          "What each mutation the write sent came to, and the version it left "
                          "the task at; present for a source that reports its writes' parts.")
                .optional("fallback", js::ref(write_fallback_schema()),
                          "That the write had to read its target first, and why; absent when "
                          "the write sent only its mutations.")
                .optional("spent", js::ref(spent_schema()),
                          "What the write spent at the sources that meter their own requests, "
                          "the fallback's read included.");
          }};
}

// Describes the same three members as `expected_write_schema`, but for a report that carries them
// at its own level. A member added to or renamed in one has to follow in the other and in the
// writer. The record is taken by value, so the caller's own copy stays as it was and only the
// returned one has the additions.
js::Record with_expected_write_members(js::Record report, bool with_spent) {
  // The result of the chain is not used: `optional` changes `report` in place, and the members
  // come after those that the caller has already described.
  report
      .optional("result", js::ref(write_result_schema()),
                "What each mutation an expected write sent came to; present when the write was "
                "made with `--expect` on a source that reports its writes' parts.")
      .optional("fallback", js::ref(write_fallback_schema()),
                "That an expected write read its target first, and why; absent when it sent "
                "only its mutations, and for a write made without `--expect`.");
  // A report that describes its own `spent` passes false; otherwise the same member name would be
  // described twice in one record.
  if (with_spent) {
    report.optional("spent", js::ref(spent_schema()),
                    "What an expected write spent at the sources that meter their own "
                    "requests, its fallback read included; absent for a write made without "
                    "`--expect`.");
  }
  return report;
}

// One entry covers a single budget in a single unit, and `lower_bound` applies to the whole sum.
// If 10 points were reported by a backend and 5 more modelled by a source, `amount` is 15 and
// `lower_bound` is true, to be read as at least 15.
js::TypeDef budget_spent_schema() {
  return {"BudgetSpent", [] {
            return js::record("What one command spent against one budget.")
                .required("budget", js::text(),
                          "The budget, as the source names it, such as `graphql` or `rest`.")
                .required("unit", js::text(),
                          "What it is metered in, such as `points` or `requests`.")
                .required("amount", js::uint64(), "How much was spent against it, in that unit.")
                .required("lower_bound", js::boolean(),
                          "Whether any part of `amount` was modelled by a source rather than "
                          "reported by its backend or counted, which makes `amount` a lower "
                          "bound on what the backend charged rather than a measurement of it.");
          }};
}

// The figures are differences, not running totals. A source whose request counter stood at 40
// before the command and 43 after it adds 3 to `requests`; a second one going from 7 to 9 brings
// the sum to 5.
js::TypeDef spent_schema() {
  // Budget and unit together identify an entry, so a reader looking up a budget by name alone may
  // find more than one, each in a different unit whose amounts cannot be added.
  return {"Spent", [] {
            return js::record(
                       "What one command spent, summed over the sources in it that meter their "
                       "own requests.\n\n**Source-owned.** Every figure is what a source said "
                       "it sent and spent while the command ran, read through the source's "
                       "`metering` operation before the command and again after it. The engine "
                       "adds the differences up by name and interprets none of them, which is "
                       "why the budget and unit names are open vocabulary.")
                .required("requests", js::uint64(),
                          "How many HTTP requests those sources sent for this command.")
                .required("budgets", js::array(js::ref(budget_spent_schema())),
                          "What those requests spent, one entry per budget and unit, ordered by "
                          "budget name.");
          }};
}

namespace cache {

// `entries` counts what the cache held when it was cleared, not what is left. `source` refers to
// the plug-in API's own schema for source names, so the rules for a name are kept in one place.
js::TypeDef cleared_cache_schema() {
  return {"ClearedCache", [] {
            return js::record("One cache that `cache clear` emptied.")
                .required("source", js::ref(api::source_name_schema()),
                          "The source whose cache it is.")
                .required("dir", js::text(), "The directory it lives in.")
                .required("entries", js::uint64(), "How many task entries it held.");
          }};
}

// `cleared` is required, so a run that reached no cache is described by an empty array rather than
// by a missing member.
js::TypeDef cache_cleared_schema() {
  return {"CacheCleared", [] {
            return js::record("What `cache clear` emptied: one entry per cache that it reached.")
                .required("cleared", js::array(js::ref(cleared_cache_schema())),
                          "The caches emptied, by source, in name order.");
          }};
}

}  // namespace cache

}  // namespace veltrax::core
