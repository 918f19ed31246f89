#pragma once
// Synthesised audio fixtures for tests and benchmarks: signals, WAV / AIFF / AIFF-C containers
// (with the broken variants the readers must reject), MP3 encoded with LAME at test time, ID3
// tags, and LAME's own decoding of a whole MP3 stream as the reference.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bvtest {

// Interleaved stereo 16-bit frames (L, R, L, R ...).
using Frames = std::vector<int16_t>;

inline size_t frameCount(const Frames& f) { return f.size() / 2; }

// A sine of `hz` on both channels (the right one a quarter period later) at `amplitude`.
Frames sineFrames(double seconds, double hz = 440.0, int amplitude = 12000, int rate = 44100);
// A click every `intervalFrames` (a 64-frame decaying burst), silence between.
Frames clickFrames(double seconds, int intervalFrames = 22050, int amplitude = 20000, int rate = 44100);
// Deterministic white noise.
Frames noiseFrames(double seconds, int amplitude = 8000, uint32_t seed = 1, int rate = 44100);
// Music-like material (chords with a beat and some noise): keeps LAME's VBR mode busy, so
// frames of many bit rates appear.
Frames musicFrames(double seconds, double bpm = 120.0, uint32_t seed = 7);

// A drum pattern: kick on every beat, snare on beats 2 and 4, optionally a closed hat on every
// eighth and a sustained pad, starting with the first kick at frame firstBeat (silence before).
// With endBpm the tempo moves linearly from bpm to endBpm over the track. gain scales
// everything (above about 1.4 the kicks clip, the negative side at -32768).
struct DrumOptions {
    double endBpm = 0;      // 0: steady
    double gain = 1.0;
    double hatLevel = 0;    // 1: hats a tenth of the kick's level
    double padLevel = 0;    // 1: a two-note pad a twentieth of the kick's level
    uint32_t seed = 3;
};
Frames drumPatternFrames(double seconds, double bpm, int32_t firstBeat, const DrumOptions& o = {});
// The frame of beat k of such a pattern (the ramp integrated).
double drumBeatFrame(double bpm, int32_t firstBeat, int k, const DrumOptions& o, double seconds);

// ---------------------------------------------------------------------------------------------
// WAV

struct WavOptions {
    int channels = 2;
    int rate = 44100;
    int bits = 16;
    int formatTag = 1;
    int fmtSize = 16;              // 18 adds a cbSize word
    bool dataBeforeFmt = false;
    bool oddChunkBefore = false;   // a 3-byte "junk" chunk (with its pad byte) before "fmt "
    int64_t truncateTo = -1;       // cut the file to this many bytes
};
// The file image. Samples are taken from `frames` as 16-bit; for other bit depths or channel
// counts the bytes are synthesised to the declared layout.
std::vector<uint8_t> wavBytes(const Frames& frames, const WavOptions& o = {});

// ---------------------------------------------------------------------------------------------
// AIFF and AIFF-C

struct AiffOptions {
    bool aifc = false;
    std::string compression = "NONE";  // AIFF-C only: "NONE" big-endian, "sowt" little-endian
    int channels = 2;
    int rate = 44100;
    int bits = 16;
    uint32_t ssndOffset = 0;           // the SSND offset field (bytes skipped before the samples)
    bool oddChunkBefore = false;       // a 5-byte "ANNO" chunk with its pad byte before COMM
    bool ssndBeforeComm = false;
    int64_t commSizeOverride = -1;     // COMM chunk size written (the body stays as built)
    int64_t truncateTo = -1;
};
std::vector<uint8_t> aiffBytes(const Frames& frames, const AiffOptions& o = {});

// 80-bit extended float of a sample rate, as AIFF stores it.
void extendedFromDouble(double value, uint8_t out[10]);

// ---------------------------------------------------------------------------------------------
// MP3 (LAME)

struct Mp3Options {
    int cbrKbps = 128;  // 0 = VBR
    int vbrQuality = 2; // 0 best ... 9 (VBR only)
    bool infoTag = true;  // LAME's Xing / Info frame at the start
    int rate = 44100;
    int channels = 2;
};
std::vector<uint8_t> encodeMp3(const Frames& frames, const Mp3Options& o = {});

// LAME's own decoder over a whole stream (hip_decode, fed in 4096-byte pieces): the reference.
Frames decodeMp3WithLame(const std::vector<uint8_t>& mp3);

// Offsets of the frame headers of an MP3 stream found by walking frame lengths from `start`
// (MPEG-1 layer III, 44.1 kHz).
std::vector<size_t> mp3FrameOffsets(const std::vector<uint8_t>& bytes, size_t start = 0);

// ---------------------------------------------------------------------------------------------
// ID3

struct Id3Text {
    std::string title, artist, album;
};
// ID3v2.2 (3-character frames) and ID3v2.3 (4-character frames, optional extended header) tags
// with Latin-1 text frames; `utf16Title` writes the title frame with encoding 1.
std::vector<uint8_t> id3v22Tag(const Id3Text& t);
std::vector<uint8_t> id3v23Tag(const Id3Text& t, bool extendedHeader = false, bool utf16Title = false,
                               size_t padding = 64);
// The 128-byte ID3v1 tag (fields cut at 30 bytes, zero-padded).
std::vector<uint8_t> id3v1Tag(const Id3Text& t, uint8_t genre = 12);

// ---------------------------------------------------------------------------------------------
// Files

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readFile(const std::filesystem::path& path);
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts);

// Parses a canonical 44-byte-header WAV (as the tools write) into frames; empty on failure.
Frames readSimpleWav(const std::vector<uint8_t>& bytes);

}  // namespace bvtest
