#version 450
#extension GL_EXT_multiview : require
// Resamples the subsampled two-layer scene image with linear filtering, one layer per view.
layout(set = 0, binding = 0) uniform sampler2DArray source;
layout(push_constant) uniform Push { vec2 invSize; } pc;
layout(location = 0) out vec4 color;
void main() {
    color = textureLod(source, vec3(gl_FragCoord.xy * pc.invSize, float(gl_ViewIndex)), 0.0);
}
