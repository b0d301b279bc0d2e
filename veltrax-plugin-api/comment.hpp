// Comments on tasks and where copied comments came from.
//
// A source reports `Comment`s; a caller adds a `NewComment`; a copy writes a
// `CommentCopy`. On backends that store nothing but text, a copied comment
// carries its `CommentOrigin` in a marker at the end of its body:
//
//   <body>\n\n<!-- veltrax.comment_origin `<origin as compact JSON>` -->
//
// `write_comment_origin_marker` appends it, `parse_comment_origin_marker`
// takes it back out into `Comment::origin`, and `checked_comment_body` keeps
// it over an edit. JSON forms and schemas are in comment_json.hpp.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/id.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::api {

// What a comment says: any text but the empty one, never trimmed or
// normalised.
class CommentBody {
 public:
  // The body, or the `refused` error "a comment body cannot be empty; write
  // what the comment says".
  static std::expected<CommentBody, SourceError> create(std::string text);

  const std::string& str() const { return text_; }

  friend bool operator==(const CommentBody&, const CommentBody&) = default;

 private:
  explicit CommentBody(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Where a copied comment came from: the comment as its origin holds it.
// `task` is `<source>:<native task id>`; it is checked where an origin is
// written or taken from a marker, not when one is read.
struct CommentOrigin {
  std::string task;
  NativeId id;
  std::optional<std::string> author = std::nullopt;
  std::optional<Timestamp> created_at = std::nullopt;
  std::optional<Timestamp> updated_at = std::nullopt;
  std::optional<std::string> url = std::nullopt;

  friend bool operator==(const CommentOrigin&, const CommentOrigin&) = default;
};

// One comment on a task as its source holds it. `body` may be empty: a copied
// comment whose body was only the marker reads back empty.
struct Comment {
  NativeId id;
  std::optional<std::string> author = std::nullopt;
  std::optional<Timestamp> created_at = std::nullopt;
  std::optional<Timestamp> updated_at = std::nullopt;
  std::string body;
  std::optional<std::string> url = std::nullopt;
  // Present only on a comment a copy wrote; names the first origin of a
  // chained copy.
  std::optional<CommentOrigin> origin = std::nullopt;

  friend bool operator==(const Comment&, const Comment&) = default;
};

// One comment to add. A source that records the author itself refuses one
// carrying an author rather than dropping it.
struct NewComment {
  CommentBody body;
  std::optional<std::string> author = std::nullopt;

  friend bool operator==(const NewComment&, const NewComment&) = default;
};

// One comment a copy writes.
struct CommentCopy {
  CommentBody body;
  CommentOrigin origin;

  friend bool operator==(const CommentCopy&, const CommentCopy&) = default;
};

// One of the writes a copy makes on one task's comments at once.
struct CommentCopyStep {
  // `copy` over the comment `existing`, or as a new comment; when `existing`
  // is gone, as a new comment.
  struct Write {
    std::optional<NativeId> existing;
    CommentCopy copy;
    friend bool operator==(const Write&, const Write&) = default;
  };
  struct Delete {
    NativeId comment;
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  std::variant<Write, Delete> step;
  friend bool operator==(const CommentCopyStep&, const CommentCopyStep&) = default;
};

// What one step did.
struct CommentCopyDone {
  // A write: the comment stored, and whether it replaced `existing` (else it
  // was added).
  std::optional<Comment> written;
  bool replaced = false;
  // A delete: the id removed; none when the comment was not there.
  std::optional<NativeId> deleted;
  friend bool operator==(const CommentCopyDone&, const CommentCopyDone&) = default;
};

// What a run of steps did, in order: the steps done, then, when the run
// stopped early, why: a failure, or the task gone (a write that found no
// such task). The steps after that were not run.
struct CommentCopiesDone {
  std::vector<CommentCopyDone> done;
  std::optional<SourceError> failure;
  bool task_gone = false;
};

// `body`, two line feeds and the origin's marker. Never fails.
std::string write_comment_origin_marker(const CommentOrigin& origin, std::string_view body);

// The comment with its origin settled: an origin it carries is kept only when
// its task is qualified; otherwise a readable marker at the end of the body is
// taken out of the body into `origin`. What cannot be read stays as it is.
Comment parse_comment_origin_marker(Comment comment);

// The body an edit stores: the new text, with the stored text's marker
// carried over when the new text has none of its own.
CommentBody checked_comment_body(std::string_view stored, CommentBody new_body);

// Whether `text` ends in a readable origin marker, so that an edit storing it
// needs nothing carried over.
bool carries_comment_origin_marker(std::string_view text);

// The origin unchanged when its task is a qualified task id, else the
// `malformed` error naming it.
std::expected<CommentOrigin, SourceError> bad_origin_task_error(CommentOrigin origin);

// The `refused` error of a source kind that has no comments.
SourceError refuse_no_comments(std::string_view plugin_kind);

}  // namespace veltrax::api
