// Child processes of the emulator: programs started from a threaded process,
// fed from memory, and waited for with a deadline. POSIX and Linux only.
#ifndef SKYVANE_EMULATOR_PROCESS_H_
#define SKYVANE_EMULATOR_PROCESS_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace skyvane::emulator {

// A user a child switches to before it execs (we must be root).
struct ChildUser {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// Everything a child needs, prepared before fork(): the child of a threaded
// process may only make async-signal-safe calls until it execs. The child
// starts with no blocked signals and default handlers, and inherits no
// descriptor but 0, 1 and 2; a step that fails before the exec writes
// "what: reason" to the child's standard error and exits with 127.
struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path; PATH is not searched
  std::optional<std::vector<std::string>> env;  // "NAME=value"; none: ours
  std::string dir;                              // working directory; "": ours
  const ChildUser* user = nullptr;              // switch to this user
  int stdin_fd = -1;                            // -1: /dev/null
  int stdout_fd = -1;                           // -1: /dev/null
  int stderr_fd = -1;                           // -1: the same as stdout
  bool die_with_parent = false;                 // SIGINT when the forking thread ends
  bool own_group = false;  // leads a process group of its own, which a kill then reaches
};

base::Result<pid_t> Spawn(const ChildSpec& spec);

struct Waited {
  int status = -1;      // the wait status; -1 when the process was lost
  bool killed = false;  // by us: at the deadline or on the stop
};

// Waits for `pid` until it ends, `deadline` passes or `*stop` turns true; in
// the latter two cases kills it with SIGKILL (its whole process group when
// `group`) and reaps it.
Waited WaitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline,
                 const std::atomic<bool>* stop = nullptr, bool group = false);

// "exit status 1", "killed by signal Killed", ...
std::string DescribeStatus(int status);
// Exited with status 0.
bool Succeeded(int status);

struct RunResult {
  int status;
  std::string output;  // stdout and stderr together, at most 1 MiB kept
};

// Runs a program to completion, feeding it `input` on its standard input and
// collecting what it writes; killed at `timeout`. `spec`'s descriptors are
// replaced.
base::Result<RunResult> Run(ChildSpec spec, std::string_view input,
                            std::chrono::steady_clock::duration timeout);

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_PROCESS_H_
