// network.v1.NetworkService: virtual networks as records, placed in the namespace of the project
// they were created in and addressed by namespace and name.
//
// Choices the platform leaves open:
// - Names are DNS labels, unique within a namespace. A request without a namespace finds the
//   caller's network of that name when there is exactly one; with several it asks for the
//   namespace (failed_precondition).
// - A subnet is checked as CIDR (IPv4 up to /30, IPv6 up to /126, host bits clear); gateway and
//   range addresses must lie inside it, the range in order. Without a gateway the first host
//   address is the gateway. A bridge network created without a subnet gets a free 10.100.N.0/24;
//   macvlan and ipvlan networks without one take their addresses from the LAN (no IPAM).
// - macvlan and ipvlan are for administrators and need a master interface; bridges take none.
// - Another user's network answers like a missing one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "emulator/platform.h"
#include "emulator/store.h"
#include "network/v1/service.connect.h"

namespace vesk::emulator {

class NetworkService : public network::v1::NetworkServiceHandler {
  public:
    // Brings the network tables up to date (after users and projects).
    static Result<std::unique_ptr<NetworkService>> open(Store& store, const Settings& settings);

    // How many networks a project holds (its counts in project listings).
    Result<int> countInProject(std::string_view projectID);

    using Ctx = connect::CallContext;

    Result<network::v1::CreateNetworkResponse> CreateNetwork(
        Ctx& ctx, const network::v1::CreateNetworkRequest& request) override;
    Result<network::v1::GetNetworkResponse> GetNetwork(
        Ctx& ctx, const network::v1::GetNetworkRequest& request) override;
    // The caller's networks, oldest first, in one namespace when `namespace` is set.
    Result<network::v1::ListNetworksResponse> ListNetworks(
        Ctx& ctx, const network::v1::ListNetworksRequest& request) override;
    // Only the description changes, and only when the request carries one (empty clears it).
    Result<network::v1::UpdateNetworkResponse> UpdateNetwork(
        Ctx& ctx, const network::v1::UpdateNetworkRequest& request) override;
    Result<network::v1::DeleteNetworkResponse> DeleteNetwork(
        Ctx& ctx, const network::v1::DeleteNetworkRequest& request) override;

  private:
    NetworkService(Store& store, const Settings& settings) : store_(store), settings_(settings) {}

    struct Key {
        std::string namespace_;
        std::string name;
    };
    Result<Key> find(const Ctx& ctx, const std::string& name, const std::string& namespace_);
    Result<void> fill(const Key& key, network::v1::Network& out);
    Result<std::string> freeSubnet();

    Store& store_;
    const Settings& settings_;
};

}  // namespace vesk::emulator
