// One item, one name. An item may answer to more than one name (a Linear
// issue to its key and to its id, a plug-in's task likewise): the name the
// user typed, or a record holds, is only how it was asked for. Right after
// its source first answers for it, the item is named by the id it answers
// with, and every later step of the command (copy records and counterparts,
// locks, held-by and cycle checks, graphs, duplicates in one command)
// compares that name only.
//
// An answer about another item than the one asked for is the source's
// fault, in process as over the plug-in protocol: shown under the name
// asked, it would pass one item off as another.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "veltrax-core/global_id.hpp"
#include "veltrax-plugin-api/error.hpp"
#include "veltrax-plugin-api/work.hpp"

namespace veltrax::core {

// Whether the item is the one asked for as `asked`: by its id, or a task by
// its key.
bool answers_to(const api::Task& task, std::string_view asked);
bool answers_to(const api::Project& project, std::string_view asked);
bool answers_to(const api::Document& document, std::string_view asked);

// "task", "project", "document".
std::string_view item_word(const api::Task&);
std::string_view item_word(const api::Project&);
std::string_view item_word(const api::Document&);

// The source's error for an answer naming `answered` to a request for
// `asked`.
api::SourceError answered_another(std::string_view method, std::string_view what,
                                  const GlobalId& asked, std::string_view answered);

// The item's own qualified id, in `asked`'s source; `malformed` "{method}
// was asked for {what} {asked} and answered with {what} {id}" when it is not
// the item asked for.
template <class Item>
std::expected<GlobalId, api::SourceError> answered_id(std::string_view method,
                                                      std::string_view what, const GlobalId& asked,
                                                      const Item& item) {
  if (item.id == asked.native) return asked;
  if (!answers_to(item, asked.native)) {
    return std::unexpected(answered_another(method, what, asked, item.id));
  }
  return GlobalId{asked.source, item.id};
}

// The same for the answer of a plain read (`get_task` and the like).
template <class Item>
std::expected<GlobalId, api::SourceError> answered_id(const GlobalId& asked, const Item& item) {
  const std::string_view what = item_word(item);
  return answered_id(std::string("get_").append(what), what, asked, item);
}

}  // namespace veltrax::core
