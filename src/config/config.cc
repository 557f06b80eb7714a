#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/files.h"
#include "base/hex.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/utf8.h"

namespace skyvane::config {
namespace {

constexpr std::string_view kKey = "api_endpoint";
constexpr std::string_view kDigits = "0123456789";

// Parses a stream without building anything and notes whether one
// document began where the one before it did.
class ProgressCheck : public YAML::EventHandler {
 public:
  bool stuck() const { return stuck_; }

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (last_start_ && *last_start_ == mark.pos) stuck_ = true;
    last_start_ = mark.pos;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  std::optional<int> last_start_;
  bool stuck_ = false;
};

// False when yaml-cpp would read `text` forever. A stray `,` where a
// document's content should start ("," or "---\n,") is never consumed: its
// parser returns one empty document after another from the same place, and
// LoadAll collects them until memory runs out. Syntax errors throw as they
// would in LoadAll.
bool ParsingEnds(const std::string& text) {
  std::istringstream stream(text);
  YAML::Parser parser(stream);
  ProgressCheck check;
  while (parser.HandleNextDocument(check)) {
    if (check.stuck()) return false;
  }
  return true;
}

// The configuration in `text`, or nothing when it cannot be decoded. Keys
// other than api_endpoint are ignored. The whole stream has to be valid YAML;
// when it holds several documents, the first one is the configuration.
std::optional<Config> Decode(const std::string& text) {
  Config config = DefaultConfig();
  try {
    if (!ParsingEnds(text)) return std::nullopt;
    std::vector<YAML::Node> documents = YAML::LoadAll(text);
    // An empty or comment-only file has no document at all, one holding
    // only `~` a null root: both leave the default in place.
    if (documents.empty() || documents.front().IsNull()) return config;
    const YAML::Node& root = documents.front();
    if (!root.IsMap()) return std::nullopt;
    // operator[] would return the first of two equal keys; a repeated key
    // makes the file ambiguous, so look at every entry. A quoted key has the
    // same text and counts as the same key.
    std::optional<YAML::Node> value;
    for (const auto& entry : root) {
      if (!entry.first.IsScalar() || entry.first.Scalar() != kKey) continue;
      if (value.has_value()) return std::nullopt;
      value.emplace(entry.second);
    }
    if (!value.has_value() || value->IsNull() || value->Tag() == "tag:yaml.org,2002:null") {
      return config;
    }
    // Scalar() is the text as written, whatever type a typed reader would
    // give it: `8080` stays "8080". as<std::string>() would turn a null into
    // "null", hence the IsNull() test above.
    if (!value->IsScalar()) return std::nullopt;
    config.APIEndpoint = value->Scalar();
    return config;
  } catch (...) {
    return std::nullopt;
  }
}

// Index of the first byte at or after `i` that is not in `set`.
std::size_t SpanOf(std::string_view s, std::size_t i, std::string_view set) {
  while (i < s.size() && set.find(s[i]) != std::string_view::npos) ++i;
  return i;
}

// Integers (binary, octal as 0o17 or 017, decimal with `_`, hexadecimal,
// base 60 as 1:30) and floats (1.5, .5, 1., 1e3, base 60, .inf, .nan), with
// an optional sign, in the union of the YAML 1.1 and 1.2 forms. Leans
// towards true: `1.2.3` and `.` match the YAML 1.1 float pattern too.
bool LooksNumeric(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  for (std::string_view special : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"}) {
    if (s == special) return true;
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'o' || s[1] == 'x')) {
    std::string_view allowed = s[1] == 'b'   ? "01_"
                               : s[1] == 'o' ? "01234567_"
                                             : "0123456789abcdefABCDEF_";
    return SpanOf(s, 2, allowed) == s.size();
  }
  const std::size_t n = s.size();
  std::size_t i = 0;
  const bool whole = n > 0 && kDigits.find(s[0]) != std::string_view::npos;
  if (whole) {
    i = SpanOf(s, 1, "0123456789_");
    while (i < n && s[i] == ':') {
      std::size_t end = SpanOf(s, i + 1, kDigits);
      if (end == i + 1 || end > i + 3) return false;
      i = end;
    }
  }
  const bool fraction = i < n && s[i] == '.';
  if (fraction) i = SpanOf(s, i + 1, "0123456789._");
  if (!whole && !fraction) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t end = SpanOf(s, i, kDigits);
    if (end == i) return false;
    i = end;
  }
  return i == n;
}

// A date (2024-01-01, 2024-1-1) alone or followed by a time.
bool LooksLikeDate(std::string_view s) {
  std::size_t i = SpanOf(s, 0, kDigits);
  if (i != 4) return false;
  for (int part = 0; part < 2; ++part) {
    if (i >= s.size() || s[i] != '-') return false;
    std::size_t end = SpanOf(s, i + 1, kDigits);
    if (end == i + 1 || end > i + 3) return false;
    i = end;
  }
  return i == s.size() || s[i] == 'T' || s[i] == 't' || s[i] == ' ' || s[i] == '\t';
}

// True when a YAML 1.1 or 1.2 reader resolves the plain scalar `s` to
// something other than a string: a null, a boolean, a number, a date, or the
// merge (`<<`) and value (`=`) keys.
bool ResolvesToNonString(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "~",  "null", "Null", "NULL", "y",    "Y",    "yes",  "Yes",   "YES",   "n",
      "N",  "no",   "No",   "NO",   "true", "True", "TRUE", "false", "False", "FALSE",
      "on", "On",   "ON",   "off",  "Off",  "OFF",  "<<",   "="};
  for (std::string_view word : kWords) {
    if (s == word) return true;
  }
  return LooksNumeric(s) || LooksLikeDate(s);
}

// Decodes the UTF-8 sequence at s[i] into *rune and returns its length, or
// 0 when s[i] does not start a valid sequence.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* rune) {
  base::Decoded d = base::DecodeAt(s, i);
  *rune = d.cp;
  return d.size;
}

// Characters that may not appear raw in the file: C0 and C1 controls, DEL,
// the line breaks NEL, LS and PS, the byte order mark and the non-characters
// U+FFFE and U+FFFF (a YAML reader rejects or reinterprets each of them).
bool MustEscape(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029 || r == 0xFEFF ||
         r == 0xFFFE || r == 0xFFFF;
}

// True unless `s` reads back as itself when written as a plain scalar after
// "api_endpoint: ". Errs on the side of quoting.
bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  char32_t first = 0, last = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t len = DecodeRune(s, i, &r);
    if (len == 0 || MustEscape(r)) return true;
    if (i == 0) first = r;
    last = r;
    i += len;
  }
  if (base::IsSpace(first) || base::IsSpace(last)) return true;
  // Indicators that start something other than a plain scalar. `-`, `?` and
  // `:` do so only before a blank or at the end.
  if (std::string_view(",[]{}#&*!|>'\"%@`").find(s[0]) != std::string_view::npos) return true;
  if ((s[0] == '-' || s[0] == '?' || s[0] == ':') && (s.size() == 1 || s[1] == ' ')) return true;
  // ": " would start a mapping, " #" a comment, and a final ':' is a key.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos ||
      s.back() == ':') {
    return true;
  }
  return ResolvesToNonString(s);
}

// `s` as a YAML double-quoted scalar. Bytes that are not valid UTF-8 have no
// YAML escape; they are copied as they are, which our own reader gives back.
std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t len = DecodeRune(s, i, &r);
    if (len == 0) {
      out += s[i++];
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (!MustEscape(r)) {
          out.append(s.substr(i, len));
        } else if (r <= 0xFF) {
          // \x85 rather than \N: the \N escape decodes to a lone byte in
          // yaml-cpp, not to the UTF-8 of U+0085.
          out += "\\x";
          base::AppendHex(out, r, 2, base::HexLetters::kUpper);
        } else {
          out += "\\u";
          base::AppendHex(out, r, 4, base::HexLetters::kUpper);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string Encode(const Config& config) {
  std::string line(kKey);
  line += ": ";
  line += NeedsQuotes(config.APIEndpoint) ? DoubleQuoted(config.APIEndpoint) : config.APIEndpoint;
  line += '\n';
  return line;
}

}  // namespace

base::Result<std::string> ConfigPath() { return base::StateFilePath("config.yaml"); }

Config DefaultConfig() { return Config{.APIEndpoint = kDefaultAPIEndpoint}; }

namespace {

// Load runs more than once in a run (the sign-in check, then the command):
// the trace tells each outcome once. `text` is worked out only when tracing.
template <typename TextFn>
void TraceOnce(TextFn text) {
  if (!base::diag::Tracing()) return;
  static std::string last;
  std::string line = text();
  if (line == last) return;
  base::diag::Trace(line);
  last = std::move(line);
}

}  // namespace

base::Result<Config> Load() {
  base::Result<std::string> path = ConfigPath();
  if (!path) {
    TraceOnce(
        [&] { return "config: no file (" + path.error().message() + "); the default endpoint"; });
    return DefaultConfig();
  }
  std::optional<std::string> text = base::ReadRegularFile(*path, kMaxConfigSize);
  if (!text) {
    TraceOnce([&] {
      struct stat st;
      return "config: " + *path +
             (::lstat(path->c_str(), &st) != 0
                  ? std::string(" not found")
                  : std::string(" not read (not a readable regular file of at most 1 MiB)")) +
             "; the default endpoint, " + kEndpointEnvVar + " not consulted";
    });
    return DefaultConfig();
  }
  std::optional<Config> config = Decode(*text);
  if (!config) {
    TraceOnce([&] {
      return "config: " + *path + " is not valid; the default endpoint, " + kEndpointEnvVar +
             " not consulted";
    });
    return DefaultConfig();
  }
  const char* env = std::getenv(kEndpointEnvVar);
  const bool from_env = env != nullptr && *env != '\0';
  if (from_env) config->APIEndpoint = env;
  TraceOnce([&] {
    return "config: read " + *path + "; the endpoint from " +
           (from_env ? std::string(kEndpointEnvVar) : std::string("the file"));
  });
  return *config;
}

base::Result<void> Save(const Config& config) {
  base::Result<std::string> path = ConfigPath();
  if (!path) return base::Fail(std::move(path.error()));
  const std::string dir = path->substr(0, path->rfind('/'));
  if (auto made = base::MakeDirs(dir, 0700); !made) return made;
  return base::WriteWholeFile(*path, Encode(config), 0600);
}

}  // namespace skyvane::config
