// Fragment stage whose only block value (0.5 in the tests) never folds.
#version 450

layout(location = 0) out vec4 outColor;
layout(set = 2, binding = 0) uniform MatParams { float roughness; } matParams;

void main() { outColor = vec4(matParams.roughness); }
