// Test support: a stand-in for the log-archive user exit. Called as the database calls it
// (-OS.. -RL.. -RQARCHIVE|-RQRETRIEVE -DB<name> -NN<node> -LP<dir> -LN<file>), it keeps log
// files in the folder named by KVZ_USEREXIT_VAULT as "<name>.<node>.<file>" and appends each call
// (its arguments after the program, joined by blanks) to calls.log there. Exit 0 when done,
// 4 when a retrieved log is not in the vault, 8 when an archived log cannot be read, 20 for a
// wrong command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace {

bool copy(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    const char* vault = std::getenv("KVZ_USEREXIT_VAULT");
    if (!vault) return 20;
    std::map<std::string, std::string> opt;
    std::string call;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        call += (i > 1 ? " " : "") + a;
        if (a.size() >= 3) opt[a.substr(0, 3)] = a.substr(3);
    }
    std::ofstream(std::string(vault) + "/calls.log", std::ios::app) << call << "\n";
    for (const char* key : {"-RQ", "-DB", "-NN", "-LP", "-LN"})
        if (opt[key].empty()) return 20;
    const std::string local = opt["-LP"] + (opt["-LP"].back() == '/' ? "" : "/") + opt["-LN"];
    const std::string kept = std::string(vault) + "/" + opt["-DB"] + "." + opt["-NN"] + "." + opt["-LN"];
    if (opt["-RQ"] == "ARCHIVE") return copy(local, kept) ? 0 : 8;
    if (opt["-RQ"] == "RETRIEVE") return copy(kept, local) ? 0 : 4;
    return 20;
}
