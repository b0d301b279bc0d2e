#include "veltrax-plugin-api/comment_json.hpp"

#include <nlohmann/json.hpp>

#include "platform/json_write.hpp"
#include "veltrax-plugin-api/checked_read.hpp"

namespace veltrax::api {

bool read_comment_body(JsonReader& in, std::optional<CommentBody>& out) {
  std::string text;
  if (!read_json(in, text)) return false;
  auto body = CommentBody::create(std::move(text));
  if (!body) return in.fail(body.error().display());
  out = std::move(*body);
  return true;
}

bool read_comment_copy(JsonReader& in, std::optional<CommentCopy>& out) {
  std::optional<CommentBody> body;
  CommentOrigin origin;
  if (!RecordReader(in, "CommentCopy")
           .required("body", body, read_comment_body)
           .required("origin", origin)
           .read()) {
    return false;
  }
  out = CommentCopy{std::move(*body), std::move(origin)};
  return true;
}

bool read_new_comment(JsonReader& in, std::optional<NewComment>& out) {
  std::optional<CommentBody> body;
  std::optional<std::string> author;
  if (!RecordReader(in, "NewComment")
           .required("body", body, read_comment_body)
           .defaulted("author", author)
           .read()) {
    return false;
  }
  out = NewComment{std::move(*body), std::move(author)};
  return true;
}

bool read_json(JsonReader& in, CommentOrigin& out) {
  return RecordReader(in, "CommentOrigin")
      .required("task", out.task)
      .required("id", out.id)
      .optional("author", out.author)
      .optional("created_at", out.created_at)
      .optional("updated_at", out.updated_at)
      .optional("url", out.url)
      .read();
}

bool read_json(JsonReader& in, Comment& out) {
  RecordReader record(in, "Comment");
  record.required("id", out.id)
      .optional("author", out.author)
      .optional("created_at", out.created_at)
      .optional("updated_at", out.updated_at)
      .required("body", out.body)
      .optional("url", out.url);
  // A parsed array may leave the origin off its end; the text form of a
  // cached comment always holds all seven elements.
  out.origin.reset();
  if (in.from_text()) {
    record.optional("origin", out.origin);
  } else {
    record.defaulted("origin", out.origin);
  }
  return record.read();
}

std::expected<CommentOrigin, std::string> read_comment_origin(nlohmann::json value) {
  return message_only(read_value<CommentOrigin>(std::move(value)));
}

std::expected<Comment, std::string> read_comment(nlohmann::json value) {
  return message_only(read_value<Comment>(std::move(value)));
}

std::expected<CommentCopy, std::string> read_comment_copy(nlohmann::json value) {
  return read_tree_with<CommentCopy>(
      std::move(value),
      [](JsonReader& in, std::optional<CommentCopy>& out) { return read_comment_copy(in, out); });
}

std::expected<NewComment, std::string> read_new_comment(nlohmann::json value) {
  return read_tree_with<NewComment>(
      std::move(value),
      [](JsonReader& in, std::optional<NewComment>& out) { return read_new_comment(in, out); });
}

std::expected<CommentOrigin, std::string> read_comment_origin_text(std::string_view text) {
  return message_only(read_text<CommentOrigin>(text));
}

std::expected<Comment, std::string> read_comment_text(std::string_view text) {
  return message_only(read_text<Comment>(text));
}

void write_json(platform::JsonWriter& w, const CommentOrigin& origin) {
  w.begin_object();
  w.member("task", origin.task);
  w.member("id", origin.id);
  w.member("author", origin.author);
  w.member("created_at", origin.created_at);
  w.member("updated_at", origin.updated_at);
  w.member("url", origin.url);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const Comment& comment) {
  w.begin_object();
  w.member("id", comment.id);
  w.member("author", comment.author);
  w.member("created_at", comment.created_at);
  w.member("updated_at", comment.updated_at);
  w.member("body", comment.body);
  w.member("url", comment.url);
  if (comment.origin) {
    w.key("origin");
    write_json(w, *comment.origin);
  }
  w.end_object();
}

void write_json(platform::JsonWriter& w, const NewComment& comment) {
  w.begin_object();
  w.member("body", comment.body.str());
  w.member("author", comment.author);
  w.end_object();
}

void write_json(platform::JsonWriter& w, const CommentCopy& copy) {
  w.begin_object();
  w.member("body", copy.body.str());
  w.key("origin");
  write_json(w, copy.origin);
  w.end_object();
}

std::string write_comment_text(const Comment& comment) {
  return platform::to_compact(comment);
}

std::string write_comment_origin_text(const CommentOrigin& origin) {
  return platform::to_compact(origin);
}

}  // namespace veltrax::api
