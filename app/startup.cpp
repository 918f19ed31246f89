// Brevolta's start-up and shutdown sequences. Each step sits on its own lines; a step whose
// capability is not built yet is marked "not wired yet" with the capability that wires it.

#include "app/startup.h"

#include <cstdio>

#include "app/fatal.h"
#include "app/folders.h"
#include "library/songs.h"
#include "platform/fibers.h"
#include "settings/prefs.h"

std::atomic<int32_t> appQuitting{0};
std::atomic<int32_t> fatalErrorReported{0};
int32_t freshStart = 0;

int runBrevolta(int argc, char** argv, const std::string& executableFolderOverride)
{
    // 1. The start-up line.
    std::fprintf(stderr, "%s %s -- startup from %s\n", kProductName, kProductVersion,
                 argc > 0 && argv && argv[0] ? argv[0] : "");

    // 2. Preferences: creates the preferences folder, records prefsFolder, sets audioFilesFolder.
    loadPrefs();

    // 3. Folders.
    initFileSystem(executableFolderOverride);

    // 4. MP3 decoder (initMP3Code): not wired yet -- the MP3 sample source wires it.

    // 5. Engine globals (random seed, the four decks, the engine record, master tempo 130 BPM):
    //    not wired yet -- the playback engine's deck records wire it.

    // 6. User interface and splash window (initUI): not wired yet -- the main window wires it.

    // 7. MIDI output, or disabling 'midi' and 'smsc' when midiDisabled: not wired yet -- MIDI
    //    clock output wires it.

    // 8. setSplashWindowProgress(0.2): not wired yet -- wired with step 6.

    // 9. State file (loadState; sets freshStart): not wired yet -- the state file wires it.

    // 10. setSplashWindowProgress(0.3): not wired yet -- wired with step 6.

    // 11. Ring buffer halves (2 x 819200 bytes, myalloc), block size 512, sample width 4, audio
    //     device layer: not wired yet -- the audio device layer wires it.

    // 12. setSplashWindowProgress(0.4): not wired yet -- wired with step 6.

    // 13. Resampling filter (fatal as main, mainey, 74): not wired yet -- tempo resampling wires it.

    // 14. setSplashWindowProgress(0.5): not wired yet -- wired with step 6.

    // 15. The library.
    loadLibrary(0);

    // 16. setSplashWindowProgress(0.6): not wired yet -- wired with step 6.

    // 17. Cooperative threads (launchCoopThreads: import worker, library thread, overview
    //     thread, status thread): the engine threads wire the whole table. Until then the
    //     library thread (the file check) starts here on its own.
    if (fiberCreate(libraryThread) == kNoFiber) fatalError(-1, "launchCoopThreads", "mainey", __LINE__);

    // 18. setSplashWindowProgress(0.7): not wired yet -- wired with step 6.

    // 19. Engine and power threads (launchMPThreads): not wired yet -- the engine threads wire it.

    // 20. Dispose of the splash window: not wired yet -- wired with step 6.

    // 21. The survey (not on a fresh start): not wired yet -- the survey window wires it.

    // 22. The welcome window (maybeDoWelcomeWindow, only on a fresh start): not wired yet -- the
    //     welcome window wires it.

    // 23. The main event loop, until a quit command: not wired yet -- the main window wires it.

    // 24. Shutdown.
    shutdownSequence();

    // 25. End of the process.
    return 0;
}

void shutdownSequence()
{
    // 1.
    appQuitting.store(1);
    runShutdownSteps();
}

void runShutdownSteps()
{
    // 2. Audio device layer (remove the hardware listener, stop every slot, release ioLock):
    //    not wired yet -- the audio device layer wires it.

    // 3. Stop the cooperative threads (stopCoopThreads replaces this call when the engine
    //    threads land).
    fiberStopAllOthers();

    // 4. Engine thread (raise quitEngine, wait for it, forget its handle): not wired yet -- the
    //    engine threads wire it.

    // 5. Power thread (stop its run loop, forget its handle): not wired yet -- the engine
    //    threads wire it.

    // 6. Release the MP3 decoder lock: not wired yet -- the MP3 sample source wires it.

    // 7. Close MIDI output (port, then client): not wired yet -- MIDI clock output wires it.

    // 8. Release the interface description: not wired yet -- the main window wires it.
}
