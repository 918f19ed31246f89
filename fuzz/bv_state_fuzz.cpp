// The state-file reader on arbitrary bytes: it never reads past the end, a file it accepts is
// applied, and what is written back is accepted again. Each input is tried twice: as a whole
// file, and as edits to a valid default file (so that runs reach the blocks behind the
// 1088-byte audio block without a seed corpus): the first two bytes give the length the file is
// cut to, then every three bytes overwrite one byte (offset high, offset low, value).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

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

    if (size < 2) return 0;
    std::vector<uint8_t> edited = base;
    size_t cut = (size_t(data[0]) << 8 | data[1]) % (base.size() + 1);
    for (size_t i = 2; i + 3 <= size; i += 3) {
        size_t at = (size_t(data[i]) << 8 | data[i + 1]) % base.size();
        edited[at] = data[i + 2];
    }
    if (cut > 0) edited.resize(cut);
    readBackOnce(edited);
    return 0;
}
