// Moved to testing/zip_fixture.h; this forwards for tests that still include it here.
#pragma once

#include "testing/zip_fixture.h"
