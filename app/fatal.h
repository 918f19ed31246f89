#pragma once
// Fatal-error reporting and never-failing allocation, used by every part of Brevolta.

#include <cstddef>
#include <cstdint>

// Reports a failed status and ends the process. Returns only when code is 0 or when a fatal
// error was already reported. Prints "zor: %d %.4s %d\n" (code, first four characters of the
// source file name, line) on standard error, runs the shutdown steps once and exits non-zero.
// Safe to call from any thread.
void reportFatalError(int32_t code, const char* functionName, const char* sourceFile, int line);

// size zero-filled bytes; a size of 0 or less, or a failed allocation, is a fatal error
// (myalloc, mainey, 1778). Never returns null. Release with free().
void* myalloc(long size);

// reportFatalError for call sites that cannot go on: when another thread is already ending
// the process (reportFatalError returned), waits for the end instead of returning.
[[noreturn]] void fatalError(int32_t code, const char* functionName, const char* sourceFile, int line);
