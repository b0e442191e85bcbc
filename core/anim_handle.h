// The compressed-clip handle that rig clips point to.
//
// The animation subsystem defines the object and creates it when a clip is parsed. Scene
// records hold it shared (std::shared_ptr with hzAclDestroy as the deleter): every copy of a
// scene refers to the same handle and the last copy frees it. hzAclDestroy allows null.
#pragma once

struct HzAclClip;
void hzAclDestroy(HzAclClip* clip);
