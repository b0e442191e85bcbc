// The one convention of the fuzz checks: each reader of outside bytes has a check that feeds it
// any bytes and tests what it promises for hostile input, shared by its libFuzzer target
// (which aborts on a broken promise, through verdict) and by its folder's regression test
// (which replays the seeds and kept inputs, testing/fuzz_replay.h). No test framework here:
// the fuzz targets include this too.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace fuzzcheck {

// What one check found: the reader accepted the input or refused it (both keep its
// promises), or a promise broke (`fault` names it when the check says).
struct Outcome {
    enum Kind : int { Broken = -1, Refused = 0, Accepted = 1 };
    Kind kind = Refused;
    std::string fault;

    Outcome(Kind k = Refused) : kind(k) {}  // NOLINT: checks return the kinds as they are
    bool operator==(Kind k) const { return kind == k; }
};

inline constexpr Outcome::Kind kBroken = Outcome::Broken;
inline constexpr Outcome::Kind kRefused = Outcome::Refused;
inline constexpr Outcome::Kind kAccepted = Outcome::Accepted;

// A broken promise, described.
inline Outcome broken(std::string fault) {
    Outcome o(kBroken);
    o.fault = std::move(fault);
    return o;
}
// Accepted or refused by the reader's own answer.
inline Outcome acceptedIf(bool ok) { return ok ? kAccepted : kRefused; }

// For the fuzz targets: a broken promise is printed and aborts, which libFuzzer reports as a
// crash and keeps the input; 0 otherwise.
inline int verdict(const char* target, const Outcome& o) {
    if (o.kind != kBroken) return 0;
    std::fprintf(stderr, "%s: %s\n", target, o.fault.empty() ? "promise broken" : o.fault.c_str());
    std::abort();
}

}  // namespace fuzzcheck
