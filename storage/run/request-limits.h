// What one entry of a run's request can carry into the storage API. Pure functions, any thread.
//
// The rule, for every list reader of a run (the entries of a backup list read by the service, the
// library's object opened for a backup, the entries of a restore, inquire or delete request from
// datamover's lists or a library run, and the restore entries handed over to the earlier engine,
// which are asked for here first): a name the stored object or the query is built from must fit
// the storage API's names: the stub's low-level name as stubName makes it (the one place that
// does, for the stub builders and for this limit alike) at most VLQ_MAX_LL_LENGTH bytes, counted
// in the stored form (kvz::toMultibyte: a unit above 0xFF takes its UTF-8 bytes). An entry beyond
// it is never sent or queried: it gets ZUQ5010E with the reason and its own "#ERROR" line
// (entryRefused; on backup the service's list reader, or the library's open, which fails before
// the run starts), the run fails (exit code 2, never a warning's; an inquiry's error flag stays, so
// its listing of the other entries comes out), and the other entries of the list go on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/msg/file-part.h"
#include "storage/run/run-lists.h"

// Who stores a file: datamover's BACKINT lists, or the library's callers (okr*, LfmVnd*, sqluv*).
enum class StubCaller { Backint, Library };

// The low-level name of the stub of the file `name`: the device prefix kDevicePrefix and the name
// for a BACKINT caller, "\\" and the name for the library's callers.
std::u16string stubName(std::u16string_view name, StubCaller caller);

// Why a stored object of the file `name` cannot be named (its stubName beyond the limit); none
// when it can.
std::optional<std::string> storedNameRefusal(const std::u16string& name, StubCaller caller);

// Why a file named `name` cannot be saved so that every road reads it back; none when it can. The
// one rule for the names a backup stores, of datamover's lists (the service's list reader) and of
// the library's callers (okropen for okr*, LfmVnd* and sqluv*): a list line must carry the name
// (kvz::listNameRefusal: the inquiry and restore lists, the library's own inquiry among them) and
// its stub must be named (storedNameRefusal). `name` is in the stored form (kvz::fromMultibyte of
// its bytes).
std::optional<std::string> savedNameRefusal(const std::u16string& name, StubCaller caller);

// Why the entry cannot be asked for; none when it can. `backint`: the caller is datamover, whose
// entries name the file (the stub's name is stubName of it); a library run's entries already name
// the stored object (stubName of the library's object, as the service asks for it).
std::optional<std::string> queryRefusal(const ZOLT_FilePart& part, bool backint);

// The refused entry's result: "#ERROR <file>", ZUQ5010E with the reason, the run failed as by
// entryLost.
void entryRefused(const ZOLT_FilePart& part, const std::string& reason, const RunContext& run);

// An entry that gets no other answer: "#ERROR <file>" to the host, the run failed (an inquiry
// through fail_exit, any other through fail_run). Also for an entry whose query stays refused.
void entryLost(const ZOLT_FilePart& part, const RunContext& run);
