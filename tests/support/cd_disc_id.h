#pragma once
// The CDDB disc ID of a generated CD image, as the table of contents of the disc gives it
// (for tests that link the core and answer lookups for the image).

#include <cstdio>
#include <string>

#include "import/cdtoc.h"
#include "platform/cdaudio.h"
#include "tests/support/cd_image.h"

namespace bvtest {

inline uint32_t cdImageDiscID(const CDImage& image)
{
    std::string xml = cdTOCPlistXML(int(image.startBlocks.size()), image.startBlocks.data(), image.leadoutBlock);
    CDTOC toc;
    if (parseCDTOC(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), &toc) != 0) return 0;
    return cddbDiscID(toc);
}

inline std::string hexDiscID(uint32_t id)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08x", id);
    return b;
}

}  // namespace bvtest
