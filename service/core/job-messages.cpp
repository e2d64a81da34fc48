// The job's messages to the library, the marking of finished requests, progress by
// object name and the end of the job.
#include <algorithm>
#include <chrono>

#include "framework/log/message-format.h"
#include "framework/msg/file-outcome.h"
#include "framework/msg/request-messages.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "service/core/para.h"

namespace kestel {

namespace {

// Catalog number of a lost object's name line.
constexpr int32_t kLostObjectNumber = 150;

std::time_t now() {
    return std::chrono::system_clock::to_time_t(kvz::clock().wallNow());
}

// Lets a caller walk the records while the list itself may grow: growth moves the owning pointers,
// not the records. The list still owns them, so the copy is good only until the list is cleared.
std::vector<Fileinfo*> snapshot(const std::vector<std::unique_ptr<Fileinfo>>& list) {
    std::vector<Fileinfo*> records;
    records.reserve(list.size());
    for (const auto& r : list) records.push_back(r.get());
    return records;
}

// A lost record counts as unfinished, which is how sendStop turns it into exit code 2; parked and
// restored ones do not.
bool unfinished(int32_t state) {
    switch (state) {
        case STATE_NEW:
        case STATE_LOST:
        case STATE_WAITING_BACKUP:
        case STATE_IN_BACKUP:
        case STATE_WAITING_RESTORE:
        case STATE_IN_RESTORE:
            return true;
        default:
            return false;
    }
}

}  // namespace

void Para::sendToLibrary(OKR_Message& message) {
    if (!portal.valid()) return;
    message.sendToSocket(portal.fd());
}

// Every function other than restore works on backup_list.
std::vector<std::unique_ptr<Fileinfo>>& Para::jobList() {
    return parameter.bi_function == FUNCTION_RESTORE ? restore_list : backup_list;
}

void Para::logMessage(const std::u16string& text, int32_t number) {
    if (!connected) return;
    LogMessage message;
    message.setText(text);
    message.setMsgId(number);
    sendToLibrary(message);
}

void Para::logMessage(const char* text, int32_t number) {
    logMessage(kvz::fromMultibyte(text != nullptr ? text : ""), number);
}

// Raises rc to at least 1 and never lowers a higher code. This happens even when the job is not
// connected and the text goes nowhere.
void Para::warning(const std::u16string& text, int32_t number) {
    if (rc < 1) rc = 1;
    logMessage(text, number);
}

void Para::warning(const char* text, int32_t number) {
    warning(kvz::fromMultibyte(text != nullptr ? text : ""), number);
}

void Para::abortJob(const std::u16string& text, int32_t code, bool stop) {
    // The performance information goes out while the arguments are evaluated, so before the error
    // message that finishAbort sends.
    finishAbort(text, send_perf_info(0, text), code, stop);
}

void Para::abortJob(const char* text, int32_t code, bool stop) {
    const std::string narrowText = text != nullptr ? text : "";
    finishAbort(kvz::fromMultibyte(narrowText), send_perf_info(0, narrowText), code, stop);
}

// The error message precedes the stop, so the library has the reason before the end. Without a
// connection neither is sent, but the end time is still set. Code 2 skips savezuqfile.
void Para::finishAbort(const std::u16string& text, int32_t perfResult, int32_t code, bool stop) {
    if (perfResult != 0) warning(zuq::ZUQ1223W);
    if (connected) {
        ErrorPMessage message;
        message.setText(text);
        message.setCode(code);
        sendToLibrary(message);
        if (stop) sendStop(2);
    }
    end_time = now();
    if (code != 2) savezuqfile(code);
}

// Settles the records of one request that are in backup: back to waiting, lost, or straight to the
// given state. Server, management class and session come from the first such record and stay
// untouched when there is none. Answers the number of records settled, or 0 once it has sent the
// stop.
int32_t Para::retryFile(int32_t index, int32_t state, std::u16string& server, std::u16string& mgmtclass,
                        int32_t& session, int32_t mark, const std::u16string& file) {
    using kvz::outcome::Fate;
    int32_t count = 0;
    bool first = true;
    for (Fileinfo* r : snapshot(backup_list)) {
        // Only records of the request that are still in work: one put back and handed
        // out again elsewhere (or not yet) is not this request's.
        if (r->request_index != index || r->state != STATE_IN_BACKUP) continue;
        // The disk readers are released whatever becomes of the record, so that a retry does not
        // count them twice.
        for (int32_t disk : r->disks) removeDiskReader(disk);
        if (first) {
            server = r->getServer();
            mgmtclass = r->getMgmtclass();
            session = r->session;
            first = false;
        }
        // Without a file name the fault cannot be tied to one file, so it counts against each
        // record.
        const Fate fate = file.empty() ? Fate::Counted : kvz::outcome::fateOf(mark, r->getfilename() == file);
        if (state == STATE_WAITING_BACKUP && fate == Fate::Uncounted) {
            // Tried again for another file's fault: said, but not counted against it.
            warning(zuq::ZUQ1208W, r->getfilename(), r->retry + 1);
            r->state = STATE_WAITING_BACKUP;
        } else if (state == STATE_WAITING_BACKUP) {
            const int32_t n = r->retry;
            r->retry = n + 1;
            // n is the count before this failure. With file_retries at 3 and a record starting at
            // 0, four failures lead to another try and the fifth makes the object lost.
            if (n > parameter.file_retries || fate == Fate::GivenUp) {
                logMessage(zuq::ZUQ1200E, r->getfilename());
                nameLost(*r);
                const int32_t lostBefore = errors++;
                // The count before this loss is compared: with exitonerror at 0 the second lost
                // object stops the job. BRARCHIVE stops at the first. The rest of the request is
                // left to sendStop, which names what is unfinished.
                if (lostBefore > parameter.exitonerror || parameter.bi_caller == CALLER_BRARCHIVE) {
                    sendStop(2);
                    return 0;
                }
            } else {
                warning(zuq::ZUQ1208W, r->getfilename(), n + 1);
                r->state = STATE_WAITING_BACKUP;
            }
        } else {
            r->state = state;
        }
        ++count;
    }
    return count;
}

// The restore side of retryFile, with the same retry arithmetic but no disk readers to release. It
// goes through all records of the request before a loss can stop the job.
int32_t Para::retryRestoreFile(int32_t index, int32_t state, int32_t& session, int32_t mark,
                               const std::u16string& file) {
    using kvz::outcome::Fate;
    int32_t count = 0;
    bool first = true;
    bool lost = false;
    for (Fileinfo* r : snapshot(restore_list)) {
        if (r->request_index != index || r->state != STATE_IN_RESTORE) continue;
        const Fate fate = kvz::outcome::fateOf(mark, r->getfilename() == file);
        if (state == STATE_WAITING_RESTORE && fate == Fate::Uncounted) {
            // Tried again for another file's fault: said, but not counted against it.
            warning(zuq::ZUQ1208W, r->getfilename(), r->retry + 1);
            r->state = STATE_WAITING_RESTORE;
        } else if (state == STATE_WAITING_RESTORE) {
            const int32_t n = r->retry;
            r->retry = n + 1;
            if (n > parameter.file_retries) {
                // With another copy to turn to, this record is lost silently: no message and no
                // error count. sendStop parks it later if the other copy was restored.
                const int32_t otherCopy = getInactiveRedolog(*r);
                r->state = STATE_LOST;
                if (otherCopy == 0) {
                    logMessage(zuq::ZUQ1200E, r->getfilename());
                    nameLost(*r);
                    ++errors;
                    lost = true;
                }
            } else {
                warning(zuq::ZUQ1208W, r->getfilename(), n + 1);
                r->state = STATE_WAITING_RESTORE;
            }
        } else {
            r->state = state;
        }
        if (first) {
            session = r->session;
            first = false;
        }
        ++count;
    }
    // Called after the loop, so several lost files of one request count as one failed request and
    // a stop finds every record already settled.
    if (lost) countLostRestoreRequest(index);
    return count;
}

void Para::countLostRestoreRequest(int32_t index) {
    // The set remembers requests already counted, so a second loss in the same request changes
    // nothing. With exitonerror at 0, the second different request sends the stop.
    if (!lost_restore_requests.insert(index).second) return;
    if (failed_restore_requests++ > parameter.exitonerror) sendStop(2);
}

// Gives the file up at once, without using its retries. Only the first matching record still
// waiting or in restore is taken; with none, the answer is false and session is unchanged.
bool Para::giveUpRefusedTarget(int32_t index, const std::u16string& file, int32_t& session) {
    for (Fileinfo* r : snapshot(restore_list)) {
        if (r->request_index != index || r->getfilename() != file) continue;
        if (r->state != STATE_IN_RESTORE && r->state != STATE_WAITING_RESTORE) continue;
        session = r->session;
        nameLost(*r);
        ++errors;
        countLostRestoreRequest(index);
        return true;
    }
    return false;
}

// The counterpart of giveUpRefusedTarget: the same search, but the record ends as restored. A
// record already put back to waiting is accepted too, which spares it another restore.
bool Para::keepFinishedFile(int32_t index, const std::u16string& file, int32_t& session) {
    for (Fileinfo* r : snapshot(restore_list)) {
        if (r->request_index != index || r->getfilename() != file) continue;
        if (r->state != STATE_IN_RESTORE && r->state != STATE_WAITING_RESTORE) continue;
        session = r->session;
        r->state = STATE_RESTORED;
        r->end_time = now();
        return true;
    }
    return false;
}

int32_t Para::countFilesInState(int32_t state) {
    const auto& list = jobList();
    return static_cast<int32_t>(
        std::count_if(list.begin(), list.end(), [state](const auto& r) { return r->state == state; }));
}

void Para::updateFile(const std::u16string& name, double bytes) {
    for (auto& r : backup_list) {
        if (r->getfilename() == name) r->size = bytes;
    }
}

// The first record of the name decides; 0 means that the name is not listed.
int32_t Para::getFileSession(const std::u16string& name) {
    for (auto& r : jobList()) {
        if (r->getfilename() == name) return r->session;
    }
    return 0;
}

void Para::setFileStartTime(const std::u16string& name, std::time_t when) {
    for (auto& r : jobList()) {
        if (r->getfilename() == name) r->start_time = when;
    }
}

void Para::setFileEndTime(const std::u16string& name, std::time_t when) {
    for (auto& r : jobList()) {
        if (r->getfilename() == name) r->end_time = when;
    }
}

// Ends the job towards the library: settles the records, then sends the report, the throughput
// summary and last the stop message. The final code is the highest of the given code, rc and 2 for
// a lost object.
void Para::sendStop(int32_t code) {
    resetServerSessions();
    if (stop_sent) return;
    // Set before anything is sent, so a nested or repeated call resets the server sessions and
    // goes no further.
    stop_sent = 1;
    int32_t exitCode = std::max(code, rc);
    const int32_t function = parameter.bi_function;
    const bool transfer = function == FUNCTION_BACKUP || function == FUNCTION_RESTORE;
    const std::vector<Fileinfo*> records = snapshot(jobList());
    if (transfer) {
        if (function == FUNCTION_RESTORE) {
            num_objects = static_cast<int32_t>(records.size());
            // A failed copy whose object was restored from another copy is parked.
            for (Fileinfo* b : records) {
                // Parking has to come before the next loop, which would otherwise take the lost
                // copy for a failure and end the job with 2.
                if (b->state != STATE_LOST) continue;
                const bool restoredElsewhere = std::any_of(records.begin(), records.end(), [b](Fileinfo* o) {
                    return o != b && o->sameObject(*b) && o->copy != b->copy && o->state == STATE_RESTORED;
                });
                if (restoredElsewhere) b->state = STATE_PARKED;
            }
        }
        // Further redo-log copies (2 and higher) are best effort and not counted.
        for (Fileinfo* r : records) {
            // Objects still waiting or in work when the job ends are lost as well. Those named
            // earlier still set the code, but nameLost does not repeat their line.
            if (!unfinished(r->state) || r->copy > 1) continue;
            nameLost(*r);
            exitCode = 2;
        }
    }
    // The job's own code follows its exit: a job that ends with 2 is a failed one (its
    // configuration file keeps the version counter).
    rc = std::max(rc, exitCode);
    send_report();
    end_time = now();
    if (transfer) {
        // Times are whole seconds, so a job within one second would divide by 0; 0.9 stands in.
        // For example, 1073741824 bytes in 3600 seconds give 1.000 GB per hour and 0.284 MB per
        // second.
        const double seconds = end_time == start_time ? 0.9 : static_cast<double>(end_time - start_time);
        const std::string gb = kvz::format("%.3f", total_bytes / 1073741824.0 / seconds * 3600.0);
        const std::string mb = kvz::format("%.3f", total_bytes / 1048576.0 / seconds);
        LogMessage summary;
        summary.setText(win_msgid_format(zuq::ZUQ1215I, gb, mb));
        summary.setMsgId(zuq::ZUQ1215I.number);
        sendToLibrary(summary);
    }
    StopMessage stop;
    stop.setCode(exitCode);
    sendToLibrary(stop);
}

// The state is set on each call, but the name line goes out once per record, since both a failed
// retry and the final stop come through here.
void Para::nameLost(Fileinfo& record) {
    record.state = STATE_LOST;
    if (record.lost_named) return;
    record.lost_named = true;
    logMessage(record.getfilename(), kLostObjectNumber);
}

}  // namespace kestel
