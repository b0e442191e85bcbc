// The OpenVR operations the runtime and the panel call, as one plain table of function
// pointers per interface, and free functions for init and shut-down. This build's only
// backend is the simulated SteamVR (vr_sim.h); every table may be called from any thread.
#pragma once

#include <vulkan/vulkan_core.h>
#include <cstdint>
#include <string>

namespace vr {

// The type decides what the compositor allows: a Scene application may run the waitGetPoses frame
// loop, while an Overlay one gets NotSceneApplication.
enum class AppType : uint32_t { Scene = 1, Overlay = 2, Utility = 3 };
enum class TextureType : uint32_t { Vulkan = 2 };
enum class ColorSpace : uint32_t { Auto = 0 };
enum class OverlayInputMethod : uint32_t { None = 0, Mouse = 1 };
enum class OverlayFlag : uint32_t { SmoothScrollEvents = 1, DiscreteScrollEvents = 2 };
enum class AppProperty : uint32_t { BinaryPath = 1 };

using InitError = uint32_t;
// The numbers matter as well as the names, since simulator scripts give errors as plain integers;
// renumbering would change what existing scripts mean.
enum CompositorError : uint32_t {
    CompositorNone = 0,
    InvalidTexture = 1,
    CompositorRefused = 2,
    NotSceneApplication = 3
};
enum OverlayError : uint32_t {
    OverlayNone = 0,
    KeyInUse = 1,
    UnknownOverlay = 2,
    InvalidParameter = 3,
    OverlayRefused = 4
};
enum InputError : uint32_t {
    InputNone = 0,
    ManifestInvalid = 1,
    InvalidHandle = 2,
    WrongType = 3,
    InputRefused = 4
};
// The fixed underlying type lets a variable hold codes that have no enumerator, and errorName has
// to cope with those too.
enum AppError : uint32_t {
    AppNone = 0,
    ManifestNotFound = 1,
    AppManifestInvalid = 2,
    UnknownApplication = 3,
    NotRegistered = 4,
    AppRefused = 5
};
// Unset is separate from a refusal: the read worked but nothing is stored, so the caller should
// apply its own default.
enum SettingsError : uint32_t { SettingsNone = 0, SettingsRefused = 1, Unset = 2 };
enum PropertyError : uint32_t { PropertyNone = 0, UnknownProperty = 1, UnknownDevice = 2 };

inline constexpr uint32_t kEventQuit = 700;
inline constexpr uint32_t kUniverseStanding = 1;
inline constexpr uint32_t kEyeLeft = 0;
inline constexpr uint32_t kEyeRight = 1;
// Tells submit that arrayIndex and arraySize in the VulkanTexture are to be used. The simulator
// answers InvalidTexture to a submit without it.
inline constexpr uint32_t kSubmitTextureWithArrayData = 0x40;
inline constexpr uint32_t kPropDisplayFrequency = 2002;
inline constexpr uint32_t kPropSecondsFromVsyncToPhotons = 2001;
// Size pose arrays with this and index them by device; entry 0 is the headset.
inline constexpr uint32_t kMaxTrackedDevices = 64;

// Indexed as row, then column. Column 3 is the translation, so m[1][3] is the height in a standing
// pose. The implied fourth row is 0, 0, 0, 1.
struct Matrix34 {
    float m[3][4];
};
struct Matrix44 {
    float m[4][4];
};
// Check valid before using the matrix; a refused waitGetPoses reports its poses as not valid.
struct TrackedPose {
    bool valid;
    Matrix34 deviceToTracking;
};
struct Event {
    uint32_t type;
    uint32_t device;
    float mouseX, mouseY;
    uint32_t button;
    float scrollDy, viewportScale;
};
// The explicit padding and the priority fill the last eight bytes, so the struct takes 32 bytes
// with no unnamed gap between array elements.
struct ActiveActionSet {
    uint64_t set, restrictedToDevice, secondarySet;
    uint32_t padding;
    int32_t priority;
};
struct AnalogActionData {
    bool active;
    float x, y;
};
struct DigitalActionData {
    bool active, state;
};
// The two flags answer different questions: an action can be active while its pose is not
// currently tracked, so check both before using the matrix.
struct PoseActionData {
    bool active, poseValid;
    Matrix34 deviceToTracking;
};
struct GazeData {
    bool active, valid;
    float point[3];
};  // point in standing tracking space
// Positional initialisers depend on this field order, and the seven integers share one type, so a
// swapped pair would still compile.
struct VulkanTexture {
    VkImage image;
    VkDevice device;
    VkPhysicalDevice physicalDevice;
    VkInstance instance;
    VkQueue queue;
    uint32_t queueFamily, width, height, format, sampleCount, arrayIndex, arraySize;
};
// Borrows the Vulkan description. The caller owns it and must keep it alive at least until the
// call that takes this struct returns.
struct Texture {
    VulkanTexture const* vulkan;
    TextureType type;
    ColorSpace colorSpace;
};

// The functions take no context argument, so the connection's state lives in the backend and a
// process has one client at a time.
struct System {
    void (*recommendedRenderSize)(uint32_t* w, uint32_t* h);
    void (*outputDevice)(VkPhysicalDevice* dev, TextureType type, VkInstance instance);
    // Returns 0 on failure, which may also be a real value, so pass err and test it.
    float (*floatDeviceProperty)(uint32_t device, uint32_t prop, PropertyError* err);
    // Built from the eye's tangents, which can be recovered from the first two rows as (m[i][2] -
    // 1) / m[i][i] and (m[i][2] + 1) / m[i][i].
    Matrix44 (*projectionMatrix)(uint32_t eye, float nearZ, float farZ);
    Matrix34 (*eyeToHeadTransform)(uint32_t eye);
    // Hands out one due event per call and returns false when none is left, so call it in a loop.
    bool (*pollNextEvent)(Event* e);
    void (*acknowledgeQuitExiting)();
    bool (*timeSinceLastVsync)(float* seconds, uint64_t* frame);
    // Gives poses without taking part in the frame loop, so it also serves overlay applications,
    // which waitGetPoses refuses.
    void (*deviceToAbsoluteTrackingPose)(uint32_t universe, float predicted, TrackedPose* poses,
                                         uint32_t count);
};

struct Compositor {
    void (*setTrackingSpace)(uint32_t universe);
    uint32_t (*vulkanInstanceExtensionsRequired)(char* buf, uint32_t size);
    uint32_t (*vulkanDeviceExtensionsRequired)(VkPhysicalDevice dev, char* buf, uint32_t size);
    // Starts the next frame: it moves the frame count on, and with it events scripted by frame.
    // Call it once per frame, before the submits for that frame.
    CompositorError (*waitGetPoses)(TrackedPose* render, uint32_t renderCount, TrackedPose* game,
                                    uint32_t gameCount);
    // Called once for each eye, with arrayIndex equal to the eye number. A refused texture is
    // reported through the result and not counted as submitted.
    CompositorError (*submit)(uint32_t eye, const Texture* texture, const void* bounds,
                              uint32_t flags);
    void (*fadeToColor)(float seconds, float r, float g, float b, float a, bool background);
};

struct Overlay {
    // Keys are unique across applications. When the key is taken the result is KeyInUse and no
    // usable handle is produced.
    OverlayError (*createOverlay)(const char* key, const char* name, uint64_t* handle);
    OverlayError (*createDashboardOverlay)(const char* key, const char* name, uint64_t* main,
                                           uint64_t* thumb);
    const char* (*errorName)(OverlayError err);
    OverlayError (*setWidthInMeters)(uint64_t h, float w);
    OverlayError (*widthInMeters)(uint64_t h, float* w);
    OverlayError (*setInputMethod)(uint64_t h, OverlayInputMethod m);
    OverlayError (*setMouseScale)(uint64_t h, float w, float hgt);
    OverlayError (*setFlag)(uint64_t h, OverlayFlag flag, bool on);
    // bpp is bytes per pixel, so the buffer must hold w * hgt * bpp bytes; a 1 by 1 image at 4
    // needs four.
    OverlayError (*setRaw)(uint64_t h, const void* buf, uint32_t w, uint32_t hgt, uint32_t bpp);
    OverlayError (*setTexture)(uint64_t h, const Texture* texture);
    bool (*pollNextOverlayEvent)(uint64_t h, Event* e);
    bool (*isDashboardVisible)();
    OverlayError (*show)(uint64_t h);
    OverlayError (*hide)(uint64_t h);
    OverlayError (*setTransformAbsolute)(uint64_t h, uint32_t origin, const Matrix34* m);
    OverlayError (*transformAbsolute)(uint64_t h, uint32_t* origin, Matrix34* m);
    OverlayError (*transformType)(uint64_t h, uint32_t* type);
    bool (*isVisible)(uint64_t h);
    // Returns the key's length including the terminating zero, or 0 with UnknownOverlay in err for
    // a handle that was not handed out.
    uint32_t (*overlayKey)(uint64_t h, char* buf, uint32_t size, OverlayError* err);
};

struct Input {
    InputError (*setActionManifestPath)(const char* absPath);
    InputError (*actionSetHandle)(const char* name, uint64_t* h);
    InputError (*actionHandle)(const char* name, uint64_t* h);
    InputError (*updateActionState)(const ActiveActionSet* sets, uint32_t count);
    InputError (*analogActionData)(uint64_t h, AnalogActionData* a, uint64_t device);
    InputError (*digitalActionData)(uint64_t h, DigitalActionData* d, uint64_t device);
    InputError (*poseActionDataForNextFrame)(uint64_t h, uint32_t universe, PoseActionData* p,
                                             uint64_t device);
    InputError (*eyeGaze)(uint64_t h, uint32_t value, GazeData* g);
};

struct Applications {
    AppError (*addManifest)(const char* absPath, bool temporary);
    AppError (*removeManifest)(const char* absPath);
    bool (*isInstalled)(const char* key);
    // Follows the two-call pattern that queryString wraps: a null buffer of size 0 asks for the
    // length, a second call fetches the text.
    uint32_t (*propertyString)(const char* key, AppProperty prop, char* buf, uint32_t size,
                               AppError* err);
    int32_t (*sceneApplicationState)();
    AppError (*launch)(const char* key);
    AppError (*setAutoLaunch)(const char* key, bool on);
    const char* (*errorName)(AppError err);
};

// Getters report trouble through err and return a plain value; setters return the error itself,
// and a single key may be refused while others can be written.
struct Settings {
    bool (*getBool)(const char* section, const char* key, SettingsError* err);
    SettingsError (*setBool)(const char* section, const char* key, bool v);
    int32_t (*getInt32)(const char* section, const char* key, SettingsError* err);
    SettingsError (*setInt32)(const char* section, const char* key, int32_t v);
    SettingsError (*setFloat)(const char* section, const char* key, float v);
    SettingsError (*setString)(const char* section, const char* key, const char* v);
};

// Connects as an application of `type`: true with *err = 0, else false with the backend's
// code. The interfaces are available from a successful init until shutdown.
bool init(AppType type, InitError* err);
// One line describing an init error.
std::string initErrorText(InitError err);
// Disconnects; the interfaces are null afterwards. Nothing when not connected.
void shutdown();
// The interface tables, null before init, after shutdown, or when the backend has none.
const System* system();
const Compositor* compositor();
// Can be null even while connected, when the backend lacks this interface, so test the pointer
// itself and not just the result of init.
const Overlay* overlay();
const Input* input();
const Applications* applications();
const Settings* settings();
// Changes whenever the client is initialised anew or shut down.
uint32_t initToken();
// "simulated" in this build.
const char* backendName();

// Both calls of a two-call string query: the length (with the zero) first, then the text.
template <class F>
std::string queryString(F&& fn) {
    const uint32_t n = fn(nullptr, 0u);
    // A length of 0 means there is nothing to fetch, not even a terminator, so the second call is
    // skipped.
    if (n == 0) return "";
    std::string s(n, '\0');
    const uint32_t got = fn(s.data(), n);
    // Drops the terminator: 10 returned bytes become 9 characters. If the value grew between the
    // two calls, got exceeds n and the buffer cannot hold it, so the result is empty instead of
    // cut short. The got > 0 test also keeps the unsigned subtraction from wrapping.
    s.resize(got > 0 && got <= n ? got - 1 : 0);
    return s;
}

}  // namespace vr
