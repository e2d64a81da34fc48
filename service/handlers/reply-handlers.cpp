/*
 * Binds the message types of the dialogue to the handler classes that serve them. A table pairs a
 * type number with a factory function, and registration walks it once, building one handler per
 * row for the given job and passing it to the dispatcher. A further reply handler needs a row
 * here, a kType and a constructor taking the type and the Para.
 */
#include "service/handlers/reply-handlers.h"

#include <memory>

#include "service/handlers/backup-reply-handlers.h"
#include "service/handlers/config-ok-handler.h"
#include "service/handlers/delete-reply-handlers.h"
#include "service/handlers/password-reply-handlers.h"
#include "service/handlers/restore-ok-handler.h"
#include "service/handlers/restore-reply-handlers.h"
#include "service/handlers/run-report-handlers.h"

namespace kestel {

namespace {

// Every instantiation has the same signature whatever H is, which lets the table hold plain
// function pointers. H must convert to OKR_MessageHandler.
template <class H>
std::unique_ptr<OKR_MessageHandler> make(int32_t type, Para& para) {
    return std::make_unique<H>(type, para);
}

// The row's type is also handed to its factory, so a handler is built with the number it is listed
// under: the row with 209 yields Restore_OK_MessageHandler(209, para).
struct ReplyClass {
    int32_t type;
    std::unique_ptr<OKR_MessageHandler> (*make)(int32_t, Para&);
};

// In the dialogue's order: Config_OK 203, Backup_OK 205, Backup_Err 207, Restore_OK 209,
// Restore_Err 211, Delete_OK 217, Delete_Err 219, Deleted 231, Inquire_OK 213,
// Inquire_Err 215, Inquired 229, Stop_OK 221, Error 223, Progress 225, Trace 227, Open 233,
// Password_OK 235, Password_Err 237, Info 239; the classes that exist.
const ReplyClass kReplyClasses[] = {
    {Config_OK_MessageHandler::kType, &make<Config_OK_MessageHandler>},
    {Backup_OK_MessageHandler::kType, &make<Backup_OK_MessageHandler>},
    {Backup_Err_MessageHandler::kType, &make<Backup_Err_MessageHandler>},
    {Restore_OK_MessageHandler::kType, &make<Restore_OK_MessageHandler>},
    {Restore_Err_MessageHandler::kType, &make<Restore_Err_MessageHandler>},
    {Delete_OK_MessageHandler::kType, &make<Delete_OK_MessageHandler>},
    {Delete_Err_MessageHandler::kType, &make<Delete_Err_MessageHandler>},
    {DeletedMessageHandler::kType, &make<DeletedMessageHandler>},
    {Inquire_OK_MessageHandler::kType, &make<Inquire_OK_MessageHandler>},
    {Inquire_Err_MessageHandler::kType, &make<Inquire_Err_MessageHandler>},
    {InquiredMessageHandler::kType, &make<InquiredMessageHandler>},
    {Stop_OK_MessageHandler::kType, &make<Stop_OK_MessageHandler>},
    {ErrorMessageHandler::kType, &make<ErrorMessageHandler>},
    {ProgressMessageHandler::kType, &make<ProgressMessageHandler>},
    {TraceMessageHandler::kType, &make<TraceMessageHandler>},
    {OpenMessageHandler::kType, &make<OpenMessageHandler>},
    {Password_OK_MessageHandler::kType, &make<Password_OK_MessageHandler>},
    {Password_Err_MessageHandler::kType, &make<Password_Err_MessageHandler>},
    {InfoMessageHandler::kType, &make<InfoMessageHandler>},
};

}  // namespace

void registerReplyHandlers(OKR_MessageDispatcher& dispatcher, Para& para) {
    // Nothing here keeps the handlers. They work on para later, as messages arrive, so it must
    // outlive them.
    for (const ReplyClass& c : kReplyClasses) dispatcher.registerHandler(c.make(c.type, para));
}

}  // namespace kestel
