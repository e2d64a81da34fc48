// Helpers over backup ids and object descriptions, byte counts and paths.
//
// A description begins with the object's 16-character backup id; the parsers rely
// only on landmarks in the text: the last blank (sequence number), the first blank
// and the next "." (copy number), the last "#" (three digits), index 17 up to the
// next at sign (the name part). Numbers are read as the C conversion would (white
// space, sign, digits), clamped to 32 bits, 0 without digits. Local paths use "/";
// storage names (MakeMuxName) keep their backslash. All functions are pure and
// reentrant (results are new strings); the parsers write one trace line to
// LOG_context_ when a landmark is missing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class OKR_Object_Description;

// The number behind the last blank, or -1.
int32_t GetBIDSeq(std::u16string_view bid);
// The number between the first blank and the next "." when a second blank
// follows the first, else -1 (also when no "." follows).
int32_t GetBIDCopyNumber(std::u16string_view bid);
// The number of the (at most) three characters behind the last "#", or -1.
int32_t GetBIDSeconds(std::u16string_view bid);
// Index 17 up to the first at sign at or after it; empty when the text is shorter
// or has no such at sign.
std::u16string GetBIDMiddle(std::u16string_view description);

// "%.3f GB", "%.3f MB", "%.3f KB" or "%.0f Bytes" of the absolute value.
std::u16string FormatSize(double bytes);
// "%.1f %%"
std::u16string FormatPercent(double value);
// "%.2f " (a trailing blank)
std::u16string FormatFixed2(double value);

// The part behind the last "/" (the whole path without one), cut at the first
// occurrence of the suffix when one is given and occurs.
std::string BaseNameStrip(std::string_view path, std::string_view suffix = {});
std::string BaseName(std::string_view path);
// The path up to its last "/" (that "/" removed); a path without one unchanged.
std::string DirName(std::string_view path);

// "\" + the first 16 characters of the description text + "_" + the multiplex
// index; a shorter description is taken whole.
std::u16string MakeMuxName(const OKR_Object_Description& od);
std::u16string MakeMuxName(std::u16string_view description, int32_t muxIndex);
