#pragma once
// Telling the user something: the stop alert, the prompt with up to three buttons, the
// non-modal list alert and the progress alert that long work on cooperative threads updates.
// With the headless interface backend the alerts print to standard error and take the default
// button; tests answer them through uiSetTestResponder (platform/ui/ui.h).

#include <cstdint>

// Modal stop alert with an OK button. detail may be null. Hides and disposes of the splash
// window first so that start-up alerts are visible. A failure to show it is fatal (doAlert, 277).
void doAlert(const char* message, const char* detail);

// Movable alert with button 1 (always), 2 and 3 (left out when null) and the given default
// button (1 ... 3). Returns the number of the button pressed, 0 for anything else.
// A failure to show it is fatal (doPrompt, 323).
int doPrompt(const char* message, const char* detail, const char* button1, const char* button2,
             const char* button3, int defaultButton);

// Opens a "List Alert" window with the title, message, explanation (may be null) and the list
// (names separated by line breaks) and returns at once; its button closes it. Several may be
// open at once; only the last is remembered.
void doListAlert(const char* title, const char* message, const char* explanation, const char* list);

// The progress alert ("Progress Alert" window, Cancel button 'butn' 500, bar 'prog' 500, range
// 0 ... 100). startProgAlert runs its loop on a cooperative thread; it must not be started
// again while active (end it first).
void startProgAlert(const char* title, int cancellable);
// Nothing unless active. Stores the cancel request into *cancelledOut (if given); when at least
// intervalTicks (1/60 s) passed since the last update and percent >= 0, sets the bar.
void progressUpdate(int intervalTicks, int percent, int* cancelledOut);
// Nothing unless active. Ends the loop, hides the window.
void endProgAlert();
// For copy loops: every 8 ticks, yields and checks for a cancel. Returns 1 when cancelled.
int progressCallback();

// Progress alert state, for the interface code and tests.
bool progAlertActive();
int progAlertBarValue();
void progAlertRequestCancel();  // as the Cancel button or command-"." do
