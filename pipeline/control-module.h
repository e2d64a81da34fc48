// One stage of a session pipeline as its session holds it, and the session's lists of them.
//
// A Control_Module holds one counted reference to its stage, the stage's task id and a taken flag
// (1 once the stage was handed to a library stream, or for the caller's own read stage). Its
// destructor stops the stage (waiting for the stage's thread) and then lets the reference go. The
// taken flag is atomic: a single read or write needs no lock, and claim() is one step.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "framework/task/counted-ptr.h"
#include "framework/task/okr-task.h"

class Control_Module {
  public:
    Control_Module(OKR_Task* task, int32_t taken, uint32_t taskId);
    ~Control_Module();
    Control_Module(const Control_Module&) = delete;
    Control_Module& operator=(const Control_Module&) = delete;

    OKR_Task* getTask() const { return task_.get(); }
    uint32_t getTaskId() const { return taskId_; }
    int32_t isTaken() const { return taken_.load(); }
    void setTaken(int32_t flag) { taken_.store(flag); }
    // Marks the stage taken when it was free: true when this call took it.
    bool claim() {
        int32_t expected = 0;
        return taken_.compare_exchange_strong(expected, 1);
    }

  private:
    OKR_CountedPtr<OKR_Task> task_;
    std::atomic<int32_t> taken_;
    const uint32_t taskId_;
};

// An ordered list of owned modules. operator[] checks the index (std::out_of_range);
// clearAndDestroy deletes the entries front to back, each stage stopped before the next.
class Control_Module_List {
  public:
    Control_Module_List() = default;
    Control_Module_List(const Control_Module_List&) = delete;
    Control_Module_List& operator=(const Control_Module_List&) = delete;
    ~Control_Module_List() { clearAndDestroy(); }

    void insert(std::unique_ptr<Control_Module> module) { modules_.push_back(std::move(module)); }
    Control_Module* operator[](size_t i) const { return modules_.at(i).get(); }
    size_t entries() const { return modules_.size(); }
    bool empty() const { return modules_.empty(); }
    void clearAndDestroy();
    // The entries, handed over whole; the list is empty afterwards and stops none of them.
    std::vector<std::unique_ptr<Control_Module>> release() { return std::exchange(modules_, {}); }

    auto begin() const { return modules_.begin(); }
    auto end() const { return modules_.end(); }

  private:
    std::vector<std::unique_ptr<Control_Module>> modules_;
};
