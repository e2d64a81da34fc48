/*
 * Hashes and checks passwords and makes random hex strings with libsodium, which each public
 * function initialises first. A hash string carries its own salt and cost settings, so a check
 * needs only that string and the password.
 */
#include "platform/vrqapi/password-hash.h"

#include <sodium.h>

#include <mutex>
#include <vector>

#include "platform/vrqapi/vrq-error.h"
#include "platform/vrqapi/vrqapi.h"

namespace vrq {
namespace {

void initSodium() {
    static std::once_flag once;
    // If the initialisation throws, the flag stays unset and the next caller tries again.
    std::call_once(once, [] {
        if (sodium_init() < 0) fail(VLQ_RC_STORE_ERROR, "libsodium cannot be initialised");
    });
}

}  // namespace

// Each call draws a new salt, so equal passwords give different strings; compare them through
// verifyPassword, not by equality.
std::string hashPassword(std::string_view password) {
    initSodium();
    char out[crypto_pwhash_STRBYTES];
    const char* p = password.empty() ? "" : password.data();
    if (crypto_pwhash_str(out, p, password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        fail(VLQ_RC_NO_MEMORY, "password hash failed");
    return out;
}

bool verifyPassword(const std::string& hash, std::string_view password) {
    initSodium();
    const char* p = password.empty() ? "" : password.data();  // never a null pointer into libsodium
    return crypto_pwhash_str_verify(hash.c_str(), p, password.size()) == 0;
}

std::string randomHex(size_t n) {
    initSodium();
    std::vector<unsigned char> bytes(n);
    randombytes_buf(bytes.data(), n);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace vrq
