// The preferences file "brevolta.prefs".

#include "settings/prefs.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "app/fatal.h"
#include "app/folders.h"
#include "app/utils.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "settings/alerts.h"
#include "settings/audiofolder.h"

int32_t midiDisabled = 0;
char chosenAudioPath[4096];

static const char* const kPrefsFileName = "brevolta.prefs";

int parsePrefs(const uint8_t* data, size_t size, int32_t* midi, FileSpec* audioFolder)
{
    ByteReader r(data, size);
    int32_t version;
    if (!r.be32(version)) return -1;
    if (!r.be32(*midi)) return -1;
    if (version > 1 && !r.fileSpec(*audioFolder)) return -1;
    return 0;
}

static void readPrefsFile();

void loadPrefs()
{
    readPrefsFile();
    // A move of the audio-files folder that a crash cut short is settled before the folder is used.
    finishInterruptedAudioMove();
}

static void readPrefsFile()
{
    if (changeDirCreating("~/Library/Preferences/Brevolta") != 0 || recordCurrentDir(&prefsFolder) != 0) {
        doAlert("Couldn't create preferences directory.", nullptr);
        fatalError(-1, "loadPrefs", "prefs", 86);
    }
    audioFilesFolder = FileSpec{};
    std::string path = pathInFolder(prefsFolder, kPrefsFileName);
    std::vector<uint8_t> data;
    int err = readWholeFile(path, data);
    if (err == ENOENT) return;  // defaults
    if (err) fatalError(-err, "loadPrefs", "prefs", 95);

    int32_t midi = 0;
    FileSpec audio;
    if (parsePrefs(data.data(), data.size(), &midi, &audio) == 0) {
        midiDisabled = midi;
        audioFilesFolder = audio;
        return;
    }
    // A short file: keep what was whole, set the file aside and write a whole one, so the
    // next start reads it without complaint.
    if (data.size() >= 8) midiDisabled = midi;
    std::string kept = keepDamagedFile(path);
    std::string detail = "The default settings are used for what could not be read.";
    if (!kept.empty()) detail += " The damaged file was kept as " + kept + ".";
    doAlert("The preferences file \"brevolta.prefs\" was damaged.", detail.c_str());
    savePrefs();
}

void savePrefs()
{
    ByteWriter w;
    w.be32(2);
    w.be32(midiDisabled);
    w.fileSpec(audioFilesFolder);
    std::string path = pathInFolder(prefsFolder, kPrefsFileName);
    if (path.empty()) fatalError(-1, "savePrefs", "prefs", 120);
    int err = replaceFileAtomically(path, w.data(), kTypeUnknown, kCreatorBrevolta);
    if (err) fatalError(-err, "savePrefs", "prefs", 120);
}
