// The parse tree shared by the parser, the escaper and the executor.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "htmltemplate/template.h"
#include "htmltemplate/value.h"

namespace htmltemplate::detail {

enum class NodeType {
  kText,
  kAction,
  kIf,
  kRange,
  kWith,
  kTemplate,
  // Operands of a command.
  kField,       // .A.B
  kVariable,    // $x.A
  kDot,         // .
  kNil,         // nil
  kConstant,    // a boolean, number or string literal
  kIdentifier,  // a function name
  kPipe,        // ( pipeline )
  kChain,       // ( pipeline ).A.B
};

// What the escaper appends to an interpolation, run in this order.
enum class Escaper {
  kHTML,           // text, <title>, <textarea> and quoted attribute values
  kURLFilter,      // the start of a URL: only http, https, mailto or no scheme
  kURLNormalizer,  // inside a URL: encodes what a URL may not hold
  kURLEscaper,     // a URL's query or fragment: encodes every reserved byte
  kCSSValueFilter  // a CSS value: refuses anything that could leave it
};

struct Node;
using NodePtr = std::shared_ptr<const Node>;
using NodeList = std::vector<NodePtr>;

struct Command {
  std::vector<NodePtr> args;
};

struct Pipe {
  int line = 0;
  bool is_assign = false;         // "=" rather than ":="
  std::vector<std::string> decl;  // the variables declared or assigned ("$x")
  std::vector<Command> cmds;
};

struct Node {
  NodeType type = NodeType::kText;
  int line = 0;
  std::string text;                  // kText: the text; kIdentifier: the name
  std::vector<std::string> idents;   // kField/kChain: fields; kVariable: "$x" then fields
  Value constant;                    // kConstant
  std::shared_ptr<const Pipe> pipe;  // kAction, kIf, kRange, kWith, kTemplate, kPipe
  NodePtr chain;                     // kChain: the parenthesised node
  NodeList list, else_list;          // kIf, kRange, kWith
  std::string name;                  // kTemplate: the (escaped) template called
  std::vector<Escaper> escapers;     // kAction
};

// A parsed template before escaping: the root and its {{define}}s.
struct Tree {
  std::string name;
  NodeList root;
};

// Parses text into trees: the first is `name`, then each {{define}} in order.
base::Result<std::vector<Tree>> ParseTrees(std::string_view name, std::string_view text,
                                           const FuncMap& funcs);

// Escapes the named tree (and what it calls) from the text context. The result maps
// every name the execution can reach (the called templates under a name that tells
// the context they were escaped for) to its escaped list.
using Escaped = std::map<std::string, NodeList, std::less<>>;
base::Result<void> EscapeTrees(const std::vector<Tree>& trees, std::string_view entry,
                               Escaped& out);

// Applies one escaper to a text.
std::string ApplyEscaper(Escaper e, std::string_view s);
// The text an interpolated value shows before escaping (html/template's stringify:
// a nil value shows as nothing).
std::string Stringify(const Value& v);

}  // namespace htmltemplate::detail

namespace htmltemplate {

struct SetImpl {
  std::string name;
  FuncMap funcs;
  detail::Escaped escaped;
};

}  // namespace htmltemplate
