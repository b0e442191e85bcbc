// Selection highlight: the selected mesh's own positions through one matrix.
#version 450

layout(set = 0, binding = 0) uniform selection {
    mat4 mvp;
};

layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv;
layout(location = 0) out vec2 vUV;

void main() {
    gl_Position = mvp * vec4(position, 1.0);
    vUV = uv;
}
