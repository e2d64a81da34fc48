/*
 * Turns the answers of archive queries into list entries for the run. Both functions build the
 * query data the same way, then take one response at a time for as long as get_next gives
 * VLQ_RC_MORE_DATA. The stub query also decodes each object's stored info, sets its expiration and
 * can drop duplicates, while the multiplexed query keeps just name, description and object id.
 * Each entry is stored together with the session's server.
 */
#include "storage/run/archive-queries.h"

#include <array>
#include <cstring>

#include "framework/log/function-trace.h"
#include "framework/task/backup-id-tools.h"
#include "framework/text/file-names.h"
#include "platform/os/byte-order.h"
#include "storage/wrapper/query.h"

namespace {

using Archive_Query = OKR_Vorn::Query<OKR_Vorn::Archive_Query_Traits>;

std::unique_ptr<OKR_Vorn::Archive_Query_Data> queryData(OKR_Vorn::Session& session,
                                                        const std::u16string& savename,
                                                        const std::u16string& description) {
    return OKR_Vorn::new_archive_query_data(
        OKR_Vorn::new_file_object_name(session.filespace(), u"", savename), kvz::toMultibyte(description));
}

std::string fieldBytes(const char* text, std::size_t size) {
    // A field filled to its last byte has no terminator, so the search for one stops at the
    // field's size.
    return std::string(text, strnlen(text, size));
}

std::u16string field(const char* text, std::size_t size) {
    return kvz::fromMultibyte(fieldBytes(text, size));
}

dsStruct64_t id64(const vlqU64& v) {
    return dsStruct64_t{v.hi, v.lo};
}

std::u16string withoutFirstDevicePrefix(std::u16string name) {
    // The prefix is removed wherever it first stands, not just at the front: /\\.\tape0 becomes
    // /tape0.
    const auto pos = name.find(kDevicePrefix);
    if (pos != std::u16string::npos) name.erase(pos, std::char_traits<char16_t>::length(kDevicePrefix));
    return name;
}

}  // namespace

bool convertObjectInfo(const unsigned char* bytes, std::size_t length, OKR_Object_Description& od) {
    // The fields of version 31 end at byte 108 and those of version 30 at 100; the
    // record is read from a zeroed copy of its full size.
    if (bytes == nullptr || length < 4) return false;
    // The version decides how many bytes must be there: 104 bytes are enough for version 30 (100)
    // but too few for version 31 (108).
    const int32_t version = static_cast<int32_t>(kvz::bytes::getLE32(bytes));
    const std::size_t needed = version == ObjInfo::kVersion ? 108 : version == ObjInfo::kOldVersion ? 100 : 0;
    if (needed == 0 || length < needed) return false;
    // Bytes the record does not have read as zero, and bytes beyond the full size are cut off.
    std::array<unsigned char, ObjInfo::kSize> copy{};
    std::memcpy(copy.data(), bytes, std::min(length, copy.size()));
    // Decoding works on a copy, so a failed decode leaves the description as it was.
    ObjInfo info = od.objectInfo();
    if (!ObjInfo::decode(copy.data(), copy.size(), info)) return false;
    od.set_objectInfo(info);
    return true;
}

int archiveQueryStub(OKR_Vorn::Session& session, InquireList& list, const std::u16string& savename,
                     const std::u16string& description, const std::u16string& dest, bool keep_duplicates,
                     OKR_Vorn::QueryTries* tries) {
    OKR_FUNCTION_TRACE(LOG_context_, "archiveQueryStub()");
    auto data = queryData(session, savename, description);
    Archive_Query query(session, *data, tries);
    int16_t rc;
    bool found = false;
    while ((rc = query.get_next()) == VLQ_RC_MORE_DATA) {
        const vlqArchiveResp& r = query.response();
        const std::string ll = fieldBytes(r.objName.ll, sizeof r.objName.ll);
        const std::u16string stored = kvz::fromMultibyte(fieldBytes(r.objName.hl, sizeof r.objName.hl) + ll);
        // With dest "/r", a low-level name "/a/data1" is saved as "/r/data1". Without dest the
        // save name keeps a device prefix, which the file name passed below loses.
        const std::u16string save = dest.empty() ? stored : dest + u"/" + kvz::fromMultibyte(BaseName(ll));
        OKR_Object_Description::RestoreOrder order{};
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = r.restoreOrderExt[i];
        auto od = std::make_unique<OKR_Object_Description>(
            id64(r.sizeEstimate), field(r.mcName, sizeof r.mcName), save, withoutFirstDevicePrefix(stored),
            field(r.descr, sizeof r.descr), id64(r.objId), order);
        // The reported length is capped at the buffer's size, so the decoder is not led past its
        // end.
        const std::size_t info_length = std::min<std::size_t>(r.objInfolen, sizeof r.objInfo);
        if (!convertObjectInfo(reinterpret_cast<const unsigned char*>(r.objInfo), info_length, *od))
            throw UnknownObjectInfoVersion();
        OKR_Expiration e;
        e.year = r.expDate.year;
        e.month = r.expDate.month;
        e.day = r.expDate.day;
        e.hour = r.expDate.hour;
        e.minute = r.expDate.minute;
        e.second = r.expDate.second;
        od->set_expiration(e);
        // Set before the duplicate check: a query whose stubs are all in the list already still
        // returns 0, not 2.
        found = true;
        // The entry already listed stays and the new one is freed.
        if (!keep_duplicates && list.contains(od->fileName(), od->description())) continue;
        list.insert(std::move(od), session.server());
    }
    // A query that ends with some other code before its first stub also gives 2.
    return rc == VLQ_RC_ABORT_NO_MATCH || !found ? 2 : 0;
}

int archiveQueryMux(OKR_Vorn::Session& session, InquireSetList& list, const std::u16string& savename,
                    const std::u16string& description, OKR_Vorn::QueryTries* tries) {
    OKR_FUNCTION_TRACE(LOG_context_, "archiveQueryMux()");
    auto data = queryData(session, savename, description);
    Archive_Query query(session, *data, tries);
    while (query.get_next() == VLQ_RC_MORE_DATA) {
        const vlqArchiveResp& r = query.response();
        // The name is taken as stored: no device prefix is removed, and no duplicate is looked for
        // here.
        auto set =
            std::make_unique<ObjSetDescr>(nullptr, 0, u"",
                                          kvz::fromMultibyte(fieldBytes(r.objName.hl, sizeof r.objName.hl) +
                                                             fieldBytes(r.objName.ll, sizeof r.objName.ll)),
                                          field(r.descr, sizeof r.descr), 0);
        set->set_object_id(id64(r.objId));
        list.append(std::move(set), session.server());
    }
    return 0;
}
