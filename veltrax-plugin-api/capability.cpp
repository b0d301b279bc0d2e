/*
 * Converts the capability enums and the `Capabilities` record to and from JSON and describes them
 * as schemas. Each enum is written and read through one word table, indexed by the enum's value.
 * The record's reader and writer both walk the member list in `visit_members`, while the schemas
 * repeat words, members and defaults by hand. A new word or member therefore needs a change in the
 * header, in the schema and, for a member, in that list.
 */
#include "veltrax-plugin-api/capability.hpp"

#include "platform/json_schema/builder.hpp"

namespace veltrax::api {

// The enum value is the index, so the table has to keep the enum's order: `Support::unsupported`
// is 1 and gives the second word. Reordering one without the other would swap meanings without a
// compile error.
std::string_view word(Support value) {
  return kSupportWords[static_cast<int>(value)];
}
// The words use hyphens where the enumerators use underscores: `forward_only` is 1 and gives
// `forward-only`.
std::string_view word(DependencySupport value) {
  return kDependencySupportWords[static_cast<int>(value)];
}
std::string_view word(WriteSupport value) {
  return kWriteSupportWords[static_cast<int>(value)];
}
// The enumerators `public_` and `private_` end in an underscore because the bare words are C++
// keywords; the table's words have none.
std::string_view word(StoreVisibility value) {
  return kStoreVisibilityWords[static_cast<int>(value)];
}

// An enum is written as a bare string, which is what lets `w.member` place it directly as a
// member's value in `Capabilities`.
void write_json(platform::JsonWriter& w, Support value) {
  w.string(word(value));
}
void write_json(platform::JsonWriter& w, DependencySupport value) {
  w.string(word(value));
}
void write_json(platform::JsonWriter& w, WriteSupport value) {
  w.string(word(value));
}
void write_json(platform::JsonWriter& w, StoreVisibility value) {
  w.string(word(value));
}

// Reads against the same table `word` indexes, so a word that was written leads back to the value
// it came from.
bool read_json(JsonReader& in, Support& out) {
  return read_word(in, kSupportWords, out);
}
bool read_json(JsonReader& in, DependencySupport& out) {
  return read_word(in, kDependencySupportWords, out);
}
bool read_json(JsonReader& in, WriteSupport& out) {
  return read_word(in, kWriteSupportWords, out);
}
bool read_json(JsonReader& in, StoreVisibility& out) {
  return read_word(in, kStoreVisibilityWords, out);
}

namespace {

// One list of the members serves the reader and the writer, so the two
// cannot drift apart.
template <typename Visit>
void visit_members(Capabilities& value, Visit&& visit) {
  // The flag tells the reader whether a member may be absent; the writer ignores it. The order of
  // these calls is the order of the members in the output. Since the members have three different
  // types, a visitor has to be generic. A member added for newer plug-ins needs true here, or
  // every value written without it would be refused.
  visit("projects", value.projects, false);
  visit("documents", value.documents, true);
  visit("comments", value.comments, true);
  visit("assets", value.assets, true);
  visit("priority", value.priority, true);
  visit("filter_by_priority", value.filter_by_priority, true);
  visit("filter_by_comment_activity", value.filter_by_comment_activity, true);
  visit("filter_by_metadata", value.filter_by_metadata, true);
  visit("filter_by_origin", value.filter_by_origin, true);
  visit("orphan_tasks", value.orphan_tasks, false);
  visit("filter_by_label", value.filter_by_label, false);
  visit("filter_by_status", value.filter_by_status, false);
  visit("search_title", value.search_title, false);
  visit("search_content", value.search_content, false);
  visit("task_dependencies", value.task_dependencies, false);
  visit("project_dependencies", value.project_dependencies, false);
  visit("max_page_size", value.max_page_size, false);
}

}  // namespace

void write_json(platform::JsonWriter& w, const Capabilities& value) {
  // `visit_members` takes a mutable reference so that the reader can fill the members through it.
  // Copying keeps the caller's value const, and costs little for a record of enums and one
  // integer.
  Capabilities copy = value;
  w.begin_object();
  // The unnamed bool is the may-be-absent flag: members that a reader could do without are written
  // too, even when they are `unsupported`.
  visit_members(copy,
                [&](std::string_view name, const auto& member, bool) { w.member(name, member); });
  w.end_object();
}

bool read_json(JsonReader& in, Capabilities& out) {
  // Resets whatever the caller passed in, so nothing from an earlier value survives. Without it,
  // an `out` that already had `comments` as `native` could keep that when the input does not
  // mention comments.
  out = Capabilities{};
  RecordReader reader(in, "Capabilities");
  // The walk declares each member to the reader, bound to its field in `out`; the outcome comes
  // from `read` afterwards. For example, `documents` arrives with true and is declared as
  // defaulted, while `projects` arrives with false and is required.
  visit_members(out, [&](std::string_view name, auto& member, bool defaulted) {
    if (defaulted) {
      reader.defaulted(name, member);
    } else {
      reader.required(name, member);
    }
  });
  return reader.read();
}

}  // namespace veltrax::api

namespace veltrax::api {

namespace js = platform::json_schema;

// The words are typed again here rather than taken from `kSupportWords`, so the two have to be
// kept equal by hand.
js::TypeDef support_schema() {
  return {"Support", [] {
            return js::words(
                       "Whether a source applies one predicate itself.\n\nA source declaring "
                       "`unsupported` ignores the predicate and answers with the wider set; the "
                       "engine narrows that answer with the same matching rules, so a predicate "
                       "means the same wherever it is applied.")
                .word("native", "The source applies this predicate itself.")
                .word("unsupported",
                      "The source ignores this predicate; the engine narrows the wider result.");
          }};
}

// Has to match `kDependencySupportWords`. The two dependency members of `Capabilities` refer to
// this definition and are both required, so a source has to state them even if it walks forward
// edges only.
js::TypeDef dependency_support_schema() {
  return {"DependencySupport", [] {
            return js::words(
                       "How far a source can walk its own dependency edges.\n\nThere is no "
                       "unsupported word: every source reports an item's forward edges. The "
                       "engine answers the reverse direction of a `forward-only` source by a "
                       "bounded scan and reports it as emulated.")
                .word("both-directions", "The source answers both directions itself.")
                .word("forward-only",
                      "The source answers forward edges; the engine emulates the reverse.");
          }};
}

// Stands apart from `capabilities_schema`: no member of `Capabilities` has this type, so whether a
// source can be written through is not learned from that record. Its words have to match
// `kWriteSupportWords`.
js::TypeDef write_support_schema() {
  return {"WriteSupport", [] {
            return js::words(
                       "Whether a source can be written through at all.\n\nNothing compensates "
                       "for a destination that cannot be written: a copy into a source declaring "
                       "`unsupported` is refused, naming the source and its plugin.")
                .word("supported",
                      "The source creates and updates items through its own write interface.")
                .word("unsupported",
                      "The source has no write side; a copy naming it as a destination is "
                      "refused.");
          }};
}

// Mirrors `visit_members`: a member is `defaulted` here exactly where the flag there is true, and
// the order is the same. An object with just the nine required members fits the schema and reads
// as `unsupported` for the other eight. If the two lists part, the schema promises something the
// reader does not do.
js::TypeDef capabilities_schema() {
  return {
      "Capabilities", [] {
        // Makes a new reference for each member, so the members share one named definition instead
        // of repeating its words.
        const auto support = [] { return js::ref(support_schema()); };
        const auto deps = [] { return js::ref(dependency_support_schema()); };
        // The default shown for the eight defaulted members. It has to be a word of
        // `support_schema` and equal the initializers in `Capabilities`, which are what the reader
        // falls back on.
        const js::json unsupported = "unsupported";
        return js::record("One source's declared abilities.")
            .required("projects", support(), "Whether the source has projects at all.")
            .defaulted("documents", support(),
                       "Whether the source has documents at all.\n\nA holding flag: a source "
                       "declaring `unsupported` is never asked for a document, and a document "
                       "read across several sources reports it as holding none.",
                       unsupported)
            .defaulted("comments", support(),
                       "Whether the source's tasks have comments at all.\n\nA holding flag: a "
                       "source declaring `unsupported` is never sent a comment call, and a "
                       "query with `commented_since` keeps none of its tasks. Comment writes "
                       "also need the source to be writable.",
                       unsupported)
            .defaulted("assets", support(),
                       "Whether the source stores the image assets a task's or a document's "
                       "content references.\n\nA source declaring `native` is handed a "
                       "record's assets beside the record's own write; one declaring "
                       "`unsupported` is never handed an asset, and a write carrying one into "
                       "it is refused before anything is written.",
                       unsupported)
            .defaulted("priority", support(),
                       "Whether the source's tasks hold a priority at all.\n\nA source "
                       "declaring `unsupported` reports every priority as `none` and is "
                       "never handed another.",
                       unsupported)
            .defaulted("filter_by_priority", support(),
                       "Whether the source keeps only the tasks whose priority a query lists, "
                       "itself.\n\nA predicate flag: when `unsupported` the engine narrows.",
                       unsupported)
            .defaulted("filter_by_comment_activity", support(),
                       "Whether the source keeps only the tasks a query's `commented_since` "
                       "selects, itself.\n\nA predicate flag: when `unsupported` the engine "
                       "reads the comments of every task the other predicates kept.",
                       unsupported)
            .defaulted("filter_by_metadata", support(),
                       "Whether the source keeps only the tasks every one of a query's "
                       "`metadata` matches holds of, itself.\n\nA predicate flag: when "
                       "`unsupported` the engine narrows over each task's own metadata.",
                       unsupported)
            .defaulted("filter_by_origin", support(),
                       "Whether the source keeps only the tasks whose copy origin is a "
                       "query's `origin`, itself.\n\nA predicate flag: when `unsupported` the "
                       "engine narrows over each task's own metadata.",
                       unsupported)
            .required("orphan_tasks", support(),
                      "Whether the source can select tasks belonging to no project.")
            .required("filter_by_label", support(), "Whether the source filters by label itself.")
            .required("filter_by_status", support(), "Whether the source filters by status itself.")
            .required("search_title", support(), "Whether the source searches titles itself.")
            .required("search_content", support(), "Whether the source searches bodies itself.")
            .required("task_dependencies", deps(), "How far the source can walk task dependencies.")
            .required("project_dependencies", deps(),
                      "How far the source can walk project dependencies.")
            .required("max_page_size", js::uint32(),
                      "The largest page the source will serve. At least 1 — a source that "
                      "serves no rows\ncannot be paged, and every implementation rejects "
                      "zero where its config is read.");
      }};
}

}  // namespace veltrax::api
