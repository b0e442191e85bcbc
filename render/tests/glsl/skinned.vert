// Skinned vertex stage of the renderer's program tests (joint indices make it skinned).
#version 450

layout(location = 0) in vec3 position;
layout(location = 1) in uvec4 jointIndices;
layout(location = 2) in vec4 boneWeights;

layout(location = 0) out vec2 vUV;

layout(set = 0, binding = 0) uniform GlobalUniforms {
    mat4 clipFromWorld[2];
} globalUniforms;

layout(set = 2, binding = 3) uniform SkinningMatrices {
    mat4 joints[256];
} sbSkinningMatrices;

layout(push_constant) uniform PushConstants {
    mat4 worldFromModel;
} pc;

void main() {
    vec4 p = sbSkinningMatrices.joints[jointIndices.x] * vec4(position, 1.0) * boneWeights.x;
    gl_Position = globalUniforms.clipFromWorld[0] * pc.worldFromModel * p;
    vUV = vec2(0.0);
}
