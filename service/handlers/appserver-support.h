// What the application-server jobs share: registry values, the service's folder, the temporary
// lists of one request and the run of the outside backint program datamover.
//
// Everything here may be called from any job thread at once; nothing is kept between calls but the
// children and lists of the requests in progress, which endAppServerRuns ends at the stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kestel {

// Appends the text of value `name` (exact) of registry key `key` to `out`: 0, or 2 when the key or
// the value is missing (out unchanged).
int32_t getRegistryValue(const std::string& key, const std::string& name, std::string& out);

// The service's folder: that of the service key's ImagePath, else that of this program.
std::string serviceFolder();

// The two temporary lists of one request, made in the temporary folder and removed with the
// object, by remove() (before the answer goes out) or by endAppServerRuns, whichever comes first.
// ok() is false when they could not be made, or the service is ending its runs.
class AppServerLists {
  public:
    AppServerLists();
    ~AppServerLists();
    AppServerLists(const AppServerLists&) = delete;
    AppServerLists& operator=(const AppServerLists&) = delete;

    bool ok() const { return !input_.empty() && !output_.empty(); }
    const std::string& input() const { return input_; }
    const std::string& output() const { return output_; }
    void remove();

  private:
    std::string input_;
    std::string output_;
};

// Runs datamover for `function` with the lists' files and the profile initORQ.utl of the service's
// folder; the output list is emptied first. The exit code, 127 when it could not be started (also
// once endAppServerRuns has run).
int runDatamover(const std::string& function, const AppServerLists& lists);

// For the service's stop, once its job threads were stopped or given up: sends SIGTERM to every
// datamover still running, SIGKILL to those not ended after `grace`, waits (bounded) until their
// jobs have reaped them, and removes every list still there. Later requests start nothing.
void endAppServerRuns(std::chrono::milliseconds grace);

// The lines of a file without their line ends (one trailing CR cut); false when it cannot be read.
bool readLines(const std::string& path, std::vector<std::string>& lines);

// datamover's own error and warning lines ("QZW" and 'E' or 'W' as the eighth character).
bool isDatamoverMessage(const std::string& line);

}  // namespace kestel
