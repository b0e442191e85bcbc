// The runtime's one Vulkan renderer: device and queue, GPU memory and uploads, the two-layer
// eye targets with foveation, and texture images.
//
// The owner fills the public settings between construction and init. Every call runs on the
// thread that owns the renderer unless its group says otherwise. Vulkan objects are released
// by shutdown, which must run before destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <vulkan/vulkan.h>

#include "core/guide_vertex.h"
#include "core/hsl_scene.h"
#include "core/tex_source.h"
#include "render/cost_doubling.h"
#include "render/free_ranges.h"
#include "render/gpu_wait.h"
#include "render/shader_verdicts.h"
#include "render/vertex_layout.h"
#include "shadertex/material_blocks.h"
#include "shadertex/spv_reflect.h"

// Live device allocations of the process: +1 per memory block and per dedicated allocation,
// -1 when a dedicated allocation is freed (blocks go only at shutdown, uncounted).
extern std::atomic<int32_t> g_allocCount;

// True when `s` contains `part`; the renderer's test on shader, sampler and mesh names.
bool has(const std::string& s, const char* part);

// One eye of a frame: column-major matrices (reverse depth, world to eye) and its position.
struct EyeView {
    float projection[16];
    float view[16];
    float position[3];
};

class HslRenderer {
public:
    // One buffer and its memory. All zero is empty; destroying an empty record does nothing.
    // The renderer owns what a record names until destroy or retire clears it.
    struct Buffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        void* mapped = nullptr;  // first byte when host-visible
        uint64_t size = 0;       // asked for
        uint64_t offset = 0;     // in memory
        uint64_t allocSize = 0;  // taken from memory
        bool fromBlock = false;
    };

    // One image, its memory and a view over all its levels and layers.
    struct Image {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        uint64_t offset = 0;
        uint64_t size = 0;
        bool fromBlock = false;
    };

    struct AllocResult {
        VkDeviceMemory memory = VK_NULL_HANDLE;
        uint64_t offset = 0;
        uint64_t size = 0;
        void* mapped = nullptr;
        bool fromBlock = false;
    };

    // One 256 MiB device allocation carved first fit; holds buffers or images, mapped or not.
    struct MemoryBlock {
        VkDeviceMemory memory = VK_NULL_HANDLE;
        uint64_t size = 0;
        uint32_t type = 0;
        bool forBuffers = false;
        void* mapped = nullptr;
        render::FreeRanges free;
    };

    // A texture whose level 0 is uploaded later: the image (owned) and its staging (owned).
    struct PreparedTex {
        Image image;
        Buffer staging;
        uint64_t stagingOffset = 0;
        std::vector<uint8_t> pixels;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t mips = 1;
    };

    // One material-specialised fragment stage of a program, with its own pipelines.
    struct ProgramVariant {
        VkShaderModule fragmentModule = VK_NULL_HANDLE;
        VkShaderModule alphaOnlyModule = VK_NULL_HANDLE;  // may be null
        std::map<uint32_t, VkPipeline> pipelines;         // keyed as Program::pipelines
    };

    // One shader program of the loaded scene: modules, layouts, shared sets and pipelines.
    // Its Vulkan objects are destroyed by unload, never by the destructor.
    struct Program {
        std::string name;
        VkShaderModule vertexModule = VK_NULL_HANDLE;
        VkShaderModule fragmentModule = VK_NULL_HANDLE;
        VkShaderModule alphaOnlyModule = VK_NULL_HANDLE;
        std::vector<VertexAttr> attrs;  // ascending by location
        uint32_t stride = render::kEmptyStride;
        std::vector<spv::Resource> sets[3];
        VkDescriptorSetLayout setLayouts[3] = {};
        VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
        VkDescriptorSet sharedSets[2] = {};
        uint32_t pushSize = 0;
        int32_t pushWorldFromModel = -1;
        int32_t pushColor = -1;
        int32_t pushUvTransformU = -1;
        int32_t pushUvTransformV = -1;
        std::map<uint32_t, VkPipeline> pipelines;
        bool multiview = false;
        bool clay = false;
        const ShaderProgramSrc* src = nullptr;
        bool skinned = false;
        bool builtin = false;  // this build's own program: stages derived from it are trusted
        std::vector<std::pair<uint32_t, uint32_t>> specBlocks;  // (set, binding)
        std::vector<ProgramVariant> variants;
        std::map<uint64_t, int32_t> variantIndex;  // -1: that key has no variant
    };

    // Passes of a cut-out mesh: normal draw, depth prepass, colour after the prepass.
    enum CutPass : int32_t { kCutNormal = 0, kCutPrepass = 1, kCutColor = 2 };

    // One uploaded scene mesh. Its Vulkan objects are freed by unload.
    struct GpuMesh {
        int32_t program = -1;
        int32_t variant = -1;
        int32_t meshIndex = -1;
        uint8_t noPrepass = 0;
        uint8_t shown = 1;
        Buffer vertexBuffer;
        Buffer indexBuffer;
        uint32_t indexCount = 0;
        std::vector<Image> images;
        std::vector<Buffer> blockBuffers;
        VkDescriptorSet materialSet = VK_NULL_HANDLE;
        float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        float color[4] = {1, 1, 1, 1};
        int32_t blend = 0;
        uint8_t cullBack = 0;
        uint8_t sky = 0;
        float worldCentre[3] = {0, 0, 0};
        float localCentre[3] = {0, 0, 0};
        float localMin[3] = {1e30f, 1e30f, 1e30f};
        float localMax[3] = {-1e30f, -1e30f, -1e30f};
        float worldMin[3] = {1e30f, 1e30f, 1e30f};
        float worldMax[3] = {-1e30f, -1e30f, -1e30f};
        uint8_t visible = 1;
        std::vector<std::pair<const TexSource*, bool>> textureRequests;
        int32_t skinBuffer = -1;
        uint8_t cutout = 0;
        uint8_t dynamic = 0;
        uint32_t positionsRevision = 0;
        uint32_t uvRevision = 0;
        int32_t skinRevision = 0;
        float model[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        float anim[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        float uvTransform[6] = {1, 0, 0, 0, 1, 0};
        uint8_t debug = 0;
        std::string name;
    };

    static constexpr uint64_t kBlockSize = 256ull << 20;
    static constexpr uint64_t kDedicatedFrom = 128ull << 20;
    static constexpr uint64_t kStagingSize = 256ull << 20;
    static constexpr uint64_t kBatchFlushBytes = 64ull << 20;

    HslRenderer();
    ~HslRenderer();
    HslRenderer(const HslRenderer&) = delete;
    HslRenderer& operator=(const HslRenderer&) = delete;

    // ---- Settings, filled by the owner before init.
    uint32_t hideFlags = 0;
    bool systemMode = false;
    bool directExport = false;
    int32_t targetImage = -1;
    float clearColor[3] = {0, 0, 0};
    std::string pipelineCachePath;
    uint32_t views = 2;
    uint32_t msaa = 4;
    float anisotropy = 4.0f;
    bool foveationWanted = false;
    std::vector<std::string> instanceExtensions;
    std::vector<std::string> deviceExtensions;
    std::function<VkPhysicalDevice(VkInstance)> pickDevice;
    int32_t foveationLevel = 2;
    float foveationStrength = 2.0f;
    float gazeCentres[2][2] = {{-1, -1}, {-1, -1}};
    float costScaleMs = 0.25f;
    bool viewHidden = false;
    bool recordEarly = false;
    // Bounds of the waits for the GPU: a frame's fence, and the idle waits of uploads, unload
    // and shut-down. A wait that runs out is treated as a lost device. OH_GPU_WAIT_MS (read by
    // every init) sets a longer frame bound, and the other to at least as much.
    uint64_t frameWaitNs = render::kFrameWaitNs;
    uint64_t longWaitNs = render::kShutdownWaitNs;
    // The frame's guide triangles, replaced by the runtime every frame (kept as data until the
    // guide is drawn).
    std::vector<GuideVertex> guide;

    // ---- Frame statistics, written by frame rendering.
    double waitMs = 0, readbackMs = 0, animationMs = 0, globalsMs = 0, dynamicMs = 0;
    double uploadMs = 0, recordMs = 0, submitMs = 0, frameMs = 0;
    uint32_t texturesUploaded = 0, draws = 0, pipelineBinds = 0;
    uint64_t triangles = 0;
    bool recordedEarly = false;
    float gpuUploadMs = 0, gpuCopyMs = 0, gpuFrameMs = 0;
    uint64_t gpuFramesMeasured = 0;  // GPU frame times measured so far
    uint64_t drawn = 0;

    // The scene fog as the scene loaders left it, copied by the frame uniforms.
    struct Fog {
        bool set = false;
        float color[4] = {0, 0, 0, 0};
        float start = 0;
        float density = 0;
        bool fromTravelCurves = false;
    };
    // Reads the current fog under its lock; unset: the loaded scene's fog (core's record).
    std::function<Fog()> readFog;

    // ---- Texture binding and streaming (owning thread unless said otherwise).
    // One queued decode, one finished decode, one descriptor waiting for its texture.
    struct TexJob {
        std::shared_ptr<const TexSource> source;
        bool srgb = true;
        uint64_t generation = 0;
    };
    struct TexDone {
        const TexSource* source = nullptr;
        bool srgb = true;
        uint64_t generation = 0;
        PreparedTex tex;
        bool ok = false;
    };
    struct TexSlot {
        uint64_t mesh = 0;
        uint32_t binding = 0;
        uint32_t count = 0;
        uint32_t type = 0;
        VkSampler sampler = VK_NULL_HANDLE;
    };
    using TexKey = std::pair<const TexSource*, bool>;
    // The view to bind for one set-2 image resource of a mesh being uploaded; a placeholder
    // when the mesh has nothing that fits. May leave textureDeferred set (the caller clears it).
    VkImageView textureFor(const spv::Resource& res, GpuMesh& g, const MeshData& mesh);
    // The view to bind now: the texture's when it exists or can be made at once, else the
    // placeholder (textureDeferred and deferredKey then name the deferred texture).
    VkImageView streamTexture(const std::shared_ptr<const TexSource>& source, bool srgb,
                              VkImageView placeholder);
    // Texture workers: 1 to 6 threads at a lower priority, from init to shutdown.
    void startWorkers();
    void stopWorkers();
    // Number of workers for `hardwareThreads` (0 reads as 2).
    static uint32_t workerCount(uint32_t hardwareThreads);
    // Queues the decodes of the mesh's texture requests and empties them (kept with OH_NO_STREAM).
    void requestTextures(GpuMesh& mesh);
    // Requests every uploaded mesh's textures and starts the preload.
    void requestAllTextures();
    // Requests everything and uploads until nothing is pending or nothing more can arrive.
    void finishStreaming();
    // Uploads finished textures until `budgetMs` is spent (at least one) and rewrites the
    // descriptors that wait for them.
    void pumpTextures(double budgetMs);
    // Textures that meshes still wait for.
    size_t texturesPending();
    // 1 when nothing was preloaded, else the share of preloaded textures that arrived.
    float textureProgress();
    bool textureDeferred = false;
    TexKey deferredKey{nullptr, false};

    // ---- Frames (owning thread).
    // Draws one stereo frame of the uploaded scene (views left then right; time drives the
    // animations); nothing after a device loss. Statistics are members; the frame's timeline
    // value is frameSerial afterwards.
    void render(const EyeView views[2], float time);
    // Rewrites the scene uniform block from the two eyes, the time and the fog.
    void updateGlobals(const EyeView views[2], float time);
    // Copies layer `eye` of the last frame as RGBA8 rows top to bottom (sRGB as stored);
    // false, `out` unchanged, when the copy cannot be made or the GPU fails.
    bool readback(uint32_t eye, std::vector<uint8_t>& out);
    // The n meshes of highest known GPU cost as (ms, scene mesh index), costliest first.
    std::vector<std::pair<float, int32_t>> costliest(uint64_t n) const;
    // Per-GpuMesh GPU cost in ms, -1 unknown.
    std::vector<float> meshCost;
    uint64_t frameSerialNow() const { return frameSerial; }

    // ---- Dynamic and animated meshes (owning thread; dynamic_meshes.cpp).
    // The scene meshes whose vertex buffers the next uploads make host-visible (duplicates
    // collapse); meshes uploaded before keep their buffers. Kept across loads.
    void setDynamicMeshes(const std::vector<int32_t>& meshIndices);
    // Brings dynamic meshes up to date with the scene's MeshData: `collect` compares
    // revisions and matrices and queues the work, `apply` writes the mapped buffers (only
    // after the previous frame's GPU work is done). Nothing without a scene.
    void refreshDynamicMeshes(bool collect, bool apply);
    // Samples every rig group at `time` into the skinning blocks of its uploaded meshes (at
    // most 256 matrices, never more than the sampler gave). Nothing without a scene.
    void updateAnimations(float time);
    // Dynamic meshes examined and rebuild jobs made by the last collect pass.
    uint32_t dynExamined = 0, dynRebuilt = 0;

    // ---- Lifecycle (owning thread).
    // Creates the instance, device and everything the renderer draws with; false when it
    // cannot draw (a "[render] " line says why; shutdown still releases what was made).
    bool init(uint32_t eyeWidth, uint32_t eyeHeight);
    // Releases everything; nothing when no device exists.
    void shutdown();
    // New eye size: the targets are remade; nothing for a zero side or the same size.
    void resize(uint32_t eyeWidth, uint32_t eyeHeight);
    // Whether this frame may be recorded before the previous one is waited for.
    bool canRecordEarly();
    // Waits until the last submitted frame is done.
    void waitFrame();
    // Waits for the GPU and frees everything of the scene: meshes, textures, programs with
    // their variants and pipelines, the reflection cube. Nothing without a device.
    void unload();

    // ---- Scene upload (owning thread). The scene passed to beginLoad must stay alive and
    // unchanged until unload or the next beginLoad; its shader stages may be hostile.
    // Drops the previous scene and prepares this one's scene-wide resources.
    void beginLoad(const HslScene& scene);
    // Starts validating every home stage of `programs` on worker threads (beginLoad calls it;
    // unload joins them). The map must outlive nothing: the workers keep copies.
    void validateAhead(const std::map<std::string, ShaderProgramSrc>& programs);
    // Uploads meshes until `budgetMs` is spent (at least one); true when no scene is set or
    // every mesh has been handled (the summary line is logged once).
    bool loadStep(double budgetMs);
    // beginLoad, then steps without a budget; true when at least one mesh was uploaded.
    bool load(const HslScene& scene);
    // Meshes handled over scene meshes; 1 with no scene or no meshes.
    float loadProgress() const;

    // ---- Programs and pipelines (owning thread).
    // Index in `programs` of the source's program, made on first use; -1 when it failed
    // (remembered by name, never tried again).
    int32_t programFor(const ShaderProgramSrc& src);
    // The pipeline of a program (or of its variant when `variant` indexes one) for this
    // state; null when the stage it needs is missing or creation failed (remembered by key).
    VkPipeline pipelineFor(int32_t program, int32_t blend, bool cullBack, bool sky, bool cutout,
                           CutPass pass, int32_t variant);
    // The pipeline key of that state.
    static uint32_t pipelineKey(int32_t blend, bool cullBack, bool sky, bool cutout,
                                CutPass pass);
    // Index of the program's fragment variant for one mesh's set-2 uniform bytes by binding,
    // baked or specialised now; -1 to draw with the program's own stages (remembered by key).
    int32_t variantFor(int32_t program, const shaderbake::BlockMap& blocks);

    // ---- Vertex interleaving and placement (pure apart from setMeshWorld).
    // The mesh's vertices in the program's layout and its computed normals (both reused).
    void buildVertices(const Program& program, const MeshData& mesh, std::vector<uint8_t>& vertices,
                       std::vector<float>& normals) const;
    // Local box and centre from the first `vertexCount` positions, then placeMesh.
    static void measureMesh(GpuMesh& g, const MeshData& mesh, uint32_t vertexCount);
    // world = model x anim, the world centre, then updateBounds.
    static void placeMesh(GpuMesh& g);
    // World box of the eight transformed corners of the local box.
    static void updateBounds(GpuMesh& g);
    // New placement of gpuMeshes[index] (the caller passes an index below their number).
    void setMeshWorld(size_t index, const float matrix[16]);

    // ---- Scene state (read by frame rendering and the owner).
    std::vector<Program> programs;
    std::map<std::string, int32_t> programIndex;
    std::vector<spv::Member> globalMembers;
    std::vector<GpuMesh> gpuMeshes;
    std::map<int32_t, size_t> gpuIndexOfMesh;
    std::set<int32_t> dynamicMeshes;
    uint64_t nextMesh = 0;
    uint64_t skippedMeshes = 0;
    size_t variantsMadeNow = 0;
    size_t variantsBaked = 0;

    // ---- Frame waits (any thread; they read only handles fixed after init).
    // True when the frame with that timeline value is done; always true without a timeline.
    bool waitFrameSerial(uint64_t serial, uint64_t timeoutNs);
    // True while the last submitted frame's fence is unsignalled.
    bool gpuBusy() const;
    // Each chosen counter's name and mean per frame read; empty while no frame was read.
    std::vector<std::pair<std::string, double>> perfCounterAverages() const;

    // ---- Memory (owning thread; allocMemory, freeMemory, createBuffer, createImage2D and
    // destroy also on texture workers: block work takes allocMutex, the rest reads fixed handles).
    // First type allowed by `bits` with all of `flags`; 0 when none.
    uint32_t memoryType(uint32_t bits, uint32_t flags) const;
    // First allowed host-visible coherent type that is not device-local, else any
    // host-visible coherent one, else 0.
    uint32_t hostMemoryType(uint32_t bits) const;
    // Memory from a block (first fit) or, from 128 MiB on, a dedicated allocation; empty on
    // failure. Takes allocMutex for block work.
    AllocResult allocMemory(const VkMemoryRequirements& req, uint32_t type, bool forBuffers,
                            bool mapped);
    // Returns memory from allocMemory; block memory that no block owns is ignored.
    void freeMemory(VkDeviceMemory memory, uint64_t offset, uint64_t size, bool fromBlock,
                    bool mapped);
    // A buffer of `size` bytes: host-visible ones mapped and zero-filled. Empty on failure.
    Buffer createBuffer(uint64_t size, VkBufferUsageFlags usage, bool hostVisible);
    void destroy(Buffer& b);
    void destroy(Image& img);
    // A device-local buffer filled with `size` bytes of `data` through a staging copy.
    Buffer createDeviceBuffer(const void* data, uint64_t size, VkBufferUsageFlags usage);
    // Destroys `b` once the GPU no longer reads it; the record is cleared.
    void retire(Buffer& b);
    // Opens a batch that later uploads record into (nothing when one is open or a frame
    // records); the flush submits it with a fence and returns without waiting: the batch's
    // buffers are freed once that fence has signalled (releaseBatches).
    void beginUploadBatch();
    void flushUploadBatch();
    // A device-local image with a view over all levels and layers; empty (with a log line)
    // when refused or out of memory.
    Image createImage2D(uint32_t width, uint32_t height, uint32_t layers, uint32_t levels,
                        VkSampleCountFlagBits samples, VkFormat format, VkImageUsageFlags usage,
                        VkImageAspectFlags aspect, VkImageViewType viewType,
                        VkImageCreateFlags flags);

    // ---- Eye targets and foveation (owning thread; setFoveationStrength may wait for idle).
    // Makes the eye images, their views, the passes (once) and framebuffers for the eye size;
    // images that cannot be made are logged and left empty.
    void createTargets();
    // Strength kept in steps of 1/32 within [0, 3]; the level follows it rounded.
    void setFoveationStrength(float strength);
    // Level clamped to 0..3; the strength becomes the level.
    void setFoveationLevel(int32_t level);
    // Each eye's gaze centre in density texels (eye 1 follows eye 0 with one view).
    void fdmCentres(int32_t x[2], int32_t y[2]) const;
    // The key of the map the current gaze and strength want.
    uint64_t fdmWantKey() const;
    // Density pairs of the whole map around (cx, cy) in texels, row by row.
    void densityTexels(float cx, float cy, std::vector<float>& out) const;
    // Appends the map's texels packed in its format.
    void packDensity(const std::vector<float>& pairs, std::vector<uint8_t>& out) const;
    // Offset mode: uploads the centred map; else marks the map for a redraw next frame.
    void writeDensityMap();
    // Records the per-frame density-map rewrite into `cmd` when the gaze or strength moved.
    void updateDensity(VkCommandBuffer cmd);
    // The per-layer offsets of a centred map at the end of the scene pass (offset mode).
    void densityOffsets(VkOffset2D out[2]) const;
    // Makes the smooth-foveation pass, sampler, layouts, set and pipeline once; true when the
    // pipeline exists (one log line says which).
    bool createFovPass();
    // Records the filtering pass over the whole eye into the frame's command buffer.
    void recordFovPass(VkFramebuffer framebuffer, VkRenderPass pass);
    // A single-sample sRGB multiview pass ending in `finalLayout`; null on failure.
    VkRenderPass colorOnlyPass(VkImageLayout finalLayout);
    // A 1x1 depth texture cleared to 1.0 (far for the shadow lookups).
    Image createShadowDepth();
    // The shared samplers, default textures and shared host buffers.
    void createSharedResources();

    // ---- Textures (owning thread; prepareTexture also on texture workers). Every failure
    // gives an empty image and leaves no staging buffer or image behind. Sources may be hostile.
    // The footprint's ASTC format (SRGB or UNORM); VK_FORMAT_UNDEFINED for other footprints.
    VkFormat astcFormat(uint32_t bw, uint32_t bh, bool srgb) const;
    // An unfilled image with its mip chain and, with `fill`, a staging buffer holding level 0
    // (tightly packed, 4 or 8 bytes a texel); records nothing.
    PreparedTex prepareTexture(const void* pixels, uint32_t width, uint32_t height, VkFormat format,
                               bool fill);
    // Records the upload of level 0 and the blits of the other levels into `cmd`.
    void recordTextureUpload(VkCommandBuffer cmd, const PreparedTex& tex);
    // A filled, mip-mapped 2D texture from tightly packed texels.
    Image createTextureFmt(const void* pixels, uint32_t width, uint32_t height, VkFormat format);
    Image createTexture(const uint8_t* rgba, uint32_t width, uint32_t height, bool srgb);
    // The source's levels that lie wholly inside its data, uploaded as they are (only those
    // levels make the image); a cube for 6 layers. Needs native ASTC sampling.
    Image createAstcTexture(const TexSource& src, VkFormat format);
    // A cube from faces +X, -X, +Y, -Y, +Z, -Z level by level; levels wanted beyond those
    // present are blitted where the format allows. Short data: a log line, empty.
    Image createCubeTexture(const void* data, size_t bytes, uint32_t side, VkFormat format,
                            uint32_t levelsPresent, uint32_t levelsWanted);
    // The shared HDR texture of a half-float vector or an ASTC HDR source; whiteTexture's
    // view when none can be made.
    VkImageView hdrTexture(const std::vector<uint16_t>* half,
                           const std::shared_ptr<const TexSource>& source, uint32_t width,
                           uint32_t height, bool fullSize);
    // A 1x1x1 RGBA8 3D texture.
    Image createSolid3D(const uint8_t rgba[4]);
    // A 1x1 RGBA16F cube: top on +Y, bottom on -Y, side elsewhere; alpha 1.
    Image createSolidCube(const float top[3], const float side[3], const float bottom[3]);
    // An RGBA8 texture kept until releasePicture; null on failure.
    VkImageView createPicture(const uint8_t* rgba, uint32_t width, uint32_t height);
    // Destroys the picture with that view; nothing for any other view.
    void releasePicture(VkImageView view);

    // ---- Export images for a compositor in another process (owning thread; export_images.cpp).
    // One exported two-layer eye image; its memory is a dedicated allocation exported as an
    // opaque file descriptor (-1 none). The caller's vector owns the records.
    struct ExportImage {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        uint64_t size = 0;
        int32_t fd = -1;
    };
    // 23 (transfer source and destination, sampled, colour attachment) in system mode, else 7.
    uint32_t exportUsage() const;
    // 0x4000 (subsampled) with system mode, direct export and smooth foveation, else 0.
    uint32_t exportCreateFlags() const;
    // Replaces `images` by `count` exportable eye images (a set already there is destroyed
    // first, closing its descriptors); the memory type and the device UUID come out. False,
    // with no set left, when any image, memory, binding or descriptor cannot be made.
    bool createExportImages(uint32_t count, std::vector<ExportImage>& images,
                            uint32_t& memoryTypeIndex, uint8_t deviceUuid[16]);
    // Waits for the device, closes every descriptor and frees the set; nothing when empty.
    void destroyExportImages(std::vector<ExportImage>& images);
    // Views and framebuffers for drawing frames straight into the images (system mode); when
    // one cannot be made there are none and frames are copied.
    void createExportFramebuffers();
    void destroyExportFramebuffers();
    size_t exportFramebufferCount() const { return exportFramebuffers.size(); }
    // The image the last recorded frame drew straight into, -1 when it was copied or none.
    int32_t lastExportTarget() const { return exportTarget; }
    // True when the last render call submitted its frame (a failed or skipped submit leaves
    // frameSerial at the previous frame's value, so that frame must not be published).
    bool lastFrameSubmitted() const { return frameSubmitted; }
    bool hasTimeline() const { return timeline != VK_NULL_HANDLE; }

    // ---- What the VR session reads after init (owning thread).
    // The handles a compositor needs to take the two-layer eye colour image.
    struct EyeImage {
        VkImage image = VK_NULL_HANDLE;
        VkDevice device = VK_NULL_HANDLE;
        VkPhysicalDevice physical = VK_NULL_HANDLE;
        VkInstance instance = VK_NULL_HANDLE;
        VkQueue queue = VK_NULL_HANDLE;
        uint32_t queueFamily = 0;
        uint32_t width = 0;
        uint32_t height = 0;
    };
    EyeImage eyeImage() const {
        return {finalColor.image, device_, physical_, instance_, queue_, queueFamily, eyeWidth,
                eyeHeight};
    }
    bool isFoveated() const { return foveated; }
    bool hasGuidePipeline() const { return guidePipeline != VK_NULL_HANDLE; }
    bool isDeviceLost() const { return deviceLost.load() != 0; }

    // ---- Debug views, selection and guide (owning thread; overlays.cpp).
    // Debug view in force: 0 off, 1 wireframe, 2 mesh identity, 3 GPU cost, 4 overdraw.
    int32_t debugView = 0;
    // Switches the debug view (1 becomes 2 without non-solid fill, above 4 is 4, below 1 is
    // 0; 0 when its resources cannot be made); logs a change; restarts the cost measurement.
    void setDebugView(int32_t view);
    // The static guide (the debug world overlay) in device memory; an empty list removes it.
    // Waits for the device to be idle when one is replaced.
    void setStaticGuide(const std::vector<GuideVertex>& vertices);
    // Highlights GpuMesh `index` (tinted triangles, orange edges); -1 or an index out of
    // range clears the highlight. The mesh's index list may be hostile.
    void setSelection(int32_t index);
    int32_t selectionIndex() const { return selection; }
    // Vertex count of the static guide.
    uint32_t staticGuideVertices() const { return staticGuideCount; }
    // True when `OH_DEBUG` (read once) chooses the mesh for verbose upload logs: "1" the
    // first six questions whatever the mesh, else any non-empty comma-separated part found
    // in its name.
    static bool debugMesh(const MeshData& mesh);
    // The same rule on a given value (null: unset), with its own counter for "1".
    static bool debugMeshRule(const char* value, const std::string& name, uint32_t& onesAsked);

private:
    friend struct HslRendererProbe;  // tests look at the private state

    // Upload recording: the open upload command buffer, else a one-shot one.
    VkCommandBuffer beginOneShot();
    void submitOneShot(VkCommandBuffer cmd);
    VkCommandBuffer uploadBegin(bool& oneShot);
    void uploadEnd(VkCommandBuffer cmd, bool oneShot, Buffer& staging);
    bool formatCanBlit(VkFormat format) const;
    VkRenderPass sceneRenderPass(VkImageLayout finalLayout, bool forExport);
    void destroyTargets();
    void uploadDensity(const std::vector<uint8_t>& bytes);
    void choosePerfCounters(std::vector<uint32_t>& chosen);

    // ---- Device (device.cpp).
    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    uint32_t queueFamily = 0;
    VkCommandPool commandPool = VK_NULL_HANDLE;
    VkCommandBuffer frameCmds[2] = {};
    uint32_t frameIndex = 0;
    VkCommandBuffer frameCmd = VK_NULL_HANDLE;
    VkFence frameFence = VK_NULL_HANDLE;
    VkSemaphore timeline = VK_NULL_HANDLE;
    uint64_t frameSerial = 0;
    std::atomic<uint8_t> deviceLost{0};
    bool frameNotSubmitted = false;
    // Bounded waits (device.cpp). waitFence: true when `fence` signalled within `timeoutNs`;
    // else the device counts as lost ("[render] GPU <what> ..." logged) and `gpuStuck` is set
    // when the wait ran out. waitGpuIdle: true when all submitted work is done within the bound,
    // or the device is truly lost (nothing runs any more); false while work may still run.
    bool waitFence(VkFence fence, uint64_t timeoutNs, const char* what);
    bool waitGpuIdle(uint64_t timeoutNs, const char* what);
    void gpuWaitRanOut(const char* what, uint64_t timeoutNs);  // marks stuck and lost, logs once
    bool gpuStuck = false;
    std::vector<VkFence> strandedFences;  // fences of waits that ran out: freed once idle
    VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
    VkPipelineCache pipelineCache = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memProps{};
    uint32_t samples = 1;
    bool astcNative = false;
    bool memoryBudget = false;  // VK_EXT_memory_budget enabled
    bool astcHdr = false;
    bool wireframe = false;
    bool tiler = false;
    bool anisotropySupported = false;
    float maxSamplerAnisotropy = 1.0f;
    uint32_t maxImage2D = 0;
    uint32_t maxImageCube = 0;
    uint32_t eyeWidth = 0;
    uint32_t eyeHeight = 0;
    float timestampPeriod = 0;
    VkQueryPool timestampPool = VK_NULL_HANDLE;
    std::vector<std::string> perfNames;
    std::vector<uint32_t> perfStorage;  // VkPerformanceCounterStorageKHR of each counter
    VkQueryPool perfPool = VK_NULL_HANDLE;
    std::vector<double> perfSums;
    uint32_t perfSamples = 0;
    bool profilingLock = false;
    VkPipelineLayout guideLayout = VK_NULL_HANDLE;
    VkPipeline guidePipeline = VK_NULL_HANDLE, guideBehindPipeline = VK_NULL_HANDLE;
    Buffer guideBuffers[2];
    Buffer staticGuide;
    uint32_t staticGuideCount = 0;

    // ---- Debug views and selection (overlays.cpp).
    // One overlay pipeline's state for mainPass: blend 0 off, 1 straight alpha, 2 additive,
    // 3 the constant alpha 0.12.
    struct OverlayState {
        VkShaderModule vertex = VK_NULL_HANDLE, fragment = VK_NULL_HANDLE;
        const VkSpecializationInfo* vertexSpec = nullptr;
        const VkSpecializationInfo* fragmentSpec = nullptr;
        uint32_t stride = 0;
        std::vector<VkVertexInputAttributeDescription> attrs;
        VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkPolygonMode polygon = VK_POLYGON_MODE_FILL;
        bool depthTest = true, depthWrite = false;
        VkCompareOp compare = VK_COMPARE_OP_GREATER_OR_EQUAL;
        int32_t blend = 0;
        VkPipelineLayout layout = VK_NULL_HANDLE;
    };
    VkPipeline overlayPipeline(const OverlayState& st);
    bool createDebug();
    void destroyDebug();
    VkPipeline debugPipeline(int32_t program, int32_t style);
    void drawDebug(const GpuMesh& mesh, int32_t style, const float color[4],
                   const EyeView eyes[2], bool nudge);
    // Frame preparation: grows the debug storage buffer for the meshes.
    void sizeDebugBuffer();
    // Frame recording: the debug overlay, the selection and the guide inside the scene pass.
    void drawDebugOverlay(const EyeView eyes[2]);
    void drawSelection(const EyeView eyes[2]);
    void drawGuide(const EyeView eyes[2]);
    void createGuidePipelines();
    void destroyGuide();
    void createSelectionPipelines();
    void destroySelection();
    void destroySelectionBuffers();
    VkDescriptorSetLayout debugSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout debugLayout = VK_NULL_HANDLE;
    VkDescriptorSet debugSet = VK_NULL_HANDLE;
    VkShaderModule debugShaders[2] = {};
    std::map<uint64_t, VkPipeline> debugPipelines;
    Buffer debugBuffer;
    uint32_t debugCount = 0, debugCapacity = 0;
    int32_t selection = -1;
    VkDescriptorSetLayout selectionSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout selectionLayout = VK_NULL_HANDLE;
    VkDescriptorSet selectionSet = VK_NULL_HANDLE;
    Buffer selectionUniform;
    Image selectionTexture;
    VkPipeline selectionEdgePipeline = VK_NULL_HANDLE, selectionFillPipeline = VK_NULL_HANDLE;
    Buffer selectionVertices, selectionEdges, selectionTriangles;
    uint32_t selectionEdgeCount = 0, selectionTriangleCount = 0;

    // Stand-ins for the state of the scene upload, streaming and debug views that
    // canRecordEarly reads; those parts of the renderer fill them in.
    const HslScene* scene = nullptr;
    bool uploadComplete = false;
    bool submitFailed = false;
    bool texturePreload = false;
    bool hasSelection = false;
    std::mutex textureMutex;
    std::condition_variable textureWake;
    bool textureStop = false;

    // ---- Frames (frame.cpp, globals.cpp).
    bool prepareFrame(const EyeView views[2], float time, bool early,
                      std::chrono::steady_clock::time_point t0);
    void recordFrame(const EyeView views[2], bool early);
    void cullMeshes(const EyeView views[2]);
    void drawMesh(size_t index, CutPass pass, const float centre[3]);
    // Dynamic-mesh work of one frame (dynamic_meshes.cpp): the rebuilds the collect pass
    // found, the meshes whose skinning blocks take the player's matrices, the rig scratch.
    struct DynJob {
        GpuMesh* mesh = nullptr;
        const MeshData* data = nullptr;
        bool positions = false;
        bool uvs = false;
    };
    std::vector<DynJob> dynJobs;
    std::vector<GpuMesh*> skinUpdates;
    std::vector<std::vector<float>> rigMatrices;  // per rig group, reused between frames
    void collectDynamic();
    void applyDynamic();
    void rebuildDynamic(const DynJob& job) const;
    // Texture binding helpers (texture_binding.cpp) and streaming state (streaming.cpp).
    VkImageView bindRoleTexture(GpuMesh& g, const std::shared_ptr<const TexSource>& source,
                                const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h,
                                bool srgb, VkImageView placeholder);
    VkImageView bindLdrLightmap(GpuMesh& g, const MeshData& mesh);
    VkImageView noteDeferred(GpuMesh& g, VkImageView view);
    void workerLoop();
    TexDone decodeJob(const TexJob& job);
    void dropStreaming();
    std::map<TexKey, VkImageView> textureViews;
    std::map<TexKey, std::vector<TexSlot>> waitingSlots;
    std::map<TexKey, std::shared_ptr<const TexSource>> deferredSources;
    std::map<TexKey, bool> requestedTextures;
    std::set<TexKey> failedTextures;
    std::deque<TexJob> textureJobs;
    std::vector<TexDone> textureResults;
    std::vector<std::thread> textureWorkers;
    uint64_t loadGeneration = 0;
    uint32_t jobsInFlight = 0;  // taken by a worker, result not yet pushed (textureMutex)
    bool timestampsPending = false;
    std::vector<std::pair<size_t, uint32_t>> timedDraws;
    uint32_t nextQuery = 0;
    int32_t doubledMesh = -1;
    render::CostDoubling costDoubling;  // tile-based GPUs in the cost view
    int32_t exportTarget = -1;
    bool frameSubmitted = false;
    // Export set state (export_images.cpp): image handles in set order, which have been filled
    // (and so are in the general layout), and the direct-drawing views and framebuffers.
    std::vector<VkImage> exportVkImages;
    std::vector<bool> exportInitialised;
    std::vector<VkImageView> exportViews;
    std::vector<VkFramebuffer> exportFramebuffers;
    // Copies finalColor into export image `index` at the end of the frame's recording.
    void recordExportCopy(uint32_t index);
    double gpuSum = 0, gpuWorst = 0;
    uint32_t gpuFrames = 0;
    size_t preloadTotal = 0;
    uint32_t frameUploads = 0;
    uint64_t frameUploadBytes = 0;
    bool perfPending = false;
    // Binding state of the frame's recording: what the last draw bound.
    VkPipeline boundPipeline = VK_NULL_HANDLE;
    VkPipelineLayout boundLayout = VK_NULL_HANDLE;
    VkDescriptorSet boundShared[2] = {};
    VkBuffer boundVertex = VK_NULL_HANDLE, boundIndex = VK_NULL_HANDLE;
    VkViewport frameViewport{};

    // ---- Memory (memory.cpp).
    std::vector<MemoryBlock> memoryBlocks;
    mutable std::mutex allocMutex;
    VkCommandBuffer uploadCmd = VK_NULL_HANDLE;
    VkCommandBuffer batchCmd = VK_NULL_HANDLE;
    uint64_t batchBytes = 0;
    std::vector<Buffer> batchStaging;
    // A flushed batch the GPU may still run: its command buffer, fence and staging buffers.
    struct PendingBatch {
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        std::vector<Buffer> staging;
    };
    std::vector<PendingBatch> pendingBatches;
    // Frees the flushed batches whose fence has signalled; with `wait`, waits for all first.
    void releaseBatches(bool wait);
    std::vector<Buffer> frameStaging;
    Buffer staging;
    uint64_t stagingCursor = 0;

    // ---- Eye targets and foveation (targets.cpp).
    bool foveated = false;
    bool fdmOffsets = false;
    uint32_t densityTexel = 32;
    uint32_t offsetGranularity[2] = {1, 1};
    VkFormat densityFormat = VK_FORMAT_UNDEFINED;
    uint32_t densityWidth = 0;
    uint32_t densityHeight = 0;
    bool densityWritten = false;
    uint64_t densityKey = ~uint64_t(0);
    bool densityChanged = false;
    bool smoothFoveation = false;
    bool fovUnavailable = false;  // the smooth pass's pipeline failed: never smooth again
    Image fovSource, finalColor, msaaColor, depth, densityMap;
    VkImageView layerViews[2] = {};
    VkRenderPass mainPass = VK_NULL_HANDLE;
    VkFramebuffer mainFramebuffer = VK_NULL_HANDLE;
    VkRenderPass exportPass = VK_NULL_HANDLE;
    VkRenderPass fovPass = VK_NULL_HANDLE;
    VkFramebuffer fovFramebuffer = VK_NULL_HANDLE;
    VkPipeline fovPipeline = VK_NULL_HANDLE;
    VkPipelineLayout fovLayout = VK_NULL_HANDLE;
    VkDescriptorSetLayout fovSetLayout = VK_NULL_HANDLE;
    VkDescriptorPool fovDescriptorPool = VK_NULL_HANDLE;
    VkDescriptorSet fovSet = VK_NULL_HANDLE;
    VkSampler fovSampler = VK_NULL_HANDLE;
    VkSampler repeatSampler = VK_NULL_HANDLE;
    VkSampler anisoSampler = VK_NULL_HANDLE;
    VkSampler shadowSampler = VK_NULL_HANDLE;
    Image whiteTexture, blackTexture, clearTexture, whiteClearTexture, flatNormalTexture;
    Image whiteCube, white3D, shadowDepth;
    static constexpr uint64_t kSceneUniformBytes = shaderbake::kSceneBlockBytes;
    static constexpr uint64_t kSharedBufferBytes[4] = {kSceneUniformBytes,
                                                       shaderbake::kLightBlockBytes, 4096, 65536};
    Buffer sharedBuffers[4];

    // ---- Programs and the scene upload (programs.cpp, variants.cpp, mesh_upload.cpp).
    void writeSharedSets(Program& program);
    void destroyPrograms();
    bool uploadMesh(const MeshData& mesh, int32_t index);
    void makeReflectionCube(const HslScene& scene);
    void dropMesh(GpuMesh& g);
    VkShaderModule makeModule(const std::vector<uint32_t>& words);
    // True when every non-empty stage of `stages` passes the validator (verdicts cached by
    // hash); else logs "[render] shader invalid: <program>: <first message>" and is false.
    bool stagesValid(const std::string& program,
                     std::initializer_list<const std::vector<uint32_t>*> stages);
    render::ShaderVerdicts shaderVerdicts;
    uint8_t summaryLogged = 0;
    std::chrono::steady_clock::time_point loadStart;
    float ambient[3] = {0, 0, 0};
    double flushMsPerByte = 0;  // measured cost of a load step's closing flush
    Image reflectionCube;
    shaderbake::SceneConstants sceneConstants;

    // ---- Textures (textures.cpp).
    std::map<uint64_t, Image> textureImages;
    std::vector<std::shared_ptr<const TexSource>> keptSources;
    std::vector<Image> pictures;
};
