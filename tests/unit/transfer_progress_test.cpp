/*
 * formatTransferLine builds one status line from a label, bytes done, an optional total, a rate
 * and a terminal width, with 0 meaning no width limit. TransferProgress redraws that line on a
 * stream, with its time taken from an injected clock. The tests advance that clock by hand to
 * check the rate over recent seconds, the single erase when stopped, and that nothing is written
 * if the progress was never started.
 */
#include "internal/output/transfer_progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vesk::output {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;

TEST(TransferProgressTest, FormatsTheLine) {
    struct Case {
        const char* name;
        std::string label;
        std::uint64_t done;
        std::optional<std::uint64_t> total;
        double rate;
        int width;
        std::string want;
    };
    // In "midway", 1.5 MiB of 2 MiB is 75%, and the remaining 0.5 MiB at 512 KiB/s takes 1 s,
    // shown as 0:01. In "hours left", 2 GiB at 100 KiB/s is 20971.52 s, which is 5:49:31.52 and
    // shows as 5:49:32. As the width shrinks, the name is shortened, then dropped, then the time
    // left goes, and finally the text is cut one column before the edge: 7 characters at width 8.
    const Case cases[] = {
        {"midway", "report.pdf", 3 * MiB / 2, 2 * MiB, 512.0 * KiB, 0,
         "report.pdf  1.5 MB / 2.0 MB  75%  512.0 KB/s  0:01 left"},
        {"hours left", "big", 0, 2 * GiB, 100.0 * KiB, 0,
         "big  0 B / 2.0 GB  0%  100.0 KB/s  5:49:32 left"},
        {"no rate yet", "a", 0, KiB, 0, 0, "a  0 B / 1.0 KB  0%  0 B/s  --:-- left"},
        {"unknown total", "a", KiB, std::nullopt, 2.0 * KiB, 0, "a  1.0 KB  2.0 KB/s"},
        {"empty file", "a", 0, 0, 0, 0, "a  0 B / 0 B  100%  0 B/s  0:00 left"},
        {"more than announced", "a", 2 * KiB, KiB, KiB, 0,
         "a  2.0 KB / 1.0 KB  100%  1.0 KB/s  0:00 left"},
        {"control characters shown, not obeyed", "a\x1b]0;x\x07", 0, std::nullopt, 0, 0,
         "a\\x1b]0;x\\x07  0 B  0 B/s"},
        {"fits: the name stays whole", "report.pdf", KiB, 2 * KiB, KiB, 80,
         "report.pdf  1.0 KB / 2.0 KB  50%  1.0 KB/s  0:01 left"},
        {"narrow: the name is shortened, the last column left free", "a-very-long-file-name.tar.gz",
         KiB, 2 * KiB, KiB, 60, "a-very-long-fil\u2026  1.0 KB / 2.0 KB  50%  1.0 KB/s  0:01 left"},
        {"narrower: the name goes, then the time left", "a-very-long-file-name.tar.gz", KiB,
         2 * KiB, KiB, 40, "1.0 KB / 2.0 KB  50%  1.0 KB/s"},
        {"tiny: cut at the edge", "x", KiB, 2 * KiB, KiB, 8, "1.0 KB "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatTransferLine(c.label, c.done, c.total, c.rate, c.width), c.want) << c.name;
}

TEST(TransferProgressTest, RedrawsWithTheRateOfRecentSecondsAndErasesOnce) {
    auto t = std::chrono::steady_clock::time_point{};
    std::ostringstream out;
    // The clock lambda reads t by reference, so moving t moves the progress's time.
    TransferProgress progress("up", out, 0, [&t] { return t; });
    progress.setTotal(4 * MiB);
    progress.draw();
    // Each draw returns to column 0 with \r and ends with ESC [K, which clears the rest of the old
    // line.
    EXPECT_EQ(out.str(), "\rup  0 B / 4.0 MB  0%  0 B/s  --:-- left\033[K");

    t += std::chrono::seconds(1);
    progress.advance(MiB);
    out.str("");
    progress.draw();
    // 1 MiB in the one second so far gives 1.0 MB/s, and 3 MiB left at that rate gives 0:03.
    EXPECT_EQ(out.str(), "\rup  1.0 MB / 4.0 MB  25%  1.0 MB/s  0:03 left\033[K");

    // A stall shows: after the window has moved past the fast second, the rate falls.
    for (int i = 0; i < 5; ++i) {
        t += std::chrono::seconds(1);
        progress.draw();
    }
    out.str("");
    t += std::chrono::seconds(1);
    progress.draw();
    EXPECT_EQ(out.str(), "\rup  1.0 MB / 4.0 MB  25%  0 B/s  --:-- left\033[K");

    out.str("");
    progress.start();
    progress.stop();
    // The second stop must write nothing more.
    progress.stop();
    EXPECT_TRUE(out.str().ends_with("\r\033[K"));
    // find gives the first occurrence. The 4-byte erase sequence found only at size() - 4 means it
    // was written exactly once.
    EXPECT_EQ(out.str().find("\r\033[K"), out.str().size() - 4) << "erased once";
}

TEST(TransferProgressTest, WritesNothingWhenNeverStarted) {
    std::ostringstream out;
    {
        // Width 80 is given, but since start is never called, advance, stop and the destructor all
        // leave the stream empty.
        TransferProgress progress("x", out, 80);
        progress.advance(10);
        progress.stop();
    }
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace vesk::output
