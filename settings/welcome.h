#pragma once
// The first start: the Welcome window and the sample-song download.
//
// On a fresh start without sample tracks in the library, a complete "Sample Songs" folder beside
// the bundle is added to the library silently; otherwise the Welcome window ("Welcome", controls
// 2000 ...: the splash picture in 'user' 2000, 'butn' 2001 downloads, any other button closes)
// offers to download the set. The download (command 'dlsm') asks the vendor's server (the
// "ServerHost" setting, settings/servers.h) for "/cgi-bin/brevolta/dlSamps?1.2.3", follows the
// "Location: http://" it answers with, saves the archive (Content-Length bytes, with a progress
// alert that can cancel), unpacks it into "Sample Songs" and adds the samples to the library.
// Every failure ends in an alert; nothing is fatal.

struct UiWindow;

// Start-up: only on a fresh start, and only when no sample track (numbers 1 ... 6) is in the
// library.
void maybeDoWelcomeWindow();
// The 'dlsm' command.
void downloadSampleSongs();

// The Welcome window once made (tests), else nullptr.
UiWindow* welcomeWindow();

// The request's path and query.
constexpr const char* kSampleDownloadPath = "/cgi-bin/brevolta/dlSamps";
