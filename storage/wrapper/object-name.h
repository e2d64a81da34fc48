// The three-part name of a storage object (the API's vlqObjName) and its factories.
//
// A name is built for one use and held by its single owner (moving the pointer hands the
// record on and leaves the source empty). Wide names become their bytes by toMultibyte (the
// rule of framework/text/file-names.h). A part whose bytes are too long for its field is refused
// (an internal error whose condition text is thrown), never cut or written past the field.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "platform/vrqapi/vrqapi.h"

namespace OKR_Vorn {

using Object_Name_Ptr = std::unique_ptr<vlqObjName>;

Object_Name_Ptr new_object_name(const std::string& fs, const std::u16string& path, const std::u16string& name,
                                uint8_t type);
// Object type 1 (file): how the system stores and looks up all its objects.
Object_Name_Ptr new_file_object_name(const std::string& fs, const std::u16string& path,
                                     const std::u16string& name);
// Object type 2 (directory).
Object_Name_Ptr new_directory_object_name(const std::string& fs, const std::u16string& path,
                                          const std::u16string& name);

// "ObjName[fs, hl, ll, type]"
std::ostream& operator<<(std::ostream& os, const vlqObjName& name);

}  // namespace OKR_Vorn
