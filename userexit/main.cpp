// qx4uext2: the database's log-archive user exit.
#include "userexit/userexit.h"

int main(int argc, char** argv) {
    return uext::run(argc, argv);
}
