// Vertex stage for the name-rehydration tests (names are stripped by the test).
#version 450

layout(location = 0) in vec3 a0;
layout(location = 1) in vec2 a1;
layout(location = 2) in vec2 a2;
layout(location = 3) in vec4 a3;
layout(location = 4) in vec4 a4;
layout(location = 5) in vec4 a5;
layout(location = 0) out vec4 o0;

struct Inner { vec4 a; vec4 b; vec4 c; vec4 d; };
layout(push_constant) uniform P { Inner inner; } pc;
layout(set = 2, binding = 1) uniform texture2D vt1;
layout(set = 2, binding = 7) uniform sampler vs7;

void main() {
    o0 = vec4(a0, 1) + vec4(a1, a2) + a3 + a4 + a5 + pc.inner.a + pc.inner.d +
         textureLod(sampler2D(vt1, vs7), a1, 0.0) + vec4(float(gl_VertexIndex));
    gl_Position = o0;
}
