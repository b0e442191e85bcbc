// Fragment stage of the frame tests: the mesh's colour.
#version 450

layout(location = 0) out vec4 outColor;

layout(push_constant) uniform PushConstants {
    mat4 worldFromModel;
    vec4 tintColor;
} pc;

void main() {
    outColor = pc.tintColor;
}
