// The state-file reader on arbitrary bytes: it never reads past the end, a file it accepts is
// applied, and what is written back is accepted again. Each input is tried twice: as a whole
// file, and as edits to a valid default file (so that runs reach the blocks behind the
// 1088-byte audio block without a seed corpus): the first two bytes give the length the file is
// cut to, then every three bytes overwrite one byte (fuzz_edits.h).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_edits.h"

#include "app/state.h"
#include "app/statedefaults.h"
#include "engine/deck.h"

static void readBackOnce(const std::vector<uint8_t>& image)
{
    if (checkStateImage(image.data(), image.size()) != 0) return;
    if (applyStateImage(image) != 0) std::abort();  // accepted once, accepted again
    std::vector<uint8_t> again = encodeState();
    if (checkStateImage(again.data(), again.size()) != 0) std::abort();
    resetPaneStateDefaults();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::vector<uint8_t> base;
    if (base.empty()) {
        initEngine();
        resetPaneStateDefaults();
        base = encodeState();
    }
    readBackOnce(std::vector<uint8_t>(data, data + size));

    std::vector<uint8_t> edited;
    if (editedImage(base, data, size, edited)) readBackOnce(edited);
    return 0;
}
