// Local file names: the one rule for how every program holds them.
//
// A local file name is the byte string its caller gave (Linux names are bytes, not text).
// Wherever such a name is held as wide text it got there by kvz::fromMultibyte and leaves by
// kvz::toMultibyte (framework/text/wide.h), and by nothing else: so every name round-trips byte
// for byte (toMultibyte(fromMultibyte(s)) == s for every byte string s), and two names that differ
// in one byte are two wide texts, two stored names and two result lines. kvz::widen and
// kvz::narrow never touch a name, nor a text that carries one (a message or a result line).
//
// The domain of the rule, in every program:
//  - the list readers: the service's backup, restore, inquire and delete lists and its sort file,
//    the application server's file jobs, the user exit's archive and retrieve requests, the
//    library's object names (okr*, LfmVnd*, the database's vendor calls), the classic engine's
//    lists, its requests to its agents and the list the library hands over to it; what a line of
//    the service's lists can carry is one rule (framework/text/list-names.h);
//  - the names stored: stub and multiplexed object names (high- and low-level parts), their
//    descriptions, and the names and descriptions a query gives back;
//  - the lines that show a name: result lines (#SAVED, #RESTORED, #NOTFOUND, #BACKUP, #DELETED,
//    #ERROR) to the host's output and its listing output, message lines (the classic engine's
//    too), the logs and the traces (the library's trace channel too);
//  - the Java bridge's look-ups: a Java string is the wide form of the bytes, its UTF-16 units
//    taken and given as they are (kvzor/bridge-jni.cpp);
//  - the paths opened: files read for a backup, restore targets (a target folder, "/" and the
//    stored name's last component after its last "/": a backslash is part of a name; the classic
//    engine alike), the lists themselves and the profile's files.
// A limit on a name (a field of a stored name, a request text) counts the bytes toMultibyte gives,
// of the stored name as the stub builders make it (stubName, storage/run/request-limits.h).
//
// Stored names of earlier backups stay readable: a name whose bytes fromMultibyte keeps one unit a
// byte (every name of bytes up to 0x7F, Latin-1 bytes, UTF-8 of values up to U+00FF, any byte
// that is not part of such a sequence) is stored exactly as before. Only a name holding a
// well-formed UTF-8 sequence of a value above U+00FF ("€", "日本", an emoji) is stored differently:
// under its own bytes, where the earlier low-byte form kept one byte per wide unit (and so lost it).
#pragma once

#include "framework/text/wide.h"
