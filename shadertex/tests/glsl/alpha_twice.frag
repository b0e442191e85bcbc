// Stores the colour output twice, discards on one path.
#version 450

layout(location = 0) in vec4 vColor;
layout(location = 0) out vec4 outColor;

void main() {
    outColor = vColor;
    if (vColor.r > 0.5) {
        if (vColor.g > 0.5) discard;
        outColor = vColor * 2.0;
    }
}
