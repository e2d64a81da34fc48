// The disk-map tool: finds the physical disk of every fixed drive and writes the disk map
// (platform/os/disk-map.h), one record per drive in drive order, with one line per drive on the
// output stream:
//   "Partition <disk name> is mounted to <drive root> on disk <disk key> ( <ordinal> )"
// Disk names are "disk<n>" with the system's disk number, or "ERRORdisk" when a drive's disk cannot
// be told (the drive's root and the system's text of the error are printed first); a disk's key is
// its name from "disk" on, and ordinals count keys in order of first appearance. Only a whole,
// successful run replaces the file: the map replaces it as one step, once every record is written
// and flushed to the disk. When the drives cannot be read (the failure is printed first), the map
// cannot be made, a record cannot be written or the map cannot be put in place, the error number
// is printed, then "The disk map <file> was not replaced: <system text>", and the file before
// stays as it was, byte for byte (a run killed on the way leaves it too). A run stopped by
// SIGTERM, SIGINT or SIGHUP removes its temporary map first (installStopCleanup); what a run
// killed otherwise (SIGKILL) left beside the map ("<map file>.XXXXXX", unlocked) is removed by the
// next run. One run, no threads, no state kept.
#pragma once

#include <ostream>
#include <string>

#include "platform/os/disks.h"

namespace diskscan {

constexpr const char* kDefaultMapFile = "diskinfo.dat";

// Scans and writes the map; returns the exit code: 0, or 1 when the drives could not be read or
// the map could not be written completely.
int run(const kvz::os::Disks& disks, const std::string& mapFile, std::ostream& out);

// For the program alone: SIGTERM, SIGINT and SIGHUP remove the temporary map of the run, then end
// the process as the signal would.
void installStopCleanup();

// The program: argument 1 names the map file, else kDefaultMapFile in the current directory.
int main(int argc, char** argv, std::ostream& out);

}  // namespace diskscan
