// Vertex stage of the synthetic programs of the variant-bake tests.
#version 450

layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv;
layout(location = 0) out vec2 vUV;

layout(set = 0, binding = 0) uniform GlobalUniforms {
    mat4 clipFromWorld[2];
    layout(offset = 592) float whitePoint;
} globalUniforms;

void main() {
    gl_Position = globalUniforms.clipFromWorld[0] * vec4(position, 1.0);
    vUV = uv;
}
