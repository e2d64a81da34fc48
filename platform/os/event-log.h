// The service's event log: error entries of one or more texts, written to syslog.
//
// EventLog is the interface the service writes to, so tests can collect entries instead.
// systemEventLog() is the process-wide syslog writer (ident "Kestel", facility daemon, with the
// pid); an entry's texts are joined by ": " into one line at LOG_ERR. Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace kvz::os {

class EventLog {
  public:
    virtual ~EventLog() = default;
    virtual void error(const std::vector<std::string>& texts) = 0;
};

class SyslogEventLog : public EventLog {
  public:
    explicit SyslogEventLog(std::string ident);
    SyslogEventLog(const SyslogEventLog&) = delete;
    SyslogEventLog& operator=(const SyslogEventLog&) = delete;
    ~SyslogEventLog() override;
    void error(const std::vector<std::string>& texts) override;

  private:
    std::string ident_;  // openlog keeps a pointer to it
};

// The process-wide event log of the service.
EventLog& systemEventLog();

}  // namespace kvz::os
