// brevolta-tool overview FILE --bpm X [--write ID [--dir FOLDER]]: builds a track's overview
// through the offline processor (as the importer does) and prints ovwLen, ovwInfo and the point
// bytes as JSON, or writes them as "ID.ovw" (the overview file format) into FOLDER (default ".").

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "engine/processor.h"
#include "engine/records.h"
#include "engine/resampler.h"
#include "engine/source.h"
#include "import/audioformats.h"
#include "library/song.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "views/overview.h"

namespace {

using namespace bvtool;

// Turns the command line into a file, a tempo and an optional track number, fills a Song from the
// audio file, then steps a SongProcessor block by block until its status is no longer zero. The
// processor works on that same Song, so the overview is read from the Song after the processor has
// been finished and deleted. The result goes either into an overview file or to stdout as JSON
// points. The point data and the VBR map are freed last, after both outputs have used the Song.
constexpr Usage kUsage{"overview", "overview FILE --bpm X [--write ID [--dir FOLDER]]"};

int runOverview(const std::vector<std::string>& args)
{
    std::string file, dir = ".";
    // An id of -1 stands for "no --write", since 0 is an accepted track number.
    double bpm = 0, id = -1;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--bpm" || a == "--write") {
            if (!optionNumber(args, i, a == "--bpm" ? bpm : id)) return kUsage.error("bad value for " + a);
        } else if (a == "--dir") {
            if (!optionText(args, i, dir)) return kUsage.error("--dir needs a folder");
        } else if (isOption(a)) {
            return kUsage.error("unknown option " + a);
        } else if (file.empty()) {
            file = a;
        } else {
            return kUsage.error("more than one file");
        }
    }
    if (file.empty()) return kUsage.error("no file");
    // The negated range also refuses NaN, for which both comparisons are false.
    if (!(bpm >= 1.0 && bpm <= 1000.0)) return kUsage.error("--bpm X (1 ... 1000) is needed");
    // The range is tested before the cast, because converting a double outside int64_t's range is
    // undefined. The round trip then refuses fractions: 12.5 becomes 12 and no longer compares
    // equal.
    if (id != -1 && !(id >= 0 && id <= 2147483647.0 && id == double(int64_t(id))))
        return kUsage.error("--write needs a track number");

    Song song{};
    std::string why;
    if (examineAudioFile(file, &song, true, &why) != 0) {
        std::fprintf(stderr, "brevolta-tool overview: %s is not accepted (%s)\n", file.c_str(), why.c_str());
        return 1;
    }
    song.bpm = float(bpm);
    song.trackID = id >= 0 ? int32_t(id) : 0;
    if (specFromPath(file, song.fileSpec) != 0) {
        std::fprintf(stderr, "brevolta-tool overview: cannot record the location of %s\n", file.c_str());
        return 1;
    }
    initMP3Code();

    SongProcessor* p = new SongProcessor;
    p->makeOverview = 1;
    p->capacity = 2048;
    if (initProcessor(p, &song) != 0) {
        std::fprintf(stderr, "brevolta-tool overview: cannot read %s\n", file.c_str());
        delete p;
        return 1;
    }
    int status = 0;
    int64_t frames = 0;
    while (status == 0) {
        // n is passed by address and its value afterwards is added to frames, so it is set anew
        // for each block. The block that ends the loop is counted too.
        int32_t n = 2048;
        status = loopProcessSong(p, &n);
        frames += n;
    }
    finishProcessor(p, 0);
    delete p;

    int rc = 0;
    if (id >= 0) {
        // The name comes from the whole number in trackID: --write 42 --dir out gives
        // "out/42.ovw".
        std::string path = dir + "/" + std::to_string(song.trackID) + ".ovw";
        ByteWriter w;
        writeOverview(w, &song);
        int err = replaceFileAtomically(path, w.data(), kTypeUnknown, kCreatorBrevolta);
        if (err != 0) {
            std::fprintf(stderr, "brevolta-tool overview: cannot write %s (%s)\n", path.c_str(), std::strerror(err));
            rc = 1;
        } else {
            std::printf("{\"file\": %s, \"ovwLen\": %d, \"ovwInfo\": %d, \"ovwBPM\": %g, \"written\": %s}\n",
                        jsonString(file).c_str(), song.ovwLen, song.ovwInfo, double(song.ovwBPM),
                        jsonString(path).c_str());
        }
    } else {
        std::printf("{\n  \"file\": %s,\n  \"ovwLen\": %d,\n  \"ovwInfo\": %d,\n  \"ovwBPM\": %g,\n",
                    jsonString(file).c_str(), song.ovwLen, song.ovwInfo, double(song.ovwBPM));
        std::printf("  \"framesProcessed\": %lld,\n  \"endStatus\": %d,\n  \"points\": [", (long long)frames, status);
        // The comma goes before each point except the first, so the array has no trailing one. A
        // line break comes at k = 0, 20, 40 and so on, which puts 20 points on a line.
        for (int32_t k = 0; k < song.ovwLen; ++k) std::printf("%s%s%d", k ? "," : "", k % 20 ? "" : "\n    ", song.ovwData[k]);
        std::printf("\n  ]\n}\n");
    }
    std::free(song.ovwData);
    freeVBRMap(&song);
    return rc;
}

}  // namespace

BV_TOOL_COMMAND(overview, kUsage.synopsis,
                "the track's overview built by the offline processor, as JSON (or ID.ovw)", runOverview);
