// Fragment stage of the built-in programs for Clay homes and models. Built twice: as is
// and with CUTOUT defined (fragments whose alpha is below 0.5 are discarded).
#version 450

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColor;
layout(location = 3) in vec2 vUV1;

layout(location = 0) out vec4 outColor;

layout(set = 2, binding = 0) uniform sampler linearWrapSampler;
layout(set = 2, binding = 1) uniform texture2D baseColorTex;
layout(set = 2, binding = 2) uniform texture2D lightmapTex;

void main() {
    vec4 base = texture(sampler2D(baseColorTex, linearWrapSampler), vUV);
    vec3 light = texture(sampler2D(lightmapTex, linearWrapSampler), vUV1).rgb;
    vec4 color = base * vColor * vec4(light, 1.0);
#ifdef CUTOUT
    // Ordered comparison: a NaN alpha is kept. The output is only ever stored whole, so
    // the alpha-only prepass stage can be derived from this module.
    if (color.a < 0.5)
        discard;
#endif
    outColor = color;
}
