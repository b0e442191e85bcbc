// Fragment stage of the renderer's program tests: scene and light blocks, a reflection cube,
// and material, light-probe and instance blocks with a texture in set 2.
#version 450

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 outColor;

layout(set = 0, binding = 0) uniform GlobalUniforms {
    mat4 clipFromWorld[2];
} globalUniforms;
layout(set = 0, binding = 2) uniform samplerCube reflectionMap;
layout(set = 1, binding = 0) uniform LightUniforms {
    layout(offset = 128) vec4 iblDiffuseTint;
} lightUniforms;
layout(set = 2, binding = 0) uniform MatParams {
    vec4 baseColor;
    int useFog;
} matParams;
layout(set = 2, binding = 1) uniform LightProbes {
    vec4 probe;
} lightprobesParams;
layout(set = 2, binding = 2) uniform InstanceParams {
    vec4 values;
} instanceParams;
layout(set = 2, binding = 4) uniform sampler2D baseColorTex;

void main() {
    vec4 c = texture(baseColorTex, vUV) * matParams.baseColor * lightUniforms.iblDiffuseTint;
    c += lightprobesParams.probe + instanceParams.values + texture(reflectionMap, vec3(vUV, 1.0));
    if (matParams.useFog != 0) c *= 0.5;
    outColor = c;
}
