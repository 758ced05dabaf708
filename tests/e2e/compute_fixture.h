// A signed-in user with an active project, and helpers for the workspace, container and exec
// tests: resources made straight through the platform, the requests a command sent, decoded.
#pragma once

#include <string>
#include <vector>

#include "container/v1/service.pb.h"
#include "platform_fixture.h"
#include "workspace/v1/service.pb.h"

namespace vesk::test {

// Options that feed `input` to standard input.
RunOptions answering(const std::string& input);

class ComputeFixture : public PlatformFixture {
  protected:
    void SetUp() override;

    // Made through the platform, not through vesk; without `limits` the resource has none.
    workspace::v1::Workspace makeWorkspace(const std::string& name, bool limits = true);
    container::v1::Container makeContainer(
        const std::string& name, bool limits = true,
        container::v1::Language language = container::v1::LANGUAGE_BASH);

    // The requests of `procedure` the platform received, decoded.
    template <typename Message>
    std::vector<Message> sent(const std::string& procedure) const {
        std::vector<Message> out;
        for (const auto& c : calls(procedure)) {
            Message m;
            EXPECT_TRUE(m.ParseFromString(c.message)) << procedure;
            out.push_back(std::move(m));
        }
        return out;
    }
    // The single request of `procedure`; fails the test when there was not exactly one.
    template <typename Message>
    Message sentOnce(const std::string& procedure) const {
        auto all = sent<Message>(procedure);
        EXPECT_EQ(all.size(), 1u) << procedure;
        return all.empty() ? Message{} : all.back();
    }

    project::v1::Project project;
    std::string userID;
};

}  // namespace vesk::test
