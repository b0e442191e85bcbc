#include "switcher/render_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/c_number.h"
#include "core/homeos.h"
#include "core/replace_file.h"
#include "switcher/current_env.h"
#include "switcher/env_library.h"

namespace fs = std::filesystem;

namespace {

constexpr double kConfirmAge = 1.0;  // the confirmation has been open this long
constexpr double kToastLife = 2.5;
constexpr double kSwitchAge = 0.3;

// The integer value of a word as strtol reads it, cut to 32 bits.
int32_t integer(const std::string& s) {
    const long v = std::strtol(s.c_str(), nullptr, 10);
    return int32_t(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

// A variable's integer when it is set and not empty.
bool envInteger(const char* name, int32_t& out) {
    const char* v = std::getenv(name);
    if (!v || !*v) return false;
    out = integer(v);
    return true;
}

// The hover id of the HOT word, setting the hovered card's cardHover on the first tab.
int32_t hoverOf(Panel& p, int32_t hot) {
    if (p.tab != 0 || hot < 0) return hot;
    constexpr int32_t kCardRange = 10000, kHoverLimit = 90000, kIdsPerKind = 20000;
    if (hot >= kHoverLimit) return hot;
    const int32_t id = hot < kCardRange ? panel::kCardId + hot : hot;
    const int32_t card = (id - panel::kCardId) % kIdsPerKind;
    if (size_t(card) < p.cardHover.size()) p.cardHover[size_t(card)] = 1;
    return id;
}

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void renderOffline(Panel& p, const std::vector<std::string>& words, double start) {
    p.loadFonts();
    p.envs = scanEnvs();
    p.showingKey = currentKey();
    p.now = start;
    const size_t n = p.envs.size();
    const int32_t hot = words.size() > 0 ? integer(words[0]) : -1;
    if (words.size() > 1) p.tab = std::clamp(integer(words[1]), 0, 2);

    p.perf.fromJson(readText(homeos::root() / "settings.json"));
    p.debug.fromJson(readText(homeos::root() / "debug.json"));
    p.debugInfo = readDebugInfo();
    p.statsText = statsLine();
    p.cardHover.assign(n, 0.0f);
    const int32_t hover = hoverOf(p, hot);
    p.hover = hover;

    int32_t i = 0;
    if (envInteger("OH_RENDER_CONFIRM", i) && i >= 0 && size_t(i) < n) {
        p.confirmKey = p.envs[size_t(i)].key;
        p.confirmSince = start - kConfirmAge;
    }
    if (const char* t = std::getenv("OH_RENDER_TOAST"); t && *t) {
        p.toast = t;
        p.toastError = false;
        p.toastUntil = start + kToastLife;
    }
    if (envInteger("OH_RENDER_HOME", i)) p.homeStatus = std::clamp(i, 0, 3);
    if (words.size() > 3) {
        const int32_t s = integer(words[3]);
        if (s >= 0 && size_t(s) < n) {
            p.showingKey = p.switchingKey = p.envs[size_t(s)].key;
            p.switchSince = start - kSwitchAge;
        }
    }

    p.render();
    if (words.size() > 2) {
        double v = 0;
        size_t used = 0;
        if (!strtodC(words[2], v, used)) v = 0;
        Panel::Scroll& s = p.scroll[size_t(p.tab)];
        const float max = std::max(0.0f, s.content - panel::kView);
        // NaN scrolls to the top.
        const float shown = v > max ? max : (v > 0 ? float(v) : 0.0f);
        s.shown = s.target = shown;
        s.lastInput = start;
        // The picture written shows the scroll: draw again with the requested hover.
        p.hover = hover;
        p.render();
    }
    if (const char* b = std::getenv("OH_RENDER_BENCH")) {
        const int32_t times = std::max(integer(b), 1);
        const double t0 = seconds();
        for (int32_t k = 0; k < times; ++k) p.render();
        std::fprintf(stderr, "render: %.2f ms\n", (seconds() - t0) * 1000.0 / times);
        p.hover = hover;
        p.render();
    }
}

std::string ppmOf(const Canvas& canvas) {
    char head[32];
    const int len =
        std::snprintf(head, sizeof head, "P6\n%d %d\n255\n", Canvas::kWidth, Canvas::kHeight);
    std::string out(head, size_t(len));
    const size_t pixels = size_t(Canvas::kWidth) * Canvas::kHeight;
    out.resize(out.size() + pixels * 3);
    char* o = out.data() + len;
    for (size_t k = 0; k < pixels; ++k) {
        o[3 * k] = char(canvas.pixels[4 * k]);
        o[3 * k + 1] = char(canvas.pixels[4 * k + 1]);
        o[3 * k + 2] = char(canvas.pixels[4 * k + 2]);
    }
    return out;
}

int renderCommand(int argc, char** argv) {
    const std::string out = argv[2];
    std::vector<std::string> words;
    for (int k = 3; k < argc && k < 7; ++k) words.push_back(argv[k]);
    Panel panel;
    renderOffline(panel, words, seconds());
    const std::string bytes = ppmOf(panel.canvas);

    // A regular or missing file is replaced whole, and so is the regular file a link names
    // (outside /dev and /proc, whose links stand for open streams); anything else (a pipe,
    // a terminal, /dev/stdout) is opened and written as a stream, appending, so nothing
    // already in it is overwritten.
    std::error_code ec;
    const auto stream = [&](const fs::path& p) {
        const std::string a = fs::absolute(p, ec).lexically_normal().string();
        return a.rfind("/dev/", 0) == 0 || a.rfind("/proc/", 0) == 0;
    };
    const fs::file_status link = fs::symlink_status(out, ec);
    std::string target;
    if (stream(out)) {
        // written below as a stream
    } else if (link.type() == fs::file_type::not_found || link.type() == fs::file_type::regular) {
        target = out;
    } else if (link.type() == fs::file_type::symlink && fs::is_regular_file(out, ec)) {
        const fs::path first = fs::path(out).parent_path() / fs::read_symlink(out, ec);
        const fs::path real = fs::canonical(out, ec);
        if (!ec && !stream(first)) target = real.string();
    }
    if (!target.empty()) {
        std::string error;
        return replacefile::replaceWith(target, bytes.data(), bytes.size(),
                                        replacefile::PartName::PerWriter, error)
                   ? 0
                   : 1;
    }
    const int fd = ::open(out.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return 1;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        done += size_t(put);
    }
    ::close(fd);
    return done == bytes.size() ? 0 : 1;
}
