// Skinned vertex stage of the frame tests: each vertex follows its first joint.
#version 450
#extension GL_EXT_multiview : require

layout(location = 0) in vec3 position;
layout(location = 1) in uvec4 jointIndices;
layout(location = 2) in vec4 boneWeights;

layout(set = 0, binding = 0) uniform GlobalUniforms {
    mat4 clipFromWorld[2];
} globalUniforms;

layout(set = 2, binding = 3) uniform SkinningMatrices {
    mat4 joints[256];
} sbSkinningMatrices;

layout(push_constant) uniform PushConstants {
    mat4 worldFromModel;
    vec4 tintColor;
} pc;

void main() {
    vec4 p = sbSkinningMatrices.joints[jointIndices.x] * vec4(position, 1.0);
    gl_Position = globalUniforms.clipFromWorld[gl_ViewIndex] * pc.worldFromModel *
                  vec4(p.xyz * max(boneWeights.x, 1.0), 1.0);
}
