#version 450
// Indexes an array of scene blocks with a value known only at run time.
layout(set = 0, binding = 0) uniform SceneBlock {
    mat4 world;                          // 0
} scene[2];
layout(location = 0) in vec3 position;
void main() { gl_Position = scene[gl_InstanceIndex & 1].world * vec4(position, 1.0); }
