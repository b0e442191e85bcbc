#include "locomotion/guide.h"

// The shapes are not built yet: the guide appends nothing.
void buildGuide(const LocoGuide&, const float*, float, std::vector<GuideVertex>&) {}
