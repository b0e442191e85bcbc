// A fragment stage with an 80-byte push block of unrecognised names.
#version 450

layout(location = 0) out vec4 outColor;

layout(push_constant) uniform Push {
    mat4 m;
    vec4 k;
} p;

void main() {
    outColor = p.m[0] + p.k;
}
