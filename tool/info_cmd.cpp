/*
 * Prints what a package or a bundle says about itself, one block of lines on standard output. A
 * path with a bundle's name goes to the bundle description, which also serves as the closing
 * output of the bundle command. Failures to open go to standard error and give a failing status.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "package/oenv_bundle.h"
#include "package/oenv_manifest.h"
#include "tool/commands.h"

namespace oenvtool {

namespace {

constexpr double kMiB = 1048576.0;

const char* yesNo(bool b) { return b ? "yes" : "no"; }

}  // namespace

int info(const std::string& path) {
    // Decided by the name alone, before anything is opened, so a bundle under another name is read
    // as a package.
    if (isOenvBundlePath(path)) return bundleInfo(path);
    OenvManifest m;
    std::vector<uint8_t> thumbnail;
    if (!oenvReadManifest(path, m, &thumbnail)) {
        std::fprintf(stderr, "oenv-tool: not a .oenv: %s\n", path.c_str());
        return kToolFailed;
    }
    // An empty scene member means the package holds no bake and is loaded from its source homes or
    // models.
    std::printf("%s\n  name: %s\n  %s\n", path.c_str(), m.name.c_str(),
                m.scene.empty() ? "loads from its homes" : "baked scene");
    for (const OenvSource& s : m.sources)
        std::printf("  %-9s %-17s %s %s\n", s.role.c_str(), s.format.c_str(), s.package.c_str(),
                    s.version.c_str());
    for (const std::string& model : m.models) std::printf("  model     %s\n", model.c_str());
    std::printf("  edits: %s, thumbnail: %s\n", yesNo(!m.edits.empty()), yesNo(!thumbnail.empty()));
    const std::string tuned = m.settings.tuned.empty() ? "" : " (" + m.settings.tuned + ")";
    std::printf("  settings: %s%s\n", m.settings.describe().c_str(), tuned.c_str());
    std::fflush(stdout);
    return kToolOk;
}

int bundleInfo(const std::string& path) {
    oenv_bundle_detail::OpenBundle b;
    std::string error;
    if (!b.load(path, error)) {
        std::fprintf(stderr, "oenv-tool: %s\n", error.c_str());
        return kToolFailed;
    }
    const size_t n = b.manifest.environments.size();
    std::printf("%s\n  bundle: %s, %zu environment%s\n", path.c_str(), b.manifest.name.c_str(), n,
                n == 1 ? "" : "s");
    bool damaged = false;
    for (const OenvBundleEntry& e : b.manifest.environments) {
        OenvManifest m;
        std::vector<uint8_t> thumbnail;
        std::string err;
        const bool ok = oenv_bundle_detail::readEnvironment(b, path, e.file, m, &thumbnail, err);
        // One bad environment does not end the listing: the rest are still shown, and the flag
        // only turns the final status into a failure.
        damaged = damaged || !ok;
        // Damage outranks the thumbnail note, so an entry shows one note at most.
        const char* note = !ok ? "  (damaged)" : !thumbnail.empty() ? "  (thumbnail)" : "";
        // Sizes are in units of 1048576 bytes: 5242880 prints as 5.0 MB.
        std::printf("  %-36s %8.1f MB  %s%s\n", e.name.c_str(), double(e.size) / kMiB,
                    e.file.c_str(), note);
    }
    std::fflush(stdout);
    return damaged ? kToolFailed : kToolOk;
}

int infoCommand(int argc, char** argv) {
    (void)argc;
    return info(argv[2]);
}

}  // namespace oenvtool
