/*
 * Turns raw frame timings into the numbers and text fragments of the result line, and works out an
 * eye size from saved statistics. benchCountFrame is called once a frame and gathers counts and
 * spikes; after the run the text functions sort, thin out and format what was gathered.
 * benchResultLine joins those fragments with the sample windows into one JSON object. The
 * functions keep no state of their own: it lives in the structs the caller passes in.
 */
#include "runtime/bench_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/home_report/home_report.h"

namespace {

constexpr double kDefaultSide = 2016;
constexpr double kSideStep = 8;
constexpr uint32_t kMinSide = 256;
constexpr double kMaxSide = 16384;
constexpr double kNearMetres = 1.5;
constexpr double kNearDegrees = 40;
constexpr size_t kWorstViews = 5;
constexpr size_t kSpikes = 8;
constexpr double kHitchPeriods = 1.5;
constexpr uint32_t kSettlingFrames = 3;

// A side from the file: finite and within the largest image side, else missing (0).
double side(double v) { return std::isfinite(v) && v <= kMaxSide ? v : 0; }

// Rounds to the nearest multiple of 8: 0.9 x 2016 = 1814.4 is 226.8 steps, so 227 steps or 1816.
// Small and negative products end at 256, and the cap is applied before the cast to an unsigned
// integer.
uint32_t scaled(double scale, double base) {
    const double s = kSideStep * double(std::lround(scale * base / kSideStep));
    if (!(s >= kMinSide)) return kMinSide;
    return uint32_t(std::min(s, kMaxSide));
}

void append(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// One call adds at most 255 characters and cuts the rest. vsnprintf returns the length it wanted,
// not what it wrote, hence the min. Text of open length has to be joined with + instead.
void append(std::string& out, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) out.append(buf, std::min(size_t(n), sizeof buf - 1));
}

}  // namespace

// Works on a copy, as nth_element reorders and the samples should keep their frame order. Ten
// samples at p = 0.95 give index 9, the largest. An empty window would make size() - 1 wrap round,
// so callers check first.
double BenchWindow::pct(double p) const {
    std::vector<double> v = samples;
    const size_t k = std::min(v.size() - 1, size_t(std::floor(double(v.size()) * p)));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
}

double BenchWindow::mean() const {
    if (samples.empty()) return 0;
    double s = 0;
    for (double v : samples) s += v;
    return s / double(samples.size());
}

double BenchWindow::max() const {
    return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
}

double BenchWindow::sd() const {
    if (samples.size() < 2) return 0;
    const double m = mean();
    double s = 0;
    for (double v : samples) s += (v - m) * (v - m);
    return std::sqrt(s / double(samples.size() - 1));
}

// A missing key and a value that is no number both give 0. strtod also accepts "inf" and "nan", so
// callers must test for finite values.
double benchNumberAfter(const std::string& text, const char* key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return 0;
    return std::strtod(text.c_str() + at + std::strlen(key), nullptr);
}

// The file holds sides that are already scaled, so they are divided by its scale before the new
// one applies. 1512 x 1680 at 0.75 gives a base of 2016 x 2240, which is also the result with an
// override of 1.
void benchEyeSize(const std::string& statsText, const PerfSettings& settings,
                  float worldResolution, const double* scaleOverride, uint32_t& width,
                  uint32_t& height) {
    double fileScale = benchNumberAfter(statsText, "\"scale\":");
    if (!std::isfinite(fileScale)) fileScale = 0;
    const double w = side(benchNumberAfter(statsText, "\"width\":"));
    const double h = side(benchNumberAfter(statsText, "\"height\":"));
    double baseW = kDefaultSide, baseH = kDefaultSide;
    // The base needs all three values; if one is missing, both sides fall back to 2016. The file's
    // scale still counts below without its sides.
    if (w > 0 && h > 0 && fileScale > 0) baseW = w / fileScale, baseH = h / fileScale;
    double scale = fileScale > 0 ? fileScale : settings.autoResolution ? 1.0 : settings.resolution;
    if (worldResolution > 0) scale = worldResolution;
    if (scaleOverride) scale = *scaleOverride;
    width = scaled(scale, baseW);
    height = scaled(scale, baseH);
}

std::string benchWorstText(std::vector<BenchView> views) {
    // With the slowest first, the view kept for each neighbourhood is its slowest one.
    std::stable_sort(views.begin(), views.end(),
                     [](const BenchView& a, const BenchView& b) { return a.gpu > b.gpu; });
    std::vector<BenchView> taken;
    for (const BenchView& v : views) {
        if (taken.size() >= kWorstViews) break;
        bool near = false;
        for (const BenchView& t : taken) {
            double dy = std::fabs(double(v.yaw) - t.yaw);
            // Yaw wraps at 180 degrees: 170 and -170 differ by 340, which becomes 20. Height and
            // pitch play no part in the comparison.
            if (dy > 180) dy = 360 - dy;
            if (std::hypot(double(v.x) - t.x, double(v.z) - t.z) < kNearMetres && dy < kNearDegrees)
                near = true;
        }
        if (!near) taken.push_back(v);
    }
    std::string out;
    for (size_t i = 0; i < taken.size(); ++i) {
        const BenchView& v = taken[i];
        append(out, "%s[%.2f,%.2f,%.2f,%.0f,%.0f,%.2f]", i ? "," : "", double(v.x), double(v.y),
               double(v.z), double(v.yaw), double(v.pitch), double(v.gpu));
    }
    return out;
}

std::string benchSpikesText(std::vector<BenchSpike> spikes) {
    std::stable_sort(spikes.begin(), spikes.end(),
                     [](const BenchSpike& a, const BenchSpike& b) { return a.makeMs > b.makeMs; });
    std::string out;
    for (size_t i = 0; i < spikes.size() && i < kSpikes; ++i) {
        const BenchSpike& s = spikes[i];
        // The clamp keeps the index inside kMoveName whatever the spike recorded.
        const int m = std::clamp(s.move, 0, kMoveCount - 1);
        append(out, "%s[%.2f,%.1f,\"%s\"]", i ? "," : "", double(s.t), s.makeMs, kMoveName[m]);
    }
    return out;
}

// The limits are exclusive and nested. With a 10 ms period, 12 ms is over budget, while 16 ms is
// also a hitch and, once settled, a spike. The first three frames still count in overBudget and
// hitches.
void benchCountFrame(BenchCounts& c, uint32_t n, double makeMs, double periodMs, float t,
                     int move, bool recordedEarly) {
    if (makeMs > periodMs) ++c.overBudget;
    const bool settled = n >= kSettlingFrames;
    if (makeMs > kHitchPeriods * periodMs) {
        ++c.hitches;
        if (settled) c.spikes.push_back({t, makeMs, move});
    }
    // The range check protects the array index; a move outside it skips the move statistics but
    // not the other counts.
    if (settled && move >= 0 && move < kMoveCount) {
        BenchMoveStats& m = c.moves[move];
        ++m.frames;
        if (makeMs > periodMs) ++m.late;
        m.maxMs = std::max(m.maxMs, makeMs);
    }
    if (recordedEarly) ++c.early;
}

// Returns members without the outer braces, which benchResultLine adds.
std::string benchMovesText(const BenchMoveStats moves[kMoveCount], int32_t teleports) {
    std::string out;
    for (int i = 0; i < kMoveCount; ++i)
        append(out, "%s\"%s\":{\"frames\":%u,\"late\":%u,\"maxMs\":%.2f}", i ? "," : "",
               kMoveName[i], moves[i].frames, moves[i].late, moves[i].maxMs);
    append(out, ",\"teleports\":%d", teleports);
    return out;
}

bool benchHiddenByName(const std::string& name, const std::string& parts) {
    size_t from = 0;
    while (from <= parts.size()) {
        size_t comma = parts.find(',', from);
        if (comma == std::string::npos) comma = parts.size();
        const std::string part = parts.substr(from, comma - from);
        // Searching for an empty string succeeds in any name, so without this check "tree,,rock"
        // would hide every mesh. The match is case-sensitive, and spaces around a comma belong to
        // the part.
        if (!part.empty() && name.find(part) != std::string::npos) return true;
        from = comma + 1;
    }
    return false;
}

std::string benchResultLine(const BenchResult& r) {
    // Gives 0 for an empty window, which pct cannot take; the GPU window stays empty in a very
    // short run.
    auto p = [](const BenchWindow& w, double q) { return w.samples.empty() ? 0.0 : w.pct(q); };
    std::string line = "{\"home\":" + HomeReport::q(r.home);
    append(line, ",\"width\":%u,\"height\":%u,\"msaa\":%d,\"foveation\":%s,\"fovStrength\":%.2f",
           r.width, r.height, r.msaa, r.foveation ? "true" : "false", double(r.fovStrength));
    append(line, ",\"frames\":%u,\"fps\":%.1f", r.frames, r.fps);
    append(line, ",\"makeAvg\":%.2f,\"makeP95\":%.2f,\"makeP99\":%.2f,\"makeMax\":%.2f",
           r.make.mean(), p(r.make, 0.95), p(r.make, 0.99), r.make.max());
    append(line, ",\"cpuAvg\":%.2f,\"cpuP95\":%.2f,\"cpuMax\":%.2f", r.cpu.mean(),
           p(r.cpu, 0.95), r.cpu.max());
    append(line, ",\"gpuP10\":%.2f,\"gpuAvg\":%.2f,\"gpuP95\":%.2f,\"gpuMax\":%.2f",
           p(r.gpu, 0.1), r.gpu.mean(), p(r.gpu, 0.95), r.gpu.max());
    append(line, ",\"gapSd\":%.2f,\"gapMax\":%.2f,\"overBudget\":%u,\"hitches\":%u", r.gap.sd(),
           r.gap.max(), r.overBudget, r.hitches);
    append(line, ",\"parseS\":%.2f,\"uploadS\":%.2f,\"draws\":%u,\"early\":%u", r.parseS,
           r.uploadS, r.draws, r.early);
    append(line, ",\"walkedM\":%.1f,\"peakRamMB\":%ld", r.walkedM, r.peakRamMB);
    // These fragments can outgrow the buffer in append, so they are joined directly. Empty ones
    // leave valid empty brackets.
    line += ",\"worst\":[" + r.worst + "],\"moves\":{" + r.moves + "},\"spikes\":[" + r.spikes +
            "]}\n";
    return line;
}
