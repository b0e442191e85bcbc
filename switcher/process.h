// Starting programs and finding running ones, for the switcher: the thumbnail command, the
// background picture and the runtime supervisor start orvel-home (or the switcher itself)
// through these, and the supervisor looks for a runtime that already runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/homeos.h"

namespace homeos {

// Runs argv[0] (a path; no PATH search) with `argv` and the inherited environment. The child
// gets niceness `nice` (absolute) when it is 1 or more, standard output and error on
// /dev/null, and no descriptor above 2. Returns -1 when no child was made; 0 when started and
// not waiting (then *childPid, when given, receives its id and the caller reaps it); when
// waiting, its exit status (127 when argv[0] could not be executed), or -1 when a signal ended
// it or the wait failed. An empty `argv` makes no child.
int32_t run(const std::vector<std::string>& argv, int32_t nice, bool wait,
            int32_t* childPid = nullptr);

// Ids of the other processes whose comm line is exactly `name` and one of whose command-line
// fields (the program path included) is exactly `arg`, in /proc's listing order. The calling
// process is never included; a process that vanishes while it is read is left out. `proc`
// as in core/homeos.h (processRoot(): /proc unless a test confines the search).
std::vector<int32_t> runningWith(const std::string& name, const std::string& arg,
                                 const std::string& proc = processRoot());

}  // namespace homeos

namespace process_detail {

// A NULL-terminated array of pointers into `strings` (which must outlive it), made before a
// fork so that the child allocates nothing.
std::vector<char*> pointers(std::vector<std::string>& strings);
// The current environment as "NAME=value" strings with `name` set to `value` (replacing it).
std::vector<std::string> environmentWith(const std::string& name, const std::string& value);
// In a forked child: closes every descriptor above 2 (close_range, or one by one where the
// kernel lacks it). Async-signal-safe.
void closeFrom3();

}  // namespace process_detail
