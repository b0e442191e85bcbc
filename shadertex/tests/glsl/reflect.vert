#version 450
#extension GL_EXT_multiview : require
// Vertex inputs of several kinds, built-ins, a push-constant block and a scene block.
layout(location = 0) in vec3 inPosition;
layout(location = 1) in vec2 inUv;
layout(location = 2) in uvec4 inJoints;
layout(location = 3) in float inWeight;
layout(location = 5) in ivec2 inPacked;

layout(push_constant) uniform Push {
    mat4 worldFromModel;
    vec4 color;
} pc;

layout(set = 0, binding = 0) uniform Scene {
    mat4 clipFromWorld[2];
} scene;

layout(location = 0) out vec2 outUv;

void main() {
    outUv = inUv + float(inJoints.x) + inWeight + float(inPacked.y) + float(gl_VertexIndex + gl_InstanceIndex);
    gl_Position = scene.clipFromWorld[gl_ViewIndex] * pc.worldFromModel * vec4(inPosition, 1.0) * pc.color;
}
