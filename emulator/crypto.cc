/*
 * Gives the emulator hex text instead of raw OpenSSL bytes: each digest, derived key or random
 * string is made in a local buffer and passed through Hex. If the random source or password
 * hashing fails, the process ends, so no caller carries on with a weak value.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "base/hex.h"

namespace skyvane::emulator {

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taking each byte as unsigned keeps 0xff from becoming a negative number; it is appended as the
  // two digits ff.
  for (unsigned char c : bytes) base::AppendHex(out, c, 2);
  return out;
}

std::string RandomHex(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    std::fputs("skyvane-emulator: the random source failed\n", stderr);
    std::abort();
  }
  return Hex(bytes);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string Pbkdf2Hex(std::string_view password, std::string_view salt, int iterations) {
  unsigned char out[32];
  // A count below 1 runs as one iteration. The 32 output bytes become 64 hex digits.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations < 1 ? 1 : iterations,
                        EVP_sha256(), sizeof out, out) != 1) {
    std::fputs("skyvane-emulator: password hashing failed\n", stderr);
    std::abort();
  }
  return Hex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs equal lengths; two empty texts are equal without calling it.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace skyvane::emulator
