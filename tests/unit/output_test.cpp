/*
 * Exercises the output layer. A Printer takes a format, a colour switch, a colour profile and
 * separate out and err streams, and tests read back what it writes into string streams. Tables
 * render as padded columns, JSON or YAML, and one-line messages are styled per profile, with
 * platform text kept from reaching the terminal as control bytes. Colour profile detection is
 * driven by a pseudo-terminal or pipe and a fake environment. The spinner tests wait on a
 * recording buffer to read frames written from the spinner's own task.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/output/printer.h"
#include "internal/output/spinner.h"
#include "internal/output/style.h"

namespace vesk::output {
namespace {

// ---------------------------------------------------------------------------------------------
// Table form

std::string renderPlain(const Table& t) {
    // Colour off and profile None give plain text. renderTable returns the text instead of writing
    // it.
    std::ostringstream out, err;
    Printer p("table", false, ColorProfile::None, out, err);
    return p.renderTable(t);
}

TEST(TableRender, WidestCellWidensColumnAndLastColumnHasNoTrailingSpaces) {
    // Each column is its widest cell plus two spaces: "development" is 11 characters, so NAME is
    // 13 wide. The last column is never padded, so "running" with an empty NOTE ends the line,
    // while an empty middle cell is still padded.
    Table t{{"NAME", "STATUS", "NOTE"},
            {{"development", "ok", "x"}, {"a", "running", ""}, {"bb", "", "last"}}};
    EXPECT_EQ(renderPlain(t),
              "NAME         STATUS   NOTE\n"
              "development  ok       x\n"
              "a            running\n"
              "bb                    last\n");
}

TEST(TableRender, CellsBeyondHeadersIgnoredAndShortRowsEndEarly) {
    // The extra cell is long enough that it would widen a column if it were measured.
    Table t{{"A", "B"}, {{"1", "2", "a-very-long-extra-cell"}, {"333"}, {}}};
    EXPECT_EQ(renderPlain(t),
              "A    B\n"
              "1    2\n"
              "333\n"
              "\n");
}

TEST(TableRender, NonAsciiMeasuredByCharacters) {
    // Width counts code points, not bytes or screen cells. "日本語" counts as 3, so it gets three
    // spaces to reach the column width of 6 (4 for "NAME" or "café", plus two).
    Table t{{"NAME", "ID"}, {{"café", "1"}, {"日本語", "2"}, {"ab", "3"}}};
    EXPECT_EQ(renderPlain(t),
              "NAME  ID\n"
              "café  1\n"
              "日本語   2\n"
              "ab    3\n");
}

TEST(TableRender, NoHeadersPrintsNothing) {
    // Without headers, rows are ignored and nothing is written, yet Print still succeeds.
    Table t{{}, {{"a", "b"}}};
    EXPECT_EQ(renderPlain(t), "");

    std::ostringstream out, err;
    Printer p("table", false, ColorProfile::None, out, err);
    ASSERT_TRUE(p.Print(t).has_value());
    EXPECT_EQ(out.str(), "");
}

TEST(TableRender, HeaderCellsStyledAfterPaddingCellsNever) {
    std::ostringstream out, err;
    // The header style wraps each padded header, padding included, while the two-space gap and the
    // body rows stay unstyled.
    Printer p("table", true, ColorProfile::ANSI256, out, err);
    Table t{{"A", "BB"}, {{"xyz", "1"}}};
    // The padding sits inside the styled text; only the gap after the last header is trimmed.
    EXPECT_EQ(p.renderTable(t),
              "\x1b[1;38;5;252mA  \x1b[0m  \x1b[1;38;5;252mBB\x1b[0m\n"
              "xyz  1\n");
}

TEST(TableRender, DisplayLengthCountsCodePoints) {
    struct Case {
        std::string text;
        std::size_t want;
    };
    // Valid UTF-8 counts one per code point, wherever it lies. Each byte that does not start a
    // valid sequence counts as one: a truncated sequence after "a" gives 3, and the overlong pair
    // gives 2.
    const Case cases[] = {
        {"", 0},          {"abc", 3},       {"café", 4},
        {"日本", 2},      {"\u2713 ok", 4}, {"\xf0\x9f\x98\x80", 1},  // outside the BMP
        {"\xff", 1},                                                  // invalid byte
        {"a\xe2\x82", 3},  // truncated sequence: each byte is one
        {"\xc0\xaf", 2},   // overlong encoding is not a character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(displayLength(c.text), c.want) << c.text;
    }
}

// ---------------------------------------------------------------------------------------------
// JSON and YAML forms

TEST(OutputJSON, TableDocument) {
    Table t{{"NAME", "NOTE"}, {{"a<b>", "x&y"}, {"say \"hi\"", "café"}, {"1", ""}}};
    EXPECT_EQ(tableToJSON(t),
              "{\n"
              "  \"Headers\": [\n"
              "    \"NAME\",\n"
              "    \"NOTE\"\n"
              "  ],\n"
              "  \"Rows\": [\n"
              "    [\n"
              "      \"a\\u003cb\\u003e\",\n"
              "      \"x\\u0026y\"\n"
              "    ],\n"
              "    [\n"
              "      \"say \\\"hi\\\"\",\n"
              "      \"café\"\n"
              "    ],\n"
              "    [\n"
              "      \"1\",\n"
              "      \"\"\n"
              "    ]\n"
              "  ]\n"
              "}\n");
}

TEST(OutputJSON, EmptyListsAreArrays) {
    // An empty table still gives "[]" for both lists, never null.
    EXPECT_EQ(tableToJSON(Table{}),
              "{\n"
              "  \"Headers\": [],\n"
              "  \"Rows\": []\n"
              "}\n");
}

TEST(OutputJSON, InvalidUtf8DoesNotFail) {
    // An invalid byte becomes U+FFFD in the output rather than making the encoding fail.
    Table t{{"N"}, {{"a\xff"}}};
    EXPECT_NE(tableToJSON(t).find("\"a\xef\xbf\xbd\""), std::string::npos);
}

TEST(OutputYAML, TableDocument) {
    // Strings YAML would read as a number, a boolean, null or nothing are quoted; others, "café"
    // included, are written plain.
    Table t{{"NAME", "STATUS"}, {{"1", "true"}, {"", "dev"}, {"null", "café"}}};
    EXPECT_EQ(tableToYAML(t),
              "headers:\n"
              "  - NAME\n"
              "  - STATUS\n"
              "rows:\n"
              "  - - \"1\"\n"
              "    - \"true\"\n"
              "  - - \"\"\n"
              "    - dev\n"
              "  - - \"null\"\n"
              "    - café\n");
}

TEST(OutputYAML, EmptyLists) {
    // No rows gives the flow form "[]" on the same line as the key.
    EXPECT_EQ(tableToYAML(Table{{"A"}, {}}),
              "headers:\n"
              "  - A\n"
              "rows: []\n");
}

TEST(OutputPrint, DispatchesOnFormat) {
    // The expected table text comes from a separate printer, so each format is compared with what
    // its own renderer gives.
    Table t{{"NAME"}, {{"dev"}}};
    std::ostringstream tmpOut, tmpErr;
    const std::string table =
        Printer("table", false, ColorProfile::None, tmpOut, tmpErr).renderTable(t);
    // "xml" and "" are not recognised and fall back to the table form. Every format writes nothing
    // to err.
    const std::map<std::string, std::string> want = {
        {"json", tableToJSON(t)},
        {"yaml", tableToYAML(t)},
        {"table", table},
        {"xml", table},
        {"", table},
    };
    for (const auto& [format, expected] : want) {
        std::ostringstream out, err;
        Printer p(format, false, ColorProfile::None, out, err);
        ASSERT_TRUE(p.Print(t).has_value()) << format;
        EXPECT_EQ(out.str(), expected) << format;
        EXPECT_EQ(err.str(), "") << format;
    }
}

// A stream buffer whose every write fails, like a closed pipe.
class FailingBuf : public std::streambuf {
  protected:
    // Returning eof for every character makes each write to a stream on this buffer fail.
    int_type overflow(int_type) override { return traits_type::eof(); }
};

// Only the JSON and YAML forms report a failed write, by returning no value. After a table Print
// and an Info into the same failing stream, the stream still reads as good.
TEST(OutputPrint, WriteFailureReportedOnlyForEncodedForms) {
    Table t{{"NAME"}, {{"dev"}}};
    for (std::string format : {"json", "yaml"}) {
        FailingBuf buf;
        std::ostream out(&buf);
        std::ostringstream err;
        Printer p(format, false, ColorProfile::None, out, err);
        EXPECT_FALSE(p.Print(t).has_value()) << format;
    }

    FailingBuf buf;
    std::ostream out(&buf);
    std::ostringstream err;
    Printer p("table", false, ColorProfile::None, out, err);
    EXPECT_TRUE(p.Print(t).has_value());
    p.Info("still {}", "fine");
    EXPECT_TRUE(out.good());
}

// ---------------------------------------------------------------------------------------------
// Line operations

struct LineCase {
    // One printer call, with the plain and coloured text it must leave in each stream. Only Error
    // writes to err.
    std::string name;
    std::function<void(Printer&)> op;
    std::string plainOut, plainErr;
    std::string colorOut, colorErr;
};

std::vector<LineCase> lineCases() {
    // Title is given braces and no arguments and prints them as they are, while Muted and Success
    // format their arguments. KeyValue styles only the key, and NewLine is never styled.
    return {
        {"Success", [](Printer& p) { p.Success("created {} in {}", "dev", 3); },
         "\u2713 created dev in 3\n", "", "\x1b[38;5;82m\u2713 created dev in 3\x1b[0m\n", ""},
        {"Error", [](Printer& p) { p.Error("failed: {}", "boom"); }, "", "\u2717 failed: boom\n",
         "", "\x1b[38;5;196m\u2717 failed: boom\x1b[0m\n"},
        {"Warn", [](Printer& p) { p.Warn("careful"); }, "\u26a0 careful\n", "",
         "\x1b[38;5;214m\u26a0 careful\x1b[0m\n", ""},
        {"Info", [](Printer& p) { p.Info("Cancelled"); }, "\u2139 Cancelled\n", "",
         "\x1b[38;5;39m\u2139 Cancelled\x1b[0m\n", ""},
        {"Title", [](Printer& p) { p.Title("Workspace {x}"); }, "Workspace {x}\n", "",
         "\x1b[1;38;5;39mWorkspace {x}\x1b[0m\n", ""},
        {"Muted", [](Printer& p) { p.Muted("{}%", 50); }, "50%\n", "", "\x1b[38;5;245m50%\x1b[0m\n",
         ""},
        {"KeyValueString", [](Printer& p) { p.KeyValue("Name", std::string("dev")); },
         "Name: dev\n", "", "\x1b[38;5;39mName\x1b[0m: dev\n", ""},
        {"KeyValueBool", [](Printer& p) { p.KeyValue("Public", true); }, "Public: true\n", "",
         "\x1b[38;5;39mPublic\x1b[0m: true\n", ""},
        {"KeyValueNumber", [](Printer& p) { p.KeyValue("Port", 5432); }, "Port: 5432\n", "",
         "\x1b[38;5;39mPort\x1b[0m: 5432\n", ""},
        {"NewLine", [](Printer& p) { p.NewLine(); }, "\n", "", "\n", ""},
    };
}

TEST(OutputLines, PlainWhenColourIsOff) {
    // Either switch alone turns styling off: the flag, or a profile without colours.
    const std::pair<bool, ColorProfile> plainSettings[] = {{false, ColorProfile::ANSI256},
                                                           {true, ColorProfile::None}};
    for (const auto& [useColor, profile] : plainSettings) {
        for (const auto& c : lineCases()) {
            std::ostringstream out, err;
            Printer p("json", useColor, profile, out, err);
            c.op(p);
            EXPECT_EQ(out.str(), c.plainOut) << c.name;
            EXPECT_EQ(err.str(), c.plainErr) << c.name;
        }
    }
}

TEST(OutputLines, StyledWhenColourIsOn) {
    for (const auto& c : lineCases()) {
        std::ostringstream out, err;
        Printer p("table", true, ColorProfile::ANSI256, out, err);
        c.op(p);
        EXPECT_EQ(out.str(), c.colorOut) << c.name;
        EXPECT_EQ(err.str(), c.colorErr) << c.name;
    }
}

// Names and messages from the platform reach the terminal with their control characters shown,
// whatever the colour setting; the printer's own styling still works, and JSON stays exact.
TEST(OutputLines, PlatformTextCannotDriveTheTerminal) {
    // The shown form is the same text with each control byte written as \x and two hex digits.
    const std::string evil = "\x1b]0;owned\x07ws\x1b[31m";
    const std::string shown = "\\x1b]0;owned\\x07ws\\x1b[31m";
    for (bool useColor : {false, true}) {
        SCOPED_TRACE(useColor);
        std::ostringstream out, err;
        Printer p("table", useColor, ColorProfile::ANSI256, out, err);
        (void)p.Print(Table{{"NAME", "STATUS"}, {{evil, "running"}}});
        p.KeyValue("Name", evil);
        p.Info("Workspace {} deleted", evil);
        p.Error("failed: {}", evil);
        const std::string text = out.str() + err.str();
        EXPECT_NE(text.find(shown), std::string::npos) << text;
        EXPECT_EQ(text.find(evil), std::string::npos) << text;
        // The only escapes left are the printer's own, and only with colour on.
        EXPECT_EQ(text.find('\x07'), std::string::npos);
        // An escape byte remains only when colour is on, and then it can only come from the
        // printer's own styling.
        EXPECT_EQ(text.find('\x1b') != std::string::npos, useColor) << text;
    }
    std::ostringstream out, err;
    Printer p("table", false, ColorProfile::None, out, err);
    // Escapes are four characters wide in the table, so columns stay aligned.
    EXPECT_EQ(p.renderTable(Table{{"A", "B"}, {{"\x1b", "x"}}}), "A     B\n\\x1b  x\n");
    EXPECT_NE(tableToJSON(Table{{"N"}, {{evil}}}).find("\\u001b]0;owned\\u0007"),
              std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Colour decision and rendering

// A terminal for isatty to recognise; null when the system has no pseudo-terminals.
struct Pty {
    int master = -1, slave = -1;
    // The slave stays -1 if any step fails, and the decision test then skips. grantpt and unlockpt
    // must succeed before the slave side can be opened.
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        const char* name = ptsname(master);
        if (name != nullptr) slave = open(name, O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
};

Getenv envOf(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(ColorProfileDetect, DecisionTable) {
    Pty pty;
    if (pty.slave < 0) GTEST_SKIP() << "no pseudo-terminal available";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);

    struct Case {
        bool terminal;
        std::map<std::string, std::string> env;
        ColorProfile want;
    };
    using P = ColorProfile;
    // Rules the rows pin down. A non-empty NO_COLOR always gives None, even with force. Otherwise
    // a CLICOLOR_FORCE that is set, non-empty and not "0" gives ANSI16, even on a pipe, with
    // TERM=dumb, under CI or with CLICOLOR=0. Without force, a pipe, TERM=dumb, CLICOLOR=0 or a
    // non-empty CI gives None. On a terminal, COLORTERM truecolor or 24bit gives TrueColor, a
    // 256color TERM gives ANSI256, and any other TERM, or none, gives ANSI16.
    const Case cases[] = {
        {true, {{"TERM", "xterm"}}, P::ANSI16},
        {true, {}, P::ANSI16},
        {true, {{"TERM", "xterm-256color"}}, P::ANSI256},
        {true, {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}, P::TrueColor},
        {true, {{"TERM", "xterm"}, {"COLORTERM", "24bit"}}, P::TrueColor},
        {true, {{"TERM", "dumb"}}, P::None},
        {true, {{"TERM", "dumb"}, {"CLICOLOR_FORCE", "1"}}, P::ANSI16},
        {true, {{"NO_COLOR", "1"}, {"TERM", "xterm-256color"}}, P::None},
        {true, {{"NO_COLOR", ""}, {"TERM", "xterm-256color"}}, P::ANSI256},
        {true, {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, P::None},
        {true, {{"CLICOLOR", "0"}, {"TERM", "xterm-256color"}}, P::None},
        {true, {{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "0"}}, P::None},
        {true, {{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", ""}}, P::None},
        {true, {{"CLICOLOR", "1"}, {"TERM", "xterm-256color"}}, P::ANSI256},
        {true, {{"CI", "true"}, {"TERM", "xterm-256color"}}, P::None},
        {true, {{"CI", ""}, {"TERM", "xterm-256color"}}, P::ANSI256},
        {true, {{"CI", "true"}, {"CLICOLOR_FORCE", "1"}}, P::ANSI16},
        {false, {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}, P::None},
        {false, {{"CLICOLOR_FORCE", "1"}}, P::ANSI16},
        {false, {{"CLICOLOR_FORCE", "yes"}, {"CLICOLOR", "0"}}, P::ANSI16},
        {false, {{"CLICOLOR_FORCE", "0"}}, P::None},
        {false, {{"CLICOLOR_FORCE", ""}}, P::None},
    };
    for (const auto& c : cases) {
        std::string desc = c.terminal ? "terminal" : "pipe";
        for (const auto& [k, v] : c.env)
            desc += " " + k + "=" + v;
        // A terminal case passes the pseudo-terminal's slave descriptor and a pipe case the pipe's
        // write end, so isatty decides between them.
        EXPECT_EQ(detectColorProfile(c.terminal ? pty.slave : pipeFds[1], envOf(c.env)), c.want)
            << desc;
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(ColorRender, SequencesPerProfile) {
    struct Case {
        Style style;
        ColorProfile profile;
        std::string want;
    };
    using P = ColorProfile;
    // Profile None returns the text unchanged, and TrueColor uses the same sequence as ANSI256. A
    // style with no colour gives bold only, or nothing at all. Under ANSI16, a 256-colour index
    // becomes a basic colour code; the last four rows pin that for indexes 4, 12, 16 and 231.
    const Case cases[] = {
        {kTitleStyle, P::None, "x"},
        {kTitleStyle, P::ANSI256, "\x1b[1;38;5;39mx\x1b[0m"},
        {kTitleStyle, P::TrueColor, "\x1b[1;38;5;39mx\x1b[0m"},
        {Style{true, -1}, P::ANSI256, "\x1b[1mx\x1b[0m"},
        {Style{}, P::ANSI256, "x"},
        // On basic terminals each style keeps a recognisable hue.
        {kTitleStyle, P::ANSI16, "\x1b[1;36mx\x1b[0m"},
        {kHeaderStyle, P::ANSI16, "\x1b[1;37mx\x1b[0m"},
        {kSuccessStyle, P::ANSI16, "\x1b[92mx\x1b[0m"},
        {kErrorStyle, P::ANSI16, "\x1b[91mx\x1b[0m"},
        {kWarnStyle, P::ANSI16, "\x1b[33mx\x1b[0m"},
        {kMutedStyle, P::ANSI16, "\x1b[90mx\x1b[0m"},
        {Style{false, 4}, P::ANSI16, "\x1b[34mx\x1b[0m"},
        {Style{false, 12}, P::ANSI16, "\x1b[94mx\x1b[0m"},
        {Style{false, 16}, P::ANSI16, "\x1b[30mx\x1b[0m"},
        {Style{false, 231}, P::ANSI16, "\x1b[97mx\x1b[0m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render(c.style, "x", c.profile), c.want)
            << "colour " << c.style.color << " profile " << static_cast<int>(c.profile);
    }
}

TEST(ColorRender, EachLineStyledOnItsOwn) {
    // Each line gets its own start and reset, with the newline left outside both.
    EXPECT_EQ(render(kInfoStyle, "a\nb", ColorProfile::ANSI256),
              "\x1b[38;5;39ma\x1b[0m\n\x1b[38;5;39mb\x1b[0m");
}

// ---------------------------------------------------------------------------------------------
// Spinner

const std::string kErase = "\r\x1b[K";

TEST(Spinner, StopRightAfterStartShowsTheMessageAndErases) {
    // Repeated fifty times, so a race between Start and Stop shows up in at least one run.
    for (int i = 0; i < 50; ++i) {
        std::ostringstream out;
        auto s = NewSimpleSpinner("Loading", out);
        s->Start();
        s->Stop();
        const std::string got = out.str();
        // The message shows even when the call ends before the task has run.
        ASSERT_TRUE(got.starts_with("\r\u280b Loading")) << i;
        ASSERT_TRUE(got.ends_with(kErase)) << i;
        // The erase appears exactly once and is the last thing written.
        ASSERT_EQ(got.find(kErase), got.size() - kErase.size()) << "written after the erase";
        // A second Stop, and the destructor, add nothing.
        s->Stop();
        s.reset();
        ASSERT_EQ(out.str(), got);
    }
}

// Collects what the spinner task writes and lets the test wait for it without racing.
class RecordingBuf : public std::streambuf {
  public:
    // Read under the lock because the spinner's task writes at the same time.
    std::string text() {
        std::lock_guard<std::mutex> lock(mu_);
        return text_;
    }
    // Waits until `n` frames (carriage returns) have been written.
    bool waitForFrames(std::size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        // Counts every '\r' written, the erase's included. It gives up after ten seconds and
        // returns false, so a stalled spinner fails the assertion instead of hanging the test.
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
            return static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\r')) >= n;
        });
    }

  protected:
    // Appends under the lock and notifies after releasing it, so a woken waiter can take the lock
    // at once.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            text_.append(s, static_cast<std::size_t>(n));
        }
        cv_.notify_all();
        return n;
    }
    // Single characters go through xsputn as well. An eof passed in is answered with a non-eof
    // value, which the stream reads as success.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string text_;
};

// Reading twelve frames proves both their order and the wrap back to the first of the ten.
TEST(Spinner, CyclesFramesInOrder) {
    RecordingBuf buf;
    std::ostream out(&buf);
    SimpleSpinner s("Working", out);
    s.Start();
    // Twelve frames: the cycle wraps around once.
    ASSERT_TRUE(buf.waitForFrames(12));
    s.Stop();

    std::string got = buf.text();
    ASSERT_TRUE(got.ends_with(kErase));
    // Removing the trailing erase keeps its '\r' from adding a piece that is not a frame.
    got.resize(got.size() - kErase.size());
    const std::vector<std::string> frames = {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c",
                                             "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};
    ASSERT_EQ(got.front(), '\r');
    std::vector<std::string> pieces;
    // Starting after the leading '\r' keeps the first piece from being empty.
    std::stringstream ss(got.substr(1));
    std::string piece;
    while (std::getline(ss, piece, '\r'))
        pieces.push_back(piece);
    ASSERT_GE(pieces.size(), 12u);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Piece i must be frame i mod 10 followed by the message; for example, piece 10 is the
        // first frame again.
        EXPECT_EQ(pieces[i], frames[i % frames.size()] + " Working") << i;
    }
}

TEST(Spinner, DestructorStopsRunningSpinner) {
    RecordingBuf buf;
    std::ostream out(&buf);
    {
        SimpleSpinner s("Deleting", out);
        s.Start();
        // Waiting for the first frame makes sure the spinner is running when the scope ends.
        ASSERT_TRUE(buf.waitForFrames(1));
    }
    const std::string got = buf.text();
    EXPECT_TRUE(got.starts_with("\r\u280b Deleting"));
    EXPECT_EQ(got.find(kErase), got.size() - kErase.size());
}

// Stop without Start, and then the destructor, write nothing at all, not even the erase.
TEST(Spinner, NeverStartedWritesNothing) {
    std::ostringstream out;
    {
        SimpleSpinner s("Idle", out);
        s.Stop();
    }
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace vesk::output
