/*
 * Asks the API to bind an object name to a management class for a given send type; the archive and
 * backup forms only fix that type.
 */
#include "storage/wrapper/bind-mc.h"

#include <cstring>

#include "storage/wrapper/vorn-exception.h"

namespace OKR_Vorn {

void bind_MC(uint32_t handle, const vlqObjName& objName, uint32_t sendType) {
    // Zeroed before the version is set, so no field reaches the API uninitialised.
    vlqMcBindKey key;
    std::memset(&key, 0, sizeof key);
    key.stVersion = 1;
    const int16_t rc = vlqBindMC(handle, &objName, sendType, &key);
    if (rc != VLQ_RC_OK) throw Exception(handle, rc);
}

void bind_archive_MC(uint32_t handle, const vlqObjName& objName) {
    bind_MC(handle, objName, stArchive);
}

void bind_backup_MC(uint32_t handle, const vlqObjName& objName) {
    bind_MC(handle, objName, stBackup);
}

}  // namespace OKR_Vorn
