// The panel's Vulkan overlay texture on the software GPU, against the in-process simulated
// SteamVR: the three images and their format, the layouts each upload starts from, the
// picture SteamVR reads back, every start-up failure and the release after it. Run under the
// validation layer (VK_INSTANCE_LAYERS and a VK_LAYER_SETTINGS_PATH file logging to
// validation.log there): any logged line fails the test that caused it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/hash_mat.h"
#include "platform/vr_sim.h"
#include "switcher/overlay_texture.h"
#include "testing/test_files.h"

namespace {

// The simulator checksums pictures with the published FNV-1a-64 offset basis.
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;

constexpr uint32_t kW = 1280, kH = 800;
constexpr const char* kKey = "orvelhome.switcher";

// Empty both when the layer logged nothing and when the variable is unset, so without the layer
// the checks for an empty log pass by themselves.
std::string validationLog() {
    const char* dir = std::getenv("VK_LAYER_SETTINGS_PATH");
    return dir ? testing_support::readText(std::string(dir) + "/validation.log") : "";
}

// The real entry points the fakes below pass on to, and what the fakes were told.
std::map<std::string, PFN_vkVoidFunction> g_real;
std::map<std::string, int> g_calls;
int g_failFrom = 0, g_failTo = 0;  // calls of the faked name in this range fail (from 1)
std::vector<VkImageLayout> g_oldLayouts;
bool g_breakLayout = false;  // claim the first upload's image is in TRANSFER_SRC already

// A function pointer may be called only through its true type, so F has to be the type that
// belongs to name. at() throws for a name that no lookup has recorded yet.
template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(g_real.at(name));
}
// Counts the call whether it fails or not, so the range picks out calls in a series: with 3 to 4,
// calls 1 and 2 pass, 3 and 4 fail, 5 passes again. The resting value 0 to 0 fails none, as n
// starts at 1.
bool failing(const char* name) {
    const int n = ++g_calls[name];
    return n >= g_failFrom && n <= g_failTo;
}

// A refused call returns before the output handle is written. The error code is -3, the number
// that shows up in the expected reason.
VKAPI_ATTR VkResult VKAPI_CALL fakeCreateInstance(const VkInstanceCreateInfo* i,
                                                  const VkAllocationCallbacks* a, VkInstance* o) {
    if (failing("vkCreateInstance")) return VK_ERROR_INITIALIZATION_FAILED;
    return real<PFN_vkCreateInstance>("vkCreateInstance")(i, a, o);
}
VKAPI_ATTR VkResult VKAPI_CALL fakeEnumeratePhysicalDevices(VkInstance, uint32_t* n,
                                                            VkPhysicalDevice*) {
    *n = 0;
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fakeQueueFamilies(VkPhysicalDevice d, uint32_t* n,
                                             VkQueueFamilyProperties* p) {
    // The real call goes first, for Vulkan is asked twice: p is null while the count is fetched,
    // and the flags can be replaced only when the array is there. Every family then claims
    // transfer alone, so a search for a graphics queue fails.
    real<PFN_vkGetPhysicalDeviceQueueFamilyProperties>("vkGetPhysicalDeviceQueueFamilyProperties")(
        d, n, p);
    if (p)
        for (uint32_t i = 0; i < *n; ++i) p[i].queueFlags = VK_QUEUE_TRANSFER_BIT;
}
VKAPI_ATTR VkResult VKAPI_CALL fakeCreateDevice(VkPhysicalDevice p, const VkDeviceCreateInfo* i,
                                                const VkAllocationCallbacks* a, VkDevice* o) {
    if (failing("vkCreateDevice")) return VK_ERROR_INITIALIZATION_FAILED;
    return real<PFN_vkCreateDevice>("vkCreateDevice")(p, i, a, o);
}
VKAPI_ATTR VkResult VKAPI_CALL fakeCreateCommandPool(VkDevice d, const VkCommandPoolCreateInfo* i,
                                                     const VkAllocationCallbacks* a,
                                                     VkCommandPool* o) {
    if (failing("vkCreateCommandPool")) return VK_ERROR_OUT_OF_HOST_MEMORY;
    return real<PFN_vkCreateCommandPool>("vkCreateCommandPool")(d, i, a, o);
}
VKAPI_ATTR VkResult VKAPI_CALL fakeCreateImage(VkDevice d, const VkImageCreateInfo* i,
                                               const VkAllocationCallbacks* a, VkImage* o) {
    if (failing("vkCreateImage")) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return real<PFN_vkCreateImage>("vkCreateImage")(d, i, a, o);
}
// Image and staging memory both come through here, in turn for each slot. Call 1 is the image
// memory of slot 0, call 2 its staging memory, call 3 the image memory of slot 1; a refused image
// request is repeated with another memory type, which takes one more call.
VKAPI_ATTR VkResult VKAPI_CALL fakeAllocateMemory(VkDevice d, const VkMemoryAllocateInfo* i,
                                                  const VkAllocationCallbacks* a,
                                                  VkDeviceMemory* o) {
    if (failing("vkAllocateMemory")) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return real<PFN_vkAllocateMemory>("vkAllocateMemory")(d, i, a, o);
}
VKAPI_ATTR VkResult VKAPI_CALL fakeCreateBuffer(VkDevice d, const VkBufferCreateInfo* i,
                                                const VkAllocationCallbacks* a, VkBuffer* o) {
    if (failing("vkCreateBuffer")) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return real<PFN_vkCreateBuffer>("vkCreateBuffer")(d, i, a, o);
}
VKAPI_ATTR VkResult VKAPI_CALL fakeMapMemory(VkDevice d, VkDeviceMemory m, VkDeviceSize off,
                                             VkDeviceSize size, VkMemoryMapFlags f, void** o) {
    if (failing("vkMapMemory")) return VK_ERROR_MEMORY_MAP_FAILED;
    return real<PFN_vkMapMemory>("vkMapMemory")(d, m, off, size, f, o);
}
VKAPI_ATTR VkResult VKAPI_CALL fakeAllocateCommandBuffers(VkDevice d,
                                                          const VkCommandBufferAllocateInfo* i,
                                                          VkCommandBuffer* o) {
    if (failing("vkAllocateCommandBuffers")) return VK_ERROR_OUT_OF_HOST_MEMORY;
    return real<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(d, i, o);
}
VKAPI_ATTR VkResult VKAPI_CALL fakeCreateFence(VkDevice d, const VkFenceCreateInfo* i,
                                               const VkAllocationCallbacks* a, VkFence* o) {
    if (failing("vkCreateFence")) return VK_ERROR_OUT_OF_HOST_MEMORY;
    return real<PFN_vkCreateFence>("vkCreateFence")(d, i, a, o);
}
// The barriers arrive as const, so they are copied and the copy is passed on. The layout is noted
// before it is falsified: g_oldLayouts shows what the texture asked for.
VKAPI_ATTR void VKAPI_CALL fakeBarrier(VkCommandBuffer cb, VkPipelineStageFlags src,
                                       VkPipelineStageFlags dst, VkDependencyFlags dep, uint32_t nm,
                                       const VkMemoryBarrier* m, uint32_t nb,
                                       const VkBufferMemoryBarrier* b, uint32_t ni,
                                       const VkImageMemoryBarrier* im) {
    std::vector<VkImageMemoryBarrier> copy(im, im + ni);
    for (VkImageMemoryBarrier& x : copy) {
        g_oldLayouts.push_back(x.oldLayout);
        if (g_breakLayout && x.oldLayout == VK_IMAGE_LAYOUT_UNDEFINED)
            x.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    }
    real<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier")(cb, src, dst, dep, nm, m, nb, b, ni,
                                                           copy.data());
}

const std::map<std::string, PFN_vkVoidFunction> kFakes = {
    {"vkCreateInstance", PFN_vkVoidFunction(fakeCreateInstance)},
    {"vkEnumeratePhysicalDevices", PFN_vkVoidFunction(fakeEnumeratePhysicalDevices)},
    {"vkGetPhysicalDeviceQueueFamilyProperties", PFN_vkVoidFunction(fakeQueueFamilies)},
    {"vkCreateDevice", PFN_vkVoidFunction(fakeCreateDevice)},
    {"vkCreateCommandPool", PFN_vkVoidFunction(fakeCreateCommandPool)},
    {"vkCreateImage", PFN_vkVoidFunction(fakeCreateImage)},
    {"vkAllocateMemory", PFN_vkVoidFunction(fakeAllocateMemory)},
    {"vkCreateBuffer", PFN_vkVoidFunction(fakeCreateBuffer)},
    {"vkMapMemory", PFN_vkVoidFunction(fakeMapMemory)},
    {"vkAllocateCommandBuffers", PFN_vkVoidFunction(fakeAllocateCommandBuffers)},
    {"vkCreateFence", PFN_vkVoidFunction(fakeCreateFence)},
    {"vkCmdPipelineBarrier", PFN_vkVoidFunction(fakeBarrier)},
};

// A seam that replaces `name` by its fake (or by nothing when `missing`) and records every
// real entry point it sees.
OverlayTextureSeam seamFor(const std::string& name, bool missing = false) {
    OverlayTextureSeam s;
    s.lookup = [name, missing](const char* n, PFN_vkVoidFunction found) -> PFN_vkVoidFunction {
        // Recorded before the choice, so a fake can pass on to the function it replaces. An empty
        // name matches no entry point and leaves them all real.
        g_real[n] = found;
        if (n != name) return found;
        if (missing) return nullptr;
        return kFakes.at(name);
    };
    return s;
}

// The loader unloads the GPU driver with the last instance; keeping it loaded lets the leak
// checker name what the driver keeps (the suppressions cover it) instead of unknown code.
struct PinDriver : ::testing::Environment {
    void SetUp() override {
        unsetenv("ORVEL_VR_SIM");
        vr::sim::reset();
        vr::InitError e = 0;
        if (!vr::init(vr::AppType::Overlay, &e)) return;
        OverlayTexture t;
        std::string error;
        // RTLD_NOLOAD opens nothing new: it gets hold of the driver just while init has it loaded,
        // and RTLD_NODELETE then keeps it mapped after destroy. That is why the dlopen stands
        // between the two.
        if (t.init(64, 64, error))
            dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        t.destroy();
        vr::sim::reset();
    }
};
// Registered while globals are set up, before the tests run. GoogleTest takes over the object and
// deletes it, so nothing here may.
const ::testing::Environment* const kPinned = ::testing::AddGlobalTestEnvironment(new PinDriver);

struct Texture : ::testing::Test {
    OverlayTexture tex;
    uint64_t overlay = 0;
    // Turns the check in TearDown round: the log must then hold something.
    bool expectLogged = false;
    // The fakes' records are globals shared by all tests, so each fixture test clears them here; a
    // failure range left over would break the next test's start-up.
    void SetUp() override {
        unsetenv("ORVEL_VR_SIM");
        vr::sim::reset();
        g_calls.clear();
        g_failFrom = g_failTo = 0;
        g_oldLayouts.clear();
        g_breakLayout = false;
    }
    void TearDown() override {
        // Destroying first lets the layer report objects still alive or released in the wrong
        // order before the log is read.
        tex.destroy();
        checkValidation();
        vr::sim::reset();
    }
    // The log restarts with every new instance: check it before the next one.
    void checkValidation() {
        const std::string log = validationLog();
        if (expectLogged)
            EXPECT_NE(log, "") << "the layer is not logging";
        else
            EXPECT_EQ(log, "") << "validation layer";
    }
    // An ASSERT here ends connect alone and not the calling test. overlay gets the handle the
    // uploads go to; thumb is needed by the call and not used.
    void connect(const std::string& config = "{}") {
        std::string error;
        ASSERT_TRUE(vr::sim::configure(config, &error)) << error;
        vr::InitError e = 0;
        ASSERT_TRUE(vr::init(vr::AppType::Overlay, &e));
        uint64_t thumb = 0;
        ASSERT_EQ(vr::overlay()->createDashboardOverlay(kKey, "Environments", &overlay, &thumb),
                  vr::OverlayNone);
    }
};

std::vector<uint8_t> picture(uint32_t seed) {
    std::vector<uint8_t> px(size_t(kW) * kH * 4);
    // Neighbouring seeds give pictures that differ in few bytes: adding 1 matters just where it
    // carries out of the low 13 bits. The multiplier is odd, so that is one index in 8192, or 500
    // of the 4,096,000 bytes, enough to tell an upload from the one before by its checksum.
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 2654435761u + seed) >> 13);
    return px;
}

TEST_F(Texture, SevenUploadsCycleThreeImagesFromTheRightLayouts) {
    testing_support::TempDir out("overlay-texture");
    connect(R"({"out": ")" + out.path.string() + R"(", "capture": {"overlays": "last"}})");
    const OverlayTextureSeam seam = seamFor("vkCmdPipelineBarrier");
    tex.seam = &seam;
    std::string error;
    ASSERT_TRUE(tex.init(kW, kH, error)) << error;
    EXPECT_TRUE(tex.ready);
    EXPECT_EQ(tex.slots[0].image != tex.slots[1].image &&
                  tex.slots[1].image != tex.slots[2].image &&
                  tex.slots[0].image != tex.slots[2].image,
              true);
    // Seven uploads go twice round the three slots and once more to the first: 0, 1, 2, 0, 1, 2,
    // 0. So first use and reuse are both seen.
    for (int k = 0; k < 7; ++k) {
        const std::vector<uint8_t> px = picture(uint32_t(k));
        ASSERT_TRUE(tex.upload(overlay, px.data(), error)) << k << ": " << error;
        const auto info = vr::sim::overlay(kKey);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->pictures, uint32_t(k + 1));
        // Both sides hash from the same start value, so a wrong row length, channel order or image
        // shows as another checksum.
        EXPECT_EQ(info->lastChecksum, fnv1a64(px.data(), px.size(), kFnvBasis))
            << "what SteamVR reads back is the canvas, upload " << k;
    }
    // Two barriers an upload: from UNDEFINED (a slot's first) or TRANSFER_SRC, then DST to SRC.
    std::vector<VkImageLayout> want;
    for (int k = 0; k < 7; ++k) {
        // A new image has no known layout; after an upload it stays in TRANSFER_SRC, where its
        // next turn must start. Upload 3 is the first reuse, of slot 0. The seven uploads give 14
        // entries.
        want.push_back(k < 3 ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        want.push_back(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    }
    EXPECT_EQ(g_oldLayouts, want);
    int textures = 0;
    for (const vr::sim::CallRecord& c : vr::sim::calls())
        if (c.op == "overlay.setTexture") {
            ++textures;
            EXPECT_NE(c.args.find(std::to_string(OverlayTexture::format())), std::string::npos);
        }
    EXPECT_EQ(textures, 7);
}

TEST_F(Texture, AWrongLayoutIsCaughtByTheValidationLayer) {
    if (!std::getenv("VK_LAYER_SETTINGS_PATH")) GTEST_SKIP() << "not under the validation layer";
    connect();
    const OverlayTextureSeam seam = seamFor("vkCmdPipelineBarrier");
    tex.seam = &seam;
    g_breakLayout = true;
    std::string error;
    ASSERT_TRUE(tex.init(kW, kH, error)) << error;
    const std::vector<uint8_t> px = picture(1);
    // The result is ignored: the layer reports the wrong layout in its log, and whether the upload
    // passes says nothing about it.
    tex.upload(overlay, px.data(), error);
    expectLogged = true;
}

TEST_F(Texture, ExtensionsTheLoaderOrDeviceLackAreDroppedAndAnyGpuWillDo) {
    const char* configs[] = {
        R"({"vulkan": {"instanceExtensions": "VK_KHR_get_physical_device_properties2 VK_ORVEL_no_such_thing"}})",
        R"({"vulkan": {"deviceExtensions": "VK_ORVEL_no_such_device_thing VK_KHR_external_memory"}})",
        R"({"vulkan": {"outputDevice": -1}})",
        R"({"vulkan": {"instanceExtensions": "", "deviceExtensions": ""}})",
    };
    for (const char* c : configs) {
        vr::sim::reset();
        connect(c);
        std::string error;
        // Unknown names must be dropped before the instance or device is created, because Vulkan
        // refuses the creation when a requested extension isn't present. With outputDevice -1 init
        // has to find a GPU by listing them.
        EXPECT_TRUE(tex.init(kW, kH, error)) << c << ": " << error;
        const std::vector<uint8_t> px = picture(3);
        EXPECT_TRUE(tex.upload(overlay, px.data(), error)) << c << ": " << error;
        tex.destroy();
        checkValidation();
    }
}

TEST_F(Texture, EveryStartFailureReleasesWhatWasBuilt) {
    // The numbers choose the call to refuse: vkCreateImage 2 fails in slot 1 when slot 0 already
    // has its image, and vkAllocateMemory needs 3 to 4 because a single refusal would be met by
    // the fallback type.
    const struct {
        const char* name;
        bool missing;
        int failFrom, failTo;
        const char* config;
        const char* reason;
    } cases[] = {
        {"vkGetInstanceProcAddr", true, 0, 0, "{}", "no vkGetInstanceProcAddr"},
        {"vkCreateInstance", true, 0, 0, "{}", "missing vkCreateInstance"},
        {"vkEnumerateInstanceExtensionProperties", true, 0, 0, "{}",
         "missing vkEnumerateInstanceExtensionProperties"},
        {"", false, 0, 0, R"({"interfaces": {"compositor": false}})", "no compositor"},
        {"", false, 0, 0, R"({"interfaces": {"system": false}})", "no compositor"},
        {"vkCreateInstance", false, 1, 1, "{}", "vkCreateInstance -3"},
        {"vkResetFences", true, 0, 0, "{}", "missing Vulkan entry points"},
        {"vkEnumeratePhysicalDevices", false, 0, 0, R"({"vulkan": {"outputDevice": -1}})",
         "no GPU"},
        {"vkGetPhysicalDeviceQueueFamilyProperties", false, 0, 0, "{}", "no graphics queue"},
        {"vkCreateDevice", false, 1, 1, "{}", "vkCreateDevice -3"},
        {"vkCreateCommandPool", false, 1, 1, "{}", "vkCreateCommandPool"},
        {"vkCreateImage", false, 2, 2, "{}", "vkCreateImage"},
        {"vkAllocateMemory", false, 3, 4, "{}", "image memory"},
        {"vkCreateBuffer", false, 3, 3, "{}", "vkCreateBuffer"},
        {"vkAllocateMemory", false, 2, 2, "{}", "staging memory"},
        {"vkMapMemory", false, 1, 1, "{}", "vkMapMemory"},
        {"vkAllocateCommandBuffers", false, 2, 2, "{}", "vkAllocateCommandBuffers"},
        {"vkCreateFence", false, 3, 3, "{}", "vkCreateFence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        vr::sim::reset();
        connect(c.config);
        // connect comes before this, and the counters start again for the case, so call 1 is the
        // first one made by t.init.
        g_calls.clear();
        g_failFrom = c.failFrom;
        g_failTo = c.failTo;
        const OverlayTextureSeam seam = seamFor(c.name, c.missing);
        OverlayTexture t;
        t.seam = &seam;
        std::string error;
        EXPECT_FALSE(t.init(kW, kH, error));
        EXPECT_EQ(error, c.reason);
        EXPECT_FALSE(t.ready);
        // Checked before destroy is called: init itself has to undo its partial work and reset the
        // handles.
        EXPECT_EQ(t.device, VK_NULL_HANDLE);
        EXPECT_EQ(t.commandPool, VK_NULL_HANDLE);
        EXPECT_EQ(t.instance, VK_NULL_HANDLE);
        for (const OverlayTexture::Slot& s : t.slots) {
            EXPECT_EQ(s.image, VK_NULL_HANDLE);
            EXPECT_EQ(s.mapped, nullptr);
        }
        const std::vector<uint8_t> px = picture(0);
        error.clear();
        EXPECT_FALSE(t.upload(overlay, px.data(), error));
        EXPECT_EQ(error, "") << "not ready: no reason";
        // The second call finds nothing left to release. destroy has to accept that, as TearDown
        // also calls it on textures that a test has already destroyed.
        t.destroy();
        t.destroy();
        checkValidation();
    }
}

TEST_F(Texture, MissingLoaderAndFallbackImageMemory) {
    connect();
    OverlayTextureSeam none;
    none.libraries = {"libvulkan-orvel-missing.so.1"};
    tex.seam = &none;
    std::string error;
    EXPECT_FALSE(tex.init(kW, kH, error));
    EXPECT_EQ(error, "no libvulkan");
    EXPECT_EQ(tex.library, nullptr);

    // The first choice of image memory refused: the first allowed type of any kind serves.
    OverlayTexture again;
    const OverlayTextureSeam seam = seamFor("vkAllocateMemory");
    again.seam = &seam;
    // Call 1 is the first slot's image memory. It is refused, call 2 asks again with another type
    // and passes, and the remaining allocations are untouched.
    g_failFrom = g_failTo = 1;
    EXPECT_TRUE(again.init(kW, kH, error)) << error;
    const std::vector<uint8_t> px = picture(5);
    EXPECT_TRUE(again.upload(overlay, px.data(), error)) << error;
    again.destroy();
    again.destroy();
}

TEST_F(Texture, RefusedTextureFailsTheUploadByName) {
    connect(R"({"errors": {"overlayTextureFrom": 2}})");
    std::string error;
    ASSERT_TRUE(tex.init(kW, kH, error)) << error;
    const std::vector<uint8_t> px = picture(2);
    EXPECT_TRUE(tex.upload(overlay, px.data(), error)) << error;
    EXPECT_FALSE(tex.upload(overlay, px.data(), error));
    // The reason names the call and the error in words, while an upload on a destroyed texture
    // fails with no reason.
    EXPECT_EQ(error, "SetOverlayTexture: Refused");
    tex.destroy();
    EXPECT_FALSE(tex.ready);
    error.clear();
    EXPECT_FALSE(tex.upload(overlay, px.data(), error));
    EXPECT_EQ(error, "");
}

// Run in a fresh process by the test below: exits with the format, after checking that a
// changed variable no longer changes it.
TEST(TextureFormat, Child) {
    if (!std::getenv("ORVEL_FORMAT_CHILD")) GTEST_SKIP() << "run by DecidedByTheFirstCharacter";
    const int first = OverlayTexture::format();
    setenv("OH_SWITCHER_SRGB", first == VK_FORMAT_R8G8B8A8_SRGB ? "0" : "1", 1);
    // The format goes out as the exit status, which carries 0 to 255; 37 and 43 fit. 1 is neither,
    // so a changed answer can't pass for an expected format.
    _exit(OverlayTexture::format() == first ? first : 1);
}

// The format is fixed by the first call in a process, so a value can be tried just once per
// process. Every case therefore starts the test program again.
TEST(TextureFormat, DecidedByTheFirstCharacter) {
    const struct {
        const char* value;  // null: unset
        // 43 is VK_FORMAT_R8G8B8A8_SRGB and 37 is VK_FORMAT_R8G8B8A8_UNORM. A leading 1 alone
        // decides: 10 and 1abc count as 1, a space in front does not.
        int format;
    } cases[] = {{"1", 43}, {"10", 43}, {"1abc", 43}, {nullptr, 37}, {"", 37},
                 {"0", 37}, {" 1", 37}, {"2", 37},    {"yes", 37}};
    for (const auto& c : cases) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (c.value)
                setenv("OH_SWITCHER_SRGB", c.value, 1);
            else
                unsetenv("OH_SWITCHER_SRGB");
            setenv("ORVEL_FORMAT_CHILD", "1", 1);
            // Limits the new process to Child; without the filter it would run this test too and
            // start further processes.
            char filter[] = "--gtest_filter=TextureFormat.Child";
            char self[] = "/proc/self/exe";
            char* argv[] = {self, filter, nullptr};
            execv(self, argv);
            _exit(127);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        // A child that skipped would exit with 0, and one that failed to start with 127; neither
        // matches an expected format.
        EXPECT_EQ(WEXITSTATUS(st), c.format) << (c.value ? c.value : "(unset)");
    }
}

TEST(TextureSplit, WhitespaceSeparatedWords) {
    // Runs of blanks, also at the ends, give no empty words.
    EXPECT_EQ(OverlayTexture::split("  VK_A\tVK_B \n VK_C "),
              (std::vector<std::string>{"VK_A", "VK_B", "VK_C"}));
    EXPECT_TRUE(OverlayTexture::split(" \t\n").empty());
}

}  // namespace
