// Debug view overlay: the draw's colour, shaded by the face's slope to a fixed light when
// shading is on.
#version 450

layout(constant_id = 0) const int kShading = 1;

layout(location = 0) in vec3 worldPosition;
layout(location = 1) flat in vec4 color;
layout(location = 0) out vec4 outColor;

const vec3 kLight = vec3(0.349128, 0.847883, 0.399004);

void main() {
    vec3 rgb = color.rgb;
    if (kShading == 1) {
        vec3 n = cross(dFdx(worldPosition), dFdy(worldPosition));
        float s = dot(n, n) > 1e-20 ? abs(dot(normalize(n), kLight)) : 1.0;
        rgb *= 0.42 + 0.58 * s;
    }
    outColor = vec4(rgb, color.a);
}
