// MP3 encoding of imported tracks with LAME.

#include "import/mp3encode.h"

#include <lame/lame.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "import/importqueue.h"
#include "engine/processor.h"
#include "engine/source.h"
#include "platform/files.h"
#include "views/overview.h"

namespace {

constexpr int kEncodeFrames = 1152;      // one MP3 frame of input per batch
// Frames LAME's decoder puts out before the first frame it was given to encode (beyond the
// encoder's own delay, which the encoder reports).
constexpr int kDecoderDelay = 529;
constexpr int kEncodeOutBytes = 16384;   // LAME's worst case for 1152 frames is 1.25 x 1152 + 7200

struct LameFree {
    void operator()(lame_global_flags* gf) const { lame_close(gf); }
};

bool hasCuts(const Song* s) { return s->delStartBytes != 0 || s->delEndSamples != 0; }

}  // namespace

int mp3EncodeSong(Song* song, ImportItem* presetItem, int kbps, int mode, const std::string& outPath,
                  const Mp3TagTexts& tag, const std::function<int(int32_t)>& progress)
{
    // 1. The encoder: the track's length, 2 channels at 44100 frames/s, a constant kbps, the
    // mode switch (joint or plain stereo); everything else LAME's defaults. The ID3v1 tag is
    // written by hand at the end, so LAME is told not to add one by itself.
    std::unique_ptr<lame_global_flags, LameFree> gf(lame_init());
    if (!gf) return kEncodeFailed;
    lame_set_num_samples(gf.get(), song->totalSamples > 0 ? uint32_t(song->totalSamples) : 0);
    lame_set_num_channels(gf.get(), 2);
    lame_set_in_samplerate(gf.get(), 44100);
    lame_set_out_samplerate(gf.get(), 44100);
    lame_set_brate(gf.get(), kbps);
    lame_set_VBR(gf.get(), vbr_off);
    lame_set_mode(gf.get(), mode ? JOINT_STEREO : STEREO);
    lame_set_write_id3tag_automatic(gf.get(), 0);
    id3tag_init(gf.get());
    id3tag_v1_only(gf.get());
    std::string title = tag.title.substr(0, 30), artist = tag.artist.substr(0, 30), album = tag.album.substr(0, 30);
    id3tag_set_title(gf.get(), title.c_str());
    id3tag_set_artist(gf.get(), artist.c_str());
    id3tag_set_album(gf.get(), album.c_str());
    if (tag.trackNum > 0 && tag.trackNum <= 255) id3tag_set_track(gf.get(), std::to_string(tag.trackNum).c_str());

    // 2. The output, out of sight until it is complete.
    StagedFile out;
    if (out.open(outPath) != 0) return kEncodeCannotOpen;
    if (lame_init_params(gf.get()) < 0) return kEncodeFailed;

    // 3. The offline processor over the track (rebuilding the overview when cuts will be
    // encoded into the file).
    auto proc = std::make_unique<SongProcessor>();
    proc->presetImportItem = presetItem;
    proc->capacity = kEncodeFrames;
    proc->makeOverview = hasCuts(song) ? 1 : 0;
    if (initProcessor(proc.get(), song) != 0) return kEncodeFailed;

    // 4. Block by block. Played back, the file's audio comes later than its source's: the
    // source plays LAME's Info frame as one silent frame, and the encoder and its decoder add
    // their delays. A few silent frames more put the source's first frame on an MP3 frame
    // boundary, and the file's start is cut there (step 6), so that frame n of the track is
    // frame n of its source: the beat grid and the overview found on the source stay true.
    std::vector<short> left(kEncodeFrames), right(kEncodeFrames);
    std::vector<unsigned char> mp3(kEncodeOutBytes);
    int result = kEncodeOK;
    int32_t total = 0;
    const int delay = kPcmFrames + lame_get_encoder_delay(gf.get()) + kDecoderDelay;
    const int cutFrames = (delay + kPcmFrames - 1) / kPcmFrames;
    if (int pad = cutFrames * kPcmFrames - delay; pad > 0) {
        int bytes = lame_encode_buffer(gf.get(), left.data(), right.data(), pad, mp3.data(), int(mp3.size()));
        if (bytes < 0) result = kEncodeFailed;
        else if (out.write(mp3.data(), size_t(bytes)) != 0) result = kEncodeWriteFailed;
    }
    while (result == kEncodeOK && !proc->endStatus) {
        int32_t n = kEncodeFrames;
        loopProcessSong(proc.get(), &n);
        if (n > 0) {
            const int16_t* frames = proc->sampleBuf;
            for (int32_t i = 0; i < n; ++i) {
                left[size_t(i)] = frames[2 * i];
                right[size_t(i)] = frames[2 * i + 1];
            }
            int bytes = lame_encode_buffer(gf.get(), left.data(), right.data(), n, mp3.data(), int(mp3.size()));
            if (bytes < 0) {
                result = kEncodeFailed;
                break;
            }
            if (out.write(mp3.data(), size_t(bytes)) != 0) {
                result = kEncodeWriteFailed;
                break;
            }
            total += n;
        }
        if (progress && progress(total) != 0) {
            result = kEncodeCancelled;
            break;
        }
    }

    // 5. The processor's end (a rebuilt overview goes to the track), the encoder's last bytes,
    // LAME's Info frame over the first frame it kept free, the tag.
    finishProcessor(proc.get(), result != kEncodeOK);
    if (result == kEncodeOK) {
        int bytes = lame_encode_flush(gf.get(), mp3.data(), int(mp3.size()));
        if (bytes < 0)
            result = kEncodeFailed;
        else if (out.write(mp3.data(), size_t(bytes)) != 0)
            result = kEncodeWriteFailed;
    }
    if (result == kEncodeOK) {
        unsigned char frame[2880];
        size_t n = lame_get_lametag_frame(gf.get(), frame, sizeof frame);
        if (n > 0 && n <= sizeof frame && ::pwrite(out.fd(), frame, n, 0) != ssize_t(n)) result = kEncodeWriteFailed;
        unsigned char id3[128];
        if (result == kEncodeOK) {
            n = lame_get_id3v1_tag(gf.get(), id3, sizeof id3);
            if (n != sizeof id3 || out.write(id3, n) != 0) result = kEncodeWriteFailed;
        }
    }
    // 6. The file under its name (nothing of it stays after a failure), the song describing it,
    // its start cut where the source's first frame is (the first cutFrames frames' headers are
    // walked: the padding bits decide where each frame starts).
    struct stat st{};
    if (result == kEncodeOK && ::fstat(out.fd(), &st) != 0) result = kEncodeWriteFailed;
    int64_t cutBytes = 0;
    for (int f = 0; result == kEncodeOK && f < cutFrames; ++f) {
        uint8_t h[4];
        int length = 0;
        if (::pread(out.fd(), h, 4, off_t(cutBytes)) == 4) length = headerFrameLength(bigEndianWord(h));
        if (length <= 0) result = kEncodeFailed;
        cutBytes += length;
    }
    if (result == kEncodeOK && out.commit(kTypeUnknown, kCreatorBrevolta) != 0) result = kEncodeWriteFailed;
    if (result != kEncodeOK) {
        out.abandon();
        return result;
    }
    // An overview rebuilt during the pass was planned for the whole source; the file now holds
    // only what was between the cuts.
    if (proc->makeOverview && song->ovwData) song->ovwLen = std::min(song->ovwLen, overviewPointCount(total, song->bpm));
    song->audioStart = 0;
    song->bitrateKbps = int16_t(kbps);
    song->format = kFormatMP3;
    song->fileSize = int32_t(st.st_size);
    song->totalSamples = total + cutFrames * kPcmFrames;
    song->delStartBytes = int32_t(cutBytes);
    song->delStartFrame = cutFrames + 1;
    song->delEndSamples = 0;
    return kEncodeOK;
}

Mp3TagTexts importTagTexts(const ImportItem* item)
{
    auto pick = [](const char* own, const char* fallback) {
        return std::string(own && *own ? own : fallback ? fallback : "");
    };
    Mp3TagTexts t;
    t.title = pick(item->song.title, item->defTitle);
    t.artist = pick(item->song.artist, item->defArtist);
    t.album = pick(item->song.album, item->defAlbum);
    t.trackNum = item->song.trackNum;
    return t;
}

int mp3EncodeImportItem(ImportItem* item, int kbps, int mode, ImportEncodeProgress progress)
{
    std::string path;
    if (specToPath(item->song.fileSpec, path) != 0) return kEncodeCannotOpen;
    return mp3EncodeSong(&item->song, item, kbps, mode, path, importTagTexts(item),
                         [&](int32_t frames) { return progress ? progress(item, frames) : 0; });
}
