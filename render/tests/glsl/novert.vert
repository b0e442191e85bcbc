// A vertex stage without vertex inputs.
#version 450

layout(location = 0) out vec2 vUV;

void main() {
    gl_Position = vec4(float(gl_VertexIndex), 0.0, 0.0, 1.0);
    vUV = vec2(0.0);
}
