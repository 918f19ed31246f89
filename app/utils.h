#pragma once
// Helpers shared across Brevolta: string records, formatting into new buffers, the sort key
// that ignores leading articles, throttles, folder and location operations, colour text and
// opening addresses. (Drawing, control and dialog helpers live with the interface code.)

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/bytes.h"
#include "platform/file_location.h"
#include "platform/ui/ui.h"

// ---------------------------------------------------------------------------------------------
// String records: int32 big-endian length, then the bytes, no terminator.

// Writes a string record; nullptr is written as the empty string. Write statuses unchecked.
void writeString(FILE* f, const char* text);
void writeString(ByteWriter& w, const char* text);
// Reads a string record into a new NUL-terminated string (free() it). A length of 0 or less,
// a short file or a failed allocation gives a new empty string (nullptr only when even that
// cannot be allocated). A short record gives the bytes that were there.
char* readString(FILE* f);
char* readString(ByteReader& r);

// strdup that never returns null for a non-null text (fatal on allocation failure, as myalloc).
char* copyString(const char* text);

// ---------------------------------------------------------------------------------------------
// Formatting

// Formats into a new buffer of at most size bytes (including the terminator), shrunk to the
// text's length + 1. nullptr when the allocation fails or size < 1. free() it.
char* formatNew(size_t size, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats at the end of the text already in buffer, never writing beyond bufferSize bytes
// (the text is cut to fit). Returns buffer.
char* formatAppend(char* buffer, size_t bufferSize, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The text after at most one leading article, compared case-insensitively: "a ", "an ",
// "dj ", "the ". Points into text.
const char* sortKey(const char* text);

// Names compared without regard to case (UTF-8 text; bytes that are not UTF-8 are kept as
// they stand). caseFold lower-cases A-Z, the Latin-1 and Latin Extended-A letters, Greek and
// Cyrillic; accentFold also takes Latin letters to their base letters ("Émile" -> "emile",
// "Straße" -> "strasse"), so that names sort where a reader looks for them.
std::string caseFold(const char* text);
std::string accentFold(const char* text);
// The same, appended to out (sort keys are built without temporaries).
void appendCaseFold(std::string& out, const char* text);
void appendAccentFold(std::string& out, const char* text);
// caseFold(a) == caseFold(b), and caseFold(text) begins with caseFold(prefix), without copies.
bool caseEqual(const char* a, const char* b);
bool caseBeginsWith(const char* text, const char* prefix);
// The first character's base letter, upper-cased ("É" -> "E"); other characters upper-cased
// where caseFold lower-cases them. "" for an empty text.
std::string firstLetterUpper(const char* text);
// A number typed in a field: the whole text (blanks around it allowed) is one finite number.
bool parseNumber(const std::string& text, double& value);

// Length-prefixed ("Pascal") strings: one length byte, then up to 255 characters.
// Zero-terminated -> length-prefixed (cut at 255 bytes); out holds 256 bytes.
void cToPString(const char* text, uint8_t* out);
// Length-prefixed -> zero-terminated; out holds 256 bytes.
void pToCString(const uint8_t* p, char* out);
// Copies a length-prefixed string (dst holds 256 bytes).
void copyPString(uint8_t* dst, const uint8_t* src);

// ---------------------------------------------------------------------------------------------
// Time

// At most once every ms milliseconds: returns 1 (skip the work) when less than ms have passed
// since the time stored in *timestamp, which is then left alone; otherwise stores the current
// time and returns 0. A zero timestamp always passes (returns 0).
int throttle(double* timestamp, int ms);
// Yields to the other cooperative threads unless at most `ticks` ticks (1/60 s) have passed
// since *lastTick; a zero *lastTick always yields. After yielding, stores the tick count.
void yieldThrottle(uint32_t* lastTick, uint32_t ticks);
// Monotonic up-time in nanoseconds (platform/clock.h).
double nowNanoseconds();

// ---------------------------------------------------------------------------------------------
// Folders and locations. The working directory is process-wide; callers may leave it anywhere
// and open files through recorded folder locations.

// Enters path, creating each missing folder along it. "/" separates components, a backslash
// makes the next character literal, a component "~" is the home directory. A leading "/"
// starts at the root. Returns 0; -3 when a component can be neither entered nor created
// (the working directory is then back where it was); -1 or -2 when the current directory
// could not be recorded.
int changeDirCreating(const char* path);
// Stores the working directory as a folder location. Returns 0 or -1.
int recordCurrentDir(FileSpec* location);
// Makes the folder of a location (a folder location: the folder itself) the working directory.
// Returns 0, -1 (no path for it) or -2 (cannot enter).
int enterLocation(const FileSpec& location);
// 1 if the item exists, else 0.
int locationExists(const FileSpec& location);

struct FileInfo {
    bool isFolder = false;
    int64_t dataSize = 0;  // bytes; 0 for folders
    uint32_t type = 0;     // Mac type and creator codes, 0 when the file has none
    uint32_t creator = 0;
};
// The item's information. Returns 0, or -1 when it does not resolve or exist.
int fileInfo(const FileSpec& location, FileInfo* info);

// Path of a location ("" when it does not resolve), and location of a path (0 or -1).
std::string locationPath(const FileSpec& location);
int pathLocation(const std::string& path, FileSpec* location);

// Moves an item into another folder of the same volume under a new name (empty: keep it).
// Never replaces an existing item. Returns 0 or -1.
int moveItem(const FileSpec& from, const FileSpec& toFolder, const std::string& newName);

// ---------------------------------------------------------------------------------------------
// Colour text "%hx,%hx,%hx"

// Parses colour text; fewer than three components is a fatal error (strToRGBColor, line 1514).
void strToRGBColor(const char* text, UiColor* color);
// The same without the fatal error: 0, or -1 for fewer than three components.
int parseColorText(const char* text, UiColor* color);

// ---------------------------------------------------------------------------------------------
// Addresses

// Opens text with the desktop's default handler (xdg-open, the address passed as a single
// argument, never through a shell). A text containing "@" opens "mailto:<text>". Returns 0
// when the handler was started, -1 otherwise. Does not wait for the handler.
int openURL(const char* text);
