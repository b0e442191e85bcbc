// The commands' progress line with its clock replaced: at most ten redraws a second on a
// terminal, and in a log one plain line every ten seconds of a phase that lasts that long.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "tool/progress_line.h"

namespace {

using oenvtool::ProgressLine;
using Clock = ProgressLine::Clock;

struct FakeClock {
    Clock::time_point now{};
    void advance(double seconds) {
        now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
};

TEST(ProgressLine, TerminalRedrawsAtMostTenTimesASecond) {
    FakeClock t;
    testing::internal::CaptureStderr();
    {
        ProgressLine line(ProgressLine::Mode::Terminal);
        line.setClock([&t] { return t.now; });
        for (int k = 0; k < 200; ++k) {  // 200 updates over two seconds
            line.show("pack: visibility " + std::to_string(k));
            t.advance(0.01);
        }
    }
    const std::string out = testing::internal::GetCapturedStderr();
    const size_t draws = size_t(std::count(out.begin(), out.end(), 'v'));
    EXPECT_GE(draws, 19u) << out;
    EXPECT_LE(draws, 21u) << out;
    EXPECT_EQ(out.find('\n'), std::string::npos);
}

TEST(ProgressLine, LogWritesALineEveryTenSecondsOfALongPhase) {
    FakeClock t;
    testing::internal::CaptureStderr();
    {
        ProgressLine line(ProgressLine::Mode::Log);
        line.setClock([&t] { return t.now; });
        line.setPrefix("[1/2] ");
        // A phase of 25 s, shown every half second: lines at 10 s and 20 s.
        for (int k = 0; k <= 50; ++k) {
            line.show("loading " + std::to_string(k), true);
            t.advance(0.5);
        }
        line.wipe();
        // A phase of 9 s: nothing.
        for (int k = 0; k < 10; ++k) {
            line.show("short " + std::to_string(k));
            t.advance(1);
        }
        line.wipe();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[1/2] loading 20\n[1/2] loading 40\n");
}

// Lines printed through stderr clear a drawn line and bring it back once they end; a line
// shown while a printed line is unfinished waits for its end; the old stream comes back.
TEST(ProgressLine, PrintedLinesClearTheTerminalLineFirst) {
    FILE* const before = stderr;
    testing::internal::CaptureStderr();
    {
        ProgressLine line(ProgressLine::Mode::Terminal);
        ASSERT_TRUE(line.clearForLogLines());
        EXPECT_FALSE(line.clearForLogLines());  // one stream is enough
        line.show("pack: loading a-long-name", true);
        std::fprintf(stderr, "[scene] x\n");
        std::fprintf(stderr, "[a] part");
        line.show("other", true);
        std::fputs(" end\n", stderr);
        line.wipe();
        std::fprintf(stderr, "after\n");  // no line drawn: printed as it is
    }
    EXPECT_EQ(stderr, before);
    std::fprintf(stderr, "old stream\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\rpack: loading a-long-name\r"
              "\r\033[K[scene] x\n\rpack: loading a-long-name\r"
              "\r\033[K[a] part end\n\rother\r"
              "\r     \r"
              "after\nold stream\n");
}

TEST(ProgressLine, OnlyATerminalLineTakesStderr) {
    for (const ProgressLine::Mode mode : {ProgressLine::Mode::Off, ProgressLine::Mode::Log}) {
        FILE* const before = stderr;
        ProgressLine line(mode);
        EXPECT_FALSE(line.clearForLogLines());
        EXPECT_EQ(stderr, before);
    }
}

}  // namespace
