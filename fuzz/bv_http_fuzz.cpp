// Feeds arbitrary bytes to the download's response readers as a server's answer: the redirect
// reader, then the archive's header reader and the body after it. The readers must stay within
// their bounds: lines of at most 4095 bytes, a host and path that are safe to request, a
// length within the allowed range.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "settings/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        HttpReader r(data, size);
        std::string line;
        while (r.readLine(line))
            if (line.size() > kHttpMaxLine || line.find('\r') != std::string::npos || line.find('\n') != std::string::npos) std::abort();
    }
    {
        HttpReader r(data, size);
        std::string hostPort, path, host;
        int port = 0;
        if (readRedirect(r, hostPort, path) == 0) {
            if (!parseHostPort(hostPort, 80, host, port) || !isSafeRequestPath(path)) std::abort();
            if (port < 1 || port > 65535) std::abort();
            for (char c : hostPort + path)
                if (static_cast<unsigned char>(c) <= 0x20) std::abort();
        }
    }
    {
        HttpReader r(data, size);
        int64_t length = -1;
        if (readDownloadHeaders(r, 1 << 20, &length) == 0) {
            if (length < 1 || length > (1 << 20)) std::abort();
            char buf[512];
            int64_t got = 0;
            ssize_t n;
            while ((n = r.read(buf, sizeof buf)) > 0) got += n;
            if (n < 0 || got > int64_t(size)) std::abort();
        }
    }
    return 0;
}
