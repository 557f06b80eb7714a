/*
 * Runs whole command lines through ExecuteTree and compares the result, both output streams and
 * the record of what ran. A Tree builds prog with go, gone and group, where group holds leaf; the
 * hook and the run operations write into the Tree's own fields, which the tests read after Run
 * returns. The table-driven tests build a new Tree for each case, because events and added
 * commands stay in a tree after a run. The handle tests at the end build their commands directly
 * and use Execute and the flag set without ExecuteTree.
 */
#include "commandline/command.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace skyvane::commandline {
namespace {

// A small tree of its own: the facility knows nothing of the program's
// commands, so it is tested on a synthetic one.
struct Tree {
  std::unique_ptr<Command> root;
  std::vector<std::string> events;  // what ran, in order
  Invocation* last = nullptr;
  std::string hook_error;  // when set, the hook fails with it
  // From here to string_value, the fields are copied from the invocation and go's flags when go
  // runs; otherwise they keep their initial values.
  std::vector<std::string> run_args;
  std::vector<std::string> list_value;
  std::int64_t int_value = 0;
  bool bool_value = false;
  std::string string_value;
  // The handles of go's flags, declared after the command.
  std::optional<FlagRef<std::string>> name_flag;
  std::optional<FlagRef<std::int64_t>> port_flag;
  std::optional<FlagRef<bool>> wait_flag;
  std::optional<FlagRef<std::vector<std::string>>> env_flag;

  // The hook and most run operations capture this, so a Tree must stay where it was built while
  // its root is in use.
  Tree() {
    root = std::make_unique<Command>(CommandSpec{.name = "prog",
                                                 .short_help = "Prog",
                                                 .long_help = "Prog does things.",
                                                 .run = [this](Invocation&) -> base::Result<void> {
                                                   events.push_back("run prog");
                                                   return {};
                                                 }});
    root->pre_run = [this](Invocation& inv) -> base::Result<void> {
      events.push_back("hook " + inv.command.name());
      if (!hook_error.empty()) return base::Fail(hook_error);
      return {};
    };
    Command& go =
        root->AddCommand(CommandSpec{.name = "go",
                                     .short_help = "Go somewhere  ",
                                     .run = [this](Invocation& inv) -> base::Result<void> {
                                       events.push_back("run go");
                                       run_args = inv.args;
                                       list_value = inv.command.flags().Get(*env_flag);
                                       int_value = inv.command.flags().Get(*port_flag);
                                       bool_value = inv.command.flags().Get(*wait_flag);
                                       string_value = inv.command.flags().Get(*name_flag);
                                       return {};
                                     }});
    // The handles are stored after go exists; its run operation reads them through the optionals,
    // which are filled by the time a command line is run.
    name_flag = go.flags().String("name", "dflt", "A name");
    port_flag = go.flags().Int64("port", 8080, "A port");
    wait_flag = go.flags().Bool("wait", false, "Wait");
    env_flag = go.flags().StringList("env", {"X=1"}, "Variables");
    go.MarkRequired("name");
    go.MarkRequired("port");
    // gone is two insertions away from go, the largest distance at which a name is still
    // suggested.
    root->AddCommand(CommandSpec{.name = "gone",
                                 .short_help = "Gone",
                                 .run = [](Invocation&) -> base::Result<void> { return {}; }});
    // Without a run operation, group answers its own name with help and succeeds.
    Command& group = root->AddCommand(CommandSpec{.name = "group", .short_help = "A group"});
    group.AddCommand(CommandSpec{
        .name = "leaf", .short_help = "A leaf", .run = [this](Invocation&) -> base::Result<void> {
          events.push_back("run leaf");
          // Fails on each run, which gives the tests an error that comes from the operation
          // itself.
          return base::Fail("leaf failed");
        }});
  }

  struct Outcome {
    bool ok;
    std::string error, out, err;
  };
  // Call it once per Tree: ExecuteTree adds the help and completion commands on each call, and
  // events keep adding up.
  Outcome Run(std::vector<std::string> words) {
    std::ostringstream out, err;
    auto r = ExecuteTree(*root, words, out, err);
    return {r.has_value(), r ? "" : r.error().message(), out.str(), err.str()};
  }
};

TEST(CommandTest, RunOrderHookBeforeRequiredFlags) {
  Tree t;
  auto o = t.Run({"go"});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "required flag(s) \"name\", \"port\" not set");
  // The hook ran and go did not, so the required-flag check sits between them.
  EXPECT_EQ(t.events, (std::vector<std::string>{"hook go"}));
  // A required flag given with its default value counts as given.
  Tree t2;
  o = t2.Run({"go", "--name", "dflt", "--port=8080"});
  EXPECT_TRUE(o.ok) << o.error;
  EXPECT_EQ(t2.events, (std::vector<std::string>{"hook go", "run go"}));
}

TEST(CommandTest, HookErrorEndsRunWithThatError) {
  Tree t;
  t.hook_error = "sign-in failed";
  auto o = t.Run({"go", "--name", "x", "--port", "1"});
  EXPECT_EQ(o.error, "sign-in failed");
  EXPECT_EQ(t.events, (std::vector<std::string>{"hook go"}));
  EXPECT_EQ(o.err.substr(0, 22), "Error: sign-in failed\n");
}

// The go cases leave out its required flags and still succeed, because help is printed before the
// hook and the check. In "-h go" the root already knows -h as a boolean flag, so go is still found
// and receives the flag.
TEST(CommandTest, HelpAndNotRunnableSkipHookAndChecks) {
  static const struct {
    const char* name;
    std::vector<std::string> words;
    const char* out_prefix;
    std::vector<std::string> events;  // the help command is an ordinary command: it meets the hook
  } kCases[] = {
      {"long flag", {"go", "--help"}, "Go somewhere\n\nUsage:\n  prog go [flags]\n", {}},
      {"short flag", {"-h", "go"}, "Go somewhere\n\nUsage:\n", {}},
      {"help=true", {"go", "--help=true"}, "Go somewhere\n\n", {}},
      {"not runnable", {"group"}, "A group\n\nUsage:\n  prog group [command]\n", {}},
      {"help command",
       {"help", "group", "leaf"},
       "A leaf\n\nUsage:\n  prog group leaf [flags]\n",
       {"hook help"}},
      {"help no topic",
       {"help"},
       "Prog does things.\n\nUsage:\n  prog [flags]\n  prog [command]\n",
       {"hook help"}},
  };
  for (const auto& c : kCases) {
    Tree t;
    auto o = t.Run(c.words);
    EXPECT_TRUE(o.ok) << c.name << ": " << o.error;
    // Compares just the start, cut to the length of the expected prefix, so the rest of the usage
    // block is not checked here.
    EXPECT_EQ(o.out.substr(0, std::string(c.out_prefix).size()), c.out_prefix) << c.name;
    EXPECT_EQ(o.err, "") << c.name;
    EXPECT_EQ(t.events, c.events) << c.name;
  }
}

TEST(CommandTest, FlagValuesAndPositionals) {
  static const struct {
    const char* name;
    std::vector<std::string> words;
    // In "--wait false" the word false stays positional, since a boolean flag does not take the
    // next word; after "--" even "-h" is positional.
    std::vector<std::string> args;
    // The first --env replaces the default X=1 and later ones append. In A=1,"B=2,3" the quotes
    // protect the inner comma, so that word gives two items.
    std::vector<std::string> env;
    // Base prefixes, a sign and underscores are accepted: -0x10 is read as -16, 0b101 as 5 and 1_0
    // as 10.
    std::int64_t port;
    bool wait;
    // An empty "--name=" replaces dflt and still counts as given; of two --name flags the last one
    // wins; "-dash" is taken as a value despite its dash.
    std::string value;
  } kCases[] = {
      {"defaults kept", {"go", "--name=", "--port", "0"}, {}, {"X=1"}, 0, false, ""},
      {"list replaces then appends",
       {"go", "--env", "A=1,\"B=2,3\"", "--name", "n", "--env=C=", "--port", "-0x10"},
       {},
       {"A=1", "B=2,3", "C="},
       -16,
       false,
       "n"},
      {"bool word after flag is positional",
       {"go", "--wait", "false", "--name", "-dash", "--port", "0b101"},
       {"false"},
       {"X=1"},
       5,
       true,
       "-dash"},
      {"bool explicit false",
       {"go", "--wait=F", "--name", "a", "--name", "b", "--port=1_0"},
       {},
       {"X=1"},
       10,
       false,
       "b"},
      {"dashdash ends flags",
       {"go", "--name", "a", "--port", "07", "--", "--wait", "-h"},
       {"--wait", "-h"},
       {"X=1"},
       7,
       false,
       "a"},
      {"flags before command word",
       {"--name", "a", "go", "--port", "1", "x"},
       {"x"},
       {"X=1"},
       1,
       false,
       "a"},
  };
  for (const auto& c : kCases) {
    Tree t;
    auto o = t.Run(c.words);
    // Ends the whole test on a failed run, since the fields compared below would then hold their
    // initial values.
    ASSERT_TRUE(o.ok) << c.name << ": " << o.error;
    EXPECT_EQ(t.run_args, c.args) << c.name;
    EXPECT_EQ(t.list_value, c.env) << c.name;
    EXPECT_EQ(t.int_value, c.port) << c.name;
    EXPECT_EQ(t.bool_value, c.wait) << c.name;
    EXPECT_EQ(t.string_value, c.value) << c.name;
  }
}

// Covers words that do not resolve, flags that do not parse and an operation that fails. The flag
// cases also lack go's required flags, yet the parse error is the one reported, because parsing
// comes first.
TEST(CommandTest, TreeMessages) {
  static const struct {
    const char* name;
    std::vector<std::string> words;
    // Compared in full. "GO" is matched without regard to case: go is at distance 0 and gone at 2,
    // while group is at 3 and does not start with "go".
    const char* error;
  } kCases[] = {
      {"unknown word", {"nosuch"}, "unknown command \"nosuch\" for \"prog\""},
      {"suggest by distance and prefix",
       {"GO"},
       "unknown command \"GO\" for \"prog\"\n\nDid you mean this?\n\tgo\n\tgone\n"},
      {"suggest by prefix only",
       {"gr"},
       "unknown command \"gr\" for \"prog\"\n\nDid you mean this?\n\tgo\n\tgroup\n"},
      {"unknown long flag", {"go", "--nope=1"}, "unknown flag: --nope"},
      {"unknown shorthand", {"go", "-hx"}, "unknown shorthand flag: 'x' in -x"},
      {"missing value", {"go", "--port"}, "flag needs an argument: --port"},
      {"bad syntax dashes", {"go", "---x"}, "bad flag syntax: ---x"},
      {"bad syntax equals", {"go", "--=x"}, "bad flag syntax: --=x"},
      {"bad int",
       {"go", "--port", "12a"},
       "invalid argument \"12a\" for \"--port\" flag: parsing \"12a\": invalid syntax"},
      {"bad bool",
       {"go", "--wait=yes"},
       "invalid argument \"yes\" for \"--wait\" flag: parsing \"yes\": invalid syntax"},
      {"bad help value",
       {"go", "--help=2"},
       "invalid argument \"2\" for \"-h, --help\" flag: parsing \"2\": invalid syntax"},
      {"operation error", {"group", "leaf"}, "leaf failed"},
  };
  for (const auto& c : kCases) {
    Tree t;
    auto o = t.Run(c.words);
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name;
  }
}

TEST(CommandTest, FailureReports) {
  Tree t;
  auto o = t.Run({"nosuch"});
  EXPECT_EQ(o.err,
            "Error: unknown command \"nosuch\" for \"prog\"\nRun 'prog --help' for usage.\n");
  EXPECT_EQ(o.out, "");
  Tree t2;
  o = t2.Run({"group", "leaf"});
  // The usage block is that of leaf, not of the root, and the last newline makes the empty line
  // after it.
  EXPECT_EQ(o.err,
            "Error: leaf failed\nUsage:\n  prog group leaf [flags]\n\nFlags:\n"
            "  -h, --help   help for leaf\n\n");
}

TEST(CommandTest, UnknownHelpTopicGoesToErrorStreamAndSucceeds) {
  Tree t;
  auto o = t.Run({"help", "no`pe", "x"});
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.out, "");
  // The word with a backtick in it is put in double quotes, while the plain x gets backticks. The
  // 45 characters compared end inside the root's usage line.
  EXPECT_EQ(o.err.substr(0, 45), "Unknown help topic [\"no`pe\" `x`]\nUsage:\n  pro");
}

TEST(CommandTest, UsageLayout) {
  Tree t;
  auto o = t.Run({"--help"});
  // The list is sorted by name and includes the added help and completion commands. The two blanks
  // after "Go somewhere" come from its short help, which the list does not trim.
  EXPECT_EQ(o.out,
            "Prog does things.\n\n"
            "Usage:\n  prog [flags]\n  prog [command]\n\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  go          Go somewhere  \n"
            "  gone        Gone\n"
            "  group       A group\n"
            "  help        Help about any command\n\n"
            "Flags:\n  -h, --help   help for prog\n\n"
            "Use \"prog [command] --help\" for more information about a command.\n");
  Tree t2;
  o = t2.Run({"go", "-h"});
  // As the opening help text, the same short help is trimmed. Required flags carry no mark, and a
  // boolean flag that defaults to false shows no default.
  EXPECT_EQ(o.out,
            "Go somewhere\n\nUsage:\n  prog go [flags]\n\nFlags:\n"
            "      --env strings   Variables (default [X=1])\n"
            "  -h, --help          help for go\n"
            "      --name string   A name (default \"dflt\")\n"
            "      --port int      A port (default 8080)\n"
            "      --wait          Wait\n");
}

// Flags declared as data: the handle reads the value of its own type, a
// required declaration is checked like a required mark, and a name that was
// never declared stops the program wherever it is used.
TEST(FlagHandlesTest, DeclaredOnceAndReadByHandle) {
  Command root(CommandSpec{.name = "prog"});
  Command& cmd = root.AddCommand(CommandSpec{.name = "cmd"});
  auto& flags = cmd.flags();
  auto id = flags.String("id", "", "An id", Need::kRequired);
  auto count = flags.Int64("count", 3, "A count");
  auto env = flags.StringList("env", {}, "Variables");
  auto wait = flags.Bool("wait", false, "Wait");
  std::string got_id;
  std::int64_t got_count = 0;
  std::vector<std::string> got_env;
  bool got_wait = false;
  // Set after the flags, because the operation uses their handles. It captures locals by
  // reference, so cmd must not run once they are gone.
  cmd.SetRun([&](Invocation& inv) -> base::Result<void> {
    got_id = inv.command.flags().Get(id);
    got_count = inv.command.flags().Get(count);
    got_env = inv.command.flags().Get(env);
    got_wait = inv.command.flags().Get(wait);
    return {};
  });
  std::ostringstream out, err;
  auto missing = cmd.Execute({"--count", "5"}, out, err);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "required flag(s) \"id\" not set");
  // A second Execute on the same command asks for the help flag again, so adding it twice has to
  // be harmless.
  ASSERT_TRUE(cmd.Execute({"--id", "a/b", "--count", "5", "--env", "A=1,B=2", "--wait"}, out, err));
  EXPECT_EQ(got_id, "a/b");
  EXPECT_EQ(got_count, 5);
  EXPECT_EQ(got_env, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_TRUE(got_wait);
}

TEST(FlagHandlesDeathTest, UndeclaredNamesStopTheProgram) {
  Command cmd(CommandSpec{.name = "cmd"});
  cmd.flags().String("app-id", "", "App ID");
  // EXPECT_DEATH runs its statement in a child process, so the test goes on after each stop and
  // can check several.
  EXPECT_DEATH(cmd.MarkRequired("app_id"), "flag --app_id was never declared");
  // Handles of another set: one misspelt, one of another type.
  FlagSet other;
  // A handle is not tied to the set that made it: Get looks its name up in cmd's set and checks
  // the type there.
  auto misspelt = other.String("appid", "", "App ID");
  auto other_type = other.Bool("app-id", false, "App ID");
  EXPECT_DEATH((void)cmd.flags().Get(misspelt), "flag --appid was never declared");
  EXPECT_DEATH((void)cmd.flags().Get(other_type), "flag --app-id was read as another type");
}

}  // namespace
}  // namespace skyvane::commandline
