/*
 * Dispatches the tool's command line and carries out pack and convert itself. Packing checks the
 * outputs, loads the inputs, reports problems, optionally bakes visibility, bakes the scene and
 * then writes the package from a manifest and a list of members; convert repeats this for each
 * home. Loading and the visibility bake come in through hooks, so a caller can replace them. The
 * commands share one progress line and two switches, which are reset at each entry, and the line
 * is wiped before ordinary output so the two do not mix.
 */
#include "tool/oenv_tool.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bake/scene_bake.h"
#include "core/gcc_string_warning.h"
#include "import/hsl_scene.h"
#include "package/oenv_writer.h"
#include "runtime/home_report/home_report.h"
#include "tool/commands.h"
#include "tool/output_check.h"
#include "tool/progress_line.h"
#include "tool/settings_cmd.h"
#include "tool/shader_problems.h"
#include "tool/tune.h"

namespace fs = std::filesystem;

namespace oenvtool {

const char kUsage[] =
    "usage:\n"
    "  oenv-tool pack out.oenv [--name NAME] [--edits edits.json] [--thumb thumb.png] "
    "[--keep-apks] [--fast] <home.apk|vista.apk|model>...\n"
    "  oenv-tool info <file.oenv | file.obundle>\n"
    "  oenv-tool bundle out.obundle [--name NAME] file.oenv...   several environments in one "
    "file\n"
    "  oenv-tool unbundle file.obundle outdir   its environments as .oenv files\n"
    "  oenv-tool convert outdir <home.apk | footprint.apk+vista.apk | model>...\n"
    "  oenv-tool upgrade file.oenv...   re-bake with this build (keeps world, edits, sound, "
    "picture)\n"
    "  oenv-tool report [--json] <home.apk | home.oenv | footprint.apk+vista.apk>...   what it "
    "costs and what's wrong with it\n"
    "  oenv-tool settings <home.oenv | home.apk> [JSON | --clear]   a world's own settings, "
    "shown or set\n"
    "  oenv-tool tune [--seconds 30] [--late 0.01] [--cool 80] [--dry-run] <home.oenv | "
    "home.apk>   its best settings on this headset, stored in it\n";

}  // namespace oenvtool

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1048576.0;
constexpr int32_t kProblemLevel = 2;  // the report's PROBLEM findings

// The process-wide switches, set only while the arguments are read.
bool g_optimize = true;  // --no-optimize: no visibility bake
int g_packing = 0;       // --fast: 1, the scene member in parallel chunks

// The progress line of the command under way (prefix set by convert). On a terminal the
// libraries' lines clear it first; made before any thread of a command prints.
oenvtool::ProgressLine& progressLine() {
    // Both statics are initialised once, in this order: the line must exist before it is hooked to
    // the log, and later calls only return it.
    static oenvtool::ProgressLine line(oenvtool::stderrProgressMode());
    static const bool hooked = line.clearForLogLines();
    (void)hooked;
    return line;
}

int usage() {
    const size_t n = sizeof oenvtool::kUsage - 1;
    // One write, so the text never interleaves with another writer's.
    if (::write(STDERR_FILENO, oenvtool::kUsage, n) < 0) return kToolUsage;
    return kToolUsage;
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

std::string fileName(const std::string& path) { return fs::path(path).filename().string(); }

// The visibility bake in front of the scene bake; true when `options` carry a result.
bool optimize(const HslScene& scene, const std::string& editsPath, VisibilityResult& result,
              BakeOptions& options, const ToolHooks& hooks) {
    // False makes pack run the scene bake without options, the same path as when the hook itself
    // yields no result.
    if (!g_optimize) return false;
    HomeEdits edits;
    const bool haveEdits = !editsPath.empty() && loadHomeEdits(editsPath, edits);
    return hooks.optimizeForBake(scene, haveEdits ? &edits.objects : nullptr, result, options);
}

// The manifest name built from the inputs: package names, else stems; "com.x.y" gives "y".
std::string nameFromInputs(const HslScene& scene, const std::vector<std::string>& inputs) {
    std::string name;
    for (size_t k = 0; k < inputs.size(); ++k) {
        // Inputs pair with source infos by index, and the list of infos may be shorter. With
        // package "com.x.y" for the first input and none for "a/room.glb", the name becomes "y +
        // room".
        std::string part = k < scene.sourceInfos.size() ? scene.sourceInfos[k].package : "";
        if (part.empty()) part = oenvtool::stem(inputs[k]);
        if (startsWith(part, "com.")) part = part.substr(part.rfind('.') + 1);
        if (k > 0) name += " + ";
        name += part;
    }
    return name;
}

// The member path of a model's file below the model's folder, or its own name when it lies
// elsewhere.
std::string modelRelative(const std::string& file, const fs::path& base) {
    std::error_code ec;
    const fs::path rel = fs::relative(file, base, ec);
    const std::string text = rel.generic_string();
    // A path that climbs out of the base would leave the model's folder in the package too, so
    // only the file name is kept. With base "m", "m/tex/a.png" gives "tex/a.png", while "n/a.png"
    // becomes "../n/a.png" and ends as "a.png".
    if (ec || text.empty() || startsWith(text, "..")) return fs::path(file).filename().string();
    return text;
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    // Compares the files on disk, not the spelling, so "./a.glb" and "a.glb" match. An error, such
    // as a missing file, counts as different.
    return fs::equivalent(a, b, ec);
}

// Draws "pack: loading NAME (N s)" each second while a load runs.
class LoadTicker {
public:
    LoadTicker(oenvtool::ProgressLine& l, std::string what) : line(l), name(std::move(what)) {
        // The thread starts in the body, when the mutex, the condition and the stop flag it uses
        // are all constructed. Without an enabled line there is no thread, and the destructor has
        // nothing to join.
        if (line.enabled()) worker = std::thread([this] { run(); });
    }
    ~LoadTicker() {
        {
            // Setting the flag under the mutex closes the gap between the worker's test of it and
            // its wait, so the wake-up is not lost. Wiping waits for the join, or the worker could
            // draw the line again afterwards.
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        wake.notify_all();
        if (worker.joinable()) worker.join();
        line.wipe();
    }

private:
    void run() {
        const Clock::time_point t0 = Clock::now();
        std::unique_lock<std::mutex> lock(mutex);
        for (long shown = 0; !stop;) {
            // The wait releases the mutex, which is what lets the destructor set the flag. Waking
            // ten times a second keeps the count prompt, but a line is drawn only when the whole
            // second changes: a load of 0.9 s shows nothing, and at 2.35 s the line says 2 s.
            wake.wait_for(lock, std::chrono::milliseconds(100));
            const long s = long(std::chrono::duration<double>(Clock::now() - t0).count());
            if (!stop && s > shown) {
                shown = s;
                line.show("pack: loading " + name + " (" + std::to_string(s) + " s)", true);
            }
        }
    }

    oenvtool::ProgressLine& line;
    std::string name;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread worker;
};

int packCommand(int argc, char** argv, const ToolHooks& hooks) {
    const std::string out = argv[2];
    std::string name, edits, thumb;
    bool keep = false;
    std::vector<std::string> inputs;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that takes a value is recognised only when another argument follows it; as the
        // last argument it is taken for an input.
        const bool hasValue = i + 1 < argc;
        if (a == "--name" && hasValue)
            name = argv[++i];
        else if (a == "--edits" && hasValue)
            edits = argv[++i];
        else if (a == "--thumb" && hasValue)
            thumb = argv[++i];
        else if (a == "--keep-apks")
            keep = true;
        else if (a == "--fast")
            g_packing = 1;
        else if (a == "--no-optimize")
            g_optimize = false;
        else
            inputs.push_back(a);
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "oenv-tool pack: no inputs\n");
        return kToolUsage;
    }
    return oenvtool::pack(out, inputs, name, edits, thumb, keep, hooks);
}

int convertCommand(int argc, char** argv, const ToolHooks& hooks) {
    const fs::path outdir = argv[2];
    std::error_code ec;
    fs::create_directories(outdir, ec);  // a failure shows as the first pack's write failure
    size_t total = 0;
    // Counts the homes in advance so the prefix can show the total; the switch is not a home and
    // is left out.
    for (int i = 3; i < argc; ++i) total += std::string(argv[i]) != "--no-optimize";
    bool failed = false;
    size_t done = 0;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-optimize") {
            // Takes effect from here on: homes named before the switch have already been packed
            // with the visibility bake.
            g_optimize = false;
            continue;
        }
        // One argument may name several files that make one home. "a/footprint.apk+b/vista.apk"
        // becomes "footprint+vista.oenv" in the output folder.
        const std::vector<std::string> files = oenvtool::homeFiles(a);
        std::string outName;
        ORVEL_STRING_COPY_BEGIN
        for (size_t k = 0; k < files.size(); ++k)
            outName += (k ? "+" : "") + oenvtool::stem(files[k]);
        ++done;
        progressLine().setPrefix("[" + std::to_string(done) + "/" + std::to_string(total) + "] ");
        ORVEL_STRING_COPY_END
        if (oenvtool::pack((outdir / (outName + ".oenv")).string(), files, "", "", "", false,
                           hooks) != kToolOk)
            failed = true;
    }
    // The line outlives this command, so the prefix must not stay on it.
    progressLine().setPrefix("");
    return failed ? kToolFailed : kToolOk;
}

}  // namespace

namespace oenvtool {

ProgressLine& toolProgressLine() { return progressLine(); }

std::string stem(const std::string& path) { return fs::path(path).stem().string(); }

std::string eyeSpotsText(uint64_t done, uint64_t total, double seconds) {
    constexpr double kEstimateAfter = 2.0;  // seconds before a time left is guessed
    const unsigned pct = total ? unsigned(done * 100 / total) : 100;
    std::string text = "pack: visibility " + std::to_string(done) + " of " + std::to_string(total) +
                       " eye spots (" + std::to_string(pct) + "%";
    // Also guards the unsigned subtraction, which would wrap if done exceeded total. The estimate
    // assumes a steady pace: 50 of 200 spots after 10 s gives 10 * 150 / 50, so the text ends in
    // "(25%, 30 s left)".
    if (seconds >= kEstimateAfter && done > 0 && done <= total) {
        const double left = seconds * double(total - done) / double(done);
        char tail[48];
        std::snprintf(tail, sizeof tail, ", %.0f s left", left);
        text += tail;
    }
    return text + ")";
}

std::vector<std::string> homeFiles(const std::string& argument) {
    std::error_code ec;
    // An existing file wins over splitting, so a file whose own name contains a plus sign stays
    // whole.
    if (fs::is_regular_file(argument, ec)) return {argument};
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= argument.size()) {
        size_t plus = argument.find('+', at);
        if (plus == std::string::npos) plus = argument.size();
        // Empty parts are dropped: "a.apk++b.apk" gives two files, and an empty argument gives
        // none.
        if (plus > at) out.push_back(argument.substr(at, plus - at));
        at = plus + 1;
    }
    return out;
}

int pack(const std::string& out, const std::vector<std::string>& inputs, const std::string& name,
         const std::string& edits, const std::string& thumb, bool keepInputs,
         const ToolHooks& hooks) {
    const Clock::time_point t0 = Clock::now();
    ProgressLine& line = progressLine();
    HslScene scene;
    std::string error;
    // A result or side file that can't be written or read fails now, not after the bake.
    if (!outputsReady(out, {edits, thumb}, error)) {
        std::fprintf(stderr, "oenv-tool: %s\n", error.c_str());
        return kToolFailed;
    }
    bool loaded;
    {
        std::string what;
        for (size_t k = 0; k < inputs.size(); ++k) what += (k ? "+" : "") + fileName(inputs[k]);
        // The block ends the ticker, and with it the worker thread and its line, before a failure
        // or the problems are printed.
        LoadTicker ticker(line, what);
        loaded = hooks.load(inputs, scene, error);
    }
    if (!loaded) {
        std::fprintf(stderr, "oenv-tool: %s\n", error.c_str());
        return kToolFailed;
    }
    // What `report` calls a problem is not kept from the one who packs it (the walk grid's
    // checks are left to `report`: the grid is made later, inside the bake).
    const std::string problems = makeHomeReport(scene, nullptr).findingLines(kProblemLevel);
    if (!problems.empty()) std::fwrite(problems.data(), 1, problems.size(), stderr);

    // Stages the runtime would refuse are named here, as report does; the package is still made.
    for (const HomeProblem& p : shaderProblems(scene))
        std::fprintf(stderr, "oenv-tool: PROBLEM  %s\n", p.what.c_str());

    OenvManifest manifest;
    manifest.name = name.empty() ? nameFromInputs(scene, inputs) : name;

    VisibilityResult vis;
    BakeOptions options;
    const bool withVis = optimize(scene, edits, vis, options, hooks);
    std::vector<uint8_t> bytes;
    std::string bakeError;
    // An empty phase name clears the line. A phase with more than one step shows its count, such
    // as "3 of 12", and a single step shows the name alone.
    const BakeProgress bakeProgress = [&line](const char* phase, uint64_t done, uint64_t total) {
        const std::string p = phase;
        if (p.empty())
            line.wipe();
        else if (total > 1)
            line.show("pack: " + p + " " + std::to_string(done) + " of " + std::to_string(total),
                      done == total);
        else
            line.show("pack: " + p, true);
    };
    const bool baked = bakeScene(scene, bytes, bakeError, withVis ? &options : nullptr,
                                 line.enabled() ? bakeProgress : BakeProgress());
    line.wipe();

    std::vector<OenvMember> members;
    // A failed bake is not a failed pack: manifest.scene stays empty, the inputs themselves become
    // members below, and the bake's error appears in the closing line.
    if (baked) {
        manifest.scene = "scene.bin";
        OenvMember m;
        m.name = "scene.bin";
        m.data = std::move(bytes);
        m.lzma = 1;
        m.packing = OenvPacking(g_packing);
        members.push_back(std::move(m));
    }
    for (size_t k = 0; k < inputs.size(); ++k) {
        const std::string& input = inputs[k];
        const HslSourceInfo* info = k < scene.sourceInfos.size() ? &scene.sourceInfos[k] : nullptr;
        if (info && info->role == "Model") {
            // A baked model is already in scene.bin, so it adds neither members nor a manifest
            // entry, whatever keepInputs says.
            if (baked) continue;
            std::vector<std::string> files;
            if (k < scene.sourceFiles.size()) files = scene.sourceFiles[k];
            // When the loader lists no files for this model, the input alone is packed.
            if (files.empty()) files = {input};
            // A bare file name has an empty parent, so the current folder stands in as the base
            // for the relative paths.
            const fs::path base = fs::path(input).parent_path().empty()
                                      ? fs::path(".")
                                      : fs::path(input).parent_path();
            for (const std::string& f : files) {
                OenvMember m;
                m.name = "models/" + stem(input) + "/" + modelRelative(f, base);
                m.file = f;
                // Only the file named on the command line is entered as a model; the files it
                // brings along are packed beside it as plain members.
                if (sameFile(f, input)) manifest.models.push_back(m.name);
                members.push_back(std::move(m));
            }
            continue;
        }
        OenvSource src;
        src.file = "apks/" + fileName(input);
        if (info) {
            src.role = info->role;
            src.format = info->format;
            src.package = info->package;
            src.version = info->version;
        }
        // The source is recorded even when its file is not packed, so a baked package still tells
        // which homes it came from.
        manifest.sources.push_back(src);
        // Without a bake the homes are needed to load the package, so they go in whether or not
        // keeping them was asked for.
        if (keepInputs || !baked) {
            OenvMember m;
            m.name = src.file;
            m.file = input;
            m.store = 1;
            members.push_back(std::move(m));
        }
    }
    if (!edits.empty()) {
        manifest.edits = "edits.json";
        OenvMember m;
        m.name = "edits.json";
        m.file = edits;
        members.push_back(std::move(m));
    }
    if (!thumb.empty()) {
        manifest.thumbnail = "thumb.png";
        OenvMember m;
        m.name = "thumb.png";
        m.file = thumb;
        m.store = 1;
        members.push_back(std::move(m));
    }

    const OenvProgress compress = compressingProgress(line, "pack: ");
    const bool written = oenvWrite(out, manifest, members, error, compress);
    line.wipe();
    if (!written) {
        std::fprintf(stderr, "oenv-tool: %s\n", error.c_str());
        return kToolFailed;
    }
    std::error_code ec;
    // The package is already written here, so a size that cannot be read prints as 0 MB and does
    // not fail the command.
    const uintmax_t size = fs::file_size(out, ec);
    const std::string how = baked ? "baked" : "from its homes (" + bakeError + ")";
    std::printf("%s: \"%s\", %zu meshes, %s, %.0f MB, %.1f s\n", out.c_str(), manifest.name.c_str(),
                scene.meshes.size(), how.c_str(), ec ? 0.0 : double(size) / kMiB,
                std::chrono::duration<double>(Clock::now() - t0).count());
    std::fflush(stdout);
    return kToolOk;
}

}  // namespace oenvtool

ToolHooks defaultToolHooks() {
    ToolHooks h;
    h.load = loadHslScene;
    // The eye spots on the terminal's progress line: a big home takes minutes.
    h.optimizeForBake = [](const HslScene& scene, const std::vector<ObjectEdit>* edits,
                           VisibilityResult& result, BakeOptions& options) {
        oenvtool::ProgressLine& line = progressLine();
        // With no line to draw on, the bake runs without a callback and skips the locking and
        // timing below.
        if (!line.enabled()) return optimizeForBake(scene, edits, result, options);
        line.wipe();  // the bake is a phase of its own
        std::mutex mutex;
        Clock::time_point start{};
        uint64_t latest = 0;  // the most spots shown so far
        // Captures this call's locals by reference, so it may run only while the optimizeForBake
        // call below is under way.
        const VisProgress progress = [&](uint64_t done, uint64_t total) {
            // Spots finish on several threads: a count that arrives after a larger one (the
            // last spot's wipe above all) is not drawn again.
            std::lock_guard<std::mutex> lock(mutex);
            // The report of zero spots starts the clock, so the time left is judged from the bake
            // itself.
            if (done == 0) start = Clock::now();
            if (done < latest) return;
            latest = done;
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            // The last spot clears the line: the bake's summary line follows at once.
            if (done == total)
                line.wipe();
            else
                line.show(oenvtool::eyeSpotsText(done, total, seconds), done == 0);
        };
        const bool ok = optimizeForBake(scene, edits, result, options, progress);
        line.wipe();
        return ok;
    };
    return h;
}

int oenvToolMain(int argc, char** argv) { return oenvToolMain(argc, argv, defaultToolHooks()); }

int oenvToolMain(int argc, char** argv, const ToolHooks& hooks) {
    // The switches are process-wide. Without the reset, a second call in the same process would
    // inherit --fast or --no-optimize from the first.
    g_optimize = true;
    g_packing = 0;
    const int n = argc - 2;  // arguments after the command word
    // Must precede the reading of argv[1], and it gives the commands below at least one argument
    // at argv[2].
    if (argc < 2 || n <= 0) return usage();
    const std::string cmd = argv[1];
    if (cmd == "info") return oenvtool::infoCommand(argc, argv);
    if (n >= 2 && cmd == "bundle") return oenvtool::bundleCommand(argc, argv);
    if (n >= 2 && cmd == "unbundle") return oenvtool::unbundleCommand(argc, argv);
    if (cmd == "upgrade") return oenvtool::upgradeCommand(argc, argv, hooks);
    if (cmd == "report") return oenvtool::reportCommand(argc, argv, hooks);
    // With a single argument, settings shows instead of sets, and pack, convert, bundle and
    // unbundle end in the usage text. Past this block there are at least two arguments, so argv[3]
    // may be read.
    if (n == 1) {
        if (cmd == "settings") return oenvtool::showSettings(argv[2]);
        if (cmd == "tune") return oenvtool::tuneCommand(n, argv + 2, oenvtool::defaultTuneHost());
        return usage();
    }
    if (cmd == "pack") return packCommand(argc, argv, hooks);
    if (cmd == "convert") return convertCommand(argc, argv, hooks);
    if (cmd == "settings") return oenvtool::setSettings(argv[2], argv[3]);
    // tuneCommand gets only the arguments after the command word, with n as their count, unlike
    // the commands that take the full argv.
    if (cmd == "tune") return oenvtool::tuneCommand(n, argv + 2, oenvtool::defaultTuneHost());
    return usage();
}
