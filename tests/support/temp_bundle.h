#pragma once
// A copy of the program's layout in a temporary folder, for tests of what lies beside the
// bundle: "Brevolta/Contents/bin", a "Resources" folder whose entries link to the build's
// resources, and (when asked) a copy of the build's "Sample Songs" folder beside it.

#include <filesystem>
#include <string>

#include "tests/support/temp_home.h"

namespace bvtest {

class TempBundle {
public:
    // resourcesDir: the build's Resources folder; sampleSongsDir: the build's "Sample Songs"
    // folder to copy, or "" for none.
    TempBundle(const std::filesystem::path& resourcesDir, const std::filesystem::path& sampleSongsDir);

    std::filesystem::path binFolder() const { return dir_.path() / "Brevolta/Contents/bin"; }
    std::filesystem::path resourcesFolder() const { return dir_.path() / "Brevolta/Contents/Resources"; }
    // Beside the bundle (it need not exist).
    std::filesystem::path sampleSongsFolder() const { return dir_.path() / "Sample Songs"; }

private:
    TempDir dir_;
};

}  // namespace bvtest
