/*
 * Checks the kernel back end by running it against a fake kernel that records what is sent and
 * answers as a test tells it. The setting tests fill a record, send it with kernel_set_device and
 * compare the recorded messages with hand-built ones, or put the split peers together again. The
 * reading tests install an answer in getDevice or getLinks first and then check the record or the
 * list that comes back; the round trip joins both by replaying a change as a dump. The netlink
 * message size is shared by the whole process, so tests that change it set it back to 0. The last
 * parts use the machine's own kernel, the ipc front ends and the syncconf command.
 */
#include "kernel_records.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <set>

extern "C" {
#include "encoding.h"
#include "subcommands.h"
}

using fake::Bytes;
using fake::Message;
using records::Attr;
using records::key;

namespace {

// Each message of a change is a request that asks for an acknowledgement, which is why the reply
// tests can stop a change at any of its messages.
constexpr uint16_t kSetFlags = NLM_F_REQUEST | NLM_F_ACK;

// These helpers give the bytes in host order, as netlink attributes carry them: on a little-endian
// machine u32Bytes(5) is 5, 0, 0, 0.
Bytes u32Bytes(uint32_t v) { return fake::bytesOf(v); }
Bytes u64Bytes(uint64_t v) { return fake::bytesOf(v); }
// Takes the terminator along, because texts are sent with it: "12" becomes three bytes.
Bytes textBytes(const std::string &s) { return Bytes(s.c_str(), s.c_str() + s.size() + 1); }

// Every socket the back end opened is closed again, whatever the outcome.
void expectSocketsClosed(const fake::Kernel &kernel) { EXPECT_EQ(kernel.opens, kernel.closes); }

// ---- Setting: exact bytes per family version ----

records::Device fullChange()
{
    // One record for all family versions, with real ranges next to single values so that each
    // version's encoding shows. Its expected bytes are written by hand in expectedFullChange, so a
    // value changed here has to change there too.
    auto dev = records::newDevice("awg0");
    tunnel_device *d = dev.get();
    memcpy(d->private_key, key(1).data(), 32);
    d->listen_port = 51820;
    d->fwmark = 0x42;
    d->jc = 4, d->jmin = 40, d->jmax = 70, d->s1 = 15, d->s2 = 25, d->s3 = 33, d->s4 = 44;
    // 5-9 and 1000-2000 are real ranges; 100 and 7 are single values. Version 2 writes the first
    // kind with a dash and the second without.
    d->h1 = u32_range_make(5, 9);
    d->h2 = u32_range_make(100, 100);
    d->h3 = u32_range_make(7, 7);
    d->h4 = u32_range_make(1000, 2000);
    d->i1 = strdup("<b 0xf6ab>");
    d->i2 = strdup("<r 10>");
    d->i3 = strdup("<t>");
    memcpy(d->header_protection_key, key(9).data(), 32);
    d->content_padding_addition = u16_range_make(3, 3);
    d->rekey_after_time = u16_range_make(120, 180);
    d->rekey_timeout = u16_range_make(5, 5);
    d->reject_after_time = u16_range_make(180, 180);
    d->keepalive_timeout = u16_range_make(10, 10);
    d->max_handshake_attempts = u16_range_make(20, 30);
    d->random_trailers = true;
    d->disable_cookies = false;
    // The bits for I4 and I5 are left out and their texts stay null, so attributes 24 and 25 must
    // not appear.
    d->flags = DEVICE_REPLACE_PEERS | DEVICE_HAS_PRIVATE_KEY | DEVICE_HAS_LISTEN_PORT | DEVICE_HAS_FWMARK |
               DEVICE_HAS_JC | DEVICE_HAS_JMIN | DEVICE_HAS_JMAX | DEVICE_HAS_S1 | DEVICE_HAS_S2 | DEVICE_HAS_S3 |
               DEVICE_HAS_S4 | DEVICE_HAS_H1 | DEVICE_HAS_H2 | DEVICE_HAS_H3 | DEVICE_HAS_H4 | DEVICE_HAS_I1 |
               DEVICE_HAS_I2 | DEVICE_HAS_I3 | DEVICE_HAS_HEADER_PROTECTION_KEY |
               DEVICE_HAS_CONTENT_PADDING_ADDITION | DEVICE_HAS_REKEY_AFTER_TIME | DEVICE_HAS_REKEY_TIMEOUT |
               DEVICE_HAS_REJECT_AFTER_TIME | DEVICE_HAS_KEEPALIVE_TIMEOUT | DEVICE_HAS_MAX_HANDSHAKE_ATTEMPTS |
               DEVICE_HAS_RANDOM_TRAILERS | DEVICE_HAS_DISABLE_COOKIES;

    // The first peer uses all the values a peer can send. The advanced security bit says that the
    // value is given, and the field says that it is on; the two are sent as different attributes.
    tunnel_peer *a = records::addPeer(d, key(50));
    memcpy(a->preshared_key, key(60).data(), 32);
    records::setEndpoint(a, records::ipv4Endpoint("192.0.2.1", 51820));
    a->persistent_keepalive = u16_range_make(10, 20);
    a->advanced_security = true;
    a->flags |= PEER_HAS_PRESHARED_KEY | PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL | PEER_REPLACE_ALLOWEDIPS |
                PEER_HAS_ADVANCED_SECURITY;
    records::addAllowedIp(a, "10.0.0.0", 8);
    records::addAllowedIp(a, "fd00::", 64);

    // The removed peer has the security bit with the field still false. It therefore sends the
    // flags 1 | 8 and no attribute 11.
    tunnel_peer *b = records::addPeer(d, key(70));
    b->flags |= PEER_REMOVE_ME | PEER_HAS_ADVANCED_SECURITY;

    // The third peer needs no flags at all, so the expected bytes have no flags attribute for it,
    // not one that is zero.
    tunnel_peer *c = records::addPeer(d, key(80));
    records::setEndpoint(c, records::ipv6Endpoint("2001:db8::1", 443));
    c->persistent_keepalive = u16_range_make(25, 25);
    c->flags |= PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL;
    return dev;
}

// The form follows the version. For 5-9, version 3 and above send one 64-bit number with 9 in the
// high half and 5 in the low half, version 2 sends the text "5-9", and versions 0 and 1 send just
// the minimum 5.
void putHeader(Message &m, uint8_t version, uint16_t type, uint32_t min, uint32_t max, const std::string &text)
{
    if (version >= 3)
        m.u64(type, static_cast<uint64_t>(max) << 32 | min);
    else if (version == 2)
        m.strz(type, text);
    else
        m.u32(type, min);
}

// From version 3 on, 10-20 is one 32-bit number, 20 << 16 | 10. Older versions get the 16-bit
// minimum 10, so the maximum is lost.
void putKeepalive(Message &m, uint8_t version, uint16_t min, uint16_t max)
{
    if (version >= 3)
        m.u32(5, static_cast<uint32_t>(max) << 16 | min);
    else
        m.u16(5, min);
}

// Written out by hand from attribute numbers, without the encoder's own helpers, so a mistake in
// the encoder cannot hide in the expectation. The comparison is byte for byte, which makes the
// order of the calls part of it.
Bytes expectedFullChange(const fake::Kernel &kernel, uint32_t seq, uint8_t version)
{
    in_addr v4;
    in6_addr v6;
    inet_pton(AF_INET, "10.0.0.0", &v4);
    inet_pton(AF_INET6, "fd00::", &v6);
    Message m(kernel.familyId, kSetFlags, seq);
    // The version stands in the generic header as well, so the versions differ there even where
    // the attributes are the same.
    m.genl(1, version).strz(2, "awg0").attr(3, key(1)).u16(6, 51820);
    // The order is that of the encoder and not of the numbers: 19 and 20 follow 13 directly,
    // before the attributes 14 to 17.
    m.u16(9, 4).u16(10, 40).u16(11, 70).u16(12, 15).u16(13, 25).u16(19, 33).u16(20, 44);
    putHeader(m, version, 14, 5, 9, "5-9");
    putHeader(m, version, 15, 100, 100, "100");
    putHeader(m, version, 16, 7, 7, "7");
    putHeader(m, version, 17, 1000, 2000, "1000-2000");
    m.strz(21, "<b 0xf6ab>").strz(22, "<r 10>").strz(23, "<t>");
    m.attr(26, key(9));
    // These ranges are packed as max << 16 | min in every version; unlike the two helpers above,
    // nothing here depends on the version.
    m.u32(27, 3 << 16 | 3).u32(28, 180 << 16 | 120).u32(29, 5 << 16 | 5).u32(30, 180 << 16 | 180);
    m.u32(31, 10 << 16 | 10).u32(32, 30 << 16 | 20);
    // The 32-bit mark and the device flags come last before the peers. The flags value 1 asks for
    // all existing peers to be replaced.
    m.u8(33, 1).u8(34, 0).u32(7, 0x42).u32(5, 1);
    m.begin(8);
    m.begin(0).attr(1, key(50)).attr(2, key(60)).attr(4, records::ipv4Endpoint("192.0.2.1", 51820));
    putKeepalive(m, version, 10, 20);
    // The flags are 2 for replacing the allowed IPs and 8 for the security value being given. The
    // empty attribute 11 says that it is on.
    m.flag(11).u32(3, 2 | 8);
    m.begin(9);
    // Each entry has three attributes, family, address and prefix length, and the address is 4 or
    // 16 bytes long by family.
    m.begin(0).u16(1, AF_INET).attr(2, &v4, 4).u8(3, 8).end();
    m.begin(0).u16(1, AF_INET6).attr(2, &v6, 16).u8(3, 64).end();
    m.end().end();
    // A removed peer carries its key and its flags here, as the record gives it nothing else.
    m.begin(0).attr(1, key(70)).u32(3, 1 | 8).end();
    m.begin(0).attr(1, key(80)).attr(4, records::ipv6Endpoint("2001:db8::1", 443));
    putKeepalive(m, version, 25, 25);
    m.end();
    m.end();
    return m;
}

// The parameter is the family version that the fake kernel reports.
class SetBytes : public ::testing::TestWithParam<uint8_t> {};

// The change fits one message, so a single comparison covers the device values, all three peers
// and the way they are nested.
TEST_P(SetBytes, FullChangeIsEncodedForTheFamilyVersion)
{
    fake::Kernel kernel;
    kernel.familyVersion = GetParam();
    auto dev = fullChange();
    ASSERT_EQ(kernel_set_device(dev.get()), 0) << strerror(errno);
    EXPECT_EQ(errno, 0);
    auto sets = kernel.sentOfType(kernel.familyId);
    ASSERT_EQ(sets.size(), 1u);
    // The back end picks the sequence number, so it is read from the message and put into the
    // expected one. All other bytes are fixed.
    uint32_t seq = reinterpret_cast<const nlmsghdr *>(sets[0].data())->nlmsg_seq;
    EXPECT_EQ(sets[0], expectedFullChange(kernel, seq, GetParam()));
    expectSocketsClosed(kernel);
}

// Versions 0 and 4 lie outside the three known forms: 0 must be treated like 1, and 4 like 3.
INSTANTIATE_TEST_SUITE_P(Versions, SetBytes, ::testing::Values(0, 1, 2, 3, 4));

// One attribute in focus: the encodings that follow the family version.
struct VersionedCase {
    // The name becomes part of the test's name, so it must be unique and made of letters and
    // digits.
    const char *name;
    uint8_t version;
    bool header; // h1 when true, else the first peer's keepalive
    uint16_t min, max;
    // The exact payload bytes expected after the attribute's header.
    Bytes payload;
};

class VersionedEncoding : public ::testing::TestWithParam<VersionedCase> {};

// Sends a record with a single value in it and looks only at that attribute, so a failure names
// one encoding and not the whole message.
TEST_P(VersionedEncoding, PayloadFollowsVersion)
{
    const VersionedCase &c = GetParam();
    fake::Kernel kernel;
    kernel.familyVersion = c.version;
    auto dev = records::newDevice("awg0");
    if (c.header) {
        dev->h1 = u32_range_make(c.min, c.max);
        dev->flags |= DEVICE_HAS_H1;
    } else {
        tunnel_peer *peer = records::addPeer(dev.get(), key(3));
        peer->persistent_keepalive = u16_range_make(c.min, c.max);
        peer->flags |= PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL;
    }
    ASSERT_EQ(kernel_set_device(dev.get()), 0);
    auto attrs = records::messageAttrs(kernel.sentOfType(kernel.familyId).at(0));
    const Attr *attr = nullptr;
    // Declared outside the branch because attr will point into it. If it lived inside the else
    // block, the pointer would dangle at the check below.
    std::vector<Attr> peerValues;
    if (c.header) {
        attr = records::find(attrs, 14);
    } else {
        // Goes down through the peer list (8) to its first element and that element's values. The
        // at() calls throw if the list is empty.
        peerValues = records::find(attrs, 8)->children().at(0).children();
        attr = records::find(peerValues, 5);
    }
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->payload, c.payload);
}

// The same range is run through several versions to show what is lost: 10-20 becomes 10 before
// version 3, and 5-9 becomes 5 before version 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionedEncoding,
    ::testing::Values(VersionedCase{ "h1v0", 0, true, 5, 9, u32Bytes(5) },
                      VersionedCase{ "h1v1", 1, true, 5, 9, u32Bytes(5) },
                      VersionedCase{ "h1v2", 2, true, 5, 9, textBytes("5-9") },
                      VersionedCase{ "h1v2single", 2, true, 12, 12, textBytes("12") },
                      VersionedCase{ "h1v3", 3, true, 5, 9, u64Bytes(9ull << 32 | 5) },
                      VersionedCase{ "keepalive25v2", 2, false, 25, 25, Bytes{ 25, 0 } },
                      VersionedCase{ "keepalive10to20v2", 2, false, 10, 20, Bytes{ 10, 0 } },
                      VersionedCase{ "keepalive10to20v0", 0, false, 10, 20, Bytes{ 10, 0 } },
                      VersionedCase{ "keepalive10to20v3", 3, false, 10, 20, u32Bytes(20 << 16 | 10) }),
    [](const auto &info) { return std::string(info.param.name); });

// An empty change is still sent, as one message with the name and nothing else; there is no empty
// peer list in it.
TEST(SetDevice, NoPeersAndNoValuesSendsTheNameAlone)
{
    fake::Kernel kernel;
    auto dev = records::newDevice("awg9");
    ASSERT_EQ(kernel_set_device(dev.get()), 0);
    auto sets = kernel.sentOfType(kernel.familyId);
    ASSERT_EQ(sets.size(), 1u);
    uint32_t seq = reinterpret_cast<const nlmsghdr *>(sets[0].data())->nlmsg_seq;
    EXPECT_EQ(sets[0], Message(kernel.familyId, kSetFlags, seq).genl(1, 3).strz(2, "awg9").bytes());
}

// ---- Splitting a large change ----

struct SplitPeer {
    // One peer as put together from all messages. Key and values come from the element that began
    // it; later elements of the same peer are kept apart, because they may carry less.
    Bytes key;
    std::vector<Attr> firstValues; // attributes of the element that began it
    std::vector<std::vector<Attr>> continuations;
    // The entries of the first element and of all continuations in the order sent, so they can be
    // compared with the input list from start to end.
    std::vector<Attr> allowedIps;
};

// Reassembles the peers of the sent messages; a continued peer must open
// its message's peer list and repeat the key of the peer before it.
std::vector<SplitPeer> reassemble(const std::vector<Bytes> &messages)
{
    // Peers are matched by key with the one just before, so two neighbouring peers of the input
    // must have different keys or they would be taken for one.
    std::vector<SplitPeer> peers;
    for (const Bytes &message : messages) {
        auto attrs = records::messageAttrs(message);
        // A message may carry device values alone; it has no peer list and adds nothing.
        const Attr *list = records::find(attrs, 8);
        if (!list)
            continue;
        bool firstInMessage = true;
        for (const Attr &element : list->children()) {
            auto values = element.children();
            EXPECT_FALSE(values.empty());
            // Without the key in first place, an element could not be assigned to its peer before
            // the rest of it is read.
            EXPECT_EQ(values.at(0).type, 1) << "the key comes first";
            const Bytes &peerKey = values.at(0).payload;
            bool continued = !peers.empty() && peers.back().key == peerKey;
            // Read as an implication: if the element continues a peer, it must be the first in its
            // message. A continuation further back would mean a peer was split without need.
            EXPECT_TRUE(!continued || firstInMessage) << "only a message's first peer continues";
            if (!continued)
                peers.push_back({ peerKey, values, {}, {} });
            else
                peers.back().continuations.push_back(values);
            // Runs for beginning and continuing elements alike, and peers.back() is the right peer
            // in both cases because a new one was pushed just above.
            if (const Attr *ips = records::find(values, 9))
                for (const Attr &ip : ips->children())
                    peers.back().allowedIps.push_back(ip);
            firstInMessage = false;
        }
    }
    return peers;
}

// A continuation repeats what identifies the peer and drops what was already set. Its flags leave
// out 2 above all: replacing the allowed IPs again would throw away those sent in the messages
// before. A peer that began with 2 | 8 continues with 8.
void expectContinuationsCarryOnlyWhatIsAllowed(const SplitPeer &peer, bool remove, bool advanced, bool on)
{
    for (const auto &values : peer.continuations) {
        std::set<uint16_t> types;
        for (const Attr &a : values)
            types.insert(a.type);
        EXPECT_FALSE(types.count(2)) << "no preshared key when continued";
        EXPECT_FALSE(types.count(4)) << "no endpoint when continued";
        EXPECT_FALSE(types.count(5)) << "no keepalive when continued";
        uint32_t expected = (remove ? 1 : 0) | (advanced ? 8 : 0);
        const Attr *flags = records::find(values, 3);
        EXPECT_EQ(flags ? flags->u32() : 0, expected);
        // The attribute for "on" is repeated with the flag 8; without it, the continuation would
        // say that advanced security is given but off.
        EXPECT_EQ(types.count(11) == 1, advanced && on);
    }
}

// Gives one peer more entries than a message can hold, and checks the limits of each message, the
// values of the first one and the order of all entries.
TEST(SetDevice, ManyAllowedIpsOfOnePeerAreSplit)
{
    fake::Kernel kernel;
    auto dev = records::newDevice("awg0");
    tunnel_peer *peer = records::addPeer(dev.get(), key(4));
    memcpy(peer->preshared_key, key(5).data(), 32);
    records::setEndpoint(peer, records::ipv4Endpoint("198.51.100.7", 1000));
    peer->persistent_keepalive = u16_range_make(25, 25);
    peer->flags |= PEER_REPLACE_ALLOWEDIPS | PEER_HAS_PRESHARED_KEY | PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL;
    for (int i = 0; i < 2000; ++i) {
        std::string address = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0";
        records::addAllowedIp(peer, address.c_str(), 24);
    }
    ASSERT_EQ(kernel_set_device(dev.get()), 0);

    auto sets = kernel.sentOfType(kernel.familyId);
    // Makes sure that the change was split at all; otherwise the checks below would pass without
    // testing anything.
    ASSERT_GT(sets.size(), 1u);
    for (const Bytes &message : sets)
        EXPECT_LE(message.size(), netlink_message_size());
    auto peers = reassemble(sets);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].key, key(4));
    // There is one peer, so each message after the first must contain exactly one continuation of
    // it.
    EXPECT_EQ(peers[0].continuations.size(), sets.size() - 1);
    EXPECT_EQ(records::find(peers[0].firstValues, 3)->u32(), 2u) << "first message replaces the allowed IPs";
    EXPECT_NE(records::find(peers[0].firstValues, 2), nullptr);
    EXPECT_NE(records::find(peers[0].firstValues, 4), nullptr);
    EXPECT_NE(records::find(peers[0].firstValues, 5), nullptr);
    expectContinuationsCarryOnlyWhatIsAllowed(peers[0], false, false, false);
    ASSERT_EQ(peers[0].allowedIps.size(), 2000u);
    // Each address is computed again from its index, so the check covers the order across message
    // borders as well as the content.
    for (size_t i = 0; i < 2000; ++i) {
        auto fields = peers[0].allowedIps[i].children();
        uint8_t expected[4] = { 10, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256), 0 };
        ASSERT_EQ(records::find(fields, 2)->payload, Bytes(expected, expected + 4)) << i;
    }
    expectSocketsClosed(kernel);
    EXPECT_EQ(kernel.opens, 1) << "one connection carries every message";
}

// ---- Property: random records, message size as a parameter ----

struct GeneratedPeer {
    Bytes key;
    uint32_t flags;
};

// The characters run from 0x21 to 0x7e, that is printable ones without the space, and the length
// is at least 1. No newline or terminator can get into the text.
std::string randomText(std::mt19937 &rng, size_t maxLen)
{
    std::uniform_int_distribution<size_t> len(1, maxLen);
    std::uniform_int_distribution<int> ch(0x21, 0x7e);
    std::string out(len(rng), ' ');
    for (char &c : out)
        c = static_cast<char>(ch(rng));
    return out;
}

// The record follows from the generator's state alone, so a failing seed and round can be run
// again. Values are filled in whether or not their bit is set, which shows that the bits decide
// what is sent.
records::Device randomDevice(std::mt19937 &rng, size_t maxAllowedIps)
{
    auto dev = records::newDevice("prop0");
    tunnel_device *d = dev.get();
    std::bernoulli_distribution coin(0.5);
    auto r16 = [&] { return static_cast<uint16_t>(rng()); };
    // The public key bit is taken out because a change has no attribute for it; see
    // expectedDeviceTypes, which has no pair for that bit either.
    d->flags = rng() & 0x3fffffffu & ~static_cast<uint32_t>(DEVICE_HAS_PUBLIC_KEY);
    memcpy(d->private_key, key(static_cast<uint8_t>(rng())).data(), 32);
    memcpy(d->header_protection_key, key(static_cast<uint8_t>(rng())).data(), 32);
    d->listen_port = r16();
    d->fwmark = static_cast<uint32_t>(rng());
    d->jc = r16(), d->jmin = r16(), d->jmax = r16(), d->s1 = r16(), d->s2 = r16(), d->s3 = r16(), d->s4 = r16();
    // Ordered, so the minimum is not above the maximum. About half of them are single values,
    // which version 2 writes without a dash.
    for (u32_range *h : { &d->h1, &d->h2, &d->h3, &d->h4 }) {
        uint32_t a = static_cast<uint32_t>(rng()), b = static_cast<uint32_t>(rng());
        *h = u32_range_make(std::min(a, b), coin(rng) ? std::max(a, b) : std::min(a, b));
    }
    // At most 16 characters each: the device values all have to share the first message, and that
    // message may be as small as 512 bytes.
    for (char **text : { &d->i1, &d->i2, &d->i3, &d->i4, &d->i5 })
        *text = strdup(randomText(rng, 16).c_str());
    // These are raw 32-bit values, so the low half may be above the high half. The writer sends
    // them as they are, and the round trip expects them back unchanged.
    for (u16_range *r : { &d->content_padding_addition, &d->rekey_after_time, &d->rekey_timeout,
                          &d->reject_after_time, &d->keepalive_timeout, &d->max_handshake_attempts })
        *r = static_cast<uint32_t>(rng());
    d->random_trailers = coin(rng);
    d->disable_cookies = coin(rng);

    // Between 0 and 12 peers, so a change without peers is covered too.
    size_t peers = rng() % 13;
    for (size_t p = 0; p < peers; ++p) {
        Bytes peerKey = key(static_cast<uint8_t>(p * 13 + 1));
        peerKey[31] = static_cast<uint8_t>(p); // distinct keys
        tunnel_peer *peer = records::addPeer(d, peerKey);
        // Draws the optional bits on their own and keeps the public key bit that addPeer has set.
        peer->flags |= rng() & (PEER_REMOVE_ME | PEER_REPLACE_ALLOWEDIPS | PEER_HAS_PRESHARED_KEY |
                                PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL | PEER_HAS_ADVANCED_SECURITY);
        memcpy(peer->preshared_key, key(static_cast<uint8_t>(rng())).data(), 32);
        peer->persistent_keepalive = static_cast<uint32_t>(rng());
        peer->advanced_security = coin(rng);
        // A remainder of 0 leaves the endpoint out, so about a third of the peers have none.
        switch (rng() % 3) {
        case 1:
            records::setEndpoint(peer, records::ipv4Endpoint("203.0.113.9", r16()));
            break;
        case 2:
            records::setEndpoint(peer, records::ipv6Endpoint("2001:db8::9", r16()));
            break;
        }
        // About a quarter of the peers may get up to maxAllowedIps entries, which forces splits.
        // The others get at most five, so that several peers also share one message.
        size_t ips = rng() % 4 == 0 ? rng() % (maxAllowedIps + 1) : rng() % 6;
        for (size_t i = 0; i < ips; ++i) {
            auto *ip = static_cast<tunnel_allowedip *>(calloc(1, sizeof(tunnel_allowedip)));
            ip->family = coin(rng) ? AF_INET : AF_INET6;
            for (auto &byte : ip->ip6.s6_addr)
                byte = static_cast<uint8_t>(rng());
            // Only the first four bytes are an IPv4 address; the rest is cleared as it would be in
            // a record that was read.
            if (ip->family == AF_INET)
                memset(ip->ip6.s6_addr + 4, 0, 12);
            // Covers the whole valid span, 0 to 32 or 0 to 128, with both ends included.
            ip->cidr = static_cast<uint8_t>(rng() % (ip->family == AF_INET ? 33 : 129));
            tunnel_peer_append_allowedip(peer, ip);
        }
    }
    return dev;
}

// Translates presence bits into the attribute numbers that must appear. It is compared as a set,
// so it checks which values are sent but not their order, which the byte tests cover.
std::set<uint16_t> expectedDeviceTypes(const tunnel_device *d)
{
    const std::pair<uint32_t, uint16_t> bits[] = {
        { DEVICE_HAS_PRIVATE_KEY, 3 }, { DEVICE_HAS_LISTEN_PORT, 6 },    { DEVICE_HAS_FWMARK, 7 },
        { DEVICE_REPLACE_PEERS, 5 },   { DEVICE_HAS_JC, 9 },             { DEVICE_HAS_JMIN, 10 },
        { DEVICE_HAS_JMAX, 11 },       { DEVICE_HAS_S1, 12 },            { DEVICE_HAS_S2, 13 },
        { DEVICE_HAS_H1, 14 },         { DEVICE_HAS_H2, 15 },            { DEVICE_HAS_H3, 16 },
        { DEVICE_HAS_H4, 17 },         { DEVICE_HAS_S3, 19 },            { DEVICE_HAS_S4, 20 },
        { DEVICE_HAS_I1, 21 },         { DEVICE_HAS_I2, 22 },            { DEVICE_HAS_I3, 23 },
        { DEVICE_HAS_I4, 24 },         { DEVICE_HAS_I5, 25 },            { DEVICE_HAS_HEADER_PROTECTION_KEY, 26 },
        { DEVICE_HAS_CONTENT_PADDING_ADDITION, 27 }, { DEVICE_HAS_REKEY_AFTER_TIME, 28 },
        { DEVICE_HAS_REKEY_TIMEOUT, 29 }, { DEVICE_HAS_REJECT_AFTER_TIME, 30 },
        { DEVICE_HAS_KEEPALIVE_TIMEOUT, 31 }, { DEVICE_HAS_MAX_HANDSHAKE_ATTEMPTS, 32 },
        { DEVICE_HAS_RANDOM_TRAILERS, 33 }, { DEVICE_HAS_DISABLE_COOKIES, 34 },
    };
    std::set<uint16_t> types;
    // A new device value needs a pair in this table, or the property test will report its
    // attribute as unexpected.
    for (auto [bit, type] : bits)
        if (d->flags & bit)
            types.insert(type);
    return types;
}

// Compares one input peer with what was put together from the messages. The values are looked for
// in the first element, since continuations must not carry them.
void expectPeerMatches(const tunnel_peer *in, const SplitPeer &out, uint8_t version)
{
    const auto &v = out.firstValues;
    EXPECT_EQ(out.key, Bytes(in->public_key, in->public_key + 32));
    const Attr *psk = records::find(v, 2);
    EXPECT_EQ(psk != nullptr, (in->flags & PEER_HAS_PRESHARED_KEY) != 0);
    if (psk) {
        EXPECT_EQ(psk->payload, Bytes(in->preshared_key, in->preshared_key + 32));
    }
    const Attr *endpoint = records::find(v, 4);
    // An endpoint has no bit. Its family gives the length, 16 bytes for IPv4 and 28 for IPv6, and
    // a family of 0 means that no attribute is expected.
    size_t endpointLen = in->endpoint.addr.sa_family == AF_INET    ? sizeof(sockaddr_in)
                         : in->endpoint.addr.sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                                    : 0;
    EXPECT_EQ(endpoint ? endpoint->payload.size() : 0, endpointLen);
    if (endpoint) {
        EXPECT_EQ(0, memcmp(endpoint->payload.data(), &in->endpoint, endpointLen));
    }
    const Attr *keepalive = records::find(v, 5);
    EXPECT_EQ(keepalive != nullptr, (in->flags & PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL) != 0);
    if (keepalive) {
        // From version 3 on the whole packed range is sent. Before that it is the low half alone,
        // low byte first: 10-20 gives the bytes 10, 0.
        if (version >= 3)
            EXPECT_EQ(keepalive->payload, u32Bytes(in->persistent_keepalive));
        else
            EXPECT_EQ(keepalive->payload, (Bytes{ static_cast<uint8_t>(in->persistent_keepalive),
                                                  static_cast<uint8_t>(in->persistent_keepalive >> 8) }));
    }
    bool remove = in->flags & PEER_REMOVE_ME, advanced = in->flags & PEER_HAS_ADVANCED_SECURITY;
    // Puts the expected flags together from the three bits: 1 removes the peer, 2 replaces its
    // allowed IPs, 8 says advanced security is given. A missing attribute counts as 0.
    uint32_t flags = (remove ? 1 : 0) | ((in->flags & PEER_REPLACE_ALLOWEDIPS) ? 2 : 0) | (advanced ? 8 : 0);
    const Attr *flagAttr = records::find(v, 3);
    EXPECT_EQ(flagAttr ? flagAttr->u32() : 0, flags);
    // Attribute 11 needs both: the bit that says the value is given and the value being true.
    EXPECT_EQ(records::find(v, 11) != nullptr, advanced && in->advanced_security);
    expectContinuationsCarryOnlyWhatIsAllowed(out, remove, advanced, in->advanced_security);

    size_t i = 0;
    // Walks the input list next to the collected entries. The check inside the loop guards against
    // too few, and the one after it against too many.
    for (const tunnel_allowedip *ip = in->first_allowedip; ip; ip = ip->next_allowedip, ++i) {
        ASSERT_LT(i, out.allowedIps.size());
        auto fields = out.allowedIps[i].children();
        ASSERT_EQ(fields.size(), 3u);
        EXPECT_EQ(fields[0].type, 1);
        // The family is a 16-bit number with the low byte first; both families are below 256, so
        // the second byte is 0.
        EXPECT_EQ(fields[0].payload, (Bytes{ static_cast<uint8_t>(ip->family), 0 }));
        size_t len = ip->family == AF_INET ? 4 : 16;
        EXPECT_EQ(fields[1].payload, Bytes(ip->ip6.s6_addr, ip->ip6.s6_addr + len));
        EXPECT_EQ(fields[2].payload, Bytes{ ip->cidr });
    }
    EXPECT_EQ(i, out.allowedIps.size());
}

// A case is the start value of the generator, the message limit, the family version and the
// largest number of allowed IPs a peer may get.
struct PropertyCase {
    uint32_t seed;
    size_t messageSize;
    uint8_t version;
    size_t maxAllowedIps;
};

class SetProperty : public ::testing::TestWithParam<PropertyCase> {
protected:
    // TearDown also runs after a failed assertion, so the small message size cannot leak into
    // later tests; 0 brings back the default.
    void TearDown() override { netlink_set_message_size(0); }
};

// States what must hold for any record: no message is too large, device values are sent once, and
// the pieces put together give the input.
TEST_P(SetProperty, MessagesFitAndReassembleToTheInput)
{
    const PropertyCase &c = GetParam();
    netlink_set_message_size(c.messageSize);
    // Created once for all 25 rounds, so each round goes on with the sequence and gets a different
    // record.
    std::mt19937 rng(c.seed);
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fake::Kernel kernel;
        kernel.familyVersion = c.version;
        auto dev = randomDevice(rng, c.maxAllowedIps);
        ASSERT_EQ(kernel_set_device(dev.get()), 0) << strerror(errno);
        auto sets = kernel.sentOfType(kernel.familyId);
        ASSERT_FALSE(sets.empty());

        for (size_t m = 0; m < sets.size(); ++m) {
            EXPECT_LE(sets[m].size(), c.messageSize);
            auto attrs = records::messageAttrs(sets[m]);
            ASSERT_FALSE(attrs.empty());
            // Each message repeats the interface name as its first attribute, because each is a
            // change of its own that must say which device it is for.
            EXPECT_EQ(attrs[0].type, 2);
            EXPECT_EQ(attrs[0].payload, textBytes(dev->name));
            std::set<uint16_t> deviceTypes;
            // Starts behind the name and leaves out the peer list (8), so what is left are the
            // device values of this message.
            for (size_t i = 1; i < attrs.size(); ++i)
                if (attrs[i].type != 8)
                    deviceTypes.insert(attrs[i].type);
            // Sending them again would be wrong above all for the replace-peers flag, which would
            // drop the peers set by the messages before.
            if (m == 0)
                EXPECT_EQ(deviceTypes, expectedDeviceTypes(dev.get()));
            else
                EXPECT_TRUE(deviceTypes.empty()) << "device values only in the first message";
        }

        auto peers = reassemble(sets);
        size_t index = 0;
        for (const tunnel_peer *in = dev->first_peer; in; in = in->next_peer, ++index) {
            ASSERT_LT(index, peers.size());
            expectPeerMatches(in, peers[index], c.version);
        }
        // Catches extra peers, which the loop over the input would not notice.
        EXPECT_EQ(index, peers.size());
        expectSocketsClosed(kernel);
    }
}

// Small limits go with fewer entries. The cases cover the versions 0 to 3 and limits from 512 to
// 8192 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, SetProperty,
                         ::testing::Values(PropertyCase{ 1, 4096, 3, 3000 }, PropertyCase{ 2, 8192, 2, 3000 },
                                           PropertyCase{ 3, 1024, 1, 800 }, PropertyCase{ 4, 512, 0, 300 },
                                           PropertyCase{ 5, 512, 3, 300 }, PropertyCase{ 6, 2048, 2, 1000 }),
                         [](const auto &info) {
                             // Builds names such as "seed1size4096v3", so a failure shows at once
                             // which case to run again.
                             return "seed" + std::to_string(info.param.seed) + "size" +
                                    std::to_string(info.param.messageSize) + "v" + std::to_string(info.param.version);
                         });

// The reader gives back what the writer sent, peers continued over several
// messages merged again.
class RoundTrip : public ::testing::TestWithParam<uint8_t> {
protected:
    void TearDown() override { netlink_set_message_size(0); }
};

// Compares what was read with what was sent, but only where a bit says that the value was sent. A
// value without its bit is random in the input and absent from the messages.
void expectSameDeviceValues(const tunnel_device *in, const tunnel_device *out, uint8_t version)
{
    // Takes out the bits that cannot come back: replacing peers is a request, the public key is
    // not sent, and the reader sets no bit for the port and the mark.
    uint32_t sent = in->flags & ~static_cast<uint32_t>(DEVICE_REPLACE_PEERS | DEVICE_HAS_PUBLIC_KEY |
                                                       DEVICE_HAS_LISTEN_PORT | DEVICE_HAS_FWMARK);
    EXPECT_EQ(out->flags, sent);
    // The port and the mark are checked by value, since they have no bit on reading. When they
    // were not sent, the field must still be 0.
    EXPECT_EQ(out->listen_port, (in->flags & DEVICE_HAS_LISTEN_PORT) ? in->listen_port : 0);
    EXPECT_EQ(out->fwmark, (in->flags & DEVICE_HAS_FWMARK) ? in->fwmark : 0);
    if (in->flags & DEVICE_HAS_PRIVATE_KEY) {
        EXPECT_EQ(0, memcmp(in->private_key, out->private_key, 32));
    }
    // Tables keep the repeated comparisons in one place. The bit is printed on failure, which
    // tells which pair of fields was different.
    const std::pair<uint32_t, std::pair<const uint16_t *, const uint16_t *>> shorts[] = {
        { DEVICE_HAS_JC, { &in->jc, &out->jc } }, { DEVICE_HAS_JMIN, { &in->jmin, &out->jmin } },
        { DEVICE_HAS_JMAX, { &in->jmax, &out->jmax } }, { DEVICE_HAS_S1, { &in->s1, &out->s1 } },
        { DEVICE_HAS_S2, { &in->s2, &out->s2 } }, { DEVICE_HAS_S3, { &in->s3, &out->s3 } },
        { DEVICE_HAS_S4, { &in->s4, &out->s4 } },
    };
    for (const auto &[bit, values] : shorts)
        if (in->flags & bit) {
            EXPECT_EQ(*values.first, *values.second) << bit;
        }
    const std::pair<uint32_t, std::pair<u32_range, u32_range>> headers[] = {
        { DEVICE_HAS_H1, { in->h1, out->h1 } }, { DEVICE_HAS_H2, { in->h2, out->h2 } },
        { DEVICE_HAS_H3, { in->h3, out->h3 } }, { DEVICE_HAS_H4, { in->h4, out->h4 } },
    };
    // Before version 2 only the minimum of a header travels.
    for (const auto &[bit, values] : headers)
        if (in->flags & bit) {
            // For versions 0 and 1 the range 5-9 comes back as 5-5, because the maximum was never
            // sent.
            uint32_t min = u32_range_min(values.first);
            EXPECT_EQ(values.second, version >= 2 ? values.first : u32_range_make(min, min)) << bit;
        }
    const std::pair<uint32_t, std::pair<const char *, const char *>> texts[] = {
        { DEVICE_HAS_I1, { in->i1, out->i1 } }, { DEVICE_HAS_I2, { in->i2, out->i2 } },
        { DEVICE_HAS_I3, { in->i3, out->i3 } }, { DEVICE_HAS_I4, { in->i4, out->i4 } },
        { DEVICE_HAS_I5, { in->i5, out->i5 } },
    };
    for (const auto &[bit, values] : texts)
        if (in->flags & bit) {
            // EXPECT_STREQ compares the characters and treats null as different from any text, so
            // a text that was not read fails here without a crash.
            EXPECT_STREQ(values.first, values.second) << bit;
        }
    if (in->flags & DEVICE_HAS_HEADER_PROTECTION_KEY) {
        EXPECT_EQ(0, memcmp(in->header_protection_key, out->header_protection_key, 32));
    }
    // These keep both ends in each version, so the comparison does not depend on it.
    const std::pair<uint32_t, std::pair<u16_range, u16_range>> ranges[] = {
        { DEVICE_HAS_CONTENT_PADDING_ADDITION, { in->content_padding_addition, out->content_padding_addition } },
        { DEVICE_HAS_REKEY_AFTER_TIME, { in->rekey_after_time, out->rekey_after_time } },
        { DEVICE_HAS_REKEY_TIMEOUT, { in->rekey_timeout, out->rekey_timeout } },
        { DEVICE_HAS_REJECT_AFTER_TIME, { in->reject_after_time, out->reject_after_time } },
        { DEVICE_HAS_KEEPALIVE_TIMEOUT, { in->keepalive_timeout, out->keepalive_timeout } },
        { DEVICE_HAS_MAX_HANDSHAKE_ATTEMPTS, { in->max_handshake_attempts, out->max_handshake_attempts } },
    };
    for (const auto &[bit, values] : ranges)
        if (in->flags & bit) {
            EXPECT_EQ(values.first, values.second) << bit;
        }
    if (in->flags & DEVICE_HAS_RANDOM_TRAILERS) {
        EXPECT_EQ(in->random_trailers, out->random_trailers);
    }
    if (in->flags & DEVICE_HAS_DISABLE_COOKIES) {
        EXPECT_EQ(in->disable_cookies, out->disable_cookies);
    }
}

// Compares a peer that was read with the one that was sent. Each bit is checked in both directions
// first, and a value only when it was sent.
void expectSamePeer(const tunnel_peer *in, const tunnel_peer *out, uint8_t version)
{
    EXPECT_EQ(0, memcmp(in->public_key, out->public_key, 32));
    EXPECT_EQ((out->flags & PEER_HAS_PRESHARED_KEY) != 0, (in->flags & PEER_HAS_PRESHARED_KEY) != 0);
    if (in->flags & PEER_HAS_PRESHARED_KEY) {
        EXPECT_EQ(0, memcmp(in->preshared_key, out->preshared_key, 32));
    }
    EXPECT_EQ(out->endpoint.addr.sa_family, in->endpoint.addr.sa_family);
    if (in->endpoint.addr.sa_family) {
        // Compares the whole field and not just the length of the address in use, so bytes left
        // over behind an IPv4 address would show as well.
        EXPECT_EQ(0, memcmp(&in->endpoint, &out->endpoint, sizeof(in->endpoint)));
    }
    EXPECT_EQ((out->flags & PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL) != 0,
              (in->flags & PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL) != 0);
    if (in->flags & PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL) {
        uint16_t min = u16_range_min(in->persistent_keepalive);
        // Before version 3 a keepalive of 10-20 comes back as 10-10.
        EXPECT_EQ(out->persistent_keepalive, version >= 3 ? in->persistent_keepalive : u16_range_make(min, min));
    }
    EXPECT_EQ((out->flags & PEER_HAS_ADVANCED_SECURITY) != 0, (in->flags & PEER_HAS_ADVANCED_SECURITY) != 0);
    if (in->flags & PEER_HAS_ADVANCED_SECURITY) {
        EXPECT_EQ(out->advanced_security, in->advanced_security);
    }
    const tunnel_allowedip *a = in->first_allowedip, *b = out->first_allowedip;
    // Both lists are walked together and the loop stops at the end of the shorter one. Both
    // pointers being null afterwards proves that the lengths are the same.
    for (; a && b; a = a->next_allowedip, b = b->next_allowedip) {
        ASSERT_EQ(a->family, b->family);
        ASSERT_EQ(a->cidr, b->cidr);
        ASSERT_EQ(0, memcmp(&a->ip6, &b->ip6, a->family == AF_INET ? 4 : 16));
    }
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
}

TEST_P(RoundTrip, ReaderGivesTheChangeBack)
{
    // Each version has its own start value, so the versions are tested with different records.
    std::mt19937 rng(100 + GetParam());
    // With 512 bytes most of the larger records need many messages and peers are continued; with
    // 4096 more of them share a message.
    for (size_t size : { 512u, 4096u }) {
        netlink_set_message_size(size);
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE("size " + std::to_string(size) + " round " + std::to_string(round));
            auto change = randomDevice(rng, 1500);
            // Removal and allowed-IP replacement are requests, not state.
            for (tunnel_peer *p = change->first_peer; p; p = p->next_peer)
                p->flags &= ~static_cast<uint32_t>(PEER_REMOVE_ME);
            // The change goes through a fake kernel inside changeMessages, and that one is gone
            // before the next is made below.
            auto messages = records::changeMessages(change.get(), GetParam());
            fake::Kernel kernel;
            kernel.familyVersion = GetParam();
            kernel.getDevice = records::replayAsDump(messages);
            tunnel_device *read = nullptr;
            ASSERT_EQ(kernel_get_device(&read, "prop0"), 0);
            // Takes over the record at once, so it is freed even if one of the later checks ends
            // the test.
            records::Device owned(read);
            expectSameDeviceValues(change.get(), read, GetParam());
            const tunnel_peer *in = change->first_peer, *out = read->first_peer;
            // Goes on while both lists have a peer. The null checks after it report a peer that
            // was lost, or one that was not merged with its continuation.
            for (; in && out; in = in->next_peer, out = out->next_peer)
                expectSamePeer(in, out, GetParam());
            EXPECT_EQ(in, nullptr);
            EXPECT_EQ(out, nullptr);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, RoundTrip, ::testing::Values(0, 1, 2, 3));

// ---- Changes that cannot be split ----

struct OversizeCase {
    // A case describes a record that cannot be sent within its message limit, and how many
    // messages go out before that is noticed.
    const char *name;
    size_t messageSize;
    std::function<void(tunnel_device *)> build;
    size_t sentBeforeFailure;
};

class Oversize : public ::testing::TestWithParam<OversizeCase> {
protected:
    void TearDown() override { netlink_set_message_size(0); }
};

// The call has to end with -EMSGSIZE. A loop that starts a new message each time something does
// not fit would not end here, because an empty message is too small as well.
TEST_P(Oversize, FailsWithMessageSizeInsteadOfOverflowingOrSpinning)
{
    netlink_set_message_size(GetParam().messageSize);
    fake::Kernel kernel;
    auto dev = records::newDevice("awg0");
    GetParam().build(dev.get());
    EXPECT_EQ(kernel_set_device(dev.get()), -EMSGSIZE);
    EXPECT_EQ(errno, EMSGSIZE);
    auto sets = kernel.sentOfType(kernel.familyId);
    // Messages sent before the failure are not taken back, so their number is part of the expected
    // result.
    EXPECT_EQ(sets.size(), GetParam().sentBeforeFailure);
    for (const Bytes &message : sets)
        EXPECT_LE(message.size(), GetParam().messageSize);
    expectSocketsClosed(kernel);
}

const OversizeCase oversizeCases[] = {
    { "deviceTextTooLong", 4096,
      [](tunnel_device *d) {
          // The text alone is larger than the message, and an attribute cannot be divided.
          d->i1 = strdup(std::string(5000, 'x').c_str());
          d->flags |= DEVICE_HAS_I1;
      },
      0 },
    { "deviceValuesTooManyForSmallMessage", 128,
      [](tunnel_device *d) {
          // Headers and name take 32 bytes and the two keys 36 each, which makes 104 of 128. The
          // text needs 44 more, 148 in all, and device values are not spread over messages.
          d->flags |= DEVICE_HAS_PRIVATE_KEY | DEVICE_HAS_HEADER_PROTECTION_KEY | DEVICE_HAS_I1;
          d->i1 = strdup("<b 0x0102030405060708090a0b0c0d0e0f>");
      },
      0 },
    { "peerNeverFitsAndNothingElseIsSent", 96,
      [](tunnel_device *d) {
          // A message with this peer needs 32 bytes for headers and name, 8 for the two nested
          // headers, 36 for each key and 32 for the endpoint: 144, more than the limit of 96.
          tunnel_peer *p = records::addPeer(d, key(1));
          p->flags |= PEER_HAS_PRESHARED_KEY;
          records::setEndpoint(p, records::ipv6Endpoint("2001:db8::2", 9));
      },
      0 },
    { "peerNeverFitsAfterDeviceValues", 128,
      [](tunnel_device *d) {
          // The device values take 68 bytes and go out in a message of their own. The peer then
          // needs 144 bytes in a new message and does not fit 128, so one message has been sent
          // when the call fails.
          d->flags |= DEVICE_HAS_PRIVATE_KEY;
          tunnel_peer *p = records::addPeer(d, key(1));
          p->flags |= PEER_HAS_PRESHARED_KEY;
          records::setEndpoint(p, records::ipv6Endpoint("2001:db8::2", 9));
      },
      1 },
};

INSTANTIATE_TEST_SUITE_P(Cases, Oversize, ::testing::ValuesIn(oversizeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Up to and including the key a message takes 16 + 4 + 8 + 4 + 4 + 36 = 72 bytes, which leaves 12.
// One IPv4 entry with its list header needs 32, so no continuation can make progress and the call
// must give up.
TEST(SetDevice, ContinuedPeerWhoseEntryNeverFitsFails)
{
    // The begun peer's element fits with no entry; a continued element has
    // room for its key but never for one entry.
    netlink_set_message_size(NLMSG_HDRLEN + 4 + 8 + 4 + 4 + 36 + 4 + 8);
    fake::Kernel kernel;
    auto dev = records::newDevice("a");
    tunnel_peer *p = records::addPeer(dev.get(), key(1));
    records::addAllowedIp(p, "10.0.0.1", 32);
    EXPECT_EQ(kernel_set_device(dev.get()), -EMSGSIZE);
    // This test has no fixture to put the size back, so it is done right after the call, before
    // any check that could end the test.
    netlink_set_message_size(0);
    // The message that began the peer, without an entry, had already been sent.
    EXPECT_EQ(kernel.sentOfType(kernel.familyId).size(), 1u);
    expectSocketsClosed(kernel);
}

// ---- Replies to a change ----

struct SetReplyCase {
    // A case is the kernel's behaviour during a change of three messages, together with the result
    // and the number of messages that must have been sent by then.
    const char *name;
    // Called for each message of the change; index counts them from 0, so a case can accept the
    // first and refuse the second.
    std::function<std::vector<Bytes>(const fake::Kernel &, const nlmsghdr *, int index)> answer;
    int result;
    size_t sent;
};

class SetReplies : public ::testing::TestWithParam<SetReplyCase> {
protected:
    void TearDown() override { netlink_set_message_size(0); }
};

TEST_P(SetReplies, MapToResult)
{
    // The size is fixed so that the change has the same number of messages on each machine.
    netlink_set_message_size(4096);
    fake::Kernel kernel;
    // Held outside the closure, which takes it by reference and counts it up on each call.
    int index = 0;
    kernel.setDevice = [&](const nlmsghdr *r) { return GetParam().answer(kernel, r, index++); };
    // 143 entries of 28 bytes fit one message of 4096: three messages.
    auto dev = records::newDevice("awg0");
    tunnel_peer *p = records::addPeer(dev.get(), key(1));
    // 300 entries are 143 + 143 + 14. The addresses differ in the last two octets: entry 260 is
    // 10.1.10.1.
    for (int i = 0; i < 300; ++i)
        records::addAllowedIp(p, ("10.1." + std::to_string(i % 250) + "." + std::to_string(i / 250)).c_str(), 32);
    EXPECT_EQ(kernel_set_device(dev.get()), GetParam().result);
    EXPECT_EQ(errno, -GetParam().result);
    // Shows that the back end waits for the answer to each message and sends no more after the
    // first failure.
    EXPECT_EQ(kernel.sentOfType(kernel.familyId).size(), GetParam().sent);
    expectSocketsClosed(kernel);
}

// An error message with code 0 is an acknowledgement; any other code is returned as it is. Answers
// that do not belong to the request give -EPROTO, and silence gives -EAGAIN.
const SetReplyCase setReplyCases[] = {
    { "allAcknowledged",
      [](const fake::Kernel &, const nlmsghdr *r, int) -> std::vector<Bytes> { return { fake::ack(r->nlmsg_seq) }; },
      0, 3 },
    { "refusedFirst",
      [](const fake::Kernel &, const nlmsghdr *r, int) -> std::vector<Bytes> {
          return { fake::errorMessage(r->nlmsg_seq, -EPERM) };
      },
      -EPERM, 1 },
    { "refusedSecondStopsTheRest",
      [](const fake::Kernel &, const nlmsghdr *r, int i) -> std::vector<Bytes> {
          // Refuses the second message after acknowledging the first. The third must then not be
          // sent, so the count is 2.
          return { fake::errorMessage(r->nlmsg_seq, i == 1 ? -ENODEV : 0) };
      },
      -ENODEV, 2 },
    { "wrongSequence",
      [](const fake::Kernel &, const nlmsghdr *r, int) -> std::vector<Bytes> { return { fake::ack(r->nlmsg_seq - 1) }; },
      -EPROTO, 1 },
    { "errorWithoutCodeIsInvalid",
      [](const fake::Kernel &, const nlmsghdr *r, int) -> std::vector<Bytes> {
          // An error message normally holds the code and the header of the refused request, 20
          // bytes. Four are too few, so the message is rejected as malformed although the code
          // could be read as success.
          return { Message(NLMSG_ERROR, 0, r->nlmsg_seq).extra("\0\0\0\0", 4) };
      },
      -EBADMSG, 1 },
    { "noAnswer", [](const fake::Kernel &, const nlmsghdr *, int) { return std::vector<Bytes>{}; }, -EAGAIN, 1 },
};

INSTANTIATE_TEST_SUITE_P(Cases, SetReplies, ::testing::ValuesIn(setReplyCases),
                         [](const auto &info) { return std::string(info.param.name); });

// When the generic netlink family cannot be found, the change fails before any message of it can
// be addressed. The socket opened for the lookup must still be closed.
TEST(SetDevice, FamilyAbsentIsProtocolNotSupported)
{
    fake::Kernel kernel;
    kernel.familyPresent = false;
    auto dev = records::newDevice("awg0");
    EXPECT_EQ(kernel_set_device(dev.get()), -EPROTONOSUPPORT);
    EXPECT_EQ(errno, EPROTONOSUPPORT);
    expectSocketsClosed(kernel);
}

// ---- Reading a device ----

Message deviceMessage(const fake::Kernel &kernel, const nlmsghdr *request, uint16_t extraFlags = 0)
{
    // The start of each device message: part of a multi-part answer, with the request's sequence
    // number and the socket's port, which the reader compares with its own. extraFlags serves to
    // mark a dump as interrupted.
    Message m(kernel.familyId, NLM_F_MULTI | extraFlags, request->nlmsg_seq, kernel.portid);
    m.genl(0, 1).u32(1, 7).strz(2, "awg0");
    return m;
}

// The answer to a get: one device message, then done. The message starts
// with the device's index and name, or with the headers alone when bare.
fake::Kernel::Answer deviceDump(const fake::Kernel &kernel, std::function<void(Message &)> fill, bool bare = false)
{
    // The closure keeps a reference to the kernel, so it must not outlive it; fill is copied. It
    // builds the message anew for each request, because the sequence number changes.
    return [&kernel, fill, bare](const nlmsghdr *r) -> std::vector<Bytes> {
        // The bare form leaves out index and name, so that a test can send its own and see that
        // nothing else filled the fields.
        Message m = bare ? Message(kernel.familyId, NLM_F_MULTI, r->nlmsg_seq) : deviceMessage(kernel, r);
        if (bare)
            m.genl(0, 1);
        fill(m);
        return { m, fake::done(r->nlmsg_seq) };
    };
}

// Result and record together. The destructor frees the record, also when an assertion ends the
// test early.
struct Got {
    int result;
    tunnel_device *dev;
    ~Got() { free_tunnel_device(dev); }
};

// Handed out through a unique_ptr so that there is one Got per record; a copy of the struct would
// free the same record a second time.
std::unique_ptr<Got> getDevice(const char *name = "awg0")
{
    auto got = std::make_unique<Got>();
    got->dev = nullptr;
    got->result = kernel_get_device(&got->dev, name);
    return got;
}

// The widest reading test: two device messages with all kinds of attributes, a peer continued in
// the second message, and a check of the request itself.
TEST(GetDevice, RequestAndFullRecord)
{
    fake::Kernel kernel;
    kernel.familyVersion = 3;
    in_addr v4;
    in6_addr v6;
    inet_pton(AF_INET, "10.9.0.0", &v4);
    inet_pton(AF_INET6, "fd00:1::", &v6);
    // Seconds in the first eight bytes and nanoseconds in the last eight.
    Bytes handshake(16);
    int64_t sec = 1700000000, nsec = 123;
    memcpy(handshake.data(), &sec, 8);
    memcpy(handshake.data() + 8, &nsec, 8);
    kernel.getDevice = [&](const nlmsghdr *r) -> std::vector<Bytes> {
        Message first = deviceMessage(kernel, r);
        first.attr(3, key(1)).attr(4, key(2)).u16(6, 51820).u32(7, 0x99).u32(5, 1);
        first.u16(9, 4).u16(10, 40).u16(11, 70).u16(12, 15).u16(13, 25).u16(19, 33).u16(20, 44);
        // Puts the forms of all versions side by side: a 64-bit range, a single 32-bit value and a
        // text. The payload itself must be enough to tell them apart here.
        first.u64(14, 9ull << 32 | 5).u32(15, 100).strz(16, "70-80").u64(17, 2000ull << 32 | 1000);
        first.u32(18, 5).strz(21, "<b 0x01>").strz(25, "<r 5>").attr(26, key(3));
        // Type 99 is unknown and must be passed over without an error and without stopping the
        // reading.
        first.u32(27, 3 << 16 | 3).u32(32, 30 << 16 | 20).u8(33, 1).u8(34, 0).u32(99, 1);
        first.begin(8);
        first.begin(0).attr(1, key(50)).attr(2, key(60)).attr(4, records::ipv4Endpoint("192.0.2.1", 51820));
        // Attribute 11 comes before the flags on purpose. The reader must remember it until the
        // flag 8 says that the value counts.
        first.u32(5, 20 << 16 | 10).attr(6, handshake).u64(7, 1234).u64(8, 5678).flag(11).u32(3, 8);
        first.begin(9).begin(0).u16(1, AF_INET).attr(2, &v4, 4).u8(3, 16).end().end();
        first.end();
        first.end();
        // Opens with the same key as the last peer of the first message, which is how a peer is
        // continued. Its entry must be added to that peer and not start another.
        Message second = deviceMessage(kernel, r);
        second.begin(8);
        second.begin(0).attr(1, key(50));
        second.begin(9).begin(0).u16(1, AF_INET6).attr(2, &v6, 16).u8(3, 48).end().end();
        second.end();
        second.begin(0).attr(1, key(70)).attr(2, Bytes(32)).attr(4, records::ipv6Endpoint("2001:db8::1", 443));
        second.u16(5, 25).u32(3, 8).end();
        second.end();
        // Two messages in one datagram and the end in another, so the reader has to walk within a
        // datagram as well as receive again.
        return { fake::concat({ first, second }), fake::done(r->nlmsg_seq) };
    };
    auto got = getDevice();
    ASSERT_EQ(got->result, 0) << strerror(-got->result);
    EXPECT_EQ(errno, 0);

    // One get answers everything; the reader must not ask again for the second message.
    auto gets = kernel.sentOfType(kernel.familyId);
    ASSERT_EQ(gets.size(), 1u);
    uint32_t seq = reinterpret_cast<const nlmsghdr *>(gets[0].data())->nlmsg_seq;
    // The dump flag asks for all parts of the device. The name is the only attribute, and command
    // 0 is the get.
    EXPECT_EQ(gets[0], Message(kernel.familyId, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, seq)
                           .genl(0, 3)
                           .strz(2, "awg0")
                           .bytes());

    const tunnel_device *d = got->dev;
    EXPECT_STREQ(d->name, "awg0");
    EXPECT_EQ(d->ifindex, 7u);
    EXPECT_EQ(Bytes(d->private_key, d->private_key + 32), key(1));
    EXPECT_EQ(Bytes(d->public_key, d->public_key + 32), key(2));
    EXPECT_EQ(d->listen_port, 51820);
    EXPECT_EQ(d->fwmark, 0x99u);
    // Compared as one list, so a failure prints all seven numbers and a swap between them is easy
    // to see.
    EXPECT_EQ(std::vector<int>({ d->jc, d->jmin, d->jmax, d->s1, d->s2, d->s3, d->s4 }),
              std::vector<int>({ 4, 40, 70, 15, 25, 33, 44 }));
    EXPECT_EQ(d->h1, u32_range_make(5, 9));
    EXPECT_EQ(d->h2, u32_range_make(100, 100));
    EXPECT_EQ(d->h3, u32_range_make(70, 80)) << "texts are read from any version";
    EXPECT_EQ(d->h4, u32_range_make(1000, 2000));
    EXPECT_STREQ(d->i1, "<b 0x01>");
    EXPECT_EQ(d->i2, nullptr);
    EXPECT_STREQ(d->i5, "<r 5>");
    EXPECT_EQ(Bytes(d->header_protection_key, d->header_protection_key + 32), key(3));
    EXPECT_EQ(d->content_padding_addition, u16_range_make(3, 3));
    EXPECT_EQ(d->max_handshake_attempts, u16_range_make(20, 30));
    EXPECT_TRUE(d->random_trailers);
    EXPECT_FALSE(d->disable_cookies);
    // The full set of expected bits is compared for equality, so a bit set without reason fails as
    // much as a missing one.
    uint32_t flags = DEVICE_HAS_PRIVATE_KEY | DEVICE_HAS_PUBLIC_KEY | DEVICE_HAS_JC | DEVICE_HAS_JMIN |
                     DEVICE_HAS_JMAX | DEVICE_HAS_S1 | DEVICE_HAS_S2 | DEVICE_HAS_S3 | DEVICE_HAS_S4 |
                     DEVICE_HAS_H1 | DEVICE_HAS_H2 | DEVICE_HAS_H3 | DEVICE_HAS_H4 | DEVICE_HAS_I1 |
                     DEVICE_HAS_I5 | DEVICE_HAS_HEADER_PROTECTION_KEY | DEVICE_HAS_CONTENT_PADDING_ADDITION |
                     DEVICE_HAS_MAX_HANDSHAKE_ATTEMPTS | DEVICE_HAS_RANDOM_TRAILERS | DEVICE_HAS_DISABLE_COOKIES;
    EXPECT_EQ(d->flags, flags) << "no bits for ifindex, port, fwmark or the flags attribute";

    const tunnel_peer *a = d->first_peer;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Bytes(a->public_key, a->public_key + 32), key(50));
    EXPECT_EQ(Bytes(a->preshared_key, a->preshared_key + 32), key(60));
    EXPECT_EQ(a->endpoint.addr.sa_family, AF_INET);
    EXPECT_EQ(a->persistent_keepalive, u16_range_make(10, 20));
    EXPECT_EQ(a->last_handshake_time.tv_sec, sec);
    EXPECT_EQ(a->last_handshake_time.tv_nsec, nsec);
    EXPECT_EQ(a->rx_bytes, 1234u);
    EXPECT_EQ(a->tx_bytes, 5678u);
    EXPECT_TRUE(a->advanced_security) << "the attribute came before the flag";
    // Endpoint, handshake and counters have no bits, and the flags attribute of the kernel is not
    // copied into this field: its 8 is turned into the record's own bit.
    EXPECT_EQ(a->flags, static_cast<uint32_t>(PEER_HAS_PUBLIC_KEY | PEER_HAS_PRESHARED_KEY |
                                              PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL | PEER_HAS_ADVANCED_SECURITY));
    ASSERT_NE(a->first_allowedip, nullptr);
    EXPECT_EQ(a->first_allowedip->family, AF_INET);
    EXPECT_EQ(0, memcmp(&a->first_allowedip->ip4, &v4, 4));
    EXPECT_EQ(a->first_allowedip->cidr, 16);
    const tunnel_allowedip *second = a->first_allowedip->next_allowedip;
    ASSERT_NE(second, nullptr) << "the repeated peer was merged";
    EXPECT_EQ(second->family, AF_INET6);
    EXPECT_EQ(0, memcmp(&second->ip6, &v6, 16));
    EXPECT_EQ(second->cidr, 48);
    // The tail of the list must move on when an entry is added to a continued peer, or the next
    // one would be linked in the wrong place.
    EXPECT_EQ(a->last_allowedip, second);

    const tunnel_peer *b = a->next_peer;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Bytes(b->public_key, b->public_key + 32), key(70));
    EXPECT_EQ(b->endpoint.addr.sa_family, AF_INET6);
    // The 16-bit form is read in a version 3 family as well and becomes a range with equal ends.
    EXPECT_EQ(b->persistent_keepalive, u16_range_make(25, 25));
    EXPECT_FALSE(b->advanced_security);
    EXPECT_EQ(b->flags, static_cast<uint32_t>(PEER_HAS_PUBLIC_KEY | PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL |
                                              PEER_HAS_ADVANCED_SECURITY))
        << "an all-zero preshared key sets no bit; the bare flag reports advanced security off";
    EXPECT_EQ(b->next_peer, nullptr);
    EXPECT_EQ(d->last_peer, b);
    expectSocketsClosed(kernel);
}

// Peers are merged only with the one directly before. The keys 1, 1, 1, 2, 1 give three peers with
// 3, 1 and 1 entries, so the last 1 is a new peer and does not go back to the first.
TEST(GetDevice, MergesOnlyConsecutiveElementsOfOneKey)
{
    fake::Kernel kernel;
    kernel.getDevice = deviceDump(kernel, [&](Message &m) {
        m.begin(8);
        // The key's seed serves as the prefix length too, so each element has exactly one entry.
        for (uint8_t k : { 1, 1, 1, 2, 1 }) {
            m.begin(0).attr(1, key(k)).begin(9).begin(0).u16(1, AF_INET).attr(2, "\x0a\0\0\0", 4).u8(3, k);
            m.end().end().end();
        }
        m.end();
    });
    auto got = getDevice();
    ASSERT_EQ(got->result, 0);
    // Each pair is a peer's first key byte, which is the seed, and the number of its entries.
    std::vector<std::pair<uint8_t, size_t>> shape;
    for (const tunnel_peer *p = got->dev->first_peer; p; p = p->next_peer) {
        size_t n = 0;
        for (const tunnel_allowedip *ip = p->first_allowedip; ip; ip = ip->next_allowedip)
            ++n;
        shape.push_back({ p->public_key[0], n });
    }
    EXPECT_EQ(shape, (std::vector<std::pair<uint8_t, size_t>>{ { 1, 3 }, { 2, 1 }, { 1, 1 } }));
    EXPECT_EQ(got->dev->last_peer->public_key[0], 1);
}

// Attributes of a wrong size are skipped and the reading goes on.
struct WrongSizeCase {
    // A case is one attribute with a payload of the wrong length or form. The values checked after
    // it must all be untouched.
    const char *name;
    uint16_t type;
    Bytes payload;
};

class WrongSize : public ::testing::TestWithParam<WrongSizeCase> {};

TEST_P(WrongSize, AttributeSkipped)
{
    fake::Kernel kernel;
    kernel.getDevice =
        deviceDump(kernel, [&](Message &m) { m.attr(GetParam().type, GetParam().payload).u16(9, 77); }, true);
    auto got = getDevice();
    ASSERT_EQ(got->result, 0);
    const tunnel_device *d = got->dev;
    EXPECT_EQ(d->jc, 77) << "reading went on";
    // Equality with one bit shows that the bad attribute did not set its own.
    EXPECT_EQ(d->flags, static_cast<uint32_t>(DEVICE_HAS_JC));
    EXPECT_EQ(d->ifindex, 0u);
    EXPECT_EQ(d->name[0], '\0');
    EXPECT_EQ(d->listen_port, 0);
    EXPECT_EQ(d->fwmark, 0u);
    EXPECT_EQ(d->i1, nullptr);
    EXPECT_EQ(d->first_peer, nullptr);
}

// Sizes just beside the right one are included, such as 31 and 33 bytes for a key. Texts without a
// terminator count as wrong as well, since reading them would run past the payload.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrongSize,
    ::testing::Values(WrongSizeCase{ "ifindex", 1, Bytes(2) }, WrongSizeCase{ "ifname", 2, Bytes() },
                      WrongSizeCase{ "privateKey", 3, Bytes(31) }, WrongSizeCase{ "publicKey", 4, Bytes(33) },
                      WrongSizeCase{ "listenPort", 6, Bytes(4) }, WrongSizeCase{ "fwmark", 7, Bytes(8) },
                      WrongSizeCase{ "jmin", 10, Bytes(1) }, WrongSizeCase{ "h1", 14, Bytes{ 1, 2, 3 } },
                      WrongSizeCase{ "h2Unterminated", 15, Bytes{ '1', '2', '3', '4', '5' } },
                      WrongSizeCase{ "s3", 19, Bytes(4) }, WrongSizeCase{ "i1Unterminated", 21, Bytes{ 'a', 'b' } },
                      WrongSizeCase{ "i2Empty", 22, Bytes() }, WrongSizeCase{ "headerKey", 26, Bytes(16) },
                      WrongSizeCase{ "range", 27, Bytes(2) }, WrongSizeCase{ "randomTrailers", 33, Bytes(4) },
                      WrongSizeCase{ "disableCookies", 34, Bytes() }, WrongSizeCase{ "unknownType", 40, Bytes(4) }),
    [](const auto &info) { return std::string(info.param.name); });

// The same rule inside a peer: each attribute of a wrong size is dropped by itself and the peer
// stays.
TEST(GetDevice, WrongSizedPeerAttributesSkipped)
{
    fake::Kernel kernel;
    kernel.getDevice = deviceDump(kernel, [&](Message &m) {
        // The payloads are mostly filled with bytes other than zero, so a value copied in spite of
        // its size would show. 20 bytes is neither of the two lengths of an endpoint.
        m.begin(8).begin(0).attr(1, key(5)).attr(2, Bytes(31, 1)).attr(4, Bytes(20, 2)).attr(5, Bytes(8, 1));
        m.attr(6, Bytes(8, 1)).attr(7, Bytes(4, 1)).attr(8, Bytes(16, 1)).attr(11, Bytes(4, 1)).attr(3, Bytes(2, 8));
        Bytes mismatched = records::ipv4Endpoint("192.0.2.3", 7);
        mismatched.resize(28); // IPv4 family in an IPv6-sized payload
        // The length is right for IPv6 while the family says IPv4, so the length alone must not be
        // enough to accept an endpoint.
        m.attr(4, mismatched);
        // The first attribute 7 had four bytes and was skipped; this one has the right size and
        // must still be taken.
        m.u64(7, 42).end().end();
    });
    auto got = getDevice();
    ASSERT_EQ(got->result, 0);
    const tunnel_peer *p = got->dev->first_peer;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->flags, static_cast<uint32_t>(PEER_HAS_PUBLIC_KEY));
    EXPECT_EQ(p->endpoint.addr.sa_family, 0);
    EXPECT_EQ(p->persistent_keepalive, 0u);
    EXPECT_EQ(p->last_handshake_time.tv_sec, 0);
    EXPECT_EQ(p->rx_bytes, 42u) << "reading went on after the skipped ones";
    EXPECT_EQ(p->tx_bytes, 0u);
}

// A name that comes from the kernel is cut to 15 characters and terminated, even if it has no
// terminator itself. A name passed in by a caller is refused instead, as a later test shows.
TEST(GetDevice, LongInterfaceNameIsCutAtFifteen)
{
    fake::Kernel kernel;
    // No NUL.
    kernel.getDevice = deviceDump(kernel, [](Message &m) { m.attr(2, "abcdefghijklmnopqrst", 20); }, true);
    auto got = getDevice();
    ASSERT_EQ(got->result, 0);
    EXPECT_STREQ(got->dev->name, "abcdefghijklmno");
}

// A device may be described by several messages, so a text can arrive twice. The later one
// replaces the earlier, and the bit is set once.
TEST(GetDevice, RepeatedTextKeepsTheLastCopy)
{
    fake::Kernel kernel;
    kernel.getDevice = [&](const nlmsghdr *r) -> std::vector<Bytes> {
        Message first = deviceMessage(kernel, r);
        first.strz(23, "<b 0x01>");
        Message second = deviceMessage(kernel, r);
        second.strz(23, "<b 0x02>");
        return { first, second, fake::done(r->nlmsg_seq) };
    };
    auto got = getDevice();
    ASSERT_EQ(got->result, 0);
    EXPECT_STREQ(got->dev->i3, "<b 0x02>");
    EXPECT_EQ(got->dev->flags, static_cast<uint32_t>(DEVICE_HAS_I3));
}

// A 4-byte h attribute is read by the family version: text from version 2,
// one value otherwise; eight bytes are a whole range except as one version-2
// text filling them.
struct HeaderCase {
    // A case is a payload for the h2 attribute and the range it must give in that version. Without
    // a value, the bit must stay clear.
    const char *name;
    uint8_t version;
    Bytes payload;
    std::optional<u32_range> value;
};

class HeaderReading : public ::testing::TestWithParam<HeaderCase> {};

// The message is bare and has just this attribute, so nothing else can set the bit.
TEST_P(HeaderReading, ByFamilyVersion)
{
    fake::Kernel kernel;
    kernel.familyVersion = GetParam().version;
    kernel.getDevice = deviceDump(kernel, [&](Message &m) { m.attr(15, GetParam().payload); }, true);
    auto got = getDevice();
    ASSERT_EQ(got->result, 0);
    EXPECT_EQ((got->dev->flags & DEVICE_HAS_H2) != 0, GetParam().value.has_value());
    // When nothing is expected the field must still be 0, so a text that fails to parse may not
    // leave half a range behind.
    EXPECT_EQ(got->dev->h2, GetParam().value.value_or(0));
}

// The bytes '1', '2', 0, 0 are the text "12" in version 2 and the number 0x3231 in the others. Of
// eight bytes, "12-3456" with its terminator fills them and is a text; '1' followed by zeros and
// 60 does not and is the range 49-60.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderReading,
    ::testing::Values(
        HeaderCase{ "textLikeBytesAreAValueInVersion1", 1, Bytes{ '1', '2', 0, 0 }, u32_range_make(0x3231, 0x3231) },
        HeaderCase{ "textLikeBytesAreAValueInVersion3", 3, Bytes{ '1', '2', 0, 0 }, u32_range_make(0x3231, 0x3231) },
        HeaderCase{ "textInVersion2", 2, Bytes{ '1', '2', 0, 0 }, u32_range_make(12, 12) },
        HeaderCase{ "rangeTextInVersion2", 2, textBytes("5-9"), u32_range_make(5, 9) },
        HeaderCase{ "valueInVersion0", 0, u32Bytes(7), u32_range_make(7, 7) },
        HeaderCase{ "valueIsNotTextInVersion2", 2, u32Bytes(7), std::nullopt },
        HeaderCase{ "wholeRangeInVersion3", 3, u64Bytes(9ull << 32 | 5), u32_range_make(5, 9) },
        HeaderCase{ "wholeRangeInVersion1", 1, u64Bytes(9ull << 32 | 5), u32_range_make(5, 9) },
        HeaderCase{ "wholeRangeInVersion2", 2, u64Bytes(9ull << 32 | 5), u32_range_make(5, 9) },
        HeaderCase{ "wholeRangeWithDigitLowByteInVersion2", 2, u64Bytes(60ull << 32 | '1'),
                    u32_range_make('1', 60) },
        HeaderCase{ "eightByteTextInVersion2", 2, textBytes("12-3456"), u32_range_make(12, 3456) },
        HeaderCase{ "longTextInVersion3", 3, textBytes("100-2000"), u32_range_make(100, 2000) },
        HeaderCase{ "descendingTextRefused", 2, textBytes("9-3"), std::nullopt },
        HeaderCase{ "garbageTextRefused", 3, textBytes("abcd"), std::nullopt }),
    [](const auto &info) { return std::string(info.param.name); });

// The attributes are added in the given order, so a case can put the flag before or after
// attribute 11.
struct AdvancedCase {
    const char *name;
    std::vector<std::pair<uint16_t, Bytes>> attrs;
    // present is the bit in the record's flags and on is the value. The flag alone gives present
    // without on.
    bool present;
    bool on;
};

class AdvancedSecurity : public ::testing::TestWithParam<AdvancedCase> {};

// Reads one peer with a key and the attributes of the case, and checks the bit and the value apart
// from each other.
TEST_P(AdvancedSecurity, ReadFromFlagAndAttribute)
{
    fake::Kernel kernel;
    kernel.getDevice = deviceDump(kernel, [&](Message &m) {
        m.begin(8).begin(0).attr(1, key(5));
        for (const auto &[type, payload] : GetParam().attrs)
            m.attr(type, payload);
        m.end().end();
    });
    auto got = getDevice();
    ASSERT_EQ(got->result, 0);
    const tunnel_peer *p = got->dev->first_peer;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((p->flags & PEER_HAS_ADVANCED_SECURITY) != 0, GetParam().present);
    EXPECT_EQ(p->advanced_security, GetParam().on);
}

// Both orders must give the same result. The value 3 sets the flags 1 and 2 but not 8, so it says
// nothing about advanced security.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdvancedSecurity,
    ::testing::Values(AdvancedCase{ "attributeThenFlag", { { 11, {} }, { 3, u32Bytes(8) } }, true, true },
                      AdvancedCase{ "flagThenAttribute", { { 3, u32Bytes(8) }, { 11, {} } }, true, true },
                      AdvancedCase{ "flagAlone", { { 3, u32Bytes(8) } }, true, false },
                      AdvancedCase{ "otherFlags", { { 3, u32Bytes(3) } }, false, false },
                      AdvancedCase{ "neither", {}, false, false }),
    [](const auto &info) { return std::string(info.param.name); });

// A bad allowed IP ends the reading of its peer's remaining attributes; the
// device and the next peer are read on.
struct BadAllowedIpCase {
    // A case is one entry that cannot be valid, either by its family or by a prefix one above the
    // limit.
    const char *name;
    uint16_t family;
    uint8_t cidr;
};

class BadAllowedIp : public ::testing::TestWithParam<BadAllowedIpCase> {};

// The bad entry stands between two good ones, and each level has something after it: the list, the
// peer, the peer list and the device. The checks show at which level the reading goes on.
TEST_P(BadAllowedIp, EndsThatPeer)
{
    fake::Kernel kernel;
    kernel.getDevice = deviceDump(kernel, [&](Message &m) {
        m.begin(8);
        m.begin(0).attr(1, key(5)).begin(9);
        m.begin(0).u16(1, AF_INET).attr(2, "\x0a\0\0\0", 4).u8(3, 8).end();
        // An unknown family gets a 16-byte address, so the family is what is wrong with the entry
        // and not its size alone.
        m.begin(0).u16(1, GetParam().family).attr(2, Bytes(GetParam().family == AF_INET ? 4 : 16)).u8(3, GetParam().cidr).end();
        m.begin(0).u16(1, AF_INET).attr(2, "\x0b\0\0\0", 4).u8(3, 8).end();
        // This counter follows the list inside the same peer and must be lost with the rest of
        // that peer.
        m.end().u64(7, 99).end();
        m.begin(0).attr(1, key(6)).u64(7, 100).end();
        // A device value behind the peer list, to show that the reader left the peer and not the
        // whole message.
        m.end().u16(9, 3);
    });
    auto got = getDevice();
    ASSERT_EQ(got->result, 0);
    const tunnel_peer *p = got->dev->first_peer;
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->first_allowedip, nullptr);
    EXPECT_EQ(p->first_allowedip, p->last_allowedip) << "only the entry before the bad one is kept";
    EXPECT_EQ(p->first_allowedip->cidr, 8);
    EXPECT_EQ(p->rx_bytes, 0u) << "the peer's later attributes are not read";
    ASSERT_NE(p->next_peer, nullptr);
    EXPECT_EQ(p->next_peer->rx_bytes, 100u);
    EXPECT_EQ(got->dev->jc, 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadAllowedIp,
                         ::testing::Values(BadAllowedIpCase{ "unknownFamily", 7, 8 },
                                           BadAllowedIpCase{ "ipv4PrefixTooLong", AF_INET, 33 },
                                           BadAllowedIpCase{ "ipv6PrefixTooLong", AF_INET6, 129 }),
                         [](const auto &info) { return std::string(info.param.name); });

// The kernel marks a dump that changed while it was being sent. Such a dump may mix two states, so
// the reader has to throw it away and ask again.
TEST(GetDevice, InterruptedDumpIsRetried)
{
    fake::Kernel kernel;
    int attempts = 0;
    kernel.getDevice = [&](const nlmsghdr *r) -> std::vector<Bytes> {
        // Only the first attempt carries the mark; the counter goes up with each request, so it
        // tells the number of attempts afterwards.
        Message m = deviceMessage(kernel, r, attempts++ == 0 ? NLM_F_DUMP_INTR : 0);
        m.begin(8).begin(0).attr(1, key(5)).end().end();
        return { m, fake::done(r->nlmsg_seq) };
    };
    auto got = getDevice();
    ASSERT_EQ(got->result, 0);
    EXPECT_EQ(attempts, 2);
    ASSERT_NE(got->dev->first_peer, nullptr);
    EXPECT_EQ(got->dev->first_peer->next_peer, nullptr) << "nothing of the interrupted dump is kept";
    expectSocketsClosed(kernel);
}

// A case is one faulty answer and the error that it must become.
struct GetFailureCase {
    const char *name;
    std::function<std::vector<Bytes>(const fake::Kernel &, const nlmsghdr *)> answer;
    int result;
};

class GetFailures : public ::testing::TestWithParam<GetFailureCase> {};

// The pointer starts with an unusable value, so finding null proves that the call cleared it, even
// when parts of a record had been read by then.
TEST_P(GetFailures, LeaveNoRecord)
{
    fake::Kernel kernel;
    kernel.getDevice = [&](const nlmsghdr *r) { return GetParam().answer(kernel, r); };
    tunnel_device *dev = reinterpret_cast<tunnel_device *>(0x1);
    EXPECT_EQ(kernel_get_device(&dev, "awg0"), GetParam().result);
    EXPECT_EQ(errno, -GetParam().result);
    EXPECT_EQ(dev, nullptr);
    expectSocketsClosed(kernel);
}

// Sequence number and port are given by the caller, so a case can make either of them wrong while
// the rest of the message is good.
Bytes peerMessage(const fake::Kernel &k, const nlmsghdr *r, uint32_t seq, uint32_t port)
{
    Message m(k.familyId, NLM_F_MULTI, seq, port);
    m.genl(0, 1).begin(8).begin(0).attr(1, key(5)).end().end();
    (void)r;
    return m;
}

// The first case is a message that is well formed but has a peer without a key, which cannot be
// merged or named. The others break the exchange itself: wrong numbers, a cut datagram, a short
// error and an error at the end.
const GetFailureCase getFailureCases[] = {
    { "peerWithoutKey",
      [](const fake::Kernel &k, const nlmsghdr *r) -> std::vector<Bytes> {
          Message m = deviceMessage(k, r);
          m.begin(8).begin(0).u64(7, 1).end().end();
          return { m, fake::done(r->nlmsg_seq) };
      },
      -EINVAL },
    { "noSuchDevice",
      [](const fake::Kernel &, const nlmsghdr *r) -> std::vector<Bytes> {
          return { fake::errorMessage(r->nlmsg_seq, -ENODEV) };
      },
      -ENODEV },
    { "wrongSequence",
      [](const fake::Kernel &k, const nlmsghdr *r) -> std::vector<Bytes> {
          return { peerMessage(k, r, r->nlmsg_seq + 3, k.portid) };
      },
      -EPROTO },
    { "wrongPortId",
      [](const fake::Kernel &k, const nlmsghdr *r) -> std::vector<Bytes> {
          // A message meant for another socket's port is not accepted, even with the right
          // sequence number.
          return { peerMessage(k, r, r->nlmsg_seq, k.portid + 9) };
      },
      -ESRCH },
    { "truncatedDatagram",
      [](const fake::Kernel &k, const nlmsghdr *r) -> std::vector<Bytes> {
          Message m = deviceMessage(k, r);
          // Larger than the buffer used for receiving, so the datagram is cut. That must be an
          // error and not a record with parts missing.
          m.attr(21, Bytes(9000, 'a'));
          return { m };
      },
      -ENOSPC },
    { "shortErrorMessage",
      [](const fake::Kernel &, const nlmsghdr *r) -> std::vector<Bytes> {
          return { Message(NLMSG_ERROR, 0, r->nlmsg_seq).extra("\xff\xff", 2) };
      },
      -EBADMSG },
    { "doneReportsError",
      [](const fake::Kernel &k, const nlmsghdr *r) -> std::vector<Bytes> {
          // The done message can carry an error code of its own. It comes after a good message
          // here, so the peer that was already read has to be dropped.
          int32_t code = -EOPNOTSUPP;
          return { peerMessage(k, r, r->nlmsg_seq, 0),
                   Message(NLMSG_DONE, NLM_F_MULTI, r->nlmsg_seq).extra(&code, sizeof(code)) };
      },
      -EOPNOTSUPP },
};

INSTANTIATE_TEST_SUITE_P(Cases, GetFailures, ::testing::ValuesIn(getFailureCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The name would need 17 bytes with its terminator. Cutting it could reach another interface, so
// it is refused before a socket is opened.
TEST(GetDevice, NameOfSixteenCharactersIsRefusedWithoutAsking)
{
    fake::Kernel kernel;
    tunnel_device *dev = nullptr;
    EXPECT_EQ(kernel_get_device(&dev, "abcdefghijklmnop"), -ENAMETOOLONG);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(kernel.opens, 0);
}

// Reading reports a missing family in the same way as setting does, and leaves the pointer null.
TEST(GetDevice, FamilyAbsentIsProtocolNotSupported)
{
    fake::Kernel kernel;
    kernel.familyPresent = false;
    tunnel_device *dev = nullptr;
    EXPECT_EQ(kernel_get_device(&dev, "awg0"), -EPROTONOSUPPORT);
    EXPECT_EQ(dev, nullptr);
    expectSocketsClosed(kernel);
}

// ---- Listing ----

Bytes link(uint32_t seq, const std::string &name, const char *kind, uint16_t flags = NLM_F_MULTI)
{
    // Builds a link message as the routing socket sends it, with a zeroed header, a name and an
    // MTU that the listing has no use for.
    ifinfomsg ifm{};
    Message m(RTM_NEWLINK, flags, seq);
    m.extra(&ifm, sizeof(ifm)).strz(IFLA_IFNAME, name).u32(IFLA_MTU, 1420);
    // The kind is nested in the link info. A null kind leaves the whole nest out, as for a
    // loopback link, and the listing must cope with that.
    if (kind)
        m.begin(IFLA_LINKINFO).strz(IFLA_INFO_KIND, kind).end();
    return m;
}

// Walks the names up to the empty one that closes the list. A null buffer gives an empty result,
// which is what a listing without any match may leave.
std::vector<std::string> names(const string_list &list)
{
    std::vector<std::string> out;
    for (const char *p = list.buffer; p && *p; p += strlen(p) + 1)
        out.emplace_back(p);
    return out;
}

// Owns the list's buffer, so it is freed on each way out of a test.
struct ListResult {
    int result;
    string_list list{};
    ~ListResult() { free(list.buffer); }
};

// The kind must match as a whole: one that merely starts the same way is left out, and so is a
// link without a name. The links come in two datagrams, and the order of arrival is kept.
TEST(ListDevices, KeepsLinksOfTheTunnelKindInOrder)
{
    fake::Kernel kernel;
    kernel.getLinks = [&](const nlmsghdr *r) -> std::vector<Bytes> {
        uint32_t s = r->nlmsg_seq;
        return { fake::concat({ link(s, "lo", nullptr), link(s, "awg0", "amneziawg"), link(s, "eth0", "veth") }),
                 fake::concat({ link(s, "", "amneziawg"), link(s, "wg7", "wireguard"), link(s, "awg2", "amneziawg2"),
                                link(s, "tun1", "amneziawg") }),
                 fake::done(s) };
    };
    ListResult out;
    out.result = kernel_get_wireguard_interfaces(&out.list);
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(names(out.list), (std::vector<std::string>{ "awg0", "tun1" }));
    // The listing asks the routing socket and opens no other, so it needs no generic netlink
    // family.
    EXPECT_EQ(kernel.buses, std::vector<int>{ NETLINK_ROUTE });
    ASSERT_EQ(kernel.sent.size(), 1u);
    uint32_t seq = reinterpret_cast<const nlmsghdr *>(kernel.sent[0].data())->nlmsg_seq;
    ifinfomsg ifm{};
    // The request is a dump with a zeroed header and no attributes, so all links are asked for and
    // the filtering is done on this side.
    EXPECT_EQ(kernel.sent[0],
              Message(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, seq).extra(&ifm, sizeof(ifm)).bytes());
    expectSocketsClosed(kernel);
}

// A case is an answer to the listing, its result and the names expected; the names are compared
// only when the call succeeds.
struct ListCase {
    const char *name;
    std::function<std::vector<Bytes>(const nlmsghdr *)> answer;
    int result;
    std::vector<std::string> names;
};

class ListReplies : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListReplies, Outcome)
{
    fake::Kernel kernel;
    kernel.getLinks = GetParam().answer;
    ListResult out;
    out.result = kernel_get_wireguard_interfaces(&out.list);
    EXPECT_EQ(out.result, GetParam().result);
    if (!out.result) {
        EXPECT_EQ(names(out.list), GetParam().names);
    }
    expectSocketsClosed(kernel);
}

// Unlike the reading of a device, an interrupted listing is not repeated. It ends with success and
// keeps the names that came before the marked message, which is itself left out.
const ListCase listCases[] = {
    { "empty", [](const nlmsghdr *r) -> std::vector<Bytes> { return { fake::done(r->nlmsg_seq) }; }, 0, {} },
    { "interruptedKeepsWhatCame",
      [](const nlmsghdr *r) -> std::vector<Bytes> {
          return { link(r->nlmsg_seq, "awg0", "amneziawg"),
                   link(r->nlmsg_seq, "awg1", "amneziawg", NLM_F_MULTI | NLM_F_DUMP_INTR) };
      },
      0, { "awg0" } },
    { "refused",
      [](const nlmsghdr *r) -> std::vector<Bytes> { return { fake::errorMessage(r->nlmsg_seq, -EPERM) }; },
      -EPERM, {} },
    { "wrongSequence",
      [](const nlmsghdr *r) -> std::vector<Bytes> { return { link(r->nlmsg_seq + 1, "awg0", "amneziawg") }; },
      -EPROTO, {} },
    { "truncated",
      [](const nlmsghdr *r) -> std::vector<Bytes> {
          std::vector<Bytes> many;
          Bytes big;
          // 200 links of 72 bytes make 14400 bytes in a single datagram, too large for the receive
          // buffer.
          for (int i = 0; i < 200; ++i) {
              Bytes one = link(r->nlmsg_seq, "awg" + std::to_string(i), "amneziawg");
              big.insert(big.end(), one.begin(), one.end());
          }
          return { big };
      },
      -ENOSPC, {} },
};

INSTANTIATE_TEST_SUITE_P(Cases, ListReplies, ::testing::ValuesIn(listCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Opening the socket fails with the given error, which must come back negated and in errno, not as
// an empty list.
TEST(ListDevices, SocketFailureIsReported)
{
    fake::Kernel kernel;
    kernel.openError = EMFILE;
    ListResult out;
    EXPECT_EQ(kernel_get_wireguard_interfaces(&out.list), -EMFILE);
    EXPECT_EQ(errno, EMFILE);
}

// ---- This machine's kernel ----

TEST(RealKernel, AbsentFamilyIsProtocolNotSupported)
{
    // No fake kernel is made here, so the calls go to the kernel of the machine. The interface
    // name is one that is unlikely to exist.
    tunnel_device *dev = nullptr;
    int ret = kernel_get_device(&dev, "dwexabsent0");
    // Either answer means that the family was found, so the case under test cannot be seen on this
    // machine.
    if (ret == -ENODEV || ret == 0) {
        free_tunnel_device(dev);
        GTEST_SKIP() << "this kernel has the tunnel family loaded";
    }
    EXPECT_EQ(ret, -EPROTONOSUPPORT);
    EXPECT_EQ(dev, nullptr);
    auto change = records::newDevice("dwexabsent0");
    EXPECT_EQ(kernel_set_device(change.get()), -EPROTONOSUPPORT);
}

// Needs nothing but the routing socket, so it must succeed whether or not a tunnel exists. The
// names themselves depend on the machine and are not checked.
TEST(RealKernel, ListingSucceedsHere)
{
    string_list list{};
    EXPECT_EQ(kernel_get_wireguard_interfaces(&list), 0) << strerror(errno);
    free(list.buffer);
}

// Done in a child process, because entering a new network namespace would change the whole test
// process for all later tests.
TEST(RealKernel, FreshNetworkNamespaceListsNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a new network namespace needs root";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 2 stands for "cannot be tried here", apart from 1 for a wrong result, so the
        // parent can skip instead of fail. _exit leaves without running the test framework's
        // clean-up in the child.
        if (unshare(CLONE_NEWNET) != 0)
            _exit(2);
        string_list list{};
        int ret = kernel_get_wireguard_interfaces(&list);
        // A new namespace holds no tunnel, so the list must be empty; a buffer that was never
        // allocated counts as empty too.
        bool empty = !list.buffer || !list.buffer[0];
        free(list.buffer);
        _exit(ret == 0 && empty ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this has to be known before the code is
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "network namespaces are not available here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

// ---- Front ends without a daemon socket reach the kernel back end ----

namespace {

// No daemon socket has this name, so both front ends must turn to the kernel back end, which is
// the fake one here.
TEST(FrontEnds, InterfaceWithoutSocketUsesTheKernel)
{
    fake::Kernel kernel;
    kernel.getDevice = deviceDump(kernel, [&](Message &m) {
        m.u16(6, 4242).begin(8).begin(0).attr(1, key(5)).end().end();
    });
    tunnel_device *dev = nullptr;
    ASSERT_EQ(ipc_get_device(&dev, "dwexnosock0"), 0);
    records::Device owned(dev);
    EXPECT_EQ(dev->listen_port, 4242);
    ASSERT_NE(dev->first_peer, nullptr);

    auto change = records::newDevice("dwexnosock0");
    change->listen_port = 1;
    change->flags |= DEVICE_HAS_LISTEN_PORT;
    EXPECT_EQ(ipc_set_device(change.get()), 0);
    auto sets = kernel.sentOfType(kernel.familyId);
    // Messages are picked by type, and the get request has the same type as the change. The change
    // is therefore the second of the two.
    ASSERT_EQ(sets.size(), 2u) << "the dump request and the change";
    auto attrs = records::messageAttrs(sets[1]);
    ASSERT_NE(records::find(attrs, 6), nullptr);
    // Port 1 as a 16-bit number with the low byte first.
    EXPECT_EQ(records::find(attrs, 6)->payload, (Bytes{ 1, 0 }));
    expectSocketsClosed(kernel);
}

// An error of the kernel back end must pass through the front ends unchanged, with errno set and
// no record returned.
TEST(FrontEnds, KernelFailureReachesTheCaller)
{
    fake::Kernel kernel;
    kernel.familyPresent = false;
    tunnel_device *dev = nullptr;
    EXPECT_EQ(ipc_get_device(&dev, "dwexnosock0"), -EPROTONOSUPPORT);
    EXPECT_EQ(errno, EPROTONOSUPPORT);
    EXPECT_EQ(dev, nullptr);
    auto change = records::newDevice("dwexnosock0");
    EXPECT_NE(ipc_set_device(change.get()), 0);
    EXPECT_EQ(errno, EPROTONOSUPPORT);
}

// The names are not in alphabetical order on purpose, so a sorted list would fail: the order of
// the kernel has to be kept.
TEST(FrontEnds, ListingStartsWithTheKernelLinks)
{
    fake::Kernel kernel;
    kernel.getLinks = [&](const nlmsghdr *r) -> std::vector<Bytes> {
        return { fake::concat({ link(r->nlmsg_seq, "awg3", "amneziawg"), link(r->nlmsg_seq, "awg1", "amneziawg") }),
                 fake::done(r->nlmsg_seq) };
    };
    char *list = ipc_list_devices();
    ASSERT_NE(list, nullptr) << strerror(errno);
    std::vector<std::string> got;
    // The result is a row of terminated names that ends with an empty one, held in one buffer that
    // the caller frees.
    for (const char *p = list; *p; p += strlen(p) + 1)
        got.emplace_back(p);
    free(list);
    // At least two and not exactly two, because sockets of daemons on this machine may add names
    // after those of the kernel.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "awg3");
    EXPECT_EQ(got[1], "awg1");
}

} // namespace

namespace {

// syncconf through the kernel: the live peers the file no longer names are
// removed first, in descending key order, one element each (public key and
// the remove flag alone), across as many messages as they need; a peer the
// kernel split over consecutive elements is removed once.
TEST(SyncFile, RemovesLivePeersTheFileNoLongerNamesFirst)
{
    // The seed wraps, so key order and the order of n have little in common, and the sorting is
    // really tested. The number in the last four bytes keeps the keys distinct.
    auto keyOf = [](int n) {
        Bytes k = key(static_cast<uint8_t>(n * 37));
        memcpy(k.data() + 28, &n, 4);
        return k;
    };
    auto live = records::newDevice("awg0");
    std::vector<Bytes> gone;
    for (int n = 0; n < 3000; ++n) {
        records::addPeer(live.get(), keyOf(n));
        // Gives the live device two neighbouring elements of one key, as the kernel does for a
        // peer it had to split. 5 is not a multiple of 3, so this peer must go, and it must be
        // removed once.
        if (n == 5)
            records::addPeer(live.get(), keyOf(n)); // the same peer again, right after
        // Multiples of 3 stay in the file: 1000 peers are kept and 2000 must be removed.
        if (n % 3)
            gone.push_back(keyOf(n));
    }
    // Vectors compare byte by byte from the front, so this is descending order of the key bytes,
    // the order in which the removals are expected.
    std::sort(gone.begin(), gone.end(), [](const Bytes &a, const Bytes &b) { return a > b; });

    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char folder[] = "/tmp/peerctl-sync-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/wg.conf";
    std::string text;
    std::vector<Bytes> kept;
    for (int n = 0; n < 3000; n += 3) {
        char base64[KEY_BASE64_LEN];
        key_to_base64(base64, keyOf(n).data());
        // The entries that stay have one allowed IP each, by which they can be told from the
        // removals below.
        text += std::string("[Peer]\nPublicKey = ") + base64 + "\nAllowedIPs = 10.0.0.1/32\n";
        kept.push_back(keyOf(n));
    }
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the command reads the file.
    std::ofstream(path) << text;

    auto dump = records::changeMessages(live.get(), 3); // through a fake kernel of its own
    fake::Kernel kernel;
    kernel.getDevice = records::replayAsDump(dump);
    const char *argv[] = { "syncconf", "awg0", path.c_str() };
    // setconf_main gets the command name as its first argument, and "syncconf" is what makes it
    // compare with the live peers. The file can go as soon as the call has returned.
    EXPECT_EQ(setconf_main(3, argv), 0);
    unlink(path.c_str());
    rmdir(folder);

    std::vector<std::vector<Attr>> elements;
    for (const Bytes &message : kernel.sentOfType(kernel.familyId)) {
        // The get request for the live peers has the same message type but another command, so it
        // is passed over here.
        if (reinterpret_cast<const genlmsghdr *>(message.data() + NLMSG_HDRLEN)->cmd != 1)
            continue;
        auto attrs = records::messageAttrs(message);
        if (const Attr *peers = records::find(attrs, 8))
            for (const Attr &element : peers->children()) {
                // A peer continued in the next message is one peer.
                auto values = element.children();
                // Compares with the last element kept, also across messages, so a continued peer
                // is counted once. A doubled removal of peer 5 would be folded here as well, if it
                // came right after the first.
                if (!elements.empty() && records::find(elements.back(), 1)->payload == records::find(values, 1)->payload)
                    continue;
                elements.push_back(values);
            }
    }
    // 2000 removals and 1000 kept peers. The exact number is needed before the two loops below
    // index into the list.
    ASSERT_EQ(elements.size(), gone.size() + kept.size());
    for (size_t i = 0; i < gone.size(); ++i) {
        // A removal has the key and the flags and nothing else, which keeps it small and lets many
        // share one message.
        ASSERT_EQ(elements[i].size(), 2u) << i;
        EXPECT_EQ(records::find(elements[i], 1)->payload, gone[i]) << i;
        // The value 1 is the remove flag alone.
        EXPECT_EQ(records::find(elements[i], 3)->u32(), 1u) << i;
    }
    // The kept peers follow in the order of the file, after all removals, and each carries its
    // list of allowed IPs.
    for (size_t i = 0; i < kept.size(); ++i) {
        const auto &element = elements[gone.size() + i];
        EXPECT_EQ(records::find(element, 1)->payload, kept[i]) << i;
        EXPECT_NE(records::find(element, 9), nullptr) << i;
    }
    expectSocketsClosed(kernel);
}

} // namespace
