// Writes the colour output's alpha through an access chain.
#version 450

layout(location = 0) out vec4 outColor;

void main() {
    outColor = vec4(1.0);
    outColor.a = 0.5;
}
