#version 450
// Vertex stage of a home-like program: scene block at set 0, a smaller light-probe block at
// set 2 binding 1 than the fragment stage declares.
layout(location = 0) in vec3 inPosition;
layout(location = 1) in uvec4 inJointIndices;

layout(set = 0, binding = 0) uniform SceneConstants {
    mat4 clipFromWorld[2];
} sceneIn;

layout(set = 2, binding = 1) uniform lightprobesParams {
    vec4 shR;
    vec4 shG;
};

void main() {
    gl_Position = sceneIn.clipFromWorld[0] * vec4(inPosition, 1.0) + shR + shG +
                  vec4(float(inJointIndices.x));
}
