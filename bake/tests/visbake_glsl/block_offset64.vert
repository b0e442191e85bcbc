#version 450
// Reads the scene block member at byte offset 64, which changes while a home is shown.
layout(set = 0, binding = 0) uniform SceneBlock {
    mat4 viewProj;                       // 0
    mat4 sway;                           // 64
} scene;
layout(location = 0) in vec3 position;
void main() { gl_Position = scene.sway * vec4(position, 1.0); }
