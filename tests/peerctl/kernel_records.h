// Record builders and a decoder of sent messages for the kernel back end
// tests and benchmark.
#pragma once

#include "fake_kernel.h"

extern "C" {
#include "ipc.h"
#include "type.h"
}

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace records {

using fake::Bytes;

// The record comes from calloc and has lists attached, so it must go through free_tunnel_device
// and not through delete.
struct DeviceDeleter {
    void operator()(tunnel_device *dev) const { free_tunnel_device(dev); }
};
using Device = std::unique_ptr<tunnel_device, DeviceDeleter>;

// At most size - 1 characters are copied into zeroed memory, so even a cut name is terminated.
inline Device newDevice(const char *name)
{
    Device dev(static_cast<tunnel_device *>(calloc(1, sizeof(tunnel_device))));
    strncpy(dev->name, name, sizeof(dev->name) - 1);
    return dev;
}

// Byte i is seed + 7 * i modulo 256: key(1) starts 1, 8, 15. The first byte is the seed itself,
// which tests use to recognise a key, and two different seeds differ in every byte.
inline Bytes key(uint8_t seed)
{
    Bytes out(32);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// publicKey must have at least 32 bytes. The device's list takes the peer over; the returned
// pointer is for filling in more fields.
inline tunnel_peer *addPeer(tunnel_device *dev, const Bytes &publicKey)
{
    auto *peer = static_cast<tunnel_peer *>(calloc(1, sizeof(tunnel_peer)));
    memcpy(peer->public_key, publicKey.data(), 32);
    peer->flags |= PEER_HAS_PUBLIC_KEY;
    tunnel_device_append_peer(dev, peer);
    return peer;
}

// A colon in the text selects IPv6. The parse result is not checked, so callers must pass valid
// addresses. An IPv4 address takes the first four bytes of ip6.
inline tunnel_allowedip *addAllowedIp(tunnel_peer *peer, const char *address, uint8_t cidr)
{
    auto *allowedip = static_cast<tunnel_allowedip *>(calloc(1, sizeof(tunnel_allowedip)));
    allowedip->family = strchr(address, ':') ? AF_INET6 : AF_INET;
    inet_pton(allowedip->family, address, &allowedip->ip6);
    allowedip->cidr = cidr;
    tunnel_peer_append_allowedip(peer, allowedip);
    return allowedip;
}

// Gives the whole 16-byte socket address with port and address in network order, the form in which
// an endpoint is also sent.
inline Bytes ipv4Endpoint(const char *address, uint16_t port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, address, &sin.sin_addr);
    return fake::bytesOf(sin);
}

inline Bytes ipv6Endpoint(const char *address, uint16_t port)
{
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &sin6.sin6_addr);
    return fake::bytesOf(sin6);
}

// Copies the bytes as they are. The family inside them is all that marks the endpoint as present,
// so no flag has to be set.
inline void setEndpoint(tunnel_peer *peer, const Bytes &sockaddr) { memcpy(&peer->endpoint, sockaddr.data(), sockaddr.size()); }

// A decoded attribute, walked without libmnl so the tests check the encoder
// against an independent reading.
struct Attr {
    uint16_t type;
    Bytes payload;

    std::vector<Attr> children() const;
    // Reads in host byte order. A shorter payload fills the low bytes on a little-endian machine
    // and a longer one is cut; neither raises an error.
    uint32_t u32() const
    {
        uint32_t v = 0;
        memcpy(&v, payload.data(), std::min(payload.size(), sizeof(v)));
        return v;
    }
};

// Reads attributes one after another and throws on a bad length, so a malformed message fails the
// test instead of giving a partial result.
inline std::vector<Attr> walk(const uint8_t *p, size_t len)
{
    std::vector<Attr> out;
    size_t offset = 0;
    while (offset + 4 <= len) {
        uint16_t attrLen, type;
        memcpy(&attrLen, p + offset, 2);
        memcpy(&type, p + offset + 2, 2);
        if (attrLen < 4 || offset + attrLen > len)
            throw std::runtime_error("malformed attribute");
        out.push_back({ static_cast<uint16_t>(type & NLA_TYPE_MASK), Bytes(p + offset + 4, p + offset + attrLen) });
        // The next attribute starts at a multiple of four: a length of 5 moves on by 8. The last
        // one must be padded too, or the offset passes len and the check below throws.
        offset += (attrLen + 3u) & ~3u;
    }
    if (offset != len)
        throw std::runtime_error("trailing bytes after attributes");
    return out;
}

inline std::vector<Attr> Attr::children() const { return walk(payload.data(), payload.size()); }

inline std::vector<Attr> messageAttrs(const Bytes &message)
{
    // Skips the 16-byte netlink header and the 4-byte generic header, after which the attributes
    // start.
    size_t offset = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(genlmsghdr));
    auto *nlh = reinterpret_cast<const nlmsghdr *>(message.data());
    if (nlh->nlmsg_len != message.size())
        throw std::runtime_error("length field differs from the message");
    return walk(message.data() + offset, message.size() - offset);
}

// The messages of a change carry the attributes a dump carries: replayed
// as a dump, the reader must give the change back.
inline std::vector<Bytes> changeMessages(tunnel_device *dev, uint32_t familyVersion)
{
    fake::Kernel kernel;
    kernel.familyVersion = familyVersion;
    if (kernel_set_device(dev) != 0)
        throw std::runtime_error("the change was refused");
    return kernel.sentOfType(kernel.familyId);
}

inline fake::Kernel::Answer replayAsDump(std::vector<Bytes> messages)
{
    // The messages are held by the closure and copied for each request, so the same dump can be
    // answered again and again. Each copy gets the request's sequence number, which the reader
    // checks, and a done message closes the answer.
    return [messages = std::move(messages)](const nlmsghdr *request) {
        std::vector<Bytes> out = messages;
        for (Bytes &m : out) {
            auto *nlh = reinterpret_cast<nlmsghdr *>(m.data());
            nlh->nlmsg_flags = NLM_F_MULTI;
            nlh->nlmsg_seq = request->nlmsg_seq;
        }
        out.push_back(fake::done(request->nlmsg_seq));
        return out;
    };
}

// Gives the first match or null. The pointer points into attrs, so that vector must stay alive
// while the result is used.
inline const Attr *find(const std::vector<Attr> &attrs, uint16_t type)
{
    for (const Attr &a : attrs)
        if (a.type == type)
            return &a;
    return nullptr;
}

} // namespace records
