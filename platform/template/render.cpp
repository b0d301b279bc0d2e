// The renderer: runs a template's syntax tree over a context.
//
// Scoping follows Jinja2: `if` has no scope of its own; each `for`
// iteration, macro call, block, `set` block and template render has one.
// A template and the templates it extends share one context (top-level
// variables and block definitions). An included template sees the
// includer's variables (not its `loop`) and its own assignments stay its
// own; an imported one sees nothing of the importer unless asked `with
// context`. Macros see the scope they were defined in, as it is when called.
//
// The scope of a body that defines no macro and renders no other template
// lives on the C++ stack. Other scopes, and contexts, are the renderer's:
// those an include, import, loop iteration or call made are freed when it
// ends, unless a macro or `super` made in it (which refers to them) may
// outlive it; then they live until the render ends, within a bound. Macros
// and namespaces live until the render ends.
#include <fmt/format.h>

#include <algorithm>

#include "platform/template/engine.hpp"

namespace veltrax::platform::templating::detail {

// One Run exists per run_template call, on that call's stack. It is how an extends tag deep in the
// body tells the call which parent to run once the body has finished.
struct Renderer::Run {
  // Compared by address with Frame::out. A body that writes into another buffer is therefore not
  // suppressed, even after the template has extended another.
  std::string* root_out;
  const Template* parent = nullptr;
  // Set together with parent, so it is non-null whenever parent is. run_template uses it to place
  // errors at the tag.
  const Node* extends = nullptr;
};

// What a statement or expression runs against. Frames are passed by reference, and a construct
// that needs another scope or buffer copies or builds one. The pointers own nothing, so what they
// point to must outlive the frame.
struct Renderer::Frame {
  const Template* tmpl;
  Context* ctx;
  Scope* scope;
  std::string* out;
  Run* run;  // the template's own top level; null in macros and blocks

  // Once a template extends another, its own top-level output is dropped.
  bool suppressed() const {
    // A null run, as in blocks and macros, means never suppressed. Loop frames are copies that
    // keep run and out, so their output is dropped along with the rest of the top level.
    return run != nullptr && run->parent != nullptr && out == run->root_out;
  }
};

namespace {

// Counts nesting for as long as it lives.
class DepthGuard {
 public:
  // The count goes up before the caller compares it with the limit, and the destructor takes it
  // down on each return path. exec and eval share one counter, so nested statements and nested
  // expressions add up.
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

std::unexpected<Fail> too_deep() {
  return fail(ErrorKind::recursion_limit,
              "the render nests too deeply (a template or macro that calls itself?)");
}

// Records where an undefined value first came from, so that an error raised when it is used later
// can point back there. A second stamp changes nothing, and values inside a list or mapping are
// not visited.
void stamp(Value& v, const Template& t, std::uint32_t start, std::uint32_t end) {
  if (auto* u = std::get_if<Undefined>(&v.v); u != nullptr && u->tmpl == nullptr) {
    u->tmpl = &t;
    u->start = start;
    u->end = end;
  }
}

// The template's own top level, whose assignments a module exports.
bool is_top_level(const Scope* scope, const Context* ctx) {
  // Compares scope addresses. Loop iterations, blocks and macro calls have scopes of their own, so
  // what they set is not top level, while an if body shares its parent's frame and is.
  return scope == ctx->top;
}

}  // namespace

// ------------------------------------------------------------------ scopes

const Value* Scope::find(std::string_view name) const {
  // A variable set during the render shadows one of the same name in base. Enclosing scopes are
  // not searched here: Renderer::lookup walks the parent chain and asks each scope in turn.
  if (const Value* v = vars.find(name)) return v;
  if (base != nullptr) return base->find(name);
  return nullptr;
}

// Returns the variable's position in vars, which export_name needs to mark it and to remember it
// for an import.
std::size_t Scope::set(std::string_view name, Value value) {
  return vars.set(name, std::move(value));
}

// Frames, macros and child scopes keep this pointer while more scopes are added, so scopes_ must
// leave its elements in place as it grows at the end. release trims from that same end.
Scope* Renderer::new_scope(Scope* parent) {
  Scope& s = scopes_.emplace_back();
  s.parent = parent;
  return &s;
}

Context* Renderer::new_context(Scope* top) {
  Context& c = contexts_.emplace_back();
  c.top = top;
  return &c;
}

// Keeps weak pointers, so that the destructor can find the namespaces still alive without
// extending their lives. Expired entries are swept when the list reaches twice the size left by
// the last sweep plus 64: if 40 survive one sweep, the next comes at 144 entries. The cost of
// sweeping thus stays small for each namespace made.
std::shared_ptr<Namespace> Renderer::new_namespace() {
  if (namespaces_.size() >= 2 * namespaces_pruned_at_ + 64) {
    std::erase_if(namespaces_, [](const std::weak_ptr<Namespace>& ns) { return ns.expired(); });
    namespaces_pruned_at_ = namespaces_.size();
  }
  auto ns = std::make_shared<Namespace>();
  namespaces_.push_back(ns);
  return ns;
}

Renderer::~Renderer() {
  // Namespaces can refer to each other, or to themselves, through their attributes, and shared
  // pointers in such a ring would keep it alive for good. Emptying the attributes breaks the ring.
  // Clearing one may end another, which lock then reports as null.
  for (const std::weak_ptr<Namespace>& weak : namespaces_) {
    if (const auto ns = weak.lock()) ns->attrs = NamedValues();
  }
}

// Ends what began at the mark. Scopes and contexts are made and dropped in stack order, so
// everything past the marked sizes belongs to the body that just ended. A failure comes back
// without a position, for the caller to place.
Result<void> Renderer::release(const Mark& m, bool teardown) {
  std::uint64_t variables = 0;
  // An unchanged count means no macro and no super was made since the mark, so nothing can still
  // point into these scopes and contexts. The count does not go down again, so a capture in an
  // inner body also makes each enclosing release keep its scopes.
  if (captures_ == m.captures) {
    // The variables have to be counted before the resize below destroys them.
    for (std::size_t i = m.scopes; i < scopes_.size(); ++i) variables += scopes_[i].vars.size();
    for (std::size_t i = m.contexts; i < contexts_.size(); ++i) {
      variables += contexts_[i].exported.size() + contexts_[i].blocks.size();
    }
    scopes_.resize(m.scopes);
    contexts_.resize(m.contexts);
    // Keeps the counted position within the scopes that remain, so that scopes later added at the
    // freed positions are not taken as already counted.
    counted_scopes_ = std::min(counted_scopes_, m.scopes);
    return meter_.visits(teardown ? variables : 0);
  }
  // Starts after what an inner release has counted, so that no kept scope is added twice. If an
  // inner release counted up to 8 and this mark is at 3, counting starts at 8.
  for (std::size_t i = std::max(m.scopes, counted_scopes_); i < scopes_.size(); ++i) {
    variables += scopes_[i].vars.size();
    // The total stops at one byte over the limit. That is enough for the check below to fail, and
    // the sum cannot creep towards overflow over many calls.
    kept_bytes_ = std::min(kept_bytes_ + scopes_[i].vars.held(), kMaxKeptScopeSize + 1);
  }
  counted_scopes_ = scopes_.size();
  if (kept_bytes_ > kMaxKeptScopeSize) {
    return fail(ErrorKind::invalid_operation,
                fmt::format("the variables that macros keep alive after the include, import, loop "
                            "or call that set them ends hold more than {} bytes",
                            kMaxKeptScopeSize));
  }
  return meter_.visits(teardown ? variables : 0);
}

namespace {

// Each block registered is a visit: a template may define many that never
// run.
Result<void> register_blocks(Context& ctx, const Template& t, Meter& m) {
  // Must be called for a template before those it extends, because the order of each list decides
  // which definition wins. If a child and its base both define title, the list is child, base:
  // level 0 renders the child's, and super goes to level 1. The definitions point into the
  // template, which has to outlive the context.
  if (auto r = m.visits(t.blocks.size()); !r) return r;
  for (const auto& [name, node] : t.blocks) {
    auto it = ctx.blocks.find(name);
    if (it == ctx.blocks.end()) it = ctx.blocks.emplace(name, std::vector<BlockDef>{}).first;
    it->second.push_back(BlockDef{node, &t});
  }
  return {};
}

// Gives the word used in the error trace. A from-import also reads as import, which matches the
// trace exec_import writes.
std::string tag_word(const Node& n) {
  switch (n.kind) {
    case Node::Kind::include:
      return "include";
    case Node::Kind::extends:
      return "extends";
    default:
      return "import";
  }
}

// The name at `at` of the template's top scope. Each name exported the
// first time costs kExportVisits, and its bytes as text hashed: it is
// indexed in the scope, copied into what an import gives, indexed there
// when looked up, and taken down with both.
Result<void> export_name(Context& ctx, std::size_t at, Meter& m) {
  const std::string& name = ctx.top->vars[at].name;
  // Names that start with an underscore stay private to the module. mark_exported is false for a
  // name already listed, so setting a variable twice lists it once.
  if (name.starts_with("_") || !ctx.top->vars.mark_exported(at)) return {};
  // The position is kept rather than the value, so that import_module reads what the variable
  // holds when the template has finished.
  ctx.exported.push_back(at);
  if (auto r = m.visits(kExportVisits); !r) return r;
  return m.scan(name.size());
}

}  // namespace

// ------------------------------------------------------------------ errors

Fail place(Fail failure, const Template& t, std::uint32_t start, std::uint32_t end) {
  // The first position wins. Errors travel outwards through callers that each offer a wider range,
  // so the one kept is the innermost.
  if (failure->placed) return failure;
  failure->placed = true;
  Error& e = failure->error;
  // A standalone expression has no template name worth reporting, so the field is left as it was.
  if (!t.is_expression) e.template_name = t.name;
  e.line = t.line_of(start);
  // For an undefined value, the span is where the value came from rather than where it was used.
  // If it came from another template, no span is set, since its offsets would not fit this text.
  // The line is still that of the use.
  if (e.kind == ErrorKind::undefined && failure->origin != nullptr) {
    if (failure->origin == &t) e.span = failure->origin_span;
  } else {
    e.span = Span{start, end};
    e.expression = std::string(t.text(start, end));
  }
  return failure;
}

// Adds one step of the path to the failure and leaves its own position alone. Each caller appends
// as the error passes outwards, so the innermost frame comes first: a macro call inside an
// included template is listed before the include.
Fail trace(Fail failure, const Template& t, std::uint32_t at, std::string tag) {
  failure->error.outer.push_back(ErrorFrame{t.name, t.line_of(at), std::move(tag)});
  return failure;
}

// Counts nested templates and macro calls, apart from the statement and expression depth. Each
// success must be matched by one leave(). On failure the counter has not moved, so the caller
// returns without leaving.
Result<void> Renderer::enter(Frame& f, std::uint32_t start, std::uint32_t end) {
  if (template_depth_ >= kMaxTemplateDepth) {
    auto failure =
        fail(ErrorKind::recursion_limit,
             fmt::format("templates and macros nest more than {} deep (one that calls itself?)",
                         kMaxTemplateDepth));
    return std::unexpected(place(std::move(failure.error()), *f.tmpl, start, end));
  }
  ++template_depth_;
  return {};
}

// Charges one step and, when the budget is spent, places the failure at the given range.
Result<void> Renderer::spend_step(const Template& t, std::uint32_t start, std::uint32_t end) {
  if (auto r = meter_.steps(1); !r) {
    return std::unexpected(place(std::move(r.error()), t, start, end));
  }
  return {};
}

namespace {

// The tag a failure of the budget names.
std::string_view tag_of(Node::Kind kind) {
  // These are string literals, so the view stays valid for as long as the meter holds it.
  switch (kind) {
    case Node::Kind::text:
      return "";
    case Node::Kind::output:
      return "{{ }}";
    case Node::Kind::if_:
      return "{% if %}";
    case Node::Kind::for_:
      return "{% for %}";
    case Node::Kind::set:
    case Node::Kind::set_attr:
    case Node::Kind::set_block:
      return "{% set %}";
    case Node::Kind::macro:
      return "{% macro %}";
    case Node::Kind::include:
      return "{% include %}";
    case Node::Kind::import:
      return "{% import %}";
    case Node::Kind::from_import:
      return "{% from %}";
    case Node::Kind::extends:
      return "{% extends %}";
    case Node::Kind::block:
      return "{% block %}";
  }
  return "";
}

// Names the running tag to the meter for as long as it lives.
class RunningTag {
 public:
  // set_tag hands back the tag it replaces, and the destructor restores it. After an output tag
  // inside a loop has run, the loop's next step is charged under the for tag again.
  RunningTag(Meter& meter, std::string_view tag) : meter_(meter), outer_(meter.set_tag(tag)) {}
  ~RunningTag() { meter_.set_tag(outer_); }
  RunningTag(const RunningTag&) = delete;
  RunningTag& operator=(const RunningTag&) = delete;

 private:
  Meter& meter_;
  std::string_view outer_;
};

}  // namespace

Result<void> Renderer::spend_output(std::size_t bytes, const Template& t, std::uint32_t start,
                                    std::uint32_t end) {
  // Counts each write to any buffer, not just the final text. A macro that writes 100 bytes and is
  // printed once adds 200: 100 into its own buffer, and 100 when the result is printed. The bytes
  // are already appended when this is called, so a buffer may pass the limit by one write before
  // the render fails.
  output_bytes_ += bytes;
  if (output_bytes_ <= kMaxRenderOutput) return {};
  auto failure = fail(ErrorKind::invalid_operation,
                      fmt::format("the render writes more than {} bytes", kMaxRenderOutput));
  return std::unexpected(place(std::move(failure.error()), t, start, end));
}

// -------------------------------------------------------------- templates

Result<std::string> Renderer::render_root(const Template& t, std::shared_ptr<const Dict> context) {
  // The scope below holds a plain pointer to this mapping, so the renderer keeps a share of it for
  // the whole render. The variables are read in place, and a set of the same name goes into the
  // scope on top.
  root_context_ = std::move(context);
  Scope* top = new_scope(nullptr);
  top->base = root_context_.get();
  Context* ctx = new_context(top);
  // Blocks must be known before the body runs, since a block tag renders whatever its name finds
  // in the context.
  if (auto r = register_blocks(*ctx, t, meter_); !r) return std::unexpected(std::move(r.error()));
  std::string out;
  if (auto r = run_template(t, *ctx, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Runs one template and then, if its body reached an extends, the parent in the same context. The
// parent therefore sees the variables the child set and finds the child's blocks ahead of its own.
// A chain of parents is followed by recursion.
Result<void> Renderer::run_template(const Template& t, Context& ctx, std::string& out) {
  Run run{&out};
  Frame f{&t, &ctx, ctx.top, &out, &run};
  // The whole body runs even after an extends, because the assignments and macros that follow it
  // still have to reach the parent.
  if (auto r = exec_body(t.body, f); !r) return r;
  if (run.parent == nullptr) return {};
  // Each extends counts as one level of nesting, so a template that extends itself ends with the
  // recursion error instead of running on.
  if (auto r = enter(f, run.extends->start, run.extends->end); !r) return r;
  auto r = run_template(*run.parent, ctx, out);
  leave();
  if (!r) return std::unexpected(trace(std::move(r.error()), t, run.extends->start, "extends"));
  return {};
}

// Turns the value of a tag's expression into a loaded template. A null result comes back just when
// nothing was found and ignore_missing is set. An undefined name fails either way.
Result<const Template*> Renderer::find_template(const Value& name, bool ignore_missing, Frame& f,
                                                const Node& tag) {
  const Expr& at = *tag.expr;
  if (const auto* u = std::get_if<Undefined>(&name.v)) {
    return std::unexpected(place(std::move(undefined_use(*u).error()), *f.tmpl, at.start, at.end));
  }
  // The views point into the caller's value, which has to stay alive until this returns.
  std::vector<std::string_view> names;
  if (const auto* s = name.str()) {
    names.push_back(*s);
  } else if (const auto* l = name.list_ref()) {
    if (auto r = meter_.visits(l->list->items.size()); !r) {
      return std::unexpected(place(std::move(r.error()), *f.tmpl, at.start, at.end));
    }
    for (const Value& item : l->list->items) {
      // Items that are not strings are passed over without an error. A list of 1 and "a" tries
      // just "a".
      if (const auto* s = item.str()) names.push_back(*s);
    }
  }
  for (const std::string_view candidate : names) {
    // Each name tried is looked up, and the first time asked of the loader,
    // which may look for it on disk: kTemplateLookupSteps the first time a
    // render tries it, and the text it reads.
    auto r = meter_.text(candidate.size());
    // The name is recorded once its text has been paid for. The result says whether this render is
    // trying it for the first time, which decides the two larger charges.
    const bool first = r && tried_.emplace(candidate).second;
    if (first) r = meter_.steps(kTemplateLookupSteps);
    if (!r) return std::unexpected(place(std::move(r.error()), *f.tmpl, at.start, at.end));
    auto loaded = env_->load(candidate);
    if (!loaded) {
      // A limit of the whole render is met at the tag that passed it.
      if (!loaded.error()->placed) {
        return std::unexpected(place(std::move(loaded.error()), *f.tmpl, at.start, at.end));
      }
      // An error that already has a position points into the template being loaded, so this tag is
      // added as an outer frame instead of replacing it.
      return std::unexpected(trace(std::move(loaded.error()), *f.tmpl, tag.start, tag_word(tag)));
    }
    if (first && *loaded != nullptr) r = meter_.text((*loaded)->source.size());
    if (!r) return std::unexpected(place(std::move(r.error()), *f.tmpl, at.start, at.end));
    // The first candidate that loads wins, and later names are not asked for.
    if (*loaded != nullptr) return *loaded;
  }
  if (ignore_missing) return nullptr;
  std::string detail;
  if (names.empty()) {
    // Tells a value that could never name a template from names that were tried and not found. A
    // list with a single name reads like a plain name.
    detail = name.list_ref() != nullptr ? "a list without names names no template"
                                        : fmt::format("{} names no template", type_name(name));
  } else if (names.size() == 1) {
    detail = fmt::format("template {} was not found", names[0]);
  } else {
    detail = fmt::format("none of the templates {} was found", fmt::join(names, ", "));
  }
  return std::unexpected(
      place(std::move(fail(ErrorKind::template_not_found, std::move(detail)).error()), *f.tmpl,
            at.start, at.end));
}

// Runs the template for its variables and returns them as a mapping. The values are copied out of
// the scope, so the caller may release the scope afterwards.
Result<Value> Renderer::import_module(const Template& t, bool with_context, Frame& f) {
  Scope* top = new_scope(with_context ? f.scope : nullptr);
  // lookup goes on past this scope to the importer's variables, but from there outwards it no
  // longer answers for the importer's loop.
  top->hides_loop = true;
  Context* ctx = new_context(top);
  if (auto r = register_blocks(*ctx, t, meter_); !r) return std::unexpected(std::move(r.error()));
  // Text written by the module's top level has nowhere to go, but run_template needs a buffer. It
  // still counts towards the output limit.
  std::string discarded;
  if (auto r = run_template(t, *ctx, discarded); !r) return std::unexpected(std::move(r.error()));
  std::vector<std::pair<std::string, Value>> exports;
  exports.reserve(ctx->exported.size());
  // Read after the whole chain of parents has run. They share this context, so their top-level
  // names are exported too.
  for (const std::size_t at : ctx->exported) {
    exports.emplace_back(top->vars[at].name, top->vars[at].value);
  }
  return Value::dict(std::move(exports));
}

// -------------------------------------------------------------- statements

Result<void> Renderer::exec_body(const Body& body, Frame& f) {
  for (const auto& node : body) {
    if (auto r = exec(*node, f); !r) return r;
  }
  return {};
}

// Binds one name or unpacks a sequence into several. Failures come back without a position, and
// the callers place them at the expression that gave the value.
Result<void> Renderer::assign(const Target& target, Value value, Frame& f, const Node& n) {
  const bool top = is_top_level(f.scope, f.ctx);
  if (!target.tuple) {
    const std::size_t at = f.scope->set(target.names[0], std::move(value));
    if (top && n.kind != Node::Kind::for_) return export_name(*f.ctx, at, meter_);
    return {};
  }
  // Holding the result keeps the list alive while the names are set, even when one of them
  // replaces the variable it came from.
  auto items = items_of(value, meter_);
  if (!items) return std::unexpected(std::move(items.error()));
  const auto& list = (*items)->items;
  // The counts must match exactly, and this is checked before any name is set. Three values for
  // two names fail and leave both names as they were.
  if (list.size() != target.names.size()) {
    return fail(ErrorKind::invalid_operation,
                fmt::format("{} values cannot be unpacked into {} names", list.size(),
                            target.names.size()));
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The list keeps its items, so each name gets a copy, paid for before it is made.
    if (auto r = meter_.copy(list[i]); !r) return r;
    const std::size_t at = f.scope->set(target.names[i], list[i]);
    if (top && n.kind != Node::Kind::for_) {
      if (auto r = export_name(*f.ctx, at, meter_); !r) return r;
    }
  }
  return {};
}

// Runs one statement. Bodies come back here through exec_body, so nesting is limited in one place,
// and a failure stops each enclosing body in turn.
Result<void> Renderer::exec(const Node& n, Frame& f) {
  DepthGuard guard(depth_);
  if (depth_ > kMaxEvalDepth)
    return std::unexpected(place(std::move(too_deep().error()), *f.tmpl, n.start, n.end));
  const Template& t = *f.tmpl;
  // Text costs no step: what it writes is bounded by the output limit.
  if (n.kind == Node::Kind::text) {
    // Suppressed text returns before the charge, so it does not count towards the output limit.
    if (f.suppressed()) return {};
    f.out->append(t.source, n.text_start, n.text_end - n.text_start);
    return spend_output(n.text_end - n.text_start, t, n.start, n.end);
  }
  // Set before the step is charged, so that running out of budget on this very step names this tag
  // and not the enclosing one.
  const RunningTag running(meter_, tag_of(n.kind));
  if (auto r = spend_step(t, n.start, n.end); !r) return r;
  switch (n.kind) {
    case Node::Kind::text:
      return {};

    case Node::Kind::output:
      return exec_output(n, f);

    case Node::Kind::if_:
      return exec_if(n, f);

    case Node::Kind::for_:
      return exec_for(n, f);

    case Node::Kind::set:
      return exec_set(n, f);

    case Node::Kind::set_attr:
    case Node::Kind::set_block:
      return exec_set_value(n, f);

    case Node::Kind::macro: {
      // The macro keeps pointers to the defining scope and context, not copies, and values keep a
      // pointer to the macro. The scope must therefore be one the renderer owns, which depends on
      // captures_scope being set on each body that defines a macro. macros_ must also leave its
      // elements in place as it grows.
      Macro& m = macros_.emplace_back(Macro{&n, &t, f.scope, f.ctx});
      // Makes each release now pending keep its scopes, since this macro may still refer to them.
      ++captures_;
      const std::size_t at = f.scope->set(n.name, Value(MacroRef{&m}));
      if (!is_top_level(f.scope, f.ctx)) return {};
      if (auto r = export_name(*f.ctx, at, meter_); !r) {
        return std::unexpected(place(std::move(r.error()), t, n.start, n.end));
      }
      return {};
    }

    case Node::Kind::include:
      return exec_include(n, f);

    case Node::Kind::import:
    case Node::Kind::from_import:
      return exec_import(n, f);

    case Node::Kind::extends:
      return exec_extends(n, f);

    case Node::Kind::block:
      // In a template that has extended another, a block tag just marks a definition. The text is
      // written when the parent reaches its own tag of that name and finds this definition at
      // level 0.
      if (f.suppressed()) return {};
      return render_block(*f.ctx, n.name, 0, *f.out, f, n.start, "block " + n.name);
  }
  return {};
}

Result<void> Renderer::exec_output(const Node& n, Frame& f) {
  const Template& t = *f.tmpl;
  // A suppressed output is not evaluated at all, so a call inside it has no effect and its errors
  // do not appear.
  if (f.suppressed()) return {};
  auto v = eval(*n.expr, f);
  if (!v) return std::unexpected(std::move(v.error()));
  // The value is printed straight onto the buffer, and the growth in size gives the number of
  // bytes to charge.
  const std::size_t before = f.out->size();
  if (auto r = append_text(*f.out, *v, meter_); !r) {
    return std::unexpected(place(std::move(r.error()), t, n.expr->start, n.expr->end));
  }
  return spend_output(f.out->size() - before, t, n.expr->start, n.expr->end);
}

Result<void> Renderer::exec_if(const Node& n, Frame& f) {
  const Template& t = *f.tmpl;
  // Conditions are tried in order, and those after the first true one are not evaluated. The
  // chosen body gets the same frame, so a variable set in it is visible after the if.
  for (const auto& [cond, body] : n.branches) {
    auto v = eval(*cond, f);
    if (!v) return std::unexpected(std::move(v.error()));
    auto yes = truth(*v);
    if (!yes) return std::unexpected(place(std::move(yes.error()), t, cond->start, cond->end));
    if (*yes) return exec_body(body, f);
  }
  return exec_body(n.else_body, f);
}

// Takes the items from a string or a list, filters them first if the loop has a condition, then
// runs the body once for each. The filter goes first because loop has to know the final length
// before the first iteration.
Result<void> Renderer::exec_for(const Node& n, Frame& f) {
  const Template& t = *f.tmpl;
  auto iterable = eval(*n.expr, f);
  if (!iterable) return std::unexpected(std::move(iterable.error()));
  // A string's characters are taken one at a time, so that a long text is
  // never turned into a list of them; the walk to count them is charged.
  const std::string* text = iterable->str();
  std::shared_ptr<const List> list;
  if (text == nullptr) {
    auto items = items_of(*iterable, meter_);
    if (!items)
      return std::unexpected(place(std::move(items.error()), t, n.expr->start, n.expr->end));
    // Shares the list for the whole loop, so the body may reassign the variable it came from
    // without disturbing the iteration.
    list = *items;
  } else if (auto r = meter_.text(text->size()); !r) {
    return std::unexpected(place(std::move(r.error()), t, n.expr->start, n.expr->end));
  }
  std::size_t at = 0;  // the next character of `text`, or item of `list`
  // Gives the next item to both the filter pass and the main loop and moves the shared position
  // on. It does not check for the end: the callers call it no more than length times.
  auto next_item = [&]() -> Result<Value> {
    if (text != nullptr) {
      // Moves by whole characters and not bytes. For "aé", three bytes in UTF-8, the items are
      // bytes 0 to 1 and 1 to 3, and the length is 2.
      const std::size_t end = next_character(*text, at);
      Value item = Value::string(text->substr(at, end - at));
      at = end;
      return item;
    }
    Value item = list->items[at++];
    if (auto r = meter_.copy(item); !r) return std::unexpected(std::move(r.error()));
    return item;
  };
  std::int64_t length = text != nullptr ? static_cast<std::int64_t>(utf8_length(*text))
                                        : static_cast<std::int64_t>(list->items.size());
  if (n.cond) {
    std::vector<Value> kept;
    for (std::int64_t i = 0; i < length; ++i) {
      // Testing an item costs a step, and a kept item costs another in the main loop. Five items
      // of which three pass cost eight steps, besides the tag's own.
      if (auto r = spend_step(t, n.start, n.end); !r) return r;
      auto item = next_item();
      if (!item) return std::unexpected(place(std::move(item.error()), t, n.start, n.end));
      // Each test gets a fresh scope with just the loop's targets in it. It has no loop of its
      // own, so loop in the condition means that of an enclosing loop, if there is one.
      Scope scope;
      scope.parent = f.scope;
      Frame g = f;
      g.scope = &scope;
      if (auto r = meter_.copy(*item); !r) {
        return std::unexpected(place(std::move(r.error()), t, n.start, n.end));
      }
      // A copy is bound for the test, because the item itself is moved into the kept list if the
      // condition holds.
      if (auto r = assign(n.target, *item, g, n); !r) {
        return std::unexpected(place(std::move(r.error()), t, n.expr->start, n.expr->end));
      }
      auto v = eval(*n.cond, g);
      if (!v) return std::unexpected(std::move(v.error()));
      auto yes = truth(*v);
      if (!yes)
        return std::unexpected(place(std::move(yes.error()), t, n.cond->start, n.cond->end));
      if (*yes) kept.push_back(std::move(*item));
    }
    auto chosen = std::make_shared<List>();
    chosen->items = std::move(kept);
    list = std::move(chosen);
    // From here next_item reads the kept list, even if the loop began over a string. The position
    // and the length have to be reset with it.
    text = nullptr;
    at = 0;
    length = static_cast<std::int64_t>(list->items.size());
  }
  // One iteration, whichever way its scope is stored. The scope must arrive empty, so that nothing
  // set in one iteration is seen in the next.
  auto iteration = [&](Scope& scope, std::int64_t i, Value item) -> Result<void> {
    scope.parent = f.scope;
    scope.loop = LoopRef{i, length};
    // Copying the frame keeps run and out, so text in a loop of an extending template is still
    // suppressed.
    Frame g = f;
    g.scope = &scope;
    if (auto r = assign(n.target, std::move(item), g, n); !r) {
      return std::unexpected(place(std::move(r.error()), t, n.expr->start, n.expr->end));
    }
    return exec_body(n.body, g);
  };
  for (std::int64_t i = 0; i < length; ++i) {
    if (auto r = spend_step(t, n.start, n.end); !r) return r;
    auto item = next_item();
    if (!item) return std::unexpected(place(std::move(item.error()), t, n.start, n.end));
    if (!n.captures_scope) {
      // Nothing can refer to this scope after the iteration, so it lives on the stack and needs no
      // mark or release.
      Scope scope;
      if (auto r = iteration(scope, i, std::move(*item)); !r) return r;
      continue;
    }
    // Taken before the scope is made, so that release drops it with whatever the body added.
    const Mark before = mark();
    if (auto r = iteration(*new_scope(nullptr), i, std::move(*item)); !r) return r;
    if (auto r = release(before, false); !r) {
      return std::unexpected(place(std::move(r.error()), t, n.start, n.end));
    }
  }
  // The length is the one after filtering, so the else body also runs when there were items but
  // none passed the condition. Its scope has no loop of its own.
  if (length == 0 && !n.else_body.empty()) {
    const Mark before = mark();
    Scope local;
    Scope* scope = n.captures_scope ? new_scope(nullptr) : &local;
    scope->parent = f.scope;
    Frame g = f;
    g.scope = scope;
    if (auto r = exec_body(n.else_body, g); !r) return r;
    if (auto r = release(before, false); !r) {
      return std::unexpected(place(std::move(r.error()), t, n.start, n.end));
    }
  }
  return {};
}

Result<void> Renderer::exec_set(const Node& n, Frame& f) {
  const Template& t = *f.tmpl;
  // Evaluated before the name is set, so an expression that uses the same name reads its old
  // value.
  auto v = eval(*n.expr, f);
  if (!v) return std::unexpected(std::move(v.error()));
  if (auto r = assign(n.target, std::move(*v), f, n); !r) {
    return std::unexpected(place(std::move(r.error()), t, n.expr->start, n.expr->end));
  }
  return {};
}

// Handles an assignment to an attribute and a set block, which captures text and may target a
// plain name or an attribute. The value is complete before the target is looked up.
Result<void> Renderer::exec_set_value(const Node& n, Frame& f) {
  const Template& t = *f.tmpl;
  Value value;
  if (n.kind == Node::Kind::set_attr) {
    auto v = eval(*n.expr, f);
    if (!v) return std::unexpected(std::move(v.error()));
    value = std::move(*v);
  } else {
    std::string captured;
    const Mark before = mark();
    Scope local;
    Scope* scope = n.captures_scope ? new_scope(nullptr) : &local;
    scope->parent = f.scope;
    // With a null run and its own buffer the captured body is not suppressed, so a set block still
    // gets its text in a template that has extended another.
    Frame g{f.tmpl, f.ctx, scope, &captured, nullptr};
    if (auto r = exec_body(n.body, g); !r) return r;
    if (auto r = release(before, false); !r) {
      return std::unexpected(place(std::move(r.error()), t, n.start, n.end));
    }
    value = Value::string(std::move(captured));
  }
  if (n.attr.empty()) {
    const std::size_t at = f.scope->set(n.name, std::move(value));
    if (!is_top_level(f.scope, f.ctx)) return {};
    if (auto r = export_name(*f.ctx, at, meter_); !r) {
      return std::unexpected(place(std::move(r.error()), t, n.start, n.end));
    }
    return {};
  }
  // Searches the enclosing scopes too. This is how a loop can change a namespace made outside it,
  // where a plain set would end with the iteration.
  Value target = lookup(n.name, f);
  if (target.is_undefined()) {
    auto failure = fail(ErrorKind::undefined, fmt::format("{} is undefined", n.name));
    // The node has no position for the name alone, so it is searched for from the start of the
    // tag. With a tag that starts at byte 10 and reads set ns.x after the opening mark, ns is
    // found at 17 and the span is 17 to 19.
    const std::size_t at = t.source.find(n.name, n.start);
    // place leaves the expression alone for an undefined value that has an origin and takes the
    // span from that origin, so both are filled in here.
    failure.error()->error.expression = n.name;
    failure.error()->origin = &t;
    failure.error()->origin_span = Span{at, at + n.name.size()};
    return std::unexpected(place(std::move(failure.error()), t, n.start, n.end));
  }
  auto* ns = std::get_if<NamespaceRef>(&target.v);
  if (ns == nullptr) {
    auto failure =
        fail(ErrorKind::invalid_operation,
             fmt::format("{}.{} cannot be set: {} is {}, and only a namespace takes attributes",
                         n.name, n.attr, n.name, type_name(target)));
    return std::unexpected(place(std::move(failure.error()), t, n.start, n.end));
  }
  // The namespace is shared and not copied, so each variable that refers to it sees the new
  // attribute.
  ns->ns->attrs.set(n.attr, std::move(value));
  return {};
}

// Finds the template, runs it in a context of its own and writes straight into the current buffer.
// The separate context keeps its blocks and top-level variables apart from the includer's.
Result<void> Renderer::exec_include(const Node& n, Frame& f) {
  const Template& t = *f.tmpl;
  auto name = eval(*n.expr, f);
  if (!name) return std::unexpected(std::move(name.error()));
  auto found = find_template(*name, n.ignore_missing, f, n);
  if (!found) return std::unexpected(std::move(found.error()));
  // Null means that the tag tolerates a missing template. It then writes nothing and is charged
  // nothing for a run.
  if (*found == nullptr) return {};
  if (auto r = meter_.steps(kTemplateRunSteps); !r) {
    return std::unexpected(place(std::move(r.error()), t, n.start, n.end));
  }
  const Mark before = mark();
  Scope* top = new_scope(n.with_context ? f.scope : nullptr);
  top->hides_loop = true;
  Context* ctx = new_context(top);
  if (auto r = register_blocks(*ctx, **found, meter_); !r) {
    return std::unexpected(place(std::move(r.error()), t, n.start, n.end));
  }
  if (auto r = enter(f, n.start, n.end); !r) return r;
  auto r = run_template(**found, *ctx, *f.out);
  // Comes before the result is looked at, so that the nesting count is restored on failure as
  // well.
  leave();
  if (!r) return std::unexpected(trace(std::move(r.error()), t, n.start, "include"));
  if (auto freed = release(before); !freed) {
    return std::unexpected(place(std::move(freed.error()), t, n.start, n.end));
  }
  return {};
}

// Runs the module, frees its scopes, then binds either the whole mapping or the chosen names. They
// are set directly on the scope without export_name, so a template importing this one does not get
// them in turn.
Result<void> Renderer::exec_import(const Node& n, Frame& f) {
  const Template& t = *f.tmpl;
  auto name = eval(*n.expr, f);
  if (!name) return std::unexpected(std::move(name.error()));
  auto found = find_template(*name, false, f, n);
  if (!found) return std::unexpected(std::move(found.error()));
  if (auto r = meter_.steps(kTemplateRunSteps); !r) {
    return std::unexpected(place(std::move(r.error()), t, n.start, n.end));
  }
  if (auto r = enter(f, n.start, n.end); !r) return r;
  const Mark before = mark();
  auto module = import_module(**found, n.with_context, f);
  leave();
  if (!module) return std::unexpected(trace(std::move(module.error()), t, n.start, "import"));
  // What the module exports was copied out of its scope.
  if (auto r = release(before); !r) {
    return std::unexpected(place(std::move(r.error()), t, n.start, n.end));
  }
  // Its names were copied out of the template's scope, and are again below.
  const Dict* exports = module->dict_ptr();
  for (const auto& entry : exports->entries) {
    auto r = meter_.items(1);
    if (r) r = meter_.copy(entry.second);
    // A from-import copies a value once out of the module's scope and once more into its variable,
    // so it pays twice.
    if (n.kind == Node::Kind::from_import && r) r = meter_.copy(entry.second);
    if (!r) return std::unexpected(place(std::move(r.error()), t, n.start, n.end));
  }
  if (n.kind == Node::Kind::import) {
    f.scope->set(n.name, std::move(*module));
    return {};
  }
  // Each name is found among the exports (hashed, the first time into an
  // index of them all) and set as a variable (hashed again).
  for (const auto& [imported, alias] : n.imports) {
    auto r = meter_.visits(kImportedNameVisits);
    if (r) r = meter_.scan(imported.size() + alias.size());
    if (!r) return std::unexpected(place(std::move(r.error()), t, n.start, n.end));
  }
  for (const auto& [imported, alias] : n.imports) {
    const Value* v = exports->find(imported);
    // A missing name is not an error here. It becomes an undefined value with this message, which
    // appears if the template goes on to use it.
    f.scope->set(alias, v != nullptr ? *v
                                     : Value::undefined(fmt::format(
                                           "the template {} has no macro or variable {}",
                                           (*found)->name, imported)));
  }
  return {};
}

// Just records the parent: run_template runs it after the rest of this body. An extends inside an
// if counts when its branch is taken, so a template may choose between parents.
Result<void> Renderer::exec_extends(const Node& n, Frame& f) {
  const Template& t = *f.tmpl;
  auto name = eval(*n.expr, f);
  if (!name) return std::unexpected(std::move(name.error()));
  if (f.run->parent != nullptr) {
    auto failure = fail(ErrorKind::invalid_operation, "the template extends a second template");
    return std::unexpected(place(std::move(failure.error()), t, n.start, n.end));
  }
  auto found = find_template(*name, false, f, n);
  if (!found) return std::unexpected(std::move(found.error()));
  // Done at once, while the context holds the blocks of this template and its children. The
  // parent's definitions therefore go behind theirs.
  if (auto r = register_blocks(*f.ctx, **found, meter_); !r) {
    return std::unexpected(place(std::move(r.error()), t, n.start, n.end));
  }
  // From here on suppressed() is true for the top level. Text written before the tag has already
  // gone into the buffer and stays there.
  f.run->parent = *found;
  f.run->extends = &n;
  return {};
}

// Renders one definition of a block: level 0 for a block tag, a higher one for super. The frame
// passed in serves to place errors, while the body runs in a frame of its own.
Result<void> Renderer::render_block(Context& ctx, const std::string& name, std::size_t level,
                                    std::string& out, Frame& f, std::uint32_t at, std::string tag) {
  const auto it = ctx.blocks.find(name);
  if (it == ctx.blocks.end() || level >= it->second.size()) {
    auto failure = fail(ErrorKind::undefined, fmt::format("there is no parent block {}", name));
    return std::unexpected(place(std::move(failure.error()), *f.tmpl, at, at));
  }
  const BlockDef& def = it->second[level];
  const Mark before = mark();
  Scope local;
  Scope* scope = def.node->captures_scope ? new_scope(nullptr) : &local;
  // The parent is the context's top scope and not the one around the tag. A block inside a loop
  // therefore does not see the loop's variables.
  scope->parent = ctx.top;
  if (level + 1 < it->second.size()) {
    // `super` refers to the context, which may be a finished include's.
    ++captures_;
    // Refers to the context and to the name stored as its key, so the map must keep its keys in
    // place. It does not refer to this scope, which may be on the stack. With definitions child,
    // middle and base, the child's super carries level 1 and the middle's level 2.
    scope->set("super", Value(SuperRef{&ctx, &it->first, level + 1}));
  } else {
    // The last definition has nothing above it. Calling super there fails with this message, while
    // just naming it does not.
    scope->set("super", Value::undefined(fmt::format("there is no parent block {}", name)));
  }
  // Uses the template that holds the definition, because the body's text offsets and error
  // positions refer to that source.
  Frame g{def.tmpl, &ctx, scope, &out, nullptr};
  auto r = exec_body(def.node->body, g);
  if (r) r = release(before, false);
  if (!r) return std::unexpected(trace(std::move(r.error()), *f.tmpl, at, std::move(tag)));
  return {};
}

// ------------------------------------------------------------- expressions

Value Renderer::lookup(std::string_view name, Frame& f) {
  bool hiding = false;
  for (Scope* s = f.scope; s != nullptr; s = s->parent) {
    // Checked before the variables, so within one iteration's scope loop means the loop even if a
    // variable of that name was set there.
    if (s->loop && !hiding && name == "loop") return Value(*s->loop);
    if (const Value* v = s->find(name)) return *v;
    // Set after this scope has been searched, so it affects the scopes further out. Loops inside
    // the included or imported template are nearer and still answer.
    if (s->hides_loop) hiding = true;
  }
  if (const std::string* host = env_->function_name(name)) return Value(FunctionRef{nullptr, host});
  if (const BuiltinFunction* b = find_builtin_function(name)) return Value(FunctionRef{b, nullptr});
  return Value(Undefined{});
}

// Each nested expression is evaluated through here, so the depth check, the charge, the error
// position and the stamp are applied at every level. An error placed by a smaller part keeps its
// narrower range.
Result<Value> Renderer::eval(const Expr& e, Frame& f) {
  DepthGuard guard(depth_);
  if (depth_ > kMaxEvalDepth)
    return std::unexpected(place(std::move(too_deep().error()), *f.tmpl, e.start, e.end));
  // Each part of an expression evaluated is a visit, so that one tag holding
  // a long expression costs what it does.
  if (auto r = meter_.visits(1); !r) {
    return std::unexpected(place(std::move(r.error()), *f.tmpl, e.start, e.end));
  }
  auto v = eval_inner(e, f);
  if (!v) return std::unexpected(place(std::move(v.error()), *f.tmpl, e.start, e.end));
  stamp(*v, *f.tmpl, e.start, e.end);
  return v;
}

// Arguments are evaluated as written, positional ones first. A repeated keyword is kept twice, and
// it is for the callee to refuse it, as call_macro does.
Result<CallArgs> Renderer::eval_args(const Arguments& args, Frame& f) {
  CallArgs out;
  out.positional.reserve(args.positional.size());
  for (const auto& a : args.positional) {
    auto v = eval(*a, f);
    if (!v) return std::unexpected(std::move(v.error()));
    out.positional.push_back(std::move(*v));
  }
  for (const auto& [key, a] : args.keyword) {
    auto v = eval(*a, f);
    if (!v) return std::unexpected(std::move(v.error()));
    out.keyword.emplace_back(key, std::move(*v));
  }
  return out;
}

Result<Value> Renderer::eval_inner(const Expr& e, Frame& f) {
  switch (e.kind) {
    // A string is copied wherever it is used. What the other kinds build is
    // charged where it is built.
    case Expr::Kind::literal: {
      if (auto r = meter_.copy(e.literal); !r) return std::unexpected(std::move(r.error()));
      return e.literal;
    }
    case Expr::Kind::name: {
      Value v = lookup(e.name, f);
      if (auto r = meter_.copy(v); !r) return std::unexpected(std::move(r.error()));
      return v;
    }
    case Expr::Kind::list:
    case Expr::Kind::tuple:
      return eval_list(e, f);
    case Expr::Kind::dict:
      return eval_dict(e, f);
    case Expr::Kind::neg:
    case Expr::Kind::pos:
      return eval_unary(e, f);
    case Expr::Kind::not_:
      return eval_not(e, f);
    case Expr::Kind::arith:
      return eval_arith(e, f);
    case Expr::Kind::and_:
    case Expr::Kind::or_:
      return eval_logical(e, f);
    case Expr::Kind::compare:
      return eval_compare(e, f);
    case Expr::Kind::cond:
      return eval_cond(e, f);
    case Expr::Kind::postfix:
      return eval_postfix(e, f);
  }
  return Value::none();
}

Result<Value> Renderer::eval_unary(const Expr& e, Frame& f) {
  auto v = eval(*e.a, f);
  if (!v) return v;
  // Plus goes through the same operator function as minus, so the operand is checked in both
  // cases. A failure is placed by eval over the whole expression.
  return unary(e.kind == Expr::Kind::neg ? Op::sub : Op::add, *v);
}

// Builds lists and tuples alike, with the flag telling them apart.
Result<Value> Renderer::eval_list(const Expr& e, Frame& f) {
  std::vector<Value> items;
  items.reserve(e.operands.size());
  for (const auto& item : e.operands) {
    auto v = eval(*item, f);
    if (!v) return v;
    items.push_back(std::move(*v));
  }
  if (auto r = meter_.items(items.size()); !r) return std::unexpected(std::move(r.error()));
  Value list = Value::list(std::move(items), e.kind == Expr::Kind::tuple);
  if (auto r = check_nesting(list); !r) return std::unexpected(std::move(r.error()));
  return list;
}

// The operands alternate between key and value, so four operands make two entries. A repeated key
// keeps its first place and takes the last value: a: 1, b: 2, a: 3 gives a: 3, b: 2.
Result<Value> Renderer::eval_dict(const Expr& e, Frame& f) {
  const Template& t = *f.tmpl;
  std::vector<std::pair<std::string, Value>> entries;
  // Reserved, so that the keys the index views never move; a long literal
  // finds a repeated key through the index instead of a walk.
  entries.reserve(e.operands.size() / 2);
  std::unordered_map<std::string_view, std::size_t> index;
  const bool indexed = e.operands.size() / 2 > kIndexedEntries;
  for (std::size_t i = 0; i + 1 < e.operands.size(); i += 2) {
    auto key = eval(*e.operands[i], f);
    if (!key) return key;
    auto value = eval(*e.operands[i + 1], f);
    if (!value) return value;
    const auto* k = key->str();
    if (k == nullptr) {
      if (const auto* u = std::get_if<Undefined>(&key->v)) return undefined_use(*u);
      auto failure = fail(ErrorKind::invalid_operation,
                          fmt::format("a mapping's keys must be strings, not {}", type_name(*key)));
      return std::unexpected(
          place(std::move(failure.error()), t, e.operands[i]->start, e.operands[i]->end));
    }
    // Each key is looked for among those before it (through an index when
    // there are many) and kept: a step.
    if (auto r = meter_.steps(1); !r) return std::unexpected(std::move(r.error()));
    if (indexed) {
      if (const auto at = index.find(*k); at != index.end()) {
        entries[at->second].second = std::move(*value);
      } else {
        entries.emplace_back(*k, std::move(*value));
        index.emplace(entries.back().first, entries.size() - 1);
      }
      continue;
    }
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& entry) { return entry.first == *k; });
    if (it != entries.end()) {
      it->second = std::move(*value);
    } else {
      entries.emplace_back(*k, std::move(*value));
    }
  }
  if (auto r = meter_.items(entries.size()); !r) return std::unexpected(std::move(r.error()));
  Value dict = Value::dict(std::move(entries));
  if (auto r = check_nesting(dict); !r) return std::unexpected(std::move(r.error()));
  return dict;
}

Result<Value> Renderer::eval_not(const Expr& e, Frame& f) {
  auto v = eval(*e.a, f);
  if (!v) return v;
  auto yes = truth(*v);
  if (!yes) return std::unexpected(std::move(yes.error()));
  return Value(!*yes);
}

Result<Value> Renderer::eval_arith(const Expr& e, Frame& f) {
  const Template& t = *f.tmpl;
  // Each operator of the chain is a part of the expression, applied to
  // values it checks and converts: four visits (the chain's own is one).
  if (auto r = meter_.visits(4 * e.ops.size() - 1); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // The first operator decides for the whole chain. eval_concat does not look at the operators, so
  // a chain must not mix this one with others.
  if (e.ops.front() == Op::tilde) return eval_concat(e, f);
  auto acc = eval(*e.operands[0], f);
  if (!acc) return acc;
  // Folds from the left, with one operand more than operators: 10 - 4 - 3 is 6 - 3, which is 3.
  for (std::size_t i = 0; i < e.ops.size(); ++i) {
    const Expr& rhs_expr = *e.operands[i + 1];
    auto rhs = eval(rhs_expr, f);
    if (!rhs) return rhs;
    auto r = arithmetic(e.ops[i], *acc, *rhs, meter_);
    // The range runs from the start of the chain to the operand that failed, leaving out what has
    // not been evaluated.
    if (!r) return std::unexpected(place(std::move(r.error()), t, e.start, rhs_expr.end));
    acc = std::move(r);
  }
  return acc;
}

// `a ~ b ~ c` is built in one text, each operand printed onto the end, so
// that a long text on the left is copied once rather than once for each
// `~` after it. The operands are evaluated, checked and printed in the
// order folding them one `~` at a time would.
Result<Value> Renderer::eval_concat(const Expr& e, Frame& f) {
  const Template& t = *f.tmpl;
  auto first = eval(*e.operands[0], f);
  if (!first) return first;
  TextBuilder text(meter_);
  for (std::size_t i = 1; i < e.operands.size(); ++i) {
    const Expr& rhs_expr = *e.operands[i];
    auto rhs = eval(rhs_expr, f);
    if (!rhs) return rhs;
    auto joined = [&]() -> Result<void> {
      // The first operand is checked here, after the second has been evaluated, because a single
      // operator would also evaluate both sides before checking either.
      if (i == 1) {
        if (const auto* u = std::get_if<Undefined>(&first->v)) return undefined_use(*u);
      }
      if (const auto* u = std::get_if<Undefined>(&rhs->v)) return undefined_use(*u);
      // Before anything is printed, the size of the first value stands in for the text. After
      // that, the length built so far is exact.
      const std::uint64_t so_far = i == 1 ? size_of(*first) : text.text().size();
      // Checked before the operand is printed, so a text that would be too long is refused without
      // being built.
      if (auto r = check_built_size(std::min(so_far + size_of(*rhs), std::uint64_t{1} << 62)); !r) {
        return r;
      }
      if (i == 1) {
        if (auto r = text.append_value(*first); !r) return r;
      }
      return text.append_value(*rhs);
    }();
    if (!joined) return std::unexpected(place(std::move(joined.error()), t, e.start, rhs_expr.end));
  }
  return std::move(text).build();
}

// The result is the deciding operand itself, not a boolean: false or 5 gives 5, and false and 5
// gives false.
Result<Value> Renderer::eval_logical(const Expr& e, Frame& f) {
  const Template& t = *f.tmpl;
  for (std::size_t i = 0; i < e.operands.size(); ++i) {
    auto v = eval(*e.operands[i], f);
    if (!v) return v;
    // The last operand is returned whatever it is, so its truth is not tested here.
    if (i + 1 == e.operands.size()) return v;
    auto yes = truth(*v);
    if (!yes) {
      return std::unexpected(
          place(std::move(yes.error()), t, e.operands[i]->start, e.operands[i]->end));
    }
    // For or, a true operand settles the result, and for and, a false one does. The operands after
    // it are not evaluated.
    if (*yes == (e.kind == Expr::Kind::or_)) return v;
  }
  return Value::none();
}

// Compares neighbours in a chain and stops at the first pair that does not hold. In 1 < x < 10, x
// is evaluated once and used on both sides, and in 3 < 2 < y, y is not evaluated.
Result<Value> Renderer::eval_compare(const Expr& e, Frame& f) {
  const Template& t = *f.tmpl;
  auto left = eval(*e.operands[0], f);
  if (!left) return left;
  for (std::size_t i = 0; i < e.ops.size(); ++i) {
    const Expr& rhs_expr = *e.operands[i + 1];
    auto right = eval(rhs_expr, f);
    if (!right) return right;
    Result<bool> holds;
    switch (e.ops[i]) {
      case Op::eq:
        holds = equals(*left, *right, meter_);
        break;
      case Op::ne: {
        holds = equals(*left, *right, meter_);
        // The condition asks whether the comparison succeeded, not whether it was true. An error
        // must pass through without being negated.
        if (holds) holds = !*holds;
        break;
      }
      case Op::in:
        // The container is the right-hand operand, so the two are passed in the opposite order to
        // the text.
        holds = contains(*right, *left, meter_);
        break;
      case Op::not_in: {
        holds = contains(*right, *left, meter_);
        if (holds) holds = !*holds;
        break;
      }
      default: {
        auto c = compare(*left, *right, meter_);
        if (!c) {
          holds = std::unexpected(std::move(c.error()));
        } else if (e.ops[i] == Op::lt) {
          holds = *c < 0;
        } else if (e.ops[i] == Op::le) {
          holds = *c <= 0;
        } else if (e.ops[i] == Op::gt) {
          holds = *c > 0;
        } else {
          holds = *c >= 0;
        }
      }
    }
    if (!holds) return std::unexpected(place(std::move(holds.error()), t, e.start, rhs_expr.end));
    if (!*holds) return Value(false);
    left = std::move(right);
  }
  return Value(true);
}

Result<Value> Renderer::eval_cond(const Expr& e, Frame& f) {
  const Template& t = *f.tmpl;
  // The condition is in b, the value for true in a and the other in c. Just the chosen one is
  // evaluated.
  auto c = eval(*e.b, f);
  if (!c) return c;
  auto yes = truth(*c);
  if (!yes) return std::unexpected(place(std::move(yes.error()), t, e.b->start, e.b->end));
  if (*yes) return eval(*e.a, f);
  // Without `else`, a false condition gives none, which prints as nothing.
  if (!e.c) return Value::none();
  return eval(*e.c, f);
}

// Applies attributes, indexes, slices, calls, filters and tests from left to right, each to the
// result of the one before. Errors inside an argument arrive already placed and are returned at
// once, while those of the step itself leave the switch and are placed below.
Result<Value> Renderer::eval_postfix(const Expr& e, Frame& f) {
  const Template& t = *f.tmpl;
  auto base = eval(*e.a, f);
  if (!base) return base;
  Value v = std::move(*base);
  for (const Postfix& step : e.steps) {
    Result<Value> next;
    switch (step.kind) {
      case Postfix::Kind::attr:
        next = get_attr(v, step.name);
        if (next) {
          if (auto r = meter_.copy(*next); !r) next = std::unexpected(std::move(r.error()));
        }
        break;
      case Postfix::Kind::item: {
        auto key = eval(*step.a, f);
        if (!key) return key;
        next = get_item(v, *key, meter_);
        if (next) {
          if (auto r = meter_.copy(*next); !r) next = std::unexpected(std::move(r.error()));
        }
        break;
      }
      case Postfix::Kind::slice: {
        // A part left out stays none, which get_slice must take as not given. For x[1:] the parts
        // are 1, none, none.
        Value parts[3] = {Value::none(), Value::none(), Value::none()};
        const ExprPtr* exprs[3] = {&step.a, &step.b, &step.c};
        for (int i = 0; i < 3; ++i) {
          if (!*exprs[i]) continue;
          auto p = eval(**exprs[i], f);
          if (!p) return p;
          parts[i] = std::move(*p);
        }
        next = get_slice(v, parts[0], parts[1], parts[2], meter_);
        break;
      }
      case Postfix::Kind::call: {
        auto args = eval_args(step.args, f);
        if (!args) return std::unexpected(std::move(args.error()));
        next = call(v, *args, f, e);
        break;
      }
      case Postfix::Kind::filter: {
        auto args = eval_args(step.args, f);
        if (!args) return std::unexpected(std::move(args.error()));
        // Checked after the arguments are evaluated, so an error in them is reported first.
        // Filters that accept an undefined value receive it as it is.
        if (const auto* u = std::get_if<Undefined>(&v.v);
            u != nullptr && !step.filter->takes_undefined) {
          next = undefined_use(*u);
        } else {
          next = step.filter->fn(*this, v, *args);
        }
        break;
      }
      case Postfix::Kind::test: {
        auto args = eval_args(step.args, f);
        if (!args) return std::unexpected(std::move(args.error()));
        auto yes = step.test->fn(*this, v, *args);
        if (yes) {
          // Unequal to negated means the answer is flipped for the negated form: a true test with
          // negated set gives false. The test also receives an undefined input unchanged.
          next = Value(*yes != step.negated);
        } else {
          next = std::unexpected(std::move(yes.error()));
        }
        break;
      }
    }
    if (!next) return std::unexpected(place(std::move(next.error()), t, e.start, step.end));
    // What a filter or a function built counts against the size of values.
    if (step.kind == Postfix::Kind::filter || step.kind == Postfix::Kind::call) {
      if (auto r = check_built_size(size_of(*next)); !r) {
        return std::unexpected(place(std::move(r.error()), t, e.start, step.end));
      }
    }
    v = std::move(*next);
    // Stamped after each step, so an undefined value is tied to the part that produced it. If b is
    // missing in a.b.c, the error points at a.b and not at the whole chain.
    stamp(v, t, e.start, step.end);
  }
  return v;
}

// Picks the action by the kind of value called. Most failures come back without a position, and
// eval_postfix then places them over the expression up to this step.
Result<Value> Renderer::call(const Value& callee, CallArgs& args, Frame& f, const Expr& at) {
  if (const auto* m = std::get_if<MacroRef>(&callee.v)) return call_macro(*m->macro, args, f, at);
  if (const auto* fn = std::get_if<FunctionRef>(&callee.v)) {
    // Built-in functions get the arguments directly, so the conversion charges below do not apply
    // to them.
    if (fn->builtin != nullptr) return fn->builtin->fn(*this, args);
    // The arguments and the answer cross as JSON, each converted whole, a
    // piece at a time: a visit for each item's share of what it holds.
    auto converted = [&](const Value& v) { return meter_.visits(size_of(v) / kItemSize + 1); };
    for (const Value& arg : args.positional) {
      if (auto r = converted(arg); !r) return std::unexpected(std::move(r.error()));
    }
    auto answer = env_->call_function(*fn->host_name, args);
    if (!answer) return answer;
    if (auto r = converted(*answer); !r) return std::unexpected(std::move(r.error()));
    return answer;
  }
  if (const auto* s = std::get_if<SuperRef>(&callee.v)) {
    if (!args.positional.empty() || !args.keyword.empty())
      return fail(ErrorKind::bad_arguments, "super takes no arguments");
    std::string out;
    // Renders the next definition into a string instead of the current buffer, so that super() can
    // be filtered or stored like any other value.
    if (auto r = render_block(*s->context, *s->block, s->level, out, f, at.start,
                              "super() of block " + *s->block);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    return Value::string(std::move(out));
  }
  // Uses the message the undefined value carries, such as the one render_block gives for a missing
  // parent block.
  if (const auto* u = std::get_if<Undefined>(&callee.v)) return undefined_use(*u);
  return fail(ErrorKind::invalid_operation, fmt::format("{} cannot be called", type_name(callee)));
}

// Binds the arguments, then runs the body in the scope, context and template where the macro was
// defined. The caller's frame serves for nesting and error positions. The argument values are
// moved out, so args must not be used afterwards.
Result<Value> Renderer::call_macro(const Macro& m, CallArgs& args, Frame& f, const Expr& at) {
  const Node& n = *m.node;
  // A call runs a body, as a loop iteration does.
  if (auto r = spend_step(*f.tmpl, at.start, at.end); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (args.positional.size() > n.params.size()) {
    return fail(ErrorKind::bad_arguments,
                fmt::format("the macro {} takes at most {} arguments, and is given {}", n.name,
                            n.params.size(), args.positional.size()));
  }
  // Each parameter is bound and set as a variable of the call's own scope
  // (indexed by name when there are many), a step; each keyword is found
  // among them and bound, another.
  if (auto r = meter_.steps(n.params.size() + args.keyword.size()); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // An empty slot means the parameter was not given, which differs from one given as none or
  // undefined.
  std::vector<std::optional<Value>> bound(n.params.size());
  for (std::size_t i = 0; i < args.positional.size(); ++i) bound[i] = std::move(args.positional[i]);
  // Built on the first call that needs it and kept on the node for later calls. The views point at
  // the parameter names, so those must not change or move while the index exists.
  if (n.params.size() > kIndexedEntries && !args.keyword.empty() && !n.param_index) {
    n.param_index = std::make_unique<std::unordered_map<std::string_view, std::size_t>>();
    for (std::size_t i = 0; i < n.params.size(); ++i) n.param_index->emplace(n.params[i].name, i);
  }
  for (auto& [key, value] : args.keyword) {
    // The number of parameters stands for not found. The walk below gives the same value when it
    // reaches the end, and an index without the key leaves it unchanged.
    std::size_t param = n.params.size();
    if (!n.param_index) {
      param = static_cast<std::size_t>(
          std::find_if(n.params.begin(), n.params.end(),
                       [&](const MacroParam& p) { return p.name == key; }) -
          n.params.begin());
    } else if (const auto it = n.param_index->find(key); it != n.param_index->end()) {
      param = it->second;
    }
    if (param == n.params.size()) {
      return fail(ErrorKind::bad_arguments,
                  fmt::format("the macro {} has no parameter {}", n.name, key));
    }
    auto& slot = bound[param];
    // Catches a keyword that repeats a positional argument as well as one repeated by name. With a
    // as the first parameter, m(1, a=2) fails here.
    if (slot)
      return fail(ErrorKind::bad_arguments,
                  fmt::format("the macro {} is given {} twice", n.name, key));
    slot = std::move(value);
  }
  // Comes after the argument checks, so their early returns have no leave() to make up for.
  if (auto r = enter(f, at.start, at.end); !r) return std::unexpected(std::move(r.error()));
  const Mark before = mark();
  Scope local;
  Scope* scope = n.captures_scope ? new_scope(nullptr) : &local;
  // Lookup goes on from the call to the defining scope, so the macro does not see the variables of
  // whoever calls it.
  scope->parent = m.closure;
  std::string out;
  Frame g{m.tmpl, m.context, scope, &out, nullptr};
  // Gathers the steps that may fail, so that one leave() after it covers each way out.
  auto run = [&]() -> Result<void> {
    // Parameters are set in order, and a default is evaluated in the call's own scope, so it can
    // use those before it. For m(a, b=a) called as m(1), b is 1.
    for (std::size_t i = 0; i < n.params.size(); ++i) {
      const MacroParam& p = n.params[i];
      if (bound[i]) {
        scope->set(p.name, std::move(*bound[i]));
      } else if (p.default_value) {
        auto v = eval(*p.default_value, g);
        if (!v) return std::unexpected(std::move(v.error()));
        scope->set(p.name, std::move(*v));
      } else {
        // A missing argument is not an error by itself. The parameter holds an undefined value
        // whose message says what was left out, should the body use it.
        scope->set(p.name, Value::undefined(
                               fmt::format("the macro {} was called without {}", n.name, p.name)));
      }
    }
    if (auto r = exec_body(n.body, g); !r) return r;
    // The result is in the separate string out, so the call's scopes may go before it is returned.
    return release(before);
  };
  auto r = run();
  leave();
  if (!r)
    return std::unexpected(
        trace(std::move(r.error()), *f.tmpl, at.start, "call of macro " + n.name));
  return Value::string(std::move(out));
}

// A filter or test applied to each item by name (`map`, `select`, ...) is
// a call, charged as a step as a macro call is.
Result<Value> Renderer::call_filter(std::string_view name, Value& input, CallArgs& args) {
  if (auto r = meter_.steps(1); !r) return std::unexpected(std::move(r.error()));
  const Filter* filter = find_filter(name);
  if (filter == nullptr)
    return fail(ErrorKind::bad_arguments, fmt::format("there is no filter named {}", name));
  if (const auto* u = std::get_if<Undefined>(&input.v); u != nullptr && !filter->takes_undefined) {
    return undefined_use(*u);
  }
  return filter->fn(*this, input, args);
}

// Like the test step of an expression, this hands an undefined input to the test without refusing
// it.
Result<bool> Renderer::call_test(std::string_view name, const Value& input, CallArgs& args) {
  if (auto r = meter_.steps(1); !r) return std::unexpected(std::move(r.error()));
  const Test* test = find_test(name);
  if (test == nullptr)
    return fail(ErrorKind::bad_arguments, fmt::format("there is no test named {}", name));
  return test->fn(*this, input, args);
}

// Evaluates a template that is a single expression, which must be present. The scope is empty and
// has no base, so names resolve just to host and built-in functions. The buffer is there because a
// frame needs one, and its text is discarded.
Result<Value> Renderer::evaluate(const Template& t) {
  Scope* top = new_scope(nullptr);
  Context* ctx = new_context(top);
  std::string out;
  Frame f{&t, ctx, top, &out, nullptr};
  return eval(*t.expression, f);
}

}  // namespace veltrax::platform::templating::detail
