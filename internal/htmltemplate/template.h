// HTML templates in Go's template syntax with the escaping of Go's html/template:
// every interpolation is escaped for the HTML context it lands in, and that context
// is worked out once, when the set is parsed.
//
// The language: {{if}}/{{else if}}/{{else}}, {{range}} (lists, maps in key order, with
// "$i, $e :=") and its {{else}}, {{with}}/{{else}}, {{define}}/{{template}},
// variables, pipelines, parenthesised calls, comments and "{{- -}}" trimming; the
// built-in functions and, or, not, len, index, eq, ne, lt, le, gt, ge, print,
// printf and println. Contexts escaped: HTML text (also inside <title> and
// <textarea>), quoted attribute values, URL attributes (a URL's start filtered, its
// query and fragment escaped as such, data: URIs continued from template text),
// style attributes and <style> elements (CSS values). Contexts a page has no need
// for are refused at parse time: values inside <script> or an on* attribute, in an
// unquoted attribute, as an attribute name, inside a comment, a CSS string or url(),
// or a srcset.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "htmltemplate/value.h"

namespace htmltemplate {

// A function callable from a template. It receives the evaluated arguments (the
// previous pipeline stage's value last) and returns a value or an error, which stops
// the execution.
using Func = std::function<base::Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

struct SetImpl;

// A parsed and escaped set of templates. Immutable: any number of executions, with
// any per-execution functions, may run at once.
class Set {
 public:
  // Parses text as the template `name` (its {{define}}s join the set) with the
  // functions it may call, then escapes every template by context. Parse errors,
  // unknown functions and refused or ambiguous contexts fail here.
  static base::Result<Set> Parse(std::string_view name, std::string_view text,
                                 const FuncMap& funcs);

  // Writes the set's main template on data into out. `bound` functions replace
  // parse-time functions of the same name for this execution only.
  base::Result<void> Execute(std::string& out, const Value& data,
                             const FuncMap* bound = nullptr) const;
  base::Result<void> ExecuteTemplate(std::string& out, std::string_view name, const Value& data,
                                     const FuncMap* bound = nullptr) const;
  // The same into a writer (the page is built whole first, so a failed execution
  // writes nothing).
  base::Result<void> Execute(base::Writer& w, const Value& data,
                             const FuncMap* bound = nullptr) const;

  const std::string& name() const;

 private:
  std::shared_ptr<const SetImpl> impl_;
};

}  // namespace htmltemplate
