/*
 * Converts wide path and name parts to bytes and packs them with the file space into a fixed-size
 * API record. All three lengths are checked before the record is allocated, so a refused name
 * leaves nothing behind.
 */
#include "storage/wrapper/object-name.h"

#include <cstring>

#include "framework/text/file-names.h"
#include "storage/wrapper/vorn-log.h"

namespace OKR_Vorn {

Object_Name_Ptr new_object_name(const std::string& fs, const std::u16string& path, const std::u16string& name,
                                uint8_t type) {
    static const char* const op = "new_object_name(fs,path,name,type)";
    const std::string hl = kvz::toMultibyte(path);
    const std::string ll = kvz::toMultibyte(name);
    // The lengths compared are those of the converted bytes, not of the wide characters, so a name
    // with characters that need several bytes reaches the limit sooner.
    VORN_CHECK(fs.length() <= VLQ_MAX_FSNAME_LENGTH, op);
    VORN_CHECK(hl.length() <= VLQ_MAX_HL_LENGTH, op);
    VORN_CHECK(ll.length() <= VLQ_MAX_LL_LENGTH, op);
    Object_Name_Ptr record(new vlqObjName);
    // The zeroing supplies the terminators, because the copies below move only the text bytes and
    // the stream operator prints the fields as C strings.
    std::memset(record.get(), 0, sizeof(vlqObjName));
    std::memcpy(record->fs, fs.data(), fs.length());
    std::memcpy(record->hl, hl.data(), hl.length());
    std::memcpy(record->ll, ll.data(), ll.length());
    record->objType = type;
    return record;
}

Object_Name_Ptr new_file_object_name(const std::string& fs, const std::u16string& path,
                                     const std::u16string& name) {
    return new_object_name(fs, path, name, VLQ_OBJ_FILE);
}

Object_Name_Ptr new_directory_object_name(const std::string& fs, const std::u16string& path,
                                          const std::u16string& name) {
    return new_object_name(fs, path, name, VLQ_OBJ_DIRECTORY);
}

std::ostream& operator<<(std::ostream& os, const vlqObjName& name) {
    // The type is widened to unsigned because a uint8_t would be streamed as a character; type 1
    // prints as "1".
    return os << "ObjName[" << name.fs << ", " << name.hl << ", " << name.ll << ", " << unsigned{name.objType}
              << "]";
}

}  // namespace OKR_Vorn
