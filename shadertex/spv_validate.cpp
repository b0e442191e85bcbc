/*
 * Runs the SPIRV-Tools validator over one module and reduces its answer to a bool and a one-line
 * message. validate counts the call, refuses an empty module, then works with the calling thread's
 * own context and options, so it takes no lock.
 */
#include "shadertex/spv_validate.h"

#include <atomic>

#include <spirv-tools/libspirv.h>

namespace spvcheck {
namespace {

std::atomic<uint64_t> g_validated{0};

// One context per thread: a context is cheap to keep and not documented as shareable.
struct Context {
    spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_3);
    spv_validator_options options = spvValidatorOptionsCreate();
    ~Context() {
        spvValidatorOptionsDestroy(options);
        spvContextDestroy(context);
    }
};

// The validator's text on one line: a message may hold line breaks.
std::string oneLine(const char* text) {
    std::string line = text ? text : "";
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

}  // namespace

bool validate(const uint32_t* words, size_t count, std::string& message) {
    // Relaxed order is enough, as the number stands alone and orders no other data. Counting comes
    // before the empty test, so empty modules count too.
    g_validated.fetch_add(1, std::memory_order_relaxed);
    if (!words || count == 0) {
        message = "empty module";
        return false;
    }
    thread_local Context ctx;
    if (!ctx.context || !ctx.options) {
        message = "the SPIR-V validator could not start";
        return false;
    }
    spv_const_binary_t binary{words, count};
    spv_diagnostic diagnostic = nullptr;
    const spv_result_t result =
        spvValidateWithOptions(ctx.context, ctx.options, &binary, &diagnostic);
    const bool ok = result == SPV_SUCCESS;
    if (!ok)
        message = diagnostic && diagnostic->error
                      ? oneLine(diagnostic->error)
                      : "invalid module (code " + std::to_string(int(result)) + ")";
    // The error text belongs to the diagnostic, so the message had to be copied out before this
    // call.
    spvDiagnosticDestroy(diagnostic);
    return ok;
}

uint64_t validatedCount() { return g_validated.load(std::memory_order_relaxed); }

}  // namespace spvcheck
