// Feeds arbitrary bytes to the crate reader. What it takes must be what a crate file of those
// numbers says: written again as crate lines and read back, the same numbers, nothing skipped.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "library/crates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CrateContents got = parseCrate(data, size);
    // Each number or skipped word takes at least one byte and a separator between them.
    if (got.trackIDs.size() + size_t(got.damaged) > size / 2 + 1) std::abort();
    if (got.truncated != (size > kMaxCrateFileBytes)) std::abort();

    std::string text;
    char line[16];
    for (int32_t id : got.trackIDs) {
        int n = std::snprintf(line, sizeof line, "%d\n", int(id));
        text.append(line, size_t(n));
    }
    CrateContents again = parseCrate(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (again.trackIDs != got.trackIDs || again.damaged != 0 || again.truncated) std::abort();
    return 0;
}
