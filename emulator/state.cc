#include "state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "crypto.h"

namespace skyvane::emulator {

namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;

namespace {

json::Array Texts(const std::vector<std::string>& texts) {
  json::Array out;
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

// Member access on a decoded object; absent members read as empty.
class Obj {
 public:
  explicit Obj(json::Value v) {
    for (const json::Member& m : v.Members()) members_.emplace(m.name.String(), m.value);
  }
  std::string Text(const std::string& name) const {
    auto it = members_.find(name);
    return it == members_.end() ? std::string() : it->second.String();
  }
  std::int64_t Int(const std::string& name) const {
    auto it = members_.find(name);
    return it == members_.end() ? 0 : it->second.Int().value_or(0);
  }
  bool Bool(const std::string& name) const {
    auto it = members_.find(name);
    return it != members_.end() && it->second.Bool();
  }
  std::vector<json::Value> List(const std::string& name) const {
    auto it = members_.find(name);
    return it == members_.end() ? std::vector<json::Value>() : it->second.Elements();
  }
  std::vector<json::Member> Map(const std::string& name) const {
    auto it = members_.find(name);
    return it == members_.end() ? std::vector<json::Member>() : it->second.Members();
  }
  std::vector<std::string> TextList(const std::string& name) const {
    std::vector<std::string> out;
    for (const json::Value& v : List(name)) out.push_back(v.String());
    return out;
  }

 private:
  std::map<std::string, json::Value> members_;
};

}  // namespace

std::string EncodeState(const State& s) {
  json::Object accounts;
  for (const auto& [email, a] : s.accounts) {
    accounts.emplace(email, json::Object{{"salt", a.salt},
                                         {"password_hash", a.password_hash},
                                         {"iterations", a.iterations},
                                         {"key_hashes", Texts(a.key_hashes)}});
  }
  json::Object apps;
  for (const auto& [id, a] : s.apps) {
    json::Object app{{"owner", a.owner},
                     {"site", a.site},
                     {"image", a.image},
                     {"port", a.port},
                     {"env_var_names", Texts(a.env_var_names)},
                     {"has_backend", a.has_backend}};
    if (a.deleting) app.emplace("deleting", true);
    apps.emplace(id, std::move(app));
  }
  json::Object objects;
  for (const auto& [key, o] : s.objects) {
    objects.emplace(key, json::Object{{"app", o.app},
                                      {"file", o.file},
                                      {"expiry", o.expiry},
                                      {"uploaded", o.uploaded},
                                      {"seq", o.seq}});
  }
  json::Object tasks;
  for (const auto& [id, t] : s.tasks) {
    tasks.emplace(id, json::Object{{"owner", t.owner},
                                   {"app", t.app},
                                   {"task_type", t.task_type},
                                   {"status", t.status},
                                   {"error_message", t.error_message},
                                   {"started_at", t.started_at},
                                   {"finished_at", t.finished_at},
                                   {"result", t.result},
                                   {"created_seq", t.created_seq},
                                   {"object_key", t.object_key},
                                   {"tag", t.tag},
                                   {"build_cmd", t.build_cmd},
                                   {"output_dir", t.output_dir},
                                   {"image", t.image},
                                   {"port", t.port},
                                   {"env_var_names", Texts(t.env_var_names)}});
  }
  json::Array deployments;
  for (const Deployment& d : s.deployments) {
    deployments.emplace_back(json::Object{{"app", d.app},
                                          {"deploy_type", d.deploy_type},
                                          {"domain", d.domain},
                                          {"created_at", d.created_at}});
  }
  json::Object databases;
  for (const auto& [app, d] : s.databases) {
    databases.emplace(app, json::Object{{"db_name", d.db_name},
                                        {"db_user", d.db_user},
                                        {"db_password", d.db_password},
                                        {"host", d.host},
                                        {"port", d.port},
                                        {"real", d.real}});
  }
  json::Object root{{"version", 1},
                    {"accounts", std::move(accounts)},
                    {"apps", std::move(apps)},
                    {"objects", std::move(objects)},
                    {"tasks", std::move(tasks)},
                    {"deployments", std::move(deployments)},
                    {"databases", std::move(databases)},
                    {"next_seq", s.next_seq}};
  return json::Write(root);
}

Result<State> DecodeState(std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc) return Fail(std::move(doc.error()));
  if (doc->root().kind() != json::Kind::kObject) return Fail("state is not a JSON object");
  Obj root(doc->root());
  State s;
  s.next_seq = std::max<std::int64_t>(1, root.Int("next_seq"));
  for (const json::Member& m : root.Map("accounts")) {
    Obj o(m.value);
    Account a;
    a.email = m.name.String();
    a.salt = o.Text("salt");
    a.password_hash = o.Text("password_hash");
    a.iterations = o.Int("iterations");
    a.key_hashes = o.TextList("key_hashes");
    s.accounts.emplace(a.email, std::move(a));
  }
  for (const json::Member& m : root.Map("apps")) {
    Obj o(m.value);
    App a;
    a.owner = o.Text("owner");
    a.site = o.Text("site");
    a.image = o.Text("image");
    a.port = o.Int("port");
    a.env_var_names = o.TextList("env_var_names");
    a.has_backend = o.Bool("has_backend");
    a.deleting = o.Bool("deleting");
    s.apps.emplace(m.name.String(), std::move(a));
  }
  for (const json::Member& m : root.Map("objects")) {
    Obj o(m.value);
    StoredObject so;
    so.app = o.Text("app");
    so.file = o.Text("file");
    so.expiry = o.Int("expiry");
    so.uploaded = o.Bool("uploaded");
    so.seq = o.Int("seq");
    s.objects.emplace(m.name.String(), std::move(so));
  }
  for (const json::Member& m : root.Map("tasks")) {
    Obj o(m.value);
    Task t;
    t.id = m.name.String();
    t.owner = o.Text("owner");
    t.app = o.Text("app");
    t.task_type = o.Text("task_type");
    t.status = o.Text("status");
    t.error_message = o.Text("error_message");
    t.started_at = o.Text("started_at");
    t.finished_at = o.Text("finished_at");
    t.result = o.Text("result");
    t.created_seq = o.Int("created_seq");
    t.object_key = o.Text("object_key");
    t.tag = o.Text("tag");
    t.build_cmd = o.Text("build_cmd");
    t.output_dir = o.Text("output_dir");
    t.image = o.Text("image");
    t.port = o.Int("port");
    t.env_var_names = o.TextList("env_var_names");
    s.tasks.emplace(t.id, std::move(t));
  }
  for (const json::Value& v : root.List("deployments")) {
    Obj o(v);
    Deployment d;
    d.app = o.Text("app");
    d.deploy_type = o.Text("deploy_type");
    d.domain = o.Text("domain");
    d.created_at = o.Text("created_at");
    s.deployments.push_back(std::move(d));
  }
  for (const json::Member& m : root.Map("databases")) {
    Obj o(m.value);
    Database d;
    d.db_name = o.Text("db_name");
    d.db_user = o.Text("db_user");
    d.db_password = o.Text("db_password");
    d.host = o.Text("host");
    d.port = o.Int("port");
    d.real = o.Bool("real");
    s.databases.emplace(m.name.String(), std::move(d));
  }
  return s;
}

std::vector<std::string> PruneState(State& s, const PruneLimits& limits, std::int64_t now,
                                    const std::set<std::string>& busy_objects) {
  auto keep = static_cast<std::size_t>(std::max<std::int64_t>(limits.keep_per_app, 1));
  // Per app, (order, id) of what may go; all but the last `keep` do.
  using Ranked = std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>>;
  auto drop_oldest = [keep](Ranked& ranked, auto erase) {
    for (auto& [app, list] : ranked) {
      if (list.size() <= keep) continue;
      std::sort(list.begin(), list.end());
      for (std::size_t i = 0; i + keep < list.size(); ++i) erase(list[i].second);
    }
  };

  std::set<std::string> needed = busy_objects;
  Ranked finished;
  for (const auto& [id, t] : s.tasks) {
    if (t.status == "success" || t.status == "failed") {
      finished[t.app].emplace_back(t.created_seq, id);
    } else if (!t.object_key.empty()) {
      needed.insert(t.object_key);
    }
  }
  drop_oldest(finished, [&](const std::string& id) { s.tasks.erase(id); });

  std::vector<std::string> files;
  Ranked uploads;
  for (auto it = s.objects.begin(); it != s.objects.end();) {
    const StoredObject& o = it->second;
    if (needed.count(it->first) != 0) {
      ++it;
    } else if (!o.uploaded && o.expiry < now) {
      it = s.objects.erase(it);  // its URL is refused already; no file was made
    } else {
      if (o.uploaded) uploads[o.app].emplace_back(o.seq, it->first);
      ++it;
    }
  }
  drop_oldest(uploads, [&](const std::string& key) {
    files.push_back(s.objects[key].file);
    s.objects.erase(key);
  });

  std::map<std::string, std::size_t> seen;
  std::vector<Deployment> kept;
  for (auto d = s.deployments.rbegin(); d != s.deployments.rend(); ++d) {
    if (++seen[d->app] <= keep) kept.push_back(std::move(*d));
  }
  s.deployments.assign(std::make_move_iterator(kept.rbegin()),
                       std::make_move_iterator(kept.rend()));

  auto max_keys = static_cast<std::size_t>(std::max<std::int64_t>(limits.max_keys, 1));
  for (auto& [email, a] : s.accounts) {
    // Keys are in the order of their last use, oldest first.
    std::size_t issued = a.key_hashes.size() -
                         static_cast<std::size_t>(std::count(a.key_hashes.begin(),
                                                             a.key_hashes.end(),
                                                             limits.fixed_key_hash));
    for (auto k = a.key_hashes.begin(); issued > max_keys && k != a.key_hashes.end();) {
      if (*k == limits.fixed_key_hash) {
        ++k;
      } else {
        k = a.key_hashes.erase(k);
        --issued;
      }
    }
  }
  return files;
}

Result<State> LoadState(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return State{};
    return Fail(base::SysError("stat", path, errno));
  }
  auto text = base::ReadWholeFile(path);
  if (!text) return Fail("read " + path + ": cannot read the file");
  auto state = DecodeState(*text);
  if (!state) return Fail(Error::Wrap("read " + path, std::move(state.error())));
  return state;
}

Result<void> WriteFileAtomically(const std::string& path, std::string_view data, int mode) {
  std::string dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = path.substr(0, slash);
  std::string tmp = path + ".tmp-" + RandomHex(6);
  {
    base::UniqueFd fd(
        open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) return Fail(base::SysError("create", tmp, errno));
    fchmod(fd.get(), static_cast<mode_t>(mode));
    if (int err = base::WriteAll(fd.get(), data); err != 0) {
      unlink(tmp.c_str());
      return Fail(base::SysError("write", tmp, err));
    }
    if (fsync(fd.get()) != 0 || fd.Close() != 0) {
      int err = errno;
      unlink(tmp.c_str());
      return Fail(base::SysError("sync", tmp, err));
    }
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Fail(base::SysError("rename", tmp, err));
  }
  base::UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) fsync(d.get());
  return {};
}

Result<void> SaveState(const std::string& path, const State& state) {
  return WriteFileAtomically(path, EncodeState(state), 0600);
}

}  // namespace skyvane::emulator
