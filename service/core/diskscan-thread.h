// The daily run of the disk-map tool.
//
// Runs "diskscan <map file>" with its standard output in "diskscan.out" at once and
// then every 24 hours, through the process clock (kvz::clock()). Without an output file
// given, "diskscan.out" lies in a private directory made for the thread (mode 0700, an
// unpredictable name in the temporary directory), removed with it. The tool's result is
// not looked at; a tool that cannot be started leaves the old map file as it was. The
// destructor stops the thread within a quarter second, a running tool within a few
// seconds (SIGTERM, then SIGKILL), and joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace kestel {

// "discinfo.dat" in the temporary directory (TMP, else TMPDIR, else /tmp).
std::string diskscanMapPath();

class DiskscanThread {
  public:
    // program: the tool to run; empty finds "diskscan" beside this program, else in PATH.
    explicit DiskscanThread(std::string program = "", std::string outputFile = "",
                            std::chrono::milliseconds interval = std::chrono::milliseconds(86400000));
    ~DiskscanThread();
    DiskscanThread(const DiskscanThread&) = delete;
    DiskscanThread& operator=(const DiskscanThread&) = delete;

    int runs() const { return runs_; }
    const std::string& outputFile() const { return outputFile_; }

    // How long a stop waits for a running tool after SIGTERM before it sends SIGKILL.
    static constexpr std::chrono::milliseconds kTermGrace{3000};

  private:
    void loop();
    void runOnce();

    std::string program_;
    std::string outputFile_;
    std::string privateDir_;  // made for outputFile_, removed at the end; empty when given
    std::chrono::milliseconds interval_;
    std::atomic<bool> stop_{false};
    std::atomic<int> runs_{0};
    std::thread thread_;
};

}  // namespace kestel
