// Runs backint_main with the command line it was given (argv[0] becomes "backint") and the
// environment vector the library passes ("TEST=YES"; the engine reads the process environment). With
// "--repeat" first, runs it twice and writes the number of open descriptors and child processes
// after each run to standard error as "fds=<n> children=<n>". With "--handover" first it runs the
// library's entry, backint_handover, instead.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "classic/backint.h"

namespace {

int countEntries(const char* dir) {
    DIR* d = ::opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

int children() {
    const std::string path = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    int n = 0;
    for (int c; (c = std::fgetc(f)) != EOF;)
        if (c == ' ') ++n;
    std::fclose(f);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    bool repeat = argc > 1 && std::strcmp(argv[1], "--repeat") == 0;
    const bool handover = !repeat && argc > 1 && std::strcmp(argv[1], "--handover") == 0;
    std::vector<char*> args = {const_cast<char*>("backint")};
    for (int i = repeat || handover ? 2 : 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    const int count = static_cast<int>(args.size()) - 1;
    char test[] = "TEST=YES";
    char* envp[] = {test, nullptr};
    int status =
        (handover ? kvz::classic::backint_handover : kvz::classic::backint_main)(count, args.data(), envp);
    if (repeat) {
        std::fprintf(stderr, "fds=%d children=%d\n", countEntries("/proc/self/fd"), children());
        std::printf("\n=== second run ===\n");
        std::fflush(stdout);
        const int second = kvz::classic::backint_main(count, args.data(), envp);
        std::fprintf(stderr, "fds=%d children=%d\n", countEntries("/proc/self/fd"), children());
        std::printf("status=%d\n", second);
    }
    const char* runId = std::getenv("BACK_RUNID");
    std::fprintf(stderr, "driver BACK_RUNID=%s\n", runId ? runId : "(unset)");
    return status;
}
