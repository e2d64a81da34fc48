// The three standard descriptors of a program: every program of the system that reads its
// standard input or writes its standard output or error (kestel, datamover, qx4uext2, diskscan,
// kvzpasswd, backagent and the stand-ins qx4, qx4ilist, checkdb and vrqadm) calls
// ensureStandardDescriptors first in main, before it opens anything. A program started with 0, 1
// or 2 closed (a cron job, a service manager, `prog <&-`) then finds /dev/null there, so no socket
// or file it opens later takes one of them and is read as its input or written as its output.
// Not thread-safe: called while the process has one thread.
#pragma once

namespace kvz::os {

// Opens /dev/null on each of 0, 1 and 2 that is closed (read-only on 0, write-only on 1 and 2);
// open ones are left as they are. False when one could not be opened (it stays closed then).
bool ensureStandardDescriptors();

}  // namespace kvz::os
