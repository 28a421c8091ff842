// Contextual escaping: walks each template's text through the states of an HTML
// parser, appends to every interpolation the escapers of the state it lands in, and
// refuses the states a page never needs. The state rules follow Go's html/template,
// so that a page escapes byte for byte as it does there.
#include <algorithm>
#include <cstring>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "htmltemplate/detail/ast.h"

namespace htmltemplate::detail {
namespace {

// Each position in template text is in one of these parser states. Once a context reaches kError,
// transition hands back all remaining text unchanged, so the error carries through to the end.
enum class State {
  kText,
  kTag,
  kAttrName,
  kAfterName,
  kBeforeValue,
  kHTMLCmt,
  kRCDATA,
  kAttr,
  kURL,
  kSrcset,
  kJS,
  kCSS,
  kCSSDqStr,
  kCSSSqStr,
  kCSSDqURL,
  kCSSSqURL,
  kCSSURL,
  kCSSBlockCmt,
  kCSSLineCmt,
  kError,
};
// Says what closes the current attribute value. kNone means the position is not inside an
// attribute value; kSpaceOrTagEnd marks an unquoted value.
enum class Delim { kNone, kDoubleQuote, kSingleQuote, kSpaceOrTagEnd };
// Tracks how far into a URL value the text has gone. kNone means only white space so far.
// kPreQuery means other text has been seen but no '?' or '#'. kQueryOrFrag means one of those has
// been seen. kUnknown comes only from join, when branches disagree.
enum class URLPart { kNone, kPreQuery, kQueryOrFrag, kUnknown };
// tSpecialTagEnd indexes its names[] table by the integer value of this enum, so the order of
// these enumerators must match that table.
enum class Element { kNone, kScript, kStyle, kTextarea, kTitle };
// attrType picks the content kind of the attribute being read, and attrStartState turns that kind
// into the state its value starts in.
enum class Attr { kNone, kScript, kScriptType, kStyle, kURL, kSrcset };

// The whole parser position. mangle turns it into a name suffix, so each template gets one escaped
// copy per context it is called from.
struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  URLPart url = URLPart::kNone;
  Element element = Element::kNone;
  Attr attr = Attr::kNone;
  std::string err;
  // err is left out of equality. join and Entry compare contexts only by the five parser fields,
  // so two error contexts with different messages compare equal.
  bool operator==(const Context& o) const {
    return state == o.state && delim == o.delim && url == o.url && element == o.element &&
           attr == o.attr;
  }
  // Encodes the enum values as integers. Reordering any of the five enums changes the names of
  // escaped copies. Example: inside a double-quoted href after "/x", the fields are kURL=8,
  // kDoubleQuote=1, kPreQuery=1, kNone=0 and kURL=4, giving "$htmltemplate_8_1_1_0_4".
  std::string mangle() const {
    return base::Sprintf("$htmltemplate_%d_%d_%d_%d_%d", static_cast<int>(state),
                         static_cast<int>(delim), static_cast<int>(url), static_cast<int>(element),
                         static_cast<int>(attr));
  }
};

// Every other field keeps its default. Callers test only state == kError and read err.
Context errorCtx(std::string msg) {
  Context c;
  c.state = State::kError;
  c.err = std::move(msg);
  return c;
}

// escapeText drops text in these states, and tSpecialTagEnd skips the end-tag search for a script
// element in one of them.
bool isComment(State s) {
  return s == State::kHTMLCmt || s == State::kCSSBlockCmt || s == State::kCSSLineCmt;
}

// The HTML white-space bytes. A vertical tab is not among them.
bool htmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// Returns the first index at or after i that is not HTML white space, or s.size() if there is
// none.
size_t eatWhiteSpace(std::string_view s, size_t i) {
  while (i < s.size() && htmlSpace(s[i]))
    ++i;
  return i;
}
// Checks ASCII letters only and does not depend on the locale.
bool asciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool asciiAlphaNum(char c) {
  return asciiAlpha(c) || (c >= '0' && c <= '9');
}

// The kind of content an attribute holds, by its (lower-case) name.
Attr attrType(std::string name) {
  // A "data-" prefix is stripped, so data-href is classed like href. Otherwise a namespace prefix
  // before ':' is stripped, so "xlink:href" becomes "href", except that every "xmlns:..."
  // attribute is a URL.
  if (name.starts_with("data-")) {
    name = name.substr(5);
  } else if (auto colon = name.find(':'); colon != std::string::npos) {
    if (name.substr(0, colon) == "xmlns") return Attr::kURL;
    name = name.substr(colon + 1);
  }
  // Attribute names whose value is a URL.
  static const std::set<std::string_view> url = {
      "action", "archive",    "background", "cite",   "classid",  "codebase",
      "data",   "formaction", "href",       "icon",   "longdesc", "manifest",
      "poster", "profile",    "src",        "usemap", "xmlns"};
  // Known plain-value names. They are checked before the "on" prefix and substring rules below, so
  // "srcdoc" and "srclang" stay plain even though they contain "src".
  static const std::set<std::string_view> plain = {"accept",      "accept-charset",
                                                   "alt",         "autocomplete",
                                                   "autofocus",   "checked",
                                                   "class",       "color",
                                                   "cols",        "colspan",
                                                   "content",     "contenteditable",
                                                   "contextmenu", "controls",
                                                   "coords",      "crossorigin",
                                                   "datetime",    "default",
                                                   "defer",       "dir",
                                                   "dirname",     "disabled",
                                                   "draggable",   "dropzone",
                                                   "enctype",     "for",
                                                   "form",        "formenctype",
                                                   "formmethod",  "formnovalidate",
                                                   "formtarget",  "headers",
                                                   "height",      "hidden",
                                                   "high",        "hreflang",
                                                   "id",          "ismap",
                                                   "keytype",     "kind",
                                                   "label",       "lang",
                                                   "language",    "list",
                                                   "loop",        "low",
                                                   "max",         "maxlength",
                                                   "media",       "mediagroup",
                                                   "method",      "min",
                                                   "multiple",    "name",
                                                   "novalidate",  "open",
                                                   "optimum",     "pattern",
                                                   "placeholder", "preload",
                                                   "pubdate",     "radiogroup",
                                                   "readonly",    "rel",
                                                   "required",    "reversed",
                                                   "rows",        "rowspan",
                                                   "sandbox",     "spellcheck",
                                                   "scope",       "scoped",
                                                   "seamless",    "selected",
                                                   "shape",       "size",
                                                   "sizes",       "span",
                                                   "srcdoc",      "srclang",
                                                   "start",       "step",
                                                   "tabindex",    "target",
                                                   "title",       "type",
                                                   "value",       "width",
                                                   "wrap"};
  // The order of these checks decides overlaps: the exact sets come first, then the prefix rule,
  // then the substring rule.
  if (url.contains(name)) return Attr::kURL;
  if (name == "style") return Attr::kStyle;
  if (name == "srcset") return Attr::kSrcset;
  if (plain.contains(name)) return Attr::kNone;
  // Any other name starting with "on", such as "onclick", is treated as script. Script values are
  // refused later.
  if (name.starts_with("on")) return Attr::kScript;
  // Names left over that contain src, uri or url are treated as URLs, so for example "lowsrc" is a
  // URL attribute.
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos)
    return Attr::kURL;
  // Unknown names get a plain value.
  return Attr::kNone;
}

// Gives the state a start tag's body begins in once its '>' is read. For example, "<title>" leads
// to kRCDATA.
State contentState(Element e) {
  switch (e) {
    case Element::kScript:
      return State::kJS;
    case Element::kStyle:
      return State::kCSS;
    case Element::kTextarea:
    case Element::kTitle:
      return State::kRCDATA;
    default:
      return State::kText;
  }
}

// Reads a tag name starting at i: a letter, then letters or digits. A ':' or '-' is accepted only
// when an alphanumeric follows it, so "<a->" yields the name "a". If no letter is at i, it returns
// {i, kNone}, which tText reads as "this '<' starts no tag".
std::pair<size_t, Element> eatTagName(std::string_view s, size_t i) {
  if (i == s.size() || !asciiAlpha(s[i])) return {i, Element::kNone};
  size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (asciiAlphaNum(x)) {
      ++j;
      continue;
    }
    if ((x == ':' || x == '-') && j + 1 < s.size() && asciiAlphaNum(s[j + 1])) {
      j += 2;
      continue;
    }
    break;
  }
  // Comparison is case-insensitive, so "SCRIPT" selects kScript.
  std::string n = base::AsciiLower(s.substr(i, j - i));
  Element e = Element::kNone;
  if (n == "script") e = Element::kScript;
  if (n == "style") e = Element::kStyle;
  if (n == "textarea") e = Element::kTextarea;
  if (n == "title") e = Element::kTitle;
  return {j, e};
}

// Finds the first '<' that opens a comment, a start tag or an end tag. It returns the new context
// and the index just past what it consumed; if there is none, it consumes all of s and keeps c.
std::pair<Context, size_t> tText(Context c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find('<', k);
    // A '<' as the very last byte cannot yet be classified, so the whole text is consumed in the
    // current state.
    if (i == std::string_view::npos || i + 1 == s.size()) return {c, s.size()};
    // Entering a comment resets every other field, which drops any element.
    if (s.substr(i, 4) == "<!--") {
      Context n;
      n.state = State::kHTMLCmt;
      return {n, i + 4};
    }
    ++i;
    bool end = false;
    // "</" ending the text is treated like a lone '<' at the end.
    if (s[i] == '/') {
      if (i + 1 == s.size()) return {c, s.size()};
      end = true;
      ++i;
    }
    auto [j, e] = eatTagName(s, i);
    if (j != i) {
      // An end tag never selects a special element, so its '>' returns to plain text.
      if (end) e = Element::kNone;
      Context n;
      n.state = State::kTag;
      n.element = e;
      return {n, j};
    }
    // When no tag name follows the '<', j equals i and the search goes on past that '<'. For
    // example, "a < b" stays text.
    k = j;
  }
}

// Scans an attribute name up to white space, '=' or '>'. A quote or '<' inside the name returns an
// error message instead. A name running to the end returns s.size().
std::pair<size_t, std::string> eatAttrName(std::string_view s, size_t i) {
  for (size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '=':
      case '>':
        return {j, ""};
      case '\'':
      case '"':
      case '<':
        return {j, base::Sprintf("%q in attribute name", std::string(1, s[j]))};
      default:
        break;
    }
  }
  return {s.size(), ""};
}

// Handles the inside of a start tag after its name: white space, then either '>' or an attribute
// name.
std::pair<Context, size_t> tTag(Context c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  // Only white space is left, so the parser stays in the tag.
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') {
    Context n;
    n.state = contentState(c.element);
    n.element = c.element;
    return {n, i + 1};
  }
  auto [j, err] = eatAttrName(s, i);
  if (!err.empty()) return {errorCtx(err), s.size()};
  // i == j means the first non-space byte already ends a name, for example a '=' with no name
  // before it.
  if (i == j) return {errorCtx("expected space, attr name, or end of tag"), s.size()};
  std::string name = base::AsciiLower(s.substr(i, j - i));
  // A "type" attribute on a script element gets kScriptType, so contextAfterText can check its
  // value to decide whether the body is script.
  Attr a = c.element == Element::kScript && name == "type" ? Attr::kScriptType : attrType(name);
  Context n;
  n.element = c.element;
  n.attr = a;
  // If the name runs to the end of the text, more of it may follow, so the state stays kAttrName.
  // The attr already chosen from this prefix is kept by tAttrName.
  n.state = j == s.size() ? State::kAttrName : State::kAfterName;
  return {n, j};
}

// Continues an attribute name that reached the end of an earlier piece of text, keeping the attr
// chosen by tTag.
std::pair<Context, size_t> tAttrName(Context c, std::string_view s) {
  auto [i, err] = eatAttrName(s, 0);
  if (!err.empty()) return {errorCtx(err), s.size()};
  if (i != s.size()) c.state = State::kAfterName;
  return {c, i};
}

std::pair<Context, size_t> tAfterName(Context c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  // Anything other than '=' means the attribute had no value. The byte is not consumed, so tTag
  // reads it as the next name or the closing '>'.
  if (s[i] != '=') {
    c.state = State::kTag;
    return {c, i};
  }
  c.state = State::kBeforeValue;
  return {c, i + 1};
}

// Gives the state an attribute's value starts in, chosen from its Attr kind.
State attrStartState(Attr a) {
  switch (a) {
    case Attr::kScript:
      return State::kJS;
    case Attr::kStyle:
      return State::kCSS;
    case Attr::kURL:
      return State::kURL;
    case Attr::kSrcset:
      return State::kSrcset;
    default:
      return State::kAttr;
  }
}

// Consumes an opening quote if there is one. An unquoted value gets kSpaceOrTagEnd, and its first
// byte is left for the value's own state.
std::pair<Context, size_t> tBeforeValue(Context c, std::string_view s) {
  size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  Delim d = Delim::kSpaceOrTagEnd;
  if (s[i] == '\'') {
    d = Delim::kSingleQuote;
    ++i;
  } else if (s[i] == '"') {
    d = Delim::kDoubleQuote;
    ++i;
  }
  c.state = attrStartState(c.attr);
  c.delim = d;
  return {c, i};
}

std::pair<Context, size_t> tHTMLCmt(Context c, std::string_view s) {
  size_t i = s.find("-->");
  // The end of a comment returns to the default context, with no element.
  if (i != std::string_view::npos) return {Context{}, i + 3};
  return {c, s.size()};
}

// Tracks the URL part only roughly. A '?' or '#' anywhere in s moves to kQueryOrFrag; otherwise
// any non-space text moves kNone to kPreQuery. Neither branch ever moves back: "/a?b=" gives
// kQueryOrFrag, "/x" gives kPreQuery, and " " stays kNone.
std::pair<Context, size_t> tURL(Context c, std::string_view s) {
  if (s.find_first_of("#?") != std::string_view::npos) {
    c.url = URLPart::kQueryOrFrag;
  } else if (s.size() != eatWhiteSpace(s, 0) && c.url == URLPart::kNone) {
    c.url = URLPart::kPreQuery;
  }
  return {c, s.size()};
}

// True when b ends with kw, ignoring case, and the byte before it cannot belong to an identifier.
// So "background:url" matches, while "myurl" and "my-url" do not.
bool endsWithCSSKeyword(std::string_view b, std::string_view kw) {
  if (b.size() < kw.size()) return false;
  size_t i = b.size() - kw.size();
  if (i > 0) {
    char x = b[i - 1];
    if (asciiAlphaNum(x) || x == '-' || x == '_' || static_cast<unsigned char>(x) >= 0x80)
      return false;
  }
  return base::AsciiLower(b.substr(i)) == kw;
}

// Scans CSS for the bytes that open a url(), a string or a comment, and returns the new state just
// past the opener.
std::pair<Context, size_t> tCSS(Context c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) return {c, s.size()};
    switch (s[i]) {
      case '(': {
        // Trailing white space is trimmed, so "url (" is recognised as well.
        std::string_view p = s.substr(0, i);
        while (!p.empty() && htmlSpace(p.back()))
          p.remove_suffix(1);
        if (endsWithCSSKeyword(p, "url")) {
          // White space after "url(" is skipped, and a quote chooses the quoted URL state and is
          // consumed.
          size_t j = eatWhiteSpace(s, i + 1);
          if (j != s.size() && s[j] == '"') {
            c.state = State::kCSSDqURL;
            ++j;
          } else if (j != s.size() && s[j] == '\'') {
            c.state = State::kCSSSqURL;
            ++j;
          } else {
            c.state = State::kCSSURL;
          }
          return {c, j};
        }
        // Other parentheses, such as "rgb(", leave the state unchanged.
        break;
      }
      // A '/' not followed by '/' or '*' is an ordinary byte.
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            c.state = State::kCSSLineCmt;
            return {c, i + 2};
          }
          if (s[i + 1] == '*') {
            c.state = State::kCSSBlockCmt;
            return {c, i + 2};
          }
        }
        break;
      case '"':
        c.state = State::kCSSDqStr;
        return {c, i + 1};
      case '\'':
        c.state = State::kCSSSqStr;
        return {c, i + 1};
    }
    k = i + 1;
  }
}

// Handles quoted CSS strings and url() bodies. The special bytes are a backslash and whatever
// closes the current form: the matching quote, or ')' for an unquoted url().
std::pair<Context, size_t> tCSSStr(Context c, std::string_view s) {
  std::string_view specials;
  switch (c.state) {
    case State::kCSSDqStr:
    case State::kCSSDqURL:
      specials = "\\\"";
      break;
    case State::kCSSSqStr:
    case State::kCSSSqURL:
      specials = "\\'";
      break;
    default:
      specials = "\\)";
  }
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of(specials, k);
    // Without a terminator, the rest of the text goes through tURL to update the URL part, and the
    // state is kept.
    if (i == std::string_view::npos) {
      auto [c1, n] = tURL(c, s);
      (void)n;
      return {c1, s.size()};
    }
    // A backslash escapes the next byte. The search resumes after that byte, and a backslash at
    // the very end of the text is an error.
    if (s[i] == '\\') {
      i++;
      if (i == s.size()) return {errorCtx("unfinished escape sequence in CSS string"), s.size()};
    } else {
      // The closing quote or ')' returns to plain CSS.
      c.state = State::kCSS;
      return {c, i + 1};
    }
    // The text up to and including the escaped byte is fed to tURL, so a '?' or '#' before an
    // escape still moves the URL part.
    auto [c1, n] = tURL(c, s.substr(0, i + 1));
    (void)n;
    c = c1;
    k = i + 1;
  }
}

std::pair<Context, size_t> tBlockCmt(Context c, std::string_view s) {
  size_t i = s.find("*/");
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = State::kCSS;
  return {c, i + 2};
}

// The newline, form feed or CR that ends a line comment is not consumed, so tCSS reads it.
std::pair<Context, size_t> tLineCmt(Context c, std::string_view s) {
  size_t i = s.find_first_of("\n\f\r");
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = State::kCSS;
  return {c, i};
}

// Scripts are refused as soon as they hold anything: the pages load their script
// from a file and the policy forbids inline code.
std::pair<Context, size_t> tJS(Context, std::string_view s) {
  // Text that is only white space keeps the state kJS. The returned context is fresh; transition
  // puts back the other fields.
  if (eatWhiteSpace(s, 0) == s.size()) {
    Context c;
    c.state = State::kJS;
    return {c, s.size()};
  }
  return {errorCtx("script content is not supported in templates"), s.size()};
}

// Dispatches on the state and returns the new context and the number of bytes consumed. The count
// can be less than s.size(), so callers loop.
std::pair<Context, size_t> transition(Context c, std::string_view s) {
  switch (c.state) {
    case State::kText:
      return tText(c, s);
    case State::kTag:
      return tTag(c, s);
    case State::kAttrName:
      return tAttrName(c, s);
    case State::kAfterName:
      return tAfterName(c, s);
    case State::kBeforeValue:
      return tBeforeValue(c, s);
    case State::kHTMLCmt:
      return tHTMLCmt(c, s);
    // RCDATA and plain attribute values consume everything. contextAfterText finds their ends (the
    // end tag or the delimiter) before transition sees the text.
    case State::kRCDATA:
      return {c, s.size()};
    case State::kAttr:
      return {c, s.size()};
    case State::kURL:
    case State::kSrcset:
      return tURL(c, s);
    // The copy k keeps the element, attr and delim of the current script context when the text is
    // only white space. For example, the quote delimiter of an onclick value survives.
    case State::kJS: {
      Context k = c;
      auto [n, i] = tJS(c, s);
      if (n.state == State::kJS) {
        n = k;
      }
      return {n, i};
    }
    case State::kCSS:
      return tCSS(c, s);
    case State::kCSSDqStr:
    case State::kCSSSqStr:
    case State::kCSSDqURL:
    case State::kCSSSqURL:
    case State::kCSSURL:
      return tCSSStr(c, s);
    case State::kCSSBlockCmt:
      return tBlockCmt(c, s);
    case State::kCSSLineCmt:
      return tLineCmt(c, s);
    case State::kError:
      return {c, s.size()};
  }
  return {c, s.size()};
}

// Where "</script", "</style", "</textarea" or "</title" (any case, followed by a
// space, "/" or ">" or the end) starts in s; npos when it does not.
size_t indexTagEnd(std::string_view s, std::string_view tag) {
  size_t res = 0;
  std::string lower = base::AsciiLower(s);
  std::string_view l = lower;
  std::string marker = "</" + std::string(tag);
  for (;;) {
    size_t i = l.find(marker);
    if (i == std::string_view::npos) return std::string_view::npos;
    l.remove_prefix(i + marker.size());
    if (l.empty() || l[0] == '>' || l[0] == '/' || htmlSpace(l[0])) return res + i;
    res += i + marker.size();
  }
}

// Inside the body of a special element, limits the text transition may see to the text before the
// element's end tag. At that index it returns the default context.
std::pair<Context, size_t> tSpecialTagEnd(Context c, std::string_view s) {
  if (c.element != Element::kNone) {
    // For a script element whose state is a comment, no end tag is searched for and the whole text
    // is left to transition.
    if (c.element == Element::kScript && (c.state == State::kJS ? false : isComment(c.state)))
      return {c, s.size()};
    // names[0] is never used, because the guard above excludes kNone.
    static const char* names[] = {"", "script", "style", "textarea", "title"};
    size_t i = indexTagEnd(s, names[static_cast<int>(c.element)]);
    // The end tag itself stays in s, so tText later reads "</..." as a tag with no element.
    if (i != std::string_view::npos) return {Context{}, i};
  }
  return {c, s.size()};
}

// An HTML entity decoder good enough for the attribute values of template text:
// the named entities a page writes, and numeric ones.
std::string unescapeEntities(std::string_view s) {
  // With no '&', the text is returned as a copy without scanning.
  if (s.find('&') == std::string_view::npos) return std::string(s);
  // Only these six names are decoded, each with its ';'. Any other named entity, such as "&copy;",
  // is copied literally.
  static const std::pair<std::string_view, std::string_view> named[] = {
      {"amp;", "&"},   {"lt;", "<"},   {"gt;", ">"},
      {"quot;", "\""}, {"apos;", "'"}, {"nbsp;", "\xc2\xa0"}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    bool done = false;
    for (auto& [k, v] : named) {
      if (rest.starts_with(k)) {
        out += v;
        i += 1 + k.size();
        done = true;
        break;
      }
    }
    if (done) continue;
    // Numeric references are decimal, or hexadecimal after 'x' or 'X'. The ';' is optional.
    if (!rest.empty() && rest[0] == '#') {
      size_t j = 1;
      int b = 10;
      if (j < rest.size() && (rest[j] == 'x' || rest[j] == 'X')) {
        b = 16;
        ++j;
      }
      size_t st = j;
      uint32_t v = 0;
      while (j < rest.size() && (b == 16 ? std::isxdigit(static_cast<unsigned char>(rest[j]))
                                         : std::isdigit(static_cast<unsigned char>(rest[j])))) {
        v = v * b + (std::isdigit(static_cast<unsigned char>(rest[j]))
                         ? rest[j] - '0'
                         : (std::tolower(static_cast<unsigned char>(rest[j])) - 'a' + 10));
        // Once the value passes the highest code point it is pinned at 0x110000. A long run of
        // digits therefore cannot overflow uint32; the largest value reached is 0x110000 * 16 +
        // 15.
        if (v > 0x10FFFF) v = 0x110000;
        ++j;
      }
      if (j > st) {
        if (j < rest.size() && rest[j] == ';') ++j;
        // Out-of-range values become the replacement rune. Example: "&#x41;" gives "A", and i
        // advances 1 + 5, which is the length of "&#x41;".
        base::AppendRune(out, v > 0x10FFFF ? base::kRuneError : v);
        i += 1 + j;
        continue;
      }
    }
    // An '&' that starts no known reference, such as "&#;", is copied as is.
    out += s[i++];
  }
  return out;
}

// Returns the context after the start of s, cut at the next point where the rule is outside
// transition: the end of a special element's body, or the end of an attribute value. It also
// returns the count consumed.
std::pair<Context, size_t> contextAfterText(Context c, std::string_view s) {
  if (c.delim == Delim::kNone) {
    auto [c1, i] = tSpecialTagEnd(c, s);
    // The end tag sits right at the start, so the context switches to the default one without
    // consuming anything.
    if (i == 0) return {c1, 0};
    // transition sees only the text before the end tag, and the caller loops over what is left.
    return transition(c, s.substr(0, i));
  }
  // The bytes that close the current attribute value.
  std::string_view ends = c.delim == Delim::kDoubleQuote   ? "\""
                          : c.delim == Delim::kSingleQuote ? "'"
                                                           : " \t\n\f\r>";
  size_t i = s.find_first_of(ends);
  if (i == std::string_view::npos) i = s.size();
  // In an unquoted value these bytes are refused, for example the '"' in <a title=a"b>.
  if (c.delim == Delim::kSpaceOrTagEnd) {
    size_t j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != std::string_view::npos)
      return {errorCtx(base::Sprintf("%q in unquoted attr", std::string(1, s[j]))), s.size()};
  }
  // The value does not close in this text. Its entities are decoded and transitions are run over
  // the decoded text, so "&#63;" in an href counts as '?'. All of s is consumed.
  if (i == s.size()) {
    std::string u = unescapeEntities(s);
    std::string_view uv = u;
    while (!uv.empty()) {
      auto [c1, i1] = transition(c, uv);
      c = c1;
      uv.remove_prefix(i1);
      if (c.state == State::kError) break;
    }
    return {c, s.size()};
  }
  // The value closes inside this text, so the result goes straight back to kTag. No interpolation
  // can fall inside the closed part.
  Element element = c.element;
  // A script whose type is not a JavaScript or JSON type loses its element, so its body is read as
  // text instead of kJS. For example, type="text/template" drops it, while "module" keeps it.
  if (c.state == State::kAttr && c.element == Element::kScript && c.attr == Attr::kScriptType) {
    std::string t = base::AsciiLower(base::Trim(s.substr(0, i), " \t\n\f\r"));
    // Parameters are dropped, so "text/javascript; charset=utf-8" matches "text/javascript".
    if (auto semi = t.find(';'); semi != std::string::npos) t = t.substr(0, semi);
    static const std::set<std::string_view> js = {"application/ecmascript",
                                                  "application/javascript",
                                                  "application/json",
                                                  "application/ld+json",
                                                  "application/x-ecmascript",
                                                  "application/x-javascript",
                                                  "module",
                                                  "text/ecmascript",
                                                  "text/javascript",
                                                  "text/javascript1.0",
                                                  "text/javascript1.1",
                                                  "text/javascript1.2",
                                                  "text/javascript1.3",
                                                  "text/javascript1.4",
                                                  "text/javascript1.5",
                                                  "text/jscript",
                                                  "text/livescript",
                                                  "text/x-ecmascript",
                                                  "text/x-javascript"};
    if (!js.contains(t)) element = Element::kNone;
  }
  // A closing quote is consumed. The space or '>' that ends an unquoted value is left for tTag.
  if (c.delim != Delim::kSpaceOrTagEnd) ++i;
  Context n;
  n.state = State::kTag;
  n.element = element;
  return {n, i};
}

// Moves a context that sits between tokens into the state a value would occupy there. Used before
// each action and when joining branches.
Context nudge(Context c) {
  switch (c.state) {
    case State::kTag:
      c.state = State::kAttrName;
      break;
    // For example, <a href={{.}}> reaches the action in kBeforeValue and is moved to kURL with
    // kSpaceOrTagEnd, which escapeAction then refuses.
    case State::kBeforeValue:
      c.state = attrStartState(c.attr);
      c.delim = Delim::kSpaceOrTagEnd;
      c.attr = Attr::kNone;
      break;
    case State::kAfterName:
      c.state = State::kAttrName;
      c.attr = Attr::kNone;
      break;
    default:
      break;
  }
  return c;
}

// Merges the contexts two branches end in. An error wins. Contexts that differ only in url are
// merged into kUnknown, so a later value in that URL is refused.
Context join(const Context& a, const Context& b, std::string_view node) {
  if (a.state == State::kError) return a;
  if (b.state == State::kError) return b;
  if (a == b) return a;
  Context c = a;
  c.url = b.url;
  if (c == b) {
    c.url = URLPart::kUnknown;
    return c;
  }
  // Retries once with nudged contexts, and only if nudge changed either of them. A nudged context
  // is not changed by a second nudge, so the recursion ends.
  Context na = nudge(a), nb = nudge(b);
  if (!(na == a && nb == b)) {
    Context e = join(na, nb, node);
    if (e.state != State::kError) return e;
  }
  return errorCtx(base::Sprintf("{{%s}} branches end in different contexts", node));
}

// Walks the parsed trees from an entry template. It writes to out_ one escaped node list per
// (template, context) name that execution can reach.
class Escaper_ {
 public:
  // Trees are keyed by name; with a duplicate name, the later tree replaces the earlier one.
  Escaper_(const std::vector<Tree>& trees, Escaped& out) : out_(out) {
    for (auto& t : trees)
      trees_[t.name] = &t;
  }

  // The entry is escaped from plain text and must end in plain text. A template ending inside "<a
  // href=" fails here.
  base::Result<void> Entry(std::string_view name) {
    auto it = trees_.find(std::string(name));
    if (it == trees_.end())
      return std::unexpected(base::Errorf("html/template: no such template %q", name));
    // The third argument is a line number that escapeTree does not read.
    auto c = escapeTree(std::string(name), Context{}, 0).second;
    if (c.state == State::kError) return fail(name, c.err);
    if (!(c == Context{})) return fail(name, "ends in a non-text context");
    if (!err_.empty()) return fail(name, err_);
    return {};
  }

 private:
  std::unexpected<base::Error> fail(std::string_view name, std::string_view what) {
    return std::unexpected(base::Errorf("html/template:%s: %s", name, what));
  }

  // Escapes a template for context c; returns the name its copy has and the context
  // it ends in.
  std::pair<std::string, Context> escapeTree(const std::string& name, Context c, int) {
    // The entry context keeps the plain name, and any other context appends mangle(). Results are
    // cached in out_ctx_, so each template is escaped at most once per context.
    std::string dname = c == Context{} ? name : name + c.mangle();
    if (auto it = out_ctx_.find(dname); it != out_ctx_.end()) return {dname, it->second};
    auto tree = trees_.find(name);
    // A missing template gives an error context under the name the caller would have used.
    if (tree == trees_.end()) {
      return {dname, errorCtx(base::Sprintf("no such template %q", name))};
    }
    if (in_progress_.contains(dname)) {
      // A template that calls itself: assume it ends where it starts, as its callers'
      // contexts then check.
      return {dname, c};
    }
    // The name is marked before the body is escaped, so a recursive call inside it returns at the
    // check above instead of looping.
    in_progress_.insert(dname);
    NodeList list;
    Context out = escapeList(c, tree->second->root, list, true);
    in_progress_.erase(dname);
    // Both the end context and the escaped list are stored, even when the context is an error.
    out_ctx_[dname] = out;
    out_[dname] = std::move(list);
    return {dname, out};
  }

  // Escapes nodes in order, feeding each end context into the next, and stops at the first error.
  Context escapeList(Context c, const NodeList& in, NodeList& out, bool keep) {
    for (auto& n : in) {
      if (c.state == State::kError) break;
      c = escapeNode(c, n, out, keep);
    }
    return c;
  }

  // Text and actions are rewritten for their context. A template call is redirected to the copy
  // escaped for the call's context, and its end context is passed on. Every other node is copied
  // through unchanged and leaves the context as it is.
  Context escapeNode(Context c, const NodePtr& n, NodeList& out, bool keep) {
    switch (n->type) {
      case NodeType::kText:
        return escapeText(c, n, out);
      case NodeType::kAction:
        return escapeAction(c, n, out);
      case NodeType::kIf:
      case NodeType::kWith:
      case NodeType::kRange:
        return escapeBranch(c, n, out, keep);
      case NodeType::kTemplate: {
        auto [dname, oc] = escapeTree(n->name, c, n->line);
        // Nodes are shared and const, so any change is made on a copy.
        auto m = std::make_shared<Node>(*n);
        m->name = dname;
        out.push_back(m);
        return oc;
      }
      default:
        out.push_back(n);
        return c;
    }
  }

  Context escapeBranch(Context c, const NodePtr& n, NodeList& out, bool keep) {
    const char* kind = n->type == NodeType::kIf     ? "if"
                       : n->type == NodeType::kWith ? "with"
                                                    : "range";
    // The copy keeps the pipeline and gets its lists rebuilt from the escaped bodies.
    auto m = std::make_shared<Node>(*n);
    m->list.clear();
    m->else_list.clear();
    Context c0 = escapeList(c, n->list, m->list, keep);
    if (n->type == NodeType::kRange) {
      if (c0.state == State::kError) return c0;
      // The body may run again right after itself: it must end where it could start.
      NodeList scratch;
      // A second pass starts from the body's end context and writes to a discarded list, only to
      // learn its end context. For example, a body that ends inside "<a href='" cannot follow
      // itself, and the join fails as a re-entry error.
      Context c1 = escapeList(c0, n->list, scratch, false);
      c0 = join(c0, c1, kind);
      if (c0.state == State::kError) {
        c0.err = "on range loop re-entry: " + c0.err;
        return c0;
      }
    }
    // The else list starts from the branch's own start context. With no else list, c1 equals c, so
    // the body must end where it began.
    Context c1 = escapeList(c, n->else_list, m->else_list, keep);
    out.push_back(m);
    return join(c0, c1, kind);
  }

  Context escapeAction(Context c, const NodePtr& n, NodeList& out) {
    // Actions that declare or assign variables print nothing, so they are left unescaped and do
    // not change the context.
    if (!n->pipe->decl.empty()) {
      out.push_back(n);
      return c;
    }
    c = nudge(c);
    std::vector<Escaper> s;
    // Chooses escapers for the action's state. They run in the order pushed, and a quoted
    // attribute's kHTML is added last. Example: href="{{.}}" gets kURLFilter, kURLNormalizer,
    // kHTML.
    switch (c.state) {
      case State::kError:
        return c;
      case State::kURL:
        switch (c.url) {
          // At the very start of a URL the scheme is filtered first, and then the value is
          // normalised like the rest of the path.
          case URLPart::kNone:
            s.push_back(Escaper::kURLFilter);
            [[fallthrough]];
          case URLPart::kPreQuery:
            s.push_back(Escaper::kURLNormalizer);
            break;
          case URLPart::kQueryOrFrag:
            s.push_back(Escaper::kURLEscaper);
            break;
          case URLPart::kUnknown:
            return errorCtx(base::Sprintf(
                "line %d: a value appears in an ambiguous context within a URL", n->line));
        }
        break;
      case State::kText:
      case State::kRCDATA:
        s.push_back(Escaper::kHTML);
        break;
      // A plain attribute value needs only the HTML escaping added for its quotes below.
      case State::kAttr:
        break;
      case State::kCSS:
        s.push_back(Escaper::kCSSValueFilter);
        break;
      case State::kJS:
        return errorCtx(base::Sprintf("line %d: values inside scripts are not supported", n->line));
      case State::kAttrName:
      case State::kTag:
        return errorCtx(
            base::Sprintf("line %d: values as attribute names are not supported", n->line));
      case State::kSrcset:
        return errorCtx(base::Sprintf("line %d: values inside srcset are not supported", n->line));
      default:
        return errorCtx(base::Sprintf(
            "line %d: values inside comments, CSS strings or url() are not supported", n->line));
    }
    // Quoted values get kHTML so the value cannot close its quotes. Unquoted values are refused.
    switch (c.delim) {
      case Delim::kNone:
        break;
      case Delim::kSpaceOrTagEnd:
        return errorCtx(
            base::Sprintf("line %d: values in unquoted attributes are not supported", n->line));
      default:
        s.push_back(Escaper::kHTML);
    }
    auto m = std::make_shared<Node>(*n);
    m->escapers = std::move(s);
    out.push_back(m);
    return c;
  }

  // Walks the text through contextAfterText and rewrites it. In text and RCDATA, each '<' that
  // starts no tag becomes "&lt;", and comment text and comment openers are removed. An unedited
  // node is reused as is.
  Context escapeText(Context c, const NodePtr& n, NodeList& out) {
    std::string_view s = n->text;
    size_t written = 0, i = 0;
    std::string b;
    bool edited = false;
    while (i != s.size()) {
      auto [c1, nread] = contextAfterText(c, s.substr(i));
      size_t i1 = i + nread;
      // When the piece ends by entering another state, its last '<' opened that tag or comment and
      // is kept; earlier ones are literal. Example: "1 < 2 <p>" becomes "1 &lt; 2 <p>".
      if (c.state == State::kText || c.state == State::kRCDATA) {
        size_t end = i1;
        if (c1.state != c.state) {
          for (size_t j = end; j-- > i;) {
            if (s[j] == '<') {
              end = j;
              break;
            }
          }
        }
        for (size_t j = i; j < end; ++j) {
          // A "<!DOCTYPE" opener, in any case, is left as is.
          if (s[j] == '<' && !base::AsciiUpper(s.substr(j, 9)).starts_with("<!DOCTYPE")) {
            b.append(s.substr(written, j - written));
            b += "&lt;";
            written = j + 1;
            edited = true;
          }
        }
      } else if (isComment(c.state) && c.delim == Delim::kNone) {
        if (c.state == State::kCSSBlockCmt) b += ' ';
        written = i1;
        edited = true;
      }
      if (c.state != c1.state && isComment(c1.state) && c1.delim == Delim::kNone) {
        size_t cs = i1 - 2;
        if (c1.state == State::kHTMLCmt) cs -= 2;
        b.append(s.substr(written, cs - written));
        written = i1;
        edited = true;
      }
      // A step that neither consumes bytes nor changes the state would loop forever, so it is
      // reported.
      if (i == i1 && c.state == c1.state) {
        return errorCtx("internal error: no progress in template text");
      }
      c = c1;
      i = i1;
      if (c.state == State::kError) break;
    }
    // The unwritten tail is appended unless the text ends inside a comment, whose text is dropped.
    if (edited && c.state != State::kError) {
      if (!isComment(c.state) || c.delim != Delim::kNone) b.append(s.substr(written));
      auto m = std::make_shared<Node>(*n);
      m->text = std::move(b);
      out.push_back(m);
    } else {
      out.push_back(n);
    }
    // Adds the node's line once, unless the message already holds one.
    if (c.state == State::kError && c.err.find("line") == std::string::npos)
      c.err = base::Sprintf("line %d: %s", n->line, c.err);
    return c;
  }

  // trees_ points into the caller's vector, which must outlive this object. out_ctx_ holds the end
  // context of each escaped name. in_progress_ holds the names being escaped right now.
  std::map<std::string, const Tree*> trees_;
  std::map<std::string, Context> out_ctx_;
  std::set<std::string> in_progress_;
  Escaped& out_;
  std::string err_;
};

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Replaces the HTML-special bytes, plus '+', with character references, and a NUL with the UTF-8
// bytes of U+FFFD. Example: "a<b" gives "a&lt;b". Text with no such byte is returned as a copy.
std::string htmlEscape(std::string_view s) {
  std::string b;
  size_t written = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* repl = nullptr;
    switch (s[i]) {
      case '\0':
        repl = "\xEF\xBF\xBD";
        break;
      case '"':
        repl = "&#34;";
        break;
      case '&':
        repl = "&amp;";
        break;
      case '\'':
        repl = "&#39;";
        break;
      case '+':
        repl = "&#43;";
        break;
      case '<':
        repl = "&lt;";
        break;
      case '>':
        repl = "&gt;";
        break;
      default:
        continue;
    }
    if (b.empty()) b.reserve(s.size() + 16);
    b.append(s.substr(written, i - written));
    b += repl;
    written = i + 1;
  }
  if (written == 0) return std::string(s);
  b.append(s.substr(written));
  return b;
}

bool isSafeURL(std::string_view s) {
  // The part before the first ':' is a scheme only when it holds no '/'. So "javascript:x" is
  // refused, while "/a:b" and text with no colon count as relative and pass.
  auto colon = s.find(':');
  if (colon != std::string_view::npos) {
    std::string_view protocol = s.substr(0, colon);
    if (protocol.find('/') == std::string_view::npos) {
      return base::AsciiEqualFold(protocol, "http") || base::AsciiEqualFold(protocol, "https") ||
             base::AsciiEqualFold(protocol, "mailto");
    }
  }
  return true;
}

// Percent-encodes every byte outside the kept set, as "%" plus two lower-case hex digits, byte by
// byte, so a multi-byte UTF-8 character becomes several escapes. The normaliser (norm) keeps
// reserved bytes and valid %XX sequences; the escaper encodes them. Example: "a b/c" gives
// "a%20b/c" or "a%20b%2fc".
std::string urlProcess(std::string_view s, bool norm) {
  std::string b;
  size_t written = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '&':
      case '*':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '?':
      case '@':
      case '[':
      case ']':
        if (norm) continue;
        break;
      case '-':
      case '.':
      case '_':
      case '~':
        continue;
      case '%':
        // A '%' not followed by two hex digits is encoded even when normalising, so "%zz" becomes
        // "%25zz".
        if (norm && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) continue;
        break;
      default:
        if (asciiAlphaNum(c)) continue;
    }
    b.append(s.substr(written, i - written));
    b += base::Sprintf("%%%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    written = i + 1;
  }
  if (written == 0) return std::string(s);
  b.append(s.substr(written));
  return b;
}

// Decodes CSS escapes. A backslash with one to six hex digits gives that code point; a backslash
// with any other character gives that character. Text with no backslash is returned as a copy.
std::string decodeCSS(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string b;
  while (!s.empty()) {
    size_t i = s.find('\\');
    if (i == std::string_view::npos) i = s.size();
    b.append(s.substr(0, i));
    s.remove_prefix(i);
    // A lone backslash at the end is dropped.
    if (s.size() < 2) break;
    if (isHex(s[1])) {
      size_t j = 2;
      while (j < s.size() && j < 7 && isHex(s[j]))
        ++j;
      uint32_t r = 0;
      for (size_t k = 1; k < j; ++k) {
        char x = s[k];
        r = r * 16 + (std::isdigit(static_cast<unsigned char>(x))
                          ? x - '0'
                          : std::tolower(static_cast<unsigned char>(x)) - 'a' + 10);
      }
      // A value above the highest code point loses its last digit, which stays in s as text. So
      // "\110000" gives U+11000 followed by "0".
      if (r > base::kMaxRune) {
        r /= 16;
        --j;
      }
      base::AppendRune(b, r);
      s.remove_prefix(j);
      // One white space (CR LF counting as one) may end the escape.
      if (!s.empty()) {
        if (s.starts_with("\r\n")) {
          s.remove_prefix(2);
        } else if (htmlSpace(s[0])) {
          s.remove_prefix(1);
        }
      }
    } else {
      // A non-hex escape takes one whole UTF-8 character, not just one byte.
      auto d = base::DecodeRune(s.substr(1));
      b.append(s.substr(1, d.size));
      s.remove_prefix(1 + d.size);
    }
  }
  return b;
}

// Filters the decoded value and returns it decoded. Any byte that could close the value or start
// another construct, or a "--", gives "ZgotmplZ".
std::string cssValueFilter(std::string_view s) {
  std::string b = decodeCSS(s);
  std::string id;
  for (size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    switch (c) {
      case '\0':
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
      case '<':
      case '>':
        return "ZgotmplZ";
      case '-':
        if (i != 0 && b[i - 1] == '-') return "ZgotmplZ";
        break;
      default:
        // Only ASCII letters, digits and '_' are collected, in lower case. Hyphens and escapes
        // therefore cannot hide a keyword: "ex-pression" and "-moz-binding" both collect a refused
        // word.
        if (static_cast<unsigned char>(c) < 0x80 && (asciiAlphaNum(c) || c == '_'))
          id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos)
    return "ZgotmplZ";
  return b;
}

}  // namespace

// On failure, out may already hold the lists of templates escaped before the error.
base::Result<void> EscapeTrees(const std::vector<Tree>& trees, std::string_view entry,
                               Escaped& out) {
  return Escaper_(trees, out).Entry(entry);
}

std::string ApplyEscaper(Escaper e, std::string_view s) {
  switch (e) {
    case Escaper::kHTML:
      return htmlEscape(s);
    case Escaper::kURLFilter:
      // A refused scheme replaces the whole value with "#ZgotmplZ".
      return isSafeURL(s) ? std::string(s) : "#ZgotmplZ";
    case Escaper::kURLNormalizer:
      return urlProcess(s, true);
    case Escaper::kURLEscaper:
      return urlProcess(s, false);
    case Escaper::kCSSValueFilter:
      return cssValueFilter(s);
  }
  // Reached only for a value outside the listed enumerators, which returns the text unchanged.
  return std::string(s);
}

}  // namespace htmltemplate::detail
