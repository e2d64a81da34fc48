// The job's log context: its log lines go into the job's trace file, after "KESTEL: ",
// folded at 1024 characters.
//
// Made with verbosity 60 and not attached; the init handler attaches the job's trace
// file once it is open. The context refers to the TraceFile object, never to its file
// handle, so a closed trace file only drops the lines. transport may be called from
// any thread; writes take the trace file's lock. The TraceFile must outlive the context
// or be detached first.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "framework/log/log-context.h"
#include "service/core/trace-file.h"

namespace kestel {

class Kestel_Log_Cmd : public OKR_Log_Context {
  public:
    static constexpr int32_t kVerbosity = 60;

    Kestel_Log_Cmd();

    // Attaches the job's trace file; the name is kept for the job's reports.
    void attach(const std::string& name, TraceFile& file);
    void detach();
    bool attached() const { return file_.load() != nullptr; }
    std::string traceFileName() const;

    // Writes the message's text (units above 0xFF as UTF-8) when attached; the message
    // is destroyed in every case.
    void transport(std::unique_ptr<LOG_Message> message) override;
    void log(std::unique_ptr<LOG_Message> message) { transport(std::move(message)); }

  private:
    std::atomic<TraceFile*> file_{nullptr};
    mutable std::mutex nameLock_;
    std::string name_;
};

}  // namespace kestel
