// A command-line flag parser that behaves like Go's flag package, because the
// commands' documented syntax is that package's: "-name" or "--name", "-name=value"
// or "-name value", boolean flags only as "-f" or "-f=value", parsing stops at the
// first non-flag argument, "--" is consumed, "-h"/"-help" print the usage.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace flags {

// Returned by Parse for "-h" or "-help" when no such flag is defined.
const base::Error& ErrHelp();  // "flag: help requested"

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Definitions: the returned pointer stays valid for the life of the set.
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  int64_t* Int(std::string name, int64_t def, std::string usage);
  uint64_t* Uint(std::string name, uint64_t def, std::string usage);
  double* Float64(std::string name, double def, std::string usage);
  base::Duration* Duration(std::string name, base::Duration def, std::string usage);

  // Parses arguments (without the command word). On an error the message and the
  // usage are written to the output first, as Go does.
  base::Result<void> Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // True when the flag was given on the command line.
  bool IsSet(std::string_view name) const;

  const std::string& Name() const { return name_; }
  void SetOutput(base::Writer* w) { out_ = w; }
  base::Writer& Output() const;
  // The usage printer called on errors and for -h; default: "Usage of <name>:" and
  // the defaults.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void Usage() const;
  // The list of flags, sorted by name, in Go's layout:
  //   "  -name type\n    \tusage (default ...)\n"
  void PrintDefaults() const;

 private:
  struct Flag;
  Flag& Define(std::string name, std::string usage, std::string def_text, int kind);
  base::Result<bool> ParseOne();
  base::Error Failf(std::string msg);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  base::Writer* out_ = nullptr;
  std::function<void()> usage_;
};

}  // namespace flags
