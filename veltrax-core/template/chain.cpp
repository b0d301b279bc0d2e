/*
 * Turns template text into a TemplateChain value and renders it. Both loaders that take a path or
 * a name end in load_chain, which walks the references with load_template_files, merges the
 * declarations, runs one discovery render to learn the read order and seals the result in
 * build_chain. settle_chain alternates discovery and reload_chain until the recorded names equal
 * those the chain was loaded with; unanswered_variables and render_chain both pass through it
 * before they match answers to variables. Chains come in by const reference and go out as new
 * values, while the discovery memo is handed on between them by pointer.
 */
#include "veltrax-core/template/chain.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/unicode.hpp"
#include "veltrax-core/template/digest.hpp"
#include "veltrax-core/template/discovery.hpp"
#include "veltrax-core/template/file.hpp"
#include "veltrax-core/template/merge.hpp"
#include "veltrax-core/template/scan.hpp"

namespace veltrax::core {

namespace {

namespace tpl = platform::templating;

// The last component of a path, as a file name: none for the root, a lone
// `.` or a path ending in `..`. Repeated separators and `.` components are
// no components.
std::optional<std::string_view> entry_file_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t at = 0;
  // The bound is inclusive so that an empty path still takes one turn; after the final component
  // `at` becomes size + 1, which ends the loop.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(at, end - at);
    // For `a/./b//` the components are `a`, `.`, `b` and two empty ones, so `b` stays the last.
    if (!component.empty() && component != ".") last = component;
    at = end + 1;
  }
  // Just a final `..` is turned down: `../x` still gives `x`.
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// The lists of names a body's references give, each tried in turn.
struct CandidateList {
  std::vector<std::string> names;
  bool ignore_missing = false;
};

std::vector<CandidateList> candidate_lists(std::string_view file_name, std::string_view body,
                                           const NamedTemplates& named) {
  std::vector<CandidateList> lists;
  // Lists keep the order in which the scan met the tags, and load_template_files depends on that
  // order for its walk.
  for (ScanItem& item : scan_template_tags(body)) {
    if (auto* literal = std::get_if<scan_item::Literal>(&item)) {
      lists.push_back({std::move(literal->names), literal->ignore_missing});
      continue;
    }
    const auto& expression = std::get<scan_item::Expression>(item);
    // An expression has no name of its own to look up, so it is identified by the file holding it
    // and its ordinal there. The same pair must be used when discovery records names, or the
    // lookup finds nothing.
    const auto it = named.find({std::string(file_name), expression.ordinal});
    // With an empty `named`, as in the first load, expressions add no references at all.
    if (it == named.end()) continue;
    // One expression can have several lists recorded, and each becomes a separate reference. They
    // are copied because `named` is read again for other files and later rounds.
    for (const std::vector<std::string>& names : it->second) lists.push_back({names, true});
  }
  return lists;
}

std::string chain_bytes_exceeded() {
  return fmt::format(
      "loading it, the templates of the chain hold more than {} bytes in all, the most one render "
      "may load; each name a template is loaded under counts its text again",
      tpl::kMaxRenderTemplateBytes);
}

std::unexpected<TemplateError> body_does_not_parse(std::string_view name, const tpl::Error& error,
                                                   std::size_t lines_before_body) {
  const std::string at =
      error.line ? fmt::format(" at line {}", *error.line + lines_before_body) : std::string();
  const std::string what = error.detail.empty() ? std::string("a syntax error") : error.detail;
  return std::unexpected<TemplateError>(template_error::Malformed{
      std::string(name), fmt::format("its body does not parse{}: {}", at, what), std::nullopt});
}

TemplateError render_failure(const tpl::Error& error,
                             const std::map<std::string, std::size_t>& lines_before_body) {
  template_error::Render render;
  render.template_name = error.template_name;
  if (error.line) {
    // The offset stays 0 when the error names no template or one outside the map, and the engine's
    // own line is then reported unchanged.
    std::size_t offset = 0;
    if (error.template_name) {
      if (const auto it = lines_before_body.find(*error.template_name);
          it != lines_before_body.end()) {
        offset = it->second;
      }
    }
    render.line = *error.line + offset;
  }
  // An undefined value that says why it is undefined (an item without the
  // attribute a filter looks up) is no variable to declare.
  const bool explained = error.kind == tpl::ErrorKind::undefined && !error.detail.empty() &&
                         error.detail != error.expression + " is undefined" &&
                         error.detail != "a value is undefined";
  // The two stock wordings give no reason of their own, so they fall to the next branch. In this
  // one `render.undefined` stays unset, and callers are not pointed at a variable to declare.
  if (explained) {
    const std::string_view expression = platform::trim_white_space(error.expression);
    render.message =
        expression.empty() ? error.detail : fmt::format("{}: {}", expression, error.detail);
  } else if (error.kind == tpl::ErrorKind::undefined) {
    const std::string_view expression = platform::trim_white_space(error.expression);
    if (!expression.empty()) {
      render.message = fmt::format(
          "{} is undefined: it is neither a declared variable nor set by the template", expression);
      // Set together with the message, so the expression can be read without taking the text
      // apart. White space around it is already trimmed.
      render.undefined = std::string(expression);
    } else {
      render.message = "a value there is undefined";
    }
  } else {
    render.message = error.detail.empty() ? std::string(tpl::describe(error.kind)) : error.detail;
  }
  return render;
}

std::expected<TemplateChain, TemplateError> reload_chain(const TemplateChain& chain,
                                                         const NamedTemplates& named) {
  // The entry's text comes from the chain itself, which may have been given by path and need not
  // be findable through the loader. This relies on the entry being the first of `templates`.
  auto files =
      load_template_files(chain.loader, chain.entry, chain.templates.front().source, named);
  if (!files) return std::unexpected(std::move(files).error());
  auto variables = merge_chain_variables(*files);
  if (!variables) return std::unexpected(std::move(variables).error());
  // The files are still in load order here; settle_chain sorts them once the names stop changing.
  TemplateChain reloaded =
      build_chain(chain.entry, std::move(*files), std::move(*variables), named, chain.loader);
  // Keeps the same memo through the rounds of settling, since build_chain leaves the pointer
  // empty.
  reloaded.discoveries = chain.discoveries;
  return reloaded;
}

}  // namespace

std::expected<TemplateChain, TemplateError> load_template_file(const TemplateLoader& loader,
                                                               std::string_view path) {
  if (auto checked = check_search_path(loader); !checked) return std::unexpected(checked.error());
  const std::string shown = platform::lossy_utf8(path);
  auto bytes = read_template_bytes(std::string(path));
  // Must come before the general error check below, which would otherwise report an oversized file
  // as unreadable.
  if (!bytes && bytes.error().too_large) {
    return std::unexpected(template_error::Malformed{shown, bytes.error().reason, std::nullopt});
  }
  if (!bytes) return std::unexpected(template_error::Unreadable{shown, bytes.error().reason});
  // The read succeeded but gave no text, which means that there is no such file.
  if (!*bytes) return std::unexpected(template_error::NotFound{shown, {}, std::nullopt, true});
  // Checked on the raw bytes, before front matter and body are parsed as text.
  if (!platform::is_valid_utf8(**bytes)) {
    return std::unexpected(template_error::Malformed{shown, "it is not UTF-8 text", std::nullopt});
  }
  const std::optional<std::string_view> file_name = entry_file_name(path);
  // A path without a usable last component is named by the whole path as shown.
  const std::string name = file_name ? platform::lossy_utf8(*file_name) : shown;
  return load_chain(loader, name, std::move(**bytes));
}

std::expected<TemplateChain, TemplateError> load_named_template(const TemplateLoader& loader,
                                                                std::string_view entry) {
  if (auto checked = check_search_path(loader); !checked) return std::unexpected(checked.error());
  auto found = find_template(loader, entry);
  if (!found) return std::unexpected(std::move(found).error());
  // Two layers are told apart: an error while searching was returned above, while an empty result
  // means the search ran and matched nothing.
  if (!*found) {
    return std::unexpected(
        template_error::NotFound{std::string(entry), loader.search_path, std::nullopt});
  }
  return load_chain(loader, entry, std::move(**found));
}

std::expected<TemplateChain, TemplateError> load_chain(const TemplateLoader& loader,
                                                       std::string_view entry, std::string source) {
  auto files = load_template_files(loader, entry, source, {});
  if (!files) return std::unexpected(std::move(files).error());
  // This first merge follows load order and exists to give the discovery render its variables.
  auto variables = merge_chain_variables(*files);
  if (!variables) return std::unexpected(std::move(variables).error());
  // Only the order of first reads is wanted here: what the expressions name
  // is settled against the answers later.
  auto discoveries = std::make_shared<DiscoveryMemo>();
  const DiscoveryResult discovered =
      discovery_render(entry, *files, *variables, {}, loader, discoveries.get());
  std::vector<LoadedTemplate> ordered = order_by_first_load(std::move(*files), discovered.reads);
  // Merged again because declarations follow the order of the files, which the sort may just have
  // changed.
  variables = merge_chain_variables(ordered);
  if (!variables) return std::unexpected(std::move(variables).error());
  TemplateChain chain =
      build_chain(std::string(entry), std::move(ordered), std::move(*variables), {}, loader);
  // Handed over last: the discovery render above used the memo through a raw pointer, and
  // build_chain does not set it.
  chain.discoveries = std::move(discoveries);
  return chain;
}

std::expected<std::vector<LoadedTemplate>, TemplateError> load_template_files(
    const TemplateLoader& loader, std::string_view entry, std::string_view source,
    const NamedTemplates& named) {
  std::vector<LoadedTemplate> loaded;
  std::set<std::string, std::less<>> names;
  // The texts found and waiting on the stack to be loaded: each read once,
  // however many references name it before it is loaded.
  std::map<std::string, std::string, std::less<>> pending{
      {std::string(entry), std::string(source)}};
  // What one render of the chain would load and compile: every name's text,
  // and each distinct body once, however many names reach it.
  std::size_t loaded_bytes = source.size();
  std::size_t tokens_left = tpl::kMaxRenderTokens;
  // The hash of each body checked, to the file holding it.
  std::unordered_multimap<std::size_t, std::size_t> checked;
  // Names still to load, the next one at the back. A name may be on the stack more than once, and
  // each one not yet in `names` has its text in `pending`.
  std::vector<std::string> stack{std::string(entry)};
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    // Drops the leftover entries of a name already loaded. It has to precede the extract below,
    // because the text has left `pending` by then and the empty node would have no value to read.
    if (!names.insert(name).second) continue;
    std::string text = std::move(pending.extract(name).mapped());

    auto file = parse_front_matter(name, text);
    if (!file) return std::unexpected(std::move(file).error());
    const std::size_t hash = std::hash<std::string_view>{}(file->body);
    // Equal hashes only narrow the search; the bodies themselves are compared. The map holds
    // indexes into `loaded`, which stay valid when the vector grows.
    const auto [from, to] = checked.equal_range(hash);
    const bool fresh = std::none_of(
        from, to, [&](const auto& at) { return loaded[at.second].body == file->body; });
    if (fresh) {
      // The check receives what is left of the token allowance and returns what this body used.
      // Two names with the same body are charged once.
      auto syntax = tpl::check_syntax(file->body, name, tokens_left);
      if (!syntax) return body_does_not_parse(name, syntax.error(), file->lines_before_body);
      tokens_left -= *syntax;
    }

    LoadedTemplate template_file;
    std::vector<std::string> found_files;
    // Runs while `name` and the body are still whole; both are moved into the record after the
    // loop.
    for (CandidateList& list : candidate_lists(name, file->body, named)) {
      bool answered = false;
      for (std::string& candidate : list.names) {
        // A reference back to a loaded template, or to the file itself, is recorded but not
        // pushed, so templates that name each other do not keep the walk going.
        if (names.contains(candidate) || candidate == name) {
          template_file.references.push_back(std::move(candidate));
          answered = true;
          break;
        }
        // Found earlier but not loaded yet: it is pushed again to be loaded at this deeper place.
        // If the entry names `b` and `c`, `c` is loaded first; should `c` name `b`, the stack
        // holds `b` twice, the upper one is loaded and the lower one is skipped.
        if (pending.contains(candidate)) {
          template_file.references.push_back(candidate);
          found_files.push_back(std::move(candidate));
          answered = true;
          break;
        }
        auto found = find_template(loader, candidate);
        // A failing search ends the walk even under `ignore missing`, which covers just names that
        // are not found.
        if (!found) return std::unexpected(std::move(found).error());
        if (*found) {
          // Counted per name and before the text is kept: the same 400 bytes found under two names
          // add 800. A total exactly at the limit passes.
          loaded_bytes += (*found)->size();
          if (loaded_bytes > tpl::kMaxRenderTemplateBytes) {
            return std::unexpected(
                template_error::Malformed{candidate, chain_bytes_exceeded(), std::nullopt});
          }
          template_file.references.push_back(candidate);
          pending.emplace(candidate, std::move(**found));
          found_files.push_back(std::move(candidate));
          answered = true;
          break;
        }
      }
      // Reached after each name of the list was tried. The error joins them, as in `a or b`, and
      // names the template that holds the reference.
      if (!answered && !list.ignore_missing) {
        return std::unexpected(template_error::NotFound{
            fmt::format("{}", fmt::join(list.names, " or ")), loader.search_path, name});
      }
    }

    template_file.name = std::move(name);
    template_file.source = std::move(text);
    template_file.body = std::move(file->body);
    template_file.variables = std::move(file->variables);
    template_file.lines_before_body = file->lines_before_body;
    loaded.push_back(std::move(template_file));
    // Only the first holder of a body is registered, under the index it has just received in
    // `loaded`.
    if (fresh) checked.emplace(hash, loaded.size() - 1);
    // The last one found is loaded next.
    for (auto& found : found_files) stack.push_back(std::move(found));
  }
  return loaded;
}

std::vector<LoadedTemplate> order_by_first_load(std::vector<LoadedTemplate> files,
                                                const std::vector<std::string>& reads) {
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const LoadedTemplate& file : files) names.push_back(file.name);
  // `keys[i]` belongs to `files[i]`, so both lists must keep the same positions until the sort is
  // done.
  const std::vector<std::size_t> keys = api::template_order_keys(names, reads);
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Indexes are sorted instead of the files, and stably, so equal keys keep the order given. With
  // files `entry`, `a`, `b` and reads `entry`, `b`, the result is `entry`, `b`, `a`.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<LoadedTemplate> ordered;
  ordered.reserve(files.size());
  // Each index occurs once in `order`, so no file is moved from twice.
  for (const std::size_t at : order) ordered.push_back(std::move(files[at]));
  return ordered;
}

TemplateChain build_chain(std::string entry, std::vector<LoadedTemplate> files,
                          std::vector<TemplateVariable> variables, NamedTemplates named,
                          TemplateLoader loader) {
  std::string hashed;
  for (const LoadedTemplate& file : files) {
    hashed += file.name;
    // The zero bytes mark where name and text end. Without them name `a` with text `bc` would hash
    // like name `ab` with text `c`.
    hashed += '\0';
    // The whole source goes in, not the body, so a change to the front matter alone also changes
    // the digest.
    hashed += file.source;
    hashed += '\0';
  }
  TemplateChain chain;
  chain.entry = std::move(entry);
  chain.templates = std::move(files);
  chain.variables = std::move(variables);
  // `hashed` was filled before `files` was moved into the chain; the files must already be in
  // their final order when they are passed in.
  chain.digest = sha256_digest(hashed);
  chain.loader = std::move(loader);
  chain.named = std::move(named);
  return chain;
}

TemplateVariables template_variables_report(const TemplateChain& chain) {
  return TemplateVariables{chain.entry, chain.digest, chain.variables};
}

std::expected<TemplateChain, TemplateError> settle_chain(const TemplateChain& chain,
                                                         const AnswerMap& answers) {
  // Every set of names a round was loaded with, the starting one included.
  std::vector<NamedTemplates> history{chain.named};
  // Works on a copy so that the caller's chain stays as it was; the memo behind the pointer is
  // still shared.
  TemplateChain current = chain;
  while (true) {
    DiscoveryResult discovered =
        discovery_render(current.entry, current.templates, current.variables, answers,
                         current.loader, current.discoveries.get());
    if (discovered.first_failure) return std::unexpected(std::move(*discovered.first_failure));
    // The render named exactly what the chain was loaded with, so another reload would add
    // nothing. This test must precede the history search: the current names are in the history
    // too, and a settled chain would be taken for a cycle.
    if (discovered.named == current.named) {
      std::vector<LoadedTemplate> ordered =
          order_by_first_load(std::move(current.templates), discovered.reads);
      // Order, declarations and digest are all worked out anew, since these answers can change
      // which file is read first.
      auto variables = merge_chain_variables(ordered);
      if (!variables) return std::unexpected(std::move(variables).error());
      TemplateChain settled =
          build_chain(std::move(current.entry), std::move(ordered), std::move(*variables),
                      std::move(discovered.named), std::move(current.loader));
      settled.discoveries = std::move(current.discoveries);
      return settled;
    }
    // Catches longer rounds: if names A lead to B and B leads back to A, A is already in the
    // history and the loop would never end.
    if (std::ranges::find(history, discovered.named) != history.end()) {
      return std::unexpected(template_error::Malformed{
          current.entry,
          "what its expressions name never settles: each template they name gives a default "
          "naming another, round a cycle; answer the variable that decides it",
          std::nullopt});
    }
    history.push_back(discovered.named);
    auto reloaded = reload_chain(current, discovered.named);
    if (!reloaded) return std::unexpected(std::move(reloaded).error());
    current = std::move(*reloaded);
  }
}

std::expected<std::map<std::string, nlohmann::json>, TemplateError> resolve_answers(
    const std::vector<TemplateVariable>& variables, const AnswerMap& answers) {
  std::vector<std::string> unknown;
  for (const auto& [name, answer] : answers) {
    // An unset entry is passed over even when no variable has its name.
    if (std::holds_alternative<Answer::Unset>(answer.value)) continue;
    const bool declared = std::ranges::any_of(
        variables, [&](const TemplateVariable& variable) { return variable.name == name; });
    if (!declared) unknown.push_back(name);
  }
  // All unknown names are gathered before any value is checked, so they are reported together and
  // ahead of a mistyped answer.
  if (!unknown.empty()) return std::unexpected(template_error::UnknownAnswer{std::move(unknown)});

  std::map<std::string, nlohmann::json> resolved;
  // Goes by declaration order, not by the order of the answer map, which decides which of several
  // mistyped answers is reported.
  for (const TemplateVariable& variable : variables) {
    const auto it = answers.find(variable.name);
    if (it == answers.end()) continue;
    std::expected<nlohmann::json, std::string> value;
    // A value that is already JSON is checked against the type as it stands; a text is parsed by
    // the variable's type first.
    if (const auto* given = std::get_if<nlohmann::json>(&it->second.value)) {
      auto fits = check_answer_value(variable.type, variable.items, *given);
      value = fits ? std::expected<nlohmann::json, std::string>(*given)
                   : std::unexpected(std::move(fits).error());
    } else if (const auto* text = std::get_if<Answer::Text>(&it->second.value)) {
      value = parse_answer_text(variable, text->text);
    } else {
      // Unset: the variable gets no entry in the result, which callers read as unanswered.
      continue;
    }
    if (!value) {
      return std::unexpected(
          template_error::MistypedAnswer{variable.name, std::string(expected_form(variable.type)),
                                         std::move(value).error(), variable.type});
    }
    resolved.insert_or_assign(variable.name, std::move(*value));
  }
  return resolved;
}

std::expected<std::vector<TemplateVariable>, TemplateError> unanswered_variables(
    const TemplateChain& chain, const AnswerMap& answers) {
  // Settled first, so that a template an answer names is asked about too.
  auto settled = settle_chain(chain, answers);
  if (!settled) return std::unexpected(std::move(settled).error());
  auto resolved = resolve_answers(settled->variables, answers);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  std::vector<TemplateVariable> unanswered;
  for (TemplateVariable& variable : settled->variables) {
    // Having a default does not count as answered here. Moving the variables out is fine because
    // the settled chain is local to this call.
    if (!resolved->contains(variable.name)) unanswered.push_back(std::move(variable));
  }
  return unanswered;
}

std::expected<std::map<std::string, nlohmann::json>, TemplateError> resolve_render_answers(
    const std::vector<TemplateVariable>& variables, const AnswerMap& answers) {
  auto resolved = resolve_answers(variables, answers);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  std::vector<std::string> missing;
  for (const TemplateVariable& variable : variables) {
    // All three conditions must hold: a required variable with a default is not missing.
    if (variable.required && !variable.default_value && !resolved->contains(variable.name)) {
      missing.push_back(variable.name);
    }
  }
  if (!missing.empty()) return std::unexpected(template_error::MissingRequired{std::move(missing)});
  // Runs after the refusal above, so the null filled in here goes to optional variables only.
  // Without an answer, a default of 5 gives 5 and no default gives null.
  for (const TemplateVariable& variable : variables) {
    if (resolved->contains(variable.name)) continue;
    resolved->emplace(variable.name, variable.default_value.value_or(nlohmann::json(nullptr)));
  }
  return resolved;
}

tpl::Loader serve_rendered_body(std::map<std::string, std::string> bodies) {
  // Read only once built, so the engine may hold it anywhere.
  auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(bodies));
  // The lambda holds a share of the map, so copies of the loader stay valid after this function
  // returns and read the same bodies.
  return [shared](std::string_view name) -> std::optional<std::string> {
    const auto it = shared->find(std::string(name));
    if (it == shared->end()) return std::nullopt;
    return it->second;
  };
}

std::expected<RenderedTemplate, TemplateError> render_chain(const TemplateChain& chain,
                                                            const AnswerMap& answers) {
  auto settled = settle_chain(chain, answers);
  if (!settled) return std::unexpected(std::move(settled).error());
  // Uses the settled variables, not those of the chain passed in: settling may bring in templates
  // that declare more.
  auto context = resolve_render_answers(settled->variables, answers);
  if (!context) return std::unexpected(std::move(context).error());

  std::map<std::string, std::size_t> lines_before_body;
  std::map<std::string, std::string> bodies;
  for (const LoadedTemplate& file : settled->templates) {
    // Kept aside because the engine sees bodies alone, and render_failure needs the offsets to
    // name lines of the file.
    lines_before_body.insert_or_assign(file.name, file.lines_before_body);
    bodies.insert_or_assign(file.name, file.body);
  }
  tpl::Environment environment = new_template_environment();
  environment.set_loader(serve_rendered_body(std::move(bodies)));
  // Made an object explicitly, since a default JSON value is null and would stay so for a chain
  // that declares no variables.
  nlohmann::json values = nlohmann::json::object();
  for (const auto& [name, value] : *context) values[name] = value;
  auto rendered = environment.render(settled->entry, values);
  if (!rendered) return std::unexpected(render_failure(rendered.error(), lines_before_body));
  // The digest is that of the settled chain, whose bodies were rendered. The context can be moved
  // now because `values` holds its own copies.
  return RenderedTemplate{std::move(*rendered), settled->digest, std::move(*context)};
}

}  // namespace veltrax::core
