#include "bake/optimize.h"

bool optimizeForBake(const HslScene& scene, const std::vector<ObjectEdit>* edits,
                     VisibilityResult& result, BakeOptions& options) {
    (void)scene;
    (void)edits;
    result = VisibilityResult();
    result.reason = "not built yet";
    options = BakeOptions();
    return false;
}
