// The handlers of the library's reports while a job runs and of its last message: ErrorMessage
// (223) stops the job, ProgressMessage (225) books an object's progress, TraceMessage (227)
// feeds the job's trace file, OpenMessage (233) is only traced, InfoMessage (239) goes to the
// performance receiver, Stop_OK (221) closes the job (end time, "fin" record, configuration
// file unless the job failed).
//
// None of them answers on the connection but through the job's own messages; each returns 0 (a
// malformed message gives the dispatcher's own result). They run on the job's thread.
#pragma once

#include "service/handlers/job-dialogue-handler.h"

namespace kestel {

#define KESTEL_REPORT_HANDLER(Class, Type)                                    \
    class Class : public JobDialogueHandlerOf<Class> {                        \
      public:                                                                 \
        static constexpr int32_t kType = Type;                                \
        Class() = default;                                                    \
        Class(int32_t type, Para& para) : JobDialogueHandlerOf(type, para) {} \
        int32_t handleMessage(OKR_MessageBlock& block) override;              \
        static uint16_t staticClassId();                                      \
    }

KESTEL_REPORT_HANDLER(Stop_OK_MessageHandler, 221);
KESTEL_REPORT_HANDLER(ErrorMessageHandler, 223);
KESTEL_REPORT_HANDLER(ProgressMessageHandler, 225);
KESTEL_REPORT_HANDLER(TraceMessageHandler, 227);
KESTEL_REPORT_HANDLER(OpenMessageHandler, 233);
KESTEL_REPORT_HANDLER(InfoMessageHandler, 239);

#undef KESTEL_REPORT_HANDLER

}  // namespace kestel
