// Test support: what a store holds, read back through the storage wrapper: the archive objects of
// a file space and the bytes of one object; and one empty archive object stored with a given name
// and description. Header only; the test program links storage_wrapper.
#pragma once

#include <string>
#include <vector>

#include "storage/wrapper/get-data.h"
#include "storage/wrapper/object-attributes.h"
#include "storage/wrapper/query.h"
#include "storage/wrapper/send-operation.h"
#include "storage/wrapper/session.h"
#include "storage/wrapper/transaction.h"

namespace kvztest {

// The archive objects in file space `fs` (low-level name, description, id, object info), queried
// on the open session `s`, which is left on that file space.
inline std::vector<vlqArchiveResp> storedObjects(OKR_Vorn::Session& s, const std::string& fs) {
    s.set_filespace(fs);
    auto data = OKR_Vorn::new_archive_query_data(OKR_Vorn::new_file_object_name(fs, u"", u"*"), "*");
    OKR_Vorn::Archive_Query q(s, *data);
    std::vector<vlqArchiveResp> out;
    while (q.get_next() == VLQ_RC_MORE_DATA) out.push_back(q.response());
    return out;
}

// The same on a session of its own.
inline std::vector<vlqArchiveResp> storedObjects(const OKR_Vorn::Session_Description& sd,
                                                 const std::string& fs) {
    OKR_Vorn::Session s(sd);
    return storedObjects(s, fs);
}

// The whole content of the object `id`.
inline std::string storedBytes(const OKR_Vorn::Session_Description& sd, const dsStruct64_t& id) {
    OKR_Vorn::Session s(sd);
    OKR_Vorn::GetData bracket(s, id);
    OKR_Vorn::Retrieve_Operation op(bracket, id);
    std::string chunk(100000, '\0');
    std::string all;
    int16_t rc;
    do {
        vlqDataBlk b{1, static_cast<uint32_t>(chunk.size()), 0, chunk.data()};
        rc = op.receive_block(b);
        all.append(chunk.data(), b.numBytes);
    } while (rc == VLQ_RC_MORE_DATA);
    return all;
}

// One empty archive object `ll` (below `hl`) in file space `fs` (registered when new) with
// `description`, in a transaction of its own; true when it was committed.
inline bool storeEmptyObject(const OKR_Vorn::Session_Description& sd, const std::string& fs,
                             const std::u16string& ll, const std::u16string& description,
                             const std::u16string& hl = u"") {
    OKR_Vorn::Session s(sd);
    s.set_filespace(fs, "ZOLTV3", "rr");
    OKR_Vorn::Transaction t(s);
    {
        OKR_Vorn::Object_Attributes attrs(dsStruct64_t{0, 0}, u"DEFAULT", 0, nullptr, false);
        OKR_Vorn::Archive_Operation op(t, description, OKR_Vorn::new_file_object_name(fs, hl, ll), attrs);
    }
    return t.commit() == 0;
}

// The id of an object the query found.
inline dsStruct64_t storedId(const vlqArchiveResp& r) {
    return dsStruct64_t{r.objId.hi, r.objId.lo};
}

}  // namespace kvztest
