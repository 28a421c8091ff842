// Lexer and parser of the template language, with Go's rules for delimiters,
// trimming, comments, literals and variable scopes.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "htmltemplate/detail/ast.h"

namespace htmltemplate::detail {
namespace {

// Token kinds the lexer hands to the parser. Keywords such as if, range, end, define and true
// arrive as kIdentifier and are told apart only by the parser; a kChar token carries the
// character's code point written as a decimal number.
enum class Tok {
  kText,
  kLeftDelim,
  kRightDelim,
  kSpace,
  kField,
  kVariable,
  kDot,
  kIdentifier,
  kString,  // already unquoted
  kNumber,
  kChar,
  kLeftParen,
  kRightParen,
  kPipe,
  kDeclare,
  kAssign,
  kComma,
  kEOF,
};

// One lexed token. val is empty for delimiters, spaces and EOF; for a field it has no leading dot.
// line is the lexer's line count at the moment of the push: the starting line for text, but the
// line after the literal for strings and spaces, which are counted first.
struct Token {
  Tok type;
  std::string val;
  int line;
};

// Only these four ASCII characters count as white space, both for trimming and inside actions.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Bytes from 0x80 up count as word characters, so every byte of a multi-byte UTF-8 character stays
// inside an identifier, field or variable name.
bool isAlnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Turns the source into one flat token list: text tokens between actions, each action bracketed by
// kLeftDelim and kRightDelim, and a single kEOF at the end. Run moves the list out, so each Lexer
// runs once.
class Lexer {
 public:
  Lexer(std::string_view name, std::string_view s) : name_(name), s_(s) {}

  // Each pass emits the text up to the next "{{" and then lexes one action or skips one comment;
  // it returns on the first error.
  base::Result<std::vector<Token>> Run() {
    while (pos_ < s_.size()) {
      size_t open = s_.find("{{", pos_);
      size_t text_end = open == std::string_view::npos ? s_.size() : open;
      std::string_view text = s_.substr(pos_, text_end - pos_);
      // A "-}}" on the previous action strips the white space that starts this text; the stripped
      // part is still counted so later line numbers stay right.
      if (trim_next_) {
        size_t k = 0;
        while (k < text.size() && isSpace(text[k]))
          ++k;
        count(text.substr(0, k));
        text.remove_prefix(k);
        trim_next_ = false;
      }
      if (open == std::string_view::npos) {
        emitText(text);
        pos_ = s_.size();
        break;
      }
      // A left trim marker: "{{- " removes the white space before it.
      size_t after = open + 2;
      // The dash must be followed by white space, so "{{-3}}" is not a trim: it lexes the number
      // -3 inside the action.
      bool trim_left = after + 1 < s_.size() && s_[after] == '-' && isSpace(s_[after + 1]);
      if (trim_left) {
        size_t k = text.size();
        while (k > 0 && isSpace(text[k - 1]))
          --k;
        // The text is emitted before its trailing white space is counted, so the text token keeps
        // the line on which it started.
        emitText(text.substr(0, k));
        count(text.substr(k));
        after += 2;
      } else {
        emitText(text);
      }
      pos_ = after;
      // Comments: "{{/*" ... "*/}}", the comment right after the delimiter.
      if (s_.substr(pos_, 2) == "/*") {
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return fail("unclosed comment");
        count(s_.substr(pos_, end + 2 - pos_));
        pos_ = end + 2;
        if (s_.substr(pos_, 4) == " -}}") {
          pos_ += 4;
          trim_next_ = true;
        } else if (s_.substr(pos_, 2) == "}}") {
          pos_ += 2;
        } else {
          return fail("comment ends before closing delimiter");
        }
        continue;
      }
      // lexInside consumes everything through the matching right delimiter and records whether it
      // asked for trimming.
      toks_.push_back({Tok::kLeftDelim, "", line_});
      auto r = lexInside();
      if (!r) return std::unexpected(r.error());
    }
    // The parser relies on this final kEOF as a sentinel; its peek and next never move past it.
    toks_.push_back({Tok::kEOF, "", line_});
    return std::move(toks_);
  }

 private:
  // Errors carry the template name and the current line count.
  std::unexpected<base::Error> fail(std::string_view what) {
    return std::unexpected(base::Errorf("template: %s:%d: %s", name_, line_, what));
  }
  void count(std::string_view t) {
    for (char c : t)
      if (c == '\n') ++line_;
  }
  // Empty text makes no token, so trimming white space down to nothing leaves nothing between the
  // actions.
  void emitText(std::string_view t) {
    if (!t.empty()) toks_.push_back({Tok::kText, std::string(t), line_});
    count(t);
  }
  // Detects "}}" or " -}}" at pos_ and reports through trim which one it was. The bounds test
  // needs four characters left for the trim form.
  bool atRightDelim(bool* trim) const {
    if (s_.substr(pos_, 2) == "}}") {
      *trim = false;
      return true;
    }
    if (pos_ + 3 < s_.size() + 0 && isSpace(s_[pos_]) && s_.substr(pos_ + 1, 3) == "-}}") {
      *trim = true;
      return true;
    }
    return false;
  }

  // Lexes one action body. parens counts open "(" in this action only: a ")" without a match fails
  // at once, and an open "(" at the closing delimiter fails there.
  base::Result<void> lexInside() {
    int parens = 0;
    for (;;) {
      if (pos_ >= s_.size()) return fail("unclosed action");
      bool trim = false;
      if (atRightDelim(&trim)) {
        if (parens > 0) return fail("unclosed left paren");
        pos_ += trim ? 4 : 2;
        toks_.push_back({Tok::kRightDelim, "", line_});
        trim_next_ = trim;
        return {};
      }
      char c = s_[pos_];
      // A run of white space becomes one kSpace, and the parser uses it to separate arguments. The
      // run stops before " -}}" so that space belongs to the delimiter. In "{{ x  -}}" only the
      // first of the two spaces after x is consumed here.
      if (isSpace(c)) {
        size_t st = pos_;
        while (pos_ < s_.size() && isSpace(s_[pos_])) {
          bool t;
          if (atRightDelim(&t) && t) break;
          ++pos_;
        }
        if (pos_ > st) {
          count(s_.substr(st, pos_ - st));
          toks_.push_back({Tok::kSpace, "", line_});
        }
        continue;
      }
      // A lone "=" is assignment; a ':' not followed by '=' is an error.
      if (c == '=') {
        toks_.push_back({Tok::kAssign, "=", line_});
        ++pos_;
      } else if (c == ':') {
        if (s_.substr(pos_, 2) != ":=") return fail("expected :=");
        toks_.push_back({Tok::kDeclare, ":=", line_});
        pos_ += 2;
      } else if (c == '|') {
        toks_.push_back({Tok::kPipe, "|", line_});
        ++pos_;
      } else if (c == ',') {
        toks_.push_back({Tok::kComma, ",", line_});
        ++pos_;
      } else if (c == '(') {
        ++parens;
        toks_.push_back({Tok::kLeftParen, "(", line_});
        ++pos_;
      } else if (c == ')') {
        if (--parens < 0) return fail("unexpected right paren");
        toks_.push_back({Tok::kRightParen, ")", line_});
        ++pos_;
      } else if (c == '"' || c == '`' || c == '\'') {
        size_t st = pos_++;
        for (;;) {
          if (pos_ >= s_.size()) return fail("unterminated quoted string");
          char d = s_[pos_];
          if (c != '`' && d == '\\') {
            pos_ += 2;
            continue;
          }
          if (c != '`' && d == '\n') return fail("unterminated quoted string");
          ++pos_;
          if (d == c) break;
        }
        std::string_view lit = s_.substr(st, pos_ - st);
        count(lit);
        auto u = base::Unquote(lit);
        if (!u) return fail(base::Sprintf("bad quoted string %s", lit));
        // A character constant must unquote to exactly one decoded rune. The rune is stored as
        // decimal text and read back as an integer when the term is parsed, so 'a' becomes 97.
        if (c == '\'') {
          auto r = base::DecodeRune(*u);
          if (r.size != u->size() || u->empty()) return fail("bad character constant");
          toks_.push_back({Tok::kChar, std::to_string(static_cast<int64_t>(r.rune)), line_});
        } else {
          toks_.push_back({Tok::kString, std::move(*u), line_});
        }
      } else if (c == '$') {
        size_t st = pos_++;
        while (pos_ < s_.size() && isAlnum(s_[pos_]))
          ++pos_;
        toks_.push_back({Tok::kVariable, std::string(s_.substr(st, pos_ - st)), line_});
      } else if (c == '.') {
        // A dot before a digit starts a number such as ".5". Otherwise a lone dot is kDot and
        // ".Name" is kField "Name"; ".A.B" lexes as two kField tokens back to back.
        if (pos_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_ + 1]))) {
          lexNumber();
          continue;
        }
        size_t st = pos_++;
        while (pos_ < s_.size() && isAlnum(s_[pos_]))
          ++pos_;
        if (pos_ - st == 1) {
          toks_.push_back({Tok::kDot, ".", line_});
        } else {
          toks_.push_back({Tok::kField, std::string(s_.substr(st + 1, pos_ - st - 1)), line_});
        }
      } else if (c == '+' || c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
        lexNumber();
      } else if (isAlnum(c)) {
        size_t st = pos_;
        while (pos_ < s_.size() && isAlnum(s_[pos_]))
          ++pos_;
        toks_.push_back({Tok::kIdentifier, std::string(s_.substr(st, pos_ - st)), line_});
      } else {
        return fail(base::Sprintf("unrecognized character in action: %q", std::string(1, c)));
      }
    }
  }

  // Greedy and unvalidated: it takes word characters, dots, and a sign only right after e, E, p or
  // P. parseNumber decides what is valid later. "1e-3" is one token, "3-2" lexes as "3" and "-2",
  // and "0x1p-2" is taken whole but then rejected.
  void lexNumber() {
    size_t st = pos_;
    if (s_[pos_] == '+' || s_[pos_] == '-') ++pos_;
    while (pos_ < s_.size() &&
           (isAlnum(s_[pos_]) || s_[pos_] == '.' ||
            ((s_[pos_] == '+' || s_[pos_] == '-') && (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E' ||
                                                      s_[pos_ - 1] == 'p' || s_[pos_ - 1] == 'P'))))
      ++pos_;
    toks_.push_back({Tok::kNumber, std::string(s_.substr(st, pos_ - st)), line_});
  }

  // Views into the caller's strings, which must outlive the lexer.
  std::string_view name_;
  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
  // Set by a right trim marker and consumed by the next text chunk.
  bool trim_next_ = false;
  std::vector<Token> toks_;
};

// Go's number literals as the templates use them: decimal and hexadecimal integers
// (with "_" separators) and decimal floats.
std::optional<Value> parseNumber(std::string_view lit) {
  // Every underscore is dropped wherever it is, so "1_000" and "1__0" read as 1000 and 10.
  std::string s;
  for (char c : lit)
    if (c != '_') s += c;
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  int base_ = 10;
  // "0x", "0o" and "0b" need at least one more character. A leading 0 with no '.', 'e' or 'E'
  // means octal, so "017" is 15.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    base_ = 16;
    body.remove_prefix(2);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) {
    base_ = 8;
    body.remove_prefix(2);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) {
    base_ = 2;
    body.remove_prefix(2);
  } else if (body.size() > 1 && body[0] == '0' &&
             body.find_first_of(".eE") == std::string_view::npos) {
    base_ = 8;
    body.remove_prefix(1);
  }
  // The literal is an integer only if every remaining character is a digit of the chosen base;
  // "1.5" or "1e3" fall through to the float path.
  bool is_int = true;
  for (char c : body) {
    bool ok = base_ == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                          : (c >= '0' && c < '0' + base_);
    if (!ok) is_int = false;
  }
  if (is_int) {
    std::string digits(body);
    errno = 0;
    char* end = nullptr;
    // strtoull sets ERANGE when the digits exceed 64 bits; that and any leftover character reject
    // the literal.
    unsigned long long u = std::strtoull(digits.c_str(), &end, base_);
    if (errno == 0 && end && *end == 0) {
      // A negative magnitude up to 2^63 is allowed, and the unsigned negation maps
      // "-9223372036854775808" to INT64_MIN.
      if (neg) {
        if (u <= static_cast<unsigned long long>(INT64_MAX) + 1ULL)
          return Value(static_cast<int64_t>(0 - u));
        return std::nullopt;
      }
      // Positive values above INT64_MAX become uint64_t, so 18446744073709551615 is kept as an
      // unsigned value.
      if (u <= static_cast<unsigned long long>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(static_cast<uint64_t>(u));
    }
    return std::nullopt;
  }
  // Hexadecimal, binary and explicit-octal literals that are not integers fail. The rest go to
  // strtod on the text with sign kept and underscores removed, so "1e3" gives 1000.0 and "1.2.3"
  // fails on the leftover characters.
  if (base_ != 10 && base_ != 8) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (!end || *end != 0) return std::nullopt;
  return Value(d);
}

// Walks the token list with pos_ and builds the trees: index 0 is the main template named name_,
// and each {{define}} follows in source order. vars_ is a stack of variable names in scope;
// control blocks trim it back when they end.
class Parser {
 public:
  Parser(std::string_view name, std::vector<Token> toks, const FuncMap& funcs)
      : name_(name), toks_(std::move(toks)), funcs_(funcs) {}

  // Alternates top-level text and actions, which all append to the main tree's root, with
  // {{define}} blocks, which become separate trees.
  base::Result<std::vector<Tree>> Run() {
    std::vector<Tree> out;
    out.push_back({std::string(name_), {}});
    // Only "$" is declared when a template starts.
    vars_ = {"$"};
    for (;;) {
      const Token& t = peek();
      if (t.type == Tok::kEOF) break;
      // The lookahead skips spaces, so "{{ define" is found as well as "{{define".
      if (t.type == Tok::kLeftDelim && peekAt(1, true).type == Tok::kIdentifier &&
          peekAt(1, true).val == "define") {
        next();
        skipSpace();
        next();  // define
        skipSpace();
        const Token& nm = next();
        if (nm.type != Tok::kString) return fail(nm, "define clause must have a name");
        skipSpace();
        if (next().type != Tok::kRightDelim) return fail(nm, "unexpected token in define clause");
        std::string tname = nm.val;
        // A defined template starts with a fresh scope holding only "$", and the outer scope is
        // restored afterwards.
        auto saved = vars_;
        vars_ = {"$"};
        NodeList body;
        std::string endKw;
        if (auto r = parseList(body, endKw); !r) return std::unexpected(r.error());
        // The body must close with {{end}}; reaching EOF inside a define fails within parseList.
        if (endKw != "end") return fail(nm, "unexpected {{else}} in define");
        vars_ = saved;
        // The check covers the main template too, so a {{define}} may not reuse the set's own
        // name.
        for (auto& tr : out)
          if (tr.name == tname)
            return fail(nm, base::Sprintf("template: multiple definition of template %q", tname));
        out.push_back({tname, std::move(body)});
        continue;
      }
      std::string endKw;
      NodeList part;
      if (auto r = parseList(part, endKw, true); !r) return std::unexpected(r.error());
      for (auto& n : part)
        out[0].root.push_back(std::move(n));
      // At top level, a stray {{end}} or {{else}} stops parseList with its keyword set, which is
      // reported here.
      if (!endKw.empty()) return fail(peek(), base::Sprintf("unexpected {{%s}}", endKw));
    }
    return out;
  }

 private:
  std::unexpected<base::Error> fail(const Token& t, std::string_view what) const {
    return std::unexpected(base::Errorf("template: %s:%d: %s", name_, t.line, what));
  }
  const Token& peek() const { return toks_[pos_]; }
  // The token n places ahead, spaces skipped when asked.
  const Token& peekAt(size_t n, bool skip_space) const {
    // Counts n tokens forward from pos_. The token at pos_ is counted even if it is a space, and
    // the walk stops at kEOF. For "{{", space, "if", peekAt(1, true) returns "if".
    size_t p = pos_;
    size_t seen = 0;
    while (p < toks_.size() - 1) {
      if (seen == n) return toks_[p];
      ++p;
      if (skip_space)
        while (p < toks_.size() - 1 && toks_[p].type == Tok::kSpace)
          ++p;
      ++seen;
    }
    return toks_.back();
  }
  // Returns the current token and advances, except at kEOF, which it keeps returning.
  const Token& next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }
  void skipSpace() {
    while (peek().type == Tok::kSpace)
      ++pos_;
  }

  // Parses nodes until {{end}} or {{else}} (named in endKw, the delimiter eaten up to
  // the keyword) or, at the top level, until a {{define}} or the end.
  base::Result<void> parseList(NodeList& out, std::string& endKw, bool top = false) {
    // Parses nodes until {{end}}, {{else}} or, at the top level only, EOF or {{define}}. Inside a
    // block, EOF and define are errors.
    for (;;) {
      const Token& t = peek();
      if (t.type == Tok::kEOF) {
        if (top) return {};
        return fail(t, "unexpected EOF");
      }
      if (t.type == Tok::kText) {
        auto n = std::make_shared<Node>();
        n->type = NodeType::kText;
        n->line = t.line;
        n->text = t.val;
        out.push_back(n);
        next();
        continue;
      }
      // An action.
      const Token& kw = peekAt(1, true);
      if (kw.type == Tok::kIdentifier) {
        if (kw.val == "define") {
          if (top) return {};
          return fail(kw, "unexpected {{define}}");
        }
        // Consumes "{{", spaces and the keyword. For end it also consumes the "}}". For else it
        // leaves the rest ("}}" or "if ...") for parseControl.
        if (kw.val == "end" || kw.val == "else") {
          next();
          skipSpace();
          next();
          endKw = kw.val;
          if (kw.val == "end") {
            skipSpace();
            if (next().type != Tok::kRightDelim) return fail(kw, "unexpected token in end");
          }
          return {};
        }
      }
      // Every other action, including control blocks, goes through parseAction, which consumes the
      // "{{" itself.
      auto n = parseAction();
      if (!n) return std::unexpected(n.error());
      out.push_back(*n);
    }
  }

  // Sends if/range/with and template to their own parsers and refuses block, break and continue;
  // any other action is a plain pipeline up to "}}".
  base::Result<NodePtr> parseAction() {
    next();  // {{
    skipSpace();
    const Token& t = peek();
    if (t.type == Tok::kIdentifier) {
      if (t.val == "if" || t.val == "range" || t.val == "with") {
        next();
        // t refers into toks_, which never changes during parsing, so it stays valid after next().
        return parseControl(t.val, t.line);
      }
      if (t.val == "template") {
        next();
        return parseTemplate(t.line);
      }
      if (t.val == "block" || t.val == "break" || t.val == "continue") {
        return fail(t, base::Sprintf("{{%s}} is not supported", t.val));
      }
    }
    auto n = std::make_shared<Node>();
    n->type = NodeType::kAction;
    n->line = t.line;
    auto p = parsePipeline("command", Tok::kRightDelim, false);
    if (!p) return std::unexpected(p.error());
    n->pipe = std::move(*p);
    return NodePtr(n);
  }

  // mark is the scope depth before the block. Variables declared in the pipeline and body are
  // visible only until the block ends. Only range accepts the two-variable declaration.
  base::Result<NodePtr> parseControl(const std::string& kw, int line) {
    size_t mark = vars_.size();
    auto n = std::make_shared<Node>();
    n->type = kw == "if" ? NodeType::kIf : kw == "range" ? NodeType::kRange : NodeType::kWith;
    n->line = line;
    auto p = parsePipeline(kw, Tok::kRightDelim, kw == "range");
    if (!p) return std::unexpected(p.error());
    n->pipe = std::move(*p);
    std::string endKw;
    if (auto r = parseList(n->list, endKw); !r) return std::unexpected(r.error());
    // For "{{if a}}x{{else if b}}y{{end}}", the nested if parses "b" and body "y" and consumes the
    // single {{end}}, giving If(a, [x], else: [If(b, [y])]).
    if (endKw == "else") {
      skipSpace();
      // "{{else if ...}}": an if in the else list that shares this {{end}}.
      if (kw == "if" && peek().type == Tok::kIdentifier && peek().val == "if") {
        int l = peek().line;
        next();
        auto inner = parseControl("if", l);
        if (!inner) return std::unexpected(inner.error());
        n->else_list.push_back(*inner);
        vars_.resize(mark);
        return NodePtr(n);
      }
      // A plain else must be followed directly by "}}".
      if (next().type != Tok::kRightDelim) return fail(peek(), "unexpected token in else");
      std::string endKw2;
      if (auto r = parseList(n->else_list, endKw2); !r) return std::unexpected(r.error());
      // The else list must close with {{end}}; a second {{else}} fails here.
      if (endKw2 != "end") return fail(peek(), "expected end; found {{else}}");
    }
    vars_.resize(mark);
    return NodePtr(n);
  }

  // The called name must be a string literal. With no pipeline the node has no pipe; otherwise the
  // pipeline runs up to "}}".
  base::Result<NodePtr> parseTemplate(int line) {
    skipSpace();
    const Token& nm = next();
    if (nm.type != Tok::kString) return fail(nm, "unexpected token in template clause");
    auto n = std::make_shared<Node>();
    n->type = NodeType::kTemplate;
    n->line = line;
    n->name = nm.val;
    skipSpace();
    if (peek().type == Tok::kRightDelim) {
      next();
      return NodePtr(n);
    }
    auto p = parsePipeline("template", Tok::kRightDelim, false);
    if (!p) return std::unexpected(p.error());
    n->pipe = std::move(*p);
    return NodePtr(n);
  }

  // ctx only names the construct in error messages. end is the token kind that closes the
  // pipeline: kRightDelim for actions, kRightParen for parenthesised pipelines. Declarations are
  // parsed first, then commands separated by "|".
  base::Result<std::shared_ptr<Pipe>> parsePipeline(std::string_view ctx, Tok end, bool allow_two) {
    auto pipe = std::make_shared<Pipe>();
    skipSpace();
    pipe->line = peek().line;
    // Declarations: "$x :=", "$x =", and in a range "$i, $e :=".
    if (peek().type == Tok::kVariable) {
      // If the variable is not followed by ":=", "=" or an allowed comma, the parser rewinds so it
      // is parsed as an operand, as in "{{$x.Name}}".
      size_t save = pos_;
      Token v = next();
      skipSpace();
      const Token& op = peek();
      if (op.type == Tok::kDeclare || op.type == Tok::kAssign) {
        next();
        pipe->is_assign = op.type == Tok::kAssign;
        pipe->decl.push_back(v.val);
        // "=" needs a variable already in scope, while ":=" pushes the name onto the scope even if
        // it is already there.
        if (pipe->is_assign) {
          if (!declared(v.val)) return fail(v, base::Sprintf("undefined variable %q", v.val));
        } else {
          vars_.push_back(v.val);
        }
      } else if (op.type == Tok::kComma && allow_two) {
        next();
        skipSpace();
        Token v2 = next();
        if (v2.type != Tok::kVariable) return fail(v2, "range can only initialize variables");
        skipSpace();
        const Token& op2 = next();
        if (op2.type != Tok::kDeclare && op2.type != Tok::kAssign)
          return fail(op2, "expected := or = in range");
        pipe->is_assign = op2.type == Tok::kAssign;
        pipe->decl = {v.val, v2.val};
        if (!pipe->is_assign) {
          vars_.push_back(v.val);
          vars_.push_back(v2.val);
        }
      } else {
        pos_ = save;
      }
    }
    for (;;) {
      skipSpace();
      const Token& t = peek();
      // An empty pipeline fails: "{{}}" reports "missing value for command". A pipeline ending in
      // "|" also fails.
      if (t.type == end) {
        next();
        if (pipe->cmds.empty()) return fail(t, base::Sprintf("missing value for %s", ctx));
        if (after_pipe_) return fail(t, "missing command after |");
        return pipe;
      }
      auto c = parseCommand(end);
      if (!c) return std::unexpected(c.error());
      pipe->cmds.push_back(std::move(*c));
    }
  }

  // Collects operands until the closing token, "}}", ")" or "|". Operands must be separated by
  // space, so "{{f(x)}}" fails with unexpected "(" in operand. after_pipe_ is reset at each
  // command's start and set only when it ends on "|".
  base::Result<Command> parseCommand(Tok end) {
    Command cmd;
    after_pipe_ = false;
    for (;;) {
      skipSpace();
      auto op = parseOperand();
      if (!op) return std::unexpected(op.error());
      if (*op) cmd.args.push_back(*op);
      bool spaced = peek().type == Tok::kSpace;
      skipSpace();
      const Token& t = peek();
      if (t.type == end || t.type == Tok::kRightDelim || t.type == Tok::kRightParen) break;
      if (t.type == Tok::kPipe) {
        next();
        after_pipe_ = true;
        break;
      }
      if (spaced) continue;
      return fail(t, base::Sprintf("unexpected %q in operand", t.val));
    }
    if (cmd.args.empty()) return fail(peek(), "empty command");
    return cmd;
  }

  // Attaches fields written directly after a term with no space. For a field or variable the names
  // are appended, so "$x.A.B" becomes one variable node with idents $x, A, B. After a
  // parenthesised pipeline the result is a chain node. After a dot it is a field node whose chain
  // is the dot. After an identifier or constant it is an error.
  base::Result<NodePtr> parseOperand() {
    auto term = parseTerm();
    if (!term) return term;
    if (!*term || peek().type != Tok::kField) return term;
    std::vector<std::string> fields;
    while (peek().type == Tok::kField)
      fields.push_back(next().val);
    auto base_ = *term;
    auto n = std::make_shared<Node>(*base_);
    switch (base_->type) {
      case NodeType::kField:
      case NodeType::kVariable:
        for (auto& f : fields)
          n->idents.push_back(f);
        return NodePtr(n);
      case NodeType::kPipe:
      case NodeType::kChain:
      case NodeType::kDot: {
        auto c = std::make_shared<Node>();
        c->type = NodeType::kChain;
        c->line = base_->line;
        c->chain = base_;
        c->idents = fields;
        if (base_->type == NodeType::kDot) {
          // ".A" written after a dot with no space: a field of dot.
          c->type = NodeType::kField;
        }
        return NodePtr(c);
      }
      default:
        return fail(peek(), "unexpected . after term");
    }
  }

  // Turns one token into a node. true, false and nil are recognised here; any other identifier
  // must be a known function.
  base::Result<NodePtr> parseTerm() {
    const Token& t = peek();
    auto n = std::make_shared<Node>();
    n->line = t.line;
    switch (t.type) {
      case Tok::kIdentifier:
        next();
        if (t.val == "true" || t.val == "false") {
          n->type = NodeType::kConstant;
          n->constant = Value(t.val == "true");
        } else if (t.val == "nil") {
          n->type = NodeType::kNil;
        } else {
          // Function names are checked at parse time, so a function supplied only at execution
          // must still have its name in the parse-time map.
          if (!funcs_.contains(t.val) && !isBuiltin(t.val))
            return fail(t, base::Sprintf("function %q not defined", t.val));
          n->type = NodeType::kIdentifier;
          n->text = t.val;
        }
        return NodePtr(n);
      case Tok::kDot:
        next();
        n->type = NodeType::kDot;
        return NodePtr(n);
      case Tok::kVariable:
        next();
        if (!declared(t.val)) return fail(t, base::Sprintf("undefined variable %q", t.val));
        n->type = NodeType::kVariable;
        n->idents = {t.val};
        return NodePtr(n);
      case Tok::kField:
        next();
        n->type = NodeType::kField;
        n->idents = {t.val};
        return NodePtr(n);
      case Tok::kNumber:
      case Tok::kChar: {
        next();
        // A kChar token already holds the code point as decimal text; numbers go through
        // parseNumber.
        auto v = t.type == Tok::kChar ? std::optional<Value>(Value(std::stoll(t.val)))
                                      : parseNumber(t.val);
        if (!v) return fail(t, base::Sprintf("bad number syntax: %q", t.val));
        n->type = NodeType::kConstant;
        n->constant = *v;
        return NodePtr(n);
      }
      case Tok::kString:
        next();
        n->type = NodeType::kConstant;
        n->constant = Value(t.val);
        return NodePtr(n);
      case Tok::kLeftParen: {
        next();
        auto p = parsePipeline("parenthesized pipeline", Tok::kRightParen, false);
        if (!p) return std::unexpected(p.error());
        n->type = NodeType::kPipe;
        n->pipe = std::move(*p);
        return NodePtr(n);
      }
      default:
        return fail(t, base::Sprintf("unexpected %q in operand", t.val));
    }
  }

  // Linear scan; only the presence of the name matters, not which declaration it comes from.
  bool declared(const std::string& v) const {
    for (auto& x : vars_)
      if (x == v) return true;
    return false;
  }
  static bool isBuiltin(std::string_view n) {
    static const std::set<std::string_view> b = {"and", "or",    "not",    "len",    "index",
                                                 "eq",  "ne",    "lt",     "le",     "gt",
                                                 "ge",  "print", "printf", "println"};
    return b.contains(n);
  }

  // name_ is a view and funcs_ a reference into the caller's objects, which must outlive the
  // parser.
  std::string_view name_;
  std::vector<Token> toks_;
  size_t pos_ = 0;
  const FuncMap& funcs_;
  // Scope stack of declared variable names, grown by ":=" and cut back by parseControl.
  std::vector<std::string> vars_;
  bool after_pipe_ = false;  // the last command ended with "|"
};

}  // namespace

// Lexes the whole text before parsing, so lexing errors are reported ahead of any parse error. The
// result holds the main template at index 0 followed by each {{define}}.
base::Result<std::vector<Tree>> ParseTrees(std::string_view name, std::string_view text,
                                           const FuncMap& funcs) {
  auto toks = Lexer(name, text).Run();
  if (!toks) return std::unexpected(toks.error());
  return Parser(name, std::move(*toks), funcs).Run();
}

}  // namespace htmltemplate::detail
