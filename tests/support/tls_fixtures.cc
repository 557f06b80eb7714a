/*
 * Prepares the certificates and the server process that TLS tests connect to. The openssl tool
 * writes a CA, a server key and a signed certificate into a scratch directory, and the server is
 * then forked with those files and polled until its port accepts a connection. Both factories
 * return an owning pointer, or null with an error text, and the owner's destruction cleans up the
 * directory or the process.
 */
#include "support/tls_fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace skyvane::test {
namespace {

// Runs `command` through the shell in `dir`, its output appended to
// dir/openssl.log. True on exit status 0.
bool Shell(const std::string& dir, const std::string& command) {
  std::string line = "cd '" + dir + "' && " + command + " >>openssl.log 2>&1";
  return std::system(line.c_str()) == 0;
}

// Binds to port 0 so the kernel picks a free port, then closes the socket so that another process
// can bind it. Nothing reserves the number in between. Returns 0 on failure.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string FindProgram(const std::string& program) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream s(path);
    for (std::string d; std::getline(s, d, ':');) {
      if (!d.empty()) dirs.push_back(d);
    }
  }
  // These come last, so a match on PATH wins.
  dirs.push_back("/usr/sbin");
  dirs.push_back("/sbin");
  for (const std::string& d : dirs) {
    std::string candidate = d + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::unique_ptr<TestPKI> TestPKI::Create(std::string* error) {
  std::unique_ptr<TestPKI> pki(new TestPKI());
  if (pki->dir_.empty()) {
    *error = "no scratch directory";
    return nullptr;
  }
  const std::string& d = pki->dir_;
  // With -nodes the keys are written without a passphrase, so nothing prompts for one.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  {
    std::ofstream ext(d + "/server.ext");
    // Clients that connect by address check it against an IP entry in subjectAltName, so the
    // common name alone would not do.
    ext << "basicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=IP:127.0.0.1\n";
  }
  // The order matters: signing needs both the CA and the server's request, and rehash needs the
  // copied CA file. The first failing step skips the rest.
  bool ok = Shell(d, "openssl req -x509 " + ec +
                         " -keyout ca.key -out ca.pem -days 2 -subj '/CN=skyvane test CA'"
                         " -addext basicConstraints=critical,CA:TRUE"
                         " -addext keyUsage=critical,keyCertSign,cRLSign") &&
            Shell(d, "openssl req -new " + ec +
                         " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'") &&
            Shell(d,
                  "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                  " -days 2 -extfile server.ext -out server.pem") &&
            Shell(d, "mkdir cadir && cp ca.pem cadir/ && openssl rehash cadir");
  // The log is copied into *error before returning, because the scratch directory is removed along
  // with pki.
  if (!ok) {
    *error = "openssl failed:\n" + ReadFile(d + "/openssl.log");
    return nullptr;
  }
  return pki;
}

TestPKI::~TestPKI() = default;

std::unique_ptr<H2Server> H2Server::Start(const std::string& nghttpd, const TestPKI& pki,
                                          const std::string& htdocs, std::string* error) {
  int port = FreePort();
  if (port == 0) {
    *error = "no free port";
    return nullptr;
  }
  std::string port_text = std::to_string(port);
  std::string docs = "--htdocs=" + htdocs;
  std::string key = pki.key_file();
  std::string cert = pki.cert_file();
  // These pointers borrow from the strings above, which must live until execv. Building the list
  // before fork leaves the child only system calls to make.
  std::vector<const char*> argv = {
      nghttpd.c_str(), "--address=127.0.0.1", docs.c_str(), port_text.c_str(),
      key.c_str(),     cert.c_str(),          nullptr};

  pid_t pid = ::fork();
  if (pid < 0) {
    *error = "fork failed";
    return nullptr;
  }
  if (pid == 0) {
    // The child detaches from the test's input and output. If execv fails it leaves with 127
    // through _exit, which skips the parent's exit handlers, and the loop below reports an early
    // exit.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  // From here the object owns the child, so giving up after the loop also stops and reaps it.
  std::unique_ptr<H2Server> server(new H2Server(pid, port));
  // Readiness, not a measurement: give it up to ten seconds to listen.
  for (int i = 0; i < 500; ++i) {
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the child, so its number may be reused; -1 keeps the destructor
      // from signalling a stranger.
      server->pid_ = -1;
      *error = "nghttpd exited early";
      return nullptr;
    }
    if (Accepts(port)) return server;
    // 500 rounds of 20 ms make up the ten seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = "nghttpd did not start listening";
  return nullptr;
}

H2Server::~H2Server() {
  // The wait has no time limit: destruction blocks until the server has ended, which also leaves
  // no zombie behind.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace skyvane::test
