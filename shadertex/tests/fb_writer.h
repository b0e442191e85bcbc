// Moved to testing/fb_writer.h; this forwards for tests that still include it here.
#pragma once

#include "testing/fb_writer.h"
