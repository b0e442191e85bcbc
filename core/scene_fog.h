// Process-wide state of scene loading: the scene's fog, written by the HSTF reader and the baked
// scene reader and read by the renderer every frame, and the flag that keeps texture data
// compressed once any load has started.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// The fog of the loaded scene. Copying the record copies exactly these fields.
struct SceneFog {
    uint8_t set = 0;                 // a scene component supplied fog
    float color[4] = {0, 0, 0, 0};   // r, g, b, a
    float start = 0;
    float density = 0;
    uint8_t fromTravelCurves = 0;    // start and density come from fog travel curves
};

// The one fog record of the process; every reader and writer holds g_sceneFogMutex for the
// whole access.
extern SceneFog g_sceneFog;
extern std::mutex g_sceneFogMutex;

// Set to 1 by every load before its threads start and never cleared: importers then hand
// textures on as shared compressed sources instead of decoded pixels.
extern std::atomic<int> g_deferTextures;

// A copy of the fog record taken under its mutex.
SceneFog sceneFogSnapshot();
