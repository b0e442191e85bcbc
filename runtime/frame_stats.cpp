/*
 * Turns the frame loop's counters and timings into the JSON text of stats.json and a profile line
 * for the log. statsJson divides the FrameStats sums into averages and writeStatsFile puts the
 * text on disk. Neither clears the counters, so reset has to follow, or the next window counts the
 * same frames again. FrameProfile keeps whole sample lists instead, because maxima, a percentile
 * and a deviation need the single values, and its report empties them itself.
 */
#include "runtime/frame_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "core/gcc_string_warning.h"
#include "core/replace_file.h"
#include "render/renderer.h"
#include "runtime/governors.h"
#include "runtime/home_report/home_report.h"

namespace {

constexpr size_t kStatsLine = 768;  // the fixed part from budgetMs to shownFps
// Room for one short number field. The longest float printed with %f takes 47 characters, which
// with the 15 of the fovStrength key and the terminator still fits.
constexpr size_t kSmallLine = 64;
constexpr int64_t kReportEveryNs = 1000000000;
constexpr double kNsPerSecond = 1e9;

const char* word(bool b) { return b ? "true" : "false"; }

double mean(const std::vector<double>& v) {
    return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
}

double most(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Sample standard deviation (n - 1), 0 below two samples.
double deviation(const std::vector<double>& v) {
    // One sample would divide by n - 1 = 0.
    if (v.size() < 2) return 0;
    const double m = mean(v);
    double sum = 0;
    for (double x : v) sum += (x - m) * (x - m);
    return std::sqrt(sum / double(v.size() - 1));
}

}  // namespace

// The assignment also zeroes lastWrite, so the time has to be stored after it.
void FrameStats::reset(int64_t now) {
    *this = FrameStats();
    lastWrite = now;
}

bool statsJson(const FrameStats& s, const StatsValues& v, double seconds, std::string& out) {
    ORVEL_STRING_COPY_BEGIN
    out = "{";
    ORVEL_STRING_COPY_END
    char small[kSmallLine];
    // Without a GPU sample in the window the gpuMs key is left out, so a reader can tell "not
    // measured" from 0.
    if (s.gpuCount > 0) {
        std::snprintf(small, sizeof small, "\"gpuMs\":%.2f,", s.gpuSum / s.gpuCount);
        out += small;
    }
    // Averages over the window, 0 when there is nothing to divide by: 450 frames in 5 seconds give
    // 90 fps.
    const double cpuMs = s.frames > 0 ? s.cpuSum / double(s.frames) : 0;
    const double fps = seconds > 0 ? double(s.frames) / seconds : 0;
    const double shownFps = seconds > 0 ? double(s.published) / seconds : 0;
    const double margin = s.widenCount > 0 ? s.widenSum / double(s.widenCount) : double(v.widen);
    // The strength as a whole level, halves rounded up: 2.5 reports 3, and foveation that is off
    // reports 0 whatever strength is stored.
    const int level = v.foveation ? int(lroundf(v.fovStrength)) : 0;
    char line[kStatsLine];
    const int n = std::snprintf(
        line, sizeof line,
        "\"budgetMs\":%.2f,\"scale\":%.2f,\"width\":%u,\"height\":%u,\"foveation\":%s,"
        "\"eyeTracking\":%s,\"msaa\":%d,\"cpuMs\":%.2f,\"fps\":%.1f,\"draws\":%u,"
        "\"triangles\":%llu,\"meshes\":%zu,\"drawn\":%zu,\"texturesLoading\":%zu,"
        "\"ramMB\":%.0f,\"dashboard\":%s,\"debugView\":%d,\"loading\":%s,"
        "\"foveationLevel\":%d,\"tempC\":%.1f,\"margin\":%.3f,\"late\":%d,\"shownFps\":%.1f",
        v.budgetMs, double(v.scale), v.width, v.height, word(v.foveation), word(v.eyeTracking),
        v.msaa, cpuMs, fps, v.draws, (unsigned long long)v.triangles, v.meshes,
        size_t(v.drawn), v.texturesLoading, v.ramMB, word(v.dashboard), v.debugView,
        word(v.loading), level, double(v.tempC), margin, s.late, shownFps);
    // snprintf returns the length the full text needs, so a result of 768 or more means the line
    // was cut. By now out holds the opening brace and perhaps gpuMs, hence the clear.
    if (n < 0 || size_t(n) >= sizeof line) {
        out.clear();
        return false;
    }
    out.append(line, size_t(n));
    // Names have no length limit, so they are appended to the string directly and stay out of the
    // fixed line.
    out += ",\"home\":" + HomeReport::q(v.home) + ",\"world\":" + HomeReport::q(v.world);
    std::snprintf(small, sizeof small, ",\"fovStrength\":%f", double(v.fovStrength));
    out += small;
    if (v.listCostly) {
        out += ",\"costly\":[";
        for (size_t k = 0; k < v.costly.size(); ++k) {
            std::snprintf(small, sizeof small, "%s{\"ms\":%.3f,\"name\":", k ? "," : "",
                          double(v.costly[k].first));
            out += small;
            out += HomeReport::q(v.costly[k].second) + "}";
        }
        out += "]";
    }
    out += "}\n";
    return true;
}

// The error text is dropped; the caller learns only whether the file was replaced.
bool writeStatsFile(const std::filesystem::path& root, const std::string& text) {
    std::string error;
    return replacefile::replaceWith((root / "stats.json").string(), text.data(), text.size(),
                                    replacefile::PartName::Shared, error);
}

// Only the variable's presence counts, so OH_PROFILE=0 turns the profile on too.
FrameProfile::FrameProfile(int64_t now) : enabled(std::getenv("OH_PROFILE") != nullptr), lastReport(now) {}

void FrameProfile::addFrame(const HslRenderer& r, double preMs, double loopMs, bool newGpu) {
    pre.push_back(preMs);
    render.push_back(r.frameMs);
    wait.push_back(r.waitMs);
    anim.push_back(r.animationMs);
    dyn.push_back(r.dynamicMs);
    uploads.push_back(r.uploadMs);
    record.push_back(r.recordMs);
    // GPU times are taken only when fresh, so an old measurement is not averaged twice. These two
    // lists can therefore be shorter than the others.
    if (newGpu) {
        gpu.push_back(r.gpuFrameMs);
        copy.push_back(r.gpuCopyMs);
    }
    loop.push_back(loopMs);
    ++frames;
    // Uploads and rebuilds add up over the window, while the mesh, draw and pipeline counts below
    // are those of the latest frame.
    uploaded += r.texturesUploaded;
    dynRebuilt += r.dynRebuilt;
    dynMeshes = uint32_t(r.dynamicMeshes.size());
    draws = r.draws;
    pipelines = r.pipelineBinds;
}

std::string FrameProfile::report(const char* mode, int64_t now) {
    // Returning here keeps the samples for a later call. It also guarantees at least one second
    // below, so the fps division is sound.
    if (!enabled || now - lastReport < kReportEveryNs) return "";
    const double seconds = double(now - lastReport) / kNsPerSecond;
    char buf[1024];
    // The rebuild total is set against frames times the latest mesh count: 90 frames with 12
    // dynamic meshes read "of 1080".
    std::snprintf(
        buf, sizeof buf,
        "[profile] %s %.0f fps | loop %.2f/%.2f | pre %.2f/%.2f | render %.2f/%.2f (wait "
        "%.2f/%.2f, anim %.2f/%.2f, dyn %.2f [%u of %u rebuilt], uploads %u %.2f/%.2f, record "
        "%.2f/%.2f, %u draws %u pipelines) | gpu %.2f/%.2f/%.2f (copy %.2f) | publish gap "
        "%.2f/%.2f sd %.2f, lead %.2f/%.2f, late %u (avg/max, gpu avg/p95/max, ms)\n",
        mode, double(frames) / seconds, mean(loop), most(loop), mean(pre), most(pre),
        mean(render), most(render), mean(wait), most(wait), mean(anim), most(anim), mean(dyn),
        dynRebuilt, frames * dynMeshes, uploaded, mean(uploads), most(uploads), mean(record),
        most(record), draws, pipelines, mean(gpu), samplePct(gpu, 0.95), most(gpu), mean(copy),
        mean(publishGap), most(publishGap), deviation(publishGap), mean(lead), most(lead), late);
    for (std::vector<double>* v : {&pre, &render, &wait, &gpu, &copy, &loop, &anim, &dyn,
                                   &uploads, &record, &publishGap, &lead, &pacedSleep})
        v->clear();
    frames = uploaded = late = dynRebuilt = 0;
    lastReport = now;
    return buf;
}
