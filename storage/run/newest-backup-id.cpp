/*
 * Finds the greatest backup id of a prefix by reading archive descriptions and cutting the id out
 * of each one that has the right shape. The overloads end in one query loop, which switches the
 * session's file space for its own duration. The combined form runs that loop once for each
 * program's objects and keeps the greater id. An exception from either query leaves without a
 * result.
 */
#include "storage/run/newest-backup-id.h"

#include <cstring>
#include <string_view>

#include "framework/text/wide.h"
#include "storage/wrapper/filespace.h"
#include "storage/wrapper/query.h"

namespace {

constexpr std::size_t kMuxKey = 16;  // characters of the description a data object's name holds

// Makes the queried file space current while it lives.
class FilespaceCurrent {
  public:
    // The old name is copied before the body switches the file space, so the destructor has it to
    // put back.
    FilespaceCurrent(OKR_Vorn::Session& session, const std::string& filespace)
        : session_(session), before_(session.filespace()) {
        session_.set_filespace(filespace);
    }
    ~FilespaceCurrent() { session_.set_filespace(before_); }
    FilespaceCurrent(const FilespaceCurrent&) = delete;
    FilespaceCurrent& operator=(const FilespaceCurrent&) = delete;

  private:
    OKR_Vorn::Session& session_;
    std::string before_;
};

// Digits and upper-case hexadecimal digits: the characters of an id's time stamp.
bool stampCharacters(std::u16string_view text) {
    for (const char16_t c : text)
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
    return true;
}

}  // namespace

std::optional<std::u16string> newestStoredBackupId(OKR_Vorn::Session& session, const std::u16string& lead,
                                                   std::size_t length, OKR_Vorn::QueryTries* tries) {
    // A longer lead is cut to what object names hold, so the name pattern may match too much; the
    // loop compares the whole lead again.
    return newestStoredBackupId(session, std::string(OKR_Vorn::kMuxFilespace), u"",
                                u"\\" + lead.substr(0, kMuxKey) + u"*", lead, length, tries);
}

std::optional<std::u16string> newestBackupIdOfPrefix(OKR_Vorn::Session& session, const std::u16string& lead,
                                                     std::size_t length, BackupIdQueryTries* tries) {
    std::optional<std::u16string> newest =
        newestStoredBackupId(session, lead, length, tries ? &tries->service : nullptr);
    const std::optional<std::u16string> earlier =
        newestStoredBackupId(session, kEarlierEngineFilespace, kvz::fromMultibyte(kEarlierEngineHighLevel),
                             u"*", lead, length, tries ? &tries->earlier : nullptr);
    // An empty result never wins: the earlier engine's id counts only when it is the sole one or
    // the greater.
    if (earlier && (!newest || *earlier > *newest)) newest = earlier;
    return newest;
}

std::optional<std::u16string> newestStoredBackupId(OKR_Vorn::Session& session, const std::string& filespace,
                                                   const std::u16string& path, const std::u16string& name,
                                                   const std::u16string& lead, std::size_t length,
                                                   OKR_Vorn::QueryTries* tries) {
    // Declared before the query, so it is destroyed after it, and the old file space returns only
    // once the query object is gone.
    const FilespaceCurrent current(session, filespace);
    const std::string narrowLead = kvz::toMultibyte(lead);
    auto data = OKR_Vorn::new_archive_query_data(OKR_Vorn::new_file_object_name(filespace, path, name),
                                                 narrowLead + "*");
    OKR_Vorn::Archive_Query query(session, *data, tries);
    std::optional<std::u16string> newest;
    while (query.get_next() == VLQ_RC_MORE_DATA) {
        const vlqArchiveResp& r = query.response();
        // The length is bounded by the array, so a description without a terminating zero is not
        // read past its end.
        const std::u16string description =
            kvz::fromMultibyte(std::string(r.descr, strnlen(r.descr, sizeof r.descr)));
        // The size tests come first: they keep the index in range and the subtraction from
        // wrapping. With lead "AB" and length 6, "AB12F0_x" yields "AB12F0", while "AB12F0" and
        // "AB12f0_x" are skipped.
        if (length <= lead.size() || description.size() <= length || description[length] != u'_' ||
            description.compare(0, lead.size(), lead) != 0 ||
            !stampCharacters(std::u16string_view(description).substr(lead.size(), length - lead.size())))
            continue;
        std::u16string id = description.substr(0, length);
        // Candidates share length and lead, and digits sort before A to F, so text order is the
        // numeric order of the stamps.
        if (!newest || id > *newest) newest = std::move(id);
    }
    return newest;
}
