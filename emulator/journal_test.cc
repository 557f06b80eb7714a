#include "journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "state.h"
#include "test_util.h"

namespace skyvane::emulator {
namespace {

using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

std::size_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// A state of every kind of record, `apps` apps large.
State Sample(int apps) {
  State s;
  Account& a = s.accounts["dev@example.com"];
  a.email = "dev@example.com";
  a.salt = "00ff";
  a.iterations = 3;
  a.key_hashes = {"k1", "k2"};
  for (int i = 0; i < apps; ++i) {
    std::string id = "app-" + std::to_string(i);
    App& app = s.apps[id];
    app.owner = a.email;
    app.env_var_names = {"A", "B"};
    StoredObject& o = s.objects["apps/" + id + "/sources/x.zip"];
    o.app = id;
    o.file = std::to_string(i) + ".zip";
    o.uploaded = true;
    o.seq = s.next_seq++;
    s.deployments.push_back({id, "frontend", "http://h/sites/" + id + "/", "2026-01-01T00:00:00Z"});
  }
  Task& t = s.tasks["t1"];
  t.id = "t1";
  t.app = "app-0";
  t.status = "pending";
  s.databases["app-0"] = {"app_1", "app_1_owner", "pw \"q\"", "127.0.0.1", 5432, true};
  return s;
}

// The state's text, deployments grouped by app: the journal keeps their
// order within an app only.
std::string Canonical(State s) {
  std::stable_sort(s.deployments.begin(), s.deployments.end(),
                   [](const Deployment& a, const Deployment& b) { return a.app < b.app; });
  return EncodeState(s, 0);
}

// Stages the change and waits for it, as a handler does.
void Commit(StateStore& store, const State& state) {
  ASSERT_TRUE(store.WaitDurable(store.Stage(state)));
}

// A change costs the disk what it changes, not the size of the state; what
// was acknowledged is what the files hold, and a start folds the journal
// into state.json.
TEST(StateStoreTest, ChangesAppendWhatChangedAndReadBackWhole) {
  ScratchDir tmp;
  State state;
  auto store = StateStore::Open(tmp.path(), &state);
  ASSERT_TRUE(store) << store.error().message();
  state = Sample(2000);
  Commit(**store, state);
  const std::size_t snapshot = EncodeState(state, 0).size();
  ASSERT_GT(snapshot, 300000u);

  struct Step {
    const char* name;
    void (*change)(State&);
  } kSteps[] = {
      {"task runs", [](State& s) { s.tasks["t1"].status = "running"; }},
      {"task ends",
       [](State& s) {
         s.tasks["t1"].status = "success";
         s.tasks["t1"].result = "done <&>";
       }},
      {"key used", [](State& s) { s.accounts["dev@example.com"].key_hashes.push_back("k3"); }},
      {"upload slot",
       [](State& s) {
         s.objects["apps/app-7/sources/y.zip"] = {"app-7", "y.zip", 99, false, s.next_seq++};
       }},
      {"deployment",
       [](State& s) {
         s.deployments.push_back({"app-3", "backend", "d", "t"});
       }},
      {"app deleted",
       [](State& s) {
         s.apps.erase("app-5");
         s.objects.erase("apps/app-5/sources/x.zip");
         std::erase_if(s.deployments, [](const Deployment& d) { return d.app == "app-5"; });
       }},
      {"database", [](State& s) { s.databases["app-9"] = {"n", "u", "p", "h", 1, false}; }},
  };
  const std::string journal = tmp / "state.journal";
  const std::size_t json_before = FileSize(tmp / "state.json");
  for (const Step& step : kSteps) {
    std::size_t before = FileSize(journal);
    step.change(state);
    Commit(**store, state);
    std::size_t grown = FileSize(journal) - before;
    EXPECT_GT(grown, 0u) << step.name;
    EXPECT_LT(grown, 1000u) << step.name << " (state: " << snapshot << " bytes)";
    auto read = ReadStateFiles(tmp.path());
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE(Canonical(*read) == Canonical(state)) << step.name;
  }
  EXPECT_EQ(FileSize(tmp / "state.json"), json_before) << "state.json was rewritten";
  // Nothing changed, nothing written.
  std::size_t before = FileSize(journal);
  Commit(**store, state);
  EXPECT_EQ(FileSize(journal), before);

  store->reset();
  State reopened;
  store = StateStore::Open(tmp.path(), &reopened);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(Canonical(reopened) == Canonical(state));
  EXPECT_LT(FileSize(journal), 100u) << "the start compacts";
  EXPECT_EQ(reopened.tasks.at("t1").id, "t1");
  EXPECT_EQ(reopened.accounts.at("dev@example.com").email, "dev@example.com");
}

// kill -9 in the middle of an append leaves a torn record: it is ignored,
// and so is anything after it, while every change waited for is kept.
TEST(StateStoreTest, TornTailIsIgnoredAndEverythingAcknowledgedKept) {
  const std::string journal_name = "state.journal";
  for (const char* tail : {"half a frame", "bad checksum", "huge length", "three bytes"}) {
    SCOPED_TRACE(tail);
    ScratchDir tmp;
    State state;
    auto store = StateStore::Open(tmp.path(), &state);
    ASSERT_TRUE(store);
    state = Sample(3);
    Commit(**store, state);
    state.tasks["t1"].status = "success";
    Commit(**store, state);
    const std::string acknowledged = Canonical(state);
    const std::string path = tmp / journal_name;
    const std::size_t good = FileSize(path);
    // One more change written but never synced nor acknowledged: its
    // record, cut or damaged.
    std::string whole = ReadFile(path);
    state.apps.erase("app-1");
    Commit(**store, state);
    std::string record = ReadFile(path).substr(good);
    ASSERT_GT(record.size(), 16u);
    std::string t = tail;
    if (t == "half a frame") record.resize(record.size() / 2);
    if (t == "bad checksum") record[5] ^= 1;
    if (t == "huge length") record[3] = '\x7f';
    if (t == "three bytes") record.resize(3);
    WriteFile(path, whole + record + (t == "bad checksum" ? record : ""));

    store->reset();
    auto read = ReadStateFiles(tmp.path());
    ASSERT_TRUE(read);
    EXPECT_TRUE(Canonical(*read) == acknowledged);
    State reopened;
    store = StateStore::Open(tmp.path(), &reopened);
    ASSERT_TRUE(store);
    EXPECT_TRUE(Canonical(reopened) == acknowledged);
    // Appends go on after the start: the torn tail does not hide them.
    reopened.apps.erase("app-2");
    Commit(**store, reopened);
    store->reset();
    auto again = ReadStateFiles(tmp.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->apps.count("app-2"), 0u);
    EXPECT_EQ(again->apps.count("app-1"), 1u);
  }
}

// A journal already folded into state.json (a kill between writing
// state.json and starting the new journal) is never replayed over it.
TEST(StateStoreTest, JournalOfAnEarlierGenerationIsNotReplayed) {
  ScratchDir tmp;
  State state;
  auto store = StateStore::Open(tmp.path(), &state);
  ASSERT_TRUE(store);
  state = Sample(2);
  state.tasks["t1"].status = "pending";
  Commit(**store, state);
  std::string old_journal = ReadFile(tmp / "state.journal");
  state.tasks["t1"].status = "success";
  Commit(**store, state);
  ASSERT_TRUE((*store)->Compact());
  store->reset();
  WriteFile(tmp / "state.journal", old_journal);
  auto read = ReadStateFiles(tmp.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->tasks.at("t1").status, "success");
}

// The journal is folded into state.json once it outgrows both the floor and
// state.json; the files stay small under endless changes.
TEST(StateStoreTest, CompactsWhenTheJournalGrows) {
  ScratchDir tmp;
  State state;
  auto store = StateStore::Open(tmp.path(), &state, 4096);
  ASSERT_TRUE(store);
  state = Sample(5);
  std::size_t most = 0;
  for (int i = 0; i < 150; ++i) {
    state.tasks["t1"].result = "round " + std::to_string(i);
    Commit(**store, state);
    most = std::max(most, FileSize(tmp / "state.journal"));
  }
  std::size_t snapshot = FileSize(tmp / "state.json");
  EXPECT_LE(most, std::max<std::size_t>(4096, snapshot) + 1000);
  auto read = ReadStateFiles(tmp.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->tasks.at("t1").result, "round 149");
}

// Commits from many threads: each waits for its own change only, and the
// files end up holding them all.
TEST(StateStoreTest, ConcurrentCommitsAllReachTheDisk) {
  ScratchDir tmp;
  State state;
  auto store = StateStore::Open(tmp.path(), &state);
  ASSERT_TRUE(store);
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::uint64_t ticket;
        {
          std::lock_guard lock(mu);
          state.apps["a" + std::to_string(t) + "-" + std::to_string(i)].owner = "o";
          ticket = (*store)->Stage(state);
        }
        EXPECT_TRUE((*store)->WaitDurable(ticket));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  auto read = ReadStateFiles(tmp.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->apps.size(), 320u);
}

// A state file of the earlier format reads as before.
TEST(StateStoreTest, ReadsStateFilesWrittenBefore) {
  ScratchDir tmp;
  WriteFile(tmp / "state.json",
            R"({"accounts":{"a@b.c":{"iterations":100000,"key_hashes":["h1"],)"
            R"("password_hash":"ph","salt":"s"}},"apps":{"web":{"env_var_names":[],)"
            R"("has_backend":false,"image":"","owner":"a@b.c","port":0,"site":"web-1/dist"}},)"
            R"("databases":{},"deployments":[{"app":"web","created_at":"t",)"
            R"("deploy_type":"frontend","domain":"d"}],"next_seq":7,"objects":{},)"
            R"("tasks":{"t9":{"app":"web","status":"success","created_seq":3}},"version":1})");
  State state;
  auto store = StateStore::Open(tmp.path(), &state);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(state.accounts.at("a@b.c").email, "a@b.c");
  EXPECT_EQ(state.accounts.at("a@b.c").key_hashes, std::vector<std::string>{"h1"});
  EXPECT_EQ(state.apps.at("web").site, "web-1/dist");
  EXPECT_EQ(state.tasks.at("t9").id, "t9");
  EXPECT_EQ(state.tasks.at("t9").created_seq, 3);
  EXPECT_EQ(state.deployments.size(), 1u);
  EXPECT_EQ(state.next_seq, 7);

  for (const char* bad : {"[]", "null", "{\"apps\":[]}", "{"}) {
    WriteFile(tmp / "state.json", bad);
    EXPECT_FALSE(ReadStateFiles(tmp.path())) << bad;
  }
}

}  // namespace
}  // namespace skyvane::emulator
