// The engine's entry points: library runs (open, close) and whole command-line backint runs.
//
// Every run gets a controller of its own: its own connection and job at the service, its own
// lists, error flag and start time. A library backup or restore keeps its controller from
// zolt_initBLAPI until its zolt_closeBLAPI, which waits for the run's end, shuts the controller
// down and frees it; an inquire run's controller lives only inside its zolt_initBLAPI. A backint
// run's controller lives inside zolt_initBackint. So the streams of one database operation, opened
// from parallel threads of one process, run side by side, and no run stops or reuses another's
// state. The entries serialise on entryMutex for an opening (library) or a whole run (backint);
// an inquire run lets it go while it waits for its service's Stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/control/host-callback.h"
#include "engine/control/zolt-control.h"

class OKR_Task;
class ZOLT_CTRL_Task;

// One entry of the caller's object entries: ended by flag 1; flag 16 carries the database name
// as a narrow text.
struct ZOLT_ObjectEntry {
    int32_t flag;
    void* thing;
};

inline constexpr int32_t ZOLT_OBJECT_END = 1;
inline constexpr int32_t ZOLT_OBJECT_DATABASE = 16;

// Opens a library run: mode 2 backup (*head receives the stream head), 1 restore (*head is the
// caller's read task), 3 inquire (head unused). Returns the run's control task, or null when the
// run could not be started (any other mode: nothing is sent). Throws CTRL_Exception with the
// BLAPI-000nn texts. An inquire run is over when this returns: its results are taken with
// zolt_takeInquiry in the same thread.
ZOLT_CTRL_Task* zolt_initBLAPI(const char* backupFileName, const char* logPath, int32_t mode,
                               int32_t blockSize, OKR_Task** head, const ZOLT_ObjectEntry* objectEntries,
                               const char* caller, const char* type, const char* request,
                               const ZOLT_HostCallback* callbacks);

// Ends the library run whose zolt_initBLAPI returned `control`; `taskId` is the id of the caller's
// task of the session (bits 24 to 31: its session number, for the trace). A backup waits until its
// session has closed and seen the service's StopMessage; then the run's sessions end, the
// controller is shut down (Stop_OK to the service) and freed. Returns that run's error flag (2 when
// no open run has that control task). Never throws.
int32_t zolt_closeBLAPI(const ZOLT_CTRL_Task* control, int32_t taskId);

// What the calling thread's last inquire run found, greatest description first; emptied by the
// call and by the thread's next inquire run.
struct ZOLT_InquiredFile {
    std::u16string fileName;
    std::u16string description;
    std::u16string mclass;
    int64_t size = 0;
};
std::vector<ZOLT_InquiredFile> zolt_takeInquiry();

// Runs one whole backint run in the calling thread and returns its exit code (0 done, 1 warnings,
// 2 failed). Arguments 1, 2, 3, 5, 8, 9 and 10 must not be null; null 4 or 6 is an empty path.
// `argv` reaches the storage API set-up; `envp` ("name=value" entries ended by null) the trace.
int zolt_initBackint(const char* userId, const char* function, const char* type, const char* profile,
                     const char* inputList, const char* outputList, const char* unused, const char* caller,
                     const char* backupMode, const char* request, const ZOLT_HostCallback* callbacks,
                     char** argv, char** envp);

// A local path made absolute: one beginning with "/" unchanged, else the working directory, "/"
// and the path; null gives the empty text.
std::string AbsolutePath(const char* path);

// The exit code of a backint run from its error flag and the service's stop code.
int zolt_backintExitCode(int32_t errorFlag, int32_t stopCode);

// Loads the message catalog without a warning box and makes "QZW" the message prefix: 0 when the
// catalog was loaded, 1 when the built-in texts serve. Programs on the engine call it first.
int zolt_open_message_catalog();

// What the entries' controllers are built with (tests replace the environment, the handler table
// or the /proc root); the real machine by default. Set before runs start.
ZOLT_ControlSetup& zolt_entrySetup();

// Called with every run's controller right after it is built (tests and embedding programs watch
// a run through it); none by default. Set before runs start.
using ZOLT_RunObserver = void (*)(ZOLT_Control& ctrl);
void zolt_setRunObserver(ZOLT_RunObserver observer);
