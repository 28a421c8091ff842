// Tests only: running a program on a pseudo-terminal, for peers such as age that read a
// passphrase from the terminal and never from standard input.
#pragma once

#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace agent::testing {

// Runs argv on a pseudo-terminal and answers every passphrase prompt (ours and age's) with
// the passphrase, as a person at the keyboard would.
inline testutil::RunResult onTerminal(const std::vector<std::string>& argv,
                                      const std::string& pass) {
  std::vector<std::string> py = {
      "python3", "-c",
      "import os, pty, select, sys\n"
      "pid, fd = pty.fork()\n"
      "if pid == 0:\n"
      "    os.execvp(sys.argv[2], sys.argv[2:])\n"
      "out = b''\n"
      "answered = 0\n"
      "prompts = (b'Phrase de passe : ', b'Encore une fois : ', b'passphrase: ', b'one): ')\n"
      "while True:\n"
      "    r, _, _ = select.select([fd], [], [], 60)\n"
      "    if not r:\n"
      "        break\n"
      "    try:\n"
      "        data = os.read(fd, 4096)\n"
      "    except OSError:\n"
      "        break\n"
      "    if not data:\n"
      "        break\n"
      "    out += data\n"
      "    if out.endswith(prompts) and len(out) > answered:\n"
      "        os.write(fd, sys.argv[1].encode() + b'\\n')\n"
      "        answered = len(out)\n"
      "_, st = os.waitpid(pid, 0)\n"
      "sys.stdout.write(out.decode('utf-8', 'replace'))\n"
      "sys.exit(os.waitstatus_to_exitcode(st))\n",
      pass};
  py.insert(py.end(), argv.begin(), argv.end());
  return testutil::Run(py, "", {"LC_ALL=fr_FR.UTF-8"});
}

}  // namespace agent::testing
