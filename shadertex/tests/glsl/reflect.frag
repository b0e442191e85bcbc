#version 450
// Every descriptor kind, block layouts and a nested push-constant struct.
layout(location = 0) in vec2 uv;
layout(location = 1) flat in int idx;
layout(location = 0) out vec4 color;

layout(set = 2, binding = 0) uniform sampler2D albedo[4];
layout(set = 2, binding = 1) uniform samplerCube sky;
layout(set = 2, binding = 2) uniform sampler2DShadow shadowMap;
layout(set = 2, binding = 3, rgba8) uniform writeonly image2D storeImage;
layout(set = 2, binding = 4) uniform texture2D separateTexture;
layout(set = 2, binding = 5) uniform sampler separateSampler;
layout(set = 2, binding = 6) uniform texture3D volume;
layout(constant_id = 0) const int kCount = 2;
layout(set = 2, binding = 7) uniform sampler2D specSized[kCount];

layout(set = 1, binding = 0) uniform VecBlock { vec3 dir; float intensity; } vecBlock;
layout(set = 1, binding = 1) uniform MatBlock { mat4 m; } matBlock;
layout(set = 1, binding = 2) uniform ArrBlock { float weights[3]; } arrBlock;
layout(set = 1, binding = 3) uniform AnonBlock { vec4 tint; int flags; ivec2 pair; };
layout(set = 1, binding = 4) buffer Storage { vec4 data[]; } storage;

struct PushData {
    mat4 worldFromModel;
    vec4 color;
};
layout(push_constant) uniform PushBlock { PushData pushConstants; } pc;

void main() {
    vec4 c = texture(albedo[idx & 3], uv) + texture(sky, vec3(uv, 1.0));
    c += vec4(texture(shadowMap, vec3(uv, 0.5)));
    c += texture(sampler2D(separateTexture, separateSampler), uv);
    c += texture(sampler3D(volume, separateSampler), vec3(uv, 0.0));
    c += texture(specSized[0], uv);
    c += vec4(vecBlock.dir * vecBlock.intensity, 1.0) + matBlock.m * c + vec4(arrBlock.weights[idx % 3]);
    c += tint + vec4(float(flags + pair.x));
    c += storage.data[idx] + pc.pushConstants.worldFromModel * pc.pushConstants.color;
    imageStore(storeImage, ivec2(uv), c);
    color = c;
}
