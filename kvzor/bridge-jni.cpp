// The directory look-ups for Java: the host and the database name of a database alias.
#include <jni.h>

#include <cctype>
#include <cstring>
#include <string>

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

// The alias's characters for the life of the object.
class AliasChars {
  public:
    AliasChars(JNIEnv* env, jstring alias) : env_(env), alias_(alias) {
        chars_ = alias ? env->GetStringUTFChars(alias, nullptr) : nullptr;
    }
    ~AliasChars() {
        if (chars_) env_->ReleaseStringUTFChars(alias_, chars_);
    }
    AliasChars(const AliasChars&) = delete;
    AliasChars& operator=(const AliasChars&) = delete;
    std::string text() const { return chars_ ? chars_ : ""; }

  private:
    JNIEnv* env_;
    jstring alias_;
    const char* chars_ = nullptr;
};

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
    const AliasChars wanted(env, alias);
    std::string answer;
    walkDatabases([&](const Qx4DbDirEntry& db) {
        if (!sameIgnoringCase(word(db.alias, sizeof db.alias), wanted.text())) return true;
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
    return env->NewStringUTF(answer.c_str());
}

extern "C" JNIEXPORT jstring JNICALL
Java_com_quarnell_storage_vorn_kvzor_QX4wrapper_getDBForAlias(JNIEnv* env, jclass, jstring alias) {
    const AliasChars wanted(env, alias);
    std::string answer;
    walkDatabases([&](const Qx4DbDirEntry& db) {
        if (sameIgnoringCase(word(db.alias, sizeof db.alias), wanted.text()))
            answer = word(db.dbname, sizeof db.dbname);
        return true;
    });
    return env->NewStringUTF(answer.c_str());
}
