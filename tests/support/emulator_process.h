// The built platform emulator as a background child of a test, for the
// end-to-end tests and the emulator's own: started with the caller's
// arguments, its endpoint read from its first line of output, stopped with
// a signal (SIGKILL for its process group when it does not end in time).
// The child runs in a process group of its own, with standard input from
// /dev/null and without the SKYVANE_EMULATOR_ACCOUNT and
// SKYVANE_EMULATOR_API_KEY of the test's environment.
#ifndef SKYVANE_TESTS_SUPPORT_EMULATOR_PROCESS_H_
#define SKYVANE_TESTS_SUPPORT_EMULATOR_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace skyvane::test {

class EmulatorProcess {
 public:
  // Not started; see Start().
  EmulatorProcess() = default;
  // Starts `program --listen 127.0.0.1:0 --data-dir DATA_DIR EXTRA...` with
  // its standard error appended to DATA_DIR/../emulator-<n>.log (see
  // log_path()) and waits up to `wait` for the endpoint line. started()
  // tells whether that line came.
  EmulatorProcess(const std::string& program, const std::string& data_dir,
                  std::vector<std::string> extra_args,
                  std::chrono::milliseconds wait = std::chrono::seconds(60));
  // Stops it with SIGTERM, as Stop() does.
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  // Starts `program` with exactly `args` (after the program name), its
  // standard error appended to `stderr_path`, and waits up to `wait` for
  // the endpoint line. False, with the reason in failure(), when the line
  // did not come or more than that line was on standard output by then.
  // Stops a program it started before.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::string& stderr_path,
             std::chrono::milliseconds wait = std::chrono::seconds(60));

  bool started() const { return !endpoint_.empty(); }
  // Why Start() failed, with the program's standard error.
  const std::string& failure() const { return failure_; }
  // "http://127.0.0.1:PORT", or empty when the program did not start.
  const std::string& endpoint() const { return endpoint_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& log_path() const { return log_path_; }

  // Ends the program with `signal` and waits for it (at most `wait`, then
  // SIGKILL). Returns its exit status, or 128 + the signal that ended it, or
  // -1 when it had ended already.
  int Stop(int signal, std::chrono::milliseconds wait = std::chrono::seconds(30));
  // Stop(SIGKILL).
  int Kill();

 private:
  pid_t pid_ = -1;
  int out_ = -1;  // its standard output, kept open (unread) while it runs
  std::string endpoint_;
  int port_ = 0;
  std::string log_path_;
  std::string failure_;
};

}  // namespace skyvane::test

#endif  // SKYVANE_TESTS_SUPPORT_EMULATOR_PROCESS_H_
