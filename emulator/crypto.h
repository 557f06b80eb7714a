// The few cryptographic helpers the emulator needs, on OpenSSL: random
// identifiers and secrets, password hashing, key hashing and URL signing.
#ifndef SKYVANE_EMULATOR_CRYPTO_H_
#define SKYVANE_EMULATOR_CRYPTO_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace skyvane::emulator {

// `n` bytes from the system's random source, as 2*n lower-case hex digits.
// Aborts the process when the random source fails: nothing the emulator
// hands out may be guessable.
std::string RandomHex(std::size_t n);

// Lower-case hex of `bytes`.
std::string Hex(std::string_view bytes);

// Lower-case hex of SHA-256(data).
std::string Sha256Hex(std::string_view data);

// Lower-case hex of HMAC-SHA256(key, data).
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// Lower-case hex of PBKDF2-HMAC-SHA256(password, salt, iterations), 32 bytes.
std::string Pbkdf2Hex(std::string_view password, std::string_view salt, int iterations);

// Equality of two texts in a time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_CRYPTO_H_
