// Binding an object name to a management class before it is sent.
//
// A refusal throws OKR_Vorn::Exception (handle, code); the filled bind key is not kept.
#pragma once

#include <cstdint>

#include "platform/vrqapi/vrqapi.h"

namespace OKR_Vorn {

void bind_MC(uint32_t handle, const vlqObjName& objName, uint32_t sendType);
// Send type 1: archive objects (every object the system stores).
void bind_archive_MC(uint32_t handle, const vlqObjName& objName);
// Send type 0: backup objects.
void bind_backup_MC(uint32_t handle, const vlqObjName& objName);

}  // namespace OKR_Vorn
