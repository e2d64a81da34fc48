// The storage API's version, asked of the library at every call.
//
// Each function fills one process-wide record and returns it; concurrent callers write
// the same values into it. The run controller prints the extended form at start-up.
#pragma once

#include <ostream>

#include "platform/vrqapi/vrqapi.h"

namespace OKR_Vorn {

const vlqApiVersion* api_version();
const vlqApiVersionEx* api_version_ex();

// "[VORN API Version v.r.l]"
std::ostream& operator<<(std::ostream& os, const vlqApiVersion& v);

}  // namespace OKR_Vorn
