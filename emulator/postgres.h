// A real local PostgreSQL cluster for the emulator's app databases, run from
// Debian's server binaries inside the emulator's data directory.
//
// The cluster listens on 127.0.0.1 only, on a port chosen when it starts,
// and accepts password logins only (scram-sha-256). PostgreSQL refuses to
// run as root: when the emulator runs as root, the cluster's files belong to
// the unprivileged `postgres` user and every server program runs as that
// user. The server is a child of the emulator and stops with it.
//
// Layout of the cluster directory: `data/` (the server's data directory),
// `superuser.password` (the random password of the cluster's superuser,
// mode 0600, owned by the cluster's owner) and `server.log` (the server's
// output since it last started). The superuser logs in over TCP like the
// apps do; the server opens no Unix-domain socket, so the length of the
// directory's path does not matter.
//
// REQUIRES when running as root: the `postgres` user can search (x) every
// ancestor of the cluster directory. Start() checks this and names the
// first directory that blocks it; it never changes the modes of directories
// it did not create.
#ifndef SKYVANE_EMULATOR_POSTGRES_H_
#define SKYVANE_EMULATOR_POSTGRES_H_

#include <memory>
#include <string>

#include "base/error.h"

namespace skyvane::emulator {

class PostgresCluster {
 public:
  // Whether Debian's server binaries (initdb, postgres) and psql are
  // installed, and, when running as root, whether the `postgres` user exists.
  static bool Available();

  // Initialises a cluster in `dir` on first use (the directory is created;
  // an existing cluster there is reused, data kept) and starts the server.
  // Returns once the server accepts connections. A server left running on
  // `dir` by an emulator that was killed is stopped first; a stale lock
  // file is no obstacle. The server stops when the thread that called
  // Start() ends (Linux's parent-death signal), so call it from a thread
  // that outlives the cluster, such as the main thread.
  static base::Result<std::unique_ptr<PostgresCluster>> Start(const std::string& dir);

  // Stops the server (fast shutdown) and waits for it.
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  const std::string& host() const;  // "127.0.0.1"
  int port() const;

  // Creates a role that may log in with `password` and a database it owns.
  // `name` and `role` are identifiers made of [a-z0-9_], 1 to 63 bytes, not
  // starting with a digit; the server's own names (the `postgres` and
  // template databases, the superuser, `pg_` roles) and an empty password or
  // one holding a NUL byte are refused before any SQL runs. Fails when the
  // role or the database exists already. Safe to call from any thread.
  base::Result<void> CreateDatabase(const std::string& name, const std::string& role,
                                    const std::string& password);

  // Drops the database (ending its sessions) and the role; either being
  // absent already is no error. Safe to call from any thread.
  base::Result<void> DropDatabase(const std::string& name, const std::string& role);

 private:
  struct State;
  explicit PostgresCluster(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_POSTGRES_H_
