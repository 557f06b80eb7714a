// Runs a program as a child process for tests: arguments, optional standard
// input text, extra environment, a working directory, and a hard time limit
// after which the child and everything in its process group is killed.
// Standard output and standard error are captured separately through pipes.
#ifndef SKYVANE_TESTS_SUPPORT_PROCESS_H_
#define SKYVANE_TESTS_SUPPORT_PROCESS_H_

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace skyvane::test {

// The Python interpreter that runs the independent readers and writers
// (zipfile, json) some tests check against.
inline constexpr char kPython[] = "/usr/bin/python3";

// One step of a conversation with a child whose standard input is a
// terminal: wait until its standard error shows `expect` (after what earlier
// steps matched), then type `type` on the terminal, or send `signal` to the
// child when it is not 0.
struct TerminalStep {
  std::string expect{};
  std::string type{};
  int signal = 0;
};

struct ProcessOptions {
  // argv: args[0] is the program, looked up on the child's PATH when it has
  // no "/". REQUIRES: not empty.
  std::vector<std::string> args;
  // Written to the child's standard input, which is then closed. Without
  // it the child reads from /dev/null.
  std::optional<std::string> input;
  // Variables set (or replaced) in the child's environment, which is
  // otherwise this process's.
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working directory; empty keeps this process's.
  std::string working_dir;
  // Standard input is a pseudo-terminal, the child's controlling terminal
  // (so that ^C typed on it raises SIGINT); `input` is then ignored and
  // `steps` say what is typed, in order. Standard output and standard error
  // stay pipes.
  bool stdin_terminal = false;
  std::vector<TerminalStep> steps;
  // A safety net against a hanging child, not a measure of speed: when it
  // passes, the child's process group is killed with SIGKILL.
  std::chrono::milliseconds time_limit{60000};
};

struct ProcessResult {
  std::string out;  // standard output
  std::string err;  // standard error
  // The exit status when the child exited, else -1.
  int exit_code = -1;
  // The signal that ended the child, else 0.
  int signal = 0;
  // The time limit passed and the child was killed.
  bool timed_out = false;
  // With stdin_terminal: what the terminal itself showed (its echo of what
  // was typed), whether echo was on once the child had ended, and how many
  // steps were carried out.
  std::string terminal;
  bool terminal_echo = false;
  std::size_t steps_done = 0;
  // The child's peak resident set size in KiB (ru_maxrss from wait4), or 0
  // when it was not started. It counts the child from fork on, so it is at
  // least what this process held then (its pages, copied by fork, until
  // the exec).
  long max_rss_kib = 0;
  // Why the child could not be started ("no such program: x", "chdir /x: No
  // such file or directory", ...), or empty when it was.
  std::string start_error;

  bool exited_ok() const { return start_error.empty() && exit_code == 0; }
};

// Runs the child to its end (or to the time limit) and returns what it did;
// returns once the child has exited and both its outputs are closed. The
// child runs in a process group of its own, with the default signal mask.
// Safe to call from a process with other threads: the child only makes
// async-signal-safe calls between fork and exec.
ProcessResult RunProcess(const ProcessOptions& options);

}  // namespace skyvane::test

#endif  // SKYVANE_TESTS_SUPPORT_PROCESS_H_
