// Vertex stage of the built-in programs for Clay homes and models. Built twice: as is
// (static meshes) and with SKINNED defined (GPU-skinned meshes, up to 256 joints).
#version 450
#extension GL_EXT_multiview : require

layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 color;  // declared for the vertex layout; the tint comes from push constants
layout(location = 3) in vec3 normal;
layout(location = 4) in vec2 lightmapUv;
#ifdef SKINNED
layout(location = 5) in uvec4 boneIndices;
layout(location = 6) in vec4 boneWeights;
#endif

layout(location = 0) out vec2 vUV;
layout(location = 1) out vec4 vColor;
layout(location = 2) out vec3 vNormal;
layout(location = 3) out vec2 vUV1;

layout(set = 0, binding = 0) uniform GlobalUniforms {
    mat4 clipFromWorld[2];  // one per eye
} globalUniforms;

#ifdef SKINNED
layout(set = 2, binding = 3) uniform SkinningMatrices {
    mat4 joints[256];
} sbSkinningMatrices;
#endif

layout(push_constant) uniform PushConstants {
    mat4 worldFromModel;
    vec4 color;
    vec4 uvTransformU;
    vec4 uvTransformV;
} pushConstants;

void main() {
    vec4 p = vec4(position, 1.0);
#ifdef SKINNED
    vec4 skinned = vec4(0.0);
    for (int k = 0; k < 4; ++k)
        skinned += (sbSkinningMatrices.joints[boneIndices[k]] * p) * boneWeights[k];
    float w = boneWeights.x + boneWeights.y + boneWeights.z + boneWeights.w;
    // Unweighted vertices stay at their bind position; others are normalised by the sum.
    float f = w < 0.0001 ? 1.0 : 0.0;
    p = skinned * (1.0 / (w + f)) * (1.0 - f) + p * f;
#endif
    vec4 world = pushConstants.worldFromModel * p;
    gl_Position = globalUniforms.clipFromWorld[gl_ViewIndex] * world;
    vec3 st = vec3(uv, 1.0);
    vUV = vec2(dot(pushConstants.uvTransformU.xyz, st), dot(pushConstants.uvTransformV.xyz, st));
    vColor = pushConstants.color;
    vNormal = normal;
    vUV1 = lightmapUv;
}
