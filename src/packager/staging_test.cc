/*
 * Builds small Go workspaces in scratch directories and checks which archive Docker packaging
 * makes of them: the project directory alone, or a staged tree with the project under `api/`
 * beside go.work, go.work.sum and pkg. The tests are tables of cases; a case that changes files
 * gets a scratch directory of its own. Calls that could block on a named pipe or that depend on
 * file permissions run in a child process, which hands its result back as text. Archives are
 * judged by the entries independent readers report, and the temporary directory is then searched
 * for leftover staging directories.
 */
#include "packager/staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "packager/packager.h"
#include "packager/test_util.h"

namespace skyvane::packager {
namespace {

using namespace test;

// Searches from the start again after each replacement, so `to` must not contain `from`, and
// `from` must not be empty, or the loop would not end. With `{d}` and `/t`, "open {d}/a: open
// {d}/a" becomes "open /t/a: open /t/a".
std::string Replace(std::string text, std::string_view from, const std::string& to) {
  for (std::size_t at; (at = text.find(from)) != std::string::npos;)
    text.replace(at, from.size(), to);
  return text;
}

enum class Kind { kAbsent, kFile, kDir, kLinkToFile, kFifo };

// `content` is unused for kAbsent and kFifo. For the other kinds the text is always written to a
// regular file, whose place depends on the kind.
void Make(Kind kind, const std::string& path, const std::string& content) {
  switch (kind) {
    case Kind::kAbsent:
      break;
    case Kind::kFile:
      WriteFile(path, content);
      break;
    case Kind::kDir:
      // An archive lists files and not directories, so the file inside is what makes this
      // directory show up, as in the expected `Dockerfile/keep`.
      WriteFile(path + "/keep", content);
      break;
    case Kind::kLinkToFile:
      // The target lies beside the link. For go.work that is `go.work.real` in the workspace root,
      // which kStaged leaves out: only the name go.work may be staged.
      WriteFile(path + ".real", content);
      MakeSymlink(path + ".real", path);
      break;
    case Kind::kFifo:
      MakeFifo(path);
      break;
  }
}

// What a staged archive of project "api" holds, and what the project's own
// archive holds, for the workspace the trigger cases build.
constexpr char kStaged[] = "api/Dockerfile,api/main.go,go.work,go.work.sum,pkg/util/strings.go";

// The entry names tell which way packaging went: `api/main.go` means staged, a bare `main.go`
// means the project's own archive. The Dockerfile is searched as plain text and not parsed, so a
// match in a comment or in mid-word counts, while `copy`, `./pkg` and a `COPY pkg` followed by a
// newline do not.
TEST(StagingTest, TriggerNeedsDockerfileWorkspaceFileAndPackages) {
  // The 65530 signs and the newline put COPY at offset 65531, so "COPY " fills the last five bytes
  // of the first 64 KiB and "pkg/" starts the next. A search that stops at 65536 bytes, or takes
  // such blocks one by one without overlap, would miss it.
  static const std::string kFar = std::string(65530, '#') + "\nCOPY pkg/ pkg/\n";
  static const struct {
    const char* name;
    Kind dockerfile_kind;
    std::string dockerfile;
    Kind work;
    Kind pkg;
    // Comma-separated and in archive order, since the test compares vectors and not sets.
    const char* entries;
  } kCases[] = {
      {"no Dockerfile", Kind::kAbsent, "", Kind::kFile, Kind::kDir, "main.go"},
      {"Dockerfile is a directory", Kind::kDir, "COPY pkg/ pkg/", Kind::kFile, Kind::kDir,
       "Dockerfile/keep,main.go"},
      {"Dockerfile is a named pipe", Kind::kFifo, "", Kind::kFile, Kind::kDir, "main.go"},
      {"COPY go.work", Kind::kFile, "COPY go.work go.work\n", Kind::kFile, Kind::kDir, kStaged},
      {"COPY pkg/", Kind::kFile, "FROM golang\nCOPY pkg/ ./pkg/\n", Kind::kFile, Kind::kDir,
       kStaged},
      {"COPY pkg and a blank", Kind::kFile, "COPY pkg ./pkg\n", Kind::kFile, Kind::kDir, kStaged},
      {"inside a comment", Kind::kFile, "# COPY pkg/ once it exists\n", Kind::kFile, Kind::kDir,
       kStaged},
      {"in the middle of a line", Kind::kFile, "RUN echo xCOPY go.workx", Kind::kFile, Kind::kDir,
       kStaged},
      {"beyond the first 64 KiB", Kind::kFile, kFar, Kind::kFile, Kind::kDir, kStaged},
      {"lower case", Kind::kFile, "copy pkg/ pkg/\n", Kind::kFile, Kind::kDir,
       "Dockerfile,main.go"},
      {"dot slash", Kind::kFile, "COPY ./pkg ./pkg\n", Kind::kFile, Kind::kDir,
       "Dockerfile,main.go"},
      {"COPY pkg at the end of a line", Kind::kFile, "COPY pkg\n", Kind::kFile, Kind::kDir,
       "Dockerfile,main.go"},
      {"no go.work", Kind::kFile, "COPY go.work .\n", Kind::kAbsent, Kind::kDir,
       "Dockerfile,main.go"},
      {"go.work is a directory", Kind::kFile, "COPY go.work .\n", Kind::kDir, Kind::kDir,
       "Dockerfile,main.go"},
      {"go.work is a link to a file", Kind::kFile, "COPY go.work .\n", Kind::kLinkToFile,
       Kind::kDir, kStaged},
      {"no pkg", Kind::kFile, "COPY pkg/ pkg/\n", Kind::kFile, Kind::kAbsent, "Dockerfile,main.go"},
      {"pkg is a file", Kind::kFile, "COPY pkg/ pkg/\n", Kind::kFile, Kind::kFile,
       "Dockerfile,main.go"},
  };
  for (const auto& c : kCases) {
    ScratchDir dir(Tmpdir::kOwn);
    const std::string ws = dir / "ws";
    WriteFile(ws + "/api/main.go", "package main\n");
    Make(c.dockerfile_kind, ws + "/api/Dockerfile", c.dockerfile);
    Make(c.work, ws + "/go.work", "go 1.22\n");
    // Written in every case, also without go.work, so the sum file alone must not cause staging.
    WriteFile(ws + "/go.work.sum", "sum\n");
    // A directory gets the nested file that kStaged names instead of the `keep` that Make would
    // write.
    if (c.pkg == Kind::kDir) {
      WriteFile(ws + "/pkg/util/strings.go", "package util\n");
    } else {
      Make(c.pkg, ws + "/pkg", "not a directory");
    }
    // A sibling that no expected list names; staging the whole workspace would bring it in and
    // fail the case.
    WriteFile(ws + "/other/x.go", "package other\n");

    // Opening a named pipe for reading can block until a writer comes. In a child that ends as a
    // missing result after a minute instead of hanging the suite. The archive is on disk, so the
    // parent can still read it by the path the child returns.
    auto result = RunInChild([&] { return Describe(PackageForDockerBuild(ws + "/api")); },
                             {.respect_permissions = true, .file_size_limit = {}});
    ASSERT_TRUE(result) << c.name << ": the child did not finish";
    ASSERT_TRUE(result->starts_with("ok ")) << c.name << ": " << *result;
    // Describe puts "ok " before the archive's path, hence the 3.
    EXPECT_EQ(Names(CheckedEntries(result->substr(3))), Split(c.entries)) << c.name;
    EXPECT_EQ(NamesIn(dir.tmp(), "skyvane-stage-"), std::vector<std::string>{}) << c.name;
  }
}

// Here staging always happens, and the test looks at what goes in: go.work.sum only if present,
// excluded directories left out of both copied trees, links replaced by what they point to.
// README.md and web must stay out.
TEST(StagingTest, StagedArchiveHoldsWorkspaceFilesAndCopies) {
  static const struct {
    const char* name;
    bool sum;
    const char* entries;
  } kCases[] = {
      {"with go.work.sum", true,
       "api/Dockerfile,api/link.go,api/main.go,api/run.sh,go.work,go.work.sum,pkg/util/strings.go"},
      {"without go.work.sum", false,
       "api/Dockerfile,api/link.go,api/main.go,api/run.sh,go.work,pkg/util/strings.go"},
  };
  // Fixes the mode of the copies at 0666 & ~022 = 0644, whatever umask the tests are started with.
  ScopedUmask umask(022);
  for (const auto& c : kCases) {
    ScratchDir dir(Tmpdir::kOwn);
    const std::string ws = dir / "ws";
    WriteFile(ws + "/go.work", "go 1.22\nuse ./api\n");
    if (c.sum) WriteFile(ws + "/go.work.sum", "sum\n");
    WriteFile(ws + "/README.md", "workspace\n");
    WriteFile(ws + "/web/index.js", "console.log(1)\n");
    WriteFile(ws + "/pkg/util/strings.go", "package util\n");
    WriteFile(ws + "/pkg/util/node_modules/m.js", "excluded\n");
    WriteFile(ws + "/pkg/.git/HEAD", "excluded\n");
    WriteFile(ws + "/api/Dockerfile", "COPY go.work .\nCOPY pkg/ pkg/\n");
    WriteFile(ws + "/api/main.go", "package main\n");
    // The execute bits tell the two archives apart: the staged copy loses them, the project's own
    // archive keeps them.
    WriteFile(ws + "/api/run.sh", "#!/bin/sh\n", 0755);
    WriteFile(ws + "/api/__pycache__/x.pyc", "excluded\n");
    // Points out of the project to a directory that is not staged. Copied as a link it would lead
    // nowhere in the stage, so its content has to be copied under the link's name.
    MakeSymlink("../web/index.js", ws + "/api/link.go");
    // No expected list names it: a directory without files leaves no entry.
    MakeDir(ws + "/api/empty");

    auto staged = PackageForDockerBuild(ws + "/api");
    ASSERT_TRUE(staged) << c.name << ": " << staged.error().message();
    auto entries = CheckedEntries(*staged);
    EXPECT_EQ(Names(entries), Split(c.entries)) << c.name;
    for (const auto& e : entries) {
      // Copies are new files: 0666 less the umask, whatever the source had.
      EXPECT_EQ(e.attributes, 0100644u << 16) << c.name << ": " << e.name;
      if (e.name == "api/link.go") {
        EXPECT_EQ(e.data, "console.log(1)\n") << c.name;
      } else if (e.name == "go.work") {
        EXPECT_EQ(e.data, "go 1.22\nuse ./api\n") << c.name;
      }
    }
    EXPECT_EQ(NamesIn(dir.tmp(), "skyvane-stage-"), std::vector<std::string>{}) << c.name;

    // The project's own archive keeps the script's mode.
    auto own = PackageDir(ws + "/api");
    ASSERT_TRUE(own) << own.error().message();
    for (const auto& e : CheckedEntries(*own)) {
      if (e.name == "run.sh") {
        EXPECT_EQ(e.attributes, 0100755u << 16) << c.name;
      }
    }
  }
}

// Each case breaks one step of staging. The full error text shows which step stopped and which
// paths it names, and afterwards nothing may be left behind.
TEST(StagingTest, FailuresRemoveTheStagingDirectory) {
  static const struct {
    const char* name;
    std::function<void(const std::string& ws)> make;
    bool missing_tmp;
    const char* error;  // {ws}: the workspace, {tmp}: the temporary directory
  } kCases[] = {
      {"link to a directory in the project",
       [](const std::string& ws) { MakeSymlink("../web", ws + "/api/lib"); }, false,
       "copy {ws}/api/lib -> {tmp}/skyvane-stage-7/api/lib: read {ws}/api/lib: Is a directory"},
      {"link to nothing in pkg",
       [](const std::string& ws) { MakeSymlink("missing", ws + "/pkg/gone"); }, false,
       "open {ws}/pkg/gone: open {ws}/pkg/gone: No such file or directory"},
      {"unreadable directory in pkg", [](const std::string& ws) { MakeDir(ws + "/pkg/secret", 0); },
       false, "open {ws}/pkg/secret: Permission denied"},
      {"unreadable go.work", [](const std::string& ws) { ::chmod((ws + "/go.work").c_str(), 0); },
       false, "open {ws}/go.work: open {ws}/go.work: Permission denied"},
      {"no temporary directory", [](const std::string&) {}, true,
       "create stage dir: mkdir {tmp}/skyvane-stage-7: No such file or directory"},
  };
  for (const auto& c : kCases) {
    ScratchDir dir(Tmpdir::kOwn);
    const std::string ws = dir / "ws";
    WriteFile(ws + "/go.work", "go 1.22\n");
    WriteFile(ws + "/pkg/util/strings.go", "package util\n");
    WriteFile(ws + "/web/index.js", "x\n");
    WriteFile(ws + "/api/Dockerfile", "COPY pkg/ pkg/\n");
    WriteFile(ws + "/api/main.go", "package main\n");
    // Comes after the workspace is complete, because one case takes the permissions from a go.work
    // that must already exist.
    c.make(ws);
    std::string tmp = dir.tmp();
    if (c.missing_tmp) {
      // Used twice: as the TMPDIR the child inherits and as the text for `{tmp}` in the expected
      // error.
      tmp = dir / "missing";
      ::setenv("TMPDIR", tmp.c_str(), 1);
    }
    // The source repeats its last value, so every draw gives 7 and the directory is named
    // `skyvane-stage-7`, as the expected errors have it.
    ScriptedRandom random{{7}};
    auto result =
        RunInChild([&] { return Describe(PackageForDockerBuild(ws + "/api", random.source())); },
                   {.respect_permissions = true, .file_size_limit = {}});
    ASSERT_TRUE(result) << c.name << ": the child did not finish";
    EXPECT_EQ(*result, "error " + Replace(Replace(c.error, "{ws}", ws), "{tmp}", tmp)) << c.name;
    // Asks for no prefix, so a partly written archive would count as well as a staging directory.
    // With a missing TMPDIR this still looks at the scratch directory's original one.
    EXPECT_EQ(NamesIn(dir.tmp()), std::vector<std::string>{}) << c.name;
  }
}

// New files get 0666 and new directories 0755, both less the umask: under 027 that is 0640 and
// 0750. A target that already exists keeps its own mode.
TEST(StagingTest, CopyFile) {
  static const struct {
    const char* name;
    const char* src;
    const char* dst;
    mode_t umask;
    const char* result;  // "" on success; {d} stands for the scratch directory
    // 0 when there is no copy to look at, because the call fails or skips the source.
    mode_t file_mode;    // of the copy
    mode_t dir_mode;     // of the directories made for it
  } kCases[] = {
      {"into new directories", "a.txt", "out/x/y/a.txt", 0, "", 0666, 0755},
      {"under another umask", "a.txt", "out/x/y/a.txt", 027, "", 0640, 0750},
      {"over a longer file, keeping its mode", "a.txt", "long.txt", 022, "", 0600, 0},
      {"through a link", "link", "out/a.txt", 022, "", 0644, 0755},
      {"named pipe skipped", "fifo", "out/fifo", 022, "", 0, 0},
      {"missing source", "missing", "out/a.txt", 022,
       "open {d}/missing: open {d}/missing: No such file or directory", 0, 0},
      {"parent is a file", "a.txt", "long.txt/sub/a.txt", 022,
       "mkdir {d}/long.txt/sub: mkdir {d}/long.txt: Not a directory", 0, 0},
      {"target is a directory", "a.txt", "srcdir", 022,
       "create {d}/srcdir: open {d}/srcdir: Is a directory", 0, 0},
      {"source is a directory", "srcdir", "out/d", 022,
       "copy {d}/srcdir -> {d}/out/d: read {d}/srcdir: Is a directory", 0, 0},
  };
  for (const auto& c : kCases) {
    ScratchDir dir(Tmpdir::kOwn);
    // Executable on purpose: no expected mode has an execute bit, so a mode taken over from the
    // source would show.
    WriteFile(dir / "a.txt", "data", 0755);
    // Longer than the four bytes of "data", so a copy that did not truncate the target would leave
    // a tail of the old text.
    WriteFile(dir / "long.txt", "a much longer old content", 0600);
    MakeSymlink("a.txt", dir / "link");
    MakeFifo(dir / "fifo");
    MakeDir(dir / "srcdir");
    const std::string dst = dir / c.dst;

    std::optional<std::string> result;
    {
      // Covers only the fork, which passes it on to the child; the files above are made under the
      // test process's usual umask.
      ScopedUmask umask(c.umask);
      result = RunInChild([&] {
        auto copied = copyFile(dir / c.src, dst);
        return copied ? std::string() : copied.error().message();
      });
    }
    ASSERT_TRUE(result) << c.name << ": the child did not finish";
    EXPECT_EQ(*result, Replace(c.result, "{d}", dir.root())) << c.name;
    struct stat st;
    if (c.file_mode == 0) {
      // An empty error together with mode 0 is the skipped pipe: the call succeeds but must leave
      // nothing at the target. lstat would also notice a link there.
      if (*c.result == '\0') {
        EXPECT_NE(::lstat(dst.c_str(), &st), 0) << c.name << ": made a copy";
      }
      continue;
    }
    EXPECT_EQ(ReadFile(dst), "data") << c.name;
    ASSERT_EQ(::stat(dst.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.file_mode) << c.name;
    if (c.dir_mode != 0) {
      ASSERT_EQ(::stat((dir / "out").c_str(), &st), 0) << c.name;
      EXPECT_EQ(st.st_mode & 07777, c.dir_mode) << c.name;
    }
  }
}

// A link counts as what it points to, and one that leads nowhere counts as missing. fileExists is
// true for a named pipe too, so a true result does not promise a regular file.
TEST(StagingTest, FileAndDirExistFollowLinks) {
  static const struct {
    const char* name;
    const char* path;
    bool file;
    bool dir;
  } kCases[] = {
      {"regular file", "f", true, false},
      {"directory", "d", false, true},
      {"link to a file", "to-f", true, false},
      {"link to a directory", "to-d", false, true},
      {"link to nothing", "to-nothing", false, false},
      {"missing", "missing", false, false},
      {"named pipe", "fifo", true, false},
      {"below a file", "f/x", false, false},
  };
  // One tree serves all cases, since the two functions only look.
  ScratchDir dir(Tmpdir::kOwn);
  WriteFile(dir / "f", "x");
  MakeDir(dir / "d");
  MakeSymlink("f", dir / "to-f");
  MakeSymlink("d", dir / "to-d");
  MakeSymlink("nothing", dir / "to-nothing");
  MakeFifo(dir / "fifo");
  for (const auto& c : kCases) {
    EXPECT_EQ(fileExists(dir / c.path), c.file) << c.name;
    EXPECT_EQ(dirExists(dir / c.path), c.dir) << c.name;
  }
}

}  // namespace
}  // namespace skyvane::packager
