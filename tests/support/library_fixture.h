#pragma once
// A private home with the user files folder "Library/Audio/Brevolta" and its "Audio Files"
// folder made and recorded, fresh location tables and no library hooks; the track library is
// cleared afterwards. Suites derive their fixtures from it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tests/support/temp_home.h"

struct Song;

namespace bvtest {

class LibraryHome : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    TempHome home;
    std::filesystem::path user, audio;  // the user files folder and its audio files folder
};

// Appends `count` generated tracks to songList and returns them: a DJ's library of invented
// artists (some with "The ", "DJ " or "A " in front, some with accented letters), albums of
// 6 to 14 numbered tracks, tempos from 80 to 175 BPM (a few without tempo), lengths of 2 to 10
// minutes, mostly MP3 at 192, 256 or 320 kbit/s or VBR, a few WAVE and AIFF files, Ready.
// The same seed gives the same library; track numbers start at firstTrackID.
std::vector<Song*> addGeneratedTracks(int count, uint32_t seed = 1, int32_t firstTrackID = 100001);

}  // namespace bvtest
