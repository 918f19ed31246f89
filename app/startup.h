#pragma once
// Brevolta's start-up and shutdown sequences (app/main.cpp calls runBrevolta).

#include <atomic>
#include <cstdint>
#include <string>

// Set when the shutdown steps begin (quit or fatal error); they run at most once.
extern std::atomic<int32_t> appQuitting;
// Set by the first fatal report; later reports return at once.
extern std::atomic<int32_t> fatalErrorReported;
// Set by loadState when there was no state file (read by the survey and the welcome window).
extern int32_t freshStart;

constexpr const char* kProductName = "Brevolta";
constexpr const char* kProductVersion = "1.2.3";

// The whole life of the program: start-up steps, the main event loop, shutdown. Returns the
// process exit status (main returns it). executableFolder overrides the folder of the running
// program, which the resources folder is found from (tests); empty means the real one.
int runBrevolta(int argc, char** argv, const std::string& executableFolder = std::string());

// The shutdown sequence after the main event loop: sets appQuitting, then the shutdown steps.
void shutdownSequence();
// Shutdown steps 2 ... 8 (audio layer, cooperative threads, engine and power threads, decoder
// lock, MIDI, interface description). Also run by reportFatalError.
void runShutdownSteps();
