/*
 * Validates a file space's name, type and info once, then builds a fresh API record from them for
 * each registration or update. The length checks in the constructor are what allow fill_attributes
 * to copy the info without a check of its own. Results come back as API codes for the caller to
 * judge.
 */
#include "storage/wrapper/filespace.h"

#include <cstring>

#include "platform/vrqapi/vrqapi.h"
#include "storage/wrapper/session.h"
#include "storage/wrapper/vorn-log.h"

namespace OKR_Vorn {

namespace {

// The attributes in their DOS form: drive letter 'Z' and the info text.
void fill_attributes(vlqFSAttr& attr, const std::string& info) {
    attr.driveLetter = 'Z';
    // The info travels with an explicit length and no copied terminator: "rr" gives length 2 and
    // two bytes, the rest staying zero from the caller's memset.
    attr.fsInfoLength = static_cast<uint16_t>(info.length());
    std::memcpy(attr.fsInfo, info.data(), info.length());  // shorter than the field, checked
}

}  // namespace

Filespace::Filespace(const std::string& name_a, const std::string& type_a, const std::string& info_a)
    : name_(name_a), type_(type_a), info_(info_a) {
    static const char* const op = "Filespace::Filespace(name,type,info)";
    VORN_CHECK(name().length() > 0, op);
    VORN_CHECK(type().length() > 0, op);
    VORN_CHECK(info().length() > 0, op);
    // The limits are strict: a text exactly as long as the maximum is refused.
    VORN_CHECK(name().length() < VLQ_MAX_FSNAME_LENGTH, op);
    VORN_CHECK(type().length() < VLQ_MAX_FSTYPE_LENGTH, op);
    VORN_CHECK(info().length() < VLQ_MAX_FSINFO_LENGTH, op);
}

int16_t Filespace::register_in(const Session& session) const {
    vlqRegFSData record;
    std::memset(&record, 0, sizeof record);
    record.stVersion = 1;
    // The record borrows the strings' buffers, which stay valid for the call because this object
    // owns them.
    record.fsName = name_.c_str();
    record.fsType = type_.c_str();
    fill_attributes(record.fsAttr, info_);
    const int16_t rc = vlqRegisterFS(session.handle(), &record);
    // Every new session registers its file space again, so an existing registration is an expected
    // answer and is reported as success.
    if (rc == VLQ_RC_FS_ALREADY_REGED) {
        VORN_TRACE(70, "Filespace::register_in(session)", "Filespace " << name_ << " is already registered.");
        return 0;
    }
    return rc;
}

int16_t Filespace::update_in(const Session& session, uint32_t action) const {
    vlqUpdFSData record;
    std::memset(&record, 0, sizeof record);
    record.stVersion = 1;
    // The type is left null here, so only the attributes are supplied for the update.
    record.fsType = nullptr;
    fill_attributes(record.fsAttr, info_);
    return vlqUpdateFS(session.handle(), name_.c_str(), &record, action);
}

std::ostream& operator<<(std::ostream& os, const Filespace& fs) {
    return os << "Filespace[" << fs.name() << ", " << fs.type() << ", " << fs.info() << "]";
}

}  // namespace OKR_Vorn
