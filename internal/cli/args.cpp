/*
 * Builds ArgsRule closures that check the positional words left after flag parsing. Each rule
 * returns an empty success or a formatted failure, and matchAll chains several so that the first
 * failure is the one reported.
 */
#include "internal/cli/args.h"

#include <algorithm>

namespace vesk::cli {

ArgsRule noArgs() {
    return [](const Command& cmd, const Args& args) -> Result<void> {
        // The first extra word is reported as an unknown command of this command's path, so "app
        // status extra" reads like a mistyped sub-command rather than a count error.
        if (!args.empty())
            return failf("unknown command {:?} for {:?}", args[0], cmd.commandPath());
        return {};
    };
}

ArgsRule exactArgs(int n) {
    return [n](const Command&, const Args& args) -> Result<void> {
        // Sizes are compared as int, so a negative n never matches and every call fails.
        if (static_cast<int>(args.size()) != n)
            return failf("accepts {} arg(s), received {}", n, args.size());
        return {};
    };
}

ArgsRule rangeArgs(int min, int max) {
    return [min, max](const Command&, const Args& args) -> Result<void> {
        int got = static_cast<int>(args.size());
        // With min greater than max, every count falls outside the range, e.g. rangeArgs(3, 1)
        // rejects 0, 1, 2 and 3 alike.
        if (got < min || got > max)
            return failf("accepts between {} and {} arg(s), received {}", min, max, got);
        return {};
    };
}

ArgsRule minimumNArgs(int n) {
    return [n](const Command&, const Args& args) -> Result<void> {
        if (static_cast<int>(args.size()) < n)
            return failf("requires at least {} arg(s), only received {}", n, args.size());
        return {};
    };
}

ArgsRule maximumNArgs(int n) {
    return [n](const Command&, const Args& args) -> Result<void> {
        if (static_cast<int>(args.size()) > n)
            return failf("accepts at most {} arg(s), received {}", n, args.size());
        return {};
    };
}

ArgsRule onlyValidArgs() {
    return [](const Command& cmd, const Args& args) -> Result<void> {
        // No arguments always passes; with an empty validArgs list, any argument at all fails.
        for (const auto& a : args) {
            if (std::find(cmd.validArgs.begin(), cmd.validArgs.end(), a) == cmd.validArgs.end())
                return failf("invalid argument {:?} for {:?}{}", a, cmd.commandPath(),
                             cmd.suggestionText(args[0]));
        }
        return {};
    };
}

ArgsRule matchAll(std::vector<ArgsRule> rules) {
    return [rules = std::move(rules)](const Command& cmd, const Args& args) -> Result<void> {
        for (const auto& r : rules)
            if (auto res = r(cmd, args); !res) return res;
        return {};
    };
}

}  // namespace vesk::cli
