#version 450
// A full-screen triangle from the vertex index alone.
void main() {
    int i = gl_VertexIndex;
    gl_Position = vec4(vec2((i << 1) & 2, i & 2) * 2.0 - 1.0, 0.0, 1.0);
}
