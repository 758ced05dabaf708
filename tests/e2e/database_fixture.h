// What the database command tests share: a signed-in user with an active project, and ways to
// read what vesk printed and sent.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "platform_fixture.h"

namespace vesk::test {

class DatabaseFixture : public PlatformFixture {
  protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        if (HasFatalFailure()) return;
        project = createProject("web").id();
        setActiveProject(project);
        emu->clearJournal();
    }

    // The last request of `procedure`, decoded as `Message`.
    template <typename Message>
    Message lastRequest(const std::string& procedure) const {
        auto all = calls(procedure);
        Message m;
        if (all.empty()) {
            ADD_FAILURE() << "no call of " << procedure;
            return m;
        }
        EXPECT_TRUE(m.ParseFromString(all.back().message)) << procedure;
        return m;
    }

    // Makes the next call of `procedure` fail with unavailable "down", without reaching the
    // service: what was sent still shows in the journal.
    void failNext(const std::string& procedure) const {
        emu->addFault({{"procedure", procedure}, {"code", "unavailable"}, {"message", "down"}});
    }

    // Runs vesk with `args` while the call of `procedure` fails; checks that the failure is
    // reported in `words` and returns the request that went out.
    template <typename Request>
    Request sentBeforeFailure(const std::string& procedure, const std::vector<std::string>& args,
                              const std::string& words) {
        failNext(procedure);
        auto r = vesk(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lastErrorLine(r), "Error: " + words + ": unavailable: down");
        return lastRequest<Request>(procedure);
    }

    // Each answer to the question of `args` cancels: the whole output is `out`, status 0, and
    // nothing of `procedure` is called.
    void expectCancelled(const std::vector<std::string>& args,
                         const std::vector<std::string>& answers, const std::string& out,
                         const std::string& procedure) {
        for (const auto& answer : answers) {
            SCOPED_TRACE("answer " + ::testing::PrintToString(answer));
            RunOptions o;
            o.stdinData = answer;
            auto r = vesk(args, o);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, out);
        }
        EXPECT_TRUE(calls(procedure).empty());
    }

    std::string project;
};

// Standard output after the spinner has erased its line (all of it when there was none).
inline std::string afterSpinner(const std::string& out) {
    auto erased = out.rfind("\x1b[K");
    return erased == std::string::npos ? out : out.substr(erased + 3);
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The rest of the first line of `text` that starts with `prefix` ("" when none).
inline std::string lineAfter(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    return "";
}

}  // namespace vesk::test
