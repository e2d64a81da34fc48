#include "storage/stages/stored-set-removal.h"

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "framework/text/wide.h"
#include "storage/wrapper/filespace.h"
#include "storage/wrapper/query.h"
#include "storage/wrapper/transaction.h"
#include "storage/wrapper/vorn-exception.h"
#include "storage/wrapper/vorn-log.h"

namespace {

constexpr const char* kOp = "remove_stored_set()";

uint64_t id_of(const vlqArchiveResp& r) {
    return (uint64_t{r.objId.hi} << 32) | r.objId.lo;
}

std::u16string field(const char* text, std::size_t size) {
    return kvz::widen(std::string(text, strnlen(text, size)));
}

// The ids of the archive objects in `fs` whose whole name is `name` and whose description is
// `description` (the query's patterns may match more: both are compared whole).
std::vector<uint64_t> stored_ids(OKR_Vorn::Session& session, const char* fs, const std::u16string& name,
                                 const std::u16string& description) {
    auto data = OKR_Vorn::new_archive_query_data(OKR_Vorn::new_file_object_name(fs, u"", name),
                                                 kvz::narrow(description));
    OKR_Vorn::Archive_Query query(session, *data);
    std::vector<uint64_t> ids;
    while (query.get_next() == VLQ_RC_MORE_DATA) {
        const vlqArchiveResp& r = query.response();
        const std::u16string stored =
            field(r.objName.hl, sizeof r.objName.hl) + field(r.objName.ll, sizeof r.objName.ll);
        if (stored == name && field(r.descr, sizeof r.descr) == description) ids.push_back(id_of(r));
    }
    return ids;
}

}  // namespace

int32_t remove_stored_set(OKR_Vorn::Session& session, const OKR_Object_Description& d) noexcept {
    try {
        const ObjSetDescr* set = d.parent();
        if (!set) return 0;
        uint64_t data = 0;
        for (const uint64_t id :
             stored_ids(session, OKR_Vorn::kMuxFilespace, set->mux_filename(), d.description()))
            if (id > data) data = id;
        if (data == 0) return 0;
        // The stubs first: a removal cut short leaves no stub without its data.
        std::vector<uint64_t> doomed;
        for (int32_t i = 0; i < set->numObjects(); ++i) {
            const OKR_Object_Description* p = set->object(i);
            if (!p) continue;
            for (const uint64_t id :
                 stored_ids(session, OKR_Vorn::kStubFilespace, p->savename(), p->description()))
                if (id > data) doomed.push_back(id);
        }
        doomed.push_back(data);
        OKR_Vorn::Transaction transaction(session);
        for (const uint64_t id : doomed) {
            const int16_t next = transaction.next_operation();
            if (next != 0) throw OKR_Vorn::Exception(session.handle(), next);
            transaction.delete_object(
                dsStruct64_t{static_cast<uint32_t>(id >> 32), static_cast<uint32_t>(id)});
        }
        const int16_t rc = transaction.commit();
        if (rc != 0) throw OKR_Vorn::Exception(session.handle(), rc);
        VORN_TRACE(70, kOp,
                   "removed " << doomed.size() << " objects of the failed set "
                              << kvz::toMultibyte(set->mux_filename()));
        return static_cast<int32_t>(doomed.size());
    } catch (const OKR_Vorn::Exception& e) {
        VORN_TRACE(60, kOp, "the failed set's objects stay: " << e.what());
    } catch (const std::exception& e) {
        VORN_TRACE(60, kOp, "the failed set's objects stay: " << e.what());
    } catch (...) {
        VORN_TRACE(60, kOp, "the failed set's objects stay: unknown exception");
    }
    return -1;
}
