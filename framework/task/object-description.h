// One object of a run (a file or a database backup image) and the object set
// that groups the objects stored together in one multiplexed storage object.
//
// Plain value classes. A description does not own its parent set; a set does not
// own its objects array nor the descriptions in it: the run controller owns both
// and frees them only after the stage threads have ended. Not synchronised: a
// description is filled before it travels and then read by one stage at a time.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

#include "framework/task/ds64.h"
#include "framework/task/object-info.h"

class ObjSetDescr;

// Expiration date as the storage server returns it.
struct OKR_Expiration {
    uint16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

class OKR_Object_Description {
  public:
    using RestoreOrder = std::array<uint32_t, 5>;

    OKR_Object_Description(dsStruct64_t estsize, const std::u16string& mclass, const std::u16string& savename,
                           const std::u16string& filename, const std::u16string& description,
                           dsStruct64_t object_id, const RestoreOrder& restoreOrder);

    // Fields of the description.
    dsStruct64_t estsize() const { return estsize_; }
    void set_estsize(dsStruct64_t v) { estsize_ = v; }
    const std::u16string& mclass() const { return mclass_; }
    const std::u16string& savename() const { return savename_; }
    const std::u16string& fileName() const { return filename_; }
    const std::u16string& description() const { return description_; }
    dsStruct64_t object_id() const { return object_id_; }
    void set_object_id(dsStruct64_t v) { object_id_ = v; }
    const RestoreOrder& restoreOrder() const { return restoreOrder_; }
    int32_t operation_index() const { return operation_index_; }
    void set_operation_index(int32_t v) { operation_index_ = v; }
    ObjSetDescr* parent() const { return parent_; }
    void set_parent(ObjSetDescr* p) { parent_ = p; }
    int32_t objectNumber() const { return objectNumber_; }
    void set_objectNumber(int32_t v) { objectNumber_ = v; }
    OKR_Expiration expiration() const { return expiration_; }
    void set_expiration(const OKR_Expiration& e) { expiration_ = e; }
    // Set by a restore's file stage when the object's target is given up: refused by the rules of
    // where a restore may write, or not to be created for a lasting cause of its own; not worth
    // another try (pipeline/file-receive-task.h). Read by the control task after the stage's report.
    bool targetRefused() const { return targetRefused_; }
    void set_targetRefused(bool v) { targetRefused_ = v; }

    // The object-info record, whole.
    const ObjInfo& objectInfo() const { return m_objectInfo; }
    ObjInfo& objectInfo() { return m_objectInfo; }
    void set_objectInfo(const ObjInfo& info) { m_objectInfo = info; }

    // Fields of the object info.
    int32_t version() const { return m_objectInfo.version; }
    void set_version(int32_t v) { m_objectInfo.version = v; }
    int32_t fl_mode() const { return m_objectInfo.attributes.fl_mode; }
    void set_fl_mode(int32_t v) { m_objectInfo.attributes.fl_mode = v; }
    int32_t fl_uid() const { return m_objectInfo.attributes.fl_uid; }
    void set_fl_uid(int32_t v) { m_objectInfo.attributes.fl_uid = v; }
    int32_t fl_gid() const { return m_objectInfo.attributes.fl_gid; }
    void set_fl_gid(int32_t v) { m_objectInfo.attributes.fl_gid = v; }
    int32_t fl_mtime() const { return m_objectInfo.attributes.fl_mtime; }
    void set_fl_mtime(int32_t v) { m_objectInfo.attributes.fl_mtime = v; }
    int32_t fl_ctime() const { return m_objectInfo.attributes.fl_ctime; }
    void set_fl_ctime(int32_t v) { m_objectInfo.attributes.fl_ctime = v; }
    int32_t fl_atime() const { return m_objectInfo.attributes.fl_atime; }
    void set_fl_atime(int32_t v) { m_objectInfo.attributes.fl_atime = v; }
    uint32_t fl_dev() const { return m_objectInfo.attributes.fl_dev; }
    void set_fl_dev(uint32_t v) { m_objectInfo.attributes.fl_dev = v; }
    int64_t fl_size() const { return m_objectInfo.attributes.fl_size; }
    void set_fl_size(uint32_t low, uint32_t high) {
        m_objectInfo.attributes.fl_size = static_cast<int64_t>((uint64_t{high} << 32) | low);
    }
    int32_t store_type() const { return m_objectInfo.store_type; }
    void set_store_type(int32_t v) { m_objectInfo.store_type = v; }
    int32_t imuxIndex() const { return m_objectInfo.imuxIndex; }
    void set_imuxIndex(int32_t v) { m_objectInfo.imuxIndex = v; }
    int32_t rlCompression() const { return m_objectInfo.iRlCompression; }
    void set_iRlCompression(int32_t v) { m_objectInfo.iRlCompression = v; }
    int32_t blockSizeDisc() const { return m_objectInfo.iBlockSizeDisk; }
    void set_iBlockSizeDisk(int32_t v) { m_objectInfo.iBlockSizeDisk = v; }
    int32_t blockSizeVorn() const { return m_objectInfo.iBlockSizeVorn; }
    void set_iBlockSizeVorn(int32_t v) { m_objectInfo.iBlockSizeVorn = v; }
    int32_t numMultiplex() const { return m_objectInfo.iNumMultiplex; }
    void set_iNumMultiplex(int32_t v) { m_objectInfo.iNumMultiplex = v; }
    int32_t headerVersion() const { return m_objectInfo.iHeaderVersion; }
    void set_iHeaderVersion(int32_t v) { m_objectInfo.iHeaderVersion = v; }
    int32_t headerLength() const { return m_objectInfo.iHeaderLength; }
    void set_iHeaderLength(int32_t v) { m_objectInfo.iHeaderLength = v; }
    int32_t fileNum() const { return m_objectInfo.iFileNum; }
    void set_iFileNum(int32_t v) { m_objectInfo.iFileNum = v; }

  private:
    dsStruct64_t estsize_;
    std::u16string mclass_;
    std::u16string savename_;
    std::u16string filename_;
    std::u16string description_;
    dsStruct64_t object_id_;
    RestoreOrder restoreOrder_;
    int32_t operation_index_ = 0;
    ObjSetDescr* parent_ = nullptr;
    ObjInfo m_objectInfo;
    OKR_Expiration expiration_;
    int32_t objectNumber_ = 0;
    bool targetRefused_ = false;
};

// Trace form "Descr[filename=..., ..., m_objectInfo=ObjInfo[...] ]".
std::ostream& operator<<(std::ostream& os, const OKR_Object_Description& od);

class ObjSetDescr {
  public:
    ObjSetDescr(OKR_Object_Description** objects, int32_t numObjects, const std::u16string& mclass,
                const std::u16string& mux_filename, const std::u16string& description, int32_t index);

    int32_t valid() const { return valid_; }  // 1 from construction on
    OKR_Object_Description** objects() const { return objects_; }
    int32_t numObjects() const { return numObjects_; }
    // Object i (0 to numObjects - 1), or null outside that range or without an array.
    OKR_Object_Description* object(int32_t i) const;
    const std::u16string& mclass() const { return mclass_; }
    const std::u16string& description() const { return description_; }
    const std::u16string& mux_filename() const { return mux_filename_; }
    void set_mux_filename(const std::u16string& name) { mux_filename_ = name; }
    dsStruct64_t object_id() const { return object_id_; }
    void set_object_id(dsStruct64_t id) { object_id_ = id; }
    int32_t index() const { return index_; }
    dsStruct64_t sumSize() const { return sumSize_; }
    void set_sumSize(dsStruct64_t s) { sumSize_ = s; }
    // The set's stored object is not there (a read found none): set by the stage that reads it
    // before it reports the failure, read by the failure's handler.
    bool storedObjectGone() const { return storedObjectGone_; }
    void set_storedObjectGone(bool v) { storedObjectGone_ = v; }

    // Trace form with the set's objects: the fields, then "objects=  [" and each object.
    void printWithObjects(std::ostream& os) const;

  private:
    friend std::ostream& operator<<(std::ostream& os, const ObjSetDescr& set);
    void printFields(std::ostream& os) const;

    int32_t valid_ = 1;
    OKR_Object_Description** objects_;
    int32_t numObjects_;
    std::u16string mclass_;
    std::u16string description_;
    std::u16string mux_filename_;
    dsStruct64_t object_id_{0, 0};
    int32_t index_;
    dsStruct64_t sumSize_{0, 0};  // filled by the users
    bool storedObjectGone_ = false;
};

// Trace form "ObjSetDescr[description_=..., index..., ...]" and an end of line.
std::ostream& operator<<(std::ostream& os, const ObjSetDescr& set);
