// A cut-out fragment stage: its set-2 block is named for the alpha mask.
#version 450

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 outColor;

layout(set = 2, binding = 0) uniform CutParams {
    float cutoff;
} alphaMaskParams;

void main() {
    vec4 c = vec4(vUV, 0.0, vUV.x);
    if (c.a < alphaMaskParams.cutoff) discard;
    outColor = c;
}
