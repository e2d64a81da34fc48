// qx4uext2: the database's log-archive user exit.
#include "platform/os/standard-descriptors.h"
#include "userexit/userexit.h"

int main(int argc, char** argv) {
    kvz::os::ensureStandardDescriptors();
    return uext::run(argc, argv);
}
