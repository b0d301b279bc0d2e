// The published schemas of the templates' documents: a template's declared
// variables, a render, stored answers, the provenance record an item keeps,
// and what regenerating an item in place answers.
#include "platform/json_schema/builder.hpp"
#include "veltrax-core/template/answers.hpp"
#include "veltrax-core/template/chain.hpp"
#include "veltrax-core/template/provenance.hpp"
#include "veltrax-core/template/regenerate.hpp"
#include "veltrax-core/template/values.hpp"
#include "veltrax-core/template/variable.hpp"

namespace veltrax::core {

namespace js = platform::json_schema;

// The braces pair the published type name with a lambda that builds the schema's body, and other
// definitions point at it through `js::ref(sha256_digest_schema())`. Renaming the string therefore
// changes the published name everywhere it is referred to, while the C++ function name is free to
// differ.
js::TypeDef sha256_digest_schema() {
  return {"Sha256Digest", [] {
            // The pattern is anchored at both ends, so a value that matches is exactly 71
            // characters: the 7 of `sha256:` and 64 digits. Uppercase hex does not match, nor does
            // a bare digest without the prefix.
            return js::newtype(js::text(), "`sha256:` and 64 lowercase hex digits.",
                               {{"pattern", "^sha256:[0-9a-f]{64}$"}});
          }};
}

js::TypeDef variable_type_schema() {
  return {"VariableType", [] {
            // `list` is the one word that needs a second field to be complete: TemplateVariable
            // pairs it with `items`, whose words come from ItemType.
            return js::words("What one variable holds.")
                .word("string", "One line of text.")
                .word("text", "Text of any number of lines.")
                .word("integer", "A whole number.")
                .word("boolean", "`true` or `false`.")
                .word("list", "A list, of the variable's `items`.")
                .word("object", "A mapping from string keys to values.");
          }};
}

js::TypeDef item_type_schema() {
  return {"ItemType", [] {
            // These two words are a subset of VariableType's six, so a list of integers or a list
            // of lists has no word to describe its entries.
            return js::words("What each entry of a `list` variable holds.")
                .word("string", "Strings.")
                .word("object", "Mappings from string keys to values.");
          }};
}

js::TypeDef template_variable_schema() {
  return {"TemplateVariable", [] {
            // The ties between the fields live in the description text, since the builder calls
            // below declare each field on its own. For example, a `list` variable of strings with
            // a default of `["a"]` carries `items` as `string` and `required` as false. `default`
            // is `js::any()` because its shape follows `type` and so differs from one variable to
            // the next.
            return js::record(
                       "One variable of a template's declared set, merged down its chain.\n\nOne "
                       "is made only by loading a template, so `items` is present exactly when "
                       "`type` is `list`, a `default` is a value of the variable's type, and "
                       "`required` is never `true` beside one.")
                .required("name", js::text(), "The variable's name, as the template body uses it.")
                .required("description", js::text(),
                          "What the variable is for; what a prompt shows.")
                .required("type", js::ref(variable_type_schema()), "What the variable holds.")
                .optional("items", js::ref(item_type_schema()),
                          "What each entry holds, for a `list` variable and no other.")
                .required("required", js::boolean(),
                          "Whether rendering without an answer is refused. An optional variable "
                          "with no answer and no default renders as `none`.")
                .defaulted("default", js::any(), "The value used when no answer is given.",
                           std::nullopt)
                .required("declared_in", js::text(),
                          "The chain file whose declaration this is: the one nearest the "
                          "rendered template.");
          }};
}

js::TypeDef template_variables_schema() {
  return {"TemplateVariables", [] {
            // `variables` is an array because its order carries meaning, which the members of a
            // JSON object would not keep. `digest` is plain text here, with its format given in
            // words; the provenance and regeneration records refer to Sha256Digest and its pattern
            // instead.
            return js::record(
                       "What `veltrax template variables` answers with: a template's declared "
                       "set.")
                .required("template", js::text(), "The rendered template's resolved name.")
                .required("digest", js::text(),
                          "The chain's digest, `sha256:` and 64 lowercase hex digits, over every "
                          "file the chain reads in first-load order, each template that an "
                          "expression names counted as it names one when every variable takes "
                          "its default.")
                .required("variables", js::array(js::ref(template_variable_schema())),
                          "Every declared variable, in declaration order along the chain.");
          }};
}

js::TypeDef rendered_template_schema() {
  return {"RenderedTemplate", [] {
            // The keys of `answers` are the template's own variable names, so they cannot be
            // listed as fields and the schema is a map of any value. A declared optional variable
            // with neither answer nor default still has an entry, holding `null`, so a reader must
            // tell null from absent.
            return js::record("A rendered template: what `veltrax template render` answers with.")
                .required("body", js::text(), "The rendered text.")
                .required("digest", js::text(),
                          "The digest of every file of the chain these answers render, in "
                          "first-load order, `sha256:` and 64 lowercase hex digits. That is the "
                          "order in which the render first read each file, a template that an "
                          "expression named included, then any file of the chain that it did not "
                          "read.")
                .required("answers", js::map(js::any()),
                          "Every declared variable and the value it rendered with: an answer, a "
                          "default, or `null` for an optional variable given neither.");
          }};
}

js::TypeDef template_answers_schema() {
  return {"TemplateAnswers", [] {
            // A newtype over the map makes the document the bare object of answers, with no
            // wrapping record, which matches the plain JSON value that
            // `stored_answers_for_command` returns. A `null` entry means the variable went
            // unanswered; a later regeneration leaves such entries out of its base answers.
            return js::newtype(
                js::map(js::any()),
                "What `task answers`, `project answers` and `document answers` answer with: the "
                "resolved answers an item was last rendered from (defaults applied, `null` for "
                "an optional variable given neither), by variable name, exactly as its source "
                "keeps them.");
          }};
}

js::TypeDef template_provenance_schema() {
  return {"TemplateProvenance", [] {
            // The three digests cover different things, so each can reveal a different change: an
            // edited template file, an item's content edited by hand, or stored answers that are
            // no longer the ones rendered with. The answers are put in canonical form first so
            // that key order does not matter: `{"b": 1, "a": null}` is hashed as
            // `{"a":null,"b":1}`. `closed()` is set on this record alone among those here.
            return js::record(
                       "What a task, a project or a document created or regenerated from a "
                       "template records under its reserved metadata key, "
                       "`veltrax.template`.\n\nAn item created from a plain body records none.")
                .closed()
                .required("template", js::text(),
                          "The template it was rendered from: the absolute path of a template "
                          "file, or a loader document's `reference` verbatim. Recorded whole, "
                          "whatever its length.")
                .required("digest", js::ref(sha256_digest_schema()),
                          "The chain digest the content was rendered with.")
                .required("body_digest", js::ref(sha256_digest_schema()),
                          "The SHA-256 of the item's content exactly as written.")
                .required("answers_digest", js::ref(sha256_digest_schema()),
                          "The SHA-256 of the resolved answers (defaults applied) as canonical "
                          "JSON: keys sorted, no insignificant whitespace, UTF-8.");
          }};
}

js::TypeDef regenerated_schema() {
  return {
      "Regenerated", [] {
        // The five fields follow the `Regenerated` struct and the order given for its
        // `write_json`, so a field added to one has to be added to all three. `changed` reads the
        // same way for a dry run, which reports the difference without writing it.
        return js::record("What `task render`, `project render` and `document render` answer with.")
            .required("id", js::ref(global_id_schema()), "The item regenerated.")
            .required("digest", js::ref(sha256_digest_schema()),
                      "The chain digest it rendered with.")
            .required("body_digest", js::ref(sha256_digest_schema()),
                      "The SHA-256 of the rendered content: what its provenance now records.")
            .required("changed", js::boolean(),
                      "Whether its content, its provenance or its stored answers differ from "
                      "what it held: what a write changed, or for a dry run what one would "
                      "change.")
            .required("body", js::text(), "The rendered content.");
      }};
}

}  // namespace veltrax::core
