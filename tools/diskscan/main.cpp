#include <iostream>

#include "tools/diskscan/disk-scan.h"

int main(int argc, char** argv) {
    return diskscan::main(argc, argv, std::cout);
}
