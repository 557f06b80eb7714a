// The built platform emulator as a background child of a test: started on a
// free loopback port with a data directory of the caller's, its endpoint read
// from its first line of output, stopped with SIGTERM (SIGKILL on request or
// when it does not end in time).
#ifndef SKYVANE_TESTS_SUPPORT_EMULATOR_PROCESS_H_
#define SKYVANE_TESTS_SUPPORT_EMULATOR_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace skyvane::test {

class EmulatorProcess {
 public:
  // Starts `program --listen 127.0.0.1:0 --data-dir DATA_DIR EXTRA...` with
  // its standard error appended to DATA_DIR/../emulator-<n>.log (see
  // log_path()) and waits up to `wait` for the endpoint line. started()
  // tells whether that line came.
  EmulatorProcess(const std::string& program, const std::string& data_dir,
                  std::vector<std::string> extra_args,
                  std::chrono::milliseconds wait = std::chrono::seconds(60));
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  bool started() const { return !endpoint_.empty(); }
  // "http://127.0.0.1:PORT", or empty when the program did not start.
  const std::string& endpoint() const { return endpoint_; }
  const std::string& log_path() const { return log_path_; }

  // Ends the program with `signal` and waits for it (at most `wait`, then
  // SIGKILL). Returns its exit status, or 128 + the signal that ended it, or
  // -1 when it had ended already.
  int Stop(int signal, std::chrono::milliseconds wait = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
  int out_ = -1;  // its standard output, kept open (unread) while it runs
  std::string endpoint_;
  std::string log_path_;
};

}  // namespace skyvane::test

#endif  // SKYVANE_TESTS_SUPPORT_EMULATOR_PROCESS_H_
