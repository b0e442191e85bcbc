// A fragment stage declaring the scene block members the frame uniforms fill by name.
#version 450

layout(location = 0) out vec4 outColor;

layout(set = 0, binding = 0) uniform GlobalUniforms {
    mat4 clipFromWorld[2];
    mat4 u_skyboxClipFromWorld;
    mat4 viewFromWorld;
    vec4 worldCameraPos;
    vec3 fogColor;
    float fogStart;
    float fogDensity;
    float time;
    vec2 viewportSize;
    float reverseZ;
    float reverseZFlag;
    float whitePoint;
} globalUniforms;

void main() {
    outColor = globalUniforms.worldCameraPos + vec4(globalUniforms.fogColor, 1.0) *
               globalUniforms.fogStart * globalUniforms.fogDensity * globalUniforms.time *
               globalUniforms.reverseZ * globalUniforms.reverseZFlag * globalUniforms.whitePoint +
               globalUniforms.clipFromWorld[1][0] + globalUniforms.u_skyboxClipFromWorld[0] +
               globalUniforms.viewFromWorld[0] + vec4(globalUniforms.viewportSize, 0.0, 0.0);
}
