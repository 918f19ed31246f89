// The Welcome window and the sample-song download.

#include "settings/welcome.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "app/commands.h"
#include "app/fatal.h"
#include "app/folders.h"
#include "app/startup.h"
#include "app/utils.h"
#include "engine/deck.h"
#include "engine/records.h"
#include "library/songs.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"
#include "settings/http.h"
#include "settings/samplesongs.h"
#include "settings/servers.h"
#include "views/channels.h"

namespace {

const char* const kCantDownload = "Can't download sample MP3's";
const char* const kNoConnection =
    "Sorry, you don't appear to have an internet connection right now. Either that or the server is temporarily down.";
const char* const kServerDown = "Sorry! The server seems to be down right now. Please try again later.";
const char* const kCreateFailed = "An unexpected error occurred while trying to create the sample song files.";

UiWindow* welcome = nullptr;

bool sampleTrackInLibrary()
{
    for (int id = 1; id <= 6; ++id)
        if (findSongByID(id)) return true;
    return false;
}

// The "Sample Songs" folder, made when missing. "" when it cannot be.
std::string makeSampleFolder()
{
    std::string folder = sampleSongsFolderPath();
    if (folder.empty()) return {};
    struct stat st;
    if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? folder : std::string();
    return mkdir(folder.c_str(), 0755) == 0 ? folder : std::string();
}

bool writeAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

void closeWelcome()
{
    if (welcome) uiHideWindow(welcome);
}

// Asks the server for the archive and saves it as "sampSongs.tar" in the folder. 0 when it is
// there, -1 after the alert that says why (or after a cancel, silently).
int fetchSampleArchive(const std::string& folder)
{
    std::string server = vendorServerHost();
    std::string host;
    int port = 80;
    if (server.empty()) {
        doAlert(kCantDownload,
                "No download server is set. Its host name goes after \"ServerHost =\" in the file \"brevolta.settings\" "
                "in the preferences folder (~/Library/Preferences/Brevolta).");
        return -1;
    }
    if (!parseHostPort(server, 80, host, port)) {
        std::string detail = "The download server \"" + server + "\" set in \"brevolta.settings\" is not a host name.";
        doAlert(kCantDownload, detail.c_str());
        return -1;
    }

    // The vendor's script answers with the address of the archive.
    std::string hostPort, path;
    {
        int fd = httpConnect(host, port);
        std::string request = std::string("GET ") + kSampleDownloadPath + "?" + kProductVersion + " HTTP/1.0\r\nHost: " + server + "\r\n\r\n";
        if (fd < 0 || httpSendAll(fd, request) != 0) {
            if (fd >= 0) close(fd);
            doAlert(kCantDownload, kNoConnection);
            return -1;
        }
        HttpReader reply(fd);
        if (readRedirect(reply, hostPort, path) != 0) {
            doAlert(kCantDownload, kServerDown);
            return -1;
        }
    }

    if (!parseHostPort(hostPort, 80, host, port)) {
        doAlert(kCantDownload, kServerDown);
        return -1;
    }
    int fd = httpConnect(host, port);
    if (fd < 0 || httpSendAll(fd, "GET /" + path + " HTTP/1.0\r\nHost: " + hostPort + "\r\n\r\n") != 0) {
        if (fd >= 0) close(fd);
        doAlert(kCantDownload, kNoConnection);
        return -1;
    }
    HttpReader body(fd);
    int64_t length = 0;
    if (readDownloadHeaders(body, kMaxSampleArchiveBytes, &length) != 0) {
        doAlert(kCantDownload, kServerDown);
        return -1;
    }

    // The bytes go to a hidden file that becomes "sampSongs.tar" only when whole, so an archive
    // found there later is always a complete download.
    std::string archive = folder + "/" + kSampleArchiveName;
    std::string partial = folder + "/." + kSampleArchiveName + ".part";
    unlink(partial.c_str());
    int out = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        doAlert(kCantDownload, kCreateFailed);
        return -1;
    }
    char title[64];
    std::snprintf(title, sizeof title, "Downloading %.1f MB", double(length) / 1048576.0);
    startProgAlert(title, 1);
    body.setCancelCheck([] {
        int cancelled = 0;
        progressUpdate(0x7fffffff, -1, &cancelled);  // reads the request, leaves the bar alone
        return cancelled != 0;
    });
    int64_t received = 0;
    int cancelled = 0;
    bool writeFailed = false;
    uint32_t lastYield = 0;
    char chunk[4096];
    while (received < length) {
        ssize_t n = body.read(chunk, size_t(std::min<int64_t>(sizeof chunk, length - received)));
        if (n <= 0) break;
        yieldThrottle(&lastYield, 10);
        progressUpdate(30, int(received * 100 / length), &cancelled);
        if (cancelled || body.cancelled()) break;
        if (!writeAll(out, chunk, size_t(n))) {
            writeFailed = true;
            break;
        }
        received += n;
    }
    // A cancel that came with the last bytes still counts.
    if (!cancelled) progressUpdate(0x7fffffff, -1, &cancelled);
    if (body.cancelled()) cancelled = 1;
    body.close();
    bool synced = fsync(out) == 0;
    close(out);
    endProgAlert();
    if (cancelled) {
        unlink(partial.c_str());
        return -1;
    }
    if (writeFailed || !synced) {
        unlink(partial.c_str());
        doAlert(kCantDownload, kCreateFailed);
        return -1;
    }
    if (received < length) {
        // The server stopped or stalled before the whole archive came.
        unlink(partial.c_str());
        doAlert(kCantDownload, kServerDown);
        return -1;
    }
    if (rename(partial.c_str(), archive.c_str()) != 0) {
        unlink(partial.c_str());
        doAlert(kCantDownload, kCreateFailed);
        return -1;
    }
    setTypeCreator(archive, kTypeUnknown, kTypeUnknown);
    return 0;
}

}  // namespace

UiWindow* welcomeWindow() { return welcome; }

void maybeDoWelcomeWindow()
{
    if (!freshStart || sampleTrackInLibrary()) return;
    std::string folder = makeSampleFolder();
    if (!folder.empty() && sampleSetComplete(folder)) {
        loadLibrary(1);
        return;
    }
    if (welcome) {
        uiSelectWindow(welcome);
        return;
    }
    welcome = uiCreateWindow("Welcome");
    if (!welcome) reportFatalError(-1, "maybeDoWelcomeWindow", "welcome", 46);
    uiRegisterWindowForIDs(2000, 2099, welcome);
    uiSetWindowOpacity(welcome, 0);
    uiSelectWindow(welcome);
    uiShowWindow(welcome);
    uiSetWindowHandler(welcome, [](const UiEvent& e) {
        // The close box closes it (a close the handler kept would also keep the application's
        // quit from closing its windows).
        if (e.kind == UiEventKind::windowClose) return -1;
        if (e.kind != UiEventKind::controlHit || uiControlSignature(e.control) != kCtlButton) return -1;
        if (uiControlID(e.control) == 2001) postCommand(fourCC("dlsm"));
        closeWelcome();
        return 0;
    });
    if (UiControl* pane = uiFindControl(welcome, kCtlUserPane, 2000))
        uiSetDrawHandler(pane, [](UiControl*, UiContext& ctx, const UiRect& r) {
            ctx.drawPNG(pathInFolder(resourcesFolder, "splash.png"), r);
        });
    uiSetControlText(uiFindControl(welcome, kCtlStaticText, 2000),
                     "Brevolta can download a set of sample songs from the Internet, so that you can try the decks right away.");
    uiSetWindowOpacity(welcome, 1);
}

void downloadSampleSongs()
{
    // The progress alert keeps the interface alive while this runs: a second 'dlsm' meanwhile
    // has nothing to add.
    static bool running = false;
    if (running) return;
    struct Running {
        Running() { running = true; }
        ~Running() { running = false; }
    } guard;

    if (sampleTrackInLibrary()) {
        doAlert(kCantDownload, "Some sample songs are still in the library. If you want to download them again, delete the existing sample songs.");
        return;
    }
    for (int d = 0; d < kDeckCount; ++d)
        if (deckIsPlaying(d)) {
            doAlert(kCantDownload, "All decks must be empty during download.");
            return;
        }
    bool loaded = false;
    for (int d = 0; d < kDeckCount; ++d)
        if (deckRecords[d].song) loaded = true;
    if (loaded) {
        if (doPrompt("Decks must be empty for download", "All decks must be empty during download. Eject all decks now?", "Cancel",
                     "Eject", nullptr, 1) == 1)
            return;
        // The Channels pane's Eject (it also clears the deck's views); without the pane, the
        // library's own.
        for (int d = 0; d < kDeckCount; ++d) {
            if (!deckRecords[d].song) continue;
            if (paneHooks.deckButton)
                paneHooks.deckButton(d, kDeckEject);
            else
                ejectTrack(d);
        }
    }

    std::string folder = makeSampleFolder();
    if (folder.empty()) {
        doAlert(kCantDownload, kCreateFailed);
        return;
    }
    std::string archive = folder + "/" + kSampleArchiveName;
    if (!sampleSetComplete(folder)) {
        struct stat st;
        if (stat(archive.c_str(), &st) != 0 && fetchSampleArchive(folder) != 0) return;
        std::string why;
        int r = unpackSampleArchive(archive, folder, &why);
        if (r != 0) {
            std::fprintf(stderr, "Brevolta: the sample archive was not unpacked: %s\n", why.c_str());
            // A refused archive (damaged, or holding anything but the sample set) is of no use
            // for another try; one that could not be written out is kept for the next one.
            if (r == -1) unlink(archive.c_str());
            doAlert("Couldn't unpack downloaded archive",
                    "An error occurred while trying to unpack the archive that was just downloaded. Perhaps 'tar' is not "
                    "available on this machine.");
            return;
        }
        if (!sampleSetComplete(folder)) {
            unlink(archive.c_str());
            doAlert("Download failed",
                    "An error occurred while trying to unpack the archive that was just downloaded: not all files were "
                    "extracted. Contact Tavelique for help.");
            return;
        }
    }
    if (loadLibrary(1) == 0) unlink(archive.c_str());
}
