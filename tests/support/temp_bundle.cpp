#include "temp_bundle.h"

#include <stdexcept>

namespace bvtest {

TempBundle::TempBundle(const std::filesystem::path& resourcesDir, const std::filesystem::path& sampleSongsDir)
{
    namespace fs = std::filesystem;
    fs::create_directories(binFolder());
    fs::create_directories(resourcesFolder());
    // Links to each entry, so that the resources folder itself is a real folder here (its
    // "../../.." is this bundle's folder, not the build's).
    for (const auto& e : fs::directory_iterator(resourcesDir)) fs::create_symlink(fs::canonical(e.path()), resourcesFolder() / e.path().filename());
    if (!sampleSongsDir.empty()) {
        if (!fs::is_directory(sampleSongsDir)) throw std::runtime_error("no sample set in " + sampleSongsDir.string());
        fs::copy(sampleSongsDir, sampleSongsFolder(), fs::copy_options::recursive);
    }
}

}  // namespace bvtest
