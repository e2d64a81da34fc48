#include <algorithm>
#include <cctype>

#include "userexit/userexit.h"

namespace uext {

namespace {
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}
// BACKINT lines split at blanks, recovery-log records at "|" and lines: a value that names a file
// or goes into a record holds none of them.
bool storable(const std::string& v) {
    return v.find_first_of(" \t|\r\n") == std::string::npos;
}
// The database and the node are joined by points in the recovery logs' names: with a point in the
// node, two pairs (database S.A on node N, S on node A.N) would name the same files; without one,
// the node is the name's last part before the kind.
bool nodeName(const std::string& v) {
    return storable(v) && v.find('.') == std::string::npos;
}
int number(const std::string& v, int32_t& out) {
    if (!tools::isDecimal(v) || v.size() > 9) return 4;
    out = v.empty() ? 0 : std::stoi(v);
    return 0;
}
}  // namespace

int Qx4uext2CmdLine::setOption(const std::string& o, const std::string& v) {
    if (o == "-OS") {
        os_ = upper(v);
        if (v.empty()) return 3;
        return os_ == "NT" || os_ == "LINUX" ? 0 : 4;
    }
    if (o == "-RL") {
        release_ = v;
        return v.empty() ? 3 : 0;
    }
    if (o == "-RQ") {
        request_ = upper(v);
        if (v.empty()) return 3;
        return request_ == "ARCHIVE" || request_ == "RETRIEVE" ? 0 : 4;
    }
    if (o == "-DB") {
        db_ = v;
        return v.empty() || !storable(v) ? 4 : 0;
    }
    if (o == "-NN") {
        node_ = v;
        if (v.empty()) return 3;
        return nodeName(v) ? 0 : 4;
    }
    if (o == "-LP") {
        logPath_ = v;
        if (v.empty()) return 3;
        return storable(v) ? 0 : 4;
    }
    if (o == "-LN") {
        logName_ = v;
        if (v.empty()) return 3;
        return storable(v) && v.find('/') == std::string::npos ? 0 : 4;
    }
    if (o == "-AP") return 0;
    if (o == "-SP") return number(v, startPage_);
    if (o == "-LS") return number(v, logSize_);
    return 2;
}

void Qx4uext2CmdLine::parse(int argc, const char* const* argv) {
    doparse(argc, argv);
    checkRules();
}

void Qx4uext2CmdLine::doparse(int argc, const char* const* argv) {
    logctx::traceMessage("Qx4uext2CmdLine::doparse(" + std::to_string(argc) + ",...,)", 1);
    program_ = argc > 0 && argv[0] ? argv[0] : "";
    callText_ = program_;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        // The password never reaches a log or trace.
        const std::string shown = arg.rfind("-AP", 0) == 0 ? std::string("-AP********") : arg;
        logctx::traceMessage(shown, 2);
        callText_ += " " + shown;
        const int status = arg.size() < 3 ? 2 : setOption(arg.substr(0, 3), arg.substr(3));
        if (status == 0) continue;
        if (status == 2)
            addMessage(msg(zuq::ZUQ8910E, shown, program_));
        else if (status == 3)
            addMessage(msg(zuq::ZUQ8911E, arg.substr(0, 3), program_));
        else
            addMessage(msg(zuq::ZUQ8912E, shown, program_));
        callText_ += " ...";
        throw Qx4uext2CmdLineFormatException(getMessage());
    }
}

void Qx4uext2CmdLine::checkRules() {
    logctx::traceMessage("Qx4uext2CmdLine::checkRules()", 1);
    if (checkComplete() != 0) throw Qx4uext2CmdLineContentsException(getMessage());
}

int Qx4uext2CmdLine::checkComplete() {
    logctx::traceMessage("Qx4uext2CmdLine::checkComplete()", 1);
    std::string missing;
    const std::pair<const char*, const std::string*> required[] = {
        {"-OS", &os_},   {"-RL", &release_}, {"-RQ", &request_}, {"-DB", &db_},
        {"-NN", &node_}, {"-LP", &logPath_}, {"-LN", &logName_}};
    for (const auto& [name, field] : required)
        if (field->empty()) missing += name;
    const int r = missing.empty() ? 0 : 1;
    if (r) addMessage(msg(zuq::ZUQ8913E, missing, program_));
    logctx::traceMessage(std::to_string(r), 2);
    return r;
}

std::string Qx4uext2CmdLine::getAll() const {
    logctx::traceMessage("Qx4uext2CmdLine::getAll()", 1);
    std::string r = program_;
    const std::pair<const char*, const std::string*> fields[] = {
        {"-OS", &os_},   {"-RL", &release_}, {"-RQ", &request_}, {"-DB", &db_},
        {"-NN", &node_}, {"-LP", &logPath_}, {"-LN", &logName_}};
    for (const auto& [name, field] : fields)
        if (!field->empty()) r += std::string(" ") + name + *field;
    if (startPage_ != 0) r += " -SP" + std::to_string(startPage_);
    if (logSize_ != 0) r += " -LS" + std::to_string(logSize_);
    logctx::traceMessage("Qx4uext2CmdLine::getAll(): " + r, 1);
    return r;
}

}  // namespace uext
