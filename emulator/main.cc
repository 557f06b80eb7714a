// skyvane-emulator: a local stand-in for the platform, for trying the
// client and for tests. See emulator.h for the pieces.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator.h"
#include "options.h"
#include "postgres.h"

namespace {

using skyvane::base::Result;
using skyvane::emulator::DatabaseHost;
using skyvane::emulator::PostgresCluster;

// App databases in the local PostgreSQL cluster.
class ClusterDatabases : public DatabaseHost {
 public:
  // Takes over the cluster, so its lifetime becomes that of this object.
  explicit ClusterDatabases(std::unique_ptr<PostgresCluster> cluster)
      : cluster_(std::move(cluster)) {}
  std::string host() const override { return cluster_->host(); }
  int port() const override { return cluster_->port(); }
  Result<void> Create(const std::string& name, const std::string& role,
                      const std::string& password) override {
    return cluster_->CreateDatabase(name, role, password);
  }
  Result<void> Drop(const std::string& name, const std::string& role) override {
    return cluster_->DropDatabase(name, role);
  }

 private:
  std::unique_ptr<PostgresCluster> cluster_;
};

}  // namespace

int main(int argc, char** argv) {
  namespace emu = skyvane::emulator;
  std::vector<std::string> args(argv + 1, argv + argc);
  // The name is copied into a std::string because getenv needs a terminating NUL, which a
  // string_view doesn't promise. An unset variable gives nullopt; one set to nothing gives an
  // empty string, which ParseOptions skips.
  auto options = emu::ParseOptions(args, [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return v;
  });
  if (!options) {
    std::fprintf(stderr, "skyvane-emulator: %s\n%s\n", options.error().message().c_str(),
                 emu::Usage().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(emu::Help().c_str(), stdout);
    // stdout may be buffered, so a failed write can surface only at the flush; its result decides
    // the exit status.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  // Signals are taken by sigwait below; every thread started from here on
  // inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before anything is started: a SIGTERM that arrives during startup stays pending until
  // sigwait takes it, instead of ending the process halfway.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection whose peer has gone then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // With --no-postgres the check for an installation is skipped altogether.
  bool use_postgres = !options->no_postgres && PostgresCluster::Available();
  // The second argument is true only for root with a cluster to run; PostgreSQL's server refuses
  // to run as root.
  if (auto ok = emu::PrepareDataDir(options->data_dir, use_postgres && geteuid() == 0); !ok) {
    std::fprintf(stderr, "skyvane-emulator: %s\n", ok.error().message().c_str());
    return 1;
  }
  // Stays null when no cluster runs, and Create is then handed a null pointer.
  std::unique_ptr<DatabaseHost> databases;
  if (use_postgres) {
    auto cluster = PostgresCluster::Start(options->data_dir + "/postgres");
    if (!cluster) {
      std::fprintf(stderr, "skyvane-emulator: PostgreSQL: %s\n", cluster.error().message().c_str());
      return 1;
    }
    databases = std::make_unique<ClusterDatabases>(std::move(*cluster));
  } else if (!options->no_postgres) {
    std::fputs(
        "skyvane-emulator: PostgreSQL is not installed; database calls return plausible "
        "data that connects nowhere\n",
        stderr);
  }

  // The emulator gets a plain pointer; ownership stays here, so `databases` has to outlive it.
  auto emulator = emu::Emulator::Create(*options, databases.get());
  if (!emulator) {
    std::fprintf(stderr, "skyvane-emulator: %s\n", emulator.error().message().c_str());
    return 1;
  }
  if (!options->faults.empty()) {
    std::fprintf(stderr, "skyvane-emulator: injecting faults; --fault-seed %llu repeats them\n",
                 static_cast<unsigned long long>((*emulator)->fault_seed()));
  }
  (*emulator)->Start();
  std::printf("%s\n", (*emulator)->endpoint().c_str());
  // Into a pipe stdout is usually block-buffered, so without the flush a script waiting for the
  // endpoint line could hang.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::fprintf(stderr, "skyvane-emulator: stopping\n");
  // The result is kept until both objects are gone, so a failed stop still tears down the emulator
  // and then the databases it points to.
  auto stopped = (*emulator)->Stop();
  emulator->reset();
  databases.reset();
  if (!stopped) {
    std::fprintf(stderr, "skyvane-emulator: %s\n", stopped.error().message().c_str());
    return 1;
  }
  return 0;
}
