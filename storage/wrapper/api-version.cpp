/*
 * Queries the library anew on each call into a static record, so callers must not free the
 * pointer, and a later call overwrites what an earlier one returned.
 */
#include "storage/wrapper/api-version.h"

#include <cstring>

namespace OKR_Vorn {

const vlqApiVersion* api_version() {
    static vlqApiVersion record;
    std::memset(&record, 0, sizeof record);
    vlqQueryApiVersion(&record);
    return &record;
}

const vlqApiVersionEx* api_version_ex() {
    static vlqApiVersionEx record;
    std::memset(&record, 0, sizeof record);
    vlqQueryApiVersionEx(&record);
    return &record;
}

std::ostream& operator<<(std::ostream& os, const vlqApiVersion& v) {
    return os << "[VORN API Version " << v.version << "." << v.release << "." << v.level << "]";
}

}  // namespace OKR_Vorn
