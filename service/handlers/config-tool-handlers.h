// The handlers of the configuration tool's requests and of the info message.
//
// Every handler first checks the peer (configToolPeerAllowed): a refused peer gets no answer
// and its connection ends. Answers go out on the request's connection before the next
// message is read. Paths are taken in their multibyte form, must pass allowedToolPath and are
// then opened only through openAllowed (from their toolpaths folder's descriptor).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/msg/message-handler.h"
#include "service/handlers/config-tool-messages.h"
#include "service/handlers/config-tool-pattern.h"

namespace kestel {

class JobSetup;
class Para;

// The result of a handler whose peer was refused: ends the job.
inline constexpr int32_t kConfigToolRefused = -1;

// A handler of one fixed type that checks the peer before its work.
class ConfigToolHandler : public OKR_MessageHandler {
  public:
    explicit ConfigToolHandler(int32_t type) : OKR_MessageHandler(type) {}
    int32_t handleMessage(OKR_MessageBlock& block) final;

  protected:
    virtual void work(OKR_MessageBlock& block) = 0;
};

// Decodes a Request from the block, lets fill set the Answer from it and sends the answer on the
// request's connection.
template <class Request, class Answer, class Fill>
void answerOnce(OKR_MessageBlock& block, int socket, Fill fill) {
    Request request;
    block.decodeMessage(request);
    Answer answer;
    fill(request, answer);
    answer.sendToSocket(socket);
}

// A ConfigToolHandler of its own type number whose work is defined in a source file.
#define KESTEL_CONFIG_TOOL_HANDLER(Name, Type)       \
    class Name : public ConfigToolHandler {          \
      public:                                        \
        static constexpr int32_t kType = Type;       \
        Name() : ConfigToolHandler(Type) {}          \
                                                     \
      protected:                                     \
        void work(OKR_MessageBlock& block) override; \
    };

KESTEL_CONFIG_TOOL_HANDLER(Cfg_ReadDir_MessageHandler, 1003)
KESTEL_CONFIG_TOOL_HANDLER(Cfg_GetFile_MessageHandler, 1007)
KESTEL_CONFIG_TOOL_HANDLER(Cfg_PutFile_MessageHandler, 1011)
KESTEL_CONFIG_TOOL_HANDLER(Cfg_GetMCs_MessageHandler, 1013)
KESTEL_CONFIG_TOOL_HANDLER(Cfg_VORNinit_MessageHandler, 1019)
KESTEL_CONFIG_TOOL_HANDLER(Cfg_GetDirList_MessageHandler, 1025)
KESTEL_CONFIG_TOOL_HANDLER(Cfg_GetDriveList_MessageHandler, 1029)
KESTEL_CONFIG_TOOL_HANDLER(Cfg_ExistsFile_MessageHandler, 1033)
KESTEL_CONFIG_TOOL_HANDLER(Cfg_CheckHostName_MessageHandler, 1037)
KESTEL_CONFIG_TOOL_HANDLER(Cfg_ExistsFileSize_MessageHandler, 1047)
KESTEL_CONFIG_TOOL_HANDLER(SendInfo_MessageHandler, 1081)

// Sets the process-wide monitor port and alive interval; the parameter object is kept only.
class Cfg_InitOk_MessageHandler : public ConfigToolHandler {
  public:
    static constexpr int32_t kType = 1023;
    Cfg_InitOk_MessageHandler() : ConfigToolHandler(kType) {}
    explicit Cfg_InitOk_MessageHandler(Para& para) : ConfigToolHandler(kType), para_(&para) {}

  protected:
    void work(OKR_MessageBlock& block) override;

  private:
    Para* para_ = nullptr;
};

// The search for every configuration file (empty pattern and folder) walks the toolpaths folders in
// their order, each once per fixed pattern: the folders the tool may reach bound the "all drives" of
// the request. Without toolpaths its three answers are empty.
class Cfg_Search_MessageHandler : public ConfigToolHandler {
  public:
    static constexpr int32_t kType = 1041;
    Cfg_Search_MessageHandler() : ConfigToolHandler(kType) {}

  protected:
    void work(OKR_MessageBlock& block) override;

  private:
    // Sets the pattern; it is compiled at its first use.
    void setPattern(std::string pattern);
    bool matches(const std::string& name);
    // Every match below the folder of the descriptor (taken over and closed; -1 finds nothing),
    // shown under the prefix shown.
    std::string searchDirectory(const std::string& shown, int folder);

    std::string patternText_;
    std::optional<ToolPattern> pattern_;
};

// The thirteen handlers and the info handler for every job, in their order after the
// job's InitMessage handler.
void addConfigToolHandlers(JobSetup& setup);
// Sets the host announcement of the tools-host thread.
void installConfigToolAnnouncement();

}  // namespace kestel
