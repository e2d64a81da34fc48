// Progress of one object, sent upward in PROGRESS_MESSAGE blocks.
//
// A producer allocates and fills a record and sends its address; stages pass the
// block on and the supervisor deletes the record after use (a stage that drops the
// block deletes it instead). Plain value class, not synchronised.
#pragma once

#include <cstdint>
#include <string>

#include "framework/task/ds64.h"

class OKR_Progress_Info {
  public:
    OKR_Progress_Info() = default;

    // Copies every field (the name deeply).
    void assign(const OKR_Progress_Info& other) { *this = other; }

    void setDouble1(double v) { double1_ = v; }
    double getDouble1() const { return double1_; }
    void setBytes(uint32_t high, uint32_t low) { bytes_ = {high, low}; }
    void setBytes(dsStruct64_t v) { bytes_ = v; }
    dsStruct64_t getBytes() const { return bytes_; }
    void setId(int32_t v) { id_ = v; }
    int32_t getId() const { return id_; }
    void setName(const std::u16string& v) { name_ = v; }
    const std::u16string& getName() const { return name_; }
    void setStartTime(uint32_t v) { startTime_ = v; }
    uint32_t getStartTime() const { return startTime_; }
    void setEndTime(uint32_t v) { endTime_ = v; }
    uint32_t getEndTime() const { return endTime_; }
    void setTotalSize(double v) { totalSize_ = v; }
    double getTotalSize() const { return totalSize_; }

  private:
    double double1_ = 0.0;  // the compressors' output byte count
    dsStruct64_t bytes_{0, 0};
    int32_t id_ = 0;  // the reporting task's id
    std::u16string name_;
    uint32_t startTime_ = 0;
    uint32_t endTime_ = 0;  // 0 while the object is in progress
    double totalSize_ = 0.0;
};
