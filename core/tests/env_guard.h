// Moved to testing/env_guard.h; this forwards for tests that still include it here.
#pragma once

#include "testing/env_guard.h"

using testing_support::EnvGuard;
