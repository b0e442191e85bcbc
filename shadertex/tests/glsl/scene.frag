#version 450
// Fragment stage of a home-like program: the full scene block, the light block, per-scene
// light items, and the set-2 material, light-probe, light-baker, instance and skinning blocks.
layout(set = 0, binding = 0) uniform SceneConstants {
    mat4 clipFromWorld[2];
    mat4 skyBoxClipFromWorld[2];
    mat4 viewFromWorld[2];
    mat4 lightGridClipFromWorld;
    mat4 lightGridViewFromWorld;
    vec4 worldCameraPos[2];
    vec4 fogColor;
    float fogStart;
    float fogDensity;
    float fogLinearScale;
    float worldTime;
    vec2 viewportSize;
    float reverseZ;
    float exposure;
    float whitePoint;
} scene;

layout(set = 1, binding = 0) uniform LightParams {
    vec4 iblReflectionTint;
    vec3 iblDiffuseTint;
    float externalAverageLuminance;
    float iblReflectionMaxAdaptationFactor;
    float iblReflectionLuminanceInverse;
    int iblMode;
    float sunIntensity;
} light;

layout(set = 1, binding = 1) uniform sbLightItems {
    vec4 pad[4];
    vec4 iblDiffuseTint;
} items;

layout(set = 1, binding = 2) uniform LightExtra {
    vec4 pad[6];
    ivec4 iblReflectionTint;
} lightExtra;

layout(set = 2, binding = 0) uniform matParams {
    vec4 baseColor;
    float incidentReflectivityF0;
    float roughness;
    float metallic;
    int useFog;
    int useCustomLightmap;
};

layout(set = 2, binding = 1) uniform lightprobesParams {
    vec4 shR;
    vec4 shG;
    vec4 shB;
};

layout(set = 2, binding = 2) uniform lightBakerParams {
    vec4 lightmapScaleOffset;
};

layout(set = 2, binding = 3) uniform InstanceData {
    vec4 instanceParams;
};

layout(set = 2, binding = 4) uniform sbSkinningMatrices {
    mat4 bones[4];
};

layout(location = 0) out vec4 color;

void main() {
    vec4 c = baseColor * incidentReflectivityF0 * roughness * metallic;
    if (useFog != 0) c += scene.fogColor * scene.fogStart * scene.fogDensity;
    if (useCustomLightmap != 0) c += lightmapScaleOffset;
    c *= scene.whitePoint * scene.reverseZ * scene.exposure * scene.fogLinearScale;
    c += scene.clipFromWorld[0][0] + scene.viewFromWorld[1][3] + vec4(scene.viewportSize, scene.worldTime, 1.0);
    c *= light.iblReflectionTint * vec4(light.iblDiffuseTint, light.externalAverageLuminance);
    c *= light.iblReflectionMaxAdaptationFactor * light.iblReflectionLuminanceInverse * float(light.iblMode) *
         light.sunIntensity;
    c += items.iblDiffuseTint + vec4(lightExtra.iblReflectionTint) + shR + shG + shB + instanceParams + bones[1][2];
    color = c;
}
