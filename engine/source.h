#pragma once
// The sample source: turns a track's audio file into 16-bit stereo frames at 44100 Hz for one
// deck. WAVE, AIFF and raw files are read directly; MP3 files are decoded frame by frame with
// LAME's decoder (hip_decode*), one decoder state per deck, every decoder call under
// decoderLock. Also: MP3 frame headers, the VBR map (byte offset and bit rate of every frame)
// and its "%d.vmp" file, ID3 tags.
//
// Threads: a deck's source is driven by one thread at a time (the engine thread while it plays,
// a cooperative thread for an offline processor). Diagnostics go to standard error.

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/file_location.h"

struct Deck;
struct Song;
class ByteWriter;
class ByteReader;

// ---------------------------------------------------------------------------------------------
// Start-up

// Initialises the decoder library's tables (through a throw-away decoder state) and
// decoderLock. Call once before any deck plays.
void initMP3Code();
// Around every call into the MP3 decoder.
extern std::mutex decoderLock;

// ---------------------------------------------------------------------------------------------
// Deck source

// Delivers up to *count frames into buffer (stereo int16, host order; for MP3 the buffer may be
// null: the frames are decoded and skipped). *count becomes the frames delivered (0 when the
// source stood at its end). A read never runs past the playable end. 0 when all came, -1
// otherwise with endStatus saying why the source has ended where it did: 5 the playable end,
// 6 the end of the file (its last frame has been delivered), 1 damaged data. Nothing is set
// before the frames in front of the end are delivered.
int getMoreSamps(Deck* deck, int32_t* count, int16_t* buffer);

// Positions the source at the sample of track beat `beat` (firstBeatSamp + beat x samples per
// beat, clamped to 0 ... playableSamples). What is read from there on is what a read from the
// start gives at the same place, to the bit. A seek that works clears the source's own end
// statuses (1, 5, 6). 0, or -1 (read, map or decode failure), -3 (no frame header where the
// map or the bit rate puts one).
int seekDeck(Deck* deck, double beat);
// Positions the source at a playable sample directly (seekDeck after the beat conversion).
int seekDeckToSample(Deck* deck, int32_t target);

// Decodes the frame whose header is at mp3BufIndex into pcmBuf (silence for a VBR tag frame,
// which the decoder skips). 0 or -1.
int decodeMP3Frame(Deck* deck);

// rawPos 0, mp3BufIndex 4096, frameSampleIndex 1152, a fresh decoder state. Called when a deck
// opens its file.
void resetDecoderStream(Deck* deck);
// Releases the decoder state (when the deck's file is closed).
void releaseDecoderStream(Deck* deck);

// Reads the file to fill mp3Buf after its unread bytes (moved to the front); mp3BufIndex 0.
// A short read zero-fills the tail and marks the end of the file as reached (mp3AtEOF). 0, or
// -1 when nothing could be read.
int refillMp3Buf(Deck* deck);

// The track beat of the next source sample (MP3: from rawPos; PCM: from the file position).
double deckSourceBeat(Deck* deck);

// Opens an audio file read-only for a deck. Returns a descriptor > 0, or -1.
int openAudioFile(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Track positions

// Frames cut from the start of the track (delStartBytes) as the source counts them. For MP3 it
// caches delStartFrame; a VBR track without map or a negative start frame is fatal.
int32_t songDelStartSamp(Song* song);
// totalSamples - delEndSamples - songDelStartSamp.
int32_t playableSamples(Song* song);
// The frame holding a byte offset from audioStart, and the fraction of the way into it.
// -1 when it cannot be worked out (VBR without map, offset outside the file).
int32_t frameForFilePos(Song* song, int32_t pos, double* fraction);
// File byte offset of a playable sample: audioStart + delStartBytes + 4 x sample for PCM; for
// MP3 the start of its frame (from the map or the bit rate) plus audioStart. -1 when unknown.
int64_t fileOffsetOfSample(Song* song, int32_t sample);
// The playable sample at a file byte offset (inverse of the above). For MP3, -1 when unknown.
int32_t sampleOfFileOffset(Song* song, int64_t offset);

// ---------------------------------------------------------------------------------------------
// MP3 frame headers

// Accepted: 11 sync bits and layer III, sampling-rate index 0, emphasis not 2, MPEG-1 (version
// bits 3: only 44100 Hz MPEG-1 layer III plays; MPEG-2 and 2.5 are refused here), and (kbps not
// 0) the frame's bit rate equal to kbps.
bool isFrameHeader(uint32_t header, int kbps);

// Any MPEG audio frame header (every version, layer and rate), to say why a file is refused.
struct MpegHeaderInfo {
    const char* version = "";  // "MPEG-1", "MPEG-2", "MPEG-2.5"
    int layer = 0;             // 1 ... 3
    int sampleRate = 0;        // Hz
    int kbps = 0;
    int frameLength = 0;       // bytes, header included
};
// True when the word is a plausible MPEG audio header of any kind (a bit-rate index that is
// neither free nor bad, a known rate); fills info.
bool describeMpegAudioHeader(uint32_t header, MpegHeaderInfo* info);
// Layer III bit rate of a header in kbit/s (MPEG-1 row for version bits 3, else MPEG-2).
int headerBitrate(uint32_t header);
// Frame length from the bit rate: kbps x 144 x 1000 / 44100 in single precision; 0 counts
// as 512.
float frameBytes(int kbps);
// Length of a concrete frame: integer part of frameBytes + 1 with the padding bit.
int headerFrameLength(uint32_t header);
// First position j < length - 4 that holds an accepted header which is followed, one frame
// later, by another (unless that lies beyond the bytes). -1 when none.
int findFrameHeader(int kbps, const uint8_t* bytes, int length);
// The big-endian word at p.
inline uint32_t bigEndianWord(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// ---------------------------------------------------------------------------------------------
// VBR map (Song::vbrMap holds vbrFrameCount entries and one all-zero terminator)

struct VbrMapEntry {
    int16_t kbps;
    int16_t zero;
    int32_t offset;  // of the frame's header from audioStart
};
static_assert(sizeof(VbrMapEntry) == 8);

// The entries of a track's map (null when it has none).
const VbrMapEntry* vbrEntries(const Song* song);
// Builds the map by walking the frames from audioStart (import); it grows as needed. A file
// without a frame at audioStart is fatal.
void createVBRMap(int fileRef, Song* song);
// The number of frames from audioStart on, walking their headers as createVBRMap does (the last
// one counts when its header is there).
int32_t countMp3Frames(int fileRef, int32_t audioStart);
// 1 when random probes of the file find frames of different bit rates, else 0.
int isVBRFile(int fileRef);
// "%d.vmp" in the audio-files folder (MP3 tracks with bitrateKbps < 1 only), written through a
// temporary file. A failure is fatal.
void saveVBRMap(Song* song);
// The block: int32 count, then count + 1 entries when count is not 0 (big-endian).
void writeVBRMap(ByteWriter& out, const Song* song);
// Reads the block. A missing count is fatal (readVBRMap); short entries free the map, set the
// count to 0 and give -1.
int readVBRMap(ByteReader& in, Song* song);
// Loads "%d.vmp" (MP3 tracks with bitrateKbps < 1 and no map in memory). -1 when missing.
int loadVBRMap(Song* song);
// Frees the map and zeroes vbrFrameCount.
void freeVBRMap(Song* song);
// The path of the track's "%d.vmp" ("" when the audio-files folder does not resolve).
std::string vbrMapPath(const Song* song);

// ---------------------------------------------------------------------------------------------
// ID3 tags

// Title, artist and album from the file's ID3v2.2/2.3 tag, or its ID3v1 tag when it has no
// ID3v2 header. 0 when a tag was found, -1 otherwise. The three strings are replaced (empty
// when absent).
int getID3TagFromFSS(const FileSpec& fileSpec, Song* song);
int getID3TagFromPath(const std::string& path, Song* song);
// Writes an ID3v1 tag (replacing an existing one, else appending); a track number 1 ... 255
// makes it an ID3v1.1 tag with that number. -1 when the location does not resolve or the file
// cannot be written.
int writeID3v1Tag(const FileSpec& fileSpec, const char* title, const char* artist, const char* album,
                  int genre, int trackNum = 0);
int writeID3v1TagToPath(const std::string& path, const char* title, const char* artist, const char* album,
                        int genre, int trackNum = 0);
// The genre byte of the file's ID3v1 tag; 255 (none) when it has no tag.
int currentID3v1Genre(const std::string& path);
