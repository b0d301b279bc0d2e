/*
 * Gives a request outcome its word, its JSON members and its schema. The word comes from the
 * variant's index, the member writer puts it first and adds what the alternative holds, and
 * `write_json` only wraps those members in an object. Both public schemas come from one helper and
 * differ solely in the shape of `error`. The member names and words are spelled out separately in
 * the schema, so a change to either has to be made there too.
 */
#include "veltrax-plugin-api/cache.hpp"

#include "platform/json_schema/builder.hpp"

namespace veltrax::api {

// The table must follow the order of the variant's alternatives: a `Rejected` has index 1 and so
// reads `rejected`.
std::string_view word(const RequestOutcome& value) {
  return kRequestOutcomeWords[value.value.index()];
}

// `Landed` matches neither branch and leaves `outcome` as the sole member.
void write_request_outcome_members(platform::JsonWriter& w, const RequestOutcome& value) {
  w.member("outcome", word(value));
  if (const auto* rejected = std::get_if<RequestOutcome::Rejected>(&value.value)) {
    w.member("error", rejected->error);
    // Written even when false, although the schema lets a reader do without it.
    w.member("stale", rejected->stale);
  } else if (const auto* unknown = std::get_if<RequestOutcome::Unknown>(&value.value)) {
    w.member("error", unknown->error);
  }
}

void write_json(platform::JsonWriter& w, const RequestOutcome& value) {
  w.begin_object();
  write_request_outcome_members(w, value);
  w.end_object();
}

namespace js = platform::json_schema;

namespace {

// `error` is the source error's object in the contract, and its text where a
// write report prints the outcome.
js::TypeDef request_outcome_schema_with(js::Shape error) {
  // Captured by value, because the lambda outlives this call and its parameter.
  return {"RequestOutcome", [error] {
            return js::tagged("outcome", "What one request a write sent came to.")
                .unit("landed", "The backend answered that it was applied.")
                .alternative("rejected",
                             js::record("The backend answered that it was refused.")
                                 .required("error", error, "What the backend said.")
                                 .defaulted("stale", js::boolean(),
                                            "Whether it was refused because an id the write took "
                                            "from a primed context — an\nitem's node id, a "
                                            "field's or an option's — no longer resolves.\n\nSuch "
                                            "a request is sent again once, after one read.",
                                            false))
                .alternative("unknown",
                             js::record("The request left and no answer came back, so whether "
                                        "it was applied cannot be known.\nNever sent again: "
                                        "doing so could apply it twice.")
                                 .required("error", error, "What went wrong."));
          }};
}

}  // namespace

js::TypeDef request_outcome_schema() {
  return request_outcome_schema_with(js::ref(source_error_schema()));
}

js::TypeDef printed_request_outcome_schema() {
  return request_outcome_schema_with(js::text());
}

}  // namespace veltrax::api
