#version 450
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
// Each member of the material block is loaded once, in member order, so that a test can
// make one member constant at a time and count the folds.
struct Pair {
    float a;
    int b;
};

layout(set = 2, binding = 0) uniform MatParams {
    float f0;
    float f1;
    int i0;
    uint u0;
    vec4 v0;
    mat4 m0;
    layout(row_major) mat4 m1;
    float arr[4];
    Pair pair;
    double d;
    ivec2 iv;
    int16_t h;
} mp;

layout(set = 0, binding = 0) uniform SceneBlock {
    vec4 tint;
} sceneBlock;

layout(location = 0) flat in int idx;
layout(location = 0) out vec4 color;

void main() {
    vec4 c = vec4(mp.f0, mp.f1, float(mp.i0), float(mp.u0));
    c += mp.v0;
    c += mp.m0 * vec4(1.0);
    c += mp.m1 * vec4(1.0);
    c += vec4(mp.arr[1]);
    c += vec4(mp.arr[idx & 3]);
    Pair p = mp.pair;
    c += vec4(p.a + float(p.b));
    c += vec4(float(mp.d));
    c += vec4(mp.iv, 0, 0);
    c += vec4(float(mp.h));
    c *= sceneBlock.tint;
    color = c;
}
