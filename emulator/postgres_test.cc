/*
 * Exercises PostgresCluster against real server processes, with psql child processes as the client
 * and /proc as the witness of which processes still live. The fixture starts one cluster for the
 * whole suite and shares it through static pointers, so a test that stops it must leave a running
 * one behind. Tests also drop the databases they make, because others search or compare the entire
 * catalogue. Two standalone tests start clusters in directories of their own under /tmp.
 * Everything is skipped where PostgresCluster::Available() is false.
 */
#include "postgres.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/wait.h"

extern char** environ;

namespace skyvane::emulator {
namespace {

namespace fs = std::filesystem;

// A failed pipe or spawn also yields exit_code -1, with the reason in text. A bare check for a
// nonzero code would therefore pass without psql having run, which is why tests that expect a
// refusal look at text too.
struct Output {
  int exit_code;     // -1 when the program did not exit normally
  std::string text;  // stdout and stderr
};

// Runs argv (no shell) with `env`, capturing its output.
Output runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // The pointers borrow the strings' own buffers, so args and env must outlive the spawn. Both
  // arrays need the closing null pointer that exec uses to find their end.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int fds[2];
  // Close-on-exec, so that a program started meanwhile by another thread
  // does not hold this pipe open and keep the read below from ending.
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order in the child. With stdin on /dev/null the program cannot wait
  // for typed input, and the copies dup2 makes at 1 and 2 lose the close-on-exec flag, so they
  // survive the exec.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end before reading: while any copy stays open, read never
  // reports the end of the output.
  close(fds[1]);
  Output out{-1, ""};
  if (rc != 0) {
    close(fds[0]);
    out.text = "spawn failed";
    return out;
  }
  // The pipe is drained before waitpid. Waiting first could hang, since a child with more output
  // than the pipe holds blocks until someone reads.
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal has no exit status and keeps the -1 set above.
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  return out;
}

// Encodes byte by byte, so UTF-8 needs no special care: the bytes C3 A4 become %C3%A4 and a blank
// becomes %20. The unsigned type keeps c >> 4 within 0 to 15 and the argument of isalnum valid for
// bytes above 127.
std::string percentEncode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Debian's own client, as a user of the emulator would run it.
Output psql(const std::string& url, const std::string& sql) {
  // -X ignores any psqlrc and -At prints bare rows with | between columns, so tests can compare
  // output exactly. ON_ERROR_STOP makes a failed statement show in the exit code. The environment
  // is replaced whole, and PGPASSFILE names no real file, so the password in the URL is the one
  // that gets tested.
  return runProgram({"/usr/bin/psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", url, "-c", sql},
                    {"PATH=/usr/bin:/bin", "LC_ALL=C", "PGCONNECT_TIMEOUT=10",
                     "PGPASSFILE=/nonexistent", "PGSSLMODE=disable"});
}

// Only the password is encoded. Role and database go in as they are, which holds for names made of
// a-z, 0-9 and _.
std::string url(int port, const std::string& role, const std::string& password,
                const std::string& db) {
  return "postgresql://" + role + ":" + percentEncode(password) +
         "@127.0.0.1:" + std::to_string(port) + "/" + db;
}

// Any failure to connect counts as nobody listening. Only IPv4 loopback is tried, the address the
// cluster uses.
bool somethingListens(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(s);
  return ok;
}

// A process that exists and is not a zombie.
bool runningProcess(pid_t pid) {
  // The line reads "pid (name) state ppid ...", and the name may itself hold blanks or
  // parentheses. Searching for the last ')' copes with that: in "42 (a) b) S 1" the state S stands
  // two characters after it. Empty text, as for a process already gone, counts as not running.
  std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (stat.empty() || paren == std::string::npos || paren + 2 >= stat.size()) return false;
  return stat[paren + 2] != 'Z';
}

// A snapshot only: a listed process may end before the caller looks at it, so callers must cope
// with a /proc entry that has vanished.
std::vector<pid_t> allPids() {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    if (std::isdigit(static_cast<unsigned char>(e->d_name[0])))
      pids.push_back(std::atoi(e->d_name));
  }
  closedir(d);
  return pids;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (pid_t pid : allPids()) {
    std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    // The text now starts at the state letter, so "S 1 ..." yields state S and parent 1.
    std::istringstream rest(stat.substr(paren + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(pid);
  }
  return out;
}

// Running processes whose command line names `path`.
std::vector<pid_t> processesNaming(const std::string& path) {
  std::vector<pid_t> out;
  for (pid_t pid : allPids()) {
    std::string cmd = test::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    // A substring match, so a command line that holds path + "/data" counts for path as well.
    // Zombies are left out because they no longer run anything.
    if (cmd.find(path) != std::string::npos && runningProcess(pid)) out.push_back(pid);
  }
  return out;
}

pid_t postmasterPid(const std::string& dir) {
  // The lock file's first line is the server's process id, and atol stops at the line break. Empty
  // text gives 0, which callers must not take for a process.
  return static_cast<pid_t>(std::atol(test::ReadFile(dir + "/data/postmaster.pid").c_str()));
}

// Versions are compared as numbers, since as text "9" would beat "15". Entries whose names are not
// all digits are passed over.
std::string newestBinDir() {
  int best = -1;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql")) {
    std::string n = e.path().filename().string();
    if (!n.empty() && std::all_of(n.begin(), n.end(), ::isdigit))
      best = std::max(best, std::stoi(n));
  }
  return "/usr/lib/postgresql/" + std::to_string(best) + "/bin";
}

// A temporary directory the server's user may pass through when we are root.
// It is made in /tmp rather than $TMPDIR: every directory above it must be
// passable for that user, which a TMPDIR below a private home is not.
std::string makeTempDir() {
  char tmpl[] = "/tmp/skyvane-pg-XXXXXX";
  char* made = mkdtemp(tmpl);
  if (made == nullptr) return "";
  // mkdtemp makes the directory with mode 0700, which would stop the `postgres` user from reaching
  // the cluster inside. 0711 lets other users pass through without listing it.
  if (geteuid() == 0) chmod(made, 0711);
  return made;
}

// The statics carry the one cluster from test to test. A test that deletes cluster_ sets it to
// null at once, so that if it then fails, later tests stop in SetUp and TearDownTestSuite does not
// delete it twice.
class PostgresClusterTest : public ::testing::Test {
 protected:
  // A failed start is stored as text instead of being asserted here, so that SetUp can report it
  // in each test. Neither emulator-data nor postgres exists yet, so this also covers Start()
  // creating the directories.
  static void SetUpTestSuite() {
    if (!PostgresCluster::Available()) return;
    root_ = new std::string(makeTempDir());
    dir_ = new std::string(*root_ + "/emulator-data/postgres");
    auto c = PostgresCluster::Start(*dir_);
    if (c) {
      cluster_ = c->release();
    } else {
      start_error_ = new std::string(c.error().message());
    }
  }
  static void TearDownTestSuite() {
    // The server must be stopped before its files are removed. Deleting is harmless when a test
    // left the pointer null.
    delete cluster_;
    cluster_ = nullptr;
    if (root_ != nullptr) {
      std::error_code ec;
      fs::remove_all(*root_, ec);
    }
  }
  void SetUp() override {
    if (!PostgresCluster::Available()) GTEST_SKIP() << "PostgreSQL server programs not installed";
    // The message after << is evaluated only when the assertion fails, so the null pointer is not
    // dereferenced in the good case.
    ASSERT_EQ(start_error_, nullptr) << *start_error_;
    ASSERT_NE(cluster_, nullptr);
  }

  // The superuser's connection, for looking at the catalogue.
  static std::string adminUrl() {
    // Read from disk on each call, so the URL stays right after a restart, as does the port below.
    // Line breaks at the end are not part of the password.
    std::string pw = test::ReadFile(*dir_ + "/superuser.password");
    while (!pw.empty() && pw.back() == '\n') pw.pop_back();
    return url(cluster_->port(), "postgres", pw, "postgres");
  }
  static std::string catalogue() {
    // Sorting inside string_agg makes the text depend only on the names present, so two snapshots
    // are equal when nothing was added or dropped.
    return psql(adminUrl(),
                "select string_agg(datname, ',' order by datname) from pg_database; "
                "select string_agg(rolname, ',' order by rolname) from pg_roles")
        .text;
  }

  static std::string* root_;
  static std::string* dir_;
  // Owned by the fixture as a raw pointer, taken over from the unique_ptr that Start() returns.
  static PostgresCluster* cluster_;
  static std::string* start_error_;
};
std::string* PostgresClusterTest::root_ = nullptr;
std::string* PostgresClusterTest::dir_ = nullptr;
PostgresCluster* PostgresClusterTest::cluster_ = nullptr;
std::string* PostgresClusterTest::start_error_ = nullptr;

// Follows two apps' databases through creation, isolation from each other, refused duplicates and
// removal. shop is dropped while blog still exists, to show that a drop touches nothing else.
TEST_F(PostgresClusterTest, CreatedDatabaseAcceptsItsRoleOnlyAndDropRemovesIt) {
  EXPECT_EQ(cluster_->host(), "127.0.0.1");
  // The cluster belongs to the server's user alone, its password file too.
  uid_t owner = geteuid();
  // When root starts the cluster its files go to the `postgres` user; otherwise they belong to
  // whoever runs the test.
  if (owner == 0) owner = getpwnam("postgres")->pw_uid;
  for (const char* file : {"", "/superuser.password", "/data"}) {
    struct stat sb;
    ASSERT_EQ(stat((*dir_ + file).c_str(), &sb), 0) << file;
    EXPECT_EQ(sb.st_uid, owner) << file;
    // No bit for group or others may be set: modes 0600 and 0700 leave 0 here, while 0640 would
    // leave 040.
    EXPECT_EQ(sb.st_mode & 077, 0u) << file;
  }
  int port = cluster_->port();
  ASSERT_TRUE(cluster_->CreateDatabase("shop", "shop_user", "pw-shop"));
  ASSERT_TRUE(cluster_->CreateDatabase("blog", "blog_user", "pw-blog"));

  Output own =
      psql(url(port, "shop_user", "pw-shop", "shop"), "select current_user, current_database()");
  EXPECT_EQ(own.exit_code, 0) << own.text;
  EXPECT_EQ(own.text, "shop_user|shop\n");
  // The owner may create tables in its database.
  Output table = psql(url(port, "shop_user", "pw-shop", "shop"),
                      "create table t (x int); insert into t values (7); select x from t");
  EXPECT_EQ(table.exit_code, 0) << table.text;
  EXPECT_EQ(table.text, "7\n");

  // Another app's role may not connect to this database.
  Output other = psql(url(port, "blog_user", "pw-blog", "shop"), "select 1");
  EXPECT_NE(other.exit_code, 0);
  // The wording matters: it shows that the login itself worked and the database turned the role
  // away, which a wrong password would not show.
  EXPECT_NE(other.text.find("permission denied for database"), std::string::npos) << other.text;
  // Nor to the server's own databases.
  for (const char* db : {"postgres", "template1"}) {
    Output server_db = psql(url(port, "shop_user", "pw-shop", db), "select 1");
    EXPECT_NE(server_db.exit_code, 0) << db;
    EXPECT_NE(server_db.text.find("permission denied for database"), std::string::npos)
        << server_db.text;
  }

  // Creating it a second time fails and leaves the first intact.
  auto again = cluster_->CreateDatabase("shop", "shop_user2", "x");
  ASSERT_FALSE(again);
  // shop_user2 is a new name and shop is taken, so the failure comes at the database step. The
  // role made for this call must then be gone again, which the catalogue check below confirms.
  EXPECT_TRUE(again.error().message().starts_with("create database shop: "))
      << again.error().message();
  EXPECT_EQ(catalogue().find("shop_user2"), std::string::npos) << "role left behind";
  // The reverse case: the database name is free but the role exists, so the message must name the
  // role step.
  auto dup_role = cluster_->CreateDatabase("shop2", "shop_user", "x");
  ASSERT_FALSE(dup_role);
  EXPECT_TRUE(dup_role.error().message().starts_with("create role shop_user: "))
      << dup_role.error().message();
  EXPECT_NE(dup_role.error().message().find("already exists"), std::string::npos);

  // Dropping ends open sessions too.
  std::thread session(
      [&] { psql(url(port, "shop_user", "pw-shop", "shop"), "select pg_sleep(20)"); });
  // Dropped only once the session is there to be ended.
  std::string sessions;
  // EXPECT and not ASSERT, because returning from the test here would destroy a thread not yet
  // joined, and that ends the whole program.
  EXPECT_TRUE(test::WaitUntil([&] {
    sessions = psql(adminUrl(),
                    "select count(*) from pg_stat_activity "
                    "where datname = 'shop' and usename = 'shop_user'")
                   .text;
    return sessions == "1\n";
  })) << "the session did not start: "
      << sessions;
  // Called while the session still sleeps; the drop has to end it. The result is asserted only
  // after the join, again so that no early return leaves the thread joinable.
  auto dropped = cluster_->DropDatabase("shop", "shop_user");
  session.join();
  ASSERT_TRUE(dropped) << dropped.error().message();
  Output gone = psql(url(port, "shop_user", "pw-shop", "shop"), "select 1");
  EXPECT_NE(gone.exit_code, 0);
  EXPECT_NE(gone.text.find("failed"), std::string::npos) << gone.text;
  std::string cat = catalogue();
  // Searching for "shop" covers the database, its role and the refused shop2 and shop_user2 at
  // once.
  EXPECT_EQ(cat.find("shop"), std::string::npos) << cat;
  EXPECT_NE(cat.find("blog_user"), std::string::npos) << cat;

  EXPECT_TRUE(cluster_->DropDatabase("shop", "shop_user")) << "second drop";
  EXPECT_TRUE(cluster_->DropDatabase("never_made", "never_made_user"));
  ASSERT_TRUE(cluster_->DropDatabase("blog", "blog_user"));
}

TEST_F(PostgresClusterTest, PasswordsAreTakenLiterallyAndNeverLogged) {
  // The case name becomes part of the database and role names, as in pw_newline and
  // pw_newline_user, so it must keep to the characters allowed in identifiers.
  static const struct {
    const char* name;
    const char* password;
  } kCases[] = {
      {"quote_blank", "it's a 'pass' word"},
      {"backslash", "back\\slash\\' \\\\"},
      {"psql_syntax", ":var :'var' \\q ; -- $$ $a$"},
      {"non_ascii", "p\xc3\xa4ss \"w\xc3\xb6rd\""},
      {"newline", "two\nlines\t"},
  };
  int port = cluster_->port();
  for (const auto& c : kCases) {
    std::string db = std::string("pw_") + c.name;
    std::string role = db + "_user";
    auto made = cluster_->CreateDatabase(db, role, c.password);
    ASSERT_TRUE(made) << c.name << ": " << made.error().message();
    Output ok = psql(url(port, role, c.password, db), "select current_user");
    EXPECT_EQ(ok.exit_code, 0) << c.name << ": " << ok.text;
    EXPECT_EQ(ok.text, role + "\n") << c.name;
    // One extra character must be refused, which shows that the server really checks the password
    // and compares it to its end.
    std::string wrong = std::string(c.password) + "x";
    Output bad = psql(url(port, role, wrong, db), "select 1");
    EXPECT_NE(bad.exit_code, 0) << c.name;
    EXPECT_NE(bad.text.find("password authentication failed"), std::string::npos)
        << c.name << ": " << bad.text;
    // A statement that fails must not copy the password into the log.
    auto dup = cluster_->CreateDatabase(db + "_2", role, c.password);
    EXPECT_FALSE(dup) << c.name;
    if (!dup) {
      // The role exists already, so the statement that fails is the one setting up the login,
      // where an error could quote the password back.
      EXPECT_EQ(dup.error().message().find(c.password), std::string::npos) << c.name;
    }
    std::string log = test::ReadFile(*dir_ + "/server.log");
    EXPECT_EQ(log.find(c.password), std::string::npos) << c.name << " logged:\n" << log;
    // Searching for the raw password is not enough: inside SQL a quote is doubled, so it's would
    // be logged as it''s. Finding these keywords would reveal a logged statement whatever its
    // escaping.
    EXPECT_EQ(log.find("LOGIN PASSWORD"), std::string::npos) << c.name << " logged:\n" << log;
    EXPECT_TRUE(cluster_->DropDatabase(db, role)) << c.name;
  }
}

TEST_F(PostgresClusterTest, RefusesBadNamesAndPasswordsBeforeAnySql) {
  // Each case breaks one rule in one of the two names, and error is a part of the expected
  // message. The "too long" name is six groups of ten characters plus "abcd", 64 bytes, one above
  // the limit.
  static const struct {
    const char* case_name;
    const char* name;
    const char* role;
    const char* error;
  } kCases[] = {
      {"empty name", "", "r",
       "create database: invalid database name \"\": must be 1 to 63 bytes long"},
      {"empty role", "db", "",
       "create database: invalid role name \"\": must be 1 to 63 bytes long"},
      {"too long", "a123456789a123456789a123456789a123456789a123456789a123456789abcd", "r",
       "must be 1 to 63 bytes long"},
      {"upper case", "Shop", "r", "may hold only a-z, 0-9 and _"},
      {"quote", "db", "r\"; drop role postgres; --", "may hold only a-z, 0-9 and _"},
      {"space", "my db", "r", "may hold only a-z, 0-9 and _"},
      {"hyphen", "db", "my-role", "may hold only a-z, 0-9 and _"},
      {"non ascii", "d\xc3\xa9", "r", "may hold only a-z, 0-9 and _"},
      {"digit first", "1db", "r", "must not start with a digit"},
      {"server database", "postgres", "r", "reserved by the server"},
      {"template", "template1", "r", "reserved by the server"},
      {"superuser", "db", "postgres", "reserved by the server"},
      {"pg role", "db", "pg_monitor", "reserved by the server"},
  };
  std::string before = catalogue();
  // Makes sure the snapshot holds real names. If psql failed both times, two equal error texts
  // would satisfy the comparison at the end of the test.
  ASSERT_NE(before.find("postgres"), std::string::npos) << before;
  for (const auto& c : kCases) {
    auto made = cluster_->CreateDatabase(c.name, c.role, "pw");
    ASSERT_FALSE(made) << c.case_name;
    EXPECT_NE(made.error().message().find(c.error), std::string::npos)
        << c.case_name << ": " << made.error().message();
    // Dropping applies the same name rules. Without them a call naming `postgres` could remove
    // something of the server's own.
    auto dropped = cluster_->DropDatabase(c.name, c.role);
    ASSERT_FALSE(dropped) << c.case_name;
    EXPECT_TRUE(dropped.error().message().starts_with("drop database: invalid ")) << c.case_name;
  }
  // 63 bytes is fine; a reserved word works because names are quoted.
  std::string longest(63, 'z');
  ASSERT_TRUE(cluster_->CreateDatabase(longest, "user", "pw"));
  Output ok = psql(url(cluster_->port(), "user", "pw", longest), "select current_database()");
  // Reading the full name back shows that the server did not cut it short.
  EXPECT_EQ(ok.text, longest + "\n");
  ASSERT_TRUE(cluster_->DropDatabase(longest, "user"));

  auto empty = cluster_->CreateDatabase("db", "r", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "create database: empty password");
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and be just "a".
  auto nul = cluster_->CreateDatabase("db", "r", std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "create database: the password holds a NUL byte");
  // Equal snapshots show that the refused calls neither made nor dropped anything, and that the
  // 63-byte database went away again.
  EXPECT_EQ(catalogue(), before);
}

TEST_F(PostgresClusterTest, CallsFromSeveralThreadsAllSucceed) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes only its own element and no lock is needed.
  // The main thread reads them after the joins.
  std::vector<std::string> errors(3);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t, &errors] {
      for (int i = 0; i < 2; ++i) {
        // Names differ by thread and round, such as conc_2_1 with role conc_2_1_r, so any error
        // comes from the calls running side by side and not from a clash of names.
        std::string db = "conc_" + std::to_string(t) + "_" + std::to_string(i);
        auto c = cluster_->CreateDatabase(db, db + "_r", "pw");
        if (!c) errors[t] += c.error().message() + "\n";
        auto d = cluster_->DropDatabase(db, db + "_r");
        if (!d) errors[t] += d.error().message() + "\n";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(catalogue().find("conc_"), std::string::npos);
}

// Stops the suite's cluster and starts it again on the same directory,
// across a clean stop, a lock file naming an unrelated live process and a
// server left running without its emulator. Leaves a cluster running.
TEST_F(PostgresClusterTest, RestartsOnTheSameDirectoryKeepingData) {
  ASSERT_TRUE(cluster_->CreateDatabase("kept", "kept_user", "kept pw"));
  // A role whose database was never made: what a kill between the two
  // steps of a creation leaves.
  Output lost = psql(adminUrl(), "create role lost_user login password 'x'");
  ASSERT_EQ(lost.exit_code, 0) << lost.text;
  // A creation killed before its role could log in: the role alone, and the
  // role with its database.
  for (const char* sql : {"create role bare_user nologin", "create role half_user nologin",
                          "create database half owner half_user"}) {
    // One psql run per statement, because several statements in one -c share a transaction and
    // CREATE DATABASE refuses to run inside one.
    Output half = psql(adminUrl(), sql);
    ASSERT_EQ(half.exit_code, 0) << sql << ": " << half.text;
  }
  int old_port = cluster_->port();
  pid_t postmaster = postmasterPid(*dir_);
  ASSERT_GT(postmaster, 0);
  // Listed while the server lives: once it has ended, its former children can no longer be found
  // through their parent.
  std::vector<pid_t> workers = childrenOf(postmaster);
  EXPECT_FALSE(workers.empty());

  delete cluster_;
  cluster_ = nullptr;
  // Checked without any waiting, since the destructor promises to return only after the server has
  // stopped.
  EXPECT_FALSE(somethingListens(old_port));
  EXPECT_FALSE(runningProcess(postmaster));
  for (pid_t w : workers) EXPECT_FALSE(runningProcess(w)) << "worker " << w;
  EXPECT_EQ(processesNaming(*dir_), std::vector<pid_t>());
  EXPECT_FALSE(fs::exists(*dir_ + "/data/postmaster.pid"));

  // A lock file naming a live process that is no server of this cluster.
  pid_t sleeper = 0;
  {
    std::string sleep_bin = "/bin/sleep";
    char* argv[] = {sleep_bin.data(), const_cast<char*>("60"), nullptr};
    ASSERT_EQ(posix_spawn(&sleeper, argv[0], nullptr, nullptr, argv, environ), 0);
  }
  {
    // The file gives the sleeper's process id and this cluster's data directory, as a real lock
    // would. The inner scope closes the stream, so the text is on disk before Start() looks at it.
    std::ofstream lock(*dir_ + "/data/postmaster.pid");
    lock << sleeper << "\n" << *dir_ << "/data\n";
  }
  auto second = PostgresCluster::Start(*dir_);
  // The sleeper is ended and reaped before the assertion, so that a failed start leaves no process
  // behind.
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
  ASSERT_TRUE(second) << second.error().message();
  cluster_ = second->release();
  Output kept =
      psql(url(cluster_->port(), "kept_user", "kept pw", "kept"), "select current_database()");
  EXPECT_EQ(kept.exit_code, 0) << kept.text;
  EXPECT_EQ(kept.text, "kept\n");
  std::string cat = catalogue();
  // "half" matches both the database and half_user. The checks after the loop guard the other
  // side: clearing out unfinished roles must spare kept_user and the server's own pg_ roles.
  for (const char* gone : {"lost_user", "bare_user", "half"}) {
    EXPECT_EQ(cat.find(gone), std::string::npos) << gone << " in " << cat;
  }
  EXPECT_NE(cat.find("kept_user"), std::string::npos) << cat;
  EXPECT_NE(cat.find("pg_monitor"), std::string::npos) << cat;
  delete cluster_;
  cluster_ = nullptr;

  // A server on this directory that nobody stops (its emulator was killed
  // before it could): run one by hand, as the cluster's owner.
  std::string free_port;
  {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the kernel picks a free port, and getsockname tells which. The
    // socket is closed so that the server can bind the port itself.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    free_port = std::to_string(ntohs(addr.sin_port));
    close(s);
  }
  std::string bin = newestBinDir() + "/postgres";
  std::string data = *dir_ + "/data";
  pid_t orphan = fork();
  ASSERT_GE(orphan, 0);
  if (orphan == 0) {
    if (geteuid() == 0) {
      struct passwd* pw = getpwnam("postgres");
      // Groups go first and the user id last: after setuid the process would no longer have the
      // right to change its groups. PostgreSQL refuses to run as root, so failing here ends the
      // child.
      if (pw == nullptr || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 ||
          setuid(pw->pw_uid) != 0) {
        // _exit skips the exit handlers and stream flushing that the forked child inherited from
        // the test program.
        _exit(126);
      }
    }
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execl(bin.c_str(), bin.c_str(), "-D", data.c_str(), "-p", free_port.c_str(), "-c",
          "listen_addresses=127.0.0.1", "-c",
          "unix_socket_directories=", static_cast<char*>(nullptr));
    _exit(127);
  }
  bool up = false;
  // Allows up to 300 waits of 100 ms, about 30 seconds, for the server to listen.
  for (int i = 0; i < 300 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    up = somethingListens(std::stoi(free_port));
  }
  ASSERT_TRUE(up) << "hand-started server did not come up";
  auto third = PostgresCluster::Start(*dir_);
  int status = 0;
  // The left-over server is this test's own child, so once stopped it stays a zombie until reaped
  // here. With WNOHANG the call returns its id if it has ended and 0 if it still runs, without
  // blocking.
  pid_t reaped = waitpid(orphan, &status, WNOHANG);
  // Cleans up a server that Start() did not stop before any assertion can leave the test.
  if (reaped != orphan) {
    kill(orphan, SIGKILL);
    waitpid(orphan, &status, 0);
  }
  ASSERT_TRUE(third) << third.error().message();
  cluster_ = third->release();
  EXPECT_EQ(reaped, orphan) << "the left-over server still runs";
  EXPECT_FALSE(somethingListens(std::stoi(free_port)));
  kept = psql(url(cluster_->port(), "kept_user", "kept pw", "kept"), "select current_database()");
  EXPECT_EQ(kept.text, "kept\n");
  ASSERT_TRUE(cluster_->DropDatabase("kept", "kept_user"));
}

// An emulator killed outright takes its server with it.
TEST_F(PostgresClusterTest, ServerStopsWhenItsEmulatorIsKilled) {
  // The suite's server must be gone first, because the child below starts its own on the same
  // directory.
  delete cluster_;
  cluster_ = nullptr;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t emulator = fork();
  ASSERT_GE(emulator, 0);
  if (emulator == 0) {
    close(fds[0]);
    auto c = PostgresCluster::Start(*dir_);
    // Port 0 tells the parent that the start failed.
    std::string port = c ? std::to_string((*c)->port()) : "0";
    (void)!write(fds[1], port.data(), port.size());
    close(fds[1]);
    // Keeps the child, and with it the thread that called Start(), alive until it is killed. c is
    // still in scope, so its destructor has not stopped the server.
    pause();
    _exit(0);
  }
  // With the parent's copy closed, read can report the end of the pipe if the child dies before
  // writing anything.
  close(fds[1]);
  // Zero-filled and read one byte short, so the text always ends in a NUL for atoi.
  char buf[16] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int port = n > 0 ? std::atoi(buf) : 0;
  // Read before the kill, because a server that stops removes this file.
  pid_t postmaster = postmasterPid(*dir_);
  // SIGKILL gives the child no chance to run a destructor, so the server can stop only through the
  // parent-death signal.
  kill(emulator, SIGKILL);
  waitpid(emulator, nullptr, 0);
  ASSERT_GT(port, 0) << "the child could not start the cluster";
  bool stopped = false;
  for (int i = 0; i < 150 && !stopped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Both are required, since a server can close its port some time before its process ends. The
    // loop allows about 15 seconds.
    stopped = !somethingListens(port) && !runningProcess(postmaster);
  }
  EXPECT_TRUE(stopped) << "postmaster " << postmaster << " outlived its emulator";

  // Restores a running cluster for the tests that follow and for the teardown.
  auto again = PostgresCluster::Start(*dir_);
  ASSERT_TRUE(again) << again.error().message();
  cluster_ = again->release();
}

TEST(PostgresClusterStartTest, NamesTheDirectoryTheServerUserCannotPass) {
  if (!PostgresCluster::Available()) GTEST_SKIP() << "PostgreSQL server programs not installed";
  if (geteuid() != 0) GTEST_SKIP() << "only root hands the cluster to another user";
  // In /tmp, as makeTempDir: the message must name this directory, not an
  // ancestor the server's user cannot pass either.
  char tmpl[] = "/tmp/skyvane-pg-closed-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);  // mode 0700, owned by root
  std::string closed = tmpl;
  auto c = PostgresCluster::Start(closed + "/data/postgres");
  ASSERT_FALSE(c);
  // The whole message is compared, so it must give the path asked for and the one directory that
  // blocks it, along with the advice.
  EXPECT_EQ(c.error().message(), "start postgres: the `postgres` user cannot reach " + closed +
                                     "/data/postgres: it may not search " + closed +
                                     " (make it searchable for "
                                     "others, e.g. chmod o+x " +
                                     closed + ", or choose a data directory elsewhere)");
  struct stat sb;
  ASSERT_EQ(stat(closed.c_str(), &sb), 0);
  // The mask covers the special bits as well as the permissions: Start() may only report the
  // directory, not open it up.
  EXPECT_EQ(sb.st_mode & 07777, 0700u) << "the ancestor's mode was changed";
  std::error_code ec;
  fs::remove_all(closed, ec);
}

// kill -9 while the cluster is first made, at several moments of initdb:
// the next start removes the half-made cluster, whatever the killed start
// left running, and makes a working one.
TEST(PostgresClusterStartTest, KilledFirstCreationIsRedoneAtTheNextStart) {
  if (!PostgresCluster::Available()) GTEST_SKIP() << "PostgreSQL server programs not installed";
  for (int delay_ms : {0, 300, 1000}) {
    SCOPED_TRACE("killed " + std::to_string(delay_ms) + " ms into initdb");
    std::string root = makeTempDir();
    ASSERT_FALSE(root.empty());
    std::string dir = root + "/emulator-data/postgres";
    pid_t emulator = fork();
    ASSERT_GE(emulator, 0);
    if (emulator == 0) {
      auto c = PostgresCluster::Start(dir);
      if (!c) _exit(1);
      pause();
      _exit(0);
    }
    // The entry's presence marks a creation under way. With the error_code, a directory not made
    // yet gives an empty listing and thus false, not an exception.
    auto half_made = [&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().filename().string().starts_with("data.new")) return true;
      }
      return false;
    };
    // The delay counts from the moment the entry appears, not from the fork, so 0 means a kill
    // right at the start of initdb.
    bool began = test::WaitUntil(half_made, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // The child is killed and reaped before began is asserted, so a failure leaves no emulator
    // paused in the background.
    kill(emulator, SIGKILL);
    waitpid(emulator, nullptr, 0);
    ASSERT_TRUE(began) << "initdb never began";

    auto again = PostgresCluster::Start(dir);
    ASSERT_TRUE(again) << again.error().message();
    // What the killed start made goes, with the initdb it ran.
    EXPECT_TRUE(test::WaitUntil([&] { return !half_made(); }));
    ASSERT_TRUE((*again)->CreateDatabase("shop", "shop_user", "pw-shop"));
    Output who = psql(url((*again)->port(), "shop_user", "pw-shop", "shop"), "select current_user");
    EXPECT_EQ(who.text, "shop_user\n");
    // Stops the server first; otherwise it would still be using the files removed next.
    again->reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
}

}  // namespace
}  // namespace skyvane::emulator
