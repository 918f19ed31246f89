// The library tests' private home with its user files folders.

#include "tests/support/library_fixture.h"

#include "app/folders.h"
#include "library/songs.h"
#include "platform/files.h"

namespace bvtest {

void LibraryHome::SetUp()
{
    reloadLocationTables();
    user = home.path() / "Library/Audio/Brevolta";
    audio = user / "Audio Files";
    // The audio folder lies inside the user folder, so this one call makes both before they are
    // recorded.
    std::filesystem::create_directories(audio);
    ASSERT_EQ(folderSpecFromPath(user.string(), userFilesFolder), 0);
    ASSERT_EQ(folderSpecFromPath(audio.string(), audioFilesFolder), 0);
    libraryHooks = LibraryHooks{};
}

void LibraryHome::TearDown()
{
    clearLibrary();
    // Hooks are reset here as well as in SetUp, so those a test installs do not reach later tests.
    libraryHooks = LibraryHooks{};
    reloadLocationTables();
}

}  // namespace bvtest
