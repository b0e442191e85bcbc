// Simplification of a world's triangle-mesh colliders, once per load of a scene.
#pragma once

#include "core/home_world.h"

// Marks every triangle-mesh collider (kind 3) of the world as simplified; a collider already
// marked is left alone, so a second call changes nothing. Cannot fail.
void simplifyWorldMeshes(HomeWorld& world);
