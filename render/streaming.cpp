// Texture streaming: placeholders first, ASTC decodes on background workers, uploads of the
// finished textures within a per-frame budget and the rewrite of the descriptors that wait.
// Workers only decode and make images; everything else runs on the owning thread.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/astc_formats.h"
#include "render/renderer.h"
#include "render/texture_cap.h"
#include "render/texture_plan.h"
#include "shadertex/astc_decode.h"
#include "shadertex/texcache.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWorkerNice = 10;
constexpr uint32_t kFewThreads = 14;
constexpr uint32_t kMostWorkers = 6;
constexpr uint64_t kStagingAlign = 256;
// 256 MiB. A texture with more bytes than this gets a staging buffer of its own instead of a place
// in the shared one.
constexpr uint64_t kOwnBufferFrom = 0x10000000ull;
constexpr double kNoBudget = 1e9;
constexpr auto kFinishSleep = std::chrono::milliseconds(2);
constexpr size_t kDumpPathMax = 511;

// True when the variable is set at all, even to nothing; it is read once per process.
bool noStream() {
    static const bool v = std::getenv("OH_NO_STREAM") != nullptr;
    return v;
}

// Atomic because several workers may dump at once, and each needs its own file number.
std::atomic<int> g_dumpCounter{0};

// Writes the texels as a binary PPM, without alpha, into the directory the variable names. A path
// that does not fit the buffer writes no file.
void dumpTexels(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, bool srgb,
                uint32_t bw) {
    const char* dir = std::getenv("OH_DUMP_TEX");
    if (!dir) return;
    char path[kDumpPathMax + 1];
    const int n = std::snprintf(path, sizeof path, "%s/%03d_%ux%u_%s_bw%u.ppm", dir,
                                g_dumpCounter.fetch_add(1), w, h, srgb ? "srgb" : "lin", bw);
    if (n < 0 || size_t(n) > kDumpPathMax) return;
    FILE* f = std::fopen(path, "wb");
    if (!f) return;
    std::fprintf(f, "P6\n%u %u\n255\n", w, h);
    for (size_t i = 0; i + 4 <= px.size() && i < size_t(w) * h * 4; i += 4)
        std::fwrite(px.data() + i, 1, 3, f);
    std::fclose(f);
}

// Halves RGBA8 texels on the CPU, rounding, the second row and column clamped to the last.
void halveRgba8(std::vector<uint8_t>& px, uint32_t& w, uint32_t& h) {
    // A side of 1 stays 1, and an odd side loses its last column or row: 5 becomes 2, from columns
    // 0 to 3.
    const uint32_t nw = std::max(w / 2, 1u), nh = std::max(h / 2, 1u);
    std::vector<uint8_t> out(size_t(nw) * nh * 4);
    for (uint32_t y = 0; y < nh; ++y) {
        const uint32_t y0 = std::min(2 * y, h - 1), y1 = std::min(2 * y + 1, h - 1);
        for (uint32_t x = 0; x < nw; ++x) {
            const uint32_t x0 = std::min(2 * x, w - 1), x1 = std::min(2 * x + 1, w - 1);
            for (uint32_t c = 0; c < 4; ++c) {
                const uint32_t a = px[(size_t(y0) * w + x0) * 4 + c];
                const uint32_t b = px[(size_t(y0) * w + x1) * 4 + c];
                const uint32_t d = px[(size_t(y1) * w + x0) * 4 + c];
                const uint32_t e = px[(size_t(y1) * w + x1) * 4 + c];
                out[(size_t(y) * nw + x) * 4 + c] = uint8_t((a + b + d + e + 2) >> 2);
            }
        }
    }
    px.swap(out);
    w = nw;
    h = nh;
}

}  // namespace

// An unknown thread count is reported as 0 and gives one worker. Otherwise 8 threads give 4
// workers, 13 give 6, and from 14 on it stays at 6.
uint32_t HslRenderer::workerCount(uint32_t hardwareThreads) {
    const uint32_t c = std::max(2u, hardwareThreads);
    return c < kFewThreads ? c / 2 : kMostWorkers;
}

void HslRenderer::startWorkers() {
    {
        // Cleared before the threads exist; after an earlier stopWorkers they would otherwise
        // return at once.
        std::lock_guard<std::mutex> lock(textureMutex);
        textureStop = false;
    }
    const uint32_t n = workerCount(std::thread::hardware_concurrency());
    for (uint32_t i = 0; i < n; ++i) textureWorkers.emplace_back([this] { workerLoop(); });
}

void HslRenderer::stopWorkers() {
    {
        std::lock_guard<std::mutex> lock(textureMutex);
        // Set under the mutex so that a worker between testing the condition and going to sleep
        // cannot miss the wake-up. A decode in progress is completed before its join returns;
        // queued jobs stay in the queue.
        textureStop = true;
    }
    textureWake.notify_all();
    for (std::thread& t : textureWorkers) t.join();
    textureWorkers.clear();
}

void HslRenderer::workerLoop() {
    // On Linux the nice value belongs to a thread, so passing the thread id lowers this worker and
    // not the whole process.
    setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), kWorkerNice);
    for (;;) {
        TexJob job;
        {
            std::unique_lock<std::mutex> lock(textureMutex);
            textureWake.wait(lock, [this] { return textureStop || !textureJobs.empty(); });
            if (textureStop) return;
            job = std::move(textureJobs.front());
            textureJobs.pop_front();
            // Counted in the same locked step that takes the job off the queue, and uncounted in
            // the step that adds its result. finishStreaming can therefore see each job as queued,
            // in flight or finished, never as gone.
            ++jobsInFlight;
        }
        TexDone done = decodeJob(job);
        std::lock_guard<std::mutex> lock(textureMutex);
        textureResults.push_back(std::move(done));
        --jobsInFlight;
    }
}

// Decodes one source to RGBA8 and makes its image, leaving the upload to pumpTextures. Failures
// return a result too, already carrying the key and generation, so the owning thread can stop
// waiting for that texture.
HslRenderer::TexDone HslRenderer::decodeJob(const TexJob& job) {
    TexDone d;
    d.source = job.source.get();
    d.srgb = job.srgb;
    d.generation = job.generation;
    const TexSource& s = *job.source;
    if (render::astcFormatFor(s.blockWidth, s.blockHeight, true) == VK_FORMAT_UNDEFINED)
        return d;
    render::HdrLevel lv;
    const uint32_t cap = maxDecodedSide();
    if (!render::chooseHdrLevel(s, cap, lv)) return d;
    // Limits the decoder to the bytes that are there when the source is cut short within the
    // level.
    const uint64_t levelBytes = std::min<uint64_t>(
        render::astcLevelBytes(lv.width, lv.height, s.blockWidth, s.blockHeight, 0),
        s.data.size() - lv.offset);
    const uint8_t* bytes = s.data.data() + lv.offset;
    uint32_t w = lv.width, h = lv.height;
    std::vector<uint8_t> px;
    bool ok = false;
    // Linear textures go through half floats first, are clamped to 0..1 and rounded to bytes, so
    // 0.5 becomes 128. If that decode fails or gives too few texels, the 8-bit decode below is
    // tried.
    if (!job.srgb) {
        std::vector<uint16_t> halves;
        if (astc::decodeASTCHalf(bytes, uint32_t(levelBytes), w, h, s.blockWidth, s.blockHeight,
                                 halves) &&
            halves.size() >= size_t(w) * h * 4) {
            px.resize(size_t(w) * h * 4);
            for (size_t i = 0; i < px.size(); ++i) {
                const float v = std::clamp(astc::halfToFloat(halves[i]), 0.0f, 1.0f);
                px[i] = uint8_t(std::lround(v * 255.0f));
            }
            ok = true;
        }
    }
    if (!ok)
        ok = astc::decodeASTC(bytes, uint32_t(levelBytes), w, h, s.blockWidth, s.blockHeight, px,
                              false, 1);
    // The chosen level may still exceed the cap, so it is halved until its longer side fits:
    // 4096x1024 under a cap of 2048 becomes 2048x512.
    if (!ok) return d;
    while (std::max(w, h) > cap && px.size() >= size_t(w) * h * 4) halveRgba8(px, w, h);
    d.tex = prepareTexture(nullptr, w, h,
                           job.srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM, false);
    if (!d.tex.image.image) return d;
    if (px.size() < size_t(w) * h * 4) {
        // Nothing else holds this image yet, so it has to be released before returning a failure.
        destroy(d.tex.image);
        return d;
    }
    dumpTexels(px, w, h, job.srgb, s.blockWidth);
    d.tex.pixels = std::move(px);
    d.tex.width = w;
    d.tex.height = h;
    d.ok = true;
    return d;
}

// Returns the view to bind now: one already settled for the key, a new native ASTC image, or the
// placeholder. In the deferred case textureDeferred and deferredKey are set to name the texture
// being waited for, and the source is kept for requestTextures to queue.
VkImageView HslRenderer::streamTexture(const std::shared_ptr<const TexSource>& source, bool srgb,
                                       VkImageView placeholder) {
    static const bool noTexCache = std::getenv("OH_NO_TEX_CACHE") != nullptr;
    constexpr uint32_t kMipsFrom = 256;
    if (!source) return placeholder;
    const TexKey key{source.get(), srgb};
    if (auto it = textureViews.find(key); it != textureViews.end()) return it->second;
    // A texture whose decode failed stays on the caller's placeholder, waiting for nothing.
    if (failedTextures.count(key)) return placeholder;
    const TexSource& s = *source;
    const VkFormat format = render::astcFormatFor(s.blockWidth, s.blockHeight, srgb);
    // A failed creation is remembered as the placeholder under this key, so later calls do not try
    // again.
    auto makeNow = [&](const std::shared_ptr<const TexSource>& blocks, VkFormat f) {
        Image img = createAstcTexture(*blocks, f);
        if (!img.view) {
            textureViews[key] = placeholder;
            return placeholder;
        }
        // The low bit separates the sRGB and linear images of one source. pumpTextures builds the
        // same key, so the two must change together.
        textureImages[2 * uint64_t(uintptr_t(source.get())) + (srgb ? 1 : 0)] = img;
        keptSources.push_back(blocks);
        textureViews[key] = img.view;
        return img.view;
    };
    auto defer = [&]() {
        // With no format for the block size decodeJob would fail as well, so the key settles on
        // the placeholder and nothing waits.
        if (format == VK_FORMAT_UNDEFINED) {
            textureViews[key] = placeholder;
            return placeholder;
        }
        textureDeferred = true;
        deferredKey = key;
        if (!deferredSources.count(key)) {
            keptSources.push_back(source);
            deferredSources[key] = source;
        }
        return placeholder;
    };
    // A 512x512 source with a single level needs mips; a 256x256 one does not.
    const bool needsMips = s.levels < 2 && std::max(s.width, s.height) > kMipsFrom;
    if (needsMips) {
        // A cached chain with a usable format is uploaded natively right away. Otherwise the
        // source goes to the builder and this call falls back to the decode path.
        if (astcNative && srgb) {
            if (noTexCache) return defer();
            if (auto chain = texcache::load(s)) {
                const VkFormat cf = render::astcFormatFor(chain->blockWidth, chain->blockHeight,
                                                          true);
                if (cf != VK_FORMAT_UNDEFINED) return makeNow(chain, cf);
            }
            texcache::Builder::get().add(source);
            return defer();
        }
        if (!noTexCache) texcache::Builder::get().add(source);
        return defer();
    }
    if (astcNative && format != VK_FORMAT_UNDEFINED) return makeNow(source, format);
    return defer();
}

void HslRenderer::requestTextures(GpuMesh& mesh) {
    if (mesh.textureRequests.empty() || noStream()) return;
    std::lock_guard<std::mutex> lock(textureMutex);
    for (const auto& [source, srgb] : mesh.textureRequests) {
        const TexKey key{source, srgb};
        auto d = deferredSources.find(key);
        // Each key is queued once per load, however many meshes ask for it. A source that was
        // never deferred already has its view and needs no job.
        if (requestedTextures.count(key) || d == deferredSources.end()) continue;
        requestedTextures[key] = true;
        // The job shares ownership of the source, so it stays alive during the decode even if
        // dropStreaming clears the maps. The generation marks which load it belongs to.
        textureJobs.push_back({d->second, srgb, loadGeneration});
    }
    mesh.textureRequests.clear();
    textureWake.notify_all();
}

void HslRenderer::requestAllTextures() {
    for (GpuMesh& g : gpuMeshes) requestTextures(g);
    // The baseline for textureProgress, taken before any of these uploads is pumped.
    preloadTotal = texturesPending();
    texturePreload = preloadTotal != 0;
    std::fprintf(stderr, "[render] preloading %zu textures\n", preloadTotal);
}

// Counts textures, not descriptor slots, as the map holds one entry per key.
size_t HslRenderer::texturesPending() { return waitingSlots.size(); }

float HslRenderer::textureProgress() {
    if (preloadTotal == 0) return 1.0f;
    // With 40 at the start and 10 pending this gives 0.75. The min keeps it from going below 0
    // when more textures start waiting after the baseline was taken.
    return 1.0f - float(std::min(texturesPending(), preloadTotal)) / float(preloadTotal);
}

// Takes all finished results in one swap so workers are not blocked during uploads, then handles
// them in order until the time or the staging space runs out. Whatever is left returns to the
// queue for a later call.
void HslRenderer::pumpTextures(double budgetMs) {
    std::vector<TexDone> results;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(textureMutex);
        results.swap(textureResults);
        generation = loadGeneration;
    }
    const auto start = Clock::now();
    size_t i = 0;
    for (; i < results.size(); ++i) {
        // The first result is exempt from the budget, so even a budget of 0 makes progress.
        if (i > 0 &&
            std::chrono::duration<double, std::milli>(Clock::now() - start).count() > budgetMs)
            break;
        TexDone& r = results[i];
        const TexKey key{r.source, r.srgb};
        // Decoded for a load that has since been dropped. Only the image is released; the maps now
        // describe another load, so its key must not touch them.
        if (r.generation != generation) {
            destroy(r.tex.image);
            continue;
        }
        if (!r.ok) {
            // Dropping the waiting slots lets the pending count reach zero; their descriptors keep
            // the placeholder.
            waitingSlots.erase(key);
            failedTextures.insert(key);
            continue;
        }
        const uint64_t bytes = r.tex.pixels.size();
        Buffer own;
        if (bytes > kOwnBufferFrom) {
            own = createBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
            if (!own.buffer || !own.mapped) {
                destroy(own);
                destroy(r.tex.image);
                waitingSlots.erase(key);
                failedTextures.insert(key);
                continue;
            }
            std::memcpy(own.mapped, r.tex.pixels.data(), bytes);
            r.tex.staging = own;
            r.tex.stagingOffset = 0;
        } else {
            // Rounds up to the alignment: a cursor at 1000 gives 1024.
            const uint64_t at = (stagingCursor + kStagingAlign - 1) / kStagingAlign * kStagingAlign;
            // Nothing of this result has been used yet, so it goes back whole and is tried again
            // once the cursor has been reset.
            if (!staging.mapped || at + bytes > kStagingSize) break;
            std::memcpy(static_cast<uint8_t*>(staging.mapped) + at, r.tex.pixels.data(), bytes);
            stagingCursor = at + bytes;
            r.tex.staging = staging;
            r.tex.stagingOffset = at;
        }
        // Copies recorded into the frame's command buffer have not run yet, so a private buffer is
        // retired rather than destroyed. The one-shot path is done with its staging data after the
        // submit and starts again at offset 0.
        if (uploadCmd) {
            recordTextureUpload(uploadCmd, r.tex);
            retire(own);
        } else {
            VkCommandBuffer cmd = beginOneShot();
            recordTextureUpload(cmd, r.tex);
            submitOneShot(cmd);
            stagingCursor = 0;
            destroy(own);
        }
        r.tex.staging = Buffer{};
        r.tex.pixels.clear();
        r.tex.pixels.shrink_to_fit();
        ++frameUploads;
        ++texturesUploaded;
        frameUploadBytes += bytes;
        textureImages[2 * uint64_t(uintptr_t(r.source)) + (r.srgb ? 1 : 0)] = r.tex.image;
        const VkImageView view = r.tex.image.view;
        // From here on streamTexture returns the real view for this key.
        textureViews[key] = view;
        auto w = waitingSlots.find(key);
        if (w == waitingSlots.end()) continue;
        std::vector<VkWriteDescriptorSet> writes;
        std::vector<VkDescriptorImageInfo> infos;
        size_t total = 0;
        for (const TexSlot& s : w->second) total += s.count;
        // The descriptor writes point into this vector, so it must not reallocate while it is
        // being filled.
        infos.reserve(total);
        for (const TexSlot& s : w->second) {
            if (s.mesh >= gpuMeshes.size() || !gpuMeshes[s.mesh].materialSet) continue;
            VkWriteDescriptorSet wr{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            wr.dstSet = gpuMeshes[s.mesh].materialSet;
            wr.dstBinding = s.binding;
            wr.descriptorCount = s.count;
            wr.descriptorType = VkDescriptorType(s.type);
            // Taken before the pushes: it addresses the place where this slot's first entry will
            // land.
            wr.pImageInfo = infos.data() + infos.size();
            for (uint32_t k = 0; k < s.count; ++k)
                infos.push_back({s.sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
            writes.push_back(wr);
        }
        if (!writes.empty())
            vkUpdateDescriptorSets(device_, uint32_t(writes.size()), writes.data(), 0, nullptr);
        waitingSlots.erase(w);
    }
    if (i < results.size()) {
        std::lock_guard<std::mutex> lock(textureMutex);
        // Put back in front of what the workers added meanwhile, so older results are uploaded
        // first.
        textureResults.insert(textureResults.begin(), std::make_move_iterator(results.begin() + i),
                              std::make_move_iterator(results.end()));
    }
}

void HslRenderer::finishStreaming() {
    for (GpuMesh& g : gpuMeshes) requestTextures(g);
    // Without workers nothing would ever decode, so the loop is not entered.
    while (texturesPending() > 0 && !textureWorkers.empty()) {
        pumpTextures(kNoBudget);
        if (texturesPending() == 0) break;
        // Nothing queued, decoding or waiting to upload: what is still pending never arrives.
        {
            std::lock_guard<std::mutex> lock(textureMutex);
            if (textureJobs.empty() && jobsInFlight == 0 && textureResults.empty()) break;
        }
        std::this_thread::sleep_for(kFinishSleep);
    }
}

void HslRenderer::dropStreaming() {
    std::vector<TexDone> results;
    {
        std::lock_guard<std::mutex> lock(textureMutex);
        // Raised under the same lock that empties the queue. A decode still running finishes with
        // the old number, and pumpTextures then destroys its image.
        ++loadGeneration;
        textureJobs.clear();
        results.swap(textureResults);
    }
    // These images were never uploaded or entered in textureImages, so they are released here.
    // Images already in textureImages are left alone; clearing textureViews only forgets their
    // handles.
    for (TexDone& r : results) destroy(r.tex.image);
    textureViews.clear();
    deferredSources.clear();
    requestedTextures.clear();
    failedTextures.clear();
    waitingSlots.clear();
    textureDeferred = false;
    preloadTotal = 0;
    texturePreload = false;
}
