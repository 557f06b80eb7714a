// TLS peers for tests: a throw-away certificate authority and server
// certificate made by the openssl command-line tool, and an HTTP/2 server
// (nghttpd) that serves files with them.
#ifndef SKYVANE_TESTS_SUPPORT_TLS_FIXTURES_H_
#define SKYVANE_TESTS_SUPPORT_TLS_FIXTURES_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/files.h"

namespace skyvane::test {

// The full path of `program` found on PATH or in /usr/sbin and /sbin (where
// Debian puts nghttpd), or "" when it is absent.
std::string FindProgram(const std::string& program);

// A temporary directory holding a new CA and a server certificate it signed,
// valid for the address 127.0.0.1 only. The directory goes with the object.
class TestPKI {
 public:
  // Makes the files; on failure returns nullptr and sets *error to the
  // openssl output.
  static std::unique_ptr<TestPKI> Create(std::string* error);
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  const std::string& dir() const { return dir_; }
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  // A directory holding the CA under its hash name, for SSL_CERT_DIR.
  std::string ca_dir() const { return dir_ + "/cadir"; }
  std::string cert_file() const { return dir_ + "/server.pem"; }
  std::string key_file() const { return dir_ + "/server.key"; }

 private:
  TestPKI() = default;
  ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
};

// nghttpd on 127.0.0.1 serving the files of `htdocs` over HTTP/2 with TLS.
class H2Server {
 public:
  // Starts the server and waits until it accepts connections; on failure
  // returns nullptr and sets *error.
  static std::unique_ptr<H2Server> Start(const std::string& nghttpd, const TestPKI& pki,
                                         const std::string& htdocs, std::string* error);
  // Stops the server (SIGTERM) and reaps it.
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  int port() const { return port_; }

 private:
  H2Server(pid_t pid, int port) : pid_(pid), port_(port) {}
  pid_t pid_;
  int port_;
};

}  // namespace skyvane::test

#endif  // SKYVANE_TESTS_SUPPORT_TLS_FIXTURES_H_
