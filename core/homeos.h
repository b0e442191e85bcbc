// Operating-system helpers shared by the runtime, the installer, the switcher and the packer:
// where the shared files live, what the running process is, and other copies of a program.
//
// Everything here reads the environment or Linux's /proc at the moment of the call and caches
// nothing; no function reports an error (an unreadable /proc file hides its process or gives an
// empty or zero result). All functions may be called from any thread; they share no state.
//
// Functions that read /proc take its root as a last argument so tests can point them at a
// fake tree. The searches for other processes (copies, SteamVR, running runtimes) default to
// processRoot(), which tests set to a folder showing only the processes they started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cache_base.h"

namespace homeos {

// The real process file system.
inline constexpr const char* kProcRoot = "/proc";

// Where the searches for other processes look: ORVEL_PROC_ROOT when it is set and not empty
// (a test's folder of links to the /proc entries of the processes it started), else /proc.
std::string processRoot();

// The data root: ORVEL_HOME_ROOT unchanged when it is set (also empty or relative), else
// $HOME/orvel-home, with "/home/steamos" standing in for an unset or empty HOME.
std::filesystem::path root();

// The folder of installed environments: ORVEL_HOME_ENVS unchanged when it is set, else
// root()/"envs".
std::filesystem::path envs();

// The running executable's path, the target of <proc>/self/exe (at most 4095 bytes are
// read); empty when the link cannot be read.
std::filesystem::path selfPath(const std::string& proc = kProcRoot);

// Resident memory of this process in MiB (2^20 bytes), from <proc>/self/statm times the
// page size; 0 when the file cannot be opened or does not start with two numbers.
double ramMB(const std::string& proc = kProcRoot);

// Ids of the other processes whose comm line equals `name` exactly and that were started
// without arguments (their cmdline is not empty and holds one byte or fewer than two zero bytes).
// An empty cmdline is never a copy: a zombie's, an exiting process's, and that of a process
// in the middle of its exec (the new name shows before the arguments are in place) all read
// empty whatever the process was started with. The calling process is never included. Order
// is that of the listing; processes that vanish or cannot be read are skipped; empty when
// `proc` cannot be listed. `name` is compared as given: the kernel cuts comm to 15 bytes, so
// longer names never match.
std::vector<int32_t> runningCopies(const std::string& name,
                                   const std::string& proc = processRoot());

// Terminates the copies runningCopies(name) finds: SIGTERM to each, then up to 50 checks
// 100 ms apart whether any still exists, then SIGKILL to each without waiting. Returns at
// once when there are none; otherwise blocks for up to about 5 s.
// Each candidate is pinned with a pidfd and confirmed to still be a copy before any signal,
// so a process id reused after the listing is never signalled; only where the kernel has no
// pidfds are plain process ids signalled.
void stopCopies(const std::string& name, const std::string& proc = processRoot());

// True when a /proc entry's comm line is exactly "vrserver" (SteamVR's server).
bool steamVrRunning(const std::string& proc = processRoot());

// Replaces the process with a new run of selfPath() given the arguments of
// <proc>/self/cmdline (or the executable path alone when that cannot be read) and the
// current environment; set any variables the new run needs before calling. Never returns:
// when the replacement fails the process exits with status 1. Buffered standard output is
// flushed first.
[[noreturn]] void restartSelf(const std::string& proc = kProcRoot);

}  // namespace homeos
