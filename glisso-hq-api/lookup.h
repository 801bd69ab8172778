#pragma once
// Name lookups that a request waits for only until its own deadline.
//
// The operating system's resolver blocks for as long as the DNS servers let it (a silent server
// holds getaddrinfo for ten seconds and more), and nothing can cancel it. So each lookup runs on a
// detached thread of its own and the request waits for its result only until the request's
// deadline; a lookup that comes in late is dropped. A lookup of a name that is still running is
// joined instead of started again, so a stalled resolver costs one thread per name, not one per
// request.
//
// Threads: `resolve` may be called from several threads at once. The lookup threads keep the
// table and the resolver alive for as long as they run; they may outlive every client.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "glisso-hq-api/resolver.h"

namespace glisso_hq_api {

using Addresses = common::Result<std::vector<SocketAddress>>;

class LookupTable : public std::enable_shared_from_this<LookupTable> {
public:
    // `resolver`: all address families; empty is the operating system's.
    [[nodiscard]] static std::shared_ptr<LookupTable> create(SystemResolver resolver);

    // The resolver's answer for host:port, or nothing when `deadline` passed first. Failing to
    // start the lookup thread is an error value.
    [[nodiscard]] std::optional<Addresses> resolve(const std::string& host, std::uint16_t port,
                                                   std::chrono::steady_clock::time_point deadline);

private:
    struct Lookup;
    explicit LookupTable(SystemResolver resolver) : resolver_(std::move(resolver)) {}

    const SystemResolver resolver_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Lookup>> running_;  // by "host:port"
};

}  // namespace glisso_hq_api
