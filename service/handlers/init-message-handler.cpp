#include "service/handlers/init-message-handler.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "framework/log/function-trace.h"
#include "framework/log/message-format.h"
#include "framework/msg/snmp-part.h"
#include "framework/text/format.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "service/core/config-file.h"
#include "service/core/list-reading.h"
#include "service/core/para-setup.h"
#include "service/core/para.h"
#include "service/core/profile-parse.h"
#include "service/core/vornserver.h"
#include "service/handlers/appserver-backup-ids.h"
#include "service/handlers/opening-requests.h"
#include "service/handlers/reply-handlers.h"
#include "storage/run/backup-id-ledger.h"
#include "storage/run/backup-id.h"

namespace kestel {

KESTEL_JOB_HANDLER_CLASS(InitMessageHandler)

namespace {

constexpr const char* kFunction = "InitMessageHandler::handleMessage";

void setBackupId(Para& job, const std::u16string& bid) {
    JobLock lock(job.job_mutex);
    job.parameter.bid = bid;
}

// What the job's servers hold of its prefix, as their checks asked them: a server that passed its
// check answered or refused (also when the job then gives it no session); one that failed it was
// not asked.
StoredBackupIds storedBackupIds(const Para& job) {
    StoredBackupIds stored;
    for (const auto& server : job.parameter.servers) {
        if (server->stored_ids_answered) {
            if (server->newest_stored_id && (!stored.newest || *server->newest_stored_id > *stored.newest))
                stored.newest = server->newest_stored_id;
        } else if (!server->stored_ids_refusal.empty()) {
            if (stored.refusal.empty()) stored.refusal = server->stored_ids_refusal;
        } else {
            stored.unasked.push_back(kvz::toMultibyte(server->name));
        }
    }
    return stored;
}

// A backup takes its id from the service's record (backup-id-ledger.h), which orders it after the
// ids the record and the job's servers hold: a backup of files is recorded with its files, a
// library session with its object's name; an application-server run's file jobs share their run's
// id. Throws BackupIdRecordError when no id can be given.
std::u16string backupIdOf(Para& job, const std::u16string& objectName) {
    const std::u16string prefix = job.getBackupIdPrefix();
    const StoredBackupIds stored = storedBackupIds(job);
    if (job.parameter.db == DB_BLAPI)
        return backupIdLedger().handOut(prefix, {kvz::toMultibyte(objectName)}, false, stored);
    std::vector<std::string> names;
    names.reserve(job.backup_list.size());
    for (const auto& record : job.backup_list) names.push_back(kvz::toMultibyte(record->getfilename()));
    if (auto run = appServerBackupId(job.parameter.in_file, prefix, names, stored)) return *run;
    return backupIdLedger().handOut(prefix, names, false, stored);
}

}  // namespace

const std::u16string& InitMessageHandler::serviceVersion() {
    static const std::u16string version = kvz::wformat(u"%d%d%d%d", 3, 2, 0, 6);
    return version;
}

int32_t InitMessageHandler::handleMessage(OKR_MessageBlock& block) {
    if (para() == nullptr || dispatcher_ == nullptr) return -1;  // a default instance serves no job
    Para& job = *para();
    log_ = &OKR_Log_Context::instance();

    InitMessage init;
    block.decodeMessage(init);
    const std::u16string initText(block.encodedText());
    job.set_db(init.getDb());

    const std::u16string& version = serviceVersion();
    if (init.getProgramVersion() != version) {
        const std::u16string text = win_msgid_format(zuq::ZUQ1222E, version, init.getProgramVersion());
        {
            // Also on a first message, so that the library hears why and gets its stop.
            JobLock lock(job.job_mutex);
            job.connected = 1;
        }
        job.abortJob(text, 2, true);
        return 0;
    }

    const bool repeat = job.parsed != 0;
    if (!repeat) job.joinJob(init.getLong1());
    registerReplyHandlers(*dispatcher_, job);
    if (repeat)
        repeatOpening(job, init, initText);
    else
        firstOpening(job, init, initText);
    return 0;
}

void InitMessageHandler::repeatOpening(Para& job, const InitMessage& init, const std::u16string& initText) {
    log_ = job.log.get();
    dumpMessageBlock(log_, kFunction, "InitMessage", initText);
    job.clearObjectLists();
    job.set_description(init.getDescription());
    job.num_objects = static_cast<int32_t>(
        (job.parameter.bi_function == FUNCTION_RESTORE ? job.restore_list : job.backup_list).size());
    job.stop_sent = 0;
    job.progress_reported.clear();
    job.set_bi_function(init.getFunction());

    ConfigMessage config;
    if (job.parameter.bi_function == FUNCTION_INQUIRE && job.parameter.db == DB_BLAPI) {
        job.parameter.in_file = init.getIn_file();
        job.readrestorefile(job.parameter.in_file);
    }
    if (job.stop_sent) return;  // the list could not be read: the job has ended
    fillConfig(job, config, true);
    sendConfig(config);
}

int32_t InitMessageHandler::firstRequestIndex(int32_t jobNumber) {
    constexpr uint32_t kRequestsPerJob = 10000;
    constexpr uint32_t kNumbers = static_cast<uint32_t>(INT32_MAX) / kRequestsPerJob - 1;  // 214747
    return static_cast<int32_t>(kRequestsPerJob * (static_cast<uint32_t>(jobNumber) % kNumbers));
}

void InitMessageHandler::firstOpening(Para& job, const InitMessage& init, const std::u16string& initText) {
    Parameter& p = job.parameter;
    {
        JobLock lock(job.job_mutex);
        job.connected = 1;
    }
    job.set_db(init.getDb());
    if (p.db == DB_BLAPI) job.stream_index = job.default_request_index = firstRequestIndex(job.job_no);
    p.sid = init.getSid();
    job.set_bi_function(init.getFunction());
    job.set_bi_type(init.getBiType());
    p.in_file = init.getIn_file();
    p.out_file = init.getOut_file();
    job.set_bi_caller(init.getBiCaller());
    job.set_bi_backup(init.getBiBackup());
    job.set_bi_request(init.getBiRequest());
    job.workdir = init.getWorkingDir();
    job.vlqi_dir = init.getVlqiDir();
    job.vlqi_config = init.getVlqiConfig();
    job.vlqi_log = init.getVlqiLog();
    job.init_int1 = init.getInt1();
    job.init_int2 = init.getInt2();
    job.start_time = std::chrono::system_clock::to_time_t(kvz::clock().wallNow());

    int32_t parsed = 0;
    {
        std::lock_guard<std::mutex> lock(parserLock());
        parsed = job.parse(init.getProfile());
    }
    if (!configFileAccessible(kvz::toMultibyte(p.configfile))) {
        job.abortJob(win_msgid_format(zuq::ZUQ1012E, p.configfile), 2, true);
        return;
    }
    if (parsed != 0 || job.stop_sent) return;  // the parse has reported and ended the job

    // A backup's id follows what its servers hold: it is given once they are checked (and a file
    // backup's list is read). Other jobs store nothing under theirs.
    const bool storing = p.bi_function == FUNCTION_BACKUP && (p.db == DB_BACKINT || p.db == DB_BLAPI);
    if (!storing) setBackupId(job, GetNewBID(job.getBackupIdPrefix()));
    job.set_description(init.getDescription());
    job.set_tracefile(init.getText12());
    log_ = job.log.get();

    bool receiver = false;
    if (p.trace != 0 && !p.tracefile.empty() && job.trace_file.isOpen()) {
        job.log->attach(kvz::toMultibyte(p.tracefile), job.trace_file);
        job.log->setVerbosity(p.trace);
        job.dumpErrorLog();
        receiver = job.traceReceiver();
    }
    dumpMessageBlock(log_, kFunction, "InitMessage", initText);

    int32_t listed = 1;
    const int32_t f = p.bi_function;
    if (f == FUNCTION_BACKUP && p.db == DB_BACKINT)
        listed = job.readbackupfile(p.in_file);
    else if (f == FUNCTION_RESTORE && p.db == DB_BACKINT)
        listed = job.readrestoretargetfile(p.in_file);
    else if (f == FUNCTION_INQUIRE || f == FUNCTION_INQUIRE_DETAIL)
        listed = job.readrestorefile(p.in_file);
    if (listed <= 0) {
        job.sendStop(0);
        return;
    }

    if (f != FUNCTION_PASSWORD) {
        // A backup's id follows the ids its servers hold: their checks ask for them.
        if (storing)
            for (const auto& server : p.servers) server->ids_prefix = job.getBackupIdPrefix();
        {
            std::lock_guard<std::mutex> lock(jobInitLock());
            job.vorn_init();
        }
        if (job.check_setup() != 0) return;
        if (job.stop_sent) return;
        if (storing) {
            try {
                setBackupId(job, backupIdOf(job, init.getDescription()));
            } catch (const BackupIdRecordError& e) {
                // An id another backup may hold would let a restore or delete by it reach another
                // backup: this backup fails at its start instead.
                job.abortJob(e.serverAtFault() ? win_msgid_format(zuq::ZUQ1228E, e.reason(), e.path())
                                               : win_msgid_format(zuq::ZUQ1227E, e.path(), e.reason()),
                             2, true);
                return;
            }
        }
        job.printParameters();
    }
    if (job.stop_sent) return;

    ConfigMessage config;
    fillConfig(job, config, false);
    config.setTracePort(receiver ? job.getTracePort() : 0);
    sendConfig(config);

    if (f == FUNCTION_BACKUP || f == FUNCTION_RESTORE) {
        if (job.init_perf_mon_socket() != 0) job.warning(zuq::ZUQ1224W);
    }
    if (f == FUNCTION_BACKUP) {
        if (job.send_perf_stat() != 0) job.warning(zuq::ZUQ1223W);
    }
}

void InitMessageHandler::fillConfig(Para& job, ConfigMessage& config, bool repeat) const {
    const Parameter& p = job.parameter;
    std::vector<ZOLT_SNMPPart> parts(p.snmp_hosts.size());
    for (size_t i = 0; i < p.snmp_hosts.size(); ++i) {
        parts[i].setIndex(static_cast<int32_t>(i));
        parts[i].setHost(p.snmp_hosts[i].host);
        parts[i].setCommunity(p.snmp_hosts[i].community);
        parts[i].setLevel(p.snmp_hosts[i].level);
    }
    config.setParts(std::move(parts));
    config.setMaxSessions(job.getParallelSessions());
    config.setCompress(job.getRLCompression());
    config.setMultiplexing(job.getMultiplexedFiles());
    config.setTraceflags(static_cast<uint32_t>(p.trace));
    config.setReport(p.report);
    config.setRetries(p.retry);
    config.setTcpwait(p.tcpwait);
    config.setBatch(p.batch);
    config.setBlocksize(p.buffsize);
    config.setBlocksize2(p.buffsize);
    config.setFilestodo(p.bi_function == FUNCTION_RESTORE && p.db == DB_BLAPI ? 1 : job.num_objects);
    {
        JobLock lock(job.job_mutex);
        config.setBytestodo(job.total_bytes);
    }
    const bool redolog = p.bi_caller == CALLER_BRARCHIVE && (!repeat || p.bi_request == REQUEST_NEW);
    config.setRedolog(redolog ? p.redologs : 0);
    if (p.log_server_on) {
        const std::u16string name = upperName(p.log_server);
        config.setLogserver(p.log_server);
        config.setLogservernode(job.getVornNodename(name));
        config.setLogserverpasswd(job.getVornPassword(name));
        config.setLogserververbosity(p.log_server_level);
    }
    config.setFrontend(job.getFrontend());
    config.setBackend(job.getBackend());
    config.setRunId(job.getBID().substr(0, 16));
}

void InitMessageHandler::sendConfig(ConfigMessage& config) {
    config.sendToSocket(getSocket());
    dumpSentMessage(log_, kFunction, "ConfigMessage", config);
}

}  // namespace kestel
