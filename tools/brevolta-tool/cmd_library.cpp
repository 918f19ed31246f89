// brevolta-tool library [FOLDER]: the library file "brevolta.songs" of the user files folder
// (or of FOLDER) as JSON, one object per track with every stored field.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "library/songs.h"
#include "platform/files.h"

namespace {

using namespace bvtool;

// Reads the whole library file into memory, lets parseLibrary turn it into a list of Song records,
// and prints them through printSong. Tracks read before a break in the file are still printed, and
// the JSON is closed before the damage is reported on standard error. A caller therefore has to
// look at the exit status as well as the output.
constexpr Usage kUsage{"library", "library [FOLDER]"};

// JSON has no NaN or infinity, so these become strings. Nine significant digits are enough to
// restore the exact float: 0.1f prints as 0.100000001.
std::string jsonFloat(float f)
{
    if (std::isnan(f)) return "\"nan\"";
    if (std::isinf(f)) return f > 0 ? "\"inf\"" : "\"-inf\"";
    char b[32];
    std::snprintf(b, sizeof b, "%.9g", double(f));
    return b;
}

// The caller passes last for the final track, which must not be followed by a comma in the JSON
// array.
void printSong(const Song* s, bool last)
{
    const FileSpec& f = s->fileSpec;
    std::string path;
    // A spec without a name is not looked up at all; in that case, or when the look-up fails,
    // "path" is printed as null.
    bool resolves = f.hasName() && specToPath(f, path) == 0;
    std::printf("    {\n");
    std::printf("      \"trackID\": %d,\n", s->trackID);
    std::printf("      \"trackNum\": %u,\n", unsigned(s->trackNum));
    std::printf("      \"format\": %u,\n", unsigned(s->format));
    std::printf("      \"fileSpec\": {\"vRefNum\": %d, \"parID\": %d, \"nameField\": %s, \"name\": %s, \"path\": %s},\n",
                int(f.vRefNum), int(f.parID), jsonString(f.nameField()).c_str(), jsonString(specName(f)).c_str(),
                resolves ? jsonString(path).c_str() : "null");
    std::printf("      \"audioStart\": %d,\n", s->audioStart);
    std::printf("      \"bpm\": %s,\n", jsonFloat(s->bpm).c_str());
    std::printf("      \"bpmError\": %s,\n", jsonFloat(s->bpmError).c_str());
    std::printf("      \"bpmCoverage\": %s,\n", jsonFloat(s->bpmCoverage).c_str());
    std::printf("      \"durationSecs\": %d,\n", s->durationSecs);
    std::printf("      \"fileSize\": %d,\n", s->fileSize);
    std::printf("      \"totalSamples\": %d,\n", s->totalSamples);
    std::printf("      \"bitrateKbps\": %d,\n", int(s->bitrateKbps));
    std::printf("      \"firstBeatSamp\": %d,\n", s->firstBeatSamp);
    std::printf("      \"ovwBPM\": %s,\n", jsonFloat(s->ovwBPM).c_str());
    std::printf("      \"noBPM\": %u,\n", unsigned(s->noBPM));
    std::printf("      \"delStartBytes\": %d,\n", s->delStartBytes);
    std::printf("      \"delEndSamples\": %d,\n", s->delEndSamples);
    std::printf("      \"discID\": %u,\n", unsigned(s->discID));
    // Texts may be null in the record and are then printed as empty strings, so the keys are
    // present for each track.
    std::printf("      \"title\": %s,\n", jsonString(s->title ? s->title : "").c_str());
    std::printf("      \"artist\": %s,\n", jsonString(s->artist ? s->artist : "").c_str());
    std::printf("      \"album\": %s\n", jsonString(s->album ? s->album : "").c_str());
    std::printf("    }%s\n", last ? "" : ",");
}

int runLibrary(const std::vector<std::string>& args)
{
    if (args.size() > 1) return kUsage.error("more than one folder");
    if (!args.empty() && isOption(args[0])) return kUsage.error("unknown option " + args[0]);
    std::string folder = args.empty() ? homeDir() + "/Library/Audio/Brevolta" : args[0];
    std::string path = folder + "/" + kLibraryFileName;
    std::vector<uint8_t> data;
    // The nonzero result is used as an errno value for the message.
    if (int err = readWholeFile(path, data)) {
        std::fprintf(stderr, "brevolta-tool: cannot read the library %s: %s\n", path.c_str(), std::strerror(err));
        return 1;
    }
    std::vector<Song*> songs;
    int32_t count = 0;
    int result = parseLibrary(data.data(), data.size(), songs, &count);
    // Has to return before the header is printed, because the version is taken straight from
    // data[0] to data[3]. Other nonzero results go on, so that the tracks already read are shown.
    if (result == -2) {
        std::fprintf(stderr, "brevolta-tool: %s is not a library file (%zu bytes, shorter than its 8-byte header)\n",
                     path.c_str(), data.size());
        return 1;
    }
    // The version is the first four bytes, high byte first: 0, 0, 1, 4 gives 260.
    std::printf("{\n  \"file\": %s,\n  \"version\": %d,\n  \"count\": %d,\n  \"tracks\": [\n", jsonString(path).c_str(),
                int32_t(uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3]), count);
    for (size_t i = 0; i < songs.size(); ++i) printSong(songs[i], i + 1 == songs.size());
    std::printf("  ]\n}\n");
    // The records belong to this function: first what each one holds, then the record itself. The
    // vector keeps its size, which the messages below still use.
    for (Song* s : songs) {
        freeSongData(s);
        std::free(s);
    }
    if (result != 0) {
        std::fprintf(stderr, "brevolta-tool: %s is damaged: it ends inside a track record (%zu of %d tracks "
                             "read and printed)\n", path.c_str(), songs.size(), count);
        return 1;
    }
    // Must come before the comparison below, where a negative count converted to size_t would turn
    // into a huge number.
    if (count < 0) {
        std::fprintf(stderr, "brevolta-tool: %s is damaged: its header counts %d tracks\n", path.c_str(), count);
        return 1;
    }
    // A count above the number of tracks is only noted and the status stays 0, for example 12 in
    // the header with 10 tracks read.
    if (size_t(count) > songs.size())
        std::fprintf(stderr, "brevolta-tool: note: the header counts %d tracks, the file holds %zu\n", count,
                     songs.size());
    return 0;
}

}  // namespace

BV_TOOL_COMMAND(library, kUsage.synopsis, "the track library (brevolta.songs) as JSON", runLibrary);
