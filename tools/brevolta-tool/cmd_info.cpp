// brevolta-tool info FILE: what the importer sees in an audio file, as JSON.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "engine/source.h"
#include "import/audioformats.h"
#include "library/song.h"

namespace {

using namespace bvtool;

// Has examineAudioFile fill a zeroed Song from the single path given, adds the ID3 texts for an
// MP3, and prints the fields piece by piece. A refused file ends the command before the first
// brace, so standard output then stays empty.
constexpr Usage kUsage{"info", "info FILE"};

const char* formatName(int format)
{
    switch (format) {
    case kFormatWAVE: return "WAVE";
    case kFormatAIFF: return "AIFF";
    case kFormatMP3: return "MP3";
    case kFormatRaw: return "AIFF-C sowt";
    default: return "?";
    }
}

int runInfo(const std::vector<std::string>& args)
{
    if (args.empty()) return kUsage.error("no file");
    if (args.size() > 1) return kUsage.error("more than one file");
    if (isOption(args[0])) return kUsage.error("unknown option " + args[0]);
    const std::string& path = args[0];
    // Zeroed so that texts which are not filled in stay null, which the free calls at the end
    // accept.
    Song song{};
    std::string why;
    if (examineAudioFile(path, &song, true, &why) != 0) {
        std::fprintf(stderr, "brevolta-tool info: %s is not accepted (%s)\n", path.c_str(), why.c_str());
        return 1;
    }
    bool haveTags = false;
    // Failing to get tags is no error; it only makes "id3" false.
    if (song.format == kFormatMP3) haveTags = getID3TagFromPath(path, &song) == 0;

    std::printf("{\n");
    std::printf("  \"file\": %s,\n", jsonString(path).c_str());
    std::printf("  \"format\": %s,\n", jsonString(formatName(song.format)).c_str());
    std::printf("  \"songFormat\": %d,\n", song.format);
    std::printf("  \"audioStart\": %d,\n", song.audioStart);
    std::printf("  \"fileSize\": %d,\n", song.fileSize);
    std::printf("  \"totalSamples\": %d,\n", song.totalSamples);
    // Ends without comma or newline: each MP3 field brings its own leading comma, and the closing
    // printf supplies the newline for every format.
    std::printf("  \"seconds\": %.3f", song.totalSamples / 44100.0);
    if (song.format == kFormatMP3) {
        std::printf(",\n  \"bitrateKbps\": %d", song.bitrateKbps);
        // A bit rate of 0 marks a variable-rate file, for which the frame count is shown as well.
        if (song.bitrateKbps == 0) std::printf(",\n  \"vbrFrameCount\": %d", song.vbrFrameCount);
        std::printf(",\n  \"id3\": %s", haveTags ? "true" : "false");
        std::printf(",\n  \"title\": %s", jsonLatin1String(song.title).c_str());
        std::printf(",\n  \"artist\": %s", jsonLatin1String(song.artist).c_str());
        std::printf(",\n  \"album\": %s", jsonLatin1String(song.album).c_str());
    }
    std::printf("\n}\n");
    freeVBRMap(&song);
    std::free(song.title);
    std::free(song.artist);
    std::free(song.album);
    return 0;
}

}  // namespace

BV_TOOL_COMMAND(info, kUsage.synopsis, "format, sizes and tags of an audio file as JSON", runInfo);
