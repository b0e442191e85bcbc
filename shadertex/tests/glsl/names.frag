// Fragment stage for the name-rehydration tests (names are stripped by the test).
#version 450

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 outColor;

layout(set = 0, binding = 0) uniform G {
    mat4 m0[2];
    mat4 m128[2];
    layout(offset = 592) float f592;
    float f596;
} g;
layout(set = 0, binding = 1) uniform sampler s01;
layout(set = 0, binding = 2) uniform texture2D t02;
layout(set = 1, binding = 0) uniform L {
    mat4 m0;
    layout(offset = 112) vec4 v112;
} l;
layout(set = 1, binding = 1) buffer Items { vec4 e[]; } items;
layout(set = 1, binding = 6) buffer Cells { uint d[]; } cells;

layout(set = 2, binding = 0) uniform M0 { vec4 a; vec4 b; vec4 c; } m0;
layout(set = 2, binding = 2) uniform M2 { vec4 a; vec4 b; layout(offset = 48) vec4 c; } m2;
layout(set = 2, binding = 5) uniform texture2D t5;
layout(set = 2, binding = 3) uniform texture2D t3;
layout(set = 2, binding = 8) uniform sampler s8;
layout(set = 2, binding = 6) uniform sampler s6;
layout(set = 2, binding = 9) uniform sampler s9;
layout(set = 2, binding = 10) uniform texture2D deep8[1][1][1][1][1][1][1][1];
layout(set = 2, binding = 11) uniform texture2D deep9[1][1][1][1][1][1][1][1][1];

void main() {
    vec4 c = texture(sampler2D(t3, s8), uv) + texture(sampler2D(t5, s6), uv) +
             texture(sampler2D(deep8[0][0][0][0][0][0][0][0], s9), uv) +
             texture(sampler2D(deep9[0][0][0][0][0][0][0][0][0], s01), uv) +
             texture(sampler2D(t02, s01), uv);
    outColor = c * g.f592 + m0.a + m2.c + l.v112 + items.e[0] + vec4(cells.d[0]) + g.m0[0][0] +
               g.m128[1][0] + l.m0[0];
}
