/*
 * Defines the shared fog state and copies it under lock.
 */
#include "core/scene_fog.h"

SceneFog g_sceneFog;
std::mutex g_sceneFogMutex;
std::atomic<int> g_deferTextures{0};

SceneFog sceneFogSnapshot() {
    std::lock_guard<std::mutex> lock(g_sceneFogMutex);
    return g_sceneFog;
}
