/*
 * Draws progress with raw writes to descriptor 2, which bypass the stdio stream that
 * clearForLogLines may have put in stderr's place. Text printed through that stream reaches
 * logWrite, which erases the progress, writes the bytes and redraws `current` after the newline.
 * show, wipe and logWrite share this state under one mutex: `drawn` is the bytes on screen,
 * `cleared` marks a line owed back, and `midLine` holds drawing off until printed text ends its
 * line.
 */
#include "tool/progress_line.h"

#include <cstdio>

#include <unistd.h>

#include "core/gcc_string_warning.h"

namespace oenvtool {

namespace {

constexpr auto kRedrawGap = std::chrono::milliseconds(100);
constexpr auto kLogGap = std::chrono::seconds(10);
constexpr char kClearLine[] = "\r\033[K";  // to the line's start, then erase to its end

// Resumes after a short write but drops the rest at the first error, which nobody is told of.
void writeAll(const char* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        const ssize_t n = ::write(STDERR_FILENO, data + at, size - at);
        if (n <= 0) return;
        at += size_t(n);
    }
}

void writeAll(const std::string& s) { writeAll(s.data(), s.size()); }

}  // namespace

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

ProgressLine::Mode stderrProgressMode() {
    return stderrIsTerminal() ? ProgressLine::Mode::Terminal : ProgressLine::Mode::Log;
}

void ProgressLine::setPrefix(const std::string& p) {
    std::lock_guard<std::mutex> lock(mutex);
    prefix = p;
}

void ProgressLine::show(const std::string& text, bool force) {
    if (mode == Mode::Off) return;
    std::lock_guard<std::mutex> lock(mutex);
    const Clock::time_point now = clock ? clock() : Clock::now();
    if (mode == Mode::Log) {
        // The first show only starts the timer: shows at 0, 4, 11 and 15 s write just the one at
        // 11.
        if (!inPhase) {
            inPhase = true;
            last = now;
        } else if (now - last >= kLogGap) {
            writeAll(prefix + text + "\n");
            last = now;
        }
        return;
    }
    // With nothing drawn the gap is ignored, so the first text after a wipe appears at once.
    if (!force && drawn > 0 && now - last < kRedrawGap) return;
    const std::string line = prefix + text;
    current = line;
    if (midLine) {  // drawn once the printed line ends
        cleared = true;
        last = now;
        return;
    }
    // Blanks cover what is left of a longer previous line. The cursor goes back to the line's
    // start, so a library line printed meanwhile writes over the progress, not after it.
    std::string out = "\r" + line;
    // A 17-byte line over a 20-byte one gets 3 blanks.
    if (line.size() < drawn) out += std::string(drawn - line.size(), ' ');
    out += "\r";
    writeAll(out);
    drawn = line.size();
    last = now;
}

void ProgressLine::wipe() {
    if (mode == Mode::Off) return;
    std::lock_guard<std::mutex> lock(mutex);
    inPhase = false;
    // Without this, the next printed newline would bring the wiped line back.
    cleared = false;
    if (drawn == 0) return;
    ORVEL_STRING_COPY_BEGIN
    writeAll("\r" + std::string(drawn, ' ') + "\r");
    ORVEL_STRING_COPY_END
    drawn = 0;
}

ProgressLine::~ProgressLine() {
    wipe();
    if (!logStream) return;
    // No lock is held here, since flushing may call logWrite, which takes the mutex. stderr is put
    // back before the close so that it never names a closed stream.
    std::fflush(logStream);
    stderr = oldStderr;
    std::fclose(logStream);
}

bool ProgressLine::clearForLogLines() {
    std::lock_guard<std::mutex> lock(mutex);
    if (mode != Mode::Terminal || logStream) return false;
    cookie_io_functions_t io{};
    io.write = &ProgressLine::logCookieWrite;
    FILE* f = fopencookie(this, "w", io);
    if (!f) return false;
    std::setvbuf(f, nullptr, _IONBF, 0);  // as unbuffered as stderr itself
    oldStderr = stderr;
    logStream = f;
    // The C library lets a program set the standard streams (they are plain variables).
    stderr = f;
    return true;
}

ssize_t ProgressLine::logCookieWrite(void* line, const char* data, size_t n) {
    static_cast<ProgressLine*>(line)->logWrite(data, n);
    return ssize_t(n);  // standard error's writes are not retried
}

void ProgressLine::logWrite(const char* data, size_t n) {
    if (n == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    // Only the first piece of a printed line erases: "ab" then "c\n" clears, writes "ab", then
    // "c\n", then redraws.
    if (drawn > 0 && !midLine) {
        writeAll(kClearLine, sizeof kClearLine - 1);
        drawn = 0;
        cleared = true;
    }
    writeAll(data, n);
    midLine = data[n - 1] != '\n';
    if (midLine || !cleared) return;
    cleared = false;
    writeAll("\r" + current + "\r");
    drawn = current.size();
}

std::function<void(uint64_t done, uint64_t total)> compressingProgress(ProgressLine& line,
                                                                       const std::string& lead) {
    if (!line.enabled()) return {};
    return [&line, lead](uint64_t done, uint64_t total) {
        constexpr double kMiB = 1048576.0;
        // Rounds down, so 199 of 200 shows 99%; a zero total counts as complete.
        const unsigned pct = total ? unsigned(done * 100 / total) : 100;
        char text[96];
        std::snprintf(text, sizeof text, "compressing %u%% (%.0f of %.0f MB)", pct,
                      double(done) / kMiB, double(total) / kMiB);
        // The last call is forced, or the redraw gap could swallow the 100% line.
        line.show(lead + text, done == total);
    };
}

}  // namespace oenvtool
