#pragma once
// A private home with the user files folder "Library/Audio/Brevolta" and its "Audio Files"
// folder made and recorded, fresh location tables and no library hooks; the track library is
// cleared afterwards. Suites derive their fixtures from it.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_home.h"

namespace bvtest {

class LibraryHome : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    TempHome home;
    std::filesystem::path user, audio;  // the user files folder and its audio files folder
};

}  // namespace bvtest
