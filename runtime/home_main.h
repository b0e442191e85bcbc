// The command line of orvel-home: reads every argument once, left to right, then runs one mode.
#pragma once

#include <string>

// Exit statuses of the program's modes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The program's entry (main calls it; tests call it in-process). Results go to standard
// output, diagnostics to standard error as "[orvel-home] " lines. Returns the exit status.
int orvelHomeMain(int argc, char** argv);

// The build date in the form "Oct 21 2026", from the date digits of the build stamp; empty
// when the stamp holds no date.
std::string buildDate();
