#version 450
// Displaces its vertices with a texture while reading only fixed scene data.
layout(set = 0, binding = 0) uniform SceneBlock {
    mat4 viewProj;                       // 0
} scene;
layout(set = 1, binding = 0) uniform sampler2D height;
layout(location = 0) in vec3 position;
void main() {
    float h = textureLod(height, position.xz, 0.0).r;
    gl_Position = scene.viewProj * vec4(position + vec3(0.0, h, 0.0), 1.0);
}
