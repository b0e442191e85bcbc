// One self-redrawing progress line on standard error, for people watching a terminal: drawn
// at most ten times a second, wiped ("\r", blanks, "\r") before anything else is printed. In
// a log (standard error not a terminal) a long phase writes a plain line every ten seconds,
// so the log shows the command is alive; short commands print nothing more. On a terminal the
// lines the libraries print through stdio's stderr can be made to clear the line first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include <sys/types.h>

namespace oenvtool {

class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;
    // Off: nothing shown. Terminal: one line redrawn in place. Log: for a log file, one plain
    // line every ten seconds of a phase that lasts that long (a phase ends at wipe()).
    enum class Mode { Off, Terminal, Log };

    // Terminal when `enabled` (normally: standard error is a terminal), else off.
    explicit ProgressLine(bool enabled) : mode(enabled ? Mode::Terminal : Mode::Off) {}
    explicit ProgressLine(Mode m) : mode(m) {}
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Text put before every line ("[2/5] ").
    void setPrefix(const std::string& p);
    // Terminal: draws prefix + `text` unless a line was drawn less than 0.1 s ago (`force`
    // draws anyway). Log: writes prefix + `text` and a newline once ten seconds have passed
    // since the phase's first show or its last written line. Any thread.
    void show(const std::string& text, bool force = false);
    // Terminal: clears the line when one is drawn. Log: ends the phase. Any thread.
    void wipe();
    bool enabled() const { return mode != Mode::Off; }
    // Terminal only (else false, nothing done): points stdio's `stderr` at a stream that still
    // writes to file descriptor 2 but clears a drawn line ("\r\033[K") before what is printed
    // and draws the line again once the printed line has ended. The destructor puts the old
    // stream back. Call while no other thread prints; at most one line does this at a time.
    bool clearForLogLines();
    // The clock the line reads (a test's seam); the steady clock unless set. Before any show.
    void setClock(std::function<Clock::time_point()> now) { clock = std::move(now); }

private:
    // What the stream of clearForLogLines writes: `n` bytes printed through stdio's stderr.
    void logWrite(const char* data, size_t n);
    static ssize_t logCookieWrite(void* line, const char* data, size_t n);

    std::mutex mutex;
    Mode mode;
    std::string prefix;
    size_t drawn = 0;  // characters of the line on screen, 0 when none
    Clock::time_point last{};
    bool inPhase = false;  // Log: a show came since the last wipe
    std::string current;   // Terminal: the line last shown (prefix included)
    bool cleared = false;  // Terminal: the line was cleared for a printed line, to come back
    bool midLine = false;  // a printed line has begun and not yet ended
    FILE* logStream = nullptr;  // the stream of clearForLogLines, null when none
    FILE* oldStderr = nullptr;  // the stream it took the place of
    std::function<Clock::time_point()> clock;
};

// The progress of a package's compression drawn on `line` as `lead` + "compressing P% (D of
// T MB)"; empty when the line is off. The line must outlive the writing it is given to.
std::function<void(uint64_t done, uint64_t total)> compressingProgress(ProgressLine& line,
                                                                       const std::string& lead);

// True when standard error is a terminal.
bool stderrIsTerminal();

// The mode of the commands' progress line: Terminal on a terminal, else Log.
ProgressLine::Mode stderrProgressMode();

}  // namespace oenvtool
