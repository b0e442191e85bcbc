// The packer's command line: dispatch, usage, exit statuses, and the pack and convert
// commands that turn homes and models into baked environment packages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bake/optimize.h"
#include "core/home_edits.h"
#include "core/hsl_scene.h"

// Exit statuses of every command.
inline constexpr int kToolOk = 0;
inline constexpr int kToolFailed = 1;
inline constexpr int kToolUsage = 2;

// The library entries the commands call, replaceable so tests can reach their failure roads.
struct ToolHooks {
    std::function<bool(const std::vector<std::string>&, HslScene&, std::string&)> load;
    std::function<bool(const HslScene&, const std::vector<ObjectEdit>*, VisibilityResult&,
                       BakeOptions&)>
        optimizeForBake;
};

// loadHslScene and optimizeForBake.
ToolHooks defaultToolHooks();

// Runs one command of `argv` (outside input) and returns its exit status: 0 done, 1 failed
// (one line on standard error), 2 bad usage. Resets the process-wide switches first, so tests
// may call it more than once. Main thread only.
int oenvToolMain(int argc, char** argv);
int oenvToolMain(int argc, char** argv, const ToolHooks& hooks);

namespace oenvtool {

// The last path component without its last extension, as std::filesystem's stem: "a/b/home.apk"
// gives "home", "a/b.c.d" gives "b.c", ".x" stays ".x".
std::string stem(const std::string& path);

// The input files one argument names: itself when it is an existing regular file (links
// followed), else its non-empty pieces between plus signs, in order.
std::vector<std::string> homeFiles(const std::string& argument);

// Makes the package `out` from `inputs`: load, visibility bake, scene bake, write. `name`,
// `edits` and `thumb` may be empty; `keepInputs` stores homes next to a baked scene. Prints the
// summary (standard output) or one failure line; returns 0 or 1. A failed bake still writes a
// package that loads from its stored inputs. The output path is replaced only on success.
int pack(const std::string& out, const std::vector<std::string>& inputs, const std::string& name,
         const std::string& edits, const std::string& thumb, bool keepInputs,
         const ToolHooks& hooks);

// The progress line of the visibility bake: "pack: visibility DONE of TOTAL eye spots (P%)",
// with ", N s left" inside the brackets once `seconds` (since the first spot) reach 2 and a
// spot is done.
std::string eyeSpotsText(uint64_t done, uint64_t total, double seconds);

// The usage text, byte for byte.
extern const char kUsage[];

}  // namespace oenvtool
