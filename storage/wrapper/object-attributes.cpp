/*
 * Builds the API's attribute record over strings that the object owns. The order matters: the
 * length is checked, the strings are filled, and only then are their addresses stored in the
 * record, since a later assignment could move the buffers.
 */
#include "storage/wrapper/object-attributes.h"

#include <cstring>

#include "framework/text/wide.h"
#include "storage/wrapper/vorn-log.h"

namespace OKR_Vorn {

Object_Attributes::Object_Attributes(const dsStruct64_t& estsz, const std::u16string& mgtcls, uint32_t oilen,
                                     const void* objinf, bool cmprsd) {
    const uint32_t object_info_length_a = oilen;
    // Checked before anything is copied, which also keeps the later narrowing to 16 bits lossless:
    // 112 passes, 256 is refused.
    VORN_CHECK(object_info_length_a <= VLQ_MAX_OBJINFO_LENGTH,
               "Object_Attributes::Object_Attributes(estsz,mgtcls,oilen,objinf,cmprsd)");
    mgmt_class_ = kvz::toMultibyte(mgtcls);
    // With a length of 0 the pointer is not read and may be null; the info stays an empty string.
    if (oilen > 0) object_info_.assign(static_cast<const char*>(objinf), oilen);
    std::memset(&record_, 0, sizeof record_);
    record_.stVersion = 2;
    record_.sizeEstimate.hi = estsz.hi;
    record_.sizeEstimate.lo = estsz.lo;
    record_.objCompressed = cmprsd ? 1 : 0;
    record_.objInfoLength = static_cast<uint16_t>(oilen);
    record_.objInfo = object_info_.data();
    record_.mcNameP = mgmt_class_.c_str();
}

std::ostream& operator<<(std::ostream& os, const Object_Attributes& a) {
    const vlqObjAttr* r = a.get();
    return os << "ObjAttr[mc=" << a.management_class()
              << ", size=" << dsStruct64_t{r->sizeEstimate.hi, r->sizeEstimate.lo}
              << ", compressed=" << r->objCompressed << ", objInfoLength=" << r->objInfoLength << "]";
}

}  // namespace OKR_Vorn
