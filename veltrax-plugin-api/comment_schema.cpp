// The JSON Schemas of the comment types.
#include <nlohmann/json.hpp>

#include "platform/json_schema/builder.hpp"
#include "veltrax-plugin-api/comment_json.hpp"
#include "veltrax-plugin-api/id_schema.hpp"

namespace veltrax::api {

namespace js = platform::json_schema;

namespace {

const js::json kDateTime = {{"format", "date-time"}};

}  // namespace

js::TypeDef comment_body_schema() {
  return {"CommentBody", [] {
            return js::newtype(
                js::text(),
                "What a comment says: anything at all, except nothing.\n\nAt least one byte; "
                "nothing else is checked or changed — no trimming, no newline normalisation — so "
                "a body of one space or one ending in a newline is kept exactly. The empty text is "
                "refused where the value is created or read.");
          }};
}

js::TypeDef comment_origin_schema() {
  return {
      "CommentOrigin", [] {
        return js::record("Where a copied comment came from: the comment as its origin holds it.")
            .required("task", js::text(),
                      "The task the comment is on at its origin, qualified: `<source>:<native "
                      "task id>`.")
            .required("id", js::ref(native_id_schema()), "The comment's own id at its origin.")
            .optional("author", js::text(),
                      "Who wrote it there, in that source's spelling of a person.")
            .optional("created_at", js::text(), "When the origin says it was written.", kDateTime)
            .optional("updated_at", js::text(), "When the origin says it last changed.", kDateTime)
            .optional("url", js::text(), "Where a person can open it at its origin.");
      }};
}

js::TypeDef comment_copy_schema() {
  return {"CommentCopy", [] {
            return js::record(
                       "A comment a copy writes on a task of its destination: what the comment "
                       "says at its origin, and where that is. `write_comment_copy` carries it as "
                       "`copy`; the comment answered, read back, carries `origin` as its own.")
                .required("body", js::ref(comment_body_schema()),
                          "What the comment says at its origin.")
                .required("origin", js::ref(comment_origin_schema()),
                          "The comment at its origin; its `task` is always qualified.");
          }};
}

js::TypeDef comment_schema() {
  return {
      "Comment", [] {
        return js::record(
                   "One comment on a task, as its source holds it.\n\nAn optional member is "
                   "absent when the source did not give it, which is not the same as the "
                   "source saying it is empty: an empty author is a present author.")
            .required("id", js::ref(native_id_schema()),
                      "The comment's own id, exactly as its source issued it. Never qualified: "
                      "a comment is addressed through the qualified id of the task it is on.")
            .optional("author", js::text(),
                      "Who wrote it, in the source's own spelling of a person.")
            .optional("created_at", js::text(), "When the source says it was written.", kDateTime)
            .optional("updated_at", js::text(), "When the source says it last changed.", kDateTime)
            .required("body", js::text(),
                      "What it says, byte for byte as it was written — a trailing newline "
                      "included.")
            .optional("url", js::text(), "Where a person can open it.")
            .optional("origin", js::ref(comment_origin_schema()),
                      "The comment this one is a copy of, at its origin — present only on a "
                      "comment a copy\nwrote, and absent on every comment a person wrote where "
                      "it is. On the second hop of a chained copy it still names the first "
                      "origin.");
      }};
}

js::TypeDef new_comment_schema() {
  return {"NewComment", [] {
            return js::record("One comment to add to a task.")
                .required("body", js::ref(comment_body_schema()), "What it says.")
                .optional("author", js::text(),
                          "Who wrote it, when the caller says. A source that records the author "
                          "itself refuses a comment carrying one rather than dropping it.",
                          {{"default", nullptr}});
          }};
}

}  // namespace veltrax::api
