/*
 * Hashes a module's words and looks the digest up in a map whose empty string means valid, so
 * every failure needs a non-empty text. A verdict enters that map from the file, from finished
 * worker jobs or from a direct check in moduleValid. Workers write only into their VerdictJobs
 * record under its mutex; the owning thread alone touches the map, so the map has no lock. Load
 * before starting validation to skip modules already known, and finish validation before saving,
 * since saving writes the map and not the verdicts still held by jobs.
 */
#include "render/shader_verdicts.h"

#include <algorithm>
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
    // Room for 1025 characters and the terminator. A saved line is at most 64 + 1 + 4 + 954 + 1 =
    // 1024 characters with its line break, so it fits in one read.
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
        // The length test comes first so that the separator at index 64 exists. A hash with
        // nothing after it is skipped.
        if (text.size() <= kHashHex || text[kHashHex] != ' ') continue;
        const std::string hash = text.substr(0, kHashHex);
        const std::string rest = text.substr(kHashHex + 1);
        if (!isHashText(hash)) continue;
        // A later line for the same hash replaces the earlier verdict. A "bad " with no text after
        // it is skipped, because storing its empty message would turn it into a valid verdict.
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
        // Stops at the count the loader reads; which verdicts are left out beyond it follows the
        // map's unordered iteration.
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

void startValidation(ShaderVerdicts& verdicts, std::vector<std::vector<uint32_t>> modules,
                     unsigned threads) {
    // Modules the earlier run had not reached get no verdict from it; moduleValid checks them on
    // demand.
    finishValidation(verdicts);
    auto jobs = std::make_unique<VerdictJobs>();
    for (std::vector<uint32_t>& w : modules) {
        if (w.empty()) continue;
        std::string hash = moduleHash(w);
        if (verdicts.byHash.count(hash) || jobs->byHash.count(hash)) continue;
        jobs->byHash.emplace(hash, jobs->words.size());
        jobs->hashes.push_back(std::move(hash));
        jobs->words.push_back(std::move(w));
    }
    const size_t n = jobs->words.size();
    if (n == 0) return;
    // Both vectors get their full size before a thread starts, so workers write to fixed elements
    // and nothing reallocates under them.
    jobs->messages.resize(n);
    jobs->finished.assign(n, 0);
    // The raw pointer stays good when the unique_ptr moves into verdicts, as the record itself
    // does not move.
    VerdictJobs* j = jobs.get();
    const unsigned count = unsigned(std::min<size_t>(std::max(threads, 1u), n));
    for (unsigned t = 0; t < count; ++t)
        jobs->threads.emplace_back([j, n] {
            for (;;) {
                // Hands each index to one worker. An index claimed just as stop is set is left
                // with finished at 0.
                const size_t i = j->next.fetch_add(1);
                if (i >= n || j->stop.load()) return;
                std::string why;
                // Runs outside the lock so that modules validate in parallel; only storing the
                // result is serialised.
                const bool ok = spvcheck::validate(j->words[i].data(), j->words[i].size(), why);
                std::lock_guard<std::mutex> lock(j->mutex);
                j->messages[i] = ok ? std::string() : (why.empty() ? "invalid" : why);
                j->finished[i] = 1;
                j->done.notify_all();
            }
        });
    verdicts.jobs = std::move(jobs);
}

void finishValidation(ShaderVerdicts& verdicts) {
    if (!verdicts.jobs) return;
    VerdictJobs& j = *verdicts.jobs;
    j.stop.store(true);
    // After the joins no worker can write, so the results are read without the mutex.
    for (std::thread& t : j.threads) t.join();
    for (size_t i = 0; i < j.words.size(); ++i)
        if (j.finished[i]) {
            verdicts.byHash[j.hashes[i]] = j.messages[i];
            verdicts.changed = true;
        }
    verdicts.jobs.reset();
}

bool moduleValid(ShaderVerdicts& verdicts, const std::vector<uint32_t>& words,
                 std::string& message) {
    const std::string hash = moduleHash(words);
    auto found = verdicts.byHash.find(hash);
    if (found == verdicts.byHash.end() && verdicts.jobs) {
        VerdictJobs& j = *verdicts.jobs;
        auto job = j.byHash.find(hash);
        if (job != j.byHash.end()) {
            const size_t i = job->second;
            // Only finishValidation and the destructor set stop, so while this thread waits here
            // the workers keep going until the module is done.
            std::unique_lock<std::mutex> lock(j.mutex);
            // Taken by no worker yet (they stop early only when told): wait, it comes in turn.
            j.done.wait(lock, [&] { return j.finished[i] != 0; });
            found = verdicts.byHash.emplace(hash, j.messages[i]).first;
            verdicts.changed = true;
        }
    }
    if (found == verdicts.byHash.end()) {
        std::string why;
        const bool ok = spvcheck::validate(words.data(), words.size(), why);
        // A validator message never holds a line break (spvcheck makes it one line).
        found = verdicts.byHash.emplace(hash, ok ? std::string() : (why.empty() ? "invalid" : why))
                    .first;
        verdicts.changed = true;
    }
    // Also clears the caller's message when the module is valid.
    message = found->second;
    return message.empty();
}

}  // namespace render
