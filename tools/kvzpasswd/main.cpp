#include "tools/kvzpasswd/password-tool.h"

int main(int argc, char** argv) {
    return kvzpasswd::runPasswordTool(argc, argv);
}
