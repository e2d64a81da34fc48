// The directory look-ups for Java: the host and the database name of a database alias.
//
// Names cross between Java's UTF-16 strings and the directory's bytes by the system's one rule
// for names (framework/text/file-names.h): a Java string is the wide form of the bytes
// (kvz::fromMultibyte), so a character above U+00FF is its UTF-8 bytes (four for one outside the
// Basic Multilingual Plane), and a byte that is no such UTF-8 comes back as the unit of its value
// and goes out again as that byte.
#include <jni.h>

#include <cctype>
#include <cstring>
#include <string>

#include "framework/text/wide.h"
#include "kvzor/bridge.h"

namespace {

// A blank-padded field cut at its first blank.
std::string word(const char* field, size_t size) {
    std::string text(field, strnlen(field, size));
    const size_t blank = text.find(' ');
    return blank == std::string::npos ? text : text.substr(0, blank);
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The bytes of a Java string; empty for null.
std::string bytesOf(JNIEnv* env, jstring text) {
    if (!text) return {};
    const jsize length = env->GetStringLength(text);
    const jchar* chars = env->GetStringChars(text, nullptr);
    if (!chars) return {};  // out of memory: the JVM has an exception pending
    const std::u16string wide(reinterpret_cast<const char16_t*>(chars), static_cast<size_t>(length));
    env->ReleaseStringChars(text, chars);
    return kvz::toMultibyte(wide);
}

// A new Java string of the bytes.
jstring stringOf(JNIEnv* env, const std::string& bytes) {
    const std::u16string wide = kvz::fromMultibyte(bytes);
    static_assert(sizeof(jchar) == sizeof(char16_t));
    return env->NewString(reinterpret_cast<const jchar*>(wide.data()), static_cast<jsize>(wide.size()));
}

// Walks the system database directory; `visit` returns false to stop. False when it cannot be opened.
template <class Visit>
bool walkDatabases(Visit visit) {
    Qx4SqlStatus status{};
    uint16_t handle = 0, count = 0;
    if (sqledosd_api("", &handle, &count, &status) != 0 || status.sqlcode != 0) return false;
    for (uint16_t i = 0; i < count; ++i) {
        Qx4DbDirEntry* entry = nullptr;
        if (sqledgne_api(handle, &entry, &status) != 0 || entry == nullptr) break;
        if (!visit(*entry)) break;
    }
    sqledcls_api(handle, &status);
    return true;
}

}  // namespace

extern "C" JNIEXPORT jstring JNICALL
Java_com_quarnell_storage_vorn_kvzor_QX4wrapper_getNodeForDB(JNIEnv* env, jclass, jstring alias) {
    const std::string wanted = bytesOf(env, alias);
    std::string answer;
    walkDatabases([&](const Qx4DbDirEntry& db) {
        if (!sameIgnoringCase(word(db.alias, sizeof db.alias), wanted)) return true;
        Qx4SqlStatus status{};
        uint16_t handle = 0, count = 0;
        if (sqlenops_api(&handle, &count, &status) == 0 && status.sqlcode == 0) {
            for (uint16_t i = 0; i < count; ++i) {
                Qx4NodeDirEntry* node = nullptr;
                if (sqlengne_api(handle, &node, &status) != 0 || node == nullptr) break;
                if (std::memcmp(node->nodename, db.nodename, 8) == 0) {
                    answer.assign(node->hostname, strnlen(node->hostname, 255));
                    break;
                }
            }
            sqlencls_api(handle, &status);
        }
        if (answer.empty()) answer = "localhost";
        return false;
    });
    return stringOf(env, answer);
}

extern "C" JNIEXPORT jstring JNICALL
Java_com_quarnell_storage_vorn_kvzor_QX4wrapper_getDBForAlias(JNIEnv* env, jclass, jstring alias) {
    const std::string wanted = bytesOf(env, alias);
    std::string answer;
    walkDatabases([&](const Qx4DbDirEntry& db) {
        if (sameIgnoringCase(word(db.alias, sizeof db.alias), wanted))
            answer = word(db.dbname, sizeof db.dbname);
        return true;
    });
    return stringOf(env, answer);
}
