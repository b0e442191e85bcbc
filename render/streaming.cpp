// Texture streaming as the frame sees it. Stand-ins until streamed textures are built: nothing
// is ever queued, so nothing is pending and nothing is uploaded.
#include "render/renderer.h"

void HslRenderer::pumpTextures(double) {}

void HslRenderer::requestTextures(GpuMesh&) {}

size_t HslRenderer::texturesPending() { return 0; }
