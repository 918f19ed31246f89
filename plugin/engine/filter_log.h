#pragma once
// Debug-log helpers for the system log. DLogImpl writes when level > 1 (otherwise the line
// "Skipping,!( level > 1)"); DLogTwig writes when flag is 0. The filter log file itself is
// handled by the engine (Quorvantic::logAction, loadLogFile, truncateLogFile).

void DLogImpl(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void DLogTwig(int flag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
