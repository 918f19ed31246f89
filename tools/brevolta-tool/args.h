#pragma once
// What brevolta-tool's sub-commands share: reading their options, the usage message, JSON
// strings and the WAV header of their audio output.

#include <cstdint>
#include <string>
#include <vector>

namespace bvtool {

// A command's usage line, for its messages about bad arguments.
struct Usage {
    const char* command;   // "overview"
    const char* synopsis;  // "overview FILE --bpm X ..."

    // "brevolta-tool COMMAND: WHAT" and "usage: brevolta-tool SYNOPSIS" on standard error;
    // returns 2, the exit status for bad arguments.
    int error(const std::string& what) const;
};

// A number that is the whole word and finite.
bool parseNumber(const std::string& text, double& out);
// The value of the option at args[i]: the next word, as a number or as text. Moves i onto the
// value; false (i unchanged) when there is none or it is not a number.
bool optionNumber(const std::vector<std::string>& args, size_t& i, double& out);
bool optionText(const std::vector<std::string>& args, size_t& i, std::string& out);
// A word that starts with '-' (an option, known or not).
bool isOption(const std::string& word);

// A JSON string literal: quotes, backslashes and control characters escaped; valid UTF-8 kept,
// any other byte shown as the Latin-1 character it would be.
std::string jsonString(const std::string& text);
// The same for 8-bit Latin-1 text (tags): every byte above 0x7f is its own code point.
std::string jsonLatin1String(const char* text);

// Little-endian 16- and 32-bit values appended to a byte image.
void put16(std::vector<uint8_t>& bytes, uint32_t v);
void put32(std::vector<uint8_t>& bytes, uint32_t v);
// The 44-byte header of a 44.1 kHz stereo 16-bit PCM WAV file with dataBytes of samples.
std::vector<uint8_t> wavHeader(uint32_t dataBytes);

}  // namespace bvtool
