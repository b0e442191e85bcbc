// Fragment stage of the variant-bake tests: scene, light and three kinds of set-2 block.
#version 450

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 outColor;

layout(set = 0, binding = 0) uniform GlobalUniforms {
    mat4 clipFromWorld[2];
    layout(offset = 592) float whitePoint;
} globalUniforms;
layout(set = 1, binding = 0) uniform LightUniforms {
    layout(offset = 128) vec4 iblDiffuseTint;
} lightUniforms;
layout(set = 2, binding = 0) uniform MatParams {
    vec4 baseColor;
    float roughness;
    int useFog;
} matParams;
layout(set = 2, binding = 1) uniform LightProbes {
    vec4 probe;
} lightprobesParams;
layout(set = 2, binding = 3) uniform SkinningMatrices {
    mat4 joints[4];
} sbSkinningMatrices;

void main() {
    vec4 c = matParams.baseColor * lightUniforms.iblDiffuseTint * globalUniforms.whitePoint;
    c += lightprobesParams.probe * matParams.roughness + sbSkinningMatrices.joints[1][0];
    if (matParams.useFog != 0) c *= 0.5;
    outColor = c;
}
