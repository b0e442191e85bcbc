#include "render/shader_verdicts.h"

#include <cstdio>

#include <nettle/sha2.h>

#include "core/replace_file.h"
#include "shadertex/spv_validate.h"

namespace render {
namespace {

constexpr size_t kHashHex = 2 * SHA256_DIGEST_SIZE;
constexpr size_t kMaxLine = 1024;  // a longer message is cut when saved
constexpr char kValid[] = "ok";
constexpr char kInvalid[] = "bad ";

// A strong hash: a cached "valid" must not be reachable by a module made to collide.
std::string moduleHash(const std::vector<uint32_t>& words) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, words.size() * sizeof(uint32_t),
                  reinterpret_cast<const uint8_t*>(words.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex(kHashHex, '0');
    for (size_t i = 0; i < SHA256_DIGEST_SIZE; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return hex;
}

bool isHashText(const std::string& s) {
    if (s.size() != kHashHex) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::string shaderVerdictsPath(const std::string& pipelineCachePath) {
    return pipelineCachePath.empty() ? std::string() : pipelineCachePath + ".verdicts";
}

void loadShaderVerdicts(const std::string& path, ShaderVerdicts& verdicts) {
    if (path.empty()) return;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return;
    char line[kMaxLine + 2];
    size_t lines = 0;
    while (lines < kMaxVerdicts && std::fgets(line, sizeof line, f)) {
        ++lines;
        std::string text(line);
        if (text.empty() || text.back() != '\n') {
            // Too long for one line: skip the rest of it.
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {}
            continue;
        }
        text.pop_back();
        if (text.size() <= kHashHex || text[kHashHex] != ' ') continue;
        const std::string hash = text.substr(0, kHashHex);
        const std::string rest = text.substr(kHashHex + 1);
        if (!isHashText(hash)) continue;
        if (rest == kValid)
            verdicts.byHash[hash].clear();
        else if (rest.rfind(kInvalid, 0) == 0 && rest.size() > sizeof kInvalid - 1)
            verdicts.byHash[hash] = rest.substr(sizeof kInvalid - 1);
    }
    std::fclose(f);
}

bool saveShaderVerdicts(const std::string& path, const ShaderVerdicts& verdicts,
                        std::string& error) {
    std::string out;
    size_t written = 0;
    for (const auto& [hash, message] : verdicts.byHash) {
        if (written++ == kMaxVerdicts) break;
        out += hash;
        out += ' ';
        if (message.empty()) {
            out += kValid;
        } else {
            out += kInvalid;
            out += message.substr(0, kMaxLine - kHashHex - sizeof kInvalid - 1);
        }
        out += '\n';
    }
    return replacefile::replaceWith(path, out.data(), out.size(), replacefile::PartName::Shared,
                                    error);
}

bool moduleValid(ShaderVerdicts& verdicts, const std::vector<uint32_t>& words,
                 std::string& message) {
    const std::string hash = moduleHash(words);
    auto found = verdicts.byHash.find(hash);
    if (found == verdicts.byHash.end()) {
        std::string why;
        const bool ok = spvcheck::validate(words.data(), words.size(), why);
        // A validator message never holds a line break (spvcheck makes it one line).
        found = verdicts.byHash.emplace(hash, ok ? std::string() : (why.empty() ? "invalid" : why))
                    .first;
        verdicts.changed = true;
    }
    message = found->second;
    return message.empty();
}

}  // namespace render
