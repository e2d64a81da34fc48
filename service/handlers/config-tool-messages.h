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
    // The order and types of this list are the layout both sides rely on: a value moved, inserted
    // or retyped shifts everything behind it for the peer.
    OKR_MESSAGE_FIELDS((std::u16string, hostName_, HostName), (int32_t, servicePort_, ServicePort),
                       (std::u16string, sidList_, SidList), (std::u16string, osName_, OsName),
                       (std::u16string, osVer_, OsVer), (std::u16string, dbType_, DbType),
                       (std::u16string, version_, Version), (int32_t, gmtOffset_, GMToffset))
};

// A directory request (1003, 1025).
template <class Derived, int32_t Type>
class Cfg_DirRequest : public OKR_TypedMessage<Derived, Type> {
    // Shared by two type numbers, so a value added here changes 1003 and 1025 together.
    OKR_MESSAGE_FIELDS((std::u16string, dirName_, DirName))
};

// A directory listing (1005, 1027).
template <class Derived, int32_t Type>
class Cfg_DirListing : public OKR_TypedMessage<Derived, Type> {
    OKR_MESSAGE_FIELDS((std::u16string, dirName_, DirName), (std::u16string, list_, List))
};

// A path request (1033, 1047).
template <class Derived, int32_t Type>
class Cfg_PathRequest : public OKR_TypedMessage<Derived, Type> {
    OKR_MESSAGE_FIELDS((std::u16string, path_, Path))
};

class Cfg_ReadDir_Message : public Cfg_DirRequest<Cfg_ReadDir_Message, 1003> {};
// An answer's type is mostly its request's plus 2, as 1003 and 1005 here, but it cannot be
// computed that way: the results of 1007 and 1011 are 1045 and 1017.
class Cfg_ReadDirResult_Message : public Cfg_DirListing<Cfg_ReadDirResult_Message, 1005> {};
class Cfg_GetDirList_Message : public Cfg_DirRequest<Cfg_GetDirList_Message, 1025> {};
class Cfg_GetDirListResult_Message : public Cfg_DirListing<Cfg_GetDirListResult_Message, 1027> {};

class Cfg_GetFile_Message : public OKR_TypedMessage<Cfg_GetFile_Message, 1007> {
    OKR_MESSAGE_FIELDS((std::u16string, fileName_, FileName))
};

class Cfg_PutFile_Message : public OKR_TypedMessage<Cfg_PutFile_Message, 1011> {
    OKR_MESSAGE_FIELDS((std::u16string, fileName_, FileName), (std::u16string, content_, Content))
};

// On the wire: profile, configuration file, server, node.
class Cfg_GetMCs_Message : public OKR_TypedMessage<Cfg_GetMCs_Message, 1013> {
    // A non-empty profile decides the path: the configuration file and node then come from the
    // profile, and nodeName_ is not used. Otherwise zuqFileName_ and nodeName_ serve. A
    // zuqFileName_ sent beside a profile must still pass the file check, or the list comes back
    // empty.
    OKR_MESSAGE_FIELDS((std::u16string, utlFileName_, UtlFileName),
                       (std::u16string, zuqFileName_, ZuqFileName), (std::u16string, serverName_, ServerName),
                       (std::u16string, nodeName_, NodeName))
};

// serverName_ returns the request's spelling, although the lookup goes through upperName. Each
// name in mcsList_ ends with a line feed. An empty list may mean a refused file, an unknown server
// or no matching class, and a query that fails midway leaves the names found so far.
class Cfg_GetMCsResult_Message : public OKR_TypedMessage<Cfg_GetMCsResult_Message, 1015> {
    OKR_MESSAGE_FIELDS((std::u16string, serverName_, ServerName), (std::u16string, mcsList_, McsList))
};

class Cfg_PutFileResult_Message : public OKR_TypedMessage<Cfg_PutFileResult_Message, 1017> {
    OKR_MESSAGE_FIELDS((int32_t, rc_, Rc))
};

// The named file is checked before the sign-on is tried, and a refused one gives the same code 1
// as a failed session. An empty file name passes.
class Cfg_VORNinit_Message : public OKR_TypedMessage<Cfg_VORNinit_Message, 1019> {
    OKR_MESSAGE_FIELDS((std::u16string, serverName_, ServerName), (std::u16string, zuqFileName_, ZuqFileName),
                       (std::u16string, password_, Password), (std::u16string, nodeName_, NodeName))
};

// The handler sets the code to 0 or 1 and leaves the text empty, so the reason for a failed
// sign-on is not reported.
class Cfg_VORNinitResult_Message : public OKR_CodeTextMessage<Cfg_VORNinitResult_Message, 1021> {};

class Cfg_InitOk_Message : public OKR_TypedMessage<Cfg_InitOk_Message, 1023> {
    OKR_MESSAGE_FIELDS((int32_t, perfMonPort_, PerfMonPort), (int32_t, aliveInterval_, AliveInterval))
};

class Cfg_GetDriveList_Message : public OKR_EmptyBodyMessage<Cfg_GetDriveList_Message, 1029> {};

class Cfg_GetDriveListResult_Message : public OKR_TypedMessage<Cfg_GetDriveListResult_Message, 1031> {
    OKR_MESSAGE_FIELDS((std::u16string, driveList_, DriveList))
};

class Cfg_ExistsFile_Message : public Cfg_PathRequest<Cfg_ExistsFile_Message, 1033> {};

class Cfg_ExistsFileResult_Message : public OKR_TypedMessage<Cfg_ExistsFileResult_Message, 1035> {
    OKR_MESSAGE_FIELDS((std::u16string, path_, Path), (bool, exists_, Exists))
};

class Cfg_CheckHostName_Message : public OKR_TypedMessage<Cfg_CheckHostName_Message, 1037> {
    OKR_MESSAGE_FIELDS((std::u16string, hostName_, HostName))
};

class Cfg_CheckHostNameResult_Message : public OKR_TypedMessage<Cfg_CheckHostNameResult_Message, 1039> {
    OKR_MESSAGE_FIELDS((std::u16string, hostName_, HostName), (bool, known_, Known))
};

// The pair selects the kind of search: both empty gives three answers, one per fixed pattern, and
// anything else gives one. An empty folder with a pattern starts at the root.
class Cfg_Search_Message : public OKR_TypedMessage<Cfg_Search_Message, 1041> {
    OKR_MESSAGE_FIELDS((std::u16string, dirName_, DirName), (std::u16string, pattern_, Pattern))
};

// type_ tells the answers apart: a label in the search with fixed patterns, else the request's own
// pattern. result_ holds one path per line and is empty when nothing matched.
class Cfg_SearchResult_Message : public OKR_TypedMessage<Cfg_SearchResult_Message, 1043> {
    OKR_MESSAGE_FIELDS((std::u16string, type_, Type), (std::u16string, result_, Result))
    // Labels of the all-drives answers; they never travel.
    const std::u16string labelSap = u"SAP";
    // Non-static so that the search can pick a label through a pointer to member; being const, the
    // labels also rule out assigning one answer to another.
    const std::u16string labelUtl = u"UTL";
    const std::u16string labelSys = u"SYS";
    const std::u16string labelOpt = u"OPT";
};

class Cfg_GetFileResult_Message : public OKR_TypedMessage<Cfg_GetFileResult_Message, 1045> {
    OKR_MESSAGE_FIELDS((std::u16string, fileName_, FileName), (std::u16string, content_, Content),
                       (bool, lastPart_, LastPart))
};

class Cfg_ExistsFileSize_Message : public Cfg_PathRequest<Cfg_ExistsFileSize_Message, 1047> {};

class Cfg_ExistsFileSizeResult_Message : public OKR_TypedMessage<Cfg_ExistsFileSizeResult_Message, 1049> {
    // size_ starts at 0, so exists_ is what separates an empty file from a missing one.
    OKR_MESSAGE_FIELDS((std::u16string, path_, Path), (bool, exists_, Exists), (OKR_ULong, size_, Size))
};

// 1081, tool to service: three texts and a number for Norvista.
class SendInfo_Message : public OKR_TypedMessage<SendInfo_Message, 1081> {
    OKR_MESSAGE_FIELDS((std::u16string, text1_, Text1), (std::u16string, text2_, Text2),
                       (std::u16string, text3_, Text3), (int32_t, number_, Number))
};

}  // namespace kestel
