// The control message classes are defined in their headers; this unit checks that both headers
// stand on their own and that every class keeps the type number of the dialogue's table.
#include "framework/msg/reply-messages.h"
#include "framework/msg/request-messages.h"

static_assert(ConfigMessage::kType == 101 && BackupMessage::kType == 103 && RestoreMessage::kType == 105 &&
              InquireMessage::kType == 107 && DeleteMessage::kType == 109 && StopMessage::kType == 111 &&
              ErrorPMessage::kType == 113 && TextMessage::kType == 115 && LogMessage::kType == 117 &&
              PasswordMessage::kType == 119 && RestoreEndMessage::kType == 120);
static_assert(InitMessage::kType == 201 && Config_OK_Message::kType == 203 &&
              Backup_OK_Message::kType == 205 && Backup_Err_Message::kType == 207 &&
              Restore_OK_Message::kType == 209 && Restore_Err_Message::kType == 211 &&
              Inquire_OK_Message::kType == 213 && Inquire_Err_Message::kType == 215 &&
              Delete_OK_Message::kType == 217 && Delete_Err_Message::kType == 219 &&
              Stop_OK_Message::kType == 221 && ErrorMessage::kType == 223 && ProgressMessage::kType == 225 &&
              TraceMessage::kType == 227 && InquiredMessage::kType == 229 && DeletedMessage::kType == 231 &&
              OpenMessage::kType == 233 && Password_OK_Message::kType == 235 &&
              Password_Err_Message::kType == 237 && InfoMessage::kType == 239);
