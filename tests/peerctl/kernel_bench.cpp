// Cost of encoding and decoding large records through the kernel back end,
// against the fake kernel. Run by hand: build/tests/peerctl/peerctl_kernel_bench
#include "kernel_records.h"

#include <benchmark/benchmark.h>

using fake::Bytes;

namespace {

records::Device manyPeers(int64_t count)
{
    auto dev = records::newDevice("awg0");
    dev->flags |= DEVICE_REPLACE_PEERS | DEVICE_HAS_PRIVATE_KEY | DEVICE_HAS_LISTEN_PORT;
    dev->listen_port = 51820;
    for (int64_t i = 0; i < count; ++i) {
        Bytes k = records::key(static_cast<uint8_t>(i));
        memcpy(k.data() + 28, &i, 4);
        tunnel_peer *peer = records::addPeer(dev.get(), k);
        memcpy(peer->preshared_key, records::key(9).data(), 32);
        records::setEndpoint(peer, records::ipv4Endpoint("198.51.100.1", static_cast<uint16_t>(1000 + i)));
        peer->persistent_keepalive = u16_range_make(25, 25);
        peer->flags |= PEER_REPLACE_ALLOWEDIPS | PEER_HAS_PRESHARED_KEY | PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL;
        std::string address = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                              std::to_string(i % 256);
        records::addAllowedIp(peer, address.c_str(), 32);
    }
    return dev;
}

records::Device manyAllowedIps(int64_t count)
{
    auto dev = records::newDevice("awg0");
    tunnel_peer *peer = records::addPeer(dev.get(), records::key(1));
    peer->flags |= PEER_REPLACE_ALLOWEDIPS;
    for (int64_t i = 0; i < count; ++i) {
        std::string address = (i % 2 ? "fd00::" : "10.") +
                              (i % 2 ? std::to_string(i) : std::to_string(i / 65536 % 256) + "." +
                                                               std::to_string(i / 256 % 256) + "." +
                                                               std::to_string(i % 256));
        records::addAllowedIp(peer, address.c_str(), i % 2 ? 128 : 32);
    }
    return dev;
}

using Builder = records::Device (*)(int64_t);

void reportMessages(benchmark::State &state, const fake::Kernel &kernel)
{
    auto sets = kernel.sentOfType(kernel.familyId);
    size_t bytes = 0, largest = 0;
    for (const Bytes &m : sets) {
        bytes += m.size();
        largest = std::max(largest, m.size());
    }
    state.counters["messages"] = static_cast<double>(sets.size());
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["largest"] = static_cast<double>(largest);
    state.counters["limit"] = static_cast<double>(netlink_message_size());
    if (largest > netlink_message_size())
        state.SkipWithError("a message exceeds the message size");
}

void encode(benchmark::State &state, Builder build)
{
    auto dev = build(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        fake::Kernel kernel;
        state.ResumeTiming();
        if (kernel_set_device(dev.get()) != 0)
            state.SkipWithError("set failed");
        state.PauseTiming();
        reportMessages(state, kernel);
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}

void decode(benchmark::State &state, Builder build)
{
    auto dev = build(state.range(0));
    std::vector<Bytes> dump = records::changeMessages(dev.get(), 3);
    fake::Kernel kernel;
    kernel.getDevice = records::replayAsDump(dump);
    for (auto _ : state) {
        tunnel_device *read = nullptr;
        if (kernel_get_device(&read, "awg0") != 0)
            state.SkipWithError("get failed");
        state.PauseTiming();
        size_t peers = 0, ips = 0;
        for (tunnel_peer *p = read ? read->first_peer : nullptr; p; p = p->next_peer, ++peers)
            for (tunnel_allowedip *ip = p->first_allowedip; ip; ip = ip->next_allowedip)
                ++ips;
        state.counters["peers"] = static_cast<double>(peers);
        state.counters["allowedips"] = static_cast<double>(ips);
        state.counters["messages"] = static_cast<double>(dump.size());
        free_tunnel_device(read);
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}

} // namespace

BENCHMARK_CAPTURE(encode, peers, manyPeers)->RangeMultiplier(10)->Range(100, 100000)->Complexity();
BENCHMARK_CAPTURE(encode, allowedips, manyAllowedIps)->RangeMultiplier(10)->Range(100, 100000)->Complexity();
BENCHMARK_CAPTURE(decode, peers, manyPeers)->RangeMultiplier(10)->Range(100, 100000)->Complexity();
BENCHMARK_CAPTURE(decode, allowedips, manyAllowedIps)->RangeMultiplier(10)->Range(100, 100000)->Complexity();

BENCHMARK_MAIN();
