/*
 * Tests command-line parsing through ParseOptions, with a map standing in for the environment, and
 * checks the option table against the texts made from it. One test walks Declared(), so a new
 * numeric option has its range and help entry checked without a new case. The others pin down both
 * value syntaxes and the fallbacks, fault rules, and the exact wording of errors.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace skyvane::emulator {
namespace {

// The returned function holds its own copy of the map, so it may outlive the argument. std::less<>
// lets find take the string_view directly, without building a string.
Environment EnvOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(OptionsTest, ParsesBothSyntaxesAndFallsBackToTheEnvironment) {
  // Mixes "--name=value" with "--name value" in one command line. The account is given both ways
  // with different values to show which one wins; the key comes from its variable alone.
  auto o = ParseOptions(
      {"--data-dir=d", "--listen", "[::1]:0", "--max-headers=7", "--no-postgres", "--account",
       "a@b.c:pw"},
      EnvOf({{"SKYVANE_EMULATOR_ACCOUNT", "x@y.z:other"}, {"SKYVANE_EMULATOR_API_KEY", "key1"}}));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->data_dir, "d");
  // The brackets around the IPv6 address are gone, and its inner colons were not mistaken for the
  // one before the port.
  EXPECT_EQ(o->host, "::1");
  EXPECT_EQ(o->port, 0);
  EXPECT_EQ(o->max_headers, 7);
  EXPECT_TRUE(o->no_postgres);
  EXPECT_EQ(o->account_email, "a@b.c");  // the flag wins over the variable
  EXPECT_EQ(o->api_key, "key1");         // the variable stands in for the flag

  // If the empty variable were used, SetAccount would refuse it and the parse would fail.
  auto e = ParseOptions({"--data-dir", "d"}, EnvOf({{"SKYVANE_EMULATOR_ACCOUNT", ""}}));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_FALSE(e->account_email);  // an empty variable counts as unset

  // Succeeds although the required --data-dir is missing.
  auto h = ParseOptions({"--help"});
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->help);
}

TEST(OptionsTest, EveryNumberHonoursItsRangeAndEveryOptionIsDocumented) {
  const Options defaults;
  std::string help = Help();
  for (const Option& opt : Declared()) {
    std::string name(opt.name);
    // The two leading spaces and the text after the name tie the match to an option's own entry. A
    // mention inside a description doesn't count, and "--max-connections N" can't be satisfied by
    // --max-connections-per-address.
    EXPECT_NE(help.find("  " + name + (opt.value.empty() ? "\n" : " " + std::string(opt.value))),
              std::string::npos)
        << name;
    // Compares two truths, so it checks both directions: ordinary options must be in the usage
    // line, limits and faults must not.
    EXPECT_EQ(Usage().find(name) != std::string::npos, opt.section == Section::kOptions) << name;
    if (opt.number == nullptr) continue;
    // ParseOptions range-checks only values it is given, so a default outside its own range would
    // go unnoticed without this.
    EXPECT_GE(defaults.*opt.number, opt.min) << name;
    EXPECT_LE(defaults.*opt.number, opt.max) << name;
    // Both bounds belong to the range. For --upload-url-ttl-s the lower one goes in as a separate
    // "-86400", so this also shows that a value may begin with a dash.
    for (std::int64_t n : {opt.min, opt.max}) {
      auto o = ParseOptions({"--data-dir", "d", name, std::to_string(n)});
      ASSERT_TRUE(o) << name << " " << n << ": " << o.error().message();
      EXPECT_EQ((*o).*opt.number, n) << name;
    }
    // One step beyond each bound, trailing garbage and an empty value. With a minimum of 0 the
    // first is "-1". The equals form is used below, so the empty text arrives as an inline value.
    for (const std::string& bad : std::vector<std::string>{std::to_string(opt.min - 1),
                                                           std::to_string(opt.max + 1), "1x", ""}) {
      auto o = ParseOptions({"--data-dir", "d", name + "=" + bad});
      ASSERT_FALSE(o) << name << " " << bad;
      EXPECT_EQ(o.error().message(), name + " wants an integer from " + std::to_string(opt.min) +
                                         " to " + std::to_string(opt.max) + ", not \"" + bad +
                                         "\"");
    }
  }
}

TEST(OptionsTest, ReadsFaultRulesInTheirOrder) {
  // Covers the three fault types and the ways to write a rate: a fraction with or without a
  // leading zero, a whole number and a percentage. The delays stay under the default 60 s body
  // timeout, or the final check would refuse the command line.
  auto o = ParseOptions({"--data-dir", "d", "--fault", "storage:503:0.5", "--fault",
                         "all:503+retry-after=3:25%", "--fault=status:reset:1", "--fault",
                         "start:delay=250ms:0", "--fault", "auth:delay=2s:.5", "--fault-seed",
                         "18446744073709551615"});
  ASSERT_TRUE(o) << o.error().message();
  ASSERT_EQ(o->faults.size(), 5u);
  const FaultRule& storage = o->faults[0];
  EXPECT_EQ(storage.kind, CallKind::kStorage);
  EXPECT_EQ(storage.fault.type, FaultType::k503);
  // -1 stands for a 503 without Retry-After, which keeps it apart from a delay of 0 seconds.
  EXPECT_EQ(storage.fault.retry_after_s, -1);
  EXPECT_EQ(storage.rate, 0.5);
  // "all" is stored as the absence of a kind.
  EXPECT_EQ(o->faults[1].kind, std::nullopt);
  EXPECT_EQ(o->faults[1].fault.retry_after_s, 3);
  EXPECT_EQ(o->faults[1].rate, 0.25);
  EXPECT_EQ(o->faults[2].fault.type, FaultType::kReset);
  EXPECT_EQ(o->faults[2].rate, 1.0);
  EXPECT_EQ(o->faults[3].fault.type, FaultType::kDelay);
  EXPECT_EQ(o->faults[3].fault.delay_ms, 250);
  // Seconds are converted: "2s" becomes 2000 ms.
  EXPECT_EQ(o->faults[4].fault.delay_ms, 2000);
  // The largest unsigned 64-bit value, beyond what the signed parser for the other numbers could
  // hold.
  EXPECT_EQ(o->fault_seed, 18446744073709551615u);
  // Also fixes the place of --fault as the first entry under its heading.
  EXPECT_NE(Help().find("\nFaults:\n  --fault KIND:FAULT:RATE\n"), std::string::npos) << Help();

  auto none = ParseOptions({"--data-dir", "d"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->faults.empty());
  // No seed is different from a seed of 0: the optional stays empty.
  EXPECT_FALSE(none->fault_seed);
}

TEST(OptionsTest, RefusesMalformedCommandLines) {
  // Each command line has one mistake, so the message expected is the first that parsing meets.
  // Cases that fail in the checks after the argument loop need --data-dir, or its absence would be
  // reported instead.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {{"--listen", "127.0.0.1:1"}, "--data-dir is required"},
      {{"--data-dir="}, "--data-dir must not be empty"},
      {{"--data-dir", "d", "--listen"}, "--listen needs a value"},
      {{"--data-dir", "d", "--listen", "8787"}, "--listen wants HOST:PORT"},
      {{"--data-dir", "d", "--run-build-commands=yes"}, "--run-build-commands takes no value"},
      {{"--data-dir", "d", "extra"}, "unknown argument \"extra\""},
      {{"--data-dir", "d", "--account", ":pw"},
       "--account wants EMAIL:PASSWORD with both parts non-empty"},
      {{"--data-dir", "d", "--account", "a:b", "--api-key", "k 1"},
       "--api-key wants a key without blanks"},
      {{"--data-dir", "d", "--fault", "storage:503"},
       "--fault wants KIND:FAULT:RATE, not \"storage:503\""},
      {{"--data-dir", "d", "--fault", "store:503:1"},
       "--fault wants a KIND of auth, upload-url, storage, start, status, deployments, database, "
       "delete, or all, not \"store:503:1\""},
      {{"--data-dir", "d", "--fault=start:502:1"},
       "--fault wants a FAULT of 503, 503+retry-after=SECONDS, reset or delay=DURATION (such as "
       "250ms or 2s, at most 600s), not \"start:502:1\""},
      {{"--data-dir", "d", "--fault", "start:503+retry-after=soon:1"},
       "--fault wants a FAULT of 503, 503+retry-after=SECONDS, reset or delay=DURATION (such as "
       "250ms or 2s, at most 600s), not \"start:503+retry-after=soon:1\""},
      {{"--data-dir", "d", "--fault", "start:delay=300:1"},
       "--fault wants a FAULT of 503, 503+retry-after=SECONDS, reset or delay=DURATION (such as "
       "250ms or 2s, at most 600s), not \"start:delay=300:1\""},
      {{"--data-dir", "d", "--fault", "start:delay=601s:1"},
       "--fault wants a FAULT of 503, 503+retry-after=SECONDS, reset or delay=DURATION (such as "
       "250ms or 2s, at most 600s), not \"start:delay=601s:1\""},
      {{"--data-dir", "d", "--fault", "start:reset:1.5"},
       "--fault wants a RATE from 0 to 1 or from 0% to 100%, not \"start:reset:1.5\""},
      {{"--data-dir", "d", "--fault", "start:reset:-0.1"},
       "--fault wants a RATE from 0 to 1 or from 0% to 100%, not \"start:reset:-0.1\""},
      {{"--data-dir", "d", "--fault", "start:reset:101%"},
       "--fault wants a RATE from 0 to 1 or from 0% to 100%, not \"start:reset:101%\""},
      {{"--data-dir", "d", "--fault", "start:reset:nan"},
       "--fault wants a RATE from 0 to 1 or from 0% to 100%, not \"start:reset:nan\""},
      {{"--data-dir", "d", "--fault", "all:delay=60s:1"},
       "--fault delay=60000ms is not shorter than --body-timeout-s (60 s)"},
      {{"--data-dir", "d", "--upload-timeout-s", "5", "--fault", "storage:delay=5s:0.1"},
       "--fault delay=5000ms is not shorter than --upload-timeout-s (5 s)"},
      {{"--data-dir", "d", "--fault-seed", "0x10"},
       "--fault-seed wants an integer from 0 to 18446744073709551615, not \"0x10\""},
  };
  for (const auto& c : kCases) {
    // No environment is passed, so variables set on the machine running the test can't change the
    // outcome.
    auto o = ParseOptions(c.args);
    // ASSERT ends the test here, because a successful result has no error to read below. The
    // message identifies the case that was wrongly accepted.
    ASSERT_FALSE(o) << c.message;
    EXPECT_EQ(o.error().message(), c.message);
  }
}

}  // namespace
}  // namespace skyvane::emulator
