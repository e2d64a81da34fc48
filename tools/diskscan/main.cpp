/*
 * Makes the descriptors and the stop cleanup ready before the scan creates its temporary map.
 */
#include <iostream>

#include "platform/os/standard-descriptors.h"
#include "tools/diskscan/disk-scan.h"

int main(int argc, char** argv) {
    kvz::os::ensureStandardDescriptors();
    diskscan::installStopCleanup();
    return diskscan::main(argc, argv, std::cout);
}
