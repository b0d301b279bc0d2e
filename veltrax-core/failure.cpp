/*
 * Turns the error that ended a command into a `Failure` and writes failures as JSON. An engine
 * error is first unwrapped to its innermost cause; the `PartsOf` visitor then reduces that variant
 * to a kind word, a source name and a source error, from which the failure is filled. The message
 * alone comes from the outer error. The parts borrow from the error being converted, so it must
 * stay alive until the failure is built. Configuration errors take a direct route that needs no
 * parts.
 */
#include "veltrax-core/failure.hpp"

#include <string_view>

namespace veltrax::core {

namespace {

namespace ee = engine_error;

// What the failure takes of one variant: its kind word (none: the source
// error's), the source it names, and the source error that sets the class.
struct Parts {
  // Empty only when `error` is set: the conversion asks `error` for its word whenever this is
  // empty, and would dereference null otherwise. It is a view, so the word must outlive the
  // conversion, as the literals below do.
  std::optional<std::string_view> kind;
  // Points into the variant being visited. Null leaves the failure without a source.
  const std::string* source = nullptr;
  // Also borrowed from the variant. Null leaves the class at the default of `Failure`, `refused`,
  // and the retry wait empty.
  const api::SourceError* error = nullptr;
};

Parts kind_only(std::string_view kind) {
  return {kind};
}
// Keeps the address of `source`, so pass a field of the error itself; a temporary string would
// dangle.
Parts with_source(std::string_view kind, const std::string& source) {
  return {kind, &source};
}
// Leaves the kind empty, which makes the conversion report the source error's own word instead of
// one chosen here.
Parts source_caused(const std::string& source, const api::SourceError& error) {
  return {std::nullopt, &source, &error};
}

// Has no generic overload, so a variant without an entry does not slip through under some default
// word. Several variants may share one word; what then tells them apart in the output is the
// message.
struct PartsOf {
  Parts operator()(const ee::UnknownSource&) const { return kind_only("unknown-source"); }
  Parts operator()(const ee::BadPageToken&) const { return kind_only("page-token"); }
  Parts operator()(const ee::NoSources&) const { return kind_only("no-sources"); }
  Parts operator()(const ee::NotPrivateDestination& e) const {
    return with_source("not-private-destination", e.destination);
  }
  Parts operator()(const ee::DestinationNotPrivate& e) const {
    return with_source("destination-not-private", e.destination);
  }
  Parts operator()(const ee::VisibilityUnreadable& e) const {
    // Sets both a kind word and a source error: the engine's word is reported, while the class and
    // any rate-limit wait still come from the source error.
    return {"visibility-unreadable", &e.destination, &e.error};
  }
  Parts operator()(const ee::BoundaryRefused& e) const {
    return with_source("boundary-refused", e.destination);
  }
  Parts operator()(const ee::BoundaryUnavailable& e) const {
    return with_source("boundary-unavailable", e.destination);
  }
  // The source reported is the destination, not the private source that the reference names.
  // `PrivateItemReference` does the same under the same word.
  Parts operator()(const ee::PrivateSourceReference& e) const {
    return with_source("private-reference", e.destination);
  }
  Parts operator()(const ee::PrivateItemReference& e) const {
    return with_source("private-reference", e.destination);
  }
  Parts operator()(const ee::ReferenceUnclassified& e) const {
    return with_source("reference-unclassified", e.destination);
  }
  Parts operator()(const ee::ProjectUnclassified&) const {
    return kind_only("project-unclassified");
  }
  Parts operator()(const ee::PrivateMember&) const { return kind_only("private-member"); }
  Parts operator()(const ee::DestinationNotWritable& e) const {
    return with_source("not-writable", e.source);
  }
  Parts operator()(const ee::NoDocuments& e) const { return with_source("no-documents", e.source); }
  Parts operator()(const ee::ExpectOneTask&) const { return kind_only("expect-one-task"); }
  Parts operator()(const ee::NotCached& e) const { return with_source("not-cached", e.source); }
  Parts operator()(const ee::NoComments& e) const { return with_source("no-comments", e.source); }
  Parts operator()(const ee::CommentsNotWritable& e) const {
    return with_source("not-writable", e.source);
  }
  Parts operator()(const ee::StatusNotWritable& e) const {
    return with_source("not-writable", e.source);
  }
  Parts operator()(const ee::MetadataNotWritable& e) const {
    return with_source("not-writable", e.source);
  }
  Parts operator()(const ee::PriorityNotWritable& e) const {
    return with_source("not-writable", e.source);
  }
  Parts operator()(const ee::ContentNotWritable& e) const {
    return with_source("not-writable", e.source);
  }
  Parts operator()(const ee::UpdateNotWritable& e) const {
    return with_source("not-writable", e.source);
  }
  Parts operator()(const ee::AssetNotReferenced&) const {
    return kind_only("asset-not-referenced");
  }
  Parts operator()(const ee::MissingAsset&) const { return kind_only("asset-not-given"); }
  Parts operator()(const ee::AssetGivenTwice&) const { return kind_only("asset-given-twice"); }
  Parts operator()(const ee::AssetsUnsupported& e) const {
    return with_source("assets-unsupported", e.source);
  }
  Parts operator()(const ee::AssetNotHeld&) const { return kind_only("asset-not-held"); }
  Parts operator()(const ee::CreateNotWritable& e) const {
    return with_source("not-writable", e.source);
  }
  Parts operator()(const ee::RenderNotWritable& e) const {
    return with_source("not-writable", e.source);
  }
  Parts operator()(const ee::MissingAnswers&) const {
    return kind_only("template-missing-required");
  }
  // The one entry whose word is not fixed here: it depends on which template failure the error
  // carries.
  Parts operator()(const ee::Template& e) const { return kind_only(template_kind_word(e.failure)); }
  Parts operator()(const ee::NoStoredAnswers&) const { return kind_only("no-stored-answers"); }
  Parts operator()(const ee::NoTemplate&) const { return kind_only("no-template"); }
  Parts operator()(const ee::MalformedProvenance&) const {
    return kind_only("malformed-provenance");
  }
  Parts operator()(const ee::TemplateNotAFile&) const { return kind_only("template-not-a-file"); }
  Parts operator()(const ee::TemplateNotTrusted&) const {
    return kind_only("template-not-trusted");
  }
  // A different word from `PriorityNotWritable` above, which reports `not-writable`.
  Parts operator()(const ee::NoPriority& e) const { return with_source("no-priority", e.source); }
  Parts operator()(const ee::NoSuchProject&) const { return kind_only("no-such-item"); }
  Parts operator()(const ee::NoSuchDocument&) const { return kind_only("no-such-item"); }
  Parts operator()(const ee::NotAGroup&) const { return kind_only("graph-group"); }
  Parts operator()(const ee::DependencyCycle&) const { return kind_only("dependency-cycle"); }
  // Shares its word with `DependencyCycle`, so a reader of the JSON handles both alike.
  Parts operator()(const ee::CycleClosed&) const { return kind_only("dependency-cycle"); }
  Parts operator()(const ee::NoSuchTask&) const { return kind_only("no-such-item"); }
  Parts operator()(const ee::NoSuchComment&) const { return kind_only("no-such-comment"); }
  // This variant and the others built with `source_caused` have no word of their own. The same
  // source error therefore gives the same kind whichever of them carries it.
  Parts operator()(const ee::SourceBroken& e) const { return source_caused(e.source, e.error); }
  Parts operator()(const ee::SourceFailed& e) const { return source_caused(e.source, e.error); }
  Parts operator()(const ee::CommandNotEnded& e) const { return source_caused(e.source, e.error); }
  Parts operator()(const ee::DanglingReference& e) const {
    return with_source("dangling-reference", e.source);
  }
  Parts operator()(const ee::DestinationBroken& e) const {
    return source_caused(e.source, e.error);
  }
  Parts operator()(const ee::NoSuchItem&) const { return kind_only("no-such-item"); }
  Parts operator()(const ee::StaleOrigin&) const { return kind_only("stale-origin"); }
  Parts operator()(const ee::StaleLink&) const { return kind_only("stale-link"); }
  Parts operator()(const ee::CreateWith&) const { return kind_only("create-with"); }
  // The same word as `NoComments`, so changing one without the other would split a kind that is
  // now shared.
  Parts operator()(const ee::CommentsNotCarried& e) const {
    return with_source("no-comments", e.source);
  }
  Parts operator()(const ee::QueryNotTasks&) const { return kind_only("query-not-tasks"); }
  Parts operator()(const ee::CommentsNotDocuments&) const {
    return kind_only("comments-not-documents");
  }
  Parts operator()(const ee::ChangedWhileCopied&) const {
    return kind_only("changed-while-copied");
  }
  Parts operator()(const ee::CreateCarried&) const { return kind_only("create-carried"); }
  Parts operator()(const ee::NotAMember&) const { return kind_only("not-a-member"); }
  Parts operator()(const ee::UnrecordedMember&) const { return kind_only("unrecorded-member"); }
  Parts operator()(const ee::Misrouted&) const { return kind_only("misrouted"); }
  Parts operator()(const ee::CopySourceFailed& e) const { return source_caused(e.source, e.error); }
  // Never reached: the cause is unwrapped first.
  Parts operator()(const ee::RollbackFailed&) const { return kind_only("rollback-failed"); }
  // Reached only by a `CopyUndone` whose `cause` is null; with a cause, the unwrapping loop steps
  // past it.
  Parts operator()(const ee::CopyUndone&) const { return kind_only("copy-undone"); }
};

// The failure a wrapping undo failure stands for.
const EngineError* wrapped_cause(const EngineError& error) {
  // The wrapper keeps ownership of its cause, so the returned pointer is valid only while `error`
  // lives. Null, here or at the end, stops the unwrapping.
  if (const auto* rollback = error.get_if<ee::RollbackFailed>()) return rollback->cause.get();
  if (const auto* undone = error.get_if<ee::CopyUndone>()) return undone->cause.get();
  return nullptr;
}

}  // namespace

// For example, a rollback failure caused by a rate-limited `SourceFailed` reports that source's
// word, name, class and wait, under the rollback's text.
Failure failure_from_engine_error(const EngineError& error) {
  const EngineError* cause = &error;
  while (const EngineError* wrapped = wrapped_cause(*cause)) cause = wrapped;
  // Visits the innermost cause, so the pointers in `parts` reach into an object that `error` owns.
  const Parts parts = cause->visit(PartsOf{});

  Failure failure;
  failure.message = error.text();
  // The second branch can dereference `error` because an empty kind comes only from
  // `source_caused`, which sets it.
  failure.kind = parts.kind ? std::string(*parts.kind) : std::string(parts.error->word());
  // A name that breaks the rule costs only this member; the kind, class and message are still
  // reported.
  if (parts.source && api::is_source_name(*parts.source)) failure.source = *parts.source;
  if (parts.error) {
    failure.failure_class = failure_class_of(*parts.error);
    // For other kinds of source error the wait stays empty, whatever their field holds.
    if (parts.error->kind == api::SourceErrorKind::rate_limited) {
      failure.retry_after_seconds = parts.error->retry_after_seconds;
    }
  }
  return failure;
}

Failure failure_from_config_error(const config::ConfigError& error) {
  // Filled by position, so it depends on the field order of `Failure`: class, kind, source,
  // message, wait.
  return {FailureClass::refused, std::string(error.kind_word()), std::nullopt, error.text(),
          std::nullopt};
}

void write_json(platform::JsonWriter& w, const Failure& failure) {
  w.begin_object();
  w.member("class", failure.failure_class);
  w.member("kind", failure.kind);
  w.member("source", failure.source);
  w.member("message", failure.message);
  w.member("retry_after_seconds", failure.retry_after_seconds);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const FailureDocument& document) {
  w.begin_object();
  w.member("failure", document.failure);
  // Adds its members to the object opened above, so it has to run before `end_object`.
  write_expected_write_members(w, document.sent_write);
  w.end_object();
}

}  // namespace veltrax::core
