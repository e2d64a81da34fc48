/*
 * Builds object descriptions and the sets that group them, and writes both as trace text. Names
 * and texts are kept as UTF-16 and converted to multibyte only for printing. A description prints
 * its parent set as a bare address, so the output never runs from an object back into its set.
 */
#include "framework/task/object-description.h"

#include "framework/text/wide.h"

// What is not passed in keeps the defaults of the header: operation index 0, no parent, a new
// object-info record.
OKR_Object_Description::OKR_Object_Description(dsStruct64_t estsize, const std::u16string& mclass,
                                               const std::u16string& savename, const std::u16string& filename,
                                               const std::u16string& description, dsStruct64_t object_id,
                                               const RestoreOrder& restoreOrder)
    : estsize_(estsize),
      mclass_(mclass),
      savename_(savename),
      filename_(filename),
      description_(description),
      object_id_(object_id),
      restoreOrder_(restoreOrder) {}

std::ostream& operator<<(std::ostream& os, const OKR_Object_Description& od) {
    const auto& ro = od.restoreOrder();
    os << "Descr[filename=" << kvz::toMultibyte(od.fileName()) << ", estsize=" << od.estsize()
       << ", mclass=" << kvz::toMultibyte(od.mclass()) << ", savename=" << kvz::toMultibyte(od.savename())
       << ", description=" << kvz::toMultibyte(od.description()) << ", object_id=" << od.object_id()
       << ", restoreOrder=[top=" << ro[0] << ", hi_hi=" << ro[1] << ", hi_lo=" << ro[2] << ", lo_hi=" << ro[3]
       << ", lo_lo=" << ro[4] << "], operation_index=" << od.operation_index()
       << ", parent=" << static_cast<const void*>(od.parent()) << ", m_objectInfo=" << od.objectInfo() << "]";
    return os;
}

// Keeps the array pointer itself, not a copy, so the array must outlive the set.
ObjSetDescr::ObjSetDescr(OKR_Object_Description** objects, int32_t numObjects, const std::u16string& mclass,
                         const std::u16string& mux_filename, const std::u16string& description, int32_t index)
    : objects_(objects),
      numObjects_(numObjects),
      mclass_(mclass),
      description_(description),
      mux_filename_(mux_filename),
      index_(index) {}

OKR_Object_Description* ObjSetDescr::object(int32_t i) const {
    if (objects_ == nullptr || i < 0 || i >= numObjects_) return nullptr;
    return objects_[i];
}

// Leaves the bracket open, because operator<< closes it at once while printWithObjects() first
// appends the object list.
void ObjSetDescr::printFields(std::ostream& os) const {
    os << "ObjSetDescr[description_=" << kvz::toMultibyte(description_) << ", index" << index_
       << ", mux_filename=" << kvz::toMultibyte(mux_filename_) << ", numObjects=" << numObjects_
       << ", object_id_=" << object_id_ << ", sumSize=  " << sumSize_;
}

std::ostream& operator<<(std::ostream& os, const ObjSetDescr& set) {
    set.printFields(os);
    return os << "]" << '\n';
}

void ObjSetDescr::printWithObjects(std::ostream& os) const {
    printFields(os);
    os << ", " << '\n' << "objects=  [";
    for (int32_t i = 0; i < numObjects_; ++i) {
        os << " [";
        // An empty slot, or a set without an array, prints as " [],".
        if (const OKR_Object_Description* od = object(i)) os << *od;
        os << "],";
    }
    os << "] " << '\n';
}
