// The engine's configuration file (.zuq): its name beside the profile, the read of the stored
// passwords and version counter, and the write at the end of a run. The file is shared with the
// service: records of servers this profile does not name are written back as read.
#pragma once

#include <string>
#include <vector>

#include "classic/engine/run-state.h"
#include "storage/run/zuq-format.h"

namespace kvz::classic {

// The records read that name no server of the profile, kept for the write.
struct ConfigKeep {
    std::vector<ZuqRecord> others;
};

// The name from CONFIG_FILE, else the profile's directory, its name without ".utl" and ".zuq".
std::string defaultConfigName(const std::string& profile);

// Settles the name, checks the access and reads: 0, or 2 when the file cannot be accessed.
int openConfigFile(RunState& rs, ConfigKeep& keep);
// 0, 2 or -1 (failures reported).
int readConfigFile(RunState& rs, ConfigKeep& keep);
// Layout 2300 with the run's servers and the kept records: 0 or -1.
int writeConfigFile(RunState& rs, const ConfigKeep& keep);

}  // namespace kvz::classic
