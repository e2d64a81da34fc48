// What the job set-up checks share: the lock around the server checks and the messages of the
// checks and of the configuration file.
#pragma once

#include <mutex>
#include <string_view>

#include "framework/log/user-messages.h"
#include "framework/text/wide.h"
#include "service/core/para.h"

namespace kestel {

// The process-wide lock the init handler holds around Para::vorn_init, so the server checks of
// different jobs run one after the other.
std::mutex& jobInitLock();

// A job message of a row of the user-message table.
template <class... A>
ParaMessage setupMessage(ParaMessage::Kind kind, const UserMessage& row, const A&... args) {
    return jobMessage(kind, row, args...);
}

}  // namespace kestel
