// The configuration tool's messages (odd types 1001 to 1049) and the info message 1081.
//
// Each class lists its body values in wire order; its constructor sets the type, texts
// start empty and numbers at 0.
#pragma once

#include <cstdint>
#include <string>

#include "framework/msg/message-families.h"

namespace kestel {

// 1001, service to tool: the host announcement.
class Cfg_Init_Message : public OKR_TypedMessage<Cfg_Init_Message, 1001> {
    std::u16string hostName_;
    int32_t servicePort_ = 0;
    std::u16string sidList_;
    std::u16string osName_;
    std::u16string osVer_;
    std::u16string dbType_;
    std::u16string version_;
    int32_t gmtOffset_ = 0;

  public:
    template <class V>
    void fields(V& v) {
        v(hostName_);
        v(servicePort_);
        v(sidList_);
        v(osName_);
        v(osVer_);
        v(dbType_);
        v(version_);
        v(gmtOffset_);
    }
    OKR_FIELD_ACCESSORS(HostName, hostName_)
    OKR_FIELD_ACCESSORS(ServicePort, servicePort_)
    OKR_FIELD_ACCESSORS(SidList, sidList_)
    OKR_FIELD_ACCESSORS(OsName, osName_)
    OKR_FIELD_ACCESSORS(OsVer, osVer_)
    OKR_FIELD_ACCESSORS(DbType, dbType_)
    OKR_FIELD_ACCESSORS(Version, version_)
    OKR_FIELD_ACCESSORS(GMToffset, gmtOffset_)
};

// A directory request (1003, 1025).
template <class Derived, int32_t Type>
class Cfg_DirRequest : public OKR_TypedMessage<Derived, Type> {
    std::u16string dirName_;

  public:
    template <class V>
    void fields(V& v) {
        v(dirName_);
    }
    OKR_FIELD_ACCESSORS(DirName, dirName_)
};

// A directory listing (1005, 1027).
template <class Derived, int32_t Type>
class Cfg_DirListing : public OKR_TypedMessage<Derived, Type> {
    std::u16string dirName_;
    std::u16string list_;

  public:
    template <class V>
    void fields(V& v) {
        v(dirName_);
        v(list_);
    }
    OKR_FIELD_ACCESSORS(DirName, dirName_)
    OKR_FIELD_ACCESSORS(List, list_)
};

// A path request (1033, 1047).
template <class Derived, int32_t Type>
class Cfg_PathRequest : public OKR_TypedMessage<Derived, Type> {
    std::u16string path_;

  public:
    template <class V>
    void fields(V& v) {
        v(path_);
    }
    OKR_FIELD_ACCESSORS(Path, path_)
};

class Cfg_ReadDir_Message : public Cfg_DirRequest<Cfg_ReadDir_Message, 1003> {};
class Cfg_ReadDirResult_Message : public Cfg_DirListing<Cfg_ReadDirResult_Message, 1005> {};
class Cfg_GetDirList_Message : public Cfg_DirRequest<Cfg_GetDirList_Message, 1025> {};
class Cfg_GetDirListResult_Message : public Cfg_DirListing<Cfg_GetDirListResult_Message, 1027> {};

class Cfg_GetFile_Message : public OKR_TypedMessage<Cfg_GetFile_Message, 1007> {
    std::u16string fileName_;

  public:
    template <class V>
    void fields(V& v) {
        v(fileName_);
    }
    OKR_FIELD_ACCESSORS(FileName, fileName_)
};

class Cfg_PutFile_Message : public OKR_TypedMessage<Cfg_PutFile_Message, 1011> {
    std::u16string fileName_;
    std::u16string content_;

  public:
    template <class V>
    void fields(V& v) {
        v(fileName_);
        v(content_);
    }
    OKR_FIELD_ACCESSORS(FileName, fileName_)
    OKR_FIELD_ACCESSORS(Content, content_)
};

// Kept as server, configuration file, profile, node; on the wire profile first.
class Cfg_GetMCs_Message : public OKR_TypedMessage<Cfg_GetMCs_Message, 1013> {
    std::u16string serverName_;
    std::u16string zuqFileName_;
    std::u16string utlFileName_;
    std::u16string nodeName_;

  public:
    template <class V>
    void fields(V& v) {
        v(utlFileName_);
        v(zuqFileName_);
        v(serverName_);
        v(nodeName_);
    }
    OKR_FIELD_ACCESSORS(ServerName, serverName_)
    OKR_FIELD_ACCESSORS(ZuqFileName, zuqFileName_)
    OKR_FIELD_ACCESSORS(UtlFileName, utlFileName_)
    OKR_FIELD_ACCESSORS(NodeName, nodeName_)
};

class Cfg_GetMCsResult_Message : public OKR_TypedMessage<Cfg_GetMCsResult_Message, 1015> {
    std::u16string serverName_;
    std::u16string mcsList_;

  public:
    template <class V>
    void fields(V& v) {
        v(serverName_);
        v(mcsList_);
    }
    OKR_FIELD_ACCESSORS(ServerName, serverName_)
    OKR_FIELD_ACCESSORS(McsList, mcsList_)
};

class Cfg_PutFileResult_Message : public OKR_TypedMessage<Cfg_PutFileResult_Message, 1017> {
    int32_t rc_ = 0;

  public:
    template <class V>
    void fields(V& v) {
        v(rc_);
    }
    OKR_FIELD_ACCESSORS(Rc, rc_)
};

class Cfg_VORNinit_Message : public OKR_TypedMessage<Cfg_VORNinit_Message, 1019> {
    std::u16string serverName_;
    std::u16string zuqFileName_;
    std::u16string password_;
    std::u16string nodeName_;

  public:
    template <class V>
    void fields(V& v) {
        v(serverName_);
        v(zuqFileName_);
        v(password_);
        v(nodeName_);
    }
    OKR_FIELD_ACCESSORS(ServerName, serverName_)
    OKR_FIELD_ACCESSORS(ZuqFileName, zuqFileName_)
    OKR_FIELD_ACCESSORS(Password, password_)
    OKR_FIELD_ACCESSORS(NodeName, nodeName_)
};

class Cfg_VORNinitResult_Message : public OKR_TypedMessage<Cfg_VORNinitResult_Message, 1021> {
    int32_t rc_ = 0;
    std::u16string text_;

  public:
    template <class V>
    void fields(V& v) {
        v(rc_);
        v(text_);
    }
    OKR_FIELD_ACCESSORS(Rc, rc_)
    OKR_FIELD_ACCESSORS(Text, text_)
};

class Cfg_InitOk_Message : public OKR_TypedMessage<Cfg_InitOk_Message, 1023> {
    int32_t perfMonPort_ = 0;
    int32_t aliveInterval_ = 0;

  public:
    template <class V>
    void fields(V& v) {
        v(perfMonPort_);
        v(aliveInterval_);
    }
    OKR_FIELD_ACCESSORS(PerfMonPort, perfMonPort_)
    OKR_FIELD_ACCESSORS(AliveInterval, aliveInterval_)
};

class Cfg_GetDriveList_Message : public OKR_EmptyBodyMessage<Cfg_GetDriveList_Message, 1029> {};

class Cfg_GetDriveListResult_Message : public OKR_TypedMessage<Cfg_GetDriveListResult_Message, 1031> {
    std::u16string driveList_;

  public:
    template <class V>
    void fields(V& v) {
        v(driveList_);
    }
    OKR_FIELD_ACCESSORS(DriveList, driveList_)
};

class Cfg_ExistsFile_Message : public Cfg_PathRequest<Cfg_ExistsFile_Message, 1033> {};

class Cfg_ExistsFileResult_Message : public OKR_TypedMessage<Cfg_ExistsFileResult_Message, 1035> {
    std::u16string path_;
    bool exists_ = false;

  public:
    template <class V>
    void fields(V& v) {
        v(path_);
        v(exists_);
    }
    OKR_FIELD_ACCESSORS(Path, path_)
    OKR_FIELD_ACCESSORS(Exists, exists_)
};

class Cfg_CheckHostName_Message : public OKR_TypedMessage<Cfg_CheckHostName_Message, 1037> {
    std::u16string hostName_;

  public:
    template <class V>
    void fields(V& v) {
        v(hostName_);
    }
    OKR_FIELD_ACCESSORS(HostName, hostName_)
};

class Cfg_CheckHostNameResult_Message : public OKR_TypedMessage<Cfg_CheckHostNameResult_Message, 1039> {
    std::u16string hostName_;
    bool known_ = false;

  public:
    template <class V>
    void fields(V& v) {
        v(hostName_);
        v(known_);
    }
    OKR_FIELD_ACCESSORS(HostName, hostName_)
    OKR_FIELD_ACCESSORS(Known, known_)
};

class Cfg_Search_Message : public OKR_TypedMessage<Cfg_Search_Message, 1041> {
    std::u16string dirName_;
    std::u16string pattern_;

  public:
    template <class V>
    void fields(V& v) {
        v(dirName_);
        v(pattern_);
    }
    OKR_FIELD_ACCESSORS(DirName, dirName_)
    OKR_FIELD_ACCESSORS(Pattern, pattern_)
};

class Cfg_SearchResult_Message : public OKR_TypedMessage<Cfg_SearchResult_Message, 1043> {
    std::u16string type_;
    std::u16string result_;

  public:
    // Labels of the all-drives answers; they never travel.
    const std::u16string labelSap = u"SAP";
    const std::u16string labelUtl = u"UTL";
    const std::u16string labelSys = u"SYS";
    const std::u16string labelOpt = u"OPT";

    template <class V>
    void fields(V& v) {
        v(type_);
        v(result_);
    }
    OKR_FIELD_ACCESSORS(Type, type_)
    OKR_FIELD_ACCESSORS(Result, result_)
};

class Cfg_GetFileResult_Message : public OKR_TypedMessage<Cfg_GetFileResult_Message, 1045> {
    std::u16string fileName_;
    std::u16string content_;
    bool lastPart_ = false;

  public:
    template <class V>
    void fields(V& v) {
        v(fileName_);
        v(content_);
        v(lastPart_);
    }
    OKR_FIELD_ACCESSORS(FileName, fileName_)
    OKR_FIELD_ACCESSORS(Content, content_)
    OKR_FIELD_ACCESSORS(LastPart, lastPart_)
};

class Cfg_ExistsFileSize_Message : public Cfg_PathRequest<Cfg_ExistsFileSize_Message, 1047> {};

class Cfg_ExistsFileSizeResult_Message : public OKR_TypedMessage<Cfg_ExistsFileSizeResult_Message, 1049> {
    std::u16string path_;
    bool exists_ = false;
    OKR_ULong size_{};

  public:
    template <class V>
    void fields(V& v) {
        v(path_);
        v(exists_);
        v(size_);
    }
    OKR_FIELD_ACCESSORS(Path, path_)
    OKR_FIELD_ACCESSORS(Exists, exists_)
    OKR_LONG_ACCESSORS(Size, size_)
};

// 1081, tool to service: three texts and a number for Norvista.
class SendInfo_Message : public OKR_TypedMessage<SendInfo_Message, 1081> {
    std::u16string text1_;
    std::u16string text2_;
    std::u16string text3_;
    int32_t number_ = 0;

  public:
    template <class V>
    void fields(V& v) {
        v(text1_);
        v(text2_);
        v(text3_);
        v(number_);
    }
    OKR_FIELD_ACCESSORS(Text1, text1_)
    OKR_FIELD_ACCESSORS(Text2, text2_)
    OKR_FIELD_ACCESSORS(Text3, text3_)
    OKR_FIELD_ACCESSORS(Number, number_)
};

}  // namespace kestel
