// JSON forms of the comment types: readers from a parsed value (object and
// array forms) and from JSON text, the writers, and the schemas.
//
// Writers put members in declaration order; absent optional members are
// written as null, except `Comment::origin`, which is left out when absent so
// that readers older than it see the form they know.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/json_schema/fwd.hpp"
#include "veltrax-plugin-api/comment.hpp"

namespace veltrax::platform {
class JsonWriter;
}

namespace veltrax::api {

class JsonReader;

// The record readers of both modes (see json_read.hpp).
bool read_json(JsonReader& in, CommentOrigin& out);
bool read_json(JsonReader& in, Comment& out);
// Types without an empty state fill an optional (see checked_read.hpp). A
// body must not be empty: the refusal is CommentBody's own text.
bool read_comment_body(JsonReader& in, std::optional<CommentBody>& out);
bool read_new_comment(JsonReader& in, std::optional<NewComment>& out);
bool read_comment_copy(JsonReader& in, std::optional<CommentCopy>& out);

// From a parsed value: an object (members matched by name, others skipped)
// or an array in member order.
std::expected<CommentOrigin, std::string> read_comment_origin(nlohmann::json value);
std::expected<Comment, std::string> read_comment(nlohmann::json value);
std::expected<CommentCopy, std::string> read_comment_copy(nlohmann::json value);
std::expected<NewComment, std::string> read_new_comment(nlohmann::json value);

// From JSON text: one value, then only white space. An object's members are
// taken in text order and a repeated name is refused.
std::expected<CommentOrigin, std::string> read_comment_origin_text(std::string_view text);
std::expected<Comment, std::string> read_comment_text(std::string_view text);

// Compact JSON text in declaration order.
std::string write_comment_text(const Comment& comment);
std::string write_comment_origin_text(const CommentOrigin& origin);

// The same forms through any writer (compact, indented or value tree).
void write_json(platform::JsonWriter& w, const Comment& comment);
void write_json(platform::JsonWriter& w, const CommentOrigin& origin);
void write_json(platform::JsonWriter& w, const NewComment& comment);
void write_json(platform::JsonWriter& w, const CommentCopy& copy);

platform::json_schema::TypeDef comment_schema();
platform::json_schema::TypeDef comment_origin_schema();
platform::json_schema::TypeDef comment_copy_schema();
platform::json_schema::TypeDef new_comment_schema();
platform::json_schema::TypeDef comment_body_schema();

}  // namespace veltrax::api
