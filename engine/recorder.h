#pragma once
// Recording the stereo audio input (slot 5) to a WAV file.
//
// The device callback converts every 512-frame input buffer to 16-bit little-endian stereo and
// queues it (recordInput); the status thread writes the queue to a temporary ".tempRaw%05d.wav"
// file in the audio-files folder (drainRecordQueue, from updateRecordWindow). When the user is
// done the recording is normalised if asked, saved to a WAV file of the user's choice and/or
// put into the import queue (saveRecording).
//
// Threads. The queue is a fixed ring of buffers with one producer (the callback, under ioLock)
// and one consumer (the status thread): the callback never allocates, locks or waits, and a
// buffer it fills is handed over with a release store of the ring's tail. Should the writer fall
// so far behind that the ring is full, the callback counts the buffers it could not queue and
// the writer puts the same length of silence in their place, so the recording keeps its time.
// The window flag, the recording flag and the peaks are atomics; everything else belongs to
// the main thread and its cooperative threads.
//
// Failures. A write that fails (a full disk, a file-size limit, a removed drive) stops the
// recording: what was written up to then is kept (cut back to whole frames) and the user is
// told; it can still be saved elsewhere or discarded. A save or normalisation that fails leaves
// the recording in its temporary file, as a cancelled save dialog does. Files the user chose
// are replaced atomically: written beside the destination and renamed over it.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/audio.h"
#include "platform/bytes.h"
#include "platform/file_location.h"

constexpr int kRecordBufferFrames = 512;
constexpr int kRecordBufferBytes = kRecordBufferFrames * 4;  // 2048
constexpr int kRecordQueueBuffers = 1024;                    // about 11.9 s of input
constexpr double kRecordProgressBytes = 3000000;             // normalising shows progress above

// One queued input buffer: 512 stereo frames, int16 little-endian, left then right.
struct RecordBuffer {
    uint8_t data[kRecordBufferBytes];
    int32_t byteCount;   // 2048
    int32_t gapBefore;   // buffers lost just before this one (the ring was full)
};

// Window and recording state.
extern std::atomic<int32_t> recordWindowOpen;  // the callback hands buffers over only then
extern std::atomic<int32_t> recording;         // input is being captured
extern int recordFileRef;                      // open temporary file; 0 = none
extern FileSpec recordTempSpec;                // its location
extern int32_t recordedFrames;                 // frames written to the temporary file
extern std::atomic<int32_t> recordingPeak;     // largest |sample| (0 ... 32768) since the recording began
extern std::atomic<int32_t> recMeterPeak[2];   // largest |sample| per channel since the meters showed
extern int32_t clipTime[2];                    // seconds of the last clip per channel; 0 = light off
extern int32_t shownPercent;                   // normalise percentage last shown; -1 none

// Record window settings (its state block).
extern int32_t normalizePercent;  // 90: target peak level in percent of full scale
extern int32_t normalizeOn;       // 1: normalise before saving or importing
extern int32_t saveMode;          // 0 save to a file and import it, 1 import only, 2 save only
extern std::string recordFolderPath;  // folder last saved into; "" none
extern FileSpec lastSaveFolder;        // the same as a location; the save dialog starts there

// ---------------------------------------------------------------------------------------------
// Device callback

// One input buffer of slot 5's stream; the slot's first channel is `channel`. Ignored unless
// the Record window is open, the buffer holds 512 frames and the stream has channel + 1.
void recordInput(const AudioBuffer& buffer, int channel);

// ---------------------------------------------------------------------------------------------
// Main side (main thread and its cooperative threads)

// Writes what the callback queued to the temporary file. A failed write stops the recording,
// cuts the file back to its whole frames and tells the user. Returns 0, or the errno of the
// write that failed.
int drainRecordQueue();
// Buffers waiting for the writer.
int recordQueueLength();
// Empties the queue without writing (the window goes, or a write failed).
void clearRecordQueue();

// Record button (and the space bar): a new temporary file when there is none (44 zero bytes
// for the header written at save time), then capture. 0, or -1 after an alert (the audio-files
// folder is missing or the file cannot be written).
int startRecording();
// Stop button: capture ends; waits (yielding) up to 4 s for the writer to empty the queue.
void stopRecording();
// Discard button (also on Close): closes and deletes the temporary file (not while recording).
void discardRecording();
// Save/Import button. 0 done, -1 failed or cancelled (the recording stays, ready to continue).
int saveRecording();
// The recording (normalised when normalizeOn) into the file at path, which it replaces
// atomically; the temporary file goes. 0, or -1 after an alert (the recording stays).
int writeRecordingTo(const std::string& path);
// Save without the dialog and without importing (brevolta-tool): the WAV header, then
// writeRecordingTo. 0 or -1.
int saveRecordingToPath(const std::string& path);
// Normalises the recording into `destination` (a path; "" = ".tempNormalize.wav" beside the
// temporary file, which then takes its place). 0, -1 cancelled, -2 failed (after an alert).
int doNormalize(const std::string& destination);

// "Record time: %d:%02d" [".%d" when frames != 0] ", file size: %.1f MB".
std::string recordTimeText(int32_t frames);
// The normalisation factor for a peak: percent x 327.67 / max(peak, 100).
double normalizeFactor(int32_t percent, int32_t peak);
// The smallest n in 1 ... 999 for which no import item is named "Recording n"; 0 when none is
// free.
int nextRecordingNumber();

// The mode saveRecording follows: saveMode, or 2 (save to a file only) while recordings cannot
// be imported (queueRecordingForImport is null).
int effectiveSaveMode();

// The path of the temporary file (empty when none).
std::string recordTempPath();

// Puts a WAV file into the import queue and the Import list: `isTempRaw` when it is the
// recording's own temporary file (import only), named `displayName`. 0 when queued, -1 when the
// queue refused it. The import queue's queueRecordingImport, installed by initRecorder; while it
// is null (brevolta-tool, the core tests) the Record window's import modes are greyed.
extern int (*queueRecordingForImport)(const FileSpec& wav, bool isTempRaw, const char* displayName);

// ---------------------------------------------------------------------------------------------
// Record window block of the state file (version >= 16): int32 normalizePercent, normalizeOn,
// saveMode, then recordFolderPath as a string record.

struct RecordWindBlock {
    bool present = false;
    int32_t normalizePercent = 90, normalizeOn = 1, saveMode = 0;
    std::string folder;
};
bool readRecordWindBlock(ByteReader& file, int32_t version, RecordWindBlock& out);
void applyRecordWindBlock(const RecordWindBlock& b);
void saveRecordWindState(ByteWriter& file);
// The settings back to their defaults.
void resetRecordWindSettings();

// ---------------------------------------------------------------------------------------------
// The Record window (engine/recordwindow.cpp)

// Start-up (initUI, before the Import pane): the Import pane's 'iare' opens the Record window,
// and recordings are put into the import queue (queueRecordingForImport).
void initRecorder();
// Opens the Record window, or brings it to the front (the Import pane's 'iare').
void doRecord();
// Status thread: the queue to the file, the time text, clip lights, meters (at most every 75 ms).
void updateRecordWindow();
// Whether the window exists.
bool recordWindowExists();
// Closes the window as its Close button does (asks before discarding a recording). 0 closed,
// -1 the user kept it open.
int closeRecordWindow();
