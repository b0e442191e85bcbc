// The deletion self-test behind "orvel-switcher --test-delete DIR": builds a scratch data root
// with a small library in the new folder DIR (HOME and ORVEL_OENV_CACHE are pointed into it),
// deletes entries from it with the real scan, choice and deletion code and prints one "ok" or
// "FAIL" line per check on standard output. The scratch folder is left in place.
#pragma once

#include <string>

// 0 when every check passed, 1 when one failed, 2 when the test did not start (DIR exists,
// or the data root or environments folder would not be inside DIR: ORVEL_HOME_ROOT or
// ORVEL_HOME_ENVS is set), having then written nothing but DIR itself.
int runTestDelete(const std::string& dir);
