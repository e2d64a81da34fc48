// The client option file and the option string of vlqInit.
//
// Option file: lines of "KEYWORD value"; "SERVERNAME <name>" opens a stanza,
// "STOREDIR <directory>" names its store.  Keywords ignore case; blank lines
// and lines beginning with '*' or '#' are comments.  Any other keyword is
// refused (410), as is STOREDIR outside a stanza.
//
// Option string: blank-separated "-keyword=value" items; "-servername="
// (any prefix from "-se"), "-compressalways=" and "-tracefile=" are known.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vrq {

struct Stanza {
    std::string server;
    std::string storeDir;
};

// Reads the file; throws Error 406 (cannot read) or 410 (bad line).
std::vector<Stanza> readOptionFile(const std::string& path);

// The stanza for `server` (case ignored), or the first when server is empty;
// throws Error 409 when there is none.
Stanza pickStanza(const std::vector<Stanza>& stanzas, const std::string& server);

struct Options {
    std::string server;
};

// Parses an option string (null allowed); throws Error 410.
Options parseOptions(const char* options);

// Adds a stanza to the file (creating it), refusing a server that is there
// already; the file is replaced atomically.  Throws Error with a detail.
void addStanza(const std::string& path, const Stanza& stanza);

}  // namespace vrq
