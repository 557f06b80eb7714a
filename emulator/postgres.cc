#include "postgres.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/hex.h"
#include "process.h"

namespace skyvane::emulator {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Result;
using base::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kSuperuser = "postgres";
constexpr const char* kServerAccount = "postgres";
constexpr auto kReadyTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr auto kPsqlTimeout = std::chrono::seconds(60);
constexpr int kPortAttempts = 5;

// The newest installed server version's program directory, e.g.
// /usr/lib/postgresql/16/bin, or "" when none is complete.
std::string findBinDir() {
  std::error_code ec;
  int best = -1;
  std::string best_dir;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.size() > 6 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    int version = std::stoi(name);
    std::string bin = entry.path().string() + "/bin";
    bool complete = true;
    for (const char* tool : {"initdb", "postgres", "psql", "pg_isready"}) {
      if (access((bin + "/" + tool).c_str(), X_OK) != 0) complete = false;
    }
    if (complete && version > best) {
      best = version;
      best_dir = bin;
    }
  }
  return best_dir;
}

Result<std::optional<ChildUser>> serverAccount() {
  if (geteuid() != 0) return std::optional<ChildUser>();
  struct passwd* pw = getpwnam(kServerAccount);
  if (pw == nullptr || pw->pw_uid == 0) {
    return Fail(std::string("the server must not run as root and there is no `") + kServerAccount +
                "` user to run it as");
  }
  ChildUser account{pw->pw_uid, pw->pw_gid, {}};
  int count = 32;
  for (int tries = 0; tries < 4; ++tries) {
    account.groups.resize(count);
    int n = count;
    if (getgrouplist(pw->pw_name, pw->pw_gid, account.groups.data(), &n) >= 0) {
      account.groups.resize(n);
      return std::optional<ChildUser>(std::move(account));
    }
    count = n > count ? n : count * 2;
  }
  return Fail(std::string("list the groups of `") + kServerAccount + "`");
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The last lines of the server's log, for errors about a server that died.
std::string logTail(const std::string& path) {
  auto text = base::ReadWholeFile(path);
  if (!text || text->empty()) return "(the server wrote nothing to " + path + ")";
  std::string t = trimmed(*text);
  size_t pos = t.size();
  for (int lines = 0; lines < 12 && pos != std::string::npos && pos > 0; ++lines) {
    pos = t.rfind('\n', pos - 1);
  }
  std::string tail = pos == std::string::npos ? t : t.substr(pos + 1);
  return "log " + path + ":\n" + tail;
}

// Whether `pid` runs; a zombie waiting for its parent to reap it does not.
bool processAlive(pid_t pid) {
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  auto stat = base::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t paren = stat->rfind(')');
  return paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] != 'Z';
}

// Stops a server that an earlier, killed emulator left running on
// `data_dir`, and removes a lock file naming a live process that is not
// such a server (its pid was reused); the server itself removes a lock file
// of a dead process.
Result<void> clearStaleServer(const std::string& data_dir) {
  std::string pid_file = data_dir + "/postmaster.pid";
  auto text = base::ReadWholeFile(pid_file);
  if (!text) return {};
  pid_t pid = 0;
  try {
    pid = static_cast<pid_t>(std::stol(*text));
  } catch (...) {
    pid = 0;
  }
  if (pid <= 0 || !processAlive(pid)) return {};
  auto cmdline = base::ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  bool ours = false;
  if (cmdline) {
    std::vector<std::string> args;
    size_t start = 0;
    while (start < cmdline->size()) {
      size_t end = cmdline->find('\0', start);
      if (end == std::string::npos) end = cmdline->size();
      args.push_back(cmdline->substr(start, end - start));
      start = end + 1;
    }
    ours = !args.empty() && fs::path(args[0]).filename() == "postgres" &&
           std::find(args.begin(), args.end(), data_dir) != args.end();
  }
  if (!ours) {
    if (unlink(pid_file.c_str()) != 0 && errno != ENOENT) {
      return Fail(base::SysError("remove stale lock file", pid_file, errno));
    }
    return {};
  }
  kill(pid, SIGINT);
  auto deadline = Clock::now() + kStopTimeout;
  while (processAlive(pid) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (processAlive(pid)) {
    kill(pid, SIGKILL);
    deadline = Clock::now() + std::chrono::seconds(5);
    while (processAlive(pid) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (processAlive(pid)) {
      return Fail("the server left running on " + data_dir + " (pid " + std::to_string(pid) +
                  ") does not stop");
    }
  }
  return {};
}

// A port on 127.0.0.1 that is free right now.
Result<int> freePort() {
  UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return Fail(Error(std::string("socket: ") + std::strerror(errno)));
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(Error(std::string("bind 127.0.0.1: ") + std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(Error(std::string("getsockname: ") + std::strerror(errno)));
  }
  return static_cast<int>(ntohs(addr.sin_port));
}

Result<std::string> randomPassword() {
  UniqueFd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(base::SysError("open", "/dev/urandom", errno));
  unsigned char bytes[24];
  if (read(fd.get(), bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
    return Fail(base::SysError("read", "/dev/urandom", errno));
  }
  std::string out;
  for (unsigned char b : bytes) base::AppendHex(out, b, 2);
  return out;
}

Result<void> chownTo(const std::string& path, const ChildUser* account) {
  if (account == nullptr) return {};
  if (chown(path.c_str(), account->uid, account->gid) != 0) {
    return Fail(base::SysError("chown", path, errno));
  }
  return {};
}

// Fails, naming the directory, when the server's account cannot search
// every directory down to and including `dir`.
Result<void> checkTraversal(const std::string& dir, const ChildUser& account) {
  std::vector<std::string> chain;
  for (fs::path p(dir);; p = p.parent_path()) {
    chain.push_back(p.string());
    if (p == p.parent_path()) break;
  }
  std::reverse(chain.begin(), chain.end());  // "/" first
  if (chain.size() > 250) chain.resize(250);
  // A child as the server's user reports the first directory it cannot
  // search through its exit status (1-based; 0: all fine).
  std::vector<const char*> paths;
  for (const auto& c : chain) paths.push_back(c.c_str());
  pid_t pid = fork();
  if (pid < 0) return Fail(Error(std::string("fork: ") + std::strerror(errno)));
  if (pid == 0) {
    if (setgroups(account.groups.size(), account.groups.data()) != 0 || setgid(account.gid) != 0 ||
        setuid(account.uid) != 0) {
      _exit(255);
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      if (access(paths[i], X_OK) != 0) _exit(static_cast<int>(i + 1));
    }
    _exit(0);
  }
  int status = WaitUntil(pid, Clock::now() + std::chrono::seconds(10)).status;
  if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) != 255) {
    const std::string& blocked = chain[WEXITSTATUS(status) - 1];
    return Fail("the `" + std::string(kServerAccount) + "` user cannot reach " + dir +
                ": it may not search " + blocked +
                " (make it searchable for others, e.g. chmod o+x " + blocked +
                ", or choose a data directory elsewhere)");
  }
  return Fail("check that the `" + std::string(kServerAccount) + "` user can reach " + dir + ": " +
              DescribeStatus(status));
}

// The running cluster.
struct Cluster {
  std::string dir;
  std::string bin;
  std::string data_dir;
  std::string log_path;
  std::optional<ChildUser> account;
  std::vector<std::string> env;  // for psql: includes the superuser password
  std::string host = kHost;
  int port = 0;
  pid_t server = -1;
  std::mutex mu;  // one administrative session at a time

  const ChildUser* owner() const { return account ? &*account : nullptr; }

  // Runs SQL as the superuser, stopping at the first error.
  Result<void> runSql(const std::string& sql) {
    ChildSpec spec;
    spec.argv = {bin + "/psql",     "-X", "-q",      "-v", "ON_ERROR_STOP=1",    "-v",
                 "VERBOSITY=terse", "-h", host,      "-p", std::to_string(port), "-U",
                 kSuperuser,        "-d", "postgres"};
    spec.env = env;
    // Errors must not copy statements (and the passwords in them) into the
    // server's log.
    std::string input =
        "SET log_min_error_statement = panic;\nSET log_statement = 'none';\n"
        "SET standard_conforming_strings = on;\n" +
        sql;
    auto r = Run(std::move(spec), input, kPsqlTimeout);
    if (!r) return Fail(Error::Wrap("run psql", std::move(r.error())));
    if (!Succeeded(r->status)) {
      std::string out = trimmed(r->output);
      if (out.empty()) out = "psql: " + DescribeStatus(r->status);
      return Fail(out);
    }
    return {};
  }
};

// Removes a half-made cluster that an ended start left. The initdb of that
// start is told to stop when it ends and may still be removing the same
// tree, so entries that vanish meanwhile are no error, and the removal is
// tried again until the tree is gone.
Result<void> removeHalfMade(const std::string& path) {
  std::error_code ec;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (true) {
    fs::remove_all(path, ec);
    struct stat sb;
    if (lstat(path.c_str(), &sb) != 0 && errno == ENOENT) return {};
    if (Clock::now() >= deadline) {
      return Fail(
          Error("remove " + path + ": " + (ec ? ec.message() : std::string("it is still there"))));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<void> initCluster(Cluster& st, const std::string& password_path) {
  // Each attempt makes its own directory: an initdb of an ended start that
  // has not stopped yet can never write into this one's.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(st.dir, ec)) {
    if (!e.path().filename().string().starts_with("data.new")) continue;
    if (auto r = removeHalfMade(e.path().string()); !r) return r;
  }
  if (ec) return Fail(Error("read " + st.dir + ": " + ec.message()));
  auto suffix = randomPassword();
  if (!suffix) return Fail(suffix.error());
  std::string fresh = st.dir + "/data.new-" + suffix->substr(0, 12);
  auto password = randomPassword();
  if (!password) return Fail(password.error());
  std::string tmp = password_path + ".new";
  unlink(tmp.c_str());
  if (auto w = base::WriteWholeFile(tmp, *password + "\n", 0600); !w) return Fail(w.error());
  if (chmod(tmp.c_str(), 0600) != 0) return Fail(base::SysError("chmod", tmp, errno));
  if (auto c = chownTo(tmp, st.owner()); !c) return Fail(c.error());
  ChildSpec spec;
  spec.argv = {st.bin + "/initdb", "-D", fresh,  "-U",         kSuperuser, "--auth=scram-sha-256",
               "--pwfile=" + tmp,  "-E", "UTF8", "--no-locale"};
  spec.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  spec.user = st.owner();
  // The first creation lives no longer than the emulator: killed midway,
  // initdb stops and removes what it made, and the next start begins anew.
  spec.die_with_parent = true;
  auto r = Run(std::move(spec), "", std::chrono::seconds(300));
  if (!r) return Fail(Error::Wrap("run initdb", std::move(r.error())));
  if (!Succeeded(r->status)) {
    fs::remove_all(fresh, ec);
    return Fail("initdb " + fresh + ": " + DescribeStatus(r->status) + ": " + trimmed(r->output));
  }
  if (rename(tmp.c_str(), password_path.c_str()) != 0) {
    return Fail(base::SysError("rename", tmp, errno));
  }
  if (rename(fresh.c_str(), st.data_dir.c_str()) != 0) {
    return Fail(base::SysError("rename", fresh, errno));
  }
  return {};
}

// Starts the server on a fresh port; `retry` is set when another program
// took the port first.
Result<void> launch(Cluster& st, bool& retry) {
  retry = false;
  auto port = freePort();
  if (!port) return Fail(port.error());
  UniqueFd log(open(st.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log.valid()) return Fail(base::SysError("open", st.log_path, errno));
  if (auto c = chownTo(st.log_path, st.owner()); !c) return Fail(c.error());
  ChildSpec spec;
  spec.argv = {st.bin + "/postgres",
               "-D",
               st.data_dir,
               "-p",
               std::to_string(*port),
               "-c",
               "listen_addresses=" + std::string(kHost),
               "-c",
               "unix_socket_directories=",
               "-c",
               "logging_collector=off"};
  spec.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  spec.user = st.owner();
  spec.stdout_fd = log.get();
  spec.die_with_parent = true;
  auto pid = Spawn(spec);
  if (!pid) return Fail(pid.error());
  log.Close();
  st.server = *pid;
  st.port = *port;

  auto deadline = Clock::now() + kReadyTimeout;
  while (true) {
    int status = 0;
    if (waitpid(st.server, &status, WNOHANG) == st.server) {
      st.server = -1;
      std::string tail = logTail(st.log_path);
      retry = tail.find("Address already in use") != std::string::npos;
      return Fail("the server stopped at once (" + DescribeStatus(status) + "); " + tail);
    }
    ChildSpec probe;
    probe.argv = {st.bin + "/pg_isready",  "-q", "-h", kHost, "-p",
                  std::to_string(st.port), "-t", "2"};
    probe.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    auto r = Run(std::move(probe), "", std::chrono::seconds(5));
    if (r && Succeeded(r->status)) break;
    if (Clock::now() >= deadline) {
      WaitUntil(st.server, Clock::now() + kStopTimeout);  // kills it
      st.server = -1;
      return Fail("the server does not accept connections after " +
                  std::to_string(kReadyTimeout.count()) + " s; " + logTail(st.log_path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

void stopServer(Cluster& st) {
  if (st.server <= 0) return;
  kill(st.server, SIGINT);  // fast shutdown
  WaitUntil(st.server, Clock::now() + kStopTimeout);
  st.server = -1;
}

Result<void> startCluster(Cluster& st) {
  auto account = serverAccount();
  if (!account) return Fail(account.error());
  st.account = std::move(*account);
  st.bin = findBinDir();
  if (st.bin.empty()) return Fail("no PostgreSQL server programs in /usr/lib/postgresql/*/bin");

  // Parents made here must let the server's user through; the cluster's
  // own directory is for its owner alone.
  std::string parent = fs::path(st.dir).parent_path().string();
  if (auto m = base::MakeDirs(parent, 0711); !m) return Fail(m.error());
  if (mkdir(st.dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(base::SysError("mkdir", st.dir, errno));
  }
  if (chmod(st.dir.c_str(), 0700) != 0) return Fail(base::SysError("chmod", st.dir, errno));
  if (auto c = chownTo(st.dir, st.owner()); !c) return Fail(c.error());
  if (st.account) {
    if (auto t = checkTraversal(st.dir, *st.account); !t) return Fail(t.error());
  }

  std::string password_path = st.dir + "/superuser.password";
  struct stat sb;
  if (stat(st.data_dir.c_str(), &sb) != 0) {
    if (errno != ENOENT) return Fail(base::SysError("stat", st.data_dir, errno));
    if (auto i = initCluster(st, password_path); !i) return Fail(i.error());
  }
  auto password = base::ReadWholeFile(password_path);
  if (!password) {
    return Fail("read " + password_path + ": missing or unreadable; remove " + st.dir +
                " to start over with an empty cluster");
  }
  st.env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "PGPASSWORD=" + trimmed(*password),
            "PGCONNECT_TIMEOUT=10", "PGSSLMODE=disable"};

  if (auto s = clearStaleServer(st.data_dir); !s) return Fail(s.error());
  for (int attempt = 1;; ++attempt) {
    bool retry = false;
    auto l = launch(st, retry);
    if (l) break;
    if (!retry || attempt == kPortAttempts) return Fail(l.error());
  }
  // App roles may connect to their own database only. (They can still read
  // the names of the others in pg_database: refusing that breaks pg_dump of
  // their own database.) A creation cut short by a kill is undone: a role that cannot
  // log in yet goes with the database it may own, and a role left without
  // a database goes too (the predefined pg_* roles own none and stay).
  static const char kPrepare[] =
      "REVOKE CONNECT ON DATABASE postgres FROM PUBLIC;\n"
      "REVOKE CONNECT ON DATABASE template1 FROM PUBLIC;\n"
      "SELECT format('DROP DATABASE %I WITH (FORCE)', d.datname) FROM pg_database d\n"
      "  JOIN pg_roles r ON r.oid = d.datdba\n"
      "  WHERE NOT r.rolcanlogin AND NOT r.rolsuper AND r.rolname !~ '^pg_' \\gexec\n"
      "DO $$ DECLARE r record; BEGIN\n"
      "  FOR r IN SELECT rolname FROM pg_roles WHERE NOT rolsuper AND rolname !~ '^pg_'\n"
      "      AND oid NOT IN (SELECT datdba FROM pg_database) LOOP\n"
      "    EXECUTE format('DROP ROLE %I', r.rolname);\n"
      "  END LOOP;\n"
      "END $$;\n";
  if (auto probe = st.runSql(kPrepare); !probe) {
    stopServer(st);
    return Fail(Error::Wrap("log in as the superuser", std::move(probe.error())));
  }
  return {};
}

// Identifiers are plain lower-case names; quoting them too keeps words the
// server reserves (user, table, ...) usable.
Result<void> checkIdentifier(std::string_view what, const std::string& id) {
  auto invalid = [&](const std::string& why) {
    return Fail("invalid " + std::string(what) + " name \"" + id + "\": " + why);
  };
  if (id.empty() || id.size() > 63) return invalid("must be 1 to 63 bytes long");
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return invalid("may hold only a-z, 0-9 and _");
    }
  }
  if (id[0] >= '0' && id[0] <= '9') return invalid("must not start with a digit");
  return {};
}

Result<void> checkNames(const std::string& name, const std::string& role) {
  if (auto c = checkIdentifier("database", name); !c) return c;
  if (auto c = checkIdentifier("role", role); !c) return c;
  if (name == "postgres" || name == "template0" || name == "template1") {
    return Fail("invalid database name \"" + name + "\": reserved by the server");
  }
  if (role == kSuperuser || role.starts_with("pg_")) {
    return Fail("invalid role name \"" + role + "\": reserved by the server");
  }
  return {};
}

std::string quoteIdentifier(const std::string& id) { return "\"" + id + "\""; }

}  // namespace

struct PostgresCluster::State : Cluster {};

bool PostgresCluster::Available() {
  if (findBinDir().empty()) return false;
  if (geteuid() != 0) return true;
  struct passwd* pw = getpwnam(kServerAccount);
  return pw != nullptr && pw->pw_uid != 0;
}

PostgresCluster::PostgresCluster(std::unique_ptr<State> state) : state_(std::move(state)) {}

PostgresCluster::~PostgresCluster() {
  if (state_) stopServer(*state_);
}

Result<std::unique_ptr<PostgresCluster>> PostgresCluster::Start(const std::string& dir) {
  auto st = std::make_unique<State>();
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec || dir.empty()) return Fail("start postgres: invalid directory \"" + dir + "\"");
  st->dir = abs.lexically_normal().string();
  while (st->dir.size() > 1 && st->dir.back() == '/') st->dir.pop_back();
  st->data_dir = st->dir + "/data";
  st->log_path = st->dir + "/server.log";
  if (auto s = startCluster(*st); !s)
    return Fail(Error::Wrap("start postgres", std::move(s.error())));
  return std::unique_ptr<PostgresCluster>(new PostgresCluster(std::move(st)));
}

const std::string& PostgresCluster::host() const { return state_->host; }
int PostgresCluster::port() const { return state_->port; }

Result<void> PostgresCluster::CreateDatabase(const std::string& name, const std::string& role,
                                             const std::string& password) {
  if (auto c = checkNames(name, role); !c)
    return Fail(Error::Wrap("create database", std::move(c.error())));
  if (password.empty()) return Fail("create database: empty password");
  if (password.find('\0') != std::string::npos) {
    return Fail("create database: the password holds a NUL byte");
  }
  std::string literal = "'";
  for (char c : password) {
    if (c == '\'') literal += '\'';
    literal += c;
  }
  literal += "'";

  // CREATE DATABASE cannot share a transaction with CREATE ROLE, so the
  // role is made unable to log in and gets its login and password in the
  // last step: a creation cut short leaves nothing anyone can use, and the
  // next start removes it.
  std::lock_guard<std::mutex> lock(state_->mu);
  const std::string quoted_role = quoteIdentifier(role);
  if (auto r = state_->runSql("CREATE ROLE " + quoted_role + " NOLOGIN;\n"); !r) {
    return Fail(Error::Wrap("create role " + role, std::move(r.error())));
  }
  std::string create_db = "CREATE DATABASE " + quoteIdentifier(name) + " OWNER " + quoted_role +
                          ";\nREVOKE CONNECT ON DATABASE " + quoteIdentifier(name) +
                          " FROM PUBLIC;\n";
  // What was made just now is not left behind (a database of that name that
  // was there before stays).
  std::string drop_role = "DROP ROLE IF EXISTS " + quoted_role + ";\n";
  if (auto r = state_->runSql(create_db); !r) {
    (void)state_->runSql(drop_role);
    return Fail(Error::Wrap("create database " + name, std::move(r.error())));
  }
  if (auto r = state_->runSql("ALTER ROLE " + quoted_role + " LOGIN PASSWORD " + literal + ";\n");
      !r) {
    (void)state_->runSql("DROP DATABASE IF EXISTS " + quoteIdentifier(name) + " WITH (FORCE);\n" +
                         drop_role);
    return Fail(Error::Wrap("create role " + role, std::move(r.error())));
  }
  return {};
}

Result<void> PostgresCluster::DropDatabase(const std::string& name, const std::string& role) {
  if (auto c = checkNames(name, role); !c)
    return Fail(Error::Wrap("drop database", std::move(c.error())));
  std::lock_guard<std::mutex> lock(state_->mu);
  std::string sql = "DROP DATABASE IF EXISTS " + quoteIdentifier(name) +
                    " WITH (FORCE);\nDROP ROLE IF EXISTS " + quoteIdentifier(role) + ";\n";
  if (auto r = state_->runSql(sql); !r) {
    return Fail(Error::Wrap("drop database " + name, std::move(r.error())));
  }
  return {};
}

}  // namespace skyvane::emulator
