// Database backup and restore of the application-server client through the database bridge.
#include <ctime>

#include "framework/text/format.h"
#include "framework/text/wide.h"
#include "platform/os/clock.h"
#include "service/core/service-settings.h"
#include "service/handlers/appserver-bridge.h"
#include "service/handlers/appserver-handlers.h"

namespace kestel {

namespace {

// The local time as 14 digits YYYYMMDDhhmmss.
std::u16string answerTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions: 5 March 2024, 07:08:09
    // becomes 20240305070809.
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return kvz::widen(text);
}

// A request whose check value is not the setting's gets code 2 and runs nothing: true then.
template <class Answer>
bool refusedByCheck(int32_t check, const ServiceSettings& settings, Answer& answer, int socket) {
    // On a mismatch the answer is already sent from here, so the caller must return at once or the
    // client would get a second one.
    if (check == settings.dbCheckValue) return false;
    answer.setRc(2);
    answer.setText(kCheckMismatch);
    answer.sendToSocket(socket);
    return true;
}

}  // namespace

// Decodes the request, tests its check value, runs the bridge and copies the fixed-size record
// fields into the answer. The settings are read anew for each request, so a changed library or
// check value counts from the next one.
void KVZOR_BackupDBMessageHandler::work(OKR_MessageBlock& block) {
    KVZOR_BackupDBMessage request;
    block.decodeMessage(request);
    KVZOR_BackupResultMessage answer;
    const ServiceSettings settings = ServiceSettings::read(kvz::os::Registry::standard());
    if (refusedByCheck(request.getCheck(), settings, answer, getSocket())) return;
    // Zeroed because a failed load fills only the text and rc; the other fields are read below all
    // the same.
    KVZOR_QX4Result result{};
    int r = 0;
    {
        // The inner block closes the library handle before the answer is built and sent.
        KVZOR_QX4Wrapper bridge(settings.kvzorLibrary);
        r = bridge.backupdb(request.getAlias(), request.getUser(), request.getPassword(), result);
    }
    answer.setEndTime(answerTime());
    // The record's own code goes first, and the return value stands in only when that code is 0
    // and the call failed: rc -5 with r 1 answers -5, rc 0 with r 1 answers 1.
    answer.setRc(result.rc != 0 || r == 0 ? result.rc : r);
    answer.setText(kvz::fromMultibyte(fieldText(result.text, sizeof result.text)));
    answer.setInstance(kvz::fromMultibyte(fieldText(result.instance, sizeof result.instance)));
    answer.setFlag(result.flag);
    // Only a successful call gives a key: the database's time stamp, which a restore has to name.
    if (r == 0) answer.setBackupKey(kvz::fromMultibyte(fieldText(result.timestamp, sizeof result.timestamp)));
    answer.sendToSocket(getSocket());
}

void KVZOR_RestoreDBMessageHandler::work(OKR_MessageBlock& block) {
    KVZOR_RestoreDBMessage request;
    block.decodeMessage(request);
    KVZOR_RestoreResultMessage answer;
    const ServiceSettings settings = ServiceSettings::read(kvz::os::Registry::standard());
    if (refusedByCheck(request.getCheck(), settings, answer, getSocket())) return;
    KVZOR_QX4Result result{};
    int r = 0;
    {
        KVZOR_QX4Wrapper bridge(settings.kvzorLibrary);
        r = bridge.restoredb(request.getAlias(), request.getInstance(), request.getUser(),
                             request.getPassword(), request.getTimestamp(), request.getStopTime(),
                             request.getRollforward(), result);
    }
    int32_t code = result.rc;
    std::u16string text = kvz::fromMultibyte(fieldText(result.text, sizeof result.text));
    if (r != 0) {
        // A failed call must not look like success, so code 0 becomes -1 and an empty text gets a
        // general one. A library that did not load keeps its code, such as 126, and its loader
        // message.
        if (code == 0) code = -1;
        if (text.empty()) text = u"internal error";
    }
    answer.setRc(code);
    answer.setText(text);
    answer.sendToSocket(getSocket());
}

}  // namespace kestel
