// Vertex stage of the frame tests: both eyes from one multiview draw.
#version 450
#extension GL_EXT_multiview : require

layout(location = 0) in vec3 position;

layout(set = 0, binding = 0) uniform GlobalUniforms {
    mat4 clipFromWorld[2];
} globalUniforms;

layout(push_constant) uniform PushConstants {
    mat4 worldFromModel;
    vec4 tintColor;
} pc;

void main() {
    gl_Position = globalUniforms.clipFromWorld[gl_ViewIndex] * pc.worldFromModel *
                  vec4(position, 1.0);
}
