/*
 * Makes audio test data in memory and reads some of it back, so that tests need no stored sound
 * files. The generators return interleaved stereo 16-bit frames, which the WAV, AIFF and MP3
 * writers turn into bytes; the tag builders make separate ID3 blocks that concat can join to an
 * MP3 stream. Options can bend a container's layout or cut it short while its headers still state
 * the full sizes. The random generators start from a given seed, so a run can be repeated. Reading
 * back covers LAME decoding, MP3 frame offsets and plain WAV files with a 44-byte header.
 */
#include "audio_fixtures.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <lame/lame.h>
#include <random>
#include <stdexcept>

namespace bvtest {

// The limits are tested before the conversion because a 16-bit cast would wrap: 40000 would become
// -25536, a loud click instead of a flat peak. Values in range are rounded to the nearest integer,
// not cut towards zero.
static int16_t clamp16(double v)
{
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    return int16_t(std::lrint(v));
}

// Left is a sine and right a cosine of the same pitch, a quarter of a cycle apart, so swapped or
// merged channels can be told from correct ones. Half a second at 44100 gives 22050 frames, which
// is 44100 values in the vector.
Frames sineFrames(double seconds, double hz, int amplitude, int rate)
{
    size_t n = size_t(seconds * rate);
    Frames f(2 * n);
    for (size_t i = 0; i < n; ++i) {
        double ph = 2 * M_PI * hz * double(i) / rate;
        f[2 * i] = clamp16(amplitude * std::sin(ph));
        f[2 * i + 1] = clamp16(amplitude * std::cos(ph));
    }
    return f;
}

Frames clickFrames(double seconds, int intervalFrames, int amplitude, int rate)
{
    size_t n = size_t(seconds * rate);
    Frames f(2 * n, 0);
    // intervalFrames must be positive, since with 0 the start would not advance and the loop would
    // not end. The first click is at frame 0.
    for (size_t start = 0; start < n; start += size_t(intervalFrames)) {
        // A click is at most 64 frames long, and the second condition cuts the last one at the end
        // of the sound. It begins at full amplitude on the exact start frame, flips sign on each
        // frame and falls to about 37 percent after 12 frames, so its onset is sharp and its
        // position is known.
        for (size_t k = 0; k < 64 && start + k < n; ++k) {
            double v = amplitude * std::exp(-double(k) / 12.0) * ((k & 1) ? -1 : 1);
            f[2 * (start + k)] = f[2 * (start + k) + 1] = clamp16(v);
        }
    }
    return f;
}

Frames noiseFrames(double seconds, int amplitude, uint32_t seed, int rate)
{
    size_t n = size_t(seconds * rate);
    Frames f(2 * n);
    std::mt19937 g(seed);
    // The results are cast without clamping, so amplitude must lie between 0 and 32767. The
    // engine's sequence is fixed by the C++ standard but the distribution's is not, so exact
    // samples may differ between standard libraries.
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    for (auto& s : f) s = int16_t(d(g));
    return f;
}

// Mixes a kick on the beat, a chord that changes with each bar, a short noise burst after the half
// beat and a low noise floor. The result has both a clear tempo and sustained harmony.
Frames musicFrames(double seconds, double bpm, uint32_t seed)
{
    const int rate = 44100;
    size_t n = size_t(seconds * rate);
    Frames f(2 * n);
    std::mt19937 g(seed);
    std::normal_distribution<double> noise(0, 1);
    double beatFrames = 60.0 * rate / bpm;
    const double chords[4][3] = {{220, 277.2, 329.6}, {196, 246.9, 293.7}, {174.6, 220, 261.6}, {164.8, 207.7, 246.9}};
    for (size_t i = 0; i < n; ++i) {
        double t = double(i) / rate;
        double beatPos = std::fmod(double(i), beatFrames) / beatFrames;
        // A bar is four beats and the four chords repeat. At 120 BPM a beat is 22050 frames and a
        // bar 88200, so frame 200000 is in bar 2 and uses the third chord.
        int bar = int(double(i) / (beatFrames * 4)) % 4;
        // Falls from 1 at the beat to about 0.0025 just before the next, so the kick has died away
        // when it starts again.
        double env = std::exp(-beatPos * 6);
        double kick = 9000 * env * std::sin(2 * M_PI * 55 * t * (1 + env));
        double chord = 0;
        for (double hz : chords[bar]) chord += std::sin(2 * M_PI * hz * t);
        // The generator is drawn from only inside the burst. Changing the tempo or the window
        // therefore shifts the random numbers used afterwards, and the noise floor changes with
        // them.
        double hat = (beatPos > 0.5 && beatPos < 0.56) ? 2500 * noise(g) : 0;
        double l = kick + 2500 * chord + hat + 300 * noise(g);
        // The chord and the burst are weaker on the right, and the noise floor is drawn anew, so
        // the channels are related but not equal.
        double r = kick + 2500 * chord * 0.8 + hat * 0.7 + 300 * noise(g);
        f[2 * i] = clamp16(l);
        f[2 * i + 1] = clamp16(r);
    }
    return f;
}

// Gives the exact, possibly fractional, frame of beat k, counted from 0. Tests can compare
// detected beats with it because drumPatternFrames places its hits through the same function. At a
// steady 120 BPM with firstBeat 1000, beat 4 is at 1000 + 4 * 22050 = 89200.
double drumBeatFrame(double bpm, int32_t firstBeat, int k, const DrumOptions& o, double seconds)
{
    const double rate = 44100;
    if (o.endBpm <= 0) return firstBeat + k * 60.0 * rate / bpm;
    // Tempo linear in time: beats(t) = b0 t + (b1 - b0) t^2 / (2 T), in minutes; solved for t.
    double T = (seconds - firstBeat / rate) / 60.0, b0 = bpm, a = (o.endBpm - bpm) / (2 * T);
    // This is the root of a t^2 + b0 t = k that starts at t = 0 for k = 0. From 120 to 140 BPM
    // over one minute, a is 10, and beat 130 gives (-120 + sqrt(14400 + 5200)) / 20 = 1 minute, as
    // an average of 130 BPM should. Equal tempos make a zero, which would divide by zero, hence
    // the separate case. The sound must be longer than the lead-in before the first beat.
    double t = a == 0 ? k / b0 : (-b0 + std::sqrt(b0 * b0 + 4 * a * k)) / (2 * a);
    return firstBeat + t * 60.0 * rate;
}

// Adds kick, snare, hats and an optional pad into two tracks and converts them once at the end.
// Kick and hats mark the beats that drumBeatFrame computes.
Frames drumPatternFrames(double seconds, double bpm, int32_t firstBeat, const DrumOptions& o)
{
    const int rate = 44100;
    size_t n = size_t(seconds * rate);
    // Floating-point tracks let overlapping hits add up without clipping before the gain is
    // applied.
    std::vector<double> left(n, 0.0), right(n, 0.0);
    std::mt19937 g(o.seed);
    std::normal_distribution<double> noise(0, 1);
    // Adds one hit that starts at the frame position at, which may be fractional; here seconds is
    // the length of the hit, not of the whole sound. For a start at 22050.5 the first frame
    // written is 22051 with t = 0.5 / 44100, so the waveform keeps its place between samples. The
    // start must not be negative, because the index is unsigned.
    auto add = [&](double at, double seconds, auto&& sample) {
        size_t from = size_t(std::ceil(at));
        for (size_t i = from; i < n && double(i) < at + seconds * rate; ++i) {
            double t = (double(i) - at) / rate;
            double v = sample(t);
            left[i] += v;
            right[i] += 0.9 * v;
        }
    };
    for (int k = 0;; ++k) {
        // The next beat is computed as well, since the hat between two beats needs both positions
        // when the tempo changes.
        double beat = drumBeatFrame(bpm, firstBeat, k, o, seconds);
        if (beat >= double(n)) break;
        double next = drumBeatFrame(bpm, firstBeat, k + 1, o, seconds);
        // Kick: a sine falling from 110 to 45 Hz.
        add(beat, 0.25, [&](double t) {
            // The phase is the integral of the frequency 45 + 65 e^(-t/0.03), which is 110 Hz at
            // the start and about 69 Hz after 30 ms. Multiplying the changing frequency by t
            // instead would give a different sweep.
            double phase = 2 * M_PI * (45 * t + 65 * 0.03 * (1 - std::exp(-t / 0.03)));
            return 23000 * std::exp(-t / 0.05) * std::sin(phase);
        });
        // Odd k is the second and fourth beat of a bar, where the snare sounds: noise over a 190
        // Hz tone.
        if (k % 2 == 1)
            add(beat, 0.15, [&](double t) { return std::exp(-t / 0.04) * (7000 * noise(g) + 4000 * std::sin(2 * M_PI * 190 * t)); });
        // One hat falls on the beat and one halfway to the next. Hats and snare share the
        // generator, so switching the hats off also changes the noise in later snares.
        if (o.hatLevel > 0)
            for (double at : {beat, (beat + next) / 2}) {
                // Starts anew for each hit, so a hat does not depend on the last sample of the one
                // before.
                double prev = 0;
                add(at, 0.04, [&](double t) {
                    double x = noise(g), hp = x - prev;  // a crude high-pass
                    prev = x;
                    return o.hatLevel * 1600 * std::exp(-t / 0.012) * hp;
                });
            }
    }
    if (o.padLevel > 0)
        for (size_t i = 0; i < n; ++i) {
            double t = double(i) / rate;
            double pad = o.padLevel * 600 * (std::sin(2 * M_PI * 220 * t) + std::sin(2 * M_PI * 329.6 * t));
            left[i] += pad;
            right[i] += pad;
        }
    Frames f(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // The gain works on the finished mix and clamping comes last, so a high gain flattens the
        // peaks instead of wrapping them.
        f[2 * i] = clamp16(left[i] * o.gain);
        f[2 * i + 1] = clamp16(right[i] * o.gain);
    }
    return f;
}

// ---------------------------------------------------------------------------------------------

static void le16(std::vector<uint8_t>& b, uint32_t v)
{
    // Low byte first, as RIFF files need: 0x1234 is stored as 34 12. Bits above the lower 16 are
    // dropped.
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
static void le32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int s = 0; s < 32; s += 8) b.push_back(uint8_t(v >> s));
}
static void be16(std::vector<uint8_t>& b, uint32_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
static void be32(std::vector<uint8_t>& b, uint32_t v)
{
    // High byte first, as AIFF files and ID3v2.3 frame sizes need: 44100 becomes 00 00 AC 44.
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
// Appends the n characters of a chunk or frame ID. A loop, not vector::insert from the char
// pointer: GCC 12 reports that insert as a write past the vector's end, which it is not (a
// known false positive of its -Wstringop-overflow).
static void appendID(std::vector<uint8_t>& b, const char* id, size_t n)
{
    for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(id[i]));
}
// The text must have at least four characters, and its terminating zero is not written. Shorter
// IDs carry their space, as in "fmt ".
static void tag4(std::vector<uint8_t>& b, const char* t) { appendID(b, t, 4); }

// Sample bytes in the declared layout: 16-bit samples from `frames`; other depths and channel
// counts are synthesised from them.
static std::vector<uint8_t> sampleBytes(const Frames& frames, int channels, int bits, bool bigEndian)
{
    std::vector<uint8_t> out;
    size_t n = frameCount(frames);
    // Depths that are not whole bytes take the next full byte: 12 bits use 2 bytes, 24 bits use 3.
    int bytes = (bits + 7) / 8;
    for (size_t i = 0; i < n; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Even channels take the left sample and odd ones the right. Mono is therefore the
            // left channel alone, not a mix.
            int16_t s = frames[2 * i + (c & 1)];
            uint32_t v;
            // WAV stores 8-bit samples unsigned around 128: -32768 becomes 0, silence 128 and
            // 32767 becomes 255.
            if (bits == 8) v = uint8_t((s >> 8) + 128);
            else v = uint32_t(int32_t(s) << (8 * bytes - 16));
            for (int k = 0; k < bytes; ++k) {
                // The sample sits in the top bits with zeros below. At 24 bits 0x1234 becomes
                // 0x123400, written 12 34 00 high byte first or 00 34 12 low byte first.
                int shift = bigEndian ? 8 * (bytes - 1 - k) : 8 * k;
                out.push_back(uint8_t(v >> shift));
            }
        }
    }
    return out;
}

// The format and data chunks are built apart so that either can come first. Their contents stay
// the same, and only the order a reader meets them in changes.
std::vector<uint8_t> wavBytes(const Frames& frames, const WavOptions& o)
{
    std::vector<uint8_t> data = sampleBytes(frames, o.channels, o.bits, false);
    std::vector<uint8_t> fmt;
    tag4(fmt, "fmt ");
    le32(fmt, uint32_t(o.fmtSize));
    le16(fmt, uint32_t(o.formatTag));
    le16(fmt, uint32_t(o.channels));
    le32(fmt, uint32_t(o.rate));
    // Bytes for one frame over all channels: stereo at 24 bits gives 6, and at 44100 the byte rate
    // above it in the header is 264600.
    int blockAlign = o.channels * ((o.bits + 7) / 8);
    le32(fmt, uint32_t(o.rate * blockAlign));
    le16(fmt, uint32_t(blockAlign));
    le16(fmt, uint32_t(o.bits));
    // The fields fill 16 bytes, and a larger fmtSize is made up with zeros, two of them for 18. A
    // size below 16 would be declared, but the 16 bytes would still be written.
    for (int i = 16; i < o.fmtSize; ++i) fmt.push_back(0);
    // RIFF chunks start at even offsets. The pad byte is not counted in the chunk's size, so a
    // size of 17 takes 18 bytes.
    if (o.fmtSize & 1) fmt.push_back(0);

    std::vector<uint8_t> dataChunk;
    tag4(dataChunk, "data");
    le32(dataChunk, uint32_t(data.size()));
    dataChunk.insert(dataChunk.end(), data.begin(), data.end());
    if (data.size() & 1) dataChunk.push_back(0);

    std::vector<uint8_t> body;
    tag4(body, "WAVE");
    if (o.oddChunkBefore) {
        tag4(body, "junk");
        // The declared size is 3 but four bytes follow. A reader that forgets the pad byte looks
        // for the next chunk one byte too early.
        le32(body, 3);
        body.insert(body.end(), {'a', 'b', 'c', 0});
    }
    if (o.dataBeforeFmt) {
        body.insert(body.end(), dataChunk.begin(), dataChunk.end());
        body.insert(body.end(), fmt.begin(), fmt.end());
    } else {
        body.insert(body.end(), fmt.begin(), fmt.end());
        body.insert(body.end(), dataChunk.begin(), dataChunk.end());
    }
    std::vector<uint8_t> file;
    tag4(file, "RIFF");
    // The RIFF size counts everything after itself, including "WAVE", so it is the file's length
    // minus 8.
    le32(file, uint32_t(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    // Cutting comes last so that the sizes in the headers still describe the whole file, as in an
    // interrupted copy. A negative value or one past the end leaves the file whole.
    if (o.truncateTo >= 0 && size_t(o.truncateTo) < file.size()) file.resize(size_t(o.truncateTo));
    return file;
}

// Writes the 80-bit extended number in which AIFF stores its sample rate: two bytes of exponent
// and eight of mantissa, high byte first. 44100 becomes 40 0E AC 44 and six zero bytes.
void extendedFromDouble(double value, uint8_t out[10])
{
    std::memset(out, 0, 10);
    // Zero and negative values come out as ten zero bytes; the sign bit is not used.
    if (value <= 0) return;
    int exp;
    double mant = std::frexp(value, &exp);  // value = mant * 2^exp, 0.5 <= mant < 1
    // frexp gives a mantissa from 0.5 up to 1, while the format counts from 1 up to 2, so the
    // exponent is one lower before the bias of 16383 is added. For 44100 exp is 16, and e is
    // 16398, or 0x400E.
    int e = exp - 1 + 16383;
    // The format stores its leading 1 bit, unlike a double. As the mantissa is at least 0.5 that
    // bit lands at the top, and as it is below 1 the product fits 64 bits.
    uint64_t m = uint64_t(std::ldexp(mant, 64));
    out[0] = uint8_t(e >> 8);
    out[1] = uint8_t(e);
    for (int i = 0; i < 8; ++i) out[2 + i] = uint8_t(m >> (56 - 8 * i));
}

std::vector<uint8_t> aiffBytes(const Frames& frames, const AiffOptions& o)
{
    // The sowt type of AIFC holds its samples low byte first. The chunk sizes and header fields
    // stay high byte first.
    bool little = o.aifc && o.compression == "sowt";
    std::vector<uint8_t> data = sampleBytes(frames, o.channels, o.bits, !little);
    uint32_t frameTotal = uint32_t(frameCount(frames));

    std::vector<uint8_t> comm;
    be16(comm, uint32_t(o.channels));
    be32(comm, frameTotal);
    be16(comm, uint32_t(o.bits));
    uint8_t ext[10];
    extendedFromDouble(o.rate, ext);
    comm.insert(comm.end(), ext, ext + 10);
    if (o.aifc) {
        comm.insert(comm.end(), o.compression.begin(), o.compression.end());
        // The 18 bytes are the fields written so far: 2 + 4 + 2 + 10. The type must take exactly
        // four more, so a shorter one is filled with spaces and a longer one is cut.
        comm.resize(18 + 4, ' ');
        comm.push_back(0);  // empty compression name (pstring) plus pad
        comm.push_back(0);
    }
    std::vector<uint8_t> commChunk;
    tag4(commChunk, "COMM");
    // The override changes only the size that is declared; the chunk's bytes are written in full,
    // so the two can be made to disagree.
    be32(commChunk, uint32_t(o.commSizeOverride >= 0 ? o.commSizeOverride : int64_t(comm.size())));
    commChunk.insert(commChunk.end(), comm.begin(), comm.end());
    if (comm.size() & 1) commChunk.push_back(0);

    std::vector<uint8_t> ssnd;
    tag4(ssnd, "SSND");
    // The size covers the two 4-byte fields, the offset bytes and the samples. An offset of 4 with
    // 400 sample bytes gives 412.
    be32(ssnd, uint32_t(8 + o.ssndOffset + data.size()));
    be32(ssnd, o.ssndOffset);
    be32(ssnd, 0);
    // A reader that ignored the offset field would take these bytes for samples.
    for (uint32_t i = 0; i < o.ssndOffset; ++i) ssnd.push_back(0xEE);
    ssnd.insert(ssnd.end(), data.begin(), data.end());
    if ((8 + o.ssndOffset + data.size()) & 1) ssnd.push_back(0);

    std::vector<uint8_t> body;
    tag4(body, o.aifc ? "AIFC" : "AIFF");
    // Only the AIFC form carries a version chunk, so a plain AIFF begins straight with the chunks
    // below.
    if (o.aifc) {
        tag4(body, "FVER");
        be32(body, 4);
        be32(body, 0xA2805140u);
    }
    if (o.oddChunkBefore) {
        tag4(body, "ANNO");
        // Five characters and a pad byte that the size leaves out, which puts the next chunk back
        // on an even offset.
        be32(body, 5);
        body.insert(body.end(), {'h', 'e', 'l', 'l', 'o', 0});
    }
    if (o.ssndBeforeComm) {
        body.insert(body.end(), ssnd.begin(), ssnd.end());
        body.insert(body.end(), commChunk.begin(), commChunk.end());
    } else {
        body.insert(body.end(), commChunk.begin(), commChunk.end());
        body.insert(body.end(), ssnd.begin(), ssnd.end());
    }
    std::vector<uint8_t> file;
    tag4(file, "FORM");
    be32(file, uint32_t(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    if (o.truncateTo >= 0 && size_t(o.truncateTo) < file.size()) file.resize(size_t(o.truncateTo));
    return file;
}

// ---------------------------------------------------------------------------------------------

std::vector<uint8_t> encodeMp3(const Frames& frames, const Mp3Options& o)
{
    lame_t gf = lame_init();
    if (!gf) throw std::runtime_error("lame_init failed");
    lame_set_in_samplerate(gf, o.rate);
    // Equal input and output rates keep LAME from choosing a lower rate for itself at low bit
    // rates, so frame counts stay comparable with the input.
    lame_set_out_samplerate(gf, o.rate);
    lame_set_num_channels(gf, o.channels);
    lame_set_mode(gf, o.channels == 1 ? MONO : JOINT_STEREO);
    if (o.cbrKbps > 0) {
        lame_set_VBR(gf, vbr_off);
        lame_set_brate(gf, o.cbrKbps);
    } else {
        lame_set_VBR(gf, vbr_default);
        lame_set_VBR_quality(gf, float(o.vbrQuality));
    }
    lame_set_bWriteVbrTag(gf, o.infoTag ? 1 : 0);
    // Without this LAME could put ID3 tags into the stream by itself. The output must start with
    // an MPEG frame, because the Info frame is copied over its first bytes at the end.
    lame_set_write_id3tag_automatic(gf, 0);
    lame_set_quality(gf, 5);
    // LAME takes its settings into account here, so they have to be made before this call and
    // encoding can begin only after it.
    if (lame_init_params(gf) < 0) {
        lame_close(gf);
        throw std::runtime_error("lame_init_params failed");
    }
    std::vector<uint8_t> out;
    // LAME's worst case is 1.25 times the frames plus 7200 bytes. For 4096 frames that is 12320,
    // well within the 65536 here.
    std::vector<uint8_t> buf(1 << 16);
    const size_t chunk = 4096;
    size_t n = frameCount(frames);
    std::vector<short> mono;
    for (size_t at = 0; at < n; at += chunk) {
        // The last piece may be shorter: 10000 frames are encoded as 4096, 4096 and 1808.
        int m = int(std::min(chunk, n - at));
        int w;
        if (o.channels == 1) {
            mono.assign(size_t(m), 0);
            // Only the left sample of each frame is used, the same choice sampleBytes makes for
            // mono.
            for (int i = 0; i < m; ++i) mono[size_t(i)] = frames[2 * (at + size_t(i))];
            w = lame_encode_buffer(gf, mono.data(), nullptr, m, buf.data(), int(buf.size()));
        } else {
            w = lame_encode_buffer_interleaved(gf, const_cast<short*>(&frames[2 * at]), m, buf.data(), int(buf.size()));
        }
        if (w < 0) throw std::runtime_error("lame_encode_buffer failed");
        out.insert(out.end(), buf.begin(), buf.begin() + w);
    }
    // The encoder holds back samples between calls. Without the flush the end of the sound would
    // be missing.
    int w = lame_encode_flush(gf, buf.data(), int(buf.size()));
    if (w > 0) out.insert(out.end(), buf.begin(), buf.begin() + w);
    if (o.infoTag) {
        // The Info frame is written at the start of the stream once the totals are known.
        size_t tagSize = lame_get_lametag_frame(gf, buf.data(), buf.size());
        // LAME reserved a frame of this size at the start, so overwriting keeps the stream's
        // length and the offsets of later frames. The totals are complete only after the flush,
        // which is why this comes last.
        if (tagSize > 0 && tagSize <= out.size()) std::memcpy(out.data(), buf.data(), tagSize);
    }
    lame_close(gf);
    return out;
}

// Takes the decoder's messages and drops them, so that decoding damaged input does not fill the
// test output.
static void quiet(const char*, va_list) {}

Frames decodeMp3WithLame(const std::vector<uint8_t>& mp3)
{
    hip_t h = hip_decode_init();
    hip_set_errorf(h, quiet);
    hip_set_debugf(h, quiet);
    hip_set_msgf(h, quiet);
    Frames out;
    // One frame per call (hip_decode1): hip_decode would write every frame it finds into the
    // buffers, and a 4096-byte piece of low-rate VBR frames holds more than any fixed size.
    std::vector<short> l(1152), r(1152);
    auto take = [&](int got) {
        for (int i = 0; i < got; ++i) {
            out.push_back(l[size_t(i)]);
            out.push_back(r[size_t(i)]);
        }
    };
    unsigned char none = 0;
    for (size_t at = 0;;) {
        // at does not pass the end, so the subtraction cannot wrap. When the input is used up n
        // becomes 0 and one more round runs to collect what is left; empty input goes straight to
        // that round.
        size_t n = std::min<size_t>(4096, mp3.size() - at);
        int got = hip_decode1(h, const_cast<unsigned char*>(mp3.data() + at), n, l.data(), r.data());
        at += n;
        // A decoding error ends the work, and the frames decoded up to that point are returned.
        if (got < 0) break;
        // One call may take in data for several frames but returns one. The calls without input
        // that follow fetch the others before more bytes are fed.
        take(got);
        while ((got = hip_decode1(h, &none, 0, l.data(), r.data())) > 0) take(got);
        if (n == 0) break;  // the last call, with no input, has drained the decoder
    }
    hip_decode_exit(h);
    return out;
}

// Walks from frame header to frame header, using the bit rate in each to find the next. The length
// formula holds for MPEG-1 Layer III at 44100 Hz only. The walk stops at the first position that
// has no sync, so a tag at the end closes the list; start must point at a frame.
std::vector<size_t> mp3FrameOffsets(const std::vector<uint8_t>& b, size_t start)
{
    static const int kbpsTable[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    std::vector<size_t> out;
    size_t at = start;
    while (at + 4 <= b.size()) {
        // A header starts with eleven 1 bits: a full 0xFF and the top three bits of the next byte.
        if (b[at] != 0xFF || (b[at + 1] & 0xE0) != 0xE0) break;
        int kbps = kbpsTable[b[at + 2] >> 4];
        // Rate index 0 (free format) and 15 (invalid) are 0 in the table. Neither gives a length,
        // so the walk cannot go on.
        if (kbps == 0) break;
        // At 128 kbps the division gives 417, and a set padding bit makes it 418.
        size_t len = size_t(144000 * kbps / 44100) + ((b[at + 2] >> 1) & 1);
        // Only the four header bytes are known to be there, so a last frame whose body is cut
        // short is listed too.
        out.push_back(at);
        at += len;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

static void syncsafe(std::vector<uint8_t>& b, uint32_t v)
{
    // Seven bits go into each byte, which keeps the top bit clear so that a size cannot look like
    // an MPEG sync. 257 is written as 00 00 02 01, and the largest size is 2^28 - 1.
    b.push_back(uint8_t((v >> 21) & 0x7F));
    b.push_back(uint8_t((v >> 14) & 0x7F));
    b.push_back(uint8_t((v >> 7) & 0x7F));
    b.push_back(uint8_t(v & 0x7F));
}

std::vector<uint8_t> id3v22Tag(const Id3Text& t)
{
    std::vector<uint8_t> frames;
    auto add = [&](const char* id, const std::string& text) {
        appendID(frames, id, 3);
        // The one extra byte is the text encoding written before the text, so "Techno" has size 7.
        uint32_t size = uint32_t(text.size() + 1);
        // Version 2.2 frames have a three-letter ID, a three-byte size and no flags.
        frames.push_back(uint8_t(size >> 16));
        frames.push_back(uint8_t(size >> 8));
        frames.push_back(uint8_t(size));
        frames.push_back(0);
        frames.insert(frames.end(), text.begin(), text.end());
    };
    add("TCO", "Techno");
    add("TT2", t.title);
    add("TP1", t.artist);
    add("TAL", t.album);
    // Zero bytes after the last frame are padding. They belong to the tag and are counted in its
    // size.
    frames.resize(frames.size() + 32, 0);
    std::vector<uint8_t> tag = {'I', 'D', '3', 2, 0, 0};
    // The tag's size leaves out the ten bytes of the tag header itself.
    syncsafe(tag, uint32_t(frames.size()));
    tag.insert(tag.end(), frames.begin(), frames.end());
    return tag;
}

std::vector<uint8_t> id3v23Tag(const Id3Text& t, bool extendedHeader, bool utf16Title, size_t padding)
{
    std::vector<uint8_t> frames;
    auto add = [&](const char* id, const std::vector<uint8_t>& body) {
        appendID(frames, id, 4);
        // In version 2.3 frame sizes are plain numbers; only the size in the tag header uses seven
        // bits per byte. The two zero bytes that follow are the frame's flags.
        be32(frames, uint32_t(body.size()));
        frames.push_back(0);
        frames.push_back(0);
        frames.insert(frames.end(), body.begin(), body.end());
    };
    auto latin1 = [](const std::string& s) {
        // The leading 0 marks the text as Latin-1.
        std::vector<uint8_t> b{0};
        b.insert(b.end(), s.begin(), s.end());
        return b;
    };
    add("TCON", latin1("Techno"));
    if (utf16Title) {
        // Encoding 1 is UTF-16 with a byte order mark, and FF FE says low byte first. Each
        // character is widened by adding a zero byte, so A becomes 41 00; this fits ASCII titles,
        // not UTF-8 beyond it.
        std::vector<uint8_t> b{1, 0xFF, 0xFE};
        for (char c : t.title) {
            b.push_back(uint8_t(c));
            b.push_back(0);
        }
        add("TIT2", b);
    } else {
        add("TIT2", latin1(t.title));
    }
    add("TPE1", latin1(t.artist));
    add("TALB", latin1(t.album));
    std::vector<uint8_t> body;
    if (extendedHeader) {
        be32(body, 6);  // extended header size (without these 4 bytes)
        // Two bytes of flags and four of padding size, all zero, make up the 6 declared above.
        body.insert(body.end(), {0, 0, 0, 0, 0, 0});
    }
    body.insert(body.end(), frames.begin(), frames.end());
    body.resize(body.size() + padding, 0);
    // The flag 0x40 announces the extended header. It must agree with the body, or a reader would
    // take the extra bytes for a frame or the first frame for a header.
    std::vector<uint8_t> tag = {'I', 'D', '3', 3, 0, uint8_t(extendedHeader ? 0x40 : 0)};
    syncsafe(tag, uint32_t(body.size()));
    tag.insert(tag.end(), body.begin(), body.end());
    return tag;
}

// The tag is a fixed block of 128 bytes that belongs at the very end of an MP3 file. Year and
// comment stay zero.
std::vector<uint8_t> id3v1Tag(const Id3Text& t, uint8_t genre)
{
    std::vector<uint8_t> tag(128, 0);
    std::memcpy(tag.data(), "TAG", 3);
    // Each text field has 30 bytes. A longer text is cut so that it cannot run into the next
    // field, a shorter one is followed by zeros, and one of exactly 30 has no terminator.
    auto put = [&](size_t at, const std::string& s) { std::memcpy(tag.data() + at, s.data(), std::min<size_t>(30, s.size())); };
    put(3, t.title);
    put(33, t.artist);
    put(63, t.album);
    tag[127] = genre;
    return tag;
}

// ---------------------------------------------------------------------------------------------

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // A failed open also ends here, since it leaves the stream in a failed state; a missing folder
    // is thus reported instead of ignored.
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::vector<uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, the same as an empty file.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Accepts only the plain layout with a 16-byte format chunk, where the samples start at byte 44;
// other layouts give an empty result. Depth and channel count are not read, so the caller must
// know that the samples are 16-bit, and they come back in the file's own interleaving.
Frames readSimpleWav(const std::vector<uint8_t>& b)
{
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 36, "data", 4)) return {};
    // An odd last byte is left out by the division.
    size_t n = (b.size() - 44) / 2;
    Frames f(n);
    for (size_t i = 0; i < n; ++i) f[i] = int16_t(b[44 + 2 * i] | b[45 + 2 * i] << 8);
    return f;
}

}  // namespace bvtest
