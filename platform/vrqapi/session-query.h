// The state of a session's one open query: its own catalog connection and statement, and the
// caller's filters. Internal to the session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/vrqapi/catalog.h"
#include "platform/vrqapi/vrqapi.h"

namespace vrq {

struct QueryState {
    uint32_t type = 0;
    // A query reads through a connection of its own: its read snapshot,
    // held from call to call, must not keep the session's own writes (a
    // commit, a registration, a log event) from taking the write lock when
    // another session committed meanwhile.  Declared before the statement,
    // so the statement is finalized first.
    std::unique_ptr<Catalog> db;
    std::optional<Statement> stmt;
    std::optional<std::string> fs, hl, ll, owner, descr, name;
    uint8_t objType = VLQ_OBJ_ANY;
    uint8_t state = VLQ_STATE_ANY;
    vlqDate insLo{}, insHi{65535, 0, 0, 0, 0, 0}, expLo{}, expHi{65535, 0, 0, 0, 0, 0};
    std::optional<vlqDate> pit;
    uint64_t given = 0;
    bool done = false;
};

}  // namespace vrq
