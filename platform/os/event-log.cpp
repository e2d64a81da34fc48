/*
 * Joins the texts of an entry and sends them to syslog as one line.
 */
#include "platform/os/event-log.h"

#include <syslog.h>

namespace kvz::os {

SyslogEventLog::SyslogEventLog(std::string ident) : ident_(std::move(ident)) {
    openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
}

SyslogEventLog::~SyslogEventLog() {
    closelog();
}

void SyslogEventLog::error(const std::vector<std::string>& texts) {
    std::string line;
    for (const auto& text : texts) {
        if (!line.empty()) line += ": ";
        line += text;
    }
    // The fixed format keeps percent signs in the texts from being read as conversions.
    syslog(LOG_ERR, "%s", line.c_str());
}

EventLog& systemEventLog() {
    static SyslogEventLog log("Kestel");
    return log;
}

}  // namespace kvz::os
