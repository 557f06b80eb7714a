// The built client against peers whose replies never end or inflate far
// beyond any reply the platform sends: each run fails within seconds, in
// bounded memory, and says that the reply was too large.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/cli_env.h"
#include "support/fake_platform.h"
#include "support/files.h"
#include "support/process.h"
#include "support/raw_server.h"
#include "support/signed_in.h"

namespace skyvane {
namespace {

using test::CliEnv;
using test::Ok;
using test::ProcessResult;
using test::RawReply;
using test::RawRequest;
using test::RawServer;
using test::Reply;
using Then = RawReply::Then;

// Generous: a bounded run ends in well under a second, the platform calls'
// own limit is 30 s.
constexpr std::chrono::seconds kWithin{20};
// AddressSanitizer: GCC says so by a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define SKYVANE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SKYVANE_UNDER_ASAN 1
#endif
#endif
#if defined(SKYVANE_UNDER_ASAN)
// Under AddressSanitizer the client's shadow memory, redzones and quarantine
// of freed blocks come on top (and the child starts from the instrumented
// test's own size, see ProcessResult::max_rss_kib): the bound there only
// tells bounded from unbounded, which grows by gigabytes.
constexpr long kPeakKiB = 256 * 1024;
#else
constexpr long kPeakKiB = 64 * 1024;
#endif

// One gzip member of `n` zero bytes, compressed piece by piece.
std::string GzipZeros(std::size_t n) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 16, '\0');
  std::string out;
  char buf[1 << 16];
  for (std::size_t left = n;;) {
    const std::size_t piece = std::min(left, zeros.size());
    left -= piece;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(piece);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

struct BoundedRun {
  ProcessResult result;
  std::chrono::milliseconds took;
};

BoundedRun RunBounded(const CliEnv& env, std::vector<std::string> args) {
  test::ProcessOptions options = env.Options(std::move(args), {});
  options.time_limit = std::chrono::seconds(40);  // the safety net; kWithin is the bound
  const auto start = std::chrono::steady_clock::now();
  BoundedRun run{test::RunProcess(options), {}};
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return run;
}

// The run failed with `message`, soon, and stayed small.
void ExpectBoundedFailure(const BoundedRun& run, const std::string& message) {
  const ProcessResult& r = run.result;
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(run.took, kWithin) << run.took.count() << " ms";
  EXPECT_TRUE(test::FailedWith(r, message)) << r.err.substr(0, 2000);
  EXPECT_GT(r.max_rss_kib, 0);
  EXPECT_LT(r.max_rss_kib, kPeakKiB) << "peak resident set size";
}

std::string KeyCheckReply() {
  const std::string body = Ok("[]");
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `status` asks a platform whose task reply never ends, inflates to 8 GiB,
// or redirects with a body that never ends.
TEST(ReplyBoundsTest, StatusReplyPastTheLimit) {
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  // 2048 members of 4 MiB of zeros each: about 8 MB inflating to 8 GiB.
  const std::string member = GzipZeros(4u << 20);
  const std::size_t kMembers = 2048;
  ASSERT_LT(member.size(), 8u << 10);
  const struct {
    const char* name;
    std::string head;
    const std::string* repeat;
    std::size_t repeat_times;  // 0: without end
    std::string error;         // after "failed to get status: "; {url}: the task's URL
  } kCases[] = {
      {"body without end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", &chunk, 0,
       "read response: reply larger than 16 MiB"},
      {"gzip bomb",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(member.size() * kMembers) + "\r\n\r\n",
       &member, kMembers, "read response: reply larger than 16 MiB"},
      {"redirect without end",
       "HTTP/1.1 302 Found\r\nLocation: /api/v1/tasks/next\r\nTransfer-Encoding: chunked\r\n\r\n",
       &chunk, 0, "request failed: Get \"{url}\": reply larger than 16 MiB"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawServer platform([&](const RawRequest& req) {
      if (req.request_line.starts_with("GET /api/v1/settings/models ")) {
        return RawReply{.bytes = KeyCheckReply()};
      }
      return RawReply{.bytes = c.head,
                      .then = Then::kClose,
                      .repeat = *c.repeat,
                      .repeat_times = c.repeat_times};
    });
    CliEnv env;
    env.SetEndpoint(platform.URL(""));
    env.SetKey("k");
    BoundedRun run = RunBounded(env, {"status", "--task-id", "T"});
    std::string error = c.error;
    if (auto at = error.find("{url}"); at != std::string::npos) {
      error.replace(at, 5, platform.URL("/api/v1/tasks/T"));
    }
    ExpectBoundedFailure(run, "failed to get status: " + error);
    EXPECT_EQ(run.result.out, "");
    std::vector<RawRequest> seen = platform.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].request_line, "GET /api/v1/tasks/T HTTP/1.1");
  }
}

// The storage answers the upload's PUT, a success or a refusal, with a body
// that never ends: bytes keep flowing, so no stall ends it, the 1 MiB bound
// does.
TEST(ReplyBoundsTest, StorageReplyWithoutEnd) {
  const std::string piece(0x10000, '<');
  for (const char* status : {"200 OK", "403 Forbidden"}) {
    SCOPED_TRACE(status);
    RawServer storage([&](const RawRequest&) {
      return RawReply{.bytes = std::string("HTTP/1.1 ") + status + "\r\nConnection: close\r\n\r\n",
                      .then = Then::kClose,
                      .repeat = piece};
    });
    test::FakePlatform fake;
    CliEnv env;
    test::SignIn(fake, env);
    fake.Script("POST", "/api/v1/apps/A/upload-url",
                {Reply{.body = Ok(R"({"upload_url":")" + storage.URL("/bucket/o.zip?sig=s") +
                                  R"(","object_key":"o.zip","expiry":1})")}});
    const std::string dir = env.tmp() + "/../site";
    test::WriteFile(dir + "/index.html", "<p>hi</p>\n");
    BoundedRun run = RunBounded(env, {"deploy-frontend", "--app-id", "A", "--dir", dir});
    ExpectBoundedFailure(
        run, "failed to upload: upload to OSS: upload request: reply larger than 1 MiB");
    EXPECT_TRUE(run.result.out.ends_with("Uploading to cloud storage... ")) << run.result.out;
    ASSERT_EQ(storage.requests().size(), 1u);
    EXPECT_TRUE(storage.requests()[0].request_line.starts_with("PUT /bucket/o.zip?sig=s "));
    EXPECT_EQ(fake.Count("POST", "/api/v1/apps/A/deploy/frontend"), 0u);
  }
}

}  // namespace
}  // namespace skyvane
