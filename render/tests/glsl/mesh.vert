// Vertex stage of the renderer's program tests: every float role and the push block.
#version 450

layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec2 texcoord0;
layout(location = 3) in vec2 uv1;
layout(location = 4) in vec4 color;

layout(location = 0) out vec2 vUV;

layout(set = 0, binding = 0) uniform GlobalUniforms {
    mat4 clipFromWorld[2];
} globalUniforms;

layout(push_constant) uniform PushConstants {
    mat4 worldFromModel;
    vec4 tintColor;
    vec4 uvTransformU;
    vec4 uvTransformV;
} pc;

void main() {
    gl_Position = globalUniforms.clipFromWorld[0] * pc.worldFromModel * vec4(position, 1.0);
    vUV = texcoord0 + uv1 + normal.xy + color.xy + pc.tintColor.xy +
          vec2(pc.uvTransformU.x, pc.uvTransformV.x);
}
