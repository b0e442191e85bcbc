// Selection highlight: the colour of the one-texel texture, opaque.
#version 450

layout(set = 0, binding = 1) uniform sampler2D tex;

layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 outColor;

void main() {
    outColor = vec4(texture(tex, vUV).rgb, 1.0);
}
