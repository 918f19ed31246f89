// gen-samples FOLDER: writes the sample set a first start adds to the library -- six short
// tracks synthesised at known tempos (kick on every beat, hi-hats, a bass line and chords),
// encoded as 128 kbit/s MP3 with LAME, the overviews of tracks 1 ... 4 built by the offline
// processor exactly as an import builds them, and the sample library "brevolta.songs.samp"
// describing tracks 1 ... 4 (5 and 6 are the two files offered for import).
//
// Each track's first beat is measured on the audio as the program's own MP3 source delivers it
// (the synthesised kick pattern correlated with the decoded frames), so the beat grid lines up
// with what plays. Every file is written under a temporary name and renamed into place, the
// sample library last: its presence means the set is whole.

#include <lame/lame.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/processor.h"
#include "engine/records.h"
#include "engine/source.h"
#include "import/audioformats.h"
#include "library/song.h"
#include "library/songs.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "views/overview.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 44100;
constexpr int kBeats = 32;  // eight bars: 15 to 21 seconds a track, so the build stays quick
constexpr double kPi = 3.14159265358979323846;

struct SampleTrack {
    int id;
    const char* title;
    double bpm;
    int leadFrames;     // silence before the first beat
    int rootNote;       // MIDI note of the bass
    bool backbeat;      // a snare on beats 2 and 4
    uint32_t seed;
};

const SampleTrack kTracks[] = {
    {1, "Morning Pulse", 120.0, 0, 45, true, 11},
    {2, "Circuit Bloom", 124.0, 11025, 43, true, 23},
    {3, "Night Ferry", 128.0, 4410, 41, false, 37},
    {4, "Low Tide", 96.0, 0, 38, true, 41},
    {5, "Glass Steps", 126.0, 2205, 47, true, 53},
    {6, "Slow Orbit", 90.0, 8820, 40, false, 67},
};
const char* const kArtist = "Brevolta Sample Band";
const char* const kAlbum = "Brevolta Samples";

double noteHz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

struct Noise {
    uint32_t s;
    double next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return double(s) / 2147483648.0 - 1.0;
    }
};

// The drum pattern alone (kick on every beat): what the first beat is measured against.
void addKicks(std::vector<float>& mono, const SampleTrack& t, double spb)
{
    const int len = int(0.25 * kRate);
    for (int b = 0; b < kBeats; ++b) {
        int at = t.leadFrames + int(std::lround(b * spb));
        double phase = 0;
        for (int i = 0; i < len && at + i < int(mono.size()); ++i) {
            double x = double(i) / kRate;
            double hz = 45.0 + 110.0 * std::exp(-x / 0.03);
            phase += 2 * kPi * hz / kRate;
            mono[size_t(at + i)] += float(0.55 * std::sin(phase) * std::exp(-x / 0.12));
        }
    }
}

// The whole track, interleaved stereo 16-bit; `kicks` gets the kick pattern (mono).
std::vector<int16_t> synthesise(const SampleTrack& t, std::vector<float>& kicks)
{
    const double spb = 60.0 * kRate / t.bpm;
    const size_t frames = size_t(t.leadFrames + std::lround(kBeats * spb) + kRate / 2);
    std::vector<float> left(frames, 0.f), right(frames, 0.f);
    kicks.assign(frames, 0.f);
    addKicks(kicks, t, spb);
    Noise noise{t.seed * 2654435761u + 1};

    static const int kBassSteps[4][8] = {{0, 0, 12, 0, 7, 0, 12, 10}, {0, 7, 0, 12, 0, 7, 3, 5},
                                         {0, 0, 7, 7, 10, 10, 12, 7}, {0, 12, 0, 10, 0, 7, 0, 5}};
    static const int kChordRoots[4] = {0, 5, 3, 7};
    const int pattern = int(t.seed % 4);
    for (int b = 0; b < kBeats; ++b) {
        const double beatStart = t.leadFrames + b * spb;
        // Hi-hats on the off-beats, a little to the right.
        int hat = int(beatStart + spb / 2);
        for (int i = 0; i < int(0.04 * kRate) && hat + i < int(frames); ++i) {
            float v = float(0.10 * noise.next() * std::exp(-double(i) / (0.008 * kRate)));
            left[size_t(hat + i)] += 0.7f * v;
            right[size_t(hat + i)] += v;
        }
        if (t.backbeat && b % 2 == 1) {
            int sn = int(beatStart);
            for (int i = 0; i < int(0.18 * kRate) && sn + i < int(frames); ++i) {
                double x = double(i) / kRate;
                float v = float((0.16 * noise.next() + 0.10 * std::sin(2 * kPi * 190.0 * x)) * std::exp(-x / 0.05));
                left[size_t(sn + i)] += v;
                right[size_t(sn + i)] += v;
            }
        }
        // Bass in eighths.
        for (int e = 0; e < 2; ++e) {
            int step = (b * 2 + e) % 8;
            double hz = noteHz(t.rootNote + kBassSteps[pattern][step]);
            int at = int(beatStart + e * spb / 2);
            int len = int(spb / 2 * 0.9);
            for (int i = 0; i < len && at + i < int(frames); ++i) {
                double x = double(i) / kRate;
                double env = std::min(1.0, i / 80.0) * std::exp(-x / 0.25);
                float v = float(0.17 * env * (std::sin(2 * kPi * hz * x) + 0.3 * std::sin(4 * kPi * hz * x)));
                left[size_t(at + i)] += v;
                right[size_t(at + i)] += v;
            }
        }
    }
    // Chords, one a bar, slowly swelling.
    for (int bar = 0; bar < kBeats / 4; ++bar) {
        double root = t.rootNote + 24 + kChordRoots[(bar + int(t.seed)) % 4];
        double notes[3] = {noteHz(root), noteHz(root + 3 + (bar % 2)), noteHz(root + 7)};
        int at = int(t.leadFrames + bar * 4 * spb);
        int len = int(4 * spb);
        for (int i = 0; i < len && at + i < int(frames); ++i) {
            double x = double(i) / kRate;
            double env = std::min(1.0, x / 0.4) * std::min(1.0, (len - i) / (0.2 * kRate));
            double v = 0;
            for (int k = 0; k < 3; ++k) v += std::sin(2 * kPi * notes[k] * x + k);
            left[size_t(at + i)] += float(0.035 * env * v);
            right[size_t(at + i)] += float(0.035 * env * std::sin(2 * kPi * notes[0] * 1.003 * x) + 0.025 * env * v);
        }
    }
    for (size_t i = 0; i < frames; ++i) {
        left[i] += kicks[i];
        right[i] += kicks[i];
    }
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        pcm[2 * i] = int16_t(std::lrint(std::clamp(left[i], -1.f, 1.f) * 32000.f));
        pcm[2 * i + 1] = int16_t(std::lrint(std::clamp(right[i], -1.f, 1.f) * 32000.f));
    }
    return pcm;
}

bool encodeMp3(const std::vector<int16_t>& pcm, std::vector<uint8_t>& out)
{
    lame_t gf = lame_init();
    if (!gf) return false;
    lame_set_in_samplerate(gf, kRate);
    lame_set_out_samplerate(gf, kRate);
    lame_set_num_channels(gf, 2);
    lame_set_mode(gf, JOINT_STEREO);
    lame_set_VBR(gf, vbr_off);
    lame_set_brate(gf, 128);
    lame_set_quality(gf, 5);
    lame_set_bWriteVbrTag(gf, 1);
    lame_set_write_id3tag_automatic(gf, 0);
    if (lame_init_params(gf) < 0) {
        lame_close(gf);
        return false;
    }
    std::vector<uint8_t> buf(1 << 16);
    const size_t frames = pcm.size() / 2;
    for (size_t at = 0; at < frames; at += 4096) {
        int n = int(std::min<size_t>(4096, frames - at));
        int w = lame_encode_buffer_interleaved(gf, const_cast<short*>(&pcm[2 * at]), n, buf.data(), int(buf.size()));
        if (w < 0) {
            lame_close(gf);
            return false;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + w);
    }
    int w = lame_encode_flush(gf, buf.data(), int(buf.size()));
    if (w > 0) out.insert(out.end(), buf.begin(), buf.begin() + w);
    // The Info frame at the start, now that the totals are known.
    size_t tag = lame_get_lametag_frame(gf, buf.data(), buf.size());
    if (tag > 0 && tag <= out.size()) std::memcpy(out.data(), buf.data(), tag);
    lame_close(gf);
    return true;
}

bool writeReplacing(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    int err = replaceFileAtomically(path.string(), bytes, kTypeUnknown, kCreatorBrevolta);
    if (err) std::fprintf(stderr, "gen-samples: cannot write %s: %s\n", path.c_str(), std::strerror(err));
    return err == 0;
}

// Decodes the track through the offline processor (building its overview when asked) and
// returns the decoded left channel.
bool processTrack(Song& song, bool overview, std::vector<float>& decodedLeft)
{
    auto* p = new SongProcessor;
    p->makeOverview = overview ? 1 : 0;
    p->capacity = 2048;
    if (initProcessor(p, &song) != 0) {
        delete p;
        return false;
    }
    int status = 0;
    while (status == 0) {
        int32_t n = 2048;
        status = loopProcessSong(p, &n);
        for (int32_t i = 0; i < n; ++i) decodedLeft.push_back(float(p->sampleBuf[2 * i]) / 32768.f);
    }
    finishProcessor(p, 0);
    delete p;
    return true;
}

// The lag (0 ... 4000 frames) at which the decoded audio best matches the kick pattern: a coarse
// search every 4 frames over the first three seconds, then every frame around the best.
int decoderLag(const std::vector<float>& kicks, const std::vector<float>& decoded)
{
    const size_t span = std::min<size_t>(kicks.size(), 3 * kRate);
    auto score = [&](int lag) {
        double sum = 0;
        for (size_t i = 0; i < span && i + size_t(lag) < decoded.size(); i += 2) sum += double(kicks[i]) * decoded[i + size_t(lag)];
        return sum;
    };
    int best = 0;
    double bestScore = -1e300;
    auto consider = [&](int lag) {
        double s = score(lag);
        if (s > bestScore) {
            bestScore = s;
            best = lag;
        }
    };
    for (int lag = 0; lag <= 4000; lag += 4) consider(lag);
    for (int lag = std::max(0, best - 4), end = best + 4; lag <= end; ++lag) consider(lag);
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: gen-samples FOLDER\n");
        return 2;
    }
    fs::path folder = argv[1];
    std::error_code ec;
    fs::create_directories(folder, ec);
    folder = fs::canonical(folder, ec);
    if (ec) {
        std::fprintf(stderr, "gen-samples: cannot make %s\n", argv[1]);
        return 1;
    }
    // Locations are recorded in tables under the home folder: a private one, so that a build
    // never writes into the builder's own.
    char home[] = "/tmp/gen-samples-XXXXXX";
    if (!mkdtemp(home)) return 1;
    setenv("HOME", home, 1);
    reloadLocationTables();
    initMP3Code();

    int rc = 0;
    std::vector<Song*> library;
    for (const SampleTrack& t : kTracks) {
        std::vector<float> kicks;
        std::vector<int16_t> pcm = synthesise(t, kicks);
        std::vector<uint8_t> mp3;
        fs::path mp3Path = folder / (std::to_string(t.id) + ".mp3");
        if (!encodeMp3(pcm, mp3) || !writeReplacing(mp3Path, mp3)) {
            rc = 1;
            break;
        }
        if (t.id > 4) continue;  // offered for import, not in the sample library

        Song* s = static_cast<Song*>(std::calloc(1, sizeof(Song)));
        std::string why;
        if (examineAudioFile(mp3Path.string(), s, true, &why) != 0 || specFromPath(mp3Path.string(), s->fileSpec) != 0) {
            std::fprintf(stderr, "gen-samples: %s is not accepted (%s)\n", mp3Path.c_str(), why.c_str());
            rc = 1;
            break;
        }
        s->trackID = t.id;
        s->bpm = float(t.bpm);
        std::vector<float> decoded;
        if (!processTrack(*s, true, decoded)) {
            std::fprintf(stderr, "gen-samples: cannot decode %s\n", mp3Path.c_str());
            rc = 1;
            break;
        }
        s->firstBeatSamp = t.leadFrames + decoderLag(kicks, decoded);
        s->durationSecs = s->totalSamples / kRate;
        s->bpmCoverage = s->durationSecs > 0 ? float(5.0 * kBeats / s->durationSecs) : 0.f;
        s->title = strdup(t.title);
        s->artist = strdup(kArtist);
        s->album = strdup(kAlbum);
        s->trackNum = uint8_t(t.id);
        ByteWriter ovw;
        writeOverview(ovw, s);
        if (!writeReplacing(folder / (std::to_string(t.id) + ".ovw"), ovw.data())) {
            rc = 1;
            break;
        }
        // Only the name of the location counts in the sample library: the folder is filled in
        // when it is loaded.
        s->fileSpec = FileSpec{};
        s->fileSpec.setNameField(std::to_string(t.id) + ".mp3");
        std::printf("gen-samples: %d.mp3 \"%s\" %.1f BPM, %d frames, first beat at %d, overview %d points\n", t.id, t.title,
                    t.bpm, s->totalSamples, s->firstBeatSamp, s->ovwLen);
        library.push_back(s);
    }
    if (rc == 0) {
        for (size_t i = 0; i + 1 < library.size(); ++i) library[i]->next = library[i + 1];
        if (!writeReplacing(folder / kSampleLibraryFileName, encodeLibrary(library.empty() ? nullptr : library.front()))) rc = 1;
    }
    for (Song* s : library) {
        freeSongData(s);
        std::free(s);
    }
    fs::remove_all(home, ec);
    return rc;
}
