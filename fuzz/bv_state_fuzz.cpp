// The state-file reader on arbitrary bytes: it never reads past the end, a file it accepts is
// applied, and what is written back is accepted again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "app/state.h"
#include "app/statedefaults.h"
#include "engine/deck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        initEngine();
        ready = true;
    }
    if (checkStateImage(data, size) != 0) return 0;
    std::vector<uint8_t> image(data, data + size);
    if (applyStateImage(image) != 0) std::abort();  // accepted once, accepted again
    std::vector<uint8_t> again = encodeState();
    if (checkStateImage(again.data(), again.size()) != 0) std::abort();
    resetPaneStateDefaults();
    return 0;
}
