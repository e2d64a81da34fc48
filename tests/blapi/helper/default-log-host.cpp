// A fresh host process for the library: loads libkvzqx4.so from the folder given first and calls
// okrinit with no trace file. With "unset-home" second, the home variable is removed first; with
// "bad-close" second, an okrclose of a handle that names no session follows.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "blapi/okr.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: default-log-host <library folder> [unset-home]\n");
        return 2;
    }
    if (argc > 2 && strcmp(argv[2], "unset-home") == 0) unsetenv("ORACLE_HOME");
    void* library = dlopen((std::string(argv[1]) + "/libkvzqx4.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto init = reinterpret_cast<decltype(&okrinit)>(dlsym(library, "okrinit"));
    if (!init) return 2;
    Return err{};
    OkrInitInput in{};
    in.trace_file = nullptr;
    const int result = init(&err, in, nullptr, nullptr, nullptr);
    printf("okrinit %d rc %d desc %s\n", result, err.rc, err.desc);
    if (argc > 2 && strcmp(argv[2], "bad-close") == 0) {
        auto close = reinterpret_cast<decltype(&okrclose)>(dlsym(library, "okrclose"));
        Return closeErr{};
        if (!close || close(&closeErr, 42) != -1) return 1;
    }
    return result == 0 && err.rc == 0 ? 0 : 1;
}
