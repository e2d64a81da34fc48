// The reply handlers of the job dialogue, registered with the job's dispatcher once the
// library's InitMessage has been accepted, in the dialogue's order.
#pragma once

#include "framework/msg/message-dispatcher.h"

namespace kestel {

class Para;

// Registers every reply handler class that exists, each with its type and the job's
// parameter object; a type served already keeps its handler.
void registerReplyHandlers(OKR_MessageDispatcher& dispatcher, Para& para);

}  // namespace kestel
