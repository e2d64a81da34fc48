// Salted, slow password hashes (libsodium's crypto_pwhash_str), so the
// catalog never holds a password or anything that reverses to it.
#pragma once

#include <string>
#include <string_view>

namespace vrq {

// Throws Error 102 when the hash cannot be computed (memory).
std::string hashPassword(std::string_view password);

bool verifyPassword(const std::string& hash, std::string_view password);

// Random bytes as lower-case hex, 2*n characters.
std::string randomHex(size_t n);

}  // namespace vrq
