// Cost of encoding and decoding large records through the kernel back end,
// and of the listings of a large interface, against the fake kernel. Run by
// hand: build/tests/peerctl/peerctl_kernel_bench
#include "kernel_records.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include "subcommands.h"
}

using fake::Bytes;

namespace {

// Builds a change with count distinct peers, each with a preshared key, an endpoint, a keepalive
// and one /32 address, so the size of the messages grows evenly with count.
records::Device manyPeers(int64_t count)
{
    auto dev = records::newDevice("awg0");
    dev->flags |= DEVICE_REPLACE_PEERS | DEVICE_HAS_PRIVATE_KEY | DEVICE_HAS_LISTEN_PORT;
    dev->listen_port = 51820;
    for (int64_t i = 0; i < count; ++i) {
        Bytes k = records::key(static_cast<uint8_t>(i));
        // The seed above repeats after 256 peers, so peers 44 and 300 would share a key. Writing
        // four bytes of the index over the key's tail keeps the keys distinct.
        memcpy(k.data() + 28, &i, 4);
        tunnel_peer *peer = records::addPeer(dev.get(), k);
        memcpy(peer->preshared_key, records::key(9).data(), 32);
        // The port wraps round within 16 bits, at i = 64536 for the first time. That does no harm
        // here, as endpoints need not be unique.
        records::setEndpoint(peer, records::ipv4Endpoint("198.51.100.1", static_cast<uint16_t>(1000 + i)));
        peer->persistent_keepalive = u16_range_make(25, 25);
        peer->flags |= PEER_REPLACE_ALLOWEDIPS | PEER_HAS_PRESHARED_KEY | PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL;
        // The index is spread over the last three octets: 70000 becomes 10.1.17.112. This stays
        // unique up to 2^24 peers.
        std::string address = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                              std::to_string(i % 256);
        records::addAllowedIp(peer, address.c_str(), 32);
    }
    return dev;
}

// Puts all entries on a single peer, so the back end has to continue that peer over many messages.
// Even entries are IPv4 and odd ones IPv6, which mixes two entry sizes at the message limits.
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

// Called after each pass. The counters are assigned and not added up, so the report shows the
// values of the last pass. A message above the size limit turns the run into an error, since its
// timing would mean nothing.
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

// The record is built once and encoded again in each pass. The fake kernel is constructed with the
// clock stopped, and is new each time so that it holds the messages of this pass alone.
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

// Prepares the dump by encoding the same record once through a separate fake kernel, which is gone
// before the one used for reading is constructed. The timed part is then the decoding.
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
        // Counting and freeing happen with the clock stopped. The loop accepts a null record, so a
        // failed read ends up as zero counts.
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

// A dump as the kernel sends it, sixteen peers a message: each peer
// with a preshared key, an endpoint, two or three allowed IPs, a handshake
// and counters.
std::vector<Bytes> listingDump(int64_t count, uint16_t family)
{
    enum { PEERS = 8, PUBLIC_KEY = 1, PRESHARED_KEY = 2, ENDPOINT = 4, KEEPALIVE = 5, HANDSHAKE = 6, RX = 7, TX = 8,
           ALLOWEDIPS = 9, IP_FAMILY = 1, IP_ADDRESS = 2, IP_CIDR = 3 };
    std::vector<Bytes> messages;
    // The last message takes what is left: 1000 peers give 62 messages of sixteen and one of
    // eight.
    for (int64_t first = 0; first < count; first += 16) {
        // The sequence number 0 is a placeholder: replayAsDump writes that of the actual request
        // into each message.
        fake::Message m(family, NLM_F_MULTI, 0);
        // The peer list is opened here and stays open while the loop adds peers. The end() at the
        // push_back closes it, so each begin inside the loop needs its own end.
        m.genl(0, 3).strz(2, "awg0").u16(6, 51820).begin(PEERS);
        for (int64_t i = first; i < std::min(count, first + 16); ++i) {
            Bytes k = records::key(static_cast<uint8_t>(i));
            memcpy(k.data() + 28, &i, 4);
            const uint8_t v4[4] = { 10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i) };
            uint8_t v6[16] = { 0xfd };
            memcpy(v6 + 12, &i, 4);
            // A handshake time is two 64-bit numbers, seconds and nanoseconds, 16 bytes in all.
            const int64_t handshake[2] = { 1700000000 + i % 5000, i };
            m.begin(0).attr(PUBLIC_KEY, k).attr(PRESHARED_KEY, records::key(9))
                .attr(ENDPOINT, records::ipv4Endpoint("198.51.100.1", static_cast<uint16_t>(1024 + i % 60000)))
                .u16(KEEPALIVE, 25).attr(HANDSHAKE, handshake, sizeof(handshake)).u64(RX, static_cast<uint64_t>(i) * 1000)
                .u64(TX, static_cast<uint64_t>(i) * 3000).begin(ALLOWEDIPS);
            m.begin(0).u16(IP_FAMILY, AF_INET).attr(IP_ADDRESS, v4, 4).u8(IP_CIDR, 32).end();
            m.begin(1).u16(IP_FAMILY, AF_INET6).attr(IP_ADDRESS, v6, 16).u8(IP_CIDR, 128).end();
            // Every second peer gets a third entry, so the average is two and a half per peer.
            if (i % 2)
                m.begin(2).u16(IP_FAMILY, AF_INET).attr(IP_ADDRESS, v4, 4).u8(IP_CIDR, 24).end();
            // Closes the list of allowed IPs first and then the peer.
            m.end().end();
        }
        messages.push_back(m.end().bytes());
    }
    return messages;
}

// One listing command with its output thrown away.
void listing(benchmark::State &state, std::vector<const char *> argv)
{
    fake::Kernel kernel;
    kernel.getDevice = records::replayAsDump(listingDump(state.range(0), kernel.familyId));
    setenv("WG_COLOR_MODE", "never", 1);
    // Text already buffered has to leave before the descriptor is swapped, or it would end up in
    // /dev/null.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO), null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    for (auto _ : state) {
        // The first argument picks the command: "showconf" has its own entry point, and the others
        // go to show_main.
        int status = std::string(argv[0]) == "showconf" ? showconf_main(static_cast<int>(argv.size()), argv.data())
                                                        : show_main(static_cast<int>(argv.size()), argv.data());
        // Flushing inside the loop counts the writing as part of the command, and it leaves
        // nothing in the buffer that could appear once the real output is back.
        fflush(stdout);
        if (status != 0)
            state.SkipWithError("the listing failed");
    }
    // Restores the saved descriptor before returning, so that the benchmark report is printed
    // where it belongs.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    state.SetComplexityN(state.range(0));
}

} // namespace

// Each listing runs for 1000, 10000 and 100000 peers. The braces become the argument vector, with
// the command name in first place.
BENCHMARK_CAPTURE(listing, show, { "show", "awg0" })->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(listing, dump, { "show", "awg0", "dump" })->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(listing, showconf, { "showconf", "awg0" })->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(listing, transfer, { "show", "awg0", "transfer" })->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);
// Runs for 100 up to 100000 elements in steps of ten and fits a growth curve to the times, using
// the N that encode and decode report. Work that grows faster than the input shows up there.
BENCHMARK_CAPTURE(encode, peers, manyPeers)->RangeMultiplier(10)->Range(100, 100000)->Complexity();
BENCHMARK_CAPTURE(encode, allowedips, manyAllowedIps)->RangeMultiplier(10)->Range(100, 100000)->Complexity();
BENCHMARK_CAPTURE(decode, peers, manyPeers)->RangeMultiplier(10)->Range(100, 100000)->Complexity();
BENCHMARK_CAPTURE(decode, allowedips, manyAllowedIps)->RangeMultiplier(10)->Range(100, 100000)->Complexity();

BENCHMARK_MAIN();
