/*
 * Checks that HOME follows the object's lifetime and that its folder starts empty and disappears.
 */
#include "temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(TempHome, PointsHomeAtAFreshFolderAndRestoresIt)
{
    const char* before = std::getenv("HOME");
    // Keeps a copy, since changing HOME can invalidate the pointer from getenv.
    std::string saved = before ? before : "";
    std::filesystem::path made;
    {
        bvtest::TempHome home;
        made = home.path();
        EXPECT_EQ(std::string(std::getenv("HOME")), made.string());
        EXPECT_TRUE(std::filesystem::is_directory(made));
        EXPECT_TRUE(std::filesystem::is_empty(made));
    }
    EXPECT_FALSE(std::filesystem::exists(made));
    if (before) {
        EXPECT_EQ(std::string(std::getenv("HOME")), saved);
    }
}
