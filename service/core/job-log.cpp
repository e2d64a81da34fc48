/*
 * Passes a job's log lines to its trace file through an atomic pointer that attach sets and detach
 * clears; without a file the line is dropped.
 */
#include "service/core/job-log.h"

#include "framework/text/wide.h"

namespace kestel {

Kestel_Log_Cmd::Kestel_Log_Cmd() : OKR_Log_Context(kVerbosity) {}

void Kestel_Log_Cmd::attach(const std::string& name, TraceFile& file) {
    {
        std::lock_guard<std::mutex> lock(nameLock_);
        name_ = name;
    }
    file_ = &file;
}

void Kestel_Log_Cmd::detach() {
    file_ = nullptr;
}

std::string Kestel_Log_Cmd::traceFileName() const {
    std::lock_guard<std::mutex> lock(nameLock_);
    return name_;
}

void Kestel_Log_Cmd::transport(std::unique_ptr<LOG_Message> message) {
    // Loaded once, so a detach after the check cannot turn the pointer null.
    TraceFile* file = file_.load();
    if (file == nullptr || !message) return;
    file->writeWrapped("KESTEL: " + kvz::toMultibyte(message->getText()));
}

}  // namespace kestel
