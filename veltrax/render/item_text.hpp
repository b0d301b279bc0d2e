// Text forms of single work items as the show verbs print them: a task with
// its comments and assets, a project, a document with its assets.
//
// Items are given with the text form of their qualified id
// (`<source>:<native>`); a project reference is shown qualified with the
// source part of that id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrax-plugin-api/asset.hpp"
#include "veltrax-plugin-api/comment.hpp"
#include "veltrax-plugin-api/work.hpp"
#include "veltrax/render/text.hpp"

namespace veltrax::cli::render {

// The id, key, title, status, priority, project and delivery fields, the
// common fields and the content; then the assets block; then, when
// `comments` is given, a blank line, "comments: N" (or "none") and each
// comment after a blank line.
std::string render_task_text(std::string_view id, const api::Task& task,
                             const std::optional<std::vector<api::Comment>>& comments,
                             const std::optional<std::vector<api::Asset>>& assets,
                             const TextStyle& style);

// The id, title and status fields, `members` and `member of` from the
// project's metadata, the common fields, the content and the assets.
std::string render_project_text(std::string_view id, const api::Project& project,
                                const std::optional<std::vector<api::Asset>>& assets,
                                const TextStyle& style);

// The id, title and project fields, the common fields, the content, then the
// assets block.
std::string render_document_text(std::string_view id, const api::Document& document,
                                 const std::optional<std::vector<api::Asset>>& assets,
                                 const TextStyle& style);

// A blank line, "assets: N" and one row per asset; "" for no list or an
// empty one.
std::string render_assets_text(const std::optional<std::vector<api::Asset>>& assets,
                               const TextStyle& style);

// The comment's field rows, a blank line and its body, ending in a line feed.
std::string render_comment_text(const api::Comment& comment, const TextStyle& style);

// "no comments" for none; otherwise the comment blocks, a blank line apart.
std::string render_comment_list_text(const std::vector<api::Comment>& comments,
                                     const TextStyle& style);

// "<category> (<name>)".
std::string render_status_text(const api::Status& status, const TextStyle& style);

// The source part of a qualified id's text: everything before its first colon.
std::string_view source_part(std::string_view qualified_id);

}  // namespace veltrax::cli::render
