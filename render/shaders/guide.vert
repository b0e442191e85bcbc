// Guide triangles in world space, one clip matrix per eye; alpha scaled by the pipeline.
#version 450
#extension GL_EXT_multiview : require

layout(constant_id = 0) const float kAlphaFactor = 1.0;

layout(push_constant) uniform GuidePush {
    mat4 clipFromWorld[2];
} push;

layout(location = 0) in vec3 position;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 vColor;

void main() {
    gl_Position = push.clipFromWorld[gl_ViewIndex] * vec4(position, 1.0);
    vColor = vec4(color.rgb, color.a * kAlphaFactor);
}
