/*
 * Runs the life of one job: it resets the state, turns the caller's words and the profile into
 * parameters, opens and closes the trace file, and enters and leaves the job table. readProfile
 * sends each problem through report, which raises rc, and that rc then decides whether the derived
 * parameters are applied. Tracing has a fixed order: set_tracefile opens the file and writes its
 * header, traceReceiver may then start a thread that writes into it, and closeTraceFile stops that
 * thread before it adds the error log and the end message. The destructor relies on the same order
 * and takes the object out of the job table last.
 */
#include "service/core/para.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "framework/text/format.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "service/core/path-parts.h"
#include "service/core/profile-parse.h"
#include "service/core/trace-dump.h"
#include "storage/run/backup-id.h"

namespace kestel {

namespace {

using Kind = ParaMessage::Kind;

// A function-local static is built on first use, so the lock also exists when another file's
// static initialiser calls setApiVersionQuery.
std::mutex& apiVersionLock() {
    static std::mutex lock;
    return lock;
}

// Set once by whoever owns the storage API; read when a trace file is opened.
std::function<ApiVersion()>& apiVersionQuery() {
    static std::function<ApiVersion()> query;
    return query;
}

// The query runs with the lock held, so it must not call setApiVersionQuery itself: std::mutex is
// not recursive. Without a query the version is 0.0.0.0.
ApiVersion currentApiVersion() {
    std::lock_guard<std::mutex> guard(apiVersionLock());
    return apiVersionQuery() ? apiVersionQuery()() : ApiVersion{};
}

// Local file names: wide text in the form that round-trips every byte of a Linux name.
std::string fileName(const std::u16string& name) {
    return kvz::toMultibyte(name);
}

// The 24-character local date and time, "Www Mmm dd hh:mm:ss yyyy", without the locale.
std::string dateTimeText(std::time_t when) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    localtime_r(&when, &t);
    // The day is padded to three places, which also supplies the blank after the month: the first
    // day of 1970 reads "Thu Jan  1 00:00:00 1970".
    return kvz::format("%.3s %.3s%3d %.2d:%.2d:%.2d %d", kDays[t.tm_wday % 7], kMonths[t.tm_mon % 12],
                       t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 1900 + t.tm_year);
}

int32_t buildYear() {
    static const char kDate[] = __DATE__;  // "Mmm dd yyyy"
    // Skips the seven characters "Mmm dd " to reach the year. It is the year in which this source
    // file was compiled.
    return std::atoi(kDate + 7);
}

// Compares case-sensitively and returns the first match. The setters store the result even when it
// is 0, so an unknown word wipes an earlier code: "brbackup" in lower case leaves bi_caller at 0,
// and applyDerivedParameters then sees no caller.
int32_t code(const std::u16string& word, std::initializer_list<std::pair<const char16_t*, int32_t>> table) {
    for (const auto& [text, value] : table) {
        if (word == text) return value;
    }
    return 0;
}

}  // namespace

void Para::setApiVersionQuery(std::function<ApiVersion()> query) {
    std::lock_guard<std::mutex> guard(apiVersionLock());
    apiVersionQuery() = std::move(query);
}

Para::Para(kvz::os::Socket connection)
    : portal(std::move(connection)), log(std::make_unique<Kestel_Log_Cmd>()) {
    parsed = 0;
    init();
}

Para::Para(std::u16string /*profilePath*/) : log(std::make_unique<Kestel_Log_Cmd>()) {
    // The configuration tool reads the profile with readProfile, which sets `profile`.
    parsed = 0;
    init();
}

Para::~Para() {
    // The performance receiver gets its closing record only if final_sent is still 0.
    if (!final_sent) {
        if (send_perf_fin() != 0) {
            try {
                // A failed send throws, and an exception that left the destructor would end the
                // whole process, so everything is caught here.
                warning(zuq::ZUQ1223W);
            } catch (...) {
                // The library is gone; the job ends anyway.
            }
        } else if (perf_socket.valid()) {
            perf_socket.close();
        }
    }
    // The receiver writes into the trace file: it ends before the file closes.
    stopTraceReceiver();
    closeTraceFile();
    cleanup();
    // The job table holds this object's address, so its entry must go before the object does.
    leaveJob();
}

void Para::stopTraceReceiver() {
    // Spares the two-second wait when no receiver runs, as on the second call that the destructor
    // makes through closeTraceFile.
    if (!trace_receiver.running()) return;
    // The library's last frames may still be on their way.
    kvz::clock().sleepFor(std::chrono::milliseconds(2000));
    trace_receiver.stop();
}

// Parameters are reset by building a fresh set and moving the survivors into it. A new Parameter
// field therefore falls back to its default unless a line here carries it over. Members not named
// below, such as start_time, description and the open trace file, are left as they are.
void Para::init() {
    Parameter fresh;
    // Kept until set again.
    fresh.bid = std::move(parameter.bid);
    fresh.sortfile = std::move(parameter.sortfile);
    fresh.log_server = std::move(parameter.log_server);
    fresh.tracefile = std::move(parameter.tracefile);
    fresh.sid = std::move(parameter.sid);
    // The lists belong to cleanup().
    fresh.servers = std::move(parameter.servers);
    fresh.snmp_hosts = std::move(parameter.snmp_hosts);
    // The front-end and back-end commands are not kept: the library runs them, and a new
    // profile without FRONTEND must not run the previous profile's command.
    parameter = std::move(fresh);

    parsed = 0;
    connected = 0;
    stop_sent = 0;
    final_sent = 0;
    default_request_index = 0;
    num_objects = 0;
    total_bytes = 0;
    sessions = 0;
    rc = 0;
    errors = 0;
    failed_restore_requests = 0;
    lost_restore_requests.clear();
    servers_ok = 0;
    mode = 0;
    max_copy = 0;
    min_copy = 1000000;
    progress_bytes = 0;
    transfer_total = 0;
    // Drops only this object's share of the mutex; the job table is not told. Until joinJob
    // supplies a mutex again, make_description runs without a lock.
    job_mutex.reset();
}

void Para::cleanup() {
    parameter.servers.clear();
    parameter.snmp_hosts.clear();
    cleanupObjectLists();
}

void Para::set_db(std::u16string word) {
    parameter.db = code(word, {{u"BACKINT", DB_BACKINT}, {u"BLAPI", DB_BLAPI}});
}

void Para::set_bi_caller(std::u16string word) {
    parameter.bi_caller = code(
        word,
        {{u"BRBACKUP", CALLER_BRBACKUP}, {u"BRARCHIVE", CALLER_BRARCHIVE}, {u"BRRESTORE", CALLER_BRRESTORE}});
}

void Para::set_bi_backup(std::u16string word) {
    parameter.bi_backup =
        code(word, {{u"FULL", BACKUP_FULL}, {u"PARTIAL", BACKUP_PARTIAL}, {u"ARCHIVE", BACKUP_ARCHIVE}});
}

void Para::set_bi_request(std::u16string word) {
    parameter.bi_request = code(word, {{u"NEW", REQUEST_NEW}, {u"OLD", REQUEST_OLD}});
}

void Para::set_bi_type(std::u16string word) {
    parameter.bi_type =
        code(word, {{u"file", TYPE_FILE}, {u"file_online", TYPE_FILE_ONLINE}, {u"volume", TYPE_VOLUME}});
}

void Para::set_bi_function(std::u16string word) {
    parameter.bi_function = code(word, {{u"backup", FUNCTION_BACKUP},
                                        {u"restore", FUNCTION_RESTORE},
                                        {u"inquire", FUNCTION_INQUIRE},
                                        {u"inquire_detail", FUNCTION_INQUIRE_DETAIL},
                                        {u"delete", FUNCTION_DELETE},
                                        {u"password", FUNCTION_PASSWORD},
                                        {u"version", FUNCTION_VERSION}});
}

void Para::set_description(std::u16string text) {
    if (!text.empty()) description = std::move(text);
}

void Para::report(ParaMessage message) {
    switch (message.kind) {
        case Kind::Info:
            logMessage(message.text, message.catalog);
            break;
        case Kind::Warning:
            warning(message.text, message.catalog);
            break;
        case Kind::Syntax:
            // A syntax error only marks the job and logs the text, so parsing can go on to further
            // errors; readProfile turns them into a single stop at the end.
            rc = 2;
            logMessage(message.text, message.catalog);
            break;
        case Kind::Error:
        case Kind::Stop:
            rc = 2;
            abortJob(message.text, 2, message.kind == Kind::Stop);
            break;
    }
    // Comes last, so the sink sees a message only after it was sent; if the send throws, the sink
    // is not called.
    if (messageSink) messageSink(message);
}

int32_t Para::readProfile(std::u16string path) {
    // Stored before the file is opened, because the error messages and the default configuration
    // file name are built from it.
    parameter.profile = std::move(path);
    const std::string name = fileName(parameter.profile);
    FILE* file = openProfileFile(name);
    bool readFailed = file == nullptr;
    if (file != nullptr) {
        try {
            ProfileParse parse(*this, name);
            parse.run(file);
        } catch (const ProfileReadError&) {
            readFailed = true;
        }
        std::fclose(file);
    }
    if (readFailed) {
        report(jobMessage(Kind::Stop, zuq::ZUQ1013E, parameter.profile));
        parsed = 0;
        return -1;
    }
    // The parser's errors arrive only through rc. A 2 left from before the call would look like a
    // faulty profile, so rc has to be cleared first, as init() does.
    if (rc == 2) {
        report(jobMessage(Kind::Stop, zuq::ZUQ1001E, parameter.profile));
        return 2;
    }
    parsed = 1;
    parameter.num_servers = static_cast<int32_t>(parameter.servers.size());
    applyDerivedParameters();
    setDefaultConfigFile();
    return 0;
}

void Para::applyDerivedParameters() {
    Parameter& p = parameter;
    // A batch of -1 counts as undecided and is settled by the function. The later rules override
    // even a value that was given.
    if (p.batch == -1) {
        if (p.bi_function == FUNCTION_BACKUP)
            p.batch = 1;
        else if (p.bi_function == FUNCTION_RESTORE)
            p.batch = 0;
    }
    if (p.db == DB_BLAPI) {
        p.batch = 1;
        p.file_retries = 0;
    }
    if (p.bi_function != FUNCTION_BACKUP && p.bi_function != FUNCTION_RESTORE) p.batch = 1;
    // Must follow every assignment to batch. A restore with batch -1 ends with batch 0 and loses
    // its exitonerror; the same restore through BLAPI ends with batch 1, keeps exitonerror and
    // gets no file retries.
    if (p.batch == 0) p.exitonerror = 0;
    if (p.bi_caller != 0 && p.bi_backup != 0 && p.bi_request != 0) p.versioning = 1;
    if (p.bi_caller == CALLER_BRBACKUP && p.bi_backup == BACKUP_FULL && p.bi_request == REQUEST_NEW &&
        p.bi_function == FUNCTION_BACKUP) {
        p.new_version = 1;
    }
}

void Para::setDefaultConfigFile() {
    Parameter& p = parameter;
    // A name already set wins. Otherwise the file sits beside the profile: /a/init.utl leads to
    // /a/init.zuq.
    if (!p.configfile.empty()) return;
    p.configfile = pathDirectory(p.profile) + u"/" + pathBaseName(p.profile, u".utl") + u".zuq";
}

void Para::set_tracefile(std::u16string name) {
    Parameter& p = parameter;
    if (!name.empty()) p.tracefile = std::move(name);
    // Level 0 or a missing name both mean no tracing, and a file opened by an earlier call is
    // closed.
    if (p.trace == 0 || p.tracefile.empty()) {
        p.trace = 0;
        trace_file.close();
        return;
    }
    // Gives each BLAPI job number a file of its own: job 42 turns "trace" into "trace_42". Both db
    // and job_no must be set before this call.
    if (p.db == DB_BLAPI) p.tracefile += u"_" + kvz::widen(std::to_string(job_no));
    if (!trace_file.open(fileName(p.tracefile), p.trace_append != 0)) {
        // A trace file that cannot be opened does not stop the job: with level 0, writeTrace and
        // traceReceiver do nothing, and only a warning is reported.
        p.trace = 0;
        report(jobMessage(Kind::Warning, zuq::ZUQ1016W, p.tracefile));
        return;
    }
    const ApiVersion api = currentApiVersion();
    const std::time_t now = std::chrono::system_clock::to_time_t(kvz::clock().wallNow());
    const int32_t level = p.trace;
    trace_file.withFile([&](FILE* f) {
        // Title banner: product line and version line with the build year.
        std::fputs(kvz::toMultibyte(win_msgid_format(zuq::ZUQ8020X, 1, 1, 1, buildYear())).c_str(), f);
        std::fputs(
            kvz::format("\n  trace with level %d started at %s\n", level, dateTimeText(now) + "\n").c_str(),
            f);
        std::fputs(kvz::format("\n  VRQ Library Version: %d.%d.%d.%d\n", api.version, api.release, api.level,
                               api.sublevel)
                       .c_str(),
                   f);
        std::fputs(kvz::format("  Program Library Version: %d.%d.%d.%d\n\n", 4, 2, 1, 0).c_str(), f);
    });
}

void Para::closeTraceFile() {
    // Stands before the early return, so a running receiver is stopped even when the level is
    // already 0.
    stopTraceReceiver();
    if (parameter.trace == 0 || !trace_file.isOpen()) return;
    // The error log is looked for in the log directory or, if none is set, in the working
    // directory.
    const std::u16string base = vlqi_log.empty() ? workdir : vlqi_log;
    dumpFileToTrace(base + u"/vlqierror.log");
    const std::string end = kvz::toMultibyte(win_msgid_format(zuq::ZUQ1213I, rc));
    trace_file.withFile([&](FILE* f) { std::fputs(end.c_str(), f); });
    trace_file.close();
    // Cleared last; a second call then returns early and writes no second end message.
    parameter.trace = 0;
}

void Para::dumpFileToTrace(std::u16string name) {
    if (name.empty()) return;
    const std::string path = fileName(name);
    // The "e" sets close-on-exec, so programs started meanwhile do not inherit the descriptor.
    FILE* in = std::fopen(path.c_str(), "re");
    if (in == nullptr) {
        // Saved at once, since later library calls may change errno. An unreadable file is only
        // noted in the trace and does not touch rc.
        const int error = errno;
        trace_file.withFile([&](FILE* f) {
            std::fputs(kvz::format("\nError (%d) opening File: '%s'\n\n", error, path).c_str(), f);
        });
        return;
    }
    const std::string rule(80, '=');
    trace_file.withFile([&](FILE* f) {
        std::fputs(kvz::format("\nBegin of File: '%s'\n", path).c_str(), f);
        std::fputs((rule + "\n").c_str(), f);
        // Pieces of at most 256 characters, each counted and written as a line of its own.
        char piece[258];
        int32_t count = 0;
        bool split = false;
        // fgets stores at most 256 characters here. A line of 300 becomes piece 1 with 256
        // characters and piece 2 with 44, each with its own number.
        while (std::fgets(piece, 257, in) != nullptr) {
            std::string text(piece);
            const bool lineEnd = !text.empty() && text.back() == '\n';
            if (lineEnd) text.pop_back();
            if (lineEnd && !text.empty() && text.back() == '\r') text.pop_back();
            // A line of exactly 256 characters leaves its bare line end for the next read; that is
            // skipped, or it would show as an extra empty line. A truly empty line arrives with
            // split false and is written and counted.
            if (text.empty() && lineEnd && split) {
                split = false;  // the line end of a piece that filled the buffer
                continue;
            }
            split = !lineEnd;
            std::fputs(kvz::format("%4d: %s\n", ++count, text).c_str(), f);
        }
        std::fputs((rule + "\n").c_str(), f);
        std::fputs(kvz::format("End of File: '%s'\n\n", path).c_str(), f);
    });
    std::fclose(in);
}

bool Para::joinJob(int32_t runKey) {
    // Whether this is a BLAPI job is read from parameter.db, so set_db has to run before joinJob.
    JobTable::Joined joined = JobTable::instance().join(runKey, this, parameter.db == DB_BLAPI);
    job_mutex = std::move(joined.jobMutex);
    return joined.known;
}

Para* Para::findJob(int32_t runKey) {
    return JobTable::instance().find(runKey, this);
}

void Para::leaveJob() {
    job_mutex.reset();
    JobTable::instance().leave(this);
}

void Para::writeTrace(const std::string& text) {
    if (parameter.trace == 0) return;
    trace_file.writeLine(text);
}

void Para::writeTrace(const std::u16string& text) {
    writeTrace(kvz::toMultibyte(text));
}

void Para::writeTraceFrame(const char* text) {
    // The receiver runs only while the file is open and stops before it closes; the
    // file's own check under its lock decides, so this thread never reads the job's
    // parameters while the job thread changes them.
    if (text == nullptr) return;
    trace_file.writeLine(text);
}

int32_t Para::getTracePort() const {
    return traceChannelPort(parameter.trace, trace_channel);
}

void Para::dumpErrorLog() {
    // Filled by position, so the order must match the fields of TraceDumpInput. The empty braces
    // are the server names, added by the loop below.
    TraceDumpInput job{fileName(parameter.in_file), fileName(parameter.profile),
                       fileName(vlqi_config),       {},
                       fileName(vlqi_log),          fileName(workdir)};
    for (const auto& server : parameter.servers) job.serverNames.push_back(fileName(server->name));
    for (const std::string& file : traceDumpFiles(job)) dumpFileToTrace(kvz::fromMultibyte(file));
}

bool Para::traceReceiver() {
    if (parameter.trace == 0 || !trace_file.isOpen() || !trace_channel.isOk()) return false;
    // The thread calls back into this object through the captured pointer, so it must end before
    // the object does; the destructor sees to that.
    trace_receiver.start(trace_channel, [this](const char* text) { writeTraceFrame(text); });
    return true;
}

std::u16string Para::make_description(const std::u16string& server, const std::u16string& mgmtclass,
                                      int32_t copy, int32_t streamIndex) {
    // The local share keeps the mutex alive until the guard has released it, even if job_mutex is
    // reset meanwhile. It is declared before the guard so that it is destroyed after it. A job
    // that has not joined a run has no mutex and goes on unlocked.
    std::shared_ptr<JobMutex> mutex = job_mutex;
    std::unique_lock<JobMutex> guard;
    if (mutex) guard = std::unique_lock<JobMutex>(*mutex);

    std::tm start{};
    const std::time_t when = start_time;
    localtime_r(&when, &start);
    const int32_t kind = parameter.bi_caller == CALLER_BRARCHIVE ? 5 : 0;
    const int32_t index = streamIndex == -1 ? default_request_index : streamIndex;
    // With start second 7, kind 0, index 3 and version 12 the plain form is "#070003 00012"; copy
    // 2 gives "#070003 2.COPY 00012". The widths are minimums, so an index above 999 makes the
    // text longer.
    const std::u16string sequence =
        copy != 0 ? kvz::wformat(u"#%02d%d%03d %1d.COPY %05d", start.tm_sec, kind, index, copy,
                                 parameter.akt_version)
                  : kvz::wformat(u"#%02d%d%03d %05d", start.tm_sec, kind, index, parameter.akt_version);
    const std::u16string result = parameter.bid + u"_" + server + u"@" + mgmtclass + sequence;
    if (log) {
        OKR_TRACE_LINE(LOG__DEBUG, log.get(), "Para::make_description", u"sequence = " + sequence);
        OKR_TRACE_LINE(LOG__DEBUG, log.get(), "Para::make_description", u"description = " + result);
    }
    return result;
}

}  // namespace kestel
