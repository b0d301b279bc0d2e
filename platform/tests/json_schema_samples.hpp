// Sample types for the schema builder's and validator's tests.
#pragma once

#include "platform/json_schema/builder.hpp"

namespace veltrax::platform::json_schema::samples {

// A small family of types that exercises every shape: a newtype, a word
// enumeration, a self-referring record, a generic record with two instances,
// and a tagged union holding all kinds of alternatives.
inline TypeDef native_id() {
  return {"NativeId", [] { return newtype(text(), "A native id.", {{"minLength", 1}}); }};
}

inline TypeDef priority() {
  return {"Priority", [] { return words("How urgent.").word("high", "Do it now.").word("low"); }};
}

inline TypeDef task() {
  return {"Task", [] {
            return record("A task.")
                .closed()
                .required("id", ref(native_id()), "Its id.")
                .optional("title", text(), "Its title.")
                .optional("priority", ref(priority()), "How urgent it is.")
                .optional("count", uint32(), "How many.")
                .defaulted("labels", array(text()), "Its labels.", json::array())
                .optional("extra", any(), "Anything.")
                .optional("parent", ref(task()), "Its parent.");
          }};
}

inline TypeDef project() {
  return {"Project", [] { return record("A project.").required("name", text(), "Its name."); }};
}

inline TypeDef qualified(const TypeDef& item) {
  return {"Qualified",
          [item] {
            return record("An item with its source.")
                .required("source", text(), "Where it lives.")
                .required("item", ref(item), "The item.");
          },
          "Qualified<" + item.id() + ">"};
}

inline TypeDef search_hit() {
  return {"SearchHit", [] {
            return tagged("kind", "One hit.")
                .wrapped("task", ref(qualified(task())), "A task.")
                .wrapped("project", ref(qualified(project())), "A project.")
                .unit("none", "Nothing found.")
                .alternative("note", record("A note.").required("text", text(), "The note."));
          }};
}

}  // namespace veltrax::platform::json_schema::samples
