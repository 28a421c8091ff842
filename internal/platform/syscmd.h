// Outside system commands (netsh, powershell) run with each argument passed on its
// own, never through a command interpreter; a failing command becomes an error that
// carries what it printed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// A failed system command: "<cmd> : <what it printed>", or "<cmd> : <cause>" when it
// printed nothing. Unwraps to the cause (an ExitError, or why it could not start).
class cmdError final : public base::ErrorNode {
 public:
  cmdError(std::string cmd, std::string msg, base::Error err)
      : cmd(std::move(cmd)), msg(std::move(msg)), err(std::move(err)) {}
  std::string text() const override;
  std::vector<base::Error> unwrap() const override { return {err}; }
  std::string_view type_name() const override { return "*platform.cmdError"; }

  std::string cmd;  // the name, a space and the arguments joined by spaces
  std::string msg;  // standard error trimmed, else standard output trimmed
  base::Error err;
};

// A command that ran and did not succeed: "exit status 1", "signal: killed".
class ExitError final : public base::ErrorNode {
 public:
  ExitError(int code, int signal, bool core) : code(code), signal(signal), core(core) {}
  std::string text() const override;
  std::string_view type_name() const override { return "*exec.ExitError"; }
  int code;    // exit status; -1 when a signal ended it
  int signal;  // 0 unless a signal ended it
  bool core;
};

struct CmdResult {
  std::string out;  // standard output, whatever the outcome
  base::Error err;  // a cmdError, or none
};

// Runs a system command and waits for it; its outputs are collected, never passed
// through. On Windows the name is looked up only in the system folder (see
// systemCommandPath); elsewhere in PATH, skipping relative entries.
CmdResult execRunner(std::string_view name, const std::vector<std::string>& args);
// The same with the child's whole environment given ("K=V" entries; a later entry
// wins over an earlier one of the same name).
CmdResult execRunnerEnv(std::string_view name, const std::vector<std::string>& args,
                        const std::vector<std::string>& env);
// This process's environment as "K=V" entries, in UTF-8.
std::vector<std::string> Environment();

// What runs system commands; tests hand fakes to the functions that take one.
using Runner = std::function<CmdResult(std::string_view, const std::vector<std::string>&)>;

// The full path of a Windows system command under the system folder (for example
// C:\Windows\System32): PowerShell in its own subfolder, any other name as
// <folder>\<name>.exe. Never the program's folder or the current one, where a planted
// netsh.exe would otherwise run with the service's rights.
std::string systemCommandPath(std::string_view system_dir, std::string_view name);

}  // namespace platform
