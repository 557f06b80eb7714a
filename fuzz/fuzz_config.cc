// The configuration loader over arbitrary file bytes, in a home directory of
// the fuzzer's own. Besides crashes it checks that loading never fails, that
// the environment variable only counts after a file decoded, and that every
// endpoint, the bytes of the input included, survives Save and Load.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz_check.h"

namespace skyvane::fuzz {
namespace {

// A home directory for one input, removed with what is in it when the input
// is done. (libFuzzer ends its process without running atexit handlers, so
// nothing may wait for the end of the process.) Every input of a process
// gets the same path: setting HOME to a new text each time would make the C
// library keep every one of them.
class FuzzHome {
 public:
  FuzzHome() : dir(Path()), state_dir(dir + "/.skyvane"), file(state_dir + "/config.yaml") {
    FUZZ_CHECK(mkdir(dir.c_str(), 0700) == 0);
    FUZZ_CHECK(mkdir(state_dir.c_str(), 0700) == 0);
  }
  ~FuzzHome() {
    unlink(file.c_str());
    rmdir(state_dir.c_str());
    rmdir(dir.c_str());
  }
  FuzzHome(const FuzzHome&) = delete;
  FuzzHome& operator=(const FuzzHome&) = delete;

  const std::string dir;
  const std::string state_dir;
  const std::string file;

 private:
  // A name no one else uses: made once by mkdtemp, then freed for reuse.
  static const std::string& Path() {
    static const std::string path = [] {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern =
          std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/skyvane-fuzz-home-XXXXXX";
      FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
      rmdir(pattern.c_str());
      return pattern;
    }();
    return path;
  }
};

// Sets (or, for nullopt, unsets) an environment variable until the end of
// the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

std::string LoadEndpoint() {
  const base::Result<config::Config> loaded = config::Load();
  FUZZ_CHECK(loaded.has_value());
  return loaded->APIEndpoint;
}

}  // namespace

int FuzzConfig(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const FuzzHome home;
  ScopedEnv set_home("HOME", home.dir);
  ScopedEnv env("SKYVANE_API_ENDPOINT", std::nullopt);

  // The bytes as the file.
  WriteFile(home.file, bytes);
  const std::string endpoint = LoadEndpoint();
  // With the variable set, a file that decoded gives way to it; one that did
  // not gives the default, whatever the variable says.
  env.Set("https://env.example");
  const std::string with_env = LoadEndpoint();
  env.Set(std::nullopt);
  FUZZ_CHECK(with_env == "https://env.example" || with_env == config::kDefaultAPIEndpoint);
  if (endpoint != config::kDefaultAPIEndpoint) FUZZ_CHECK(with_env == "https://env.example");

  // What was read, and the bytes themselves (NUL ends an environment value
  // but not an endpoint), are written and read back unchanged.
  for (const std::string& value : {endpoint, std::string(bytes)}) {
    FUZZ_CHECK(config::Save(config::Config{.APIEndpoint = value}).has_value());
    if (LoadEndpoint() != value) {
      std::fprintf(stderr, "endpoint did not survive Save and Load; file was:\n");
      std::ifstream in(home.file, std::ios::binary);
      std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
      FUZZ_CHECK(LoadEndpoint() == value);
    }
  }
  return 0;
}

}  // namespace skyvane::fuzz
