// One value per build, shared by every program of that build (cache keys depend on it).
#pragma once

extern const char* const kBuildStamp;
