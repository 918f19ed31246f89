// The Album Info window's sound-alike codes and the numbering of a group's tracks.

#include <gtest/gtest.h>

#include "import/albuminfo.h"
#include "library/song.h"

namespace {

TEST(Soundex, CodesOfNames)
{
    struct {
        const char* name;
        const char* code;
    } cases[] = {
        // Vowels do not separate two equal consonant digits, and the first letter's digit
        // counts as the last one; the code is neither cut to four characters nor padded.
        {"Robert", "R163"},      {"Rupert", "R163"},     {"Rubin", "R15"},        {"Tymczak", "T52"},
        {"Pfister", "P236"},     {"Smith", "S53"},       {"Smyth", "S53"},        {"Ashcraft", "A2613"},
        {"Ashcroft", "A2613"},   {"Honeyman", "H5"},     {"Lee", "L"},            {"Lloyd", "L3"},
        {"Gutierrez", "G362"},   {"Jackson", "J5"},      {"Washington", "W25235"}, {"Lukasiewicz", "L2"},
        {"Knuth", "K53"},        {"Kant", "K53"},
        // Case, leading white space, characters that are not letters.
        {"smith", "S53"},        {"  Smith", "S53"},     {"O'Brien", "O165"},     {"4 Hero", "46"},
        // Accented Latin letters count as their base letters.
        {"Émile", "E54"},        {"Muñoz", "M2"},        {"Munoz", "M2"},         {"Björk", "B262"},
        {"Bjork", "B262"},       {"Жанна", "Ж"},         {"", ""},                {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(soundexCode(c.name), c.code) << c.name;
    std::string longName(2000, 'b');
    for (size_t i = 1; i < longName.size(); i += 2) longName[i] = 'c';
    EXPECT_EQ(soundexCode(longName.c_str()).size(), 510u);
}

TEST(AlbumTracks, NumbersFillTheGaps)
{
    struct {
        std::vector<int> before, after;
    } cases[] = {
        {{0, 3, 0}, {1, 3, 4}},
        {{0, 0, 0}, {1, 2, 3}},
        {{5, 0, 2, 0}, {5, 6, 2, 3}},
        {{2, 0, 1}, {2, 3, 1}},
        {{0, 1}, {2, 1}},
        {{99, 0}, {99, 0}},  // nothing left up to 99
    };
    for (const auto& c : cases) {
        std::vector<Song> songs(c.before.size());
        std::vector<Song*> group;
        for (size_t i = 0; i < songs.size(); ++i) {
            songs[i].trackNum = uint8_t(c.before[i]);
            group.push_back(&songs[i]);
        }
        numberAlbumTracks(group.data(), int(group.size()));
        std::vector<int> got;
        for (const Song& s : songs) got.push_back(s.trackNum);
        EXPECT_EQ(got, c.after);
    }
}

}  // namespace
