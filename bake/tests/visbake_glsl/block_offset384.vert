#version 450
// Reads only the scene block member at byte offset 384 (fixed while a home is shown).
layout(set = 0, binding = 0) uniform SceneBlock {
    mat4 viewProj[6];                    // 0
    layout(offset = 384) mat4 world;     // 384
    layout(offset = 448) vec4 clock;     // 448
} scene;
layout(location = 0) in vec3 position;
void main() { gl_Position = scene.world * vec4(position, 1.0); }
