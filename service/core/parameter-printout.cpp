// The parameter printout: one catalog line per LogMessage, in a fixed order.
#include <chrono>
#include <string>

#include "framework/log/message-format.h"
#include "framework/msg/request-messages.h"
#include "service/core/para.h"
#include "service/core/printout-words.h"

namespace kestel {

namespace {

// Sends the lines of one printout or report through one LogMessage.
class LineSender {
  public:
    // The callback is stored by value, so a lambda passed in must not outlive what it captures;
    // both users below create the sender on the stack of the method whose `this` they capture.
    explicit LineSender(std::function<void(OKR_Message&)> send) : send_(std::move(send)) {}

    // Sends one catalog line: the row supplies both the format and the message number, and the
    // arguments must suit that row's placeholders.
    template <class... A>
    void operator()(const UserMessage& row, const A&... args) {
        // The same message object serves all lines, so text and number are both set anew before
        // each send; leaving one out would carry over the previous line's value.
        message_.setText(win_msgid_format(row, args...));
        message_.setMsgId(row.number);
        send_(message_);
    }

  private:
    std::function<void(OKR_Message&)> send_;
    LogMessage message_;
};

std::u16string word(const UserMessage& row) {
    return win_msgid_format(row);
}

// Takes an already decided state; ZUQ1199X is also the word that other lines use for a setting
// that is off.
std::u16string enabledOrDisabled(bool on) {
    return word(on ? zuq::ZUQ1198X : zuq::ZUQ1199X);
}

// Picks the word that follows a session count: 2 gives ZUQ1193X, while 1 and also 0 give ZUQ1192X.
std::u16string sessionWord(int32_t count) {
    return word(count > 1 ? zuq::ZUQ1193X : zuq::ZUQ1192X);
}

// The three known levels are fixed English words, not catalog texts. A code outside 1 to 3, such
// as the initial log_server_level of 0, falls back to the catalog word ZUQ1197X.
std::u16string levelText(int32_t level) {
    switch (level) {
        case LEVEL_DETAIL:
            return u"DETAIL";
        case LEVEL_WARN:
            return u"WARNING";
        case LEVEL_ERROR:
            return u"ERROR";
        default:
            return word(zuq::ZUQ1197X);
    }
}

// The value is ignored when `on` is false, so callers may pass a dummy such as 0 then.
std::u16string decimalOrDisabled(bool on, int32_t value) {
    return on ? kvz::wformat(u"%d", value) : word(zuq::ZUQ1199X);
}

}  // namespace

// Maps the codes 1 to 3 to their catalog words. Other codes are not an error and give ZUQ1197X, so
// the printout line still appears. This function sits outside the unnamed namespaces and can be
// linked from other sources.
std::u16string compressionWord(int32_t value) {
    switch (value) {
        case 1:
            return word(zuq::ZUQ1142X);
        case 2:
            return word(zuq::ZUQ1143X);
        case 3:
            return word(zuq::ZUQ1144X);
        default:
            return word(zuq::ZUQ1197X);
    }
}

// Works like compressionWord(), but knows the codes 1 and 2 only; 0 or 3 gives ZUQ1197X.
std::u16string archiveDeleteWord(int32_t value) {
    switch (value) {
        case 1:
            return word(zuq::ZUQ1145X);
        case 2:
            return word(zuq::ZUQ1146X);
        default:
            return word(zuq::ZUQ1197X);
    }
}

namespace {

// The type codes count only for CALLER_BRBACKUP. The same TYPE_FILE from CALLER_BRARCHIVE skips
// the switch and gives ZUQ1197X, as does an unknown type from CALLER_BRBACKUP.
std::u16string backupTypeText(int32_t caller, int32_t type) {
    if (caller == CALLER_BRBACKUP) {
        switch (type) {
            case TYPE_FILE:
                return u"file";
            case TYPE_FILE_ONLINE:
                return u"file_online";
            case TYPE_VOLUME:
                return u"volume";
            default:
                break;
        }
    }
    return word(zuq::ZUQ1197X);
}

// The seven day words joined by blanks, a day without backups as an empty text.
std::u16string daysText(const Vornserver& server) {
    // The position in this table is the index into use_at, so the two orders must stay in step. It
    // holds addresses of catalog rows; the words are formatted at each call.
    static const UserMessage* const kDays[] = {&zuq::ZUQ1185X, &zuq::ZUQ1186X, &zuq::ZUQ1187X, &zuq::ZUQ1188X,
                                               &zuq::ZUQ1189X, &zuq::ZUQ1190X, &zuq::ZUQ1191X};
    std::u16string out;
    for (size_t day = 0; day < 7; ++day) {
        // The blank is added whether or not the day is used, so the text always has six
        // separators. With days 0 and 2 used it is the first word, two blanks, the third word and
        // four blanks.
        if (day > 0) out += u" ";
        if (server.use_at[day] != 0) out += word(*kDays[day]);
    }
    return out;
}

}  // namespace

void Para::printParameters() {
    const Parameter& p = parameter;
    // Jobs of another interface, DB_BLAPI for example, get no printout at all.
    if (p.db != DB_BACKINT) return;
    LineSender send([this](OKR_Message& m) { sendToLibrary(m); });
    const bool backup = p.bi_function == FUNCTION_BACKUP;

    send(zuq::ZUQ1100X);
    send(zuq::ZUQ1101X, p.in_file);
    send(zuq::ZUQ1102X, p.out_file);
    send(zuq::ZUQ1103X, p.profile);
    send(zuq::ZUQ1104X, p.configfile);
    send(zuq::ZUQ1105X, p.manual_sorting ? p.sortfile : word(zuq::ZUQ1199X));
    send(zuq::ZUQ1106X, p.trace != 0 ? p.tracefile : word(zuq::ZUQ1199X));
    send(zuq::ZUQ1107X, decimalOrDisabled(p.trace != 0, p.trace));
    send(zuq::ZUQ1108X, getParallelSessions());
    // The inner condition is needed because arguments are evaluated before the call: without it
    // getMultiplexedFiles() would also run for a restore or an inquiry. The 0 is never printed.
    send(zuq::ZUQ1109X, decimalOrDisabled(backup, backup ? getMultiplexedFiles() : 0));
    send(zuq::ZUQ1110X, decimalOrDisabled(backup, backup ? getRLCompression() : 0));
    // Library retry settings appear from report level 1 on; the lines around them do not depend on
    // the level.
    if (p.report >= 1) {
        send(zuq::ZUQ1111X, p.tcpwait);
        send(zuq::ZUQ1112X, p.retry);
        send(zuq::ZUQ1113X, p.file_retries);
    }
    if (p.exitonerror == 0) {
        send(zuq::ZUQ1114X, word(zuq::ZUQ1199X));
    } else {
        // The number and its word are first joined through ZUQ1196X, and the result becomes the
        // argument of ZUQ1114X. A limit of 1 takes ZUQ1194X, a limit of 3 takes ZUQ1195X.
        const std::u16string errorWord = word(p.exitonerror > 1 ? zuq::ZUQ1195X : zuq::ZUQ1194X);
        send(zuq::ZUQ1114X, win_msgid_format(zuq::ZUQ1196X, p.exitonerror, errorWord));
    }
    // Three states: 1 is on, 0 is off, and anything else, including the initial -1 for "not
    // given", prints ZUQ1197X.
    send(zuq::ZUQ1115X, p.batch == 1   ? word(zuq::ZUQ1198X)
                        : p.batch == 0 ? word(zuq::ZUQ1199X)
                                       : word(zuq::ZUQ1197X));
    send(zuq::ZUQ1147X, p.buffsize);
    // The caller has to be tested as well, because redologs starts at 1: without that test a
    // CALLER_BRBACKUP job would show one redo log copy.
    send(zuq::ZUQ1116X, decimalOrDisabled(p.redologs > 0 && p.bi_caller == CALLER_BRARCHIVE, p.redologs));
    // Versioning counts as enabled only with a positive number of versions to keep; the version
    // lines below rely on that.
    const bool versioning = p.versioning != 0 && p.max_versions > 0;
    send(zuq::ZUQ1117X, enabledOrDisabled(versioning));
    if (versioning) {
        send(zuq::ZUQ1118X, p.akt_version);
        if (p.new_version) {
            send(zuq::ZUQ1119X, p.max_versions);
            // Versions up to this number fall out of the range to keep. With akt_version 7 and
            // max_versions 3 the line shows 4; with 3 and 3 the difference is 0 and the line is
            // left out.
            if (p.akt_version - p.max_versions > 0) send(zuq::ZUQ1120X, p.akt_version - p.max_versions);
        }
    }
    send(zuq::ZUQ1121X, backupTypeText(p.bi_caller, p.bi_type));
    // Both conditions are needed: traps switched on with an empty host list would otherwise print
    // nothing, whereas now the single line ZUQ1122X appears.
    if (p.snmptrap_on && !p.snmp_hosts.empty()) {
        for (const SnmpTrapHost& host : p.snmp_hosts)
            send(zuq::ZUQ1123X, host.host, host.community, levelText(host.level));
    } else {
        send(zuq::ZUQ1122X);
    }
    if (p.log_server_on)
        send(zuq::ZUQ1126X, p.log_server, levelText(p.log_server_level));
    else
        send(zuq::ZUQ1127X);

    for (const auto& server : p.servers) {
        // A server that is not available for this function gets one line with its name, and none
        // of the getters below are called on it.
        if (!server->isAvailable(p.bi_function)) {
            send(zuq::ZUQ1141X, server->name);
            continue;
        }
        // Assigned sessions are shown for a backup only; other functions use a row without those
        // two arguments.
        if (backup) {
            send(zuq::ZUQ1128X, server->name, server->session_limit, sessionWord(server->session_limit),
                 server->assigned_sessions, sessionWord(server->assigned_sessions));
        } else {
            send(zuq::ZUQ1129X, server->name, server->session_limit, sessionWord(server->session_limit));
        }
        send(zuq::ZUQ1130X, server->node);
        // These details need report level 1 or higher, while the node, days and management class
        // lines around them appear for each available server.
        if (p.report >= 1) {
            send(zuq::ZUQ1131X, server->getServerVersion());
            send(zuq::ZUQ1132X, server->getServerAddress());
            send(zuq::ZUQ1133X, server->getServerHost());
            send(zuq::ZUQ1134X, server->getServerType());
            send(zuq::ZUQ1135X, server->getSigninId());
            send(zuq::ZUQ1136X, compressionWord(server->getCompression()));
            send(zuq::ZUQ1137X, archiveDeleteWord(server->getArchiveDelete()));
        }
        send(zuq::ZUQ1138X, daysText(*server));
        send(zuq::ZUQ1139X, server->getBackupMgmtclassList());
        send(zuq::ZUQ1140X, server->getArchiveMgmtclassList());
    }
    send(zuq::ZUQ1184X);
}

// Reports the outcome per object in two sections: first where each object went, then its size,
// time, rate and management class. The object number opens the lines of both sections, so a reader
// can match them.
void Para::send_report() {
    const Parameter& p = parameter;
    if (p.db != DB_BACKINT || p.report < 2) return;
    // Stays null for functions other than backup and restore, so an inquiry ends here just like a
    // job with an empty list, without printing empty section headings.
    const std::vector<std::unique_ptr<Fileinfo>>* list = nullptr;
    if (p.bi_function == FUNCTION_BACKUP) list = &backup_list;
    if (p.bi_function == FUNCTION_RESTORE) list = &restore_list;
    if (list == nullptr || list->empty()) return;
    LineSender send([this](OKR_Message& m) { sendToLibrary(m); });
    // One test serves both lists: a backup object ends as STATE_SAVED, a restored one as
    // STATE_RESTORED.
    auto finished = [](const Fileinfo& f) { return f.state == STATE_SAVED || f.state == STATE_RESTORED; };

    send(zuq::ZUQ1184X);
    send(zuq::ZUQ1150X);
    for (const auto& f : *list) {
        if (finished(*f))
            send(zuq::ZUQ1151X, f->number, f->getfilename(), f->getServer());
        else if (f->state == STATE_LOST)
            send(zuq::ZUQ1151X, f->number, f->getfilename(), u"ERROR");
    }
    send(zuq::ZUQ1184X);
    send(zuq::ZUQ1152X);
    for (const auto& f : *list) {
        // Lost objects are skipped here, so this section can have fewer lines than the first.
        if (!finished(*f)) continue;
        // The rate is padded to at least six characters with three decimals, so 1.5 becomes one
        // blank and "1.500".
        send(zuq::ZUQ1153X, f->number, f->getSizeText(), f->getDurationText(),
             static_cast<int64_t>(f->getSeconds()), kvz::wformat(u"%6.3f", f->getRate()), f->getMgmtclass());
    }
    send(zuq::ZUQ1184X);
}

}  // namespace kestel
