#pragma once
// The splash overlay shown while Brevolta starts: it fades in when the interface is built and
// fades out as start-up advances, then is disposed of.

struct UiWindow;

// Replaces the "Splash" window (made from the interface description) by a borderless overlay of
// its bounds showing "splash.png" from the resources folder, and fades it in (10 steps of 30 ms).
void showSplashWindow(UiWindow* splashFromDescription);
// Opacity 1 - fraction while the splash exists; nothing otherwise.
void setSplashWindowProgress(float fraction);
// Hides and disposes of the splash; from then on it does not exist. Safe to call again.
void disposeSplashWindow();
// The overlay while it exists (tests take its picture), else nullptr.
UiWindow* splashWindow();
