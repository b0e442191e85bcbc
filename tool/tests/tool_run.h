// Runs oenv-tool's entry in-process with its output captured, for the tool's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tool/oenv_tool.h"

struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Calls `entry` with `args` as its argument vector (null-terminated); its status and what it
// wrote to standard output and error.
template <class Entry>
ToolRun runCaptured(std::vector<std::string> args, const Entry& entry) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ToolRun r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.status = entry(int(args.size()), argv.data());
    std::fflush(stdout);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// oenvToolMain with "oenv-tool" and `args`; standard output and error captured.
inline ToolRun runTool(std::vector<std::string> args, const ToolHooks& hooks = defaultToolHooks()) {
    args.insert(args.begin(), "oenv-tool");
    return runCaptured(std::move(args),
                       [&hooks](int argc, char** argv) { return oenvToolMain(argc, argv, hooks); });
}
