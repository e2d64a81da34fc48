/*
 * Builds the message that tells the configuration tool this host's name, databases, system and
 * time offset. installConfigToolAnnouncement sets the factory; each Announcement it makes loads
 * the registry once and fills its message through fillHostAnnouncement. The service port is not
 * filled there and has to come through setServicePort.
 */
#include "service/handlers/config-tool-announcement.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "framework/text/wide.h"
#include "platform/os/registry.h"
#include "service/core/tools-host-thread.h"
#include "service/handlers/config-tool-handlers.h"

namespace kestel {

namespace {

const char* const kSidRoot = "SOFTWARE\\SAP";

void walk(const kvz::os::RegistryData& registry, const std::string& key, const std::string& valueName,
          std::u16string& result) {
    for (const auto& [name, value] : registry.values(key))
        if (name == valueName) result += kvz::fromMultibyte(value.asText()) + u",";
    for (const auto& sub : registry.subkeys(key)) walk(registry, key + "\\" + sub, valueName, result);
}

std::vector<std::u16string> splitCommas(const std::u16string& text) {
    std::vector<std::u16string> parts;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(u',', pos);
        if (end == std::u16string::npos) end = text.size();
        // Empty parts are dropped, so the trailing comma from collectSids adds no entry:
        // "A01,B02," gives "A01" and "B02".
        if (end > pos) parts.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

// Owns its message, which is filled once in the constructor; later registry changes show only in a
// newly made object.
class Announcement : public ToolsAnnouncement {
  public:
    Announcement() {
        kvz::os::RegistryData registry;
        try {
            registry = kvz::os::Registry::standard().load();
        } catch (const std::exception&) {
            // An unreadable registry holds no identifiers.
        }
        // If loading threw, the registry is still empty here, and the message goes out with
        // "no_Sid".
        fillHostAnnouncement(message_, registry);
    }
    void setServicePort(int32_t port) override { message_.setServicePort(port); }
    OKR_Message& message() override { return message_; }

  private:
    Cfg_Init_Message message_;
};

}  // namespace

std::u16string collectSids(const kvz::os::RegistryData& registry, const std::string& keyPath,
                           const std::string& valueName) {
    std::u16string result;
    if (registry.hasKey(keyPath)) walk(registry, keyPath, valueName, result);
    return result;
}

void fillHostAnnouncement(Cfg_Init_Message& message, const kvz::os::RegistryData& registry) {
    char host[256] = {};
    // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
    // cut.
    if (::gethostname(host, sizeof host - 1) == 0)
        message.setHostName(kvz::widen(host));
    else
        message.setHostName(u"???");

    const std::u16string oracle = collectSids(registry, kSidRoot, "Oracle_SID");
    const std::u16string qx4 = collectSids(registry, kSidRoot, "QX4DBDFT");
    if (!oracle.empty() && qx4.empty()) {
        message.setDbType(u"oracle");
        message.setSidList(oracle);
    } else if (oracle.empty() && !qx4.empty()) {
        message.setDbType(u"qx4");
        message.setSidList(qx4);
    } else if (oracle.empty()) {
        message.setDbType(u"");
        message.setSidList(u"no_Sid");
    } else {
        // With both kinds present each entry carries its own type and the common type stays empty:
        // "A01," and "B02," become "A01:oracle,B02:qx4,".
        std::u16string list;
        for (const auto& sid : splitCommas(oracle)) list += sid + u":oracle,";
        for (const auto& sid : splitCommas(qx4)) list += sid + u":qx4,";
        message.setDbType(u"");
        message.setSidList(list);
    }

    message.setOsName(u"Linux");
    utsname names{};
    int major = 0, minor = 0;
    // A release such as "6.8.0-45-generic" gives 6 and 8; if uname fails, the version sent is
    // "0.0".
    if (::uname(&names) == 0) std::sscanf(names.release, "%d.%d", &major, &minor);
    message.setOsVer(kvz::widen(std::to_string(major) + "." + std::to_string(minor)));
    message.setVersion(u"3.2.0.6");

    ::tzset();
    // timezone, set by tzset, counts seconds west of UTC, hence the minus: one hour east is -3600
    // and gives 1.
    message.setGMToffset(static_cast<int32_t>(-::timezone / 3600));
}

void installConfigToolAnnouncement() {
    toolsAnnouncementFactory() = [] { return std::make_unique<Announcement>(); };
}

}  // namespace kestel
