/*
 * Keeps the run's lists in order and gives the operations guarded access to the file list. Both
 * sorted lists find the place by binary search on insertion, so readers can rely on the order
 * without sorting. The lists own their entries through unique_ptr, and the raw pointers handed out
 * stay valid while the vector grows, until the entry itself is removed or taken out.
 */
#include "storage/run/run-lists.h"

#include <algorithm>

#include "framework/task/backup-id-tools.h"

FileElement* FileList::insert(std::unique_ptr<FileElement> element) {
    // upper_bound gives the place behind all equal elements: inserting a second "B" into A, B, C
    // yields A, B, new B, C.
    auto pos = std::upper_bound(items_.begin(), items_.end(), element,
                                [](const auto& a, const auto& b) { return *a < *b; });
    return items_.insert(pos, std::move(element))->get();
}

bool FileList::remove(const FileElement* element) {
    // Compares addresses, because operator== looks at the description alone and would also hit
    // another file of the same backup.
    auto pos = std::find_if(items_.begin(), items_.end(), [&](const auto& e) { return e.get() == element; });
    if (pos == items_.end()) return false;
    items_.erase(pos);
    return true;
}

OKR_Object_Description* InquireList::insert(std::unique_ptr<OKR_Object_Description> od,
                                            std::u16string server) {
    // Descending: an entry goes behind every entry whose description is not smaller.
    auto pos = std::upper_bound(
        items_.begin(), items_.end(), od->description(),
        [](const std::u16string& d, const InquiredObject& e) { return e.description->description() < d; });
    return items_.insert(pos, InquiredObject{std::move(od), std::move(server)})->description.get();
}

bool InquireList::contains(const std::u16string& filename, const std::u16string& description) const {
    return std::any_of(items_.begin(), items_.end(), [&](const InquiredObject& e) {
        return e.description->fileName() == filename && e.description->description() == description;
    });
}

bool InquireList::shadowed(std::size_t i) const {
    constexpr std::size_t kBackupIdLength = 16;
    const InquiredObject& mine = items_.at(i);
    const OKR_Object_Description& od = *mine.description;
    const std::u16string bid = od.description().substr(0, kBackupIdLength);
    const int32_t copy = GetBIDCopyNumber(od.description());
    const auto stored = [](const OKR_Object_Description& d) {
        const dsStruct64_t id = d.object_id();
        // The two halves form one number so that the high word decides first: hi 1, lo 0 gives
        // 4294967296 and is later than hi 0, lo 4294967295.
        return (uint64_t{id.hi} << 32) | id.lo;
    };
    return std::any_of(items_.begin(), items_.end(), [&](const InquiredObject& e) {
        const OKR_Object_Description& other = *e.description;
        // The comparison of object ids is strict, so of several twins with different ids exactly
        // the one with the greatest is not shadowed, and equal ids do not shadow each other.
        return &e != &mine && other.fileName() == od.fileName() && e.server == mine.server &&
               other.description().compare(0, kBackupIdLength, bid) == 0 &&
               GetBIDCopyNumber(other.description()) == copy && stored(other) > stored(od);
    });
}

ObjSetDescr* InquireSetList::append(std::unique_ptr<ObjSetDescr> set, std::u16string server) {
    items_.push_back(InquiredSet{std::move(set), std::move(server)});
    return items_.back().set.get();
}

void RunContext::failRun() const {
    if (fail_run)
        fail_run();
    else if (set_error)
        set_error(2);
}

FileElement* RunContext::addFile(std::unique_ptr<FileElement> element) const {
    // The lock starts out empty and takes the mutex only if the run has one; it is held until the
    // function returns, so the change to the list is covered.
    std::unique_lock<std::mutex> lock;
    if (list_mutex) lock = std::unique_lock<std::mutex>(*list_mutex);
    return file_list->insert(std::move(element));
}

void RunContext::removeFile(const FileElement* element) const {
    std::unique_lock<std::mutex> lock;
    if (list_mutex) lock = std::unique_lock<std::mutex>(*list_mutex);
    file_list->remove(element);
}
