// The binding of the database bridge library: loads it by file name for one request, calls its
// two entry points, and finds the database instance that holds a database alias.
//
// One wrapper per request, used by one thread; the library is loaded with RTLD_NODELETE (the
// database it drives may keep threads in it) and its handle closed with the wrapper. Texts go to
// the bridge in their multibyte form. The wrapper never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/handlers/appserver-bridge-record.h"

namespace kestel {

class KVZOR_QX4Wrapper {
  public:
    static constexpr uint32_t kLibraryMissing = 126;
    static constexpr uint32_t kEntryPointMissing = 127;

    // The library of the kvzorlibrary setting.
    KVZOR_QX4Wrapper();
    explicit KVZOR_QX4Wrapper(const std::string& library);
    ~KVZOR_QX4Wrapper();
    KVZOR_QX4Wrapper(const KVZOR_QX4Wrapper&) = delete;
    KVZOR_QX4Wrapper& operator=(const KVZOR_QX4Wrapper&) = delete;

    bool loaded() const { return loaded_; }
    const std::u16string& errorText() const { return errorText_; }
    uint32_t errorCode() const { return errorCode_; }

    // 1 with the loading failure in the record when the library is not loaded; otherwise what the
    // entry point returned. The backup's instance is QX4INSTANCE as the service found it at start
    // (an empty value counts), else the search of checkdb; it is written into the record.
    int backupdb(std::u16string alias, std::u16string user, std::u16string password, KVZOR_QX4Result& result);
    int restoredb(std::u16string alias, std::u16string instance, std::u16string user, std::u16string password,
                  std::u16string timestamp, std::u16string stopTime, int rollforward,
                  KVZOR_QX4Result& result);

    // Appends the first instance that the instance-list tool lists and for which
    // "checkdb <instance> <alias>" exits with 0; nothing when there is none.
    void checkdb(std::u16string& instance, std::u16string alias);
    // Appends "<QX4 Path Name>/bin/qx4ilist".
    void findInstanceList(std::u16string& path);

    // QX4INSTANCE as this process had it at start.
    static const std::optional<std::string>& startInstance();

  private:
    void load(const std::string& library);
    void failed(KVZOR_QX4Result& result) const;

    bool loaded_ = false;
    std::u16string errorText_;
    uint32_t errorCode_ = 0;
    kvzor_qx4_backupdb_fn backupdbEntry_ = nullptr;
    kvzor_qx4_restoredb_fn restoredbEntry_ = nullptr;
    void* library_ = nullptr;
};

// The database runs the vendor library in this process; the library connects to KESTEL_PORT and
// reads the profile of ZOLT_PROFILE. Sets KESTEL_PORT to the port this service listens on (which
// -p may have chosen) and, when ZOLT_PROFILE is unset or empty, ZOLT_PROFILE to the initORQ.utl of
// the service's folder (the file jobs' profile). A start step: it changes the environment, so it
// runs before any job thread reads it.
void pointLibraryAtService();

// Copies `text` into a field of `size` bytes, cut to size - 1 and zero-terminated.
void copyBounded(char* field, size_t size, const std::string& text);
// The zero-terminated text of a field of `size` bytes (no terminator: the whole field).
std::string fieldText(const char* field, size_t size);

}  // namespace kestel
