/*
 * Tries the ignore rules end to end, by packing real directory trees and looking at which names
 * land in the archive. The table-driven test takes git as its reference: one helper asks git which
 * paths of a fixed tree survive a pattern list, the other packs the same tree with that list, and
 * the two sets must be equal. The remaining tests spell out the bytes, names or error they expect.
 * Those that depend on file modes do the packing in a child process.
 */
#include "packager/ignore.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "packager/packager.h"
#include "packager/staging.h"
#include "packager/test_util.h"
#include "support/process.h"

namespace skyvane::packager {
namespace {

using namespace test;

// The project tree the patterns are tried on: names that the pattern
// features single out, at several depths, and two directories that are
// always left out.
const std::vector<std::string> kTree = {
    ".env",
    ".npmrc",
    "!bang",
    "#hash",
    "Makefile",
    "README.md",
    "[x]",
    "a1",
    "ab",
    "abc",
    "back\\slash",
    "build/keep.js",
    "build/out.js",
    "deep/a/b/c/d.txt",
    "deep/d.txt",
    "dir/foo/bar",
    "docs/a/b/c.md",
    "docs/x.md",
    "foo",
    "logs/2024/app.log",
    "logs/keep.log",
    "makefile",
    "node_modules/m.js",
    "sp ",
    "src/__pycache__/c.pyc",
    "src/build/gen.c",
    "src/lib/util.c",
    "src/lib/util.h",
    "src/main.c",
    "x/abc/y",
};

// The paths `git check-ignore` does not ignore when the tree and `patterns`
// (as .gitignore) are in a fresh repository, less what lies in the
// directories that archives always leave out.
std::set<std::string> KeptByGit(const ScratchDir& dir, const std::string& patterns) {
  const std::string repo = dir / "repo";
  for (const std::string& rel : kTree) WriteFile(repo + "/" + rel, rel);
  WriteFile(repo + "/" + kIgnoreFileName, patterns);
  // Git reads the patterns from here. The copy under the archiver's own file name is there because
  // that file is itself a candidate for the archive and a pattern may name it.
  WriteFile(repo + "/.gitignore", patterns);
  test::ProcessOptions init;
  init.args = {"git", "-C", repo, "init", "-q"};
  // The user's own ignore settings stay out of it.
  init.env = {{"HOME", dir.root()}, {"XDG_CONFIG_HOME", dir.root()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  EXPECT_TRUE(test::RunProcess(init).exited_ok());
  std::vector<std::string> paths = kTree;
  // The archive also holds the ignore file unless a pattern drops it, so git has to be asked about
  // it too. The .gitignore is not asked about, as the packed tree has none.
  paths.push_back(kIgnoreFileName);
  // Copying the options carries the environment over, so this run is shielded from the user's
  // settings as well.
  test::ProcessOptions check = init;
  check.args = {"git", "-C", repo, "check-ignore", "--stdin", "-z"};
  // The input has to hold a string before the loop below can append through it.
  check.input = "";
  for (const std::string& p : paths) *check.input += p + '\0';
  test::ProcessResult r = test::RunProcess(check);
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;  // 1: nothing ignored
  std::set<std::string> ignored;
  // With -z each reported path ends in a NUL. For "a1\0ab\0" the ends found are 2 and 5, the
  // starts 0 and 3; the search from 6 finds nothing and stops the loop.
  for (std::size_t start = 0, end; (end = r.out.find('\0', start)) != std::string::npos;
       start = end + 1) {
    ignored.insert(r.out.substr(start, end - start));
  }
  std::set<std::string> kept;
  for (const std::string& p : paths) {
    // The tree has node_modules at its root, so a prefix test is enough, while __pycache__ lies
    // below src and is searched for anywhere in the path.
    if (!ignored.contains(p) && !p.starts_with("node_modules/") &&
        p.find("__pycache__/") == std::string::npos) {
      kept.insert(p);
    }
  }
  return kept;
}

// Packs the same tree with the patterns in the project's ignore file and returns the names found
// in the archive. As a set they compare with git's answer whatever order the entries have.
std::set<std::string> Archived(const ScratchDir& dir, const std::string& patterns) {
  const std::string project = dir / "project";
  for (const std::string& rel : kTree) WriteFile(project + "/" + rel, rel);
  WriteFile(project + "/" + kIgnoreFileName, patterns);
  auto archive = zipDirToTemp(project);
  EXPECT_TRUE(archive.has_value()) << Describe(archive);
  // The expectation above does not end the function, so a failed result must not be dereferenced
  // below.
  if (!archive) return {};
  auto names = Names(CheckedEntries(*archive));
  return {names.begin(), names.end()};
}

std::string Show(const std::set<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += "  " + p + "\n";
  return out;
}

TEST(IgnoreFileTest, ArchiveKeepsWhatGitDoesNotIgnore) {
  // Two cases traced: in "ranges and classes", "[]x[]" is a set of "]", "x" and "[", because a "]"
  // in first place is a member; it matches the directory "x" and so drops x/abc/y. In "no way
  // back", neither negated pattern matches the path "logs" itself, so "logs/" decides and the
  // files below are never reached.
  static const struct {
    const char* name;
    std::string patterns;
  } kCases[] = {
      {"empty file", ""},
      {"comments and blank lines", "# *.md\n\n   \n*.log\n"},
      {"negation", "*.log\n!logs/keep.log\n"},
      {"no way back out of a left-out directory", "logs/\n!logs/keep.log\n!logs/2024/\n"},
      {"directory pattern at any depth", "build/\n"},
      {"leading slash anchors", "/build\n"},
      {"inner slash anchors", "src/lib\nlib/util.h\n"},
      {"trailing slash: directories only", "foo/\nabc/\n"},
      {"leading double star", "**/util.c\n**/b\n"},
      {"trailing double star", "docs/**\n"},
      {"inner double star", "deep/**/d.txt\ndocs/**/*.md\n"},
      {"other double stars are stars", "d**.txt\nsrc/**.c\n"},
      {"question mark and sets", "a?\n[M]akefile\n[!a-z]*.md\n"},
      {"ranges and classes", "[a-b][[:digit:]]\n[^.a-z]*\n[]x[]\n"},
      {"escapes", "\\#hash\n\\!bang\nback\\\\slash\n\\[x]\n"},
      {"trailing blanks dropped unless escaped", "sp\\ \nabc   \n"},
      {"trailing blank dropped", "sp \n"},
      {"everything but markdown at the top", "*\n!*.md\n"},
      {"everything but C sources", "*\n!*/\n!*.c\n"},
      {"dot files", ".*\n!.npmrc\n"},
      {"the ignore file itself", ".skyvaneignore\n"},
      {"fixed exclusions cannot come back", "!node_modules/\n!**/__pycache__/\n!*.pyc\n"},
      {"last match decides", "!*.js\n*.js\n!build/keep.js\n"},
      {"carriage returns", "abc\r\nfoo\r\n"},
      {"carriage return ending the file", "foo\r\nabc\r"},
      {"escaped blank before the last carriage return", "abc\nsp\\ \r"},
      {"trailing blanks before the last carriage return", "foo\nabc  \r"},
      {"lone backslash at the end", "abc\\\nfoo\\\n"},
      {"unclosed set", "[ab\na[\n*.log\n"},
      {"unknown class", "[[:nope:]]*\n*.md\n"},
      {"patterns with no match", "nothing\n/none/\n"},
  };
  for (const auto& c : kCases) {
    ScratchDir dir(Tmpdir::kOwn);
    std::set<std::string> want = KeptByGit(dir, c.patterns);
    std::set<std::string> got = Archived(dir, c.patterns);
    EXPECT_EQ(got, want) << c.name << "\narchived:\n" << Show(got) << "git keeps:\n" << Show(want);
  }
}

TEST(IgnoreFileTest, WithoutPatternsTheArchiveIsUnchanged) {
  // No file, an empty one and one of comments give the same bytes (the
  // latter two also hold the file itself).
  ScratchDir dir(Tmpdir::kOwn);
  const std::string project = dir / "project";
  for (const std::string& rel : kTree) WriteFile(project + "/" + rel, rel);
  const std::string plain = project + "/" + kIgnoreFileName;
  auto bytes = [&] {
    // Built anew on every call, so each archive draws the same scripted values and a difference in
    // the bytes can only come from elsewhere.
    ScriptedRandom random{{7}};
    auto archive = zipDirToTemp(project, random.source());
    EXPECT_TRUE(archive.has_value()) << Describe(archive);
    std::string data = archive ? ReadFile(*archive) : "";
    if (archive) ::unlink(archive->c_str());
    return data;
  };
  const std::string before = bytes();
  ASSERT_FALSE(before.empty());
  // Parses to no patterns at all: the first line is a comment, the second is empty.
  WriteFile(plain, "# nothing\n\n");
  SetMtime(plain, 1700000000);
  const std::string with_comments = bytes();
  ::unlink(plain.c_str());
  EXPECT_EQ(bytes(), before);
  // A zip stores entry names uncompressed, so the name can be searched for in the raw bytes.
  EXPECT_NE(with_comments.find(kIgnoreFileName), std::string::npos);
}

TEST(IgnoreFileTest, LeftOutDirectoriesAreNotEntered) {
  ScratchDir dir(Tmpdir::kOwn);
  const std::string project = dir / "project";
  WriteFile(project + "/keep.txt", "k");
  WriteFile(project + "/private/secret", "s");
  WriteFile(project + "/" + kIgnoreFileName, "private/\n");
  ::chmod((project + "/private").c_str(), 0);  // listing it would fail the walk
  auto result = RunInChild([&] { return Describe(zipDirToTemp(project)); },
                           {.respect_permissions = true, .file_size_limit = {}});
  ::chmod((project + "/private").c_str(), 0755);
  // The directory's mode is restored before this point, because a failed assertion leaves the test
  // at once.
  ASSERT_TRUE(result && result->starts_with("ok ")) << result.value_or("child failed");
  // Drops the three characters of "ok " to get the archive's path.
  EXPECT_EQ(Names(CheckedEntries(result->substr(3))),
            (std::vector<std::string>{".skyvaneignore", "keep.txt"}));
}

TEST(IgnoreFileTest, UnreadableFileFailsBeforeAnArchiveIsMade) {
  ScratchDir dir(Tmpdir::kOwn);
  const std::string project = dir / "project";
  WriteFile(project + "/a", "a");
  // Mode 0 makes the open fail with EACCES, which is not among the errors that LoadIgnoreFile
  // takes as "no such file", so it is reported rather than read as an empty list.
  WriteFile(project + "/" + kIgnoreFileName, "a\n", 0);
  auto result = RunInChild([&] { return Describe(zipDirToTemp(project)); },
                           {.respect_permissions = true, .file_size_limit = {}});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "error zip directory: read " + project + "/.skyvaneignore: Permission denied");
  EXPECT_TRUE(NamesIn(dir.tmp()).empty());
}

TEST(IgnoreFileTest, StagedProjectCopyFollowsTheProjectsFile) {
  ScratchDir dir(Tmpdir::kOwn);
  const std::string ws = dir / "ws";
  WriteFile(ws + "/go.work", "go 1.22\n");
  WriteFile(ws + "/pkg/util/u.go", "package util\n");
  WriteFile(ws + "/pkg/util/.env", "shared\n");  // outside the project: taken
  WriteFile(ws + "/api/Dockerfile", "FROM scratch\nCOPY go.work .\n");
  WriteFile(ws + "/api/main.go", "package main\n");
  WriteFile(ws + "/api/.env", "SECRET=1\n");
  WriteFile(ws + "/api/tmp/cache", "c");
  // ".env" has no slash and matches at any depth, "/tmp/" only directly below the project. Both
  // apply to paths relative to api, not to the workspace: matched from ws, the second would miss
  // "api/tmp", and the first would also drop pkg/util/.env.
  WriteFile(ws + "/api/" + kIgnoreFileName, ".env\n/tmp/\n");
  auto archive = PackageForDockerBuild(ws + "/api");
  ASSERT_TRUE(archive.has_value()) << Describe(archive);
  // A vector, unlike the sets above, so the order of the entries is checked too.
  EXPECT_EQ(Names(CheckedEntries(*archive)),
            (std::vector<std::string>{"api/.skyvaneignore", "api/Dockerfile", "api/main.go",
                                      "go.work", "pkg/util/.env", "pkg/util/u.go"}));
}

}  // namespace
}  // namespace skyvane::packager
