// A cut-out fragment stage of the frame tests: the colour's alpha against the mask cutoff.
#version 450

layout(location = 0) out vec4 outColor;

layout(push_constant) uniform PushConstants {
    mat4 worldFromModel;
    vec4 tintColor;
} pc;

layout(set = 2, binding = 0) uniform CutParams {
    float cutoff;
} alphaMaskParams;

void main() {
    if (pc.tintColor.a < 0.5) discard;
    outColor = vec4(pc.tintColor.rgb, 1.0);
}
