/*
 * Readies the standard descriptors, then hands the password dialogue's exit code back.
 */
#include "platform/os/standard-descriptors.h"
#include "tools/kvzpasswd/password-tool.h"

int main(int argc, char** argv) {
    kvz::os::ensureStandardDescriptors();
    return kvzpasswd::runPasswordTool(argc, argv);
}
