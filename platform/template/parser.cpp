// The parser: tokens into the syntax tree, with the checks that make a
// template compile or not (known tags, filters and tests, nesting, where
// `extends` may stand, unique block names).
//
// Precedence, loosest first, as in Jinja2: `x if c else y`; `or`; `and`;
// `not`; comparisons and `in` (chained); `+ -`; `~`; `* / // %`; `**` (from
// the left); unary `- +`; then `.attr`, `[key]`, calls, `|filter` and
// `is test`.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "platform/template/engine.hpp"
#include "platform/template/lexer.hpp"

namespace veltrax::platform::templating::detail {
namespace {

using U32 = std::uint32_t;

// The wording for the "found" half of a message. For the tag `{% if %}` the condition is missing,
// so the whole message reads: expected an expression, found the end of the tag '%}'. A name is
// quoted as written, while strings, numbers and operators are named by type alone, without their
// value.
std::string describe_token(const Token& t) {
  switch (t.type) {
    case Tok::text:
      return "text";
    case Tok::var_begin:
      return "'{{'";
    case Tok::var_end:
      return "the end of the tag '}}'";
    case Tok::block_begin:
      return "'{%'";
    case Tok::block_end:
      return "the end of the tag '%}'";
    case Tok::name:
      return fmt::format("'{}'", t.text);
    case Tok::string:
      return "a string";
    case Tok::integer:
      return "an integer";
    case Tok::floating:
      return "a number";
    case Tok::op:
      return "an operator";
    case Tok::eof:
      return "the end of the template";
  }
  // Reached only by a value outside the enumerators. The switch has no default case, so a compiler
  // that checks switches can point out a token type added later and not handled here.
  return "a token";
}

// The words that close or divide a tag. One that arrives where the enclosing body did not ask for
// it is reported as misplaced, with the tag that is open, instead of as an unknown tag.
constexpr std::array kEndKeywords = {"endif",  "endfor", "endmacro", "endblock",
                                     "endset", "elif",   "else"};

// Recursive descent over the token list, with a method for each tag and each level of precedence.
// The methods move `pos_` forward and return their part of the tree; the first failure travels up
// through the Results and ends the run. `open_`, `top_level_` and `header_` are not put back on a
// failure, so a parser serves one run of `whole` or `expression` and is then dropped.
class Parser {
 public:
  Parser(Template& t, std::vector<Token> tokens) : t_(t), tokens_(std::move(tokens)) {}

  Result<void> whole() {
    // With no closing keywords given, `parse_body` returns a body only at `eof`, so nothing can be
    // left over and no check for trailing tokens is needed here.
    auto body = parse_body({});
    if (!body) return std::unexpected(std::move(body.error()));
    // Moving the body moves the owning pointers and not the nodes, so the addresses that
    // `parse_block` stored in `t_.blocks` still hold afterwards.
    t_.body = std::move(*body);
    return {};
  }

  Result<void> expression() {
    auto e = parse_expression(true);
    if (!e) return std::unexpected(std::move(e.error()));
    // `parse_expression` stops at the first token it cannot use. Without this check `a b` would
    // compile as `a` and the rest would be dropped silently.
    if (cur().type != Tok::eof) return unexpected_token("the end of the expression");
    t_.expression = std::move(*e);
    return {};
  }

 private:
  // ---------------------------------------------------------- tokens

  const Token& cur() const { return tokens_[pos_]; }
  // The token after the current one, held at the last token when there is none. The list must not
  // be empty: with no tokens the subtraction would wrap around and the index would be out of
  // range.
  const Token& look() const { return tokens_[std::min(pos_ + 1, tokens_.size() - 1)]; }
  // Consumes the current token and returns it. The position stays on the last token, so reading on
  // at `eof` is harmless and returns `eof` again. The reference stays valid after the step because
  // `tokens_` is not changed during the parse; callers rely on this when they keep a token for a
  // later message.
  const Token& next() {
    const Token& t = tokens_[pos_];
    if (pos_ + 1 < tokens_.size()) ++pos_;
    // Nodes take their end from here, so this is the end of the token just consumed and not of the
    // one now current.
    last_end_ = t.end;
    return t;
  }
  bool is_op(Op op) const { return cur().type == Tok::op && cur().op == op; }
  bool is_name(std::string_view word) const {
    return cur().type == Tok::name && cur().text == word;
  }
  bool skip_op(Op op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(std::string_view word) {
    if (!is_name(word)) return false;
    next();
    return true;
  }

  std::unexpected<Fail> error_at(const Token& t, std::string detail) {
    return syntax_error(t_, t.start, t.end, std::move(detail));
  }
  std::unexpected<Fail> unexpected_token(std::string_view expected) {
    return error_at(cur(), fmt::format("expected {}, found {}", expected, describe_token(cur())));
  }
  Result<void> expect_op(Op op, std::string_view what) {
    if (skip_op(op)) return {};
    return unexpected_token(what);
  }
  Result<std::string> expect_name(std::string_view what) {
    if (cur().type != Tok::name) return unexpected_token(what);
    // The text is copied out, not moved, so the token stays whole for messages that quote it
    // later.
    return next().text;
  }
  Result<void> expect_block_end() {
    if (cur().type == Tok::block_end) {
      next();
      // The first tag end after `parse_statement` set `header_` closes that statement's own
      // opening tag. Clearing the pointer keeps later tag ends, such as those of `else` or
      // `endif`, from overwriting the recorded end. It also happens before the body is parsed, so
      // nested statements can use the same field.
      if (header_ != nullptr) {
        header_->end = last_end_;
        header_ = nullptr;
      }
      return {};
    }
    return unexpected_token("the end of the tag '%}'");
  }

  // Nesting of tags and expressions, together: it bounds the stack of both
  // the parser and the renderer.
  struct Nest {
    // The count goes up on construction and down on every way out of the scope, early error
    // returns included. Build it before calling `check_depth`, which looks at the count with the
    // new level already in it.
    explicit Nest(int& depth) : depth_(depth) { ++depth_; }
    ~Nest() { --depth_; }
    // A copy would lower the count a second time for a single raise.
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    int& depth_;
  };
  Result<void> check_depth() {
    // A depth equal to `kMaxParseDepth` still passes; the next level fails. The error is placed at
    // the current token, which is where the nesting went too far and not where it began.
    if (depth_ > kMaxParseDepth) {
      return error_at(
          cur(), fmt::format("tags and expressions nest more than {} deep here", kMaxParseDepth));
    }
    return {};
  }

  // ------------------------------------------------------- statements

  struct Open {
    // The tag's word and the offset of its `{%`, kept so that a message can name the tag and its
    // line.
    std::string tag;
    U32 start;
  };

  // Parses until one of `ends` opens a statement tag, or the end. Stops with
  // the current token at that keyword.
  Result<Body> parse_body(std::initializer_list<std::string_view> ends) {
    Nest nest(depth_);
    if (auto d = check_depth(); !d) return std::unexpected(std::move(d.error()));
    Body body;
    while (true) {
      const Token& t = cur();
      if (t.type == Tok::eof) {
        // Reaching the end is success for the template's own body and a failure for a tag's body.
        // In the second case `open_` cannot be empty, since each caller that passes `ends` pushes
        // its tag first. The closing keyword must stand last in `ends`, because the message quotes
        // that one: with `elif`, `else`, `endif` it says the tag is not closed by endif.
        if (ends.size() == 0) return body;
        const Open& open = open_.back();
        return syntax_error(t_, open.start, open.start + 2,
                            fmt::format("the {} tag on line {} is not closed by {}", open.tag,
                                        t_.line_of(open.start), *std::prev(ends.end())));
      }
      if (t.type == Tok::text) {
        // A text node holds offsets into the source and no copy of the text, so it depends on the
        // template's source staying as it was.
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::text;
        n->start = t.start;
        n->text_start = t.start;
        n->text_end = t.end;
        body.push_back(std::move(n));
        next();
        continue;
      }
      if (t.type == Tok::var_begin) {
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::output;
        n->start = t.start;
        next();
        // A bare tuple is allowed here, so `{{ 1, 2 }}` outputs a tuple. An empty `{{ }}` fails
        // inside the call, since a tuple without parentheses needs at least one item.
        auto e = parse_tuple(false, true, {}, false);
        if (!e) return std::unexpected(std::move(e.error()));
        n->expr = std::move(*e);
        if (cur().type != Tok::var_end) return unexpected_token("the end of the tag '}}'");
        next();
        body.push_back(std::move(n));
        continue;
      }
      if (t.type != Tok::block_begin) return unexpected_token("text or a tag");
      const Token& keyword = look();
      if (keyword.type != Tok::name) {
        // Steps over the `{%` so that the message describes what stands in the place of the tag's
        // name.
        next();
        return unexpected_token("the name of a tag");
      }
      // Only the `{%` is consumed, and the keyword is left for the caller, which may have to tell
      // `else` from `endif`. A closing keyword that is not in `ends` falls through to
      // `parse_statement`, which reports it.
      if (std::find(ends.begin(), ends.end(), keyword.text) != ends.end()) {
        next();
        return body;
      }
      const U32 start = t.start;
      next();
      auto n = parse_statement(start);
      if (!n) return std::unexpected(std::move(n.error()));
      body.push_back(std::move(*n));
    }
  }

  // Called with the tag's keyword as the current token and `start` at its `{%`. The method for
  // each tag consumes the keyword itself, and reads through the closing tag if the statement has
  // one.
  Result<std::unique_ptr<Node>> parse_statement(U32 start) {
    const Token& keyword = cur();
    const std::string& word = keyword.text;
    auto n = std::make_unique<Node>();
    n->start = start;
    // Set before the tag's method runs, so that the first `expect_block_end` it reaches records
    // where the opening tag ends.
    header_ = n.get();
    Result<void> r;
    if (word == "if") {
      r = parse_if(*n);
    } else if (word == "for") {
      r = parse_for(*n);
    } else if (word == "set") {
      r = parse_set(*n);
    } else if (word == "macro") {
      r = parse_macro(*n);
    } else if (word == "include") {
      r = parse_include(*n);
    } else if (word == "import") {
      r = parse_import(*n);
    } else if (word == "from") {
      r = parse_from(*n);
    } else if (word == "extends") {
      r = parse_extends(*n);
    } else if (word == "block") {
      r = parse_block(*n);
    } else if (std::find(kEndKeywords.begin(), kEndKeywords.end(), word) != kEndKeywords.end()) {
      if (open_.empty())
        return error_at(keyword, fmt::format("unexpected {}: no tag is open", word));
      return error_at(keyword,
                      fmt::format("unexpected {}: the innermost open tag is the {} tag on line {}",
                                  word, open_.back().tag, t_.line_of(open_.back().start)));
    } else {
      return error_at(keyword, fmt::format("unknown tag {}", word));
    }
    if (!r) return std::unexpected(std::move(r.error()));
    return n;
  }

  // The end of a statement's header, then its body up to one of `ends`.
  Result<Body> parse_block_body(std::initializer_list<std::string_view> ends) {
    // A colon before the end of the tag is accepted and ignored, so `{% if x: %}` means the same
    // as `{% if x %}`.
    skip_op(Op::colon);
    if (auto e = expect_block_end(); !e) return std::unexpected(std::move(e.error()));
    return parse_body(ends);
  }

  // After the closing keyword: the end of its tag.
  Result<void> close_tag() {
    next();  // the keyword
    return expect_block_end();
  }

  Result<void> parse_if(Node& n) {
    n.kind = Node::Kind::if_;
    // Pushed before the condition and bodies are parsed, so an unclosed or mismatched tag inside
    // them can name this one. It is popped once the closing keyword has been found.
    open_.push_back({"if", n.start});
    next();
    while (true) {
      // Conditional expressions are off at this level: in `{% if a if b %}` the second `if` is
      // left over and rejected at the end of the tag. In parentheses they work, because the inner
      // tuple turns them on again.
      auto cond = parse_tuple(false, false, {}, false);
      if (!cond) return std::unexpected(std::move(cond.error()));
      auto body = parse_block_body({"elif", "else", "endif"});
      if (!body) return std::unexpected(std::move(body.error()));
      n.branches.emplace_back(std::move(*cond), std::move(*body));
      // Each `elif` adds another entry to `branches` in the same node, so a long chain does not
      // nest. After `else` only `endif` is accepted, so a later `elif` is reported as unexpected.
      if (is_name("elif")) {
        next();
        continue;
      }
      if (is_name("else")) {
        next();
        auto else_body = parse_block_body({"endif"});
        if (!else_body) return std::unexpected(std::move(else_body.error()));
        n.else_body = std::move(*else_body);
      }
      break;
    }
    open_.pop_back();
    return close_tag();
  }

  // Reads the names on the left of `for ... in` or `set ... =`. `end_word` matters just after a
  // comma, where it shows that the comma was a trailing one. `parse_set` passes an empty word,
  // which matches no name, and relies on the check for `=`.
  Result<Target> parse_target(std::string_view end_word) {
    Target target;
    const bool parens = skip_op(Op::lparen);
    while (true) {
      const Token& t = cur();
      if (t.type != Tok::name) return unexpected_token("a variable name");
      if (t.text == "true" || t.text == "false" || t.text == "none" || t.text == "True" ||
          t.text == "False" || t.text == "None") {
        return error_at(t, fmt::format("cannot assign to {}", t.text));
      }
      target.names.push_back(next().text);
      if (!skip_op(Op::comma)) break;
      // The comma makes the tuple and not the number of names: `for a, in rows` unpacks a tuple of
      // one, while `for a in rows` binds the whole item.
      target.tuple = true;
      if (parens ? is_op(Op::rparen) : (is_name(end_word) || is_op(Op::assign))) break;
    }
    if (parens) {
      // Parentheses make a tuple even without a comma, so `(a)` as a target is a tuple of one
      // name. An expression differs here: there `(a)` is plain `a`.
      target.tuple = true;
      if (auto e = expect_op(Op::rparen, "')'"); !e) return std::unexpected(std::move(e.error()));
    }
    return target;
  }

  Result<void> parse_for(Node& n) {
    n.kind = Node::Kind::for_;
    open_.push_back({"for", n.start});
    next();
    auto target = parse_target("in");
    if (!target) return std::unexpected(std::move(target.error()));
    n.target = std::move(*target);
    if (!skip_name("in")) return unexpected_token("'in'");
    // Conditional expressions are off so that the `if` in `for x in xs if x > 1` stays unread and
    // becomes the loop's own condition below. Otherwise it would be taken as part of the iterable.
    // `recursive` ends a tuple after a trailing comma, which lets the check below report it.
    auto iter = parse_tuple(false, false, {"recursive"}, false);
    if (!iter) return std::unexpected(std::move(iter.error()));
    n.expr = std::move(*iter);
    if (skip_name("if")) {
      auto cond = parse_expression(true);
      if (!cond) return std::unexpected(std::move(cond.error()));
      n.cond = std::move(*cond);
    }
    if (is_name("recursive")) return error_at(cur(), "recursive loops are not supported");
    // Body, `else` part and nested tags all count as below the top level, so an `extends` anywhere
    // in them is refused. The old value is restored rather than set to true, since the loop may
    // itself stand in a block or macro.
    const bool was_top = top_level_;
    top_level_ = false;
    const int captures = capture_count_;
    auto body = parse_block_body({"else", "endfor"});
    if (!body) return std::unexpected(std::move(body.error()));
    n.body = std::move(*body);
    if (is_name("else")) {
      next();
      auto else_body = parse_block_body({"endfor"});
      if (!else_body) return std::unexpected(std::move(else_body.error()));
      n.else_body = std::move(*else_body);
    }
    // Any macro, include or import met in between has raised the count, however deeply nested. A
    // difference therefore means that something in the body or the `else` part may hold on to the
    // loop's scope.
    n.captures_scope = capture_count_ != captures;
    top_level_ = was_top;
    open_.pop_back();
    return close_tag();
  }

  Result<void> parse_set(Node& n) {
    next();
    // Two tokens are needed to tell `set ns.total = 1` from `set total = 1`. In the dotted form
    // `n.name` is the object and `n.attr` the attribute, and the object's name is also put in
    // `target.names`.
    if (cur().type == Tok::name && look().type == Tok::op && look().op == Op::dot) {
      n.name = next().text;
      next();
      auto attr = expect_name("an attribute name");
      if (!attr) return std::unexpected(std::move(attr.error()));
      n.attr = std::move(*attr);
      n.target.names.push_back(n.name);
    } else {
      auto target = parse_target("");
      if (!target) return std::unexpected(std::move(target.error()));
      n.target = std::move(*target);
    }
    // With `=` the statement is complete in one tag, so it is not pushed on `open_` and needs no
    // `endset`. Without it, the text up to `endset` is the value.
    if (skip_op(Op::assign)) {
      n.kind = n.attr.empty() ? Node::Kind::set : Node::Kind::set_attr;
      auto value = parse_tuple(false, true, {}, false);
      if (!value) return std::unexpected(std::move(value.error()));
      n.expr = std::move(*value);
      return expect_block_end();
    }
    // A block gives a single value, so several names, as in `{% set a, b %}`, need the `=` form.
    if (n.target.tuple) return unexpected_token("'='");
    n.kind = Node::Kind::set_block;
    // In the dotted form the name was stored above, and a non-empty `attr` is what tells the two
    // block forms apart, as both have the kind `set_block`.
    if (n.attr.empty()) n.name = n.target.names[0];
    open_.push_back({"set", n.start});
    const bool was_top = top_level_;
    top_level_ = false;
    const int captures = capture_count_;
    auto body = parse_block_body({"endset"});
    if (!body) return std::unexpected(std::move(body.error()));
    n.body = std::move(*body);
    n.captures_scope = capture_count_ != captures;
    top_level_ = was_top;
    open_.pop_back();
    return close_tag();
  }

  Result<void> parse_macro(Node& n) {
    n.kind = Node::Kind::macro;
    open_.push_back({"macro", n.start});
    next();
    auto name = expect_name("the macro's name");
    if (!name) return std::unexpected(std::move(name.error()));
    n.name = std::move(*name);
    if (auto e = expect_op(Op::lparen, "'('"); !e) return std::unexpected(std::move(e.error()));
    std::unordered_set<std::string> names;  // a name given twice is found at once
    while (!is_op(Op::rparen)) {
      if (!n.params.empty()) {
        // A comma must separate parameters, and one may also trail: `m(a, b,)` has two parameters.
        // `m()` has none and skips the loop.
        if (auto e = expect_op(Op::comma, "',' or ')'"); !e)
          return std::unexpected(std::move(e.error()));
        if (is_op(Op::rparen)) break;
      }
      const Token& param = cur();
      auto pname = expect_name("a parameter name");
      if (!pname) return std::unexpected(std::move(pname.error()));
      if (!names.insert(*pname).second)
        return error_at(param, fmt::format("the parameter {} is named twice", *pname));
      MacroParam p{std::move(*pname), nullptr};
      if (skip_op(Op::assign)) {
        auto d = parse_expression(true);
        if (!d) return std::unexpected(std::move(d.error()));
        p.default_value = std::move(*d);
      } else if (!n.params.empty() && n.params.back().default_value) {
        return error_at(
            param,
            fmt::format("the parameter {} without a default follows one with a default", p.name));
      }
      n.params.push_back(std::move(p));
    }
    next();
    const bool was_top = top_level_;
    top_level_ = false;
    // Raised before the snapshot below, so the macro counts against the scopes around it but not
    // against its own. With the count at 0 in a loop, an empty macro makes it 1 and takes 1 as its
    // snapshot: the macro's `captures_scope` stays false while the loop's becomes true.
    ++capture_count_;
    const int captures = capture_count_;
    auto body = parse_block_body({"endmacro"});
    if (!body) return std::unexpected(std::move(body.error()));
    n.body = std::move(*body);
    n.captures_scope = capture_count_ != captures;
    top_level_ = was_top;
    open_.pop_back();
    return close_tag();
  }

  // `with context` or `without context`, if there.
  bool parse_context(bool& with_context) {
    // Both words are checked before either is consumed, so a variable called `with` or `without`
    // can still be used when `context` does not follow. If the words are absent, `with_context` is
    // left as it was.
    if ((is_name("with") || is_name("without")) && look().type == Tok::name &&
        look().text == "context") {
      with_context = next().text == "with";
      next();
      return true;
    }
    return false;
  }

  Result<void> parse_template_name(Node& n) {
    // The name is a full expression, so `include "a" if x else "b"` works and the template to load
    // can depend on the render. The literal is not checked or loaded here.
    auto e = parse_expression(true);
    if (!e) return std::unexpected(std::move(e.error()));
    n.expr = std::move(*e);
    return {};
  }

  Result<void> parse_include(Node& n) {
    n.kind = Node::Kind::include;
    ++capture_count_;
    next();
    if (auto e = parse_template_name(n); !e) return e;
    // An include has the context unless `without context` turns it off. The flag `context_given`
    // is separate because `with context` leaves the value unchanged and must still count as given.
    n.with_context = true;
    bool context_given = false;
    // `ignore missing` and the context may come in either order.
    for (int i = 0; i < 2; ++i) {
      if (!n.ignore_missing && is_name("ignore") && look().type == Tok::name &&
          look().text == "missing") {
        next();
        next();
        n.ignore_missing = true;
      } else if (!context_given && parse_context(n.with_context)) {
        context_given = true;
      }
    }
    return expect_block_end();
  }

  Result<void> parse_import(Node& n) {
    n.kind = Node::Kind::import;
    ++capture_count_;
    next();
    if (auto e = parse_template_name(n); !e) return e;
    if (!skip_name("as")) return unexpected_token("'as'");
    auto alias = expect_name("a variable name");
    if (!alias) return std::unexpected(std::move(alias.error()));
    n.name = std::move(*alias);
    parse_context(n.with_context);
    return expect_block_end();
  }

  Result<void> parse_from(Node& n) {
    n.kind = Node::Kind::from_import;
    ++capture_count_;
    next();
    if (auto e = parse_template_name(n); !e) return e;
    if (!skip_name("import")) return unexpected_token("'import'");
    while (true) {
      if (!n.imports.empty()) {
        if (auto e = expect_op(Op::comma, "',' or the end of the tag"); !e)
          return std::unexpected(std::move(e.error()));
      }
      if (cur().type != Tok::name) return unexpected_token("a name to import");
      // Looked for before a name is read, so that in `import a, with context` the words after the
      // comma are not taken for an import of `with`.
      if (parse_context(n.with_context)) break;
      const Token& t = cur();
      std::string name = next().text;
      // The test is on the name in the other template. The alias may begin with an underscore.
      if (name.starts_with("_")) {
        return error_at(
            t, fmt::format("{} cannot be imported: names that begin with _ are private", name));
      }
      std::string alias = name;
      if (skip_name("as")) {
        auto a = expect_name("a variable name");
        if (!a) return std::unexpected(std::move(a.error()));
        alias = std::move(*a);
      }
      n.imports.emplace_back(std::move(name), std::move(alias));
      // Ends the list at a context clause or at a missing comma. If a comma is there it is left in
      // place, and the check at the top of the loop consumes it.
      if (parse_context(n.with_context) || !is_op(Op::comma)) break;
    }
    return expect_block_end();
  }

  Result<void> parse_extends(Node& n) {
    n.kind = Node::Kind::extends;
    // `if` leaves `top_level_` alone while `for`, block `set`, `macro` and `block` clear it. An
    // `extends` inside `if` therefore passes, unless that `if` is itself within one of those.
    if (!top_level_) {
      return error_at(cur(), "extends may only stand at the top level of a template, or inside if");
    }
    next();
    if (auto e = parse_template_name(n); !e) return e;
    return expect_block_end();
  }

  Result<void> parse_block(Node& n) {
    n.kind = Node::Kind::block;
    open_.push_back({"block", n.start});
    next();
    const Token& name_token = cur();
    auto name = expect_name("the block's name");
    if (!name) return std::unexpected(std::move(name.error()));
    n.name = std::move(*name);
    if (t_.blocks.contains(n.name))
      return error_at(name_token, fmt::format("the block {} is defined twice", n.name));
    // Entered before the body is parsed, so a nested block of the same name is caught as a
    // duplicate. The map holds a plain pointer to a node that the tree owns, so the tree must
    // outlive its use.
    t_.blocks.emplace(n.name, &n);
    const bool was_top = top_level_;
    top_level_ = false;
    const int captures = capture_count_;
    auto body = parse_block_body({"endblock"});
    if (!body) return std::unexpected(std::move(body.error()));
    n.body = std::move(*body);
    n.captures_scope = capture_count_ != captures;
    top_level_ = was_top;
    open_.pop_back();
    next();  // endblock
    // The name after `endblock` is optional, but if given it must match. This is why `close_tag`
    // is not used here: it expects the tag to end right after the keyword.
    if (cur().type == Tok::name) {
      if (cur().text != n.name) {
        return error_at(
            cur(), fmt::format("endblock names {}, but the open block is {}", cur().text, n.name));
      }
      next();
    }
    return expect_block_end();
  }

  // ------------------------------------------------------ expressions

  ExprPtr node(Expr::Kind kind, U32 start) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->start = start;
    e->end = last_end_;
    return e;
  }

  // Tells a trailing comma from one with an item after it. A closing bracket or brace is not
  // listed, as lists, dicts and subscripts have loops of their own.
  bool is_tuple_end(std::initializer_list<std::string_view> extra_end) const {
    const Token& t = cur();
    if (t.type == Tok::var_end || t.type == Tok::block_end || t.type == Tok::eof) return true;
    if (t.type == Tok::op && t.op == Op::rparen) return true;
    if (t.type == Tok::name) {
      return std::find(extra_end.begin(), extra_end.end(), t.text) != extra_end.end();
    }
    return false;
  }

  // Gives a tuple if there is a comma, and otherwise the single expression itself. `1, 2` gives a
  // tuple of two, `1,` a tuple of one, and `1` just the integer. Finding nothing is an error
  // unless `explicit_parentheses` is set, where `()` is the empty tuple.
  Result<ExprPtr> parse_tuple(bool simplified, bool with_condexpr,
                              std::initializer_list<std::string_view> extra_end,
                              bool explicit_parentheses) {
    const U32 start = cur().start;
    std::vector<ExprPtr> items;
    bool is_tuple = false;
    while (true) {
      if (!items.empty()) {
        if (auto e = expect_op(Op::comma, "','"); !e) return std::unexpected(std::move(e.error()));
      }
      if (is_tuple_end(extra_end)) break;
      auto item = simplified ? parse_primary() : parse_expression(with_condexpr);
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(std::move(*item));
      if (is_op(Op::comma)) {
        is_tuple = true;
      } else {
        break;
      }
    }
    if (!is_tuple) {
      if (!items.empty()) return std::move(items[0]);
      if (!explicit_parentheses) return unexpected_token("an expression");
    }
    auto e = node(Expr::Kind::tuple, start);
    e->operands = std::move(items);
    return e;
  }

  Result<ExprPtr> parse_expression(bool with_condexpr) {
    // Parentheses, list items, arguments and subscripts come back through here, so each of them
    // adds a level to the shared depth.
    Nest nest(depth_);
    if (auto d = check_depth(); !d) return std::unexpected(std::move(d.error()));
    return with_condexpr ? parse_condexpr() : parse_or();
  }

  Result<ExprPtr> parse_condexpr() {
    const U32 start = cur().start;
    auto e1 = parse_or();
    if (!e1) return e1;
    ExprPtr result = std::move(*e1);
    while (skip_name("if")) {
      auto cond = parse_or();
      if (!cond) return cond;
      ExprPtr otherwise;
      if (skip_name("else")) {
        // The `else` part calls this method directly and not through `parse_expression`, so it has
        // to count its own level. `a if x else b if y else c` groups as `a if x else (b if y else
        // c)`.
        Nest nest(depth_);
        if (auto d = check_depth(); !d) return std::unexpected(std::move(d.error()));
        auto e3 = parse_condexpr();
        if (!e3) return e3;
        otherwise = std::move(*e3);
      }
      auto e = node(Expr::Kind::cond, start);
      e->a = std::move(result);
      e->b = std::move(*cond);
      e->c = std::move(otherwise);
      result = std::move(e);
    }
    return result;
  }

  template <class Next>
  Result<ExprPtr> parse_logical(std::string_view word, Expr::Kind kind, Next next_level) {
    const U32 start = cur().start;
    auto first = (this->*next_level)();
    if (!first) return first;
    if (!is_name(word)) return first;
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->start = start;
    e->operands.push_back(std::move(*first));
    while (skip_name(word)) {
      auto operand = (this->*next_level)();
      if (!operand) return operand;
      e->operands.push_back(std::move(*operand));
    }
    e->end = last_end_;
    return e;
  }

  // Each level calls the next tighter one, so `a or b and c` becomes an `or` of `a` and the `and`
  // of `b` and `c`.
  Result<ExprPtr> parse_or() { return parse_logical("or", Expr::Kind::or_, &Parser::parse_and); }
  Result<ExprPtr> parse_and() { return parse_logical("and", Expr::Kind::and_, &Parser::parse_not); }

  // The operand of `not` is a whole comparison, so `not a == b` negates the result of the
  // comparison. Repeated `not` recurses, which is why it counts towards the depth.
  Result<ExprPtr> parse_not() {
    if (!is_name("not")) return parse_compare();
    const U32 start = next().start;
    Nest nest(depth_);
    if (auto d = check_depth(); !d) return std::unexpected(std::move(d.error()));
    auto operand = parse_not();
    if (!operand) return operand;
    auto e = node(Expr::Kind::not_, start);
    e->a = std::move(*operand);
    return e;
  }

  // A chain is kept in one node, with one operand more than there are operators: `1 < x < 10`
  // gives the operands 1, x, 10 and the operators `lt`, `lt`.
  Result<ExprPtr> parse_compare() {
    const U32 start = cur().start;
    auto first = parse_math1();
    if (!first) return first;
    ExprPtr e;
    while (true) {
      Op op;
      if (cur().type == Tok::op &&
          (cur().op == Op::eq || cur().op == Op::ne || cur().op == Op::lt || cur().op == Op::le ||
           cur().op == Op::gt || cur().op == Op::ge)) {
        op = next().op;
      } else if (is_name("in")) {
        next();
        op = Op::in;
      } else if (is_name("not") && look().type == Tok::name && look().text == "in") {
        next();
        next();
        op = Op::not_in;
      } else {
        break;
      }
      if (!e) {
        e = std::make_unique<Expr>();
        e->kind = Expr::Kind::compare;
        e->start = start;
        e->operands.push_back(std::move(*first));
      }
      auto operand = parse_math1();
      if (!operand) return operand;
      e->ops.push_back(op);
      e->operands.push_back(std::move(*operand));
    }
    if (!e) return first;
    e->end = last_end_;
    return e;
  }

  template <class Next>
  Result<ExprPtr> parse_arith(std::initializer_list<Op> ops, Next next_level) {
    const U32 start = cur().start;
    auto first = (this->*next_level)();
    if (!first) return first;
    ExprPtr e;
    while (cur().type == Tok::op && std::find(ops.begin(), ops.end(), cur().op) != ops.end()) {
      const Op op = next().op;
      // The node is made at the first operator, and `first` is moved into it. From then on `first`
      // is empty, so the code after the loop may return it only if no node was made.
      if (!e) {
        e = std::make_unique<Expr>();
        e->kind = Expr::Kind::arith;
        e->start = start;
        e->operands.push_back(std::move(*first));
      }
      auto operand = (this->*next_level)();
      if (!operand) return operand;
      e->ops.push_back(op);
      e->operands.push_back(std::move(*operand));
    }
    if (!e) return first;
    e->end = last_end_;
    return e;
  }

  // Concatenation binds tighter than addition here, so `1 + 2 ~ 3` adds 1 to the result of `2 ~
  // 3`.
  Result<ExprPtr> parse_math1() { return parse_arith({Op::add, Op::sub}, &Parser::parse_concat); }
  Result<ExprPtr> parse_concat() { return parse_arith({Op::tilde}, &Parser::parse_math2); }
  Result<ExprPtr> parse_math2() {
    return parse_arith({Op::mul, Op::div, Op::floordiv, Op::mod}, &Parser::parse_pow);
  }
  // The operands are unary expressions, so a sign belongs to its number first: `-2 ** 2` is the
  // power of `-2`.
  Result<ExprPtr> parse_pow() { return parse_arith({Op::pow}, &Parser::parse_unary_filtered); }
  Result<ExprPtr> parse_unary_filtered() { return parse_unary(true); }

  Result<ExprPtr> parse_unary(bool with_filter) {
    const U32 start = cur().start;
    ExprPtr e;
    if (is_op(Op::sub) || is_op(Op::add)) {
      const Op op = next().op;
      Nest nest(depth_);
      if (auto d = check_depth(); !d) return std::unexpected(std::move(d.error()));
      // The operand is read without filters and tests, which are left for the `parse_steps` call
      // below. `-x|abs` thus filters the negated value, while in `-x.y` the attribute is taken
      // first and then negated.
      auto operand = parse_unary(false);
      if (!operand) return operand;
      e = node(op == Op::sub ? Expr::Kind::neg : Expr::Kind::pos, start);
      e->a = std::move(*operand);
    } else {
      auto primary = parse_primary();
      if (!primary) return primary;
      e = std::move(*primary);
    }
    return parse_steps(std::move(e), with_filter);
  }

  Result<ExprPtr> parse_primary() {
    const Token& t = cur();
    const U32 start = t.start;
    switch (t.type) {
      case Tok::name: {
        next();
        auto e = node(Expr::Kind::literal, start);
        if (t.text == "true" || t.text == "True") {
          e->literal = Value(true);
        } else if (t.text == "false" || t.text == "False") {
          e->literal = Value(false);
        } else if (t.text == "none" || t.text == "None") {
          e->literal = Value::none();
        } else {
          e->kind = Expr::Kind::name;
          e->name = t.text;
        }
        return e;
      }
      case Tok::string: {
        std::string value;
        while (cur().type == Tok::string) value += next().text;
        auto e = node(Expr::Kind::literal, start);
        e->literal = Value::string(std::move(value));
        return e;
      }
      case Tok::integer: {
        next();
        auto e = node(Expr::Kind::literal, start);
        e->literal = Value(t.integer);
        return e;
      }
      case Tok::floating: {
        next();
        auto e = node(Expr::Kind::literal, start);
        e->literal = Value(t.floating);
        return e;
      }
      case Tok::op:
        if (t.op == Op::lparen) {
          next();
          auto inner = parse_tuple(false, true, {}, true);
          if (!inner) return inner;
          if (auto e = expect_op(Op::rparen, "')'"); !e)
            return std::unexpected(std::move(e.error()));
          // A tuple's range is widened to include its parentheses. Another expression keeps its
          // own range, so `(a)` yields the same node as `a`.
          if ((*inner)->kind == Expr::Kind::tuple) {
            (*inner)->start = start;
            (*inner)->end = last_end_;
          }
          return inner;
        }
        if (t.op == Op::lbracket) return parse_list();
        if (t.op == Op::lbrace) return parse_dict();
        break;
      default:
        break;
    }
    return unexpected_token("an expression");
  }

  Result<ExprPtr> parse_list() {
    const U32 start = next().start;
    std::vector<ExprPtr> items;
    while (!is_op(Op::rbracket)) {
      if (!items.empty()) {
        if (auto e = expect_op(Op::comma, "',' or ']'"); !e)
          return std::unexpected(std::move(e.error()));
        // Lets a comma trail before the closing bracket. `[,]` still fails, since a comma is
        // expected only after an item.
        if (is_op(Op::rbracket)) break;
      }
      auto item = parse_expression(true);
      if (!item) return item;
      items.push_back(std::move(*item));
    }
    next();
    auto e = node(Expr::Kind::list, start);
    e->operands = std::move(items);
    return e;
  }

  Result<ExprPtr> parse_dict() {
    const U32 start = next().start;
    std::vector<ExprPtr> items;
    while (!is_op(Op::rbrace)) {
      if (!items.empty()) {
        if (auto e = expect_op(Op::comma, "',' or '}'"); !e)
          return std::unexpected(std::move(e.error()));
        if (is_op(Op::rbrace)) break;
      }
      auto key = parse_expression(true);
      if (!key) return key;
      if (auto e = expect_op(Op::colon, "':'"); !e) return std::unexpected(std::move(e.error()));
      auto value = parse_expression(true);
      if (!value) return value;
      // Keys and values alternate in `operands`, so the list has an even length and pair `i` sits
      // at `2 * i` and `2 * i + 1`: `{"a": 1, "b": 2}` gives "a", 1, "b", 2. Repeated keys are
      // kept in order.
      items.push_back(std::move(*key));
      items.push_back(std::move(*value));
    }
    next();
    auto e = node(Expr::Kind::dict, start);
    e->operands = std::move(items);
    return e;
  }

  // `.attr`, `[...]` and calls, then (when `with_filter`) filters and tests.
  Result<ExprPtr> parse_steps(ExprPtr base, bool with_filter) {
    // All the steps go into one list on one node, in the order they apply, so `a.b[0]|upper` is
    // the base `a` with three steps and a long chain does not nest.
    std::vector<Postfix> steps;
    while (true) {
      if (is_op(Op::dot) || is_op(Op::lbracket)) {
        auto step = parse_subscript();
        if (!step) return std::unexpected(std::move(step.error()));
        steps.push_back(std::move(*step));
      } else if (is_op(Op::lparen)) {
        auto step = parse_call_step();
        if (!step) return std::unexpected(std::move(step.error()));
        steps.push_back(std::move(*step));
      } else if (with_filter && is_op(Op::pipe)) {
        next();
        auto step = parse_filter_step();
        if (!step) return std::unexpected(std::move(step.error()));
        steps.push_back(std::move(*step));
      } else if (with_filter && is_name("is")) {
        next();
        auto step = parse_test_step();
        if (!step) return std::unexpected(std::move(step.error()));
        steps.push_back(std::move(*step));
      } else {
        break;
      }
    }
    if (steps.empty()) return base;
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::postfix;
    e->start = base->start;
    e->end = last_end_;
    e->a = std::move(base);
    e->steps = std::move(steps);
    return e;
  }

  Result<Postfix> parse_subscript() {
    Postfix step;
    if (skip_op(Op::dot)) {
      const Token& t = cur();
      if (t.type == Tok::name) {
        step.kind = Postfix::Kind::attr;
        step.name = next().text;
      } else if (t.type == Tok::integer) {
        step.kind = Postfix::Kind::item;
        step.a = node(Expr::Kind::literal, t.start);
        step.a->literal = Value(t.integer);
        next();
        // The literal was made before its token was consumed and so took the end of the dot. This
        // sets the end to that of the number.
        step.a->end = last_end_;
      } else {
        return unexpected_token("a name or a number after '.'");
      }
      step.end = last_end_;
      return step;
    }
    const U32 start = next().start;  // [
    std::vector<Postfix> parts;
    while (!is_op(Op::rbracket)) {
      // A comma must be followed by another part, so unlike in a list it cannot trail: `a[1,]`
      // fails on the bracket.
      if (!parts.empty()) {
        if (auto e = expect_op(Op::comma, "',' or ']'"); !e)
          return std::unexpected(std::move(e.error()));
      }
      auto part = parse_subscribed();
      if (!part) return std::unexpected(std::move(part.error()));
      parts.push_back(std::move(*part));
    }
    if (parts.empty()) return unexpected_token("an expression");
    next();
    // A single part is used as it is and may be an index or a slice. Several parts become one
    // tuple key, so `a[1, 2]` is a single lookup and not two in a row.
    if (parts.size() == 1) {
      step = std::move(parts[0]);
      step.end = last_end_;
      return step;
    }
    step.kind = Postfix::Kind::item;
    step.a = node(Expr::Kind::tuple, start);
    for (auto& p : parts) {
      if (p.kind == Postfix::Kind::slice)
        return error_at(cur(), "a slice cannot be part of a tuple key");
      step.a->operands.push_back(std::move(p.a));
    }
    step.end = last_end_;
    return step;
  }

  Result<Postfix> parse_subscribed() {
    Postfix step;
    step.kind = Postfix::Kind::item;
    // A leading colon means a slice with no lower bound. Otherwise the first expression is read
    // before it is known whether a colon will make it the start of a slice.
    if (!is_op(Op::colon)) {
      auto e = parse_expression(true);
      if (!e) return std::unexpected(std::move(e.error()));
      step.a = std::move(*e);
      if (!is_op(Op::colon)) return step;
    }
    step.kind = Postfix::Kind::slice;
    next();  // the first colon
    // An omitted bound leaves its slot null. `[1:5:2]` sets a, b and c to 1, 5 and 2; `[::2]` sets
    // only c; `[:]` sets none.
    auto part = [&](ExprPtr& slot) -> Result<void> {
      if (is_op(Op::rbracket) || is_op(Op::comma) || is_op(Op::colon)) return {};
      auto e = parse_expression(true);
      if (!e) return std::unexpected(std::move(e.error()));
      slot = std::move(*e);
      return {};
    };
    if (auto r = part(step.b); !r) return std::unexpected(std::move(r.error()));
    if (skip_op(Op::colon)) {
      if (auto r = part(step.c); !r) return std::unexpected(std::move(r.error()));
    }
    return step;
  }

  Result<Arguments> parse_call_args() {
    Arguments args;
    next();  // (
    bool first = true;
    while (!is_op(Op::rparen)) {
      if (!first) {
        if (auto e = expect_op(Op::comma, "',' or ')'"); !e)
          return std::unexpected(std::move(e.error()));
        if (is_op(Op::rparen)) break;
      }
      first = false;
      // A name followed by `=` is a keyword argument. `==` is an operator of its own, so `f(a ==
      // 1)` passes a comparison by position.
      if (cur().type == Tok::name && look().type == Tok::op && look().op == Op::assign) {
        std::string key = next().text;
        next();
        auto value = parse_expression(true);
        if (!value) return std::unexpected(std::move(value.error()));
        args.keyword.emplace_back(std::move(key), std::move(*value));
      } else {
        const Token& t = cur();
        // Positional arguments must come first: `f(1, b=2)` passes and `f(b=2, 1)` fails at the 1.
        if (!args.keyword.empty())
          return error_at(t, "a positional argument follows a keyword argument");
        auto value = parse_expression(true);
        if (!value) return std::unexpected(std::move(value.error()));
        args.positional.push_back(std::move(*value));
      }
    }
    next();
    return args;
  }

  Result<Postfix> parse_call_step() {
    Postfix step;
    step.kind = Postfix::Kind::call;
    auto args = parse_call_args();
    if (!args) return std::unexpected(std::move(args.error()));
    step.args = std::move(*args);
    step.end = last_end_;
    return step;
  }

  // A filter's or test's name, dotted parts included (which no built-in has).
  Result<std::pair<std::string, const Token*>> dotted_name(std::string_view what) {
    const Token* t = &cur();
    auto name = expect_name(what);
    if (!name) return std::unexpected(std::move(name.error()));
    std::string full = std::move(*name);
    while (is_op(Op::dot)) {
      next();
      auto part = expect_name(what);
      if (!part) return std::unexpected(std::move(part.error()));
      full += "." + *part;
    }
    return std::pair{std::move(full), t};
  }

  Result<Postfix> parse_filter_step() {
    Postfix step;
    step.kind = Postfix::Kind::filter;
    auto name = dotted_name("a filter name");
    if (!name) return std::unexpected(std::move(name.error()));
    step.name = std::move(name->first);
    // Looked up while compiling, so a misspelt filter fails even in a branch that would not be
    // rendered. The range of the error runs from the first part of the name to the last.
    step.filter = find_filter(step.name);
    if (step.filter == nullptr) {
      return syntax_error(t_, name->second->start, last_end_,
                          fmt::format("unknown filter {}", step.name));
    }
    if (is_op(Op::lparen)) {
      auto args = parse_call_args();
      if (!args) return std::unexpected(std::move(args.error()));
      step.args = std::move(*args);
    }
    step.end = last_end_;
    return step;
  }

  Result<Postfix> parse_test_step() {
    Postfix step;
    step.kind = Postfix::Kind::test;
    // Consumed here as part of the test, so `x is not none` is one negated step and not a separate
    // `not` expression.
    step.negated = skip_name("not");
    auto name = dotted_name("a test name");
    if (!name) return std::unexpected(std::move(name.error()));
    step.name = std::move(name->first);
    step.test = find_test(step.name);
    if (step.test == nullptr) {
      return syntax_error(t_, name->second->start, last_end_,
                          fmt::format("unknown test {}", step.name));
    }
    const Token& t = cur();
    if (is_op(Op::lparen)) {
      auto args = parse_call_args();
      if (!args) return std::unexpected(std::move(args.error()));
      step.args = std::move(*args);
    } else if ((t.type == Tok::name || t.type == Tok::string || t.type == Tok::integer ||
                t.type == Tok::floating ||
                (t.type == Tok::op &&
                 (t.op == Op::lparen || t.op == Op::lbracket || t.op == Op::lbrace))) &&
               !is_name("else") && !is_name("or") && !is_name("and")) {
      // One argument without parentheses: `x is divisibleby 3`.
      if (is_name("is")) return error_at(t, "tests cannot be chained with is");
      Nest nest(depth_);
      // This path reaches `parse_primary` without going through `parse_expression`, so it counts
      // its own level.
      if (auto d = check_depth(); !d) return std::unexpected(std::move(d.error()));
      auto arg = parse_primary();
      if (!arg) return std::unexpected(std::move(arg.error()));
      // The argument may have attributes, subscripts and calls but no filters or tests. In `x is
      // divisibleby n.size|string` the argument is `n.size`, and the filter applies to the result
      // of the test.
      auto full = parse_steps(std::move(*arg), false);
      if (!full) return std::unexpected(std::move(full.error()));
      step.args.positional.push_back(std::move(*full));
    }
    step.end = last_end_;
    return step;
  }

  Template& t_;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  // The end offset of the last token consumed.
  U32 last_end_ = 0;
  int depth_ = 0;
  // Whether `extends` may stand here.
  bool top_level_ = true;
  // Tags that may keep a scope alive past its body: macros, and the
  // templates an include or import renders over it.
  int capture_count_ = 0;
  // The tags still waiting for their closing keyword, with the innermost last.
  std::vector<Open> open_;
  Node* header_ = nullptr;  // the statement whose opening tag is being read
};

void index_lines(Template& t) {
  t.line_starts.assign(1, 0);
  for (std::size_t i = 0; i < t.source.size(); ++i) {
    // A line begins just after its newline, so `ab\ncd` gives the starts 0 and 3. A newline at the
    // very end adds a start equal to the size of the source.
    if (t.source[i] == '\n') t.line_starts.push_back(i + 1);
  }
}

}  // namespace

std::size_t Template::line_of(std::size_t offset) const {
  const auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
  return static_cast<std::size_t>(it - line_starts.begin());
}

Result<void> compile(Template& t, std::size_t most_tokens, bool render_limit) {
  // Comes before the parse because the messages for unclosed and misplaced tags call `line_of`.
  index_lines(t);
  // Tokens and nodes store offsets in 32 bits. A source of exactly `UINT32_MAX` bytes still
  // passes, as its end offset fits.
  if (t.source.size() > UINT32_MAX)
    return fail(ErrorKind::syntax, "the template is larger than 4 GiB");
  // The number of tokens read goes straight into `t.code`, which must be set, so the count is
  // there for the caller even if tokenizing fails.
  auto tokens = tokenize(t, most_tokens, render_limit, t.code->tokens);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  // The parser lives for this expression alone. What outlasts it is what it put into `t`: the body
  // and the table of blocks.
  return Parser(t, std::move(*tokens)).whole();
}

// The counterpart of `compile` for a lone expression. The tree goes to `t.expression` and not
// `t.body`, no token limit is passed and no count is recorded.
Result<void> compile_expression(Template& t) {
  t.is_expression = true;
  index_lines(t);
  if (t.source.size() > UINT32_MAX)
    return fail(ErrorKind::syntax, "the expression is larger than 4 GiB");
  auto tokens = tokenize_expression(t);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return Parser(t, std::move(*tokens)).expression();
}

}  // namespace veltrax::platform::templating::detail
