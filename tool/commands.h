// The packer's commands that keep packages up to date, carry them in bundles and describe
// them: upgrade, bundle, unbundle, info and report. Each prints its own lines (results on
// standard output, one failure line on standard error) and returns the exit status.
// Main thread only; every path and argument is outside input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/oenv_manifest.h"
#include "package/oenv_writer.h"
#include "tool/oenv_tool.h"

namespace oenvtool {

// Describes the package or bundle at `path` from its manifest alone: 0, or 1 when it is
// not one.
int info(const std::string& path);

// Describes the bundle at `path` and each environment in it: 0, or 1 when the bundle does
// not open or an environment in it is damaged.
int bundleInfo(const std::string& path);

// The bundle's percentage on standard error: one line counting up in steps of ten.
struct PercentPrinter {
    int last = -10;  // the last percentage printed
    // The text to print for (done, total): "\r  P%" when P reaches a new ten, else "".
    std::string step(uint64_t done, uint64_t total);
};

// What wipes the percentage: a carriage return, seven blanks, a carriage return.
inline constexpr char kPercentWipe[] = "\r       \r";

// Writes the bundle `out` (must end ".obundle" or ".OBUNDLE", else status 2) from the
// packages `files`, named `name` (may be empty), then describes it.
int bundle(const std::string& out, const std::vector<std::string>& files, const std::string& name);

// Unpacks every environment of the bundle at `path` into `folder`, printing each package
// path written.
int unbundle(const std::string& path, const std::string& folder);

// Re-bakes the package at `path` in place with this build, or leaves it untouched when the
// bake would change nothing. `optimize` runs the visibility bake; `prefix` goes before the
// terminal progress lines ("[2/5] "). Returns 0 or 1; the package changes only on success.
int upgrade(const std::string& path, bool optimize, const std::string& prefix,
            const ToolHooks& hooks);

namespace upgrade_detail {

// The members upgrade carries from the package at `path` (outside input), in archive order,
// appended to `members`: all but "oenv.json" and `manifest.scene` (with or without ".lz"),
// and, when `wasBaked` is false, but "apks/", "models/" and `world`. Stored entries are
// copies of `path`'s (`OenvMember::copyFrom`: the package must stay in place until written);
// the others are read whole. False with the failure line printed.
bool carriedMembers(const std::string& path, const OenvManifest& manifest, bool wasBaked,
                    const std::string& world, std::vector<OenvMember>& members);

}  // namespace upgrade_detail

// The command lines of the commands above, `argv` as oenvToolMain got it (command at 1, at
// least one argument after it; bundle and unbundle at least two).
int infoCommand(int argc, char** argv);
int bundleCommand(int argc, char** argv);
int unbundleCommand(int argc, char** argv);
int upgradeCommand(int argc, char** argv, const ToolHooks& hooks);
int reportCommand(int argc, char** argv, const ToolHooks& hooks);

// The terminal progress line the commands share (pack's line).
class ProgressLine;
ProgressLine& toolProgressLine();

}  // namespace oenvtool
