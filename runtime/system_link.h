// System mode's start-up, resolution change and shut-down steps of the compositor link, as
// entry points for the VR session (each runs on the session's thread).
#pragma once

#include <cstdint>

class HslRenderer;
struct EnvExport;
struct Publisher;

// Start-up, after the renderer's init: the sealed shared block and the four export images.
// False after logging "[orvel-home] system mode: cannot share frames with the compositor"; the
// caller then shuts OpenVR and the renderer down and returns 1.
bool startSystemLink(HslRenderer& renderer, EnvExport& ex);
// Start-up, last step: starts the Publisher only when the renderer has a timeline semaphore
// (without one the frame loop waits for the GPU and publishes itself). True when started.
bool startPublisher(HslRenderer& renderer, EnvExport& ex, Publisher& publisher);
// Shut-down, before the renderer's export images go: stops and joins the Publisher (frames
// whose GPU work is done are still published, the rest dropped).
void stopPublisher(Publisher& publisher);
// Shut-down, after VR_Shutdown and before HslRenderer::shutdown: closes the socket and
// destroys the export images.
void closeSystemLink(HslRenderer& renderer, EnvExport& ex);

// Eye size for a scale: the session's rule (a multiple of 8, at least 256).
using EyeSideFn = uint32_t (*)(uint32_t recommended, float scale);
// setEyeScale: eyeScale = s and the renderer resized; in system mode the Publisher is let
// drain (it drops frames of a lost device, so this never hangs) and the export images are
// re-made. When they cannot be made at s, the previous scale comes back once; when that fails
// too, noExportImages is set (the compositor's own environment shows until a restart).
void setEyeScale(float s, float& eyeScale, uint32_t recommendedW, uint32_t recommendedH,
                 EyeSideFn side, HslRenderer& renderer, bool system, EnvExport& ex,
                 Publisher& publisher, bool& noExportImages);
