// One self-redrawing progress line on standard error, for people watching a terminal: drawn
// at most ten times a second, wiped ("\r", blanks, "\r") before anything else is printed.
// Off when standard error is not a terminal, so scripts see only the commands' own output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace oenvtool {

class ProgressLine {
public:
    // On when `enabled` (normally: standard error is a terminal).
    explicit ProgressLine(bool enabled) : on(enabled) {}
    ~ProgressLine() { wipe(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Text put before every line ("[2/5] ").
    void setPrefix(const std::string& p);
    // Draws prefix + `text` unless a line was drawn less than 0.1 s ago (`force` draws anyway).
    // Any thread.
    void show(const std::string& text, bool force = false);
    // Clears the line when one is drawn. Any thread.
    void wipe();
    bool enabled() const { return on; }

private:
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    bool on;
    std::string prefix;
    size_t drawn = 0;  // characters of the line on screen, 0 when none
    Clock::time_point last{};
};

// The progress of a package's compression drawn on `line` as `lead` + "compressing P% (D of
// T MB)"; empty when the line is off. The line must outlive the writing it is given to.
std::function<void(uint64_t done, uint64_t total)> compressingProgress(ProgressLine& line,
                                                                       const std::string& lead);

// True when standard error is a terminal.
bool stderrIsTerminal();

}  // namespace oenvtool
