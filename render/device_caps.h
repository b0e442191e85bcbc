// What the renderer takes from the device's features and extensions: native ASTC sampling,
// HDR ASTC, density-map offsets and whether foveation is possible. Pure; any thread.
#pragma once

namespace render {

struct DeviceOffer {
    bool astcLdr = false;  // textureCompressionASTC_LDR
    bool astcHdrExtension = false;
    bool astcHdrFeature = false;  // textureCompressionASTC_HDR
    bool noAstc = false;          // OH_NO_ASTC is "1"
    bool systemMode = false;
    bool foveationWanted = false;
    bool densityMapExtension = false;
    bool densityMap = false;               // fragmentDensityMap
    bool densityMapNonSubsampled = false;  // fragmentDensityMapNonSubsampledImages
    bool offsetExtension = false;
    bool offsetFeature = false;  // fragmentDensityMapOffset
};

struct DeviceChoice {
    bool astcNative = false;
    bool astcHdr = false;
    bool fdmOffsets = false;         // the offsets are used (never in system mode)
    bool foveationPossible = false;  // still needs a density-map format
};

constexpr DeviceChoice chooseDeviceCaps(const DeviceOffer& o) {
    DeviceChoice c;
    c.astcNative = o.astcLdr && !o.noAstc;
    c.astcHdr = o.astcHdrExtension && c.astcNative && o.astcHdrFeature;
    const bool fdmAsked = o.foveationWanted && o.densityMapExtension;
    c.fdmOffsets = !o.systemMode && fdmAsked && o.offsetExtension && o.offsetFeature;
    // Outside system mode the dense region moves only by offsets.
    c.foveationPossible =
        fdmAsked && o.densityMap && o.densityMapNonSubsampled && (o.systemMode || c.fdmOffsets);
    return c;
}

}  // namespace render
