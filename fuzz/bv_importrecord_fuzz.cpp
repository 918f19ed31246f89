// The import queue's record reader (readImp) on arbitrary bytes: it never reads past the end,
// and a record it accepts is written back (writeImp) into bytes that read back to the same
// record. Each input is tried twice: as a whole record, and as edits to a valid record with a
// name, a track, beats, peaks, an overview and a VBR map (so that runs reach the parts behind
// the 70-byte locations without a seed corpus): the first two bytes give the length the record
// is cut to, then every three bytes overwrite one byte (fuzz_edits.h).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_edits.h"

#include "app/utils.h"
#include "engine/source.h"
#include "import/importqueue.h"
#include "library/songs.h"
#include "platform/bytes.h"

namespace {

ImportItem* newItem() { return static_cast<ImportItem*>(std::calloc(1, sizeof(ImportItem))); }

void readBack(const std::vector<uint8_t>& bytes)
{
    ByteReader r(bytes);
    ImportItem* item = newItem();
    int32_t parent = 0;
    if (readImp(r, item, &parent)) {
        ByteWriter once;
        writeImp(once, item, parent);
        ByteReader r2(once.data());
        ImportItem* again = newItem();
        int32_t parent2 = 0;
        if (!readImp(r2, again, &parent2) || !r2.atEnd() || parent2 != parent) std::abort();
        ByteWriter twice;
        writeImp(twice, again, parent2);
        if (twice.data() != once.data()) std::abort();
        freeImportItem(again);
    }
    freeImportItem(item);
}

std::vector<uint8_t> validRecord()
{
    ImportItem item{};
    item.srcSpec.vRefNum = 2;
    item.srcSpec.parID = 40;
    item.srcSpec.setNameField("Track.mp3");
    item.srcNodeID = 1234;
    item.displayName = copyString("Recording 1");
    item.isAlbum = 0;
    item.peaksFound = 1;
    item.prepared = 1;
    item.accuracy = 88;
    item.song.title = copyString("Night Drive");
    item.song.artist = copyString("Lumen");
    item.song.album = copyString("Tides");
    item.song.format = kFormatMP3;
    item.song.bpm = 126.0f;
    item.song.totalSamples = 441000;
    int32_t beats[3] = {100, 221100, 442100};
    int32_t peaks[4] = {100, 21100, 42100, 63100};
    uint8_t points[6] = {1, 20, 200, 255, 3, 9};
    VbrMapEntry map[3] = {{128, 0, 0}, {192, 0, 418}, {0, 0, 0}};
    item.song.beatSamps = beats;
    item.song.beatCount = 3;
    item.peaks = peaks;
    item.peakCount = 4;
    item.song.ovwData = points;
    item.song.ovwLen = 6;
    item.song.ovwInfo = 255;
    item.song.vbrMap = map;
    item.song.vbrFrameCount = 2;
    ByteWriter w;
    writeImp(w, &item, 3);
    std::free(item.displayName);
    std::free(item.song.title);
    std::free(item.song.artist);
    std::free(item.song.album);
    return std::move(w.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<uint8_t> base = validRecord();
    readBack(std::vector<uint8_t>(data, data + size));

    std::vector<uint8_t> edited;
    if (editedImage(base, data, size, edited)) readBack(edited);
    return 0;
}
