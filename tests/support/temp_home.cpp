/*
 * Makes uniquely named temporary folders and removes them with their owners; one of the two owners
 * also redirects HOME for its lifetime.
 */
#include "temp_home.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace bvtest {

static std::filesystem::path makeTempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "bvtest-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string must be writable.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

TempDir::TempDir() : path_(makeTempDir()) {}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() : path_(makeTempDir())
{
    if (const char* h = std::getenv("HOME")) {
        hadHome_ = true;
        // Copied, because setenv may invalidate the pointer.
        oldHome_ = h;
    }
    setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome()
{
    if (hadHome_)
        setenv("HOME", oldHome_.c_str(), 1);
    else
        unsetenv("HOME");
    // Errors are ignored, as a destructor must not throw.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace bvtest
