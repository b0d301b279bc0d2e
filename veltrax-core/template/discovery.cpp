/*
 * Renders a chain's entry to learn which files it reads and which template names it computes.
 * discovery_render turns the answers into a context and, given a memo, hashes the inputs into a
 * key and returns a kept result if there is one. Otherwise it rewrites the chain's bodies and
 * gives the engine two callbacks, a loader serving those bodies and a function recording names.
 * Both callbacks write to one shared DiscoveryState, each part under its own lock, and the result
 * is copied from it after the render.
 */
#include "veltrax-core/template/discovery.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltrax-core/template/digest.hpp"
#include "veltrax-core/template/file.hpp"
#include "veltrax-core/template/scan.hpp"

namespace veltrax::core {

namespace {

namespace tpl = platform::templating;

// What each declared variable holds during a discovery render: nothing is
// refused here.
nlohmann::json discovery_context(const std::vector<TemplateVariable>& variables,
                                 const AnswerMap& answers) {
  nlohmann::json context = nlohmann::json::object();
  for (const TemplateVariable& variable : variables) {
    // Only a fitting answer reaches `continue`; one that is refused drops through to the default
    // below, as if it had not been given.
    if (const auto it = answers.find(variable.name); it != answers.end()) {
      if (const auto* value = std::get_if<nlohmann::json>(&it->second.value)) {
        if (check_answer_value(variable.type, variable.items, *value)) {
          context[variable.name] = *value;
          continue;
        }
      } else if (const auto* text = std::get_if<Answer::Text>(&it->second.value)) {
        if (auto typed = parse_answer_text(variable, text->text)) {
          context[variable.name] = std::move(*typed);
          continue;
        }
      }
    }
    if (variable.default_value) {
      context[variable.name] = *variable.default_value;
    } else if (!variable.required) {
      // Set to null rather than left out, because undefined values are strict and using one would
      // end the render early.
      context[variable.name] = nullptr;
    }
  }
  return context;
}

std::optional<std::size_t> named_index_argument(const std::optional<nlohmann::json>& argument) {
  if (!argument) return std::nullopt;
  // JSON integers may be stored signed or unsigned, so both are taken: 2 gives 2 in either form,
  // while -1, 2.0 and "2" give nothing.
  if (argument->is_number_unsigned()) return argument->get<std::size_t>();
  if (argument->is_number_integer() && argument->get<std::int64_t>() >= 0) {
    return static_cast<std::size_t>(argument->get<std::int64_t>());
  }
  return std::nullopt;
}

// The names a template-name expression gave.
std::vector<std::string> recorded_names(const std::optional<nlohmann::json>& value) {
  std::vector<std::string> names;
  if (!value) return names;
  if (value->is_string()) {
    names.push_back(value->get<std::string>());
  } else if (value->is_array()) {
    for (const nlohmann::json& item : *value) {
      // Items that are not strings are skipped, so ["a", 3, "b"] gives a and b.
      if (item.is_string()) names.push_back(item.get<std::string>());
    }
  }
  return names;
}

// What decides a discovery render: the entry, the chain's files, the
// context and the loader that finds templates outside the chain. Each part
// is preceded by its length, so no two inputs give one text.
// None when the context holds a text that is not UTF-8, which JSON text
// cannot hold as it is: such a render is not kept.
std::optional<std::string> discovery_key(std::string_view entry,
                                         const std::vector<LoadedTemplate>& files,
                                         const nlohmann::json& context,
                                         const TemplateLoader& loader) {
  std::string key;
  std::string context_text;
  try {
    context_text = context.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // The parts "ab" and "c" become `2:ab1:c`, while "a" and "bc" become `1:a2:bc`; plain joining
  // would give `abc` for both.
  auto add = [&](std::string_view part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  add(entry);
  add(context_text);
  // By name: what a render reads and names does not hang on the chain's
  // order.
  std::vector<const LoadedTemplate*> by_name;
  by_name.reserve(files.size());
  for (const LoadedTemplate& file : files) by_name.push_back(&file);
  std::ranges::sort(by_name, {}, &LoadedTemplate::name);
  for (const LoadedTemplate* file : by_name) {
    add(file->name);
    add(file->body);
  }
  // Unlike the chain's files, these keep their given order, so a reordered search path makes a
  // different key and a new render.
  for (const std::string& directory : loader.search_path) add(directory);
  for (const api::NamedSource& named : loader.templates) {
    add(named.name);
    add(named.source);
  }
  return sha256_digest(key);
}

}  // namespace

std::optional<DiscoveryResult> DiscoveryMemo::find(const std::string& key) {
  const std::lock_guard lock(lock_);
  for (const auto& [kept_key, result] : kept_) {
    // Returned as a copy, since a later keep may erase or move the entry once the lock is
    // released.
    if (kept_key == key) return result;
  }
  return std::nullopt;
}

void DiscoveryMemo::keep(std::string key, const DiscoveryResult& result) {
  const std::lock_guard lock(lock_);
  // Entries stand in the order they were kept and find does not move them, so a fifth result drops
  // the oldest one, even if it was used last.
  if (kept_.size() == kKept) kept_.erase(kept_.begin());
  kept_.emplace_back(std::move(key), result);
}

tpl::Environment new_template_environment() {
  // The engine's fixed settings are the ones templates are written for.
  return tpl::Environment();
}

// Copies the body piece by piece, with `copied` marking the end of what is already in `out`. This
// relies on the scan giving expressions in ascending order without overlap. With chain index 1 and
// ordinal 0, an expression `base` becomes `__veltrax_named(1, 0, (base))`. The inner parentheses
// keep the whole expression a single argument.
std::string wrap_named_expressions(std::string_view body, std::size_t chain_index) {
  std::string out;
  out.reserve(body.size());
  std::size_t copied = 0;
  for (const ScanItem& item : scan_template_tags(body)) {
    const auto* expression = std::get_if<scan_item::Expression>(&item);
    if (expression == nullptr) continue;
    out.append(body.substr(copied, expression->start - copied));
    out += fmt::format("{}({}, {}, ({}))", kNamedFunction, chain_index, expression->ordinal,
                       body.substr(expression->start, expression->end - expression->start));
    copied = expression->end;
  }
  // The rest after the last expression; a body without expressions comes out unchanged.
  out.append(body.substr(copied));
  return out;
}

std::map<std::string, std::string> rewrite_chain_sources(const std::vector<LoadedTemplate>& files) {
  std::map<std::string, std::string> rewritten;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // When two files share a name the later body wins. Its index still leads to the same name in
    // record_names.
    rewritten.insert_or_assign(files[i].name, wrap_named_expressions(files[i].body, i));
  }
  return rewritten;
}

tpl::GlobalFunction record_names(std::vector<std::string> file_names,
                                 std::shared_ptr<DiscoveryState> state) {
  return [file_names = std::move(file_names),
          state = std::move(state)](const tpl::FunctionArguments& args) -> tpl::FunctionResult {
    // The count is tested before args[0] and args[1] are read, so a call with too few arguments
    // ends in the error below.
    const std::optional<std::size_t> index =
        args.size() == 3 ? named_index_argument(args[0]) : std::nullopt;
    const std::optional<std::size_t> ordinal =
        args.size() == 3 ? named_index_argument(args[1]) : std::nullopt;
    if (!index || !ordinal) {
      return std::unexpected(
          std::string("takes a chain index, an expression ordinal and the name it computed"));
    }
    // An index past the chain is no error: nothing is recorded and the value is still passed on.
    if (*index < file_names.size()) {
      std::vector<std::string> names = recorded_names(args[2]);
      if (!names.empty()) {
        const std::lock_guard lock(state->named_lock);
        NamedTemplateKey key{file_names[*index], *ordinal};
        // The set gets copies, because key and names are moved into `named` only when the pair is
        // new. An expression in a loop that gives "a" twice is recorded once, but ["a", "b"] and
        // ["b", "a"] are two lists.
        if (state->recorded.emplace(key, names).second) {
          state->named[std::move(key)].push_back(std::move(names));
        }
      }
    }
    return args[2];
  };
}

tpl::Loader serve_chain_source(std::shared_ptr<const std::map<std::string, std::string>> rewritten,
                               TemplateLoader loader, std::shared_ptr<DiscoveryState> state) {
  return [rewritten = std::move(rewritten), loader = std::move(loader),
          state = std::move(state)](std::string_view name) -> std::optional<std::string> {
    // Held for the whole lookup, find_template included, so lookups sharing this state run one at
    // a time.
    const std::lock_guard reads_lock(state->reads_lock);
    if (const auto it = rewritten->find(std::string(name)); it != rewritten->end()) {
      // Keeps first-read order without repeats: reading a, b, a leaves a, b.
      if (std::ranges::find(state->reads, name) == state->reads.end()) {
        state->reads.emplace_back(name);
      }
      return it->second;
    }
    auto found = find_template(loader, name);
    if (!found) {
      const std::lock_guard failure_lock(state->failure_lock);
      // Later failures are dropped, so the caller sees the one met first.
      if (!state->first_failure) state->first_failure = std::move(found).error();
      return std::nullopt;
    }
    // Absent without an error: the engine gets the same answer as above, but first_failure stays
    // unset.
    if (!*found) return std::nullopt;
    // A front matter refused here is reported by the reload that loads it.
    auto file = parse_front_matter(name, **found);
    if (!file) return std::string();
    return std::move(file->body);
  };
}

DiscoveryResult discovery_render(std::string_view entry, const std::vector<LoadedTemplate>& files,
                                 const std::vector<TemplateVariable>& variables,
                                 const AnswerMap& answers, const TemplateLoader& loader,
                                 DiscoveryMemo* memo) {
  // Built before the key, which hashes the context and not the answers. Answers that lead to the
  // same context, such as one equal to the default and none at all, therefore share a kept render.
  const nlohmann::json context = discovery_context(variables, answers);
  const std::optional<std::string> key =
      memo != nullptr ? discovery_key(entry, files, context, loader) : std::nullopt;
  if (key) {
    if (auto kept = memo->find(*key)) return std::move(*kept);
  }
  auto state = std::make_shared<DiscoveryState>();
  std::vector<std::string> file_names;
  file_names.reserve(files.size());
  // Must follow the order of `files`, because rewrite_chain_sources writes positions in that
  // vector into the calls and record_names looks them up here.
  for (const LoadedTemplate& file : files) file_names.push_back(file.name);

  tpl::Environment environment = new_template_environment();
  environment.add_function(std::string(kNamedFunction), record_names(std::move(file_names), state));
  environment.set_loader(serve_chain_source(
      std::make_shared<const std::map<std::string, std::string>>(rewrite_chain_sources(files)),
      loader, state));
  // Only what the render read and recorded counts, not its text or error.
  (void)environment.render(entry, context);

  DiscoveryResult result;
  {
    const std::lock_guard lock(state->reads_lock);
    result.reads = state->reads;
  }
  {
    const std::lock_guard lock(state->named_lock);
    result.named = state->named;
  }
  {
    const std::lock_guard lock(state->failure_lock);
    result.first_failure = state->first_failure;
  }
  // A key exists only when memo is not null, so the pointer needs no further test. Renders that
  // ended in an engine error are kept too.
  if (key) memo->keep(*key, result);
  return result;
}

}  // namespace veltrax::core
