#include "packager/ignore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "packager/path.h"

namespace skyvane::packager {
namespace {

// The outcomes of matching part of a glob against part of a path. Besides a
// plain mismatch, a glob can fail in ways that no other split of the path
// can mend: at the end of the path with glob left over (kAbortAll), or at a
// "/" that a single "*" cannot cross (kAbortToDoubleStar), which only a "**"
// further out may still get past.
enum class Outcome { kMatch, kNoMatch, kAbortAll, kAbortToDoubleStar };

bool InClass(std::string_view name, unsigned char c, bool* known) {
  *known = true;
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  *known = false;
  return false;
}

// Matches the set that starts after the "[" at `g[p]` against `c`. On
// return `p` is at the closing "]". Gives kAbortAll for a set that is never
// closed or names an unknown class.
Outcome MatchSet(std::string_view g, std::size_t& p, unsigned char c) {
  auto at = [&](std::size_t i) -> unsigned char { return i < g.size() ? g[i] : '\0'; };
  unsigned char ch = at(++p);
  bool negated = false;
  if (ch == '!' || ch == '^') {
    negated = true;
    ch = at(++p);
  }
  bool matched = false;
  unsigned char prev = 0;
  // The first character is a member even when it is "]".
  do {
    if (ch == '\0') return Outcome::kAbortAll;
    if (ch == '\\') {
      ch = at(++p);
      if (ch == '\0') return Outcome::kAbortAll;
      if (c == ch) matched = true;
    } else if (ch == '-' && prev != 0 && at(p + 1) != '\0' && at(p + 1) != ']') {
      ch = at(++p);
      if (ch == '\\') {
        ch = at(++p);
        if (ch == '\0') return Outcome::kAbortAll;
      }
      if (c >= prev && c <= ch) matched = true;
      ch = 0;  // a range's end starts no range
    } else if (ch == '[' && at(p + 1) == ':') {
      const std::size_t name_start = p + 2;
      std::size_t q = name_start;
      while (at(q) != '\0' && at(q) != ']') ++q;
      if (at(q) == '\0') return Outcome::kAbortAll;
      if (q == name_start || at(q - 1) != ':') {
        // No ":]": the "[" is an ordinary member.
        if (c == '[') matched = true;
      } else {
        bool known = false;
        if (InClass(g.substr(name_start, q - 1 - name_start), c, &known)) matched = true;
        if (!known) return Outcome::kAbortAll;
        p = q;
        ch = 0;
      }
    } else if (c == ch) {
      matched = true;
    }
    prev = ch;
    ch = at(++p);
  } while (ch != ']');
  if (matched == negated || c == '/') return Outcome::kNoMatch;
  return Outcome::kMatch;
}

// Matches the glob from `g[p]` against the path from `t[i]`; "*", "?" and
// sets never match "/".
Outcome MatchFrom(std::string_view g, std::size_t p, std::string_view t, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned char { return k < g.size() ? g[k] : '\0'; };
  for (; p < g.size(); ++p, ++i) {
    unsigned char gc = g[p];
    if (i >= t.size() && gc != '*') return Outcome::kAbortAll;
    unsigned char tc = i < t.size() ? t[i] : '\0';
    switch (gc) {
      case '\\':
        // A backslash at the very end stands for nothing a path can hold.
        gc = at(++p);
        if (tc != gc) return Outcome::kNoMatch;
        break;
      case '?':
        if (tc == '/') return Outcome::kNoMatch;
        break;
      case '*': {
        bool crosses = false;
        if (at(p + 1) == '*') {
          const std::size_t first = p;
          while (at(p + 1) == '*') ++p;
          const bool starts_component = first == 0 || g[first - 1] == '/';
          const unsigned char after = at(p + 1);
          if (starts_component &&
              (after == '\0' || after == '/' || (after == '\\' && at(p + 2) == '/'))) {
            // "**/" also matches no directory at all.
            if (after == '/' && MatchFrom(g, p + 2, t, i) == Outcome::kMatch) {
              return Outcome::kMatch;
            }
            crosses = true;
          }
        }
        ++p;
        if (p >= g.size()) {
          // A trailing star takes the rest, unless that crosses a "/".
          if (!crosses && t.find('/', i) != std::string_view::npos) {
            return Outcome::kAbortToDoubleStar;
          }
          return Outcome::kMatch;
        }
        for (; i < t.size(); ++i) {
          Outcome rest = MatchFrom(g, p, t, i);
          if (rest != Outcome::kNoMatch) {
            if (!crosses || rest != Outcome::kAbortToDoubleStar) return rest;
          } else if (!crosses && t[i] == '/') {
            return Outcome::kAbortToDoubleStar;
          }
        }
        return Outcome::kAbortAll;
      }
      case '[': {
        Outcome set = MatchSet(g, p, tc);
        if (set != Outcome::kMatch) return set;
        break;
      }
      default:
        if (tc != gc) return Outcome::kNoMatch;
    }
  }
  return i >= t.size() ? Outcome::kMatch : Outcome::kNoMatch;
}

bool GlobMatches(std::string_view glob, std::string_view text) {
  return MatchFrom(glob, 0, text, 0) == Outcome::kMatch;
}

// Drops trailing blanks that no backslash protects.
std::string_view TrimTrailingBlanks(std::string_view line) {
  std::size_t keep = line.size();
  std::optional<std::size_t> blank_run;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (!blank_run) blank_run = i;
    } else {
      blank_run.reset();
      if (line[i] == '\\' && ++i == line.size()) break;  // skips what it escapes
    }
  }
  if (blank_run) keep = *blank_run;
  return line.substr(0, keep);
}

}  // namespace

IgnoreRules IgnoreRules::Parse(std::string_view text) {
  IgnoreRules rules;
  // A byte order mark at the start is not part of the first pattern.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A carriage return ends a line as the line break does, also on a last
    // line without one.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    line = TrimTrailingBlanks(line);
    Pattern pattern;
    if (line.starts_with('!')) {
      pattern.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      pattern.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    pattern.basename = line.find('/') == std::string_view::npos;
    if (line.starts_with('/')) line.remove_prefix(1);
    pattern.glob = std::string(line);
    rules.patterns_.push_back(std::move(pattern));
  }
  return rules;
}

bool IgnoreRules::Ignored(std::string_view rel, bool is_dir) const {
  const std::size_t slash = rel.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (GlobMatches(it->glob, it->basename ? base : rel)) return !it->negated;
  }
  return false;
}

base::Result<std::optional<IgnoreRules>> LoadIgnoreFile(const std::string& root) {
  const std::string path = JoinPath(root, kIgnoreFileName);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
    return base::Fail(base::SysError("read", path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::SysError("read", path, errno));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = base::ReadRetrying(fd.get(), buffer, sizeof buffer);
    if (n < 0) return base::Fail(base::SysError("read", path, errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return IgnoreRules::Parse(text);
}

}  // namespace skyvane::packager
