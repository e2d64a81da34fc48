// checkdb <instance> <alias>: exit 0 when the instance's directory holds the alias (compared
// without regard to case), 1 when it does not, 2 for a bad call.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/os/standard-descriptors.h"
#include "platform/qx4db/instance.h"

int main(int argc, char** argv) {
    kvz::os::ensureStandardDescriptors();
    if (argc != 3 || !kvz::qx4db::validName(argv[1])) {
        std::fprintf(stderr, "usage: checkdb <instance> <alias>\n");
        return 2;
    }
    ::setenv("QX4INSTANCE", argv[1], 1);
    try {
        for (const auto& db : kvz::qx4db::readDirectory())
            if (::strcasecmp(db.alias.c_str(), argv[2]) == 0) return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "checkdb: %s\n", e.what());
        return 2;
    }
    return 1;
}
