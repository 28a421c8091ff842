// Execution of an escaped set: Go's text/template semantics over Value.
#include <cmath>

#include "base/format.h"
#include "htmltemplate/detail/ast.h"
#include "htmltemplate/template.h"

namespace htmltemplate {
namespace detail {

// Nil becomes an empty string so that escaped actions print nothing for a missing value; strings
// pass through unchanged and every other kind is rendered by String().
std::string Stringify(const Value& v) {
  if (v.is_nil()) return "";
  if (v.kind() == Value::Kind::kString) return v.str();
  return v.String();
}

namespace {

// Bounds how deeply {{template}} calls may nest; depth_ is raised on each call and lowered when
// the callee returns, so a template that calls itself fails instead of recursing without end.
constexpr int kMaxDepth = 1000;

std::unexpected<base::Error> execErr(std::string_view tmpl, int line, std::string_view what) {
  return std::unexpected(base::Errorf("template: %s:%d: %s", tmpl, line, what));
}

// Signed and unsigned integers form one family, so comparisons work across the two kinds.
bool isInt(const Value& v) {
  return v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kUint;
}

// -1, 0, 1 for the basic kinds Go's comparison functions accept; an error text
// otherwise.
base::Result<int> compare(const Value& a, const Value& b, bool ordered) {
  using K = Value::Kind;
  // Mixed signed and unsigned values are compared without wrapping: Int -1 against Uint 5 returns
  // -1 here, whereas casting -1 to uint64_t would make it the largest value.
  if (isInt(a) && isInt(b)) {
    // The expression a<b ? -1 : a>b yields -1, or the bool false/true converted to 0/1.
    if (a.kind() == K::kInt && b.kind() == K::kInt)
      return a.int_value() < b.int_value() ? -1 : a.int_value() > b.int_value();
    if (a.kind() == K::kUint && b.kind() == K::kUint)
      return a.uint_value() < b.uint_value() ? -1 : a.uint_value() > b.uint_value();
    if (a.kind() == K::kInt) {
      if (a.int_value() < 0) return -1;
      uint64_t x = static_cast<uint64_t>(a.int_value());
      return x < b.uint_value() ? -1 : x > b.uint_value();
    }
    // Here a is unsigned and b is signed, so a negative b means a is larger.
    if (b.int_value() < 0) return 1;
    uint64_t y = static_cast<uint64_t>(b.int_value());
    return a.uint_value() < y ? -1 : a.uint_value() > y;
  }
  // Past the integer case, operands of differing kinds fail, so an Int never compares with a
  // Float.
  if (a.kind() != b.kind())
    return std::unexpected(base::Errorf("incompatible types for comparison"));
  switch (a.kind()) {
    case K::kBool:
      if (ordered) return std::unexpected(base::Errorf("invalid type for comparison"));
      // Bools only support equality; unequal yields 1 because callers only test against zero for
      // eq and ne.
      return a.boolean() == b.boolean() ? 0 : 1;
    case K::kFloat:
      return a.float_value() < b.float_value() ? -1 : a.float_value() > b.float_value();
    case K::kString:
      return a.str() < b.str() ? -1 : a.str() > b.str();
    // Two nils are equal under eq and ne but have no order.
    case K::kNil:
      if (ordered) return std::unexpected(base::Errorf("invalid type for comparison"));
      return 0;
    // Lists, maps, bytes and any other kind are rejected, with a message that depends on whether
    // an ordering was asked for.
    default:
      return std::unexpected(
          base::Errorf(ordered ? "invalid type for comparison" : "non-comparable type"));
  }
}

// True if the first argument equals any later one, stopping at the first match; e.g. eq 3 1 3 9
// compares 3 with 1, then 3 with 3, returns true and never looks at 9.
base::Result<Value> builtinEq(std::span<const Value> args) {
  if (args.size() < 2) return std::unexpected(base::Errorf("missing argument for comparison"));
  for (size_t i = 1; i < args.size(); ++i) {
    auto c = compare(args[0], args[i], false);
    if (!c) return std::unexpected(c.error());
    if (*c == 0) return Value(true);
  }
  return Value(false);
}

// Bytes are measured through str() just like strings, so the length counts bytes.
base::Result<Value> builtinLen(std::span<const Value> args) {
  if (args.size() != 1)
    return std::unexpected(
        base::Errorf("wrong number of args for len: want 1 got %d", args.size()));
  const Value& v = args[0];
  switch (v.kind()) {
    case Value::Kind::kString:
    case Value::Kind::kBytes:
      return Value(static_cast<int64_t>(v.str().size()));
    case Value::Kind::kList:
      return Value(static_cast<int64_t>(v.list().size()));
    case Value::Kind::kMap:
      return Value(static_cast<int64_t>(v.map().size()));
    default:
      return std::unexpected(base::Errorf("error calling len: len of type %s", v.TypeName()));
  }
}

// Indexes apply one after another, e.g. index m "a" 2 takes m["a"], then element 2 of that; a
// missing map key yields nil, whereas an out-of-range position is an error.
base::Result<Value> builtinIndex(std::span<const Value> args) {
  if (args.empty())
    return std::unexpected(base::Errorf("wrong number of args for index: want at least 1 got 0"));
  Value item = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const Value& ix = args[i];
    switch (item.kind()) {
      case Value::Kind::kNil:
        return std::unexpected(base::Errorf("error calling index: index of untyped nil"));
      case Value::Kind::kList:
      case Value::Kind::kString:
      case Value::Kind::kBytes: {
        if (!isInt(ix))
          return std::unexpected(base::Errorf(
              "error calling index: cannot index slice/array with type %s", ix.TypeName()));
        int64_t n =
            ix.kind() == Value::Kind::kInt ? ix.int_value() : static_cast<int64_t>(ix.uint_value());
        size_t len = item.kind() == Value::Kind::kList ? item.list().size() : item.str().size();
        if (n < 0 || static_cast<uint64_t>(n) >= len)
          return std::unexpected(base::Errorf("error calling index: index out of range: %d", n));
        if (item.kind() == Value::Kind::kList) {
          // The element is copied out before it is assigned to item, because item owns the list
          // being read from.
          Value next = item.list()[n];
          item = next;
        } else {
          // Indexing a string or bytes yields that byte's value as a Uint, not a one-character
          // string.
          item = Value(static_cast<uint64_t>(static_cast<unsigned char>(item.str()[n])));
        }
        break;
      }
      case Value::Kind::kMap: {
        if (ix.kind() != Value::Kind::kString)
          return std::unexpected(base::Errorf(
              "error calling index: value has type %s; should be string", ix.TypeName()));
        auto it = item.map().find(ix.str());
        // The lookup result is copied before it replaces item, for the same reason as with the
        // list case.
        Value next = it == item.map().end() ? Value() : it->second;
        item = next;
        break;
      }
      default:
        return std::unexpected(
            base::Errorf("error calling index: can't index item of type %s", item.TypeName()));
    }
  }
  return item;
}

// Spacing follows Go's Sprint rules: with ln, every operand is separated; otherwise a space goes
// only between two non-strings. For example, "a" 1 2 gives "a1 2".
std::string sprint(std::span<const Value> args, bool ln) {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_str = args[i].kind() == Value::Kind::kString;
    if (i > 0 && (ln || (!is_str && args[i - 1].kind() != Value::Kind::kString))) s += ' ';
    s += args[i].String();
  }
  if (ln) s += '\n';
  return s;
}

// One Exec serves a single execution. Variables live in vars_ as a stack searched from the top, so
// newer bindings shadow older ones, and each scope is closed by resizing back to a saved mark.
class Exec {
 public:
  Exec(const SetImpl& set, const FuncMap* bound, std::string& out)
      : set_(set), bound_(bound), out_(out) {}

  // Only escaped templates can be run; $ is bound to data at the bottom of the variable stack, and
  // tmpl_ names the template in later error texts.
  base::Result<void> Run(std::string_view name, const Value& data) {
    auto it = set_.escaped.find(name);
    if (it == set_.escaped.end())
      return std::unexpected(base::Errorf("html/template: %q is undefined", name));
    tmpl_ = std::string(name);
    vars_.push_back({"$", data});
    return walkList(data, it->second);
  }

 private:
  // Functions bound for this execution take precedence over the set's functions, and evalCall
  // consults both before any builtin.
  const Func* lookup(std::string_view name) const {
    if (bound_) {
      if (auto it = bound_->find(name); it != bound_->end()) return &it->second;
    }
    if (auto it = set_.funcs.find(name); it != set_.funcs.end()) return &it->second;
    return nullptr;
  }

  base::Result<void> walkList(const Value& dot, const NodeList& list) {
    for (auto& n : list) {
      if (auto r = walk(dot, *n); !r) return r;
    }
    return {};
  }

  base::Result<void> walk(const Value& dot, const Node& n) {
    switch (n.type) {
      case NodeType::kText:
        out_ += n.text;
        return {};
      case NodeType::kAction: {
        auto v = evalPipeline(dot, *n.pipe);
        if (!v) return std::unexpected(v.error());
        // An action that declares or assigns a variable writes nothing.
        if (!n.pipe->decl.empty()) return {};
        // Without escapers a nil prints "<no value>"; with escapers it goes through Stringify and
        // becomes empty before escaping.
        if (n.escapers.empty()) {
          out_ += v->is_nil() ? "<no value>" : v->String();
          return {};
        }
        std::string s = Stringify(*v);
        // Escapers run in order, each one receiving the previous one's output.
        for (Escaper e : n.escapers)
          s = ApplyEscaper(e, s);
        out_ += s;
        return {};
      }
      case NodeType::kIf:
      case NodeType::kWith: {
        // Variables declared in the condition or in either branch are dropped after the block;
        // with rebinds dot to the value only in its true branch.
        size_t mark = vars_.size();
        auto v = evalPipeline(dot, *n.pipe);
        if (!v) return std::unexpected(v.error());
        base::Result<void> r;
        if (v->Truth()) {
          r = walkList(n.type == NodeType::kWith ? *v : dot, n.list);
        } else {
          r = walkList(dot, n.else_list);
        }
        vars_.resize(mark);
        return r;
      }
      case NodeType::kRange:
        return walkRange(dot, n);
      case NodeType::kTemplate: {
        auto it = set_.escaped.find(n.name);
        if (it == set_.escaped.end())
          return execErr(tmpl_, n.line, base::Sprintf("no such template %q", n.name));
        // Without a pipeline the callee's dot is nil.
        Value newdot;
        if (n.pipe) {
          auto v = evalPipeline(dot, *n.pipe);
          if (!v) return std::unexpected(v.error());
          newdot = *v;
        }
        if (++depth_ > kMaxDepth) return execErr(tmpl_, n.line, "exceeded maximum template depth");
        // The caller's variables are set aside so the callee sees only its own $, then restored
        // when the callee returns.
        auto saved = std::move(vars_);
        vars_ = {{"$", newdot}};
        auto r = walkList(newdot, it->second);
        vars_ = std::move(saved);
        --depth_;
        return r;
      }
      default:
        return execErr(tmpl_, n.line, "unexpected node");
    }
  }

  base::Result<void> walkRange(const Value& dot, const Node& n) {
    size_t mark = vars_.size();
    auto v = evalPipeline(dot, *n.pipe);
    if (!v) return std::unexpected(v.error());
    // The pipeline's own declaration holds the value; the loop rebinds it per element.
    vars_.resize(mark);
    // Each iteration binds one declared name to the element, or two names to key and element, runs
    // the body with the element as dot, then drops anything bound since the mark.
    auto one = [&](const Value& key, const Value& elem) -> base::Result<void> {
      const auto& decl = n.pipe->decl;
      if (decl.size() == 1) setVar(decl[0], elem, n.pipe->is_assign);
      if (decl.size() == 2) {
        setVar(decl[0], key, n.pipe->is_assign);
        setVar(decl[1], elem, n.pipe->is_assign);
      }
      auto r = walkList(elem, n.list);
      vars_.resize(mark);
      return r;
    };
    // Set once any element is visited; an empty list, an empty map or nil runs the else branch
    // instead.
    bool any = false;
    switch (v->kind()) {
      case Value::Kind::kList:
        for (size_t i = 0; i < v->list().size(); ++i) {
          any = true;
          // For lists, the key passed to the body is the int64 position.
          if (auto r = one(Value(static_cast<int64_t>(i)), v->list()[i]); !r) return r;
        }
        break;
      case Value::Kind::kMap:
        for (auto& [k, e] : v->map()) {
          any = true;
          if (auto r = one(Value(k), e); !r) return r;
        }
        break;
      case Value::Kind::kNil:
        break;
      default:
        return execErr(tmpl_, n.line, base::Sprintf("range can't iterate over %s", v->String()));
    }
    if (!any) {
      auto r = walkList(dot, n.else_list);
      vars_.resize(mark);
      return r;
    }
    return {};
  }

  // Assignment (=) overwrites the nearest existing binding of the name; if none exists, or for a
  // declaration (:=), a new binding is pushed and shadows older ones.
  void setVar(const std::string& name, const Value& v, bool assign) {
    if (assign) {
      for (size_t i = vars_.size(); i-- > 0;) {
        if (vars_[i].first == name) {
          vars_[i].second = v;
          return;
        }
      }
    }
    vars_.push_back({name, v});
  }

  // Each command receives the previous command's result as its final argument; e.g. {{.X | printf
  // "%d"}} calls printf with "%d" and then .X. With no commands the result is nil. Declarations
  // are bound in the caller's current scope, which the caller must trim itself.
  base::Result<Value> evalPipeline(const Value& dot, const Pipe& p) {
    Value v;
    bool have = false;
    for (auto& cmd : p.cmds) {
      auto r = evalCommand(dot, cmd, have ? &v : nullptr, p.line);
      if (!r) return r;
      v = std::move(*r);
      have = true;
    }
    for (auto& d : p.decl)
      setVar(d, v, p.is_assign);
    return v;
  }

  // The from parameter lets a variable path skip its first ident, the variable name. A nil
  // receiver ends the chain with nil and no error, e.g. $x.a.b where a is nil gives nil, while a
  // non-map receiver is an error.
  base::Result<Value> fieldChain(Value recv, const std::vector<std::string>& fields, size_t from,
                                 int line) {
    for (size_t i = from; i < fields.size(); ++i) {
      const std::string& f = fields[i];
      if (recv.is_nil()) return Value();
      if (recv.kind() != Value::Kind::kMap)
        return execErr(tmpl_, line,
                       base::Sprintf("can't evaluate field %s in type %s", f, recv.TypeName()));
      auto it = recv.map().find(f);
      Value next = it == recv.map().end() ? Value() : it->second;
      // The next value is copied before it replaces recv, since recv owns the map it came from.
      recv = next;
    }
    return recv;
  }

  base::Result<Value> evalArg(const Value& dot, const Node& n, int line) {
    switch (n.type) {
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        return Value();
      case NodeType::kConstant:
        return n.constant;
      case NodeType::kField:
        return fieldChain(dot, n.idents, 0, line);
      case NodeType::kVariable: {
        // Searching from the top makes the newest binding of the name win.
        for (size_t i = vars_.size(); i-- > 0;) {
          if (vars_[i].first == n.idents[0]) return fieldChain(vars_[i].second, n.idents, 1, line);
        }
        return execErr(tmpl_, line, base::Sprintf("undefined variable: %s", n.idents[0]));
      }
      case NodeType::kPipe: {
        // Declarations made inside a parenthesized pipeline do not outlive it.
        size_t mark = vars_.size();
        auto v = evalPipeline(dot, *n.pipe);
        vars_.resize(mark);
        return v;
      }
      case NodeType::kChain: {
        // A chain evaluates its inner operand first, then applies the field names to the result.
        auto v = evalArg(dot, *n.chain, line);
        if (!v) return v;
        return fieldChain(*v, n.idents, 0, line);
      }
      case NodeType::kIdentifier:
        // A bare function name used as an argument is called with no arguments and no piped value.
        return evalCall(dot, n.text, {}, nullptr, line);
      default:
        return execErr(tmpl_, line, "can't handle argument");
    }
  }

  // A function name at the head is called with the remaining arguments plus any piped value; any
  // other head must stand alone, so piping into it or giving it arguments fails.
  base::Result<Value> evalCommand(const Value& dot, const Command& cmd, const Value* final,
                                  int line) {
    const Node& first = *cmd.args[0];
    if (first.type == NodeType::kIdentifier) {
      return evalCall(dot, first.text, std::span(cmd.args).subspan(1), final, line);
    }
    if (cmd.args.size() > 1 || final) {
      return execErr(tmpl_, line, "can't give argument to non-function");
    }
    return evalArg(dot, first, line);
  }

  base::Result<Value> evalCall(const Value& dot, const std::string& name,
                               std::span<const NodePtr> argNodes, const Value* final, int line) {
    // Failures from called functions and from comparisons are wrapped with the function name and
    // the template position.
    auto fail = [&](const base::Error& e) {
      return execErr(tmpl_, line, base::Sprintf("error calling %s: %s", name, e.text()));
    };
    // and / or stop at the first operand that decides.
    if ((name == "and" || name == "or") && !lookup(name)) {
      // The builtin and/or apply only when no function of that name is registered. Operands are
      // evaluated lazily, and the deciding operand itself is returned; e.g. and 1 0 2 returns 0
      // without evaluating 2. A piped value counts as the last operand.
      size_t total = argNodes.size() + (final ? 1 : 0);
      if (total == 0)
        return execErr(tmpl_, line,
                       base::Sprintf("wrong number of args for %s: want at least 1 got 0", name));
      Value v;
      for (size_t i = 0; i < total; ++i) {
        if (i < argNodes.size()) {
          auto a = evalArg(dot, *argNodes[i], line);
          if (!a) return a;
          v = *a;
        } else {
          v = *final;
        }
        // and stops at the first falsy operand and or at the first truthy one; if none decides,
        // the last operand is returned.
        if (v.Truth() != (name == "and")) return v;
      }
      return v;
    }
    // Every other function gets all arguments evaluated up front, with the piped value appended
    // last.
    std::vector<Value> args;
    args.reserve(argNodes.size() + 1);
    for (auto& a : argNodes) {
      auto v = evalArg(dot, *a, line);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    if (final) args.push_back(*final);
    // Registered functions override every builtin below, including len, eq and print.
    if (const Func* f = lookup(name)) {
      auto r = (*f)(args);
      if (!r) return fail(r.error());
      return r;
    }
    base::Result<Value> r;
    if (name == "not") {
      if (args.size() != 1) return execErr(tmpl_, line, "wrong number of args for not: want 1");
      return Value(!args[0].Truth());
    } else if (name == "len") {
      r = builtinLen(args);
    } else if (name == "index") {
      r = builtinIndex(args);
    } else if (name == "eq") {
      r = builtinEq(args);
    } else if (name == "ne" || name == "lt" || name == "le" || name == "gt" || name == "ge") {
      // ne accepts bools and nils, but lt, le, gt and ge demand ordered kinds, e.g. lt true false
      // fails with "invalid type for comparison".
      if (args.size() != 2)
        return execErr(
            tmpl_, line,
            base::Sprintf("wrong number of args for %s: want 2 got %d", name, args.size()));
      auto c = compare(args[0], args[1], name != "ne");
      if (!c) return fail(c.error());
      bool b = name == "ne"   ? *c != 0
               : name == "lt" ? *c < 0
               : name == "le" ? *c <= 0
               : name == "gt" ? *c > 0
                              : *c >= 0;
      return Value(b);
    } else if (name == "print" || name == "println") {
      return Value(sprint(args, name == "println"));
    } else if (name == "printf") {
      // The first argument is the format; the rest are converted with ToArg, in order.
      if (args.empty() || args[0].kind() != Value::Kind::kString)
        return execErr(tmpl_, line, "printf needs a format text");
      std::vector<base::Arg> fa;
      for (size_t i = 1; i < args.size(); ++i)
        fa.push_back(args[i].ToArg());
      return Value(base::Sprintf(args[0].str(), std::span<const base::Arg>(fa)));
    } else {
      return execErr(tmpl_, line, base::Sprintf("%q is not a defined function", name));
    }
    // Errors from len, index and eq are returned without the wrapping that fail adds.
    if (!r) return std::unexpected(r.error());
    return r;
  }

  // The set is held by reference and must outlive the Exec.
  const SetImpl& set_;
  const FuncMap* bound_;
  // Output is appended as execution goes and is not cleared on failure, so an error can leave
  // partial text behind.
  std::string& out_;
  std::string tmpl_;
  std::vector<std::pair<std::string, Value>> vars_;
  int depth_ = 0;
};

}  // namespace
}  // namespace detail

// The main template is escaped first and its failure aborts the parse. Every tree not yet present
// is then escaped from its own name, and a failure there is ignored, leaving that tree
// unexecutable by name. try_emplace keeps entries already present.
base::Result<Set> Set::Parse(std::string_view name, std::string_view text, const FuncMap& funcs) {
  auto trees = detail::ParseTrees(name, text, funcs);
  if (!trees) return std::unexpected(trees.error());
  auto impl = std::make_shared<SetImpl>();
  impl->name = std::string(name);
  impl->funcs = funcs;
  // The main template must escape; the others are escaped from the text context too
  // so that they can be executed by name, when they stand alone (a fragment meant for
  // an attribute only exists in the copies made for its callers).
  if (auto r = detail::EscapeTrees(*trees, name, impl->escaped); !r)
    return std::unexpected(r.error());
  for (auto& t : *trees) {
    if (impl->escaped.contains(t.name)) continue;
    detail::Escaped more;
    if (detail::EscapeTrees(*trees, t.name, more))
      for (auto& [k, v] : more)
        impl->escaped.try_emplace(k, std::move(v));
  }
  Set s;
  s.impl_ = std::move(impl);
  return s;
}

base::Result<void> Set::Execute(std::string& out, const Value& data, const FuncMap* bound) const {
  // Runs the template that bears the set's own name.
  return ExecuteTemplate(out, impl_->name, data, bound);
}

base::Result<void> Set::ExecuteTemplate(std::string& out, std::string_view name, const Value& data,
                                        const FuncMap* bound) const {
  return detail::Exec(*impl_, bound, out).Run(name, data);
}

// The whole output is built in memory first, so nothing reaches the writer if execution fails.
base::Result<void> Set::Execute(base::Writer& w, const Value& data, const FuncMap* bound) const {
  std::string out;
  if (auto r = Execute(out, data, bound); !r) return r;
  return w.Write(out);
}

const std::string& Set::name() const {
  return impl_->name;
}

}  // namespace htmltemplate
