// Debug view overlay: one record of the storage buffer per draw, picked by the instance.
#version 450
#extension GL_EXT_multiview : require

struct DebugInstance {
    mat4 clipFromModel[2];
    mat4 worldFromModel;
    vec4 color;
};

layout(std430, set = 0, binding = 0) readonly buffer DebugInstances {
    DebugInstance instances[];
};

layout(location = 0) in vec3 position;
layout(location = 0) out vec3 worldPosition;
layout(location = 1) flat out vec4 color;

void main() {
    DebugInstance d = instances[gl_InstanceIndex];
    gl_Position = d.clipFromModel[gl_ViewIndex] * vec4(position, 1.0);
    worldPosition = (d.worldFromModel * vec4(position, 1.0)).xyz;
    color = d.color;
}
