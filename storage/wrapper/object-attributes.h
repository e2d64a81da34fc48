// The attributes a storage object is sent with: size estimate, management class,
// compression flag and up to 255 bytes of object info.
//
// Owns copies of the class name and the object info; the API record that get() gives
// points into this object and is valid exactly as long as it lives, so it is neither
// copied nor moved. An object info longer than 255 bytes is an internal error whose
// condition text is thrown.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "framework/task/ds64.h"
#include "platform/vrqapi/vrqapi.h"

namespace OKR_Vorn {

class Object_Attributes {
  public:
    Object_Attributes(const dsStruct64_t& estsz, const std::u16string& mgtcls, uint32_t oilen,
                      const void* objinf, bool cmprsd);
    Object_Attributes(const Object_Attributes&) = delete;
    Object_Attributes& operator=(const Object_Attributes&) = delete;

    const vlqObjAttr* get() const { return &record_; }
    const std::string& management_class() const { return mgmt_class_; }
    const std::string& object_info() const { return object_info_; }

  private:
    std::string mgmt_class_;
    std::string object_info_;
    vlqObjAttr record_;
};

// "ObjAttr[mc, size, compressed, info length]"
std::ostream& operator<<(std::ostream& os, const Object_Attributes& attributes);

}  // namespace OKR_Vorn
