// Progress records: every record to the service, and one line for the host when an object's first
// complete record arrives.
#include <chrono>
#include <exception>

#include "engine/control/ctrl-task.h"
#include "engine/control/host-callbacks.h"
#include "engine/control/zolt-control.h"
#include "framework/log/message-format.h"
#include "framework/task/backup-id-tools.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "storage/run/run-lists.h"

// Moves the record into a unique_ptr, so it is freed on every way out, a throw included, and the
// block cannot free it a second time. A null handle or a block without a record ends the call with
// nothing sent.
void ZOLT_CTRL_Task::handle_progress(OKR_MB_Handle mb) {
    std::unique_ptr<OKR_Progress_Info> record(mb.get() ? okr_block_pointer<OKR_Progress_Info>(*mb) : nullptr);
    if (mb.get()) mb->base(nullptr, 0, ACE_Message_Block::DONT_DELETE);  // the block no longer carries it
    if (!record) return;
    try {
        ZOLT_StatInfo& si = control_->stat_info;
        ProgressMessage pm;
        pm.setMarker(12345);
        // The top byte of the id. The unsigned cast makes the shift bring in zeros, so 0xFF000001
        // gives 255 and not -1.
        pm.setIdByte(static_cast<int32_t>(static_cast<uint32_t>(record->getId()) >> 24));
        const double bytes = ds64_to_double(record->getBytes());
        pm.setBytes(bytes);
        pm.setFilename(record->getName());
        pm.setDouble2(record->getDouble1());
        pm.setTotalSize(record->getTotalSize());
        pm.setStartTime(record->getStartTime());
        pm.setEndTime(record->getEndTime());

        std::u16string line;
        // An object of size 0 is complete at 0 bytes, as 0 >= 0.
        if (bytes >= record->getTotalSize()) {
            bool count = false;
            {
                // Search and mark share one hold of the lock, which ends before the host is
                // called.
                std::lock_guard lock(control_->run_list_mutex);
                FileElement* entry = nullptr;
                bool counted = false;
                // The scan does not stop at the first match: with two unfinished entries of one
                // name the later one is marked, and the next complete record sees that mark
                // through counted and adds nothing.
                if (control_->file_list)
                    for (const auto& item : control_->file_list->items())
                        if (item && item->filename == record->getName()) {
                            entry = item.get();
                            counted = counted || item->finished;
                        }
                // An object no entry names (a library backup's stream) is not counted.
                if (entry && !counted) {
                    entry->finished = true;
                    count = true;
                }
            }
            if (count) {
                const auto now = kvz::clock().wallNow();
                si.bytesdone += record->getTotalSize();
                double percent = 0.0;
                double remaining = 0.0;
                const double todo = si.bytestodo;  // a restore request may set it meanwhile
                // Below this bound percent and remaining stay 0, which avoids dividing by zero and
                // puts the estimated end at now.
                if (todo >= 0.001) {
                    percent = si.bytesdone / todo * 100.0;
                    remaining = todo - si.bytesdone;
                }
                const int64_t seconds =
                    std::chrono::duration_cast<std::chrono::seconds>(now - si.starttime).count();
                const uint64_t elapsed = seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
                const double rate = elapsed > 0 ? si.bytesdone / static_cast<double>(elapsed) : 0.0;
                // With 1000 to do, 250 done and 10 seconds gone, the rate is 25, so the remaining
                // 750 need 30 seconds. In the first second the rate is 0 and no line is made,
                // though the object stays counted.
                if (rate >= 0.001) {
                    const auto end = now + std::chrono::seconds(static_cast<int64_t>(remaining / rate));
                    line = okr_print_catalog_message(
                        zuq::ZUQ0023I.id, zuq::ZUQ0023I.number, zuq::ZUQ0023I.format, zolt_localDateTime(now),
                        kvz::narrow(FormatSize(si.bytesdone)), kvz::narrow(FormatPercent(percent)),
                        kvz::narrow(FormatSize(todo)), zolt_localDateTime(end));
                }
            }
        }
        if (!line.empty()) callHostOutput(*control_, line);
        if (si.report > 10) ops_->queueStatistics();
        control_->sendProgressMessage(pm);
    } catch (const std::exception& e) {
        reportInternal(std::string(e.what()) + " in handle_progress()");
    } catch (...) {
        reportInternal("unknown exception in handle_progress()");
    }
}
