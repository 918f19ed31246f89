// The four folder locations and their set-up at start-up.

#include "app/folders.h"

#include <unistd.h>

#include <cerrno>

#include "app/fatal.h"
#include "app/utils.h"
#include "platform/files.h"
#include "settings/alerts.h"

// Sets up the folder locations and turns them into paths. initFileSystem works through the working
// directory, entering or creating a folder and then recording where it stands, so its steps depend
// on their order. The preferences must be loaded before it, because it tests the audioFilesFolder
// they may have set.
FileSpec userFilesFolder;
FileSpec prefsFolder;
FileSpec audioFilesFolder;
FileSpec resourcesFolder;

void initFileSystem(const std::string& executableFolderOverride)
{
    if (changeDirCreating("~/Library/Audio/Brevolta") != 0 || recordCurrentDir(&userFilesFolder) != 0) {
        doAlert("Couldn't create user files directory.", nullptr);
        fatalError(-1, "initFileSystem", "mainey", 109);
    }

    // A relative name: it lands in the user folder because the step above left that as the working
    // directory.
    if (changeDirCreating("Crates") != 0) {
        doAlert("Couldn't create Crates directory.", nullptr);
        fatalError(-1, "initFileSystem", "mainey", 117);
    }

    // A location from the preferences that exists stays in use, wherever it lies.
    if (specIsUnset(audioFilesFolder) || !locationExists(audioFilesFolder)) {
        // The working directory is now "Crates", so the user folder has to be entered again first.
        if (enterLocation(userFilesFolder) != 0 || changeDirCreating("Audio Files") != 0 ||
            recordCurrentDir(&audioFilesFolder) != 0) {
            doAlert("Couldn't create Audio Files directory.", nullptr);
            fatalError(-1, "initFileSystem", "mainey", 127);
        }
    }

    std::string exe = executableFolderOverride.empty() ? executableFolder() : executableFolderOverride;
    int status = chdir(exe.c_str()) == 0 && chdir("../Resources") == 0 ? 0 : -errno;
    if (status == 0 && recordCurrentDir(&resourcesFolder) != 0) status = -1;
    reportFatalError(status, "initFileSystem", "mainey", 134);
    // Reached with a failure when another thread has already reported one; this call then waits
    // for the end.
    if (status != 0) fatalError(status, "initFileSystem", "mainey", 134);
}

std::string folderPath(const FileSpec& folder)
{
    std::string p;
    return specToPath(specFolder(folder), p) == 0 ? p : std::string();
}

std::string pathInFolder(const FileSpec& folder, const std::string& name)
{
    std::string p = folderPath(folder);
    return p.empty() ? p : p + "/" + name;
}
