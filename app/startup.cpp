// Brevolta's start-up and shutdown sequences. Each step sits on its own lines; a step whose
// capability is not built yet is marked "not wired yet" with the capability that wires it.

#include "app/startup.h"

#include <cstdio>

#include "app/fatal.h"
#include "app/folders.h"
#include "app/splash.h"
#include "app/state.h"
#include "app/ui.h"
#include "engine/audio.h"
#include "engine/deck.h"
#include "engine/midiclock.h"
#include "engine/resampler.h"
#include "engine/source.h"
#include "engine/threads.h"
#include "import/audiocd.h"
#include "library/songs.h"
#include "platform/cdaudio.h"
#include "platform/fibers.h"
#include "platform/ui/ui.h"
#include "settings/prefs.h"
#include "settings/welcome.h"
#include "views/overview.h"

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

    // 3. Folders; the audio CD volumes of the drives and of the images named by --cd-image
    //    FILE.cue or the "CDImage" setting.
    initFileSystem(executableFolderOverride);
    startAudioCDs(cdImageArguments(argc, argv), true);

    // 4. MP3 decoder.
    initMP3Code();

    // 5. Engine globals: random seed, the four decks, the engine record, master tempo 130 BPM.
    initEngine();

    // 6. User interface and splash window.
    uiInitApplication(argc, argv);
    initUI();

    // 7. MIDI output (the client "Brevolta", its output port, the destination list), or
    //    disabling 'midi' and 'smsc' when midiDisabled.
    initMIDI();

    // 8.
    setSplashWindowProgress(0.2f);

    // 9. State file (sets freshStart when there was none).
    loadState();

    // 10.
    setSplashWindowProgress(0.3f);

    // 11. Ring buffer halves (2 x 819200 bytes, myalloc), block size 512, sample width 4, then
    //     the audio device layer (enumerate, restore the slots, start the needed ones, listen).
    initEngineBuffers();
    initMacAudio();

    // 12.
    setSplashWindowProgress(0.4f);

    // 13. Resampling filter.
    reportFatalError(loadFilterTable(), "main", "mainey", 74);

    // 14.
    setSplashWindowProgress(0.5f);

    // 15. The library (sample tracks bring their overviews through the overview code).
    installOverviewHooks();
    loadLibrary(0);

    // 16.
    setSplashWindowProgress(0.6f);

    // 17. Cooperative threads: import worker, library thread, overview thread, status thread.
    launchCoopThreads();

    // 18.
    setSplashWindowProgress(0.7f);

    // 19. Engine and power threads.
    launchMPThreads();

    // 20. The splash window goes.
    disposeSplashWindow();

    // 21. The survey (not on a fresh start): not wired yet -- the survey window wires it.

    // 22. The welcome window (only on a fresh start): a complete "Sample Songs" folder goes into
    //     the library silently, otherwise the Welcome window offers the download.
    maybeDoWelcomeWindow();

    // 23. The main event loop, until a quit command (SIGTERM and SIGINT quit the same way; their
    //     handlers are installed by initUI, so a signal during start-up quits once the loop runs).
    uiRunEventLoop();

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
    // 2. Audio device layer: remove the hardware listener, stop every slot.
    shutdownAudio();

    // 3. Stop the cooperative threads.
    stopCoopThreads();

    // 4. Engine thread: raise quitEngine, wait for it, forget its handle.
    stopEngineThread();

    // 5. Power thread: stop its run loop, forget its handle.
    stopPowerThread();

    // 6. The MP3 decoder lock is a process-wide std::mutex: nothing is left to release.

    // 7. Close MIDI output: the output port, then the client.
    closeMIDI();

    // 8. Release the interface description.
    uiCloseDescription();

    // 9. The audio CD volumes: the drive watcher stops, the volume folders go.
    stopCDLayer();
}
