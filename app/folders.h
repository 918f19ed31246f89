#pragma once
// The four folder locations every file-handling part of Brevolta opens its files through, and
// their set-up at start-up.
//
// A folder location designates the folder itself (its own directory ID, empty name). To name a
// file in one, use specInFolder (platform/files.h) or copy the record and set the name.

#include <string>

#include "platform/file_location.h"

// "~/Library/Audio/Brevolta": the library, the track-number file, "Crates".
extern FileSpec userFilesFolder;
// "~/Library/Preferences/Brevolta": preferences, state and survey files. Set by loadPrefs.
extern FileSpec prefsFolder;
// The audio-files folder: from the preferences, else "Audio Files" in userFilesFolder.
extern FileSpec audioFilesFolder;
// The bundle's "Resources" folder ("../Resources" from the executable's folder).
extern FileSpec resourcesFolder;

// Sets up userFilesFolder (creating "~/Library/Audio/Brevolta" and its "Crates"),
// audioFilesFolder (unless the preferences gave one that exists) and resourcesFolder.
// Failures are fatal after an alert (the resources folder: no alert). The working directory
// is left at resourcesFolder. executableFolder overrides the folder of the running program
// (tests); empty means the real one.
void initFileSystem(const std::string& executableFolder = std::string());

// The path of a folder location, or "" when it does not resolve.
std::string folderPath(const FileSpec& folder);
// The path of the file `name` in a folder location ("" when the folder does not resolve).
std::string pathInFolder(const FileSpec& folder, const std::string& name);
