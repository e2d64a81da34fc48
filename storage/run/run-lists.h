// The lists a run fills from the storage server and the record through which the
// storage-level operations reach the run that owns them.
//
// The run controller owns the lists; the operations of storage/run only add to them
// (the delete handler and the controller empty them). No locks: the lists are used
// on the thread that dispatches the service's requests, and readers on other
// threads take the run's own lock. Every description and set records the server
// whose query found it, so handlers of one run keep servers apart.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/task/object-description.h"

// One requested file of an inquire or delete request. Equal by description alone.
class FileElement {
  public:
    FileElement(std::u16string filename, std::u16string description, std::u16string server = {})
        : filename(std::move(filename)), description(std::move(description)), server(std::move(server)) {}

    std::u16string filename;
    std::u16string description;  // backup id, or a prefix of backup ids
    std::u16string server;       // empty when the request names none
    bool done = false;           // an object of the run has been matched to it
    bool finished = false;       // its object has been transferred completely

    bool operator==(const FileElement& other) const { return description == other.description; }
    bool operator<(const FileElement& other) const { return description < other.description; }
};

// Requested files, ascending by description; equal ones in insertion order.
class FileList {
  public:
    FileList() { items_.reserve(500); }
    FileElement* insert(std::unique_ptr<FileElement> element);
    // Removes the element itself (never one merely equal to it); false when absent.
    bool remove(const FileElement* element);
    void clear() { items_.clear(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    FileElement& at(std::size_t i) const { return *items_.at(i); }
    const std::vector<std::unique_ptr<FileElement>>& items() const { return items_; }

  private:
    std::vector<std::unique_ptr<FileElement>> items_;
};

// A stub found on a server.
struct InquiredObject {
    std::unique_ptr<OKR_Object_Description> description;
    std::u16string server;
};

// Stubs found, the greatest description first (character codes; a text is greater
// than its own beginning); equal ones in insertion order.
class InquireList {
  public:
    InquireList() { items_.reserve(500); }
    OKR_Object_Description* insert(std::unique_ptr<OKR_Object_Description> od, std::u16string server);
    void clear() { items_.clear(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    OKR_Object_Description& at(std::size_t i) const { return *items_.at(i).description; }
    const std::u16string& server(std::size_t i) const { return items_.at(i).server; }
    const std::vector<InquiredObject>& items() const { return items_; }
    // True when an entry has the same file name and description.
    bool contains(const std::u16string& filename, const std::u16string& description) const;
    // True when entry i has a newer twin: an entry of the same server and file name, backup id
    // (the first 16 characters of the description) and copy number that was stored later (a
    // greater object id). Backup ids count minutes, so two backups of a file in one minute share
    // one; only the newest stored of them is reported and restored.
    bool shadowed(std::size_t i) const;
    // Every entry, in list order; the list is empty afterwards.
    std::vector<InquiredObject> take() { return std::exchange(items_, {}); }

  private:
    std::vector<InquiredObject> items_;
};

// A multiplexed data object found on a server.
struct InquiredSet {
    std::unique_ptr<ObjSetDescr> set;
    std::u16string server;
};

// Multiplexed data objects found, in insertion order.
class InquireSetList {
  public:
    ObjSetDescr* append(std::unique_ptr<ObjSetDescr> set, std::u16string server);
    void clear() { items_.clear(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    ObjSetDescr& at(std::size_t i) const { return *items_.at(i).set; }
    const std::u16string& server(std::size_t i) const { return items_.at(i).server; }
    const std::vector<InquiredSet>& items() const { return items_; }
    // Every set, in list order; the list is empty afterwards.
    std::vector<InquiredSet> take() { return std::exchange(items_, {}); }

  private:
    std::vector<InquiredSet> items_;
};

// Caller kinds and function codes of a run.
inline constexpr int32_t kBackintCaller = 5;
inline constexpr int32_t kFunctionBackup = 1;
inline constexpr int32_t kFunctionRestore = 2;
inline constexpr int32_t kFunctionInquire = 3;
inline constexpr int32_t kFunctionDelete = 5;
inline constexpr int32_t kFunctionInquireDetail = 6;

// What the storage-level operations read of the run and write into it.
struct RunContext {
    FileList* file_list = nullptr;
    InquireList* inquire_list = nullptr;
    InquireSetList* inquire_set_list = nullptr;
    int32_t caller_kind = 0;
    int32_t function = 0;
    std::u16string profile;        // backint caller only
    std::u16string function_word;  // backint caller only
    std::function<void(int32_t)> set_error;
    // Marks the run failed by something the service does not know of (the classic engine's
    // files): such a run cannot end with a warning's exit code.
    std::function<void()> fail_run;
    // Marks the run's exit code failed and leaves its error flag alone, so that an inquiry's
    // listing of its other entries still comes out.
    std::function<void()> fail_exit;
    // A result line for the calling host (callHostOutput), and a listing line
    // (callHostListOutput); each gets the line with its line end.
    std::function<void(const std::u16string&)> host_output;
    std::function<void(const std::u16string&)> host_list_output;
    // The run's lock over file_list (other threads read it); none when nothing else reads it.
    std::mutex* list_mutex = nullptr;

    // fail_run, or without one the error flag 2.
    void failRun() const;
    // file_list changed under list_mutex.
    FileElement* addFile(std::unique_ptr<FileElement> element) const;
    void removeFile(const FileElement* element) const;
};
