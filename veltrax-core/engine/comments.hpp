// The comment walk: every page of one task's comments, read from its source
// one page after another. `task comment list` and the detail reads of
// `task show` and `task show-many` read comments through it.
//
// The walk trusts no page blindly: a page longer than the limit it was asked
// with, or a page handing back a cursor the walk has already sent, ends the
// walk with a `malformed` error, so a faulty source can neither flood nor
// loop it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "veltrax-plugin-api/source.hpp"

namespace veltrax::core {

// What a walk came to: the task's comments in the order the source's pages
// gave them, none when the source says the task does not exist, or the
// source's error (the comments collected before it are dropped).
using CommentWalk = api::SourceResult<std::optional<std::vector<api::Comment>>>;

// Walks from the first page, asking for pages of the source's declared
// `max_page_size` (1 when it declares 0).
CommentWalk walk_task_comments(api::TaskSource& source, const api::NativeId& task);

// Walks on from `first`, a first page already read (asked without a cursor)
// with `limit`; every further page is asked with the same limit. Returns at
// once when `first` has no next cursor.
CommentWalk walk_task_comments_from(api::TaskSource& source, const api::NativeId& task,
                                    api::Page<api::Comment> first, std::uint32_t limit);

}  // namespace veltrax::core
