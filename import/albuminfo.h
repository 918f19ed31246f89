#pragma once
// The Album Info window: edits the artist and album of a group of tracks together and each
// track's title and number. While the artist or album is typed, two popups offer the names of
// the library that sound alike (same Soundex code), so that spellings stay consistent.
//
// Controls (IDs 400 ... 499): edit fields 'edtx' 400 (artist) and 401 (album); popups 'pmnu'
// 400 (artist matches) and 401 (album matches); the track list 'dbrw' 400 with the editable
// columns 'indx' (number, the sort column) and 'name' (title); 'butn' 400 is OK, any other
// push button cancels. The window is modal: the tracks it edits stay in place while it is open.
//
// Main thread only.

#include <string>
#include <vector>

struct Song;

// The caller's completion: called with the edited tracks when the user clicks OK.
using AlbumInfoCompletion = void (*)(Song** songs, int count);

// The Soundex code of a text: its first character upper-cased (a Latin letter's base letter:
// "É" gives "E"), then the digits of the following letters (A-Z, and the base letters of
// accented Latin letters; other characters are skipped) by "01230120022455012623010202",
// where 0 is not written and does not change the last digit, and any other digit is written
// when it differs from the last one. The first character's digit is the first last digit.
// Leading white space is skipped; no padding; at most 510 characters.
std::string soundexCode(const char* text);

// Opens the window on count tracks (the array is copied; the records must stay until the
// window closes). The first time, the window is set up (failures: fatal, initAlbumInfoWindow).
void doAlbumInfo(Song** songs, int count, AlbumInfoCompletion completion);
// The idle update of the match popups (status thread; at most every 300 ms while open).
void updateAlbumInfoWind();
// The names of the library that sound like text: every entry of the artist (isArtist) or
// album table whose code begins with the text's code, or (artists of several words) with the
// code of its last word, in table order; *selected the first entry that begins with the typed
// text (-1: none).
void setAlbumInfoSoundexList(bool isArtist, const char* text, std::vector<std::string>& listOut, int* countOut,
                             int* selectedOut);
// Fills a match popup ('pmnu' 400 or 401): the texts sorted by their article-stripped form,
// the preselected one selected; none: the single item "Best matches..." ('dflt').
void fillMatchPopup(int count, const std::vector<std::string>& texts, int selected, int popupID);
// Hides the window; accept 1 applies the fields to every track and calls the completion,
// 0 puts every track back as it was.
void closeAlbumInfo(int accept);

bool albumInfoOpen();
// Track numbers of a group: a track with a number sets the next candidate to that number + 1;
// a track with 0 gets the smallest number from the candidate on that no track of the group
// has (at most 99).
void numberAlbumTracks(Song** songs, int count);
