/*
 * Sets up, resizes and takes down the frame sharing between renderer and compositor. The shared
 * block and export images come first and the publisher starts on top of them, so at the end it has
 * to stop before they are destroyed. A change of eye size keeps to the same rule by waiting for
 * the publisher before it replaces the images.
 */
#include "runtime/system_link.h"

#include <cstdio>
#include <string>

#include "render/renderer.h"
#include "runtime/env_export.h"
#include "runtime/publisher.h"

namespace {

constexpr double kPercent = 100.0;

}  // namespace

bool startSystemLink(HslRenderer& renderer, EnvExport& ex) {
    std::string error;
    // The images are tried only once the block exists. Only the block fills `error`, so failed
    // images log just the general line.
    if (!ex.createBlock(error) || !ex.createImages(renderer)) {
        if (!error.empty()) std::fprintf(stderr, "[orvel-home] shared block: %s\n", error.c_str());
        std::fprintf(stderr, "[orvel-home] system mode: cannot share frames with the compositor\n");
        return false;
    }
    return true;
}

bool startPublisher(HslRenderer& renderer, EnvExport& ex, Publisher& publisher) {
    if (!renderer.hasTimeline()) return false;
    publisher.start(renderer, ex);
    return true;
}

void stopPublisher(Publisher& publisher) { publisher.stopAndJoin(); }

void closeSystemLink(HslRenderer& renderer, EnvExport& ex) {
    ex.closeSocket();
    renderer.destroyExportImages(ex.images);
}

void setEyeScale(float s, float& eyeScale, uint32_t recommendedW, uint32_t recommendedH,
                 EyeSideFn side, HslRenderer& renderer, bool system, EnvExport& ex,
                 Publisher& publisher, bool& noExportImages) {
    const float previous = eyeScale;
    eyeScale = s;
    renderer.resize(side(recommendedW, s), side(recommendedH, s));
    if (!system) return;
    // Frames still queued may refer to the present export images, which the next step replaces.
    publisher.waitIdle();
    if (ex.createImages(renderer)) return;
    std::fprintf(stderr, "[orvel-home] no frame images for the compositor at %.0f%%: back to %.0f%%\n",
                 double(s) * kPercent, double(previous) * kPercent);
    // Restored before the second attempt, so the caller's scale matches the renderer's size even
    // when that attempt fails too.
    eyeScale = previous;
    renderer.resize(side(recommendedW, previous), side(recommendedH, previous));
    if (ex.createImages(renderer)) return;
    std::fprintf(stderr,
                 "[orvel-home] no frame images for the compositor at all: the compositor's own "
                 "environment shows until the runtime restarts\n");
    noExportImages = true;
}
