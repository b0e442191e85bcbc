/*
 * Writes and unpacks bundles from the command line, turning the library's progress calls into a
 * percentage on standard error. The command functions pick the arguments apart, and the working
 * functions run the library call, wipe the percentage and then print either the failure or the
 * result. The wipe has to come first, or the next line would start behind a leftover percentage.
 */
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "package/oenv_bundle.h"
#include "package/oenv_manifest.h"
#include "tool/commands.h"
#include "tool/progress_line.h"

namespace oenvtool {

namespace {

constexpr int kFullPercent = 100;
constexpr int kPercentStep = 10;

void writeErr(const std::string& s) {
    // Text still buffered in stderr goes out first, since write bypasses that buffer and would
    // overtake it.
    std::fflush(stderr);
    size_t at = 0;
    while (at < s.size()) {
        // write may take only part of the text, so the loop goes on from where it stopped.
        const ssize_t n = ::write(STDERR_FILENO, s.data() + at, s.size() - at);
        if (n <= 0) return;
        at += size_t(n);
    }
}

void wipePercent() { writeErr(std::string(kPercentWipe, sizeof kPercentWipe - 1)); }

}  // namespace

std::string PercentPrinter::step(uint64_t done, uint64_t total) {
    // Nothing to do counts as finished, which also avoids a division by zero.
    const int pct = total == 0 ? kFullPercent : int(done * kFullPercent / total);
    // Compares tens, not percentages: after 18, a step to 19 prints nothing and 20 prints. The
    // initial -10 lies in ten -1, so 0% is printed too.
    if (pct / kPercentStep == last / kPercentStep) return "";
    last = pct;
    return "\r  " + std::to_string(pct) + "%";
}

int bundle(const std::string& out, const std::vector<std::string>& files, const std::string& name) {
    if (!isOenvBundlePath(out)) {
        std::fprintf(stderr, "oenv-tool bundle: the bundle's name must end in .obundle: %s\n",
                     out.c_str());
        return kToolUsage;
    }
    PercentPrinter printer;
    std::string error;
    const bool ok = oenvBundleWrite(out, files, name, error, [&](uint64_t done, uint64_t total) {
        const std::string text = printer.step(done, total);
        if (!text.empty()) writeErr(text);
    });
    wipePercent();
    if (!ok) {
        std::fprintf(stderr, "oenv-tool: %s\n", error.c_str());
        return kToolFailed;
    }
    return bundleInfo(out);
}

int unbundle(const std::string& path, const std::string& folder) {
    // The percentage only for someone watching: scripts see the written paths alone.
    const bool terminal = stderrIsTerminal();
    PercentPrinter printer;
    // Stays empty when standard error is no terminal, and extraction then reports no progress.
    OenvBundleProgress progress;
    if (terminal)
        progress = [&](uint64_t done, uint64_t total) {
            const std::string text = printer.step(done, total);
            if (!text.empty()) writeErr(text);
        };
    std::vector<std::string> written;
    std::string error;
    const bool ok = oenvBundleExtract(path, folder, written, error, "", progress);
    if (terminal) wipePercent();
    if (!ok) {
        std::fprintf(stderr, "oenv-tool: %s\n", error.c_str());
        return kToolFailed;
    }
    for (const std::string& w : written) std::printf("%s\n", w.c_str());
    std::fflush(stdout);
    return kToolOk;
}

int bundleCommand(int argc, char** argv) {
    const std::string out = argv[2];
    std::string name;
    std::vector<std::string> files;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--name" && i + 1 < argc)
            name = argv[++i];
        else
            files.push_back(a);
    }
    return bundle(out, files, name);
}

int unbundleCommand(int argc, char** argv) {
    (void)argc;
    return unbundle(argv[2], argv[3]);
}

}  // namespace oenvtool
