// A generated DJ library of invented names.

#include "tests/support/generated_library.h"

#include <iterator>
#include <string>

#include "app/fatal.h"
#include "app/utils.h"
#include "library/songs.h"

namespace bvtest {

namespace {

// A small deterministic generator (xorshift32), so that generated libraries are the same on
// every machine.
struct Dice {
    // Must not be zero: shifts and exclusive-ors of zero give zero again, so the sequence would
    // never leave it.
    uint32_t state;
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // Gives 0 to n - 1 and needs n above zero. chance(15) therefore holds for the draws 0 to 14.
    int below(int n) { return int(next() % uint32_t(n)); }
    bool chance(int percent) { return below(100) < percent; }
};

const char* const kSyllables[] = {"ka", "lo", "mi", "ren", "tor", "vel", "sun", "dra", "bel", "nox", "ari", "quin",
                                  "zo",  "pel", "tra", "vis", "mar", "elo", "fen", "gry", "hal", "iso", "jun", "lum"};
const char* const kWords[] = {"Night", "Shift", "Echo", "Motion", "Signal", "River", "Glass", "Orbit", "Pulse", "Horizon",
                              "Static", "Velvet", "Circuit", "Summer", "Ghost", "Neon", "Falling", "Heart", "Machine",
                              "Silver", "Deep", "Rain", "Fire", "City", "Lights", "Garden", "Mirror", "Drift", "Wave",
                              "Dawn", "Tunnel", "Paper", "Storm", "Island", "Voltage", "Memory", "Shadow", "Frequency"};

std::string word(Dice& d, int syllables)
{
    std::string w;
    for (int i = 0; i < syllables; ++i) w += kSyllables[d.below(int(std::size(kSyllables)))];
    // Lower case ASCII letters lie 32 above their capitals, so "kalo" becomes "Kalo". This needs
    // at least one syllable made of plain letters.
    w[0] = char(w[0] - 32);
    return w;
}

// Some names carry the accented letters of European names.
std::string accented(Dice& d, std::string s)
{
    static const char* const swaps[][2] = {{"o", "ö"}, {"e", "é"}, {"a", "å"}, {"n", "ñ"}, {"u", "ü"}, {"i", "í"}};
    const auto& sw = swaps[d.below(int(std::size(swaps)))];
    // The search starts at the second character, so the capital stays as it is. Only the first
    // match is replaced, and a name without the drawn letter comes back unchanged.
    size_t at = s.find(sw[0], 1);
    if (at != std::string::npos) s.replace(at, 1, sw[1]);
    return s;
}

// The accent is applied before the article, so it falls in the name proper and never in "The" or
// "DJ". One draw decides the article: 0 to 9 gives "The", 10 to 14 "DJ", 15 to 17 "A", and the
// rest nothing.
std::string artistName(Dice& d)
{
    std::string name = word(d, 2 + d.below(2));
    if (d.chance(60)) name += " " + word(d, 2 + d.below(2));
    if (d.chance(12)) name = accented(d, name);
    int article = d.below(100);
    if (article < 10)
        name = "The " + name;
    else if (article < 15)
        name = "DJ " + name;
    else if (article < 18)
        name = "A " + name;
    return name;
}

std::string phrase(Dice& d, int words)
{
    std::string t;
    for (int i = 0; i < words; ++i) t += (i ? " " : "") + std::string(kWords[d.below(int(std::size(kWords)))]);
    return t;
}

}  // namespace

// Every property comes from one stream of draws, so adding, removing or reordering a draw changes
// the library that a given seed produces. Two nested countdowns group the tracks: an artist lasts
// for 1 to 4 albums and an album for 6 to 14 tracks, though the last album is cut short once count
// is reached.
std::vector<Song*> addGeneratedTracks(int count, uint32_t seed, int32_t firstTrackID)
{
    // Seed 0 would stall the generator, so it gives the same library as seed 1.
    Dice d{seed ? seed : 1};
    std::vector<Song*> out;
    out.reserve(size_t(count));
    std::string artist, album;
    int tracksLeft = 0, trackNum = 0, albumsLeft = 0;
    while (int(out.size()) < count) {
        if (tracksLeft == 0) {
            if (albumsLeft == 0) {
                artist = artistName(d);
                albumsLeft = 1 + d.below(4);
            }
            album = d.chance(15) ? "The " + phrase(d, 1 + d.below(2)) : phrase(d, 1 + d.below(3));
            if (d.chance(8)) album = accented(d, album);
            --albumsLeft;
            tracksLeft = 6 + d.below(9);
            trackNum = 0;
        }
        --tracksLeft;
        auto* s = static_cast<Song*>(myalloc(sizeof(Song)));
        s->trackID = firstTrackID + int32_t(out.size());
        s->title = copyString(phrase(d, 1 + d.below(4)).c_str());
        // Each track gets its own copy of the artist and album, although neighbours share the
        // text.
        s->artist = copyString(artist.c_str());
        s->album = copyString(album.c_str());
        s->trackNum = uint8_t(++trackNum);
        s->durationSecs = 120 + d.below(481);
        int kind = d.below(100);
        static const int16_t rates[] = {192, 256, 320, 0};
        // Draws 0 to 91 give MP3, 92 to 95 WAVE and 96 to 99 AIFF.
        s->format = kind < 92 ? kFormatMP3 : kind < 96 ? kFormatWAVE : kFormatAIFF;
        s->bitrateKbps = s->format == kFormatMP3 ? rates[d.below(4)] : 0;
        // A bit rate of 0 stands for VBR and is sized as if it averaged 224; the uncompressed
        // formats count as 1411.
        int kbps = s->format != kFormatMP3 ? 1411 : s->bitrateKbps ? s->bitrateKbps : 224;
        // One kbit/s is 125 bytes a second, so 200 s at 192 makes 4,800,000 bytes. The product is
        // formed in 64 bits before it is narrowed.
        s->fileSize = int32_t(int64_t(s->durationSecs) * kbps * 125);
        s->totalSamples = s->durationSecs * 44100;
        s->noBPM = d.chance(3) ? 1 : 0;
        // The draw is in hundredths, from 80.00 to 174.99.
        s->bpm = s->noBPM ? 0.0f : float(8000 + d.below(9500)) / 100.0f;
        s->ovwBPM = s->bpm;
        s->bpmCoverage = float(d.below(100)) / 100.0f;
        s->bpmError = float(d.below(1000)) / 10000.0f;
        s->state = kSongReady;
        out.push_back(s);
    }
    appendSongs(out);
    return out;
}

}  // namespace bvtest
