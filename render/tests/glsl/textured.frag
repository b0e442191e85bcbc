// Fragment stage of the streaming tests: the colour of one material texture.
#version 450

layout(location = 0) out vec4 outColor;

layout(set = 2, binding = 0) uniform sampler2D baseColorTex;

void main() {
    outColor = vec4(texture(baseColorTex, vec2(0.5)).rgb, 1.0);
}
