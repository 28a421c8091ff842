/*
 * Checks the template engine against pages rendered by Go's html/template, and against its own
 * rules. Golden tests load shared data and template files, render them with functions that behave
 * like the Go side, and compare the output byte for byte. The other tests check four things: bad
 * contexts and syntax fail at parse time; runtime faults come back as errors; functions bound for
 * one execution stay local to it, even across threads; and a sub-template is escaped for each
 * place it is called from. The render helper turns both kinds of failure into text, so each case
 * is a plain string comparison.
 */
#include "htmltemplate/template.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/unicode.h"

namespace htmltemplate {
namespace {

// Folder of the golden inputs and outputs, under the test data root given at build time.
const std::string kDir = std::string(QB_TESTDATA) + "/htmltemplate/";

// Converts parsed JSON into template values, recursing into arrays and objects. Anything that is
// not null, boolean, number, string or array falls through to the object branch and becomes a Map
// keyed by member name.
Value fromJSON(const base::Json& j) {
  if (j.is_null()) return Value();
  if (j.is_boolean()) return Value(j.get<bool>());
  // Non-negative integers are checked first. Those up to INT64_MAX become signed kInt values, so 5
  // yields an int64 5; values from 2^63 upward stay unsigned.
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
    return Value(u);
  }
  if (j.is_number_integer()) return Value(j.get<int64_t>());
  if (j.is_number_float()) return Value(j.get<double>());
  if (j.is_string()) return Value(j.get<std::string>());
  if (j.is_array()) {
    List l;
    for (auto& e : j)
      l.push_back(fromJSON(e));
    return Value(std::move(l));
  }
  Map m;
  for (auto& [k, v] : j.items())
    m[k] = fromJSON(v);
  return Value(std::move(m));
}

// The data the Go oracle rendered the golden files with.
Value goldenData() {
  auto text = base::ReadFile(kDir + "data.json");
  EXPECT_TRUE(text.has_value());
  auto j = base::ParseJSON(*text);
  EXPECT_TRUE(j.has_value());
  // The hostile values are kept as hex in the JSON so they can carry arbitrary bytes. They are
  // decoded into raw strings and removed from the JSON before conversion, then put back as a List
  // under the same key.
  List hostile;
  for (auto& h : (*j)["hostile"])
    hostile.push_back(Value(*base::HexDecode(h.get<std::string>())));
  (*j).erase("hostile");
  Map m = fromJSON(*j).map();
  m["hostile"] = Value(std::move(hostile));
  return Value(std::move(m));
}

// The functions the oracle gives its templates, with the same behaviour.
FuncMap oracleFuncs() {
  FuncMap f;
  // Keeps only ASCII letters, digits and -_.~ as they are, turns a space into '+' and
  // percent-escapes every other byte, so "a b&" gives "a+b%26".
  f["q"] = [](std::span<const Value> a) -> base::Result<Value> {
    // Go's url.QueryEscape.
    std::string out;
    for (unsigned char c : a[0].str()) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += base::Sprintf("%%%02X", static_cast<unsigned>(c));
      }
    }
    return Value(out);
  };
  // Both arguments must hold int64 values; int_value on any other kind throws from std::get.
  f["add"] = [](std::span<const Value> a) -> base::Result<Value> {
    return Value(a[0].int_value() + a[1].int_value());
  };
  f["t"] = [](std::span<const Value> a) -> base::Result<Value> {
    // With one argument the value comes back unchanged. With more, the first is used as a format
    // string and the rest are passed to it as format arguments.
    if (a.size() == 1) return a[0];
    std::vector<base::Arg> args;
    for (size_t i = 1; i < a.size(); ++i)
      args.push_back(a[i].ToArg());
    return Value(base::Sprintf(a[0].str(), std::span<const base::Arg>(args)));
  };
  f["upper"] = [](std::span<const Value> a) -> base::Result<Value> {
    return Value(base::ToUpper(a[0].str()));
  };
  return f;
}

// Parses and executes in one step, returning either the output or the error text behind a PARSE
// ERROR or EXEC ERROR prefix. A null bound map leaves the parse-time functions in use.
std::string render(std::string_view name, std::string_view text, const Value& data,
                   const FuncMap& funcs = {}, const FuncMap* bound = nullptr) {
  auto set = Set::Parse(name, text, funcs);
  if (!set) return "PARSE ERROR: " + set.error().text();
  std::string out;
  if (auto r = set->Execute(out, data, bound); !r) return "EXEC ERROR: " + r.error().text();
  return out;
}

// Every page-like template of the golden folder renders byte for byte as Go's
// html/template renders it: the hostile values at every interpolation point, and the
// language features the pages use.
TEST(HtmlTemplate, MatchesGoGoldenFiles) {
  Value data = goldenData();
  for (std::string name : {"hostile", "language"}) {
    SCOPED_TRACE(name);
    auto text = base::ReadFile(kDir + name + ".tmpl");
    auto want = base::ReadFile(kDir + name + ".golden");
    ASSERT_TRUE(text && want);
    std::string got = render(name + ".tmpl", *text, data, oracleFuncs());
    if (got != *want) {
      // Show the first differing line.
      size_t i = 0;
      while (i < got.size() && i < want->size() && got[i] == (*want)[i])
        ++i;
      // The search for the line start begins at i-1, so a newline at the differing byte itself is
      // not taken as the start. Because got and want agree before i, the same offset ls works for
      // both. Example: want "ab\ncd" and got "ab\nce" give i = 4, the newline at 2, and both lines
      // printed from offset 3.
      size_t ls = want->rfind('\n', i == 0 ? 0 : i - 1);
      ls = ls == std::string::npos ? 0 : ls + 1;
      FAIL() << "differs at byte " << i << "\nwant: " << want->substr(ls, 200)
             << "\n got: " << got.substr(ls, 200);
    }
  }
}

// Contexts a page never needs are refused when the set is parsed, never escaped by
// guess; so are templates whose branches end in different contexts.
TEST(HtmlTemplate, RefusesContextsAtParseTime) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"<script>var x = {{.}};</script>", "inside a script element"},
      {"<script>var x = 1;</script>", "inline script code"},
      {"<a onclick=\"f({{.}})\">x</a>", "inside an event handler"},
      {"<a href={{.}}>x</a>", "unquoted attribute"},
      {"<a title=x{{.}}>x</a>", "unquoted attribute after text"},
      {"<div {{.}}>x</div>", "attribute name"},
      {"<div {{.}}=\"1\">x</div>", "attribute name before a value"},
      {"<!-- {{.}} -->", "inside a comment"},
      {"<div style=\"font-family: '{{.}}'\"></div>", "CSS string"},
      {"<div style=\"background: url({{.}})\"></div>", "CSS url()"},
      {"<img srcset=\"{{.}}\">", "srcset"},
      {"<a href=\"{{if .}}?{{end}}{{.}}\">x</a>", "URL part ambiguous after a branch"},
      {"{{if .}}<a href=\"{{end}}", "branches ending in different contexts"},
      {"{{range .}}<b{{end}}", "loop body not ending where it starts"},
      {"<a href=\"x", "template ending inside an attribute"},
      {"<p title=\"{{.}}\"", "template ending inside a tag"},
      {"{{if .}}x", "unclosed if"},
      {"{{end}}", "stray end"},
      {"{{nosuch .}}", "unknown function"},
      {"{{$x}}", "undefined variable"},
      {"{{template \"missing\"}}", "unknown template"},
      {"{{.A | }}", "empty command"},
      {"{{/* x */ }}", "text after a comment"},
      {"{{\"unterminated}}", "unterminated string"},
  };
  // No functions are given, so only the builtins resolve, and every case must fail in Set::Parse
  // before any data is seen.
  for (auto& c : cases) {
    auto set = Set::Parse("t", c.text, {});
    EXPECT_FALSE(set.has_value()) << c.why << ": " << c.text;
  }
}

// Execution errors stop the page and are reported, never rendered as text.
TEST(HtmlTemplate, ExecutionErrors) {
  // S is a string, L a two-element list and N an int, so each case mixes kinds or indexes in a way
  // that can only fail while running.
  Map data{{"S", "x"}, {"L", List{1, 2}}, {"N", 1}};
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{.S.Field}}", "can't evaluate field Field"},
      {"{{index .L 5}}", "index out of range"},
      {"{{lt .S .N}}", "incompatible types"},
      {"{{lt true false}}", "invalid type for comparison"},
      {"{{len .N}}", "len of type"},
      {"{{range .S}}x{{end}}", "range can't iterate"},
      {"{{.S 1}}", "can't give argument to non-function"},
      {"{{fail}}", "error calling fail: broken"},
  };
  FuncMap f;
  // Returns an error so that the executor's wrapping, which names the function, can be checked.
  f["fail"] = [](std::span<const Value>) -> base::Result<Value> {
    return std::unexpected(base::Errorf("broken"));
  };
  for (auto& c : cases) {
    std::string got = render("t", c.text, Value(data), f);
    // Both the prefix and the expected fragment must appear. A render that succeeds, or that fails
    // for another reason, fails the case.
    EXPECT_TRUE(got.starts_with("EXEC ERROR") && got.find(c.want) != std::string::npos)
        << c.text << " gave " << got;
  }
}

// Functions bound for one execution replace the parse-time ones only there: the same
// parsed set renders in two languages at once without either seeing the other's.
TEST(HtmlTemplate, BoundFunctionsPerExecution) {
  FuncMap parse;
  // The parse-time t returns its argument as it is; it is what runs when no bound map is given.
  parse["t"] = [](std::span<const Value> a) -> base::Result<Value> { return a[0]; };
  auto set = Set::Parse("p", "<p title=\"{{t .}}\">{{t .}}</p>", parse);
  ASSERT_TRUE(set.has_value()) << set.error().text();
  auto bind = [](std::string lang) {
    FuncMap b;
    b["t"] = [lang](std::span<const Value> a) -> base::Result<Value> {
      return Value(lang + ":" + a[0].str());
    };
    return b;
  };
  FuncMap de = bind("de"), fr = bind("fr");
  std::string outs[2];
  // Both threads execute the same parsed set 200 times with different bound maps, and the outputs
  // are read only after both joins. The input <x> checks that a bound function's result is still
  // escaped, both in the attribute and in text.
  std::thread t1([&] {
    for (int i = 0; i < 200; ++i) {
      outs[0].clear();
      ASSERT_TRUE(set->Execute(outs[0], Value("<x>"), &de));
    }
  });
  std::thread t2([&] {
    for (int i = 0; i < 200; ++i) {
      outs[1].clear();
      ASSERT_TRUE(set->Execute(outs[1], Value("<x>"), &fr));
    }
  });
  t1.join();
  t2.join();
  EXPECT_EQ(outs[0], "<p title=\"de:&lt;x&gt;\">de:&lt;x&gt;</p>");
  EXPECT_EQ(outs[1], "<p title=\"fr:&lt;x&gt;\">fr:&lt;x&gt;</p>");
  // Executing afterwards with no bound map shows that neither language stayed attached to the set.
  std::string plain;
  ASSERT_TRUE(set->Execute(plain, Value("a")));
  EXPECT_EQ(plain, "<p title=\"a\">a</p>");
}

// A sub-template called from an attribute is escaped for that attribute, and the
// same sub-template called from text for text; named templates run on their own.
TEST(HtmlTemplate, SubTemplatesEscapedPerCallingContext) {
  const char* text =
      "{{define \"v\"}}{{.}}{{end}}"
      "<a href=\"{{template \"v\" .}}\" title=\"{{template \"v\" .}}\">{{template \"v\" .}}</a>";
  // The same value is rejected as a URL in href, where it is replaced by #ZgotmplZ, but is only
  // HTML-escaped in title and in text.
  EXPECT_EQ(render("t", text, Value("javascript:x<")),
            "<a href=\"#ZgotmplZ\" title=\"javascript:x&lt;\">javascript:x&lt;</a>");
  auto set = Set::Parse("t", text, {});
  ASSERT_TRUE(set.has_value());
  std::string out;
  // ExecuteTemplate runs v by itself from plain text context, so its output is HTML-escaped.
  ASSERT_TRUE(set->ExecuteTemplate(out, "v", Value("<b>")));
  EXPECT_EQ(out, "&lt;b&gt;");
}

}  // namespace
}  // namespace htmltemplate
