// The network command group: the type words, and the commands' actions apart from their
// wiring. Networks are addressed by name and namespace, never resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/cmd/app.h"
#include "internal/util/error.h"
#include "network/v1/network.pb.h"

namespace vesk::cmd {

// "macvlan" and "ipvlan" in any letter case; every other word is a bridge, without a word.
network::v1::NetworkType parseNetworkType(std::string_view word);
// "bridge", "macvlan", "ipvlan", "unspecified"; a number the contract does not name as digits.
std::string formatNetworkType(int type);

struct NetworkCreateOptions {
    std::string name;
    std::string type = "bridge";
    std::string subnet;
    std::string rangeStart;
    std::string rangeEnd;
    std::string gateway;
    std::string master;
    std::optional<bool> isolated;  // sent only when given on the command line
    std::string description;
};

struct NetworkRefOptions {
    std::string name;
    std::string namespace_;
};

struct NetworkDeleteOptions {
    std::string name;
    std::string namespace_;
    bool yes = false;
};

struct NetworkUpdateOptions {
    std::string name;
    std::string namespace_;
    std::optional<std::string> description;  // sent only when given, even empty
};

Result<void> runNetworkCreate(App& app, const NetworkCreateOptions& o);
Result<void> runNetworkList(App& app, const std::string& namespace_);
Result<void> runNetworkGet(App& app, const NetworkRefOptions& o);
Result<void> runNetworkDelete(App& app, const NetworkDeleteOptions& o);
Result<void> runNetworkUpdate(App& app, const NetworkUpdateOptions& o);

}  // namespace vesk::cmd
