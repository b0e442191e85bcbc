// The compressed-clip handle that rig clips point to.
//
// The animation subsystem defines the object and creates it when a clip is parsed;
// scene records only copy the pointer and never free it. hzAclDestroy (null allowed)
// is called only by the loader that decides which clips to keep.
#pragma once

struct HzAclClip;
void hzAclDestroy(HzAclClip* clip);
