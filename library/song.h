#pragma once
// One library track, and the library list. The library operations live in library/songs.h.

#include <cstdint>

#include "platform/file_location.h"

enum SongState : int16_t { kSongMissing = 0, kSongReady = 1, kSongCued = 2, kSongPlaying = 3, kSongPlayed = 4 };
enum SongFormat : uint8_t { kFormatWAVE = 0, kFormatAIFF = 1, kFormatMP3 = 2, kFormatRaw = 3 };

struct Song {
    int32_t trackID;
    Song* next;
    char* title;    // owned, NUL-terminated, never null once read or inserted
    char* artist;   // owned
    char* album;    // owned
    uint8_t trackNum;
    uint32_t discID;
    uint8_t format;  // SongFormat
    FileSpec fileSpec;  // empty name: the default file in the audio-files folder
    float bpm;
    float bpmError;
    float bpmCoverage;
    int32_t durationSecs;
    int32_t fileSize;
    int32_t audioStart;
    int32_t delStartBytes;
    int32_t delStartFrame;  // MP3 frame number + 1 for delStartBytes; 0 = not worked out yet
    int32_t totalSamples;
    int32_t delEndSamples;
    int16_t bitrateKbps;  // 0 = variable bit rate
    int16_t state;        // SongState
    uint32_t stateTime;
    int32_t firstBeatSamp;
    uint8_t* ovwData;  // owned
    int32_t ovwLen;
    int32_t ovwInfo;
    float ovwBPM;
    int16_t beatCount;
    int32_t* beatSamps;  // owned
    int32_t vbrFrameCount;
    void* vbrMap;  // owned, format of the MP3 source's VBR map
    uint8_t deck;
    uint8_t noBPM;
    uint8_t hidden;
    uint8_t played;
    uint8_t picked;
    uint8_t markDelete;
    uint8_t checked;
    uint8_t loadFailed;
};

extern Song* songList;        // head of the library list, in the order tracks entered it
extern int libraryChanged;    // 1 when the list or a saved field changed since the last save
extern int missingSongCount;  // tracks whose file has not (yet) been found
extern int songCheckIdle;     // 1 when no file-check pass runs
