/*
 * Checks the shared data types of the tool and the conversions between them and text: number
 * ranges, endpoints, ports and IP addresses. Range readers run through one table checker that also
 * shows that a refused text changes nothing. Hand-written address code is compared with the
 * platform's own functions, on chosen cases and on pseudo-random ones that repeat exactly on each
 * run. The device lists are built and freed here as well, which fixes who owns their memory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <array>
#include <vector>
#include <arpa/inet.h>
#include <netdb.h>

extern "C" {
#include "type.h"
}

namespace {

// The limits are 64 bits wide so that one table type serves both range widths. They count only
// where ok is true.
struct RangeCase {
	const char *text;
	bool ok;
	uint64_t min, max;
};

// Reads every case with `read`; a refused text leaves the output as it was.
template <typename Range, typename Read, typename Min, typename Max>
void checkRangeCases(const RangeCase *begin, const RangeCase *end, Read read, Min min, Max max, Range untouched)
{
	for (const RangeCase *c = begin; c != end; ++c) {
		// Starts each case from the sentinel again, so a value written by an earlier case cannot
		// hide a write on failure.
		Range r = untouched;
		EXPECT_EQ(read(&r, c->text), c->ok) << '"' << c->text << '"';
		if (c->ok) {
			EXPECT_EQ(min(r), c->min) << c->text;
			EXPECT_EQ(max(r), c->max) << c->text;
		} else {
			EXPECT_EQ(r, untouched) << "touched on failure: " << c->text;
		}
	}
}

TEST(Type, U32RangeReading)
{
	// Blanks and a plus sign may precede either number, but nothing may follow one. A missing
	// upper end behaves like zero: "0-" is the range 0 to 0, while "5-" is refused just like the
	// reversed "9-3".
	const RangeCase cases[] = {
		{ "7", true, 7, 7 },
		{ "3-9", true, 3, 9 },
		{ "3-3", true, 3, 3 },
		{ "0", true, 0, 0 },
		{ "0-", true, 0, 0 },
		{ " 5", true, 5, 5 },
		{ "+5", true, 5, 5 },
		{ "\t+5-+8", true, 5, 8 },
		{ "5- 8", true, 5, 8 },
		{ "4294967295", true, 4294967295u, 4294967295u },
		{ "1-4294967295", true, 1, 4294967295u },
		{ "4294967296", false, 0, 0 },
		{ "1-4294967296", false, 0, 0 },
		{ "99999999999999999999999", false, 0, 0 },
		{ "9-3", false, 0, 0 },
		{ "5-", false, 0, 0 },
		{ "5x", false, 0, 0 },
		{ "x", false, 0, 0 },
		{ "", false, 0, 0 },
		{ "5-7x", false, 0, 0 },
		{ "-5", false, 0, 0 },
		{ "5 ", false, 0, 0 },
		{ "5--7", false, 0, 0 },
		{ "5-7-9", false, 0, 0 },
		{ "++5", false, 0, 0 },
		{ "5-+", false, 0, 0 },
	};
	// No accepted case produces the sentinel: its lower end would be 0xcafef00d and its upper end
	// 0xdeadbeef.
	checkRangeCases(std::begin(cases), std::end(cases), u32_range_from_string, u32_range_min, u32_range_max,
			u32_range{ 0xdeadbeefcafef00dULL });
}

TEST(Type, U16RangeReading)
{
	const RangeCase cases[] = {
		{ "25", true, 25, 25 },
		{ "10-20", true, 10, 20 },
		{ "65535", true, 65535, 65535 },
		{ "0-65535", true, 0, 65535 },
		{ "65536", false, 0, 0 },
		{ "1-65536", false, 0, 0 },
		{ "0-", true, 0, 0 },
		{ "5-", false, 0, 0 },
		{ "off", false, 0, 0 },
		{ "", false, 0, 0 },
	};
	// The same checks as for the wide ranges, with the limit at 65535.
	checkRangeCases(std::begin(cases), std::end(cases), u16_range_from_string, u16_range_min, u16_range_max,
			u16_range{ 0x12345678u });
}

TEST(Type, RangeLayout)
{
	u32_range r32;
	ASSERT_TRUE(u32_range_from_string(&r32, "5-9"));
	// The lower end sits in the low half and the upper end in the high half: 5 and 9 make
	// 38654705669 here, and 10 and 20 make 1310730 in the narrow form.
	EXPECT_EQ(r32, 5ULL | (9ULL << 32));
	u16_range r16;
	ASSERT_TRUE(u16_range_from_string(&r16, "10-20"));
	EXPECT_EQ(r16, 10u | (20u << 16));
}

TEST(Type, RangeText)
{
	// A range whose two ends are equal is written as a single number.
	EXPECT_STREQ(u32_range_to_string(u32_range_make(7, 7)), "7");
	EXPECT_STREQ(u32_range_to_string(u32_range_make(3, 9)), "3-9");
	EXPECT_STREQ(u32_range_to_string(u32_range_make(0, 4294967295u)), "0-4294967295");
	EXPECT_STREQ(u32_range_to_string(u32_range_make(4294967295u, 4294967295u)), "4294967295");
	EXPECT_STREQ(u16_range_to_string(0), "0");
	EXPECT_STREQ(u16_range_to_string(u16_range_make(65535, 65535)), "65535");
	EXPECT_STREQ(u16_range_to_string(u16_range_make(1, 65535)), "1-65535");
}

TEST(Type, RangeTextRoundTrips)
{
	// These are texts in the form the writer produces. "3-3" can be read as well but would come
	// back as "3".
	const char *texts[] = { "7", "3-9", "0", "1-4294967295" };
	for (const char *text : texts) {
		u32_range r;
		ASSERT_TRUE(u32_range_from_string(&r, text));
		EXPECT_STREQ(u32_range_to_string(r), text);
	}
}

TEST(Type, RangeTextSharesOneBufferPerOperation)
{
	const char *first = u32_range_to_string(u32_range_make(1, 2));
	const char *second = u32_range_to_string(u32_range_make(3, 4));
	// The second call overwrote the text of the first, so a caller has to use or copy a text
	// before asking for the next one.
	EXPECT_EQ(first, second);
	EXPECT_STREQ(first, "3-4");
	// The narrow ranges write to a buffer of their own, so one text of each width can be held at
	// the same time.
	EXPECT_NE(static_cast<const void *>(u16_range_to_string(1)), static_cast<const void *>(first));
}

TEST(Type, AppendKeepsOrderAndLastLinks)
{
	// The device must start zeroed, as appending relies on null list ends. It and what hangs on it
	// come from the C allocator because free_tunnel_device releases them all.
	auto *dev = static_cast<tunnel_device *>(calloc(1, sizeof(tunnel_device)));
	tunnel_peer *peers[3];
	for (auto &p : peers) {
		p = static_cast<tunnel_peer *>(calloc(1, sizeof(tunnel_peer)));
		tunnel_device_append_peer(dev, p);
		EXPECT_EQ(dev->last_peer, p);
	}
	for (int i = 0; i < 2; ++i) {
		auto *ip = static_cast<tunnel_allowedip *>(calloc(1, sizeof(tunnel_allowedip)));
		// The prefix length serves as a mark here, so that the order of the two entries can be
		// told apart below.
		ip->cidr = static_cast<uint8_t>(i);
		tunnel_peer_append_allowedip(peers[1], ip);
	}
	EXPECT_EQ(dev->first_peer, peers[0]);
	EXPECT_EQ(peers[0]->next_peer, peers[1]);
	EXPECT_EQ(peers[1]->next_peer, peers[2]);
	EXPECT_EQ(peers[2]->next_peer, nullptr);
	EXPECT_EQ(peers[1]->first_allowedip->cidr, 0);
	EXPECT_EQ(peers[1]->first_allowedip->next_allowedip, peers[1]->last_allowedip);
	EXPECT_EQ(peers[1]->last_allowedip->cidr, 1);
	// These strings belong to the device from here on and are released with it.
	dev->i1 = strdup("<b 0x01>");
	dev->i5 = strdup("<r 16>");
	// AddressSanitizer reports a leak here if anything is left behind.
	free_tunnel_device(dev);
	// A null device must be accepted, so callers can free without checking first.
	free_tunnel_device(nullptr);
}

TEST(Type, EndpointSplitting)
{
	struct Case {
		const char *text;
		endpoint_split result;
		const char *host, *port;
	};
	// Without brackets the last colon divides host from port, so "2001:db8::1:443" gives port 443.
	// An empty host is allowed but an empty port is not, and after a closing bracket a colon must
	// follow at once.
	const Case cases[] = {
		{ "192.0.2.1:51820", ENDPOINT_SPLIT, "192.0.2.1", "51820" },
		{ "[2001:db8::1]:443", ENDPOINT_SPLIT, "2001:db8::1", "443" },
		{ "2001:db8::1:443", ENDPOINT_SPLIT, "2001:db8::1", "443" },
		{ "host.example:domain", ENDPOINT_SPLIT, "host.example", "domain" },
		{ ":7", ENDPOINT_SPLIT, "", "7" },
		{ "[]:7", ENDPOINT_SPLIT, "", "7" },
		{ "[::1", ENDPOINT_NO_BRACE, nullptr, nullptr },
		{ "[::1]", ENDPOINT_NO_PORT, nullptr, nullptr },
		{ "[::1]:", ENDPOINT_NO_PORT, nullptr, nullptr },
		{ "[::1]x7", ENDPOINT_NO_PORT, nullptr, nullptr },
		{ "192.0.2.1:", ENDPOINT_NO_PORT, nullptr, nullptr },
		{ "192.0.2.1", ENDPOINT_NO_PORT, nullptr, nullptr },
		{ "", ENDPOINT_NO_PORT, nullptr, nullptr },
	};
	for (const Case &c : cases) {
		// The function takes writable text, and host and port are read below while this copy is
		// still alive.
		std::string text = c.text;
		char *host = nullptr, *port = nullptr;
		EXPECT_EQ(split_endpoint_text(text.data(), &host, &port), c.result) << c.text;
		// On a refusal only the result code is checked, not host and port.
		if (c.result != ENDPOINT_SPLIT)
			continue;
		ASSERT_TRUE(host && port) << c.text;
		EXPECT_STREQ(host, c.host) << c.text;
		EXPECT_STREQ(port, c.port) << c.text;
	}
}

// Exactly the texts the resolver reads as a number, and only those above 65535.
TEST(Type, PortTextBeyondSixteenBits)
{
	// A negative number counts as beyond the range, but "-0" is simply zero. Text with anything
	// after its digits, such as "70000x" or "0x10000", is no number and so never exceeds.
	const struct {
		const char *port;
		bool exceeds;
	} cases[] = {
		{ "65535", false }, { "65536", true },   { "70000", true },	 { "+70000", true },
		{ " 70000", true }, { "\t\n+65536", true }, { "-1", true },	 { "-0", false },
		{ "+0", false },    { "99999999999999999999999", true },	 { "70000x", false },
		{ "https", false }, { " ", false },	  { "+", false },	 { "0x10000", false },
	};
	for (const auto &c : cases)
		EXPECT_EQ(port_text_exceeds_range(c.port), c.exceeds) << c.port;
}

// Fixes the flags to their bit positions, so a flag inserted or reordered elsewhere cannot shift
// them unnoticed.
TEST(Type, PresenceBitNumbers)
{
	EXPECT_EQ(DEVICE_HAS_H4, 1u << 13);
	EXPECT_EQ(DEVICE_HAS_S3, 1u << 14);
	EXPECT_EQ(DEVICE_HAS_S4, 1u << 15);
	EXPECT_EQ(DEVICE_HAS_HEADER_PROTECTION_KEY, 1u << 21);
	EXPECT_EQ(DEVICE_HAS_DISABLE_COOKIES, 1u << 29);
	EXPECT_EQ(PEER_HAS_ADVANCED_SECURITY, 1u << 5);
}

}  // namespace

namespace {

// The text forms are written by hand; they must be the platform's, byte for byte.
TEST(AddressText, MatchesThePlatform)
{
	std::vector<std::array<uint8_t, 16>> addresses;
	// Zero takes three of the eight places, so that runs of zero words, which the text form
	// shortens to "::", come up often.
	const uint16_t pieces[] = { 0, 0, 0, 1, 0xffff, 0x10, 0xabc, 0xfe80 };
	uint32_t state = 99;
	// A simple generator with a fixed start that wraps at 32 bits, so a failing address turns up
	// again on the next run.
	auto next = [&state] { return state = state * 1103515245 + 12345; };
	for (int n = 0; n < 200000; ++n) {
		std::array<uint8_t, 16> a{};
		for (int w = 0; w < 8; ++w) {
			// One draw decides between the listed pieces and an arbitrary word, and a second draw
			// supplies the value.
			uint16_t word = next() >> 20 & 1 ? pieces[next() >> 16 & 7] : static_cast<uint16_t>(next() >> 8);
			// Words are stored high byte first, as addresses are: 0xfe80 becomes fe, 80.
			a[2 * w] = static_cast<uint8_t>(word >> 8);
			a[2 * w + 1] = static_cast<uint8_t>(word);
		}
		addresses.push_back(a);
	}
	for (int mapped = 0; mapped < 2; ++mapped) {
		std::array<uint8_t, 16> a{};
		a[10] = a[11] = mapped ? 0xff : 0;
		a[12] = 10;
		a[15] = 1;
		addresses.push_back(a);
	}
	// The all-zero address, where the whole text shrinks to "::".
	addresses.push_back({});
	for (const auto &a : addresses) {
		char expected[INET6_ADDRSTRLEN], text[INET6_ADDRSTRLEN];
		ASSERT_NE(inet_ntop(AF_INET6, a.data(), expected, sizeof(expected)), nullptr);
		// The returned length must leave out the terminating zero.
		ASSERT_EQ(ip_address_to_text(text, AF_INET6, a.data()), std::strlen(expected));
		ASSERT_STREQ(text, expected);
		// The first four bytes of the same data serve as an IPv4 address.
		ASSERT_NE(inet_ntop(AF_INET, a.data(), expected, sizeof(expected)), nullptr);
		ip_address_to_text(text, AF_INET, a.data());
		ASSERT_STREQ(text, expected);
	}
}

// The resolver's answer as an endpoint, for comparison. The union is zeroed first because callers
// compare it whole and the address may fill only part of it; if resolving fails, it stays zero.
union tunnel_endpoint resolved(const char *host, const char *port)
{
	struct addrinfo hints = {};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_DGRAM;
	hints.ai_protocol = IPPROTO_UDP;
	struct addrinfo *result;
	union tunnel_endpoint endpoint;
	std::memset(&endpoint, 0, sizeof(endpoint));
	if (getaddrinfo(host, port, &hints, &result) == 0) {
		std::memcpy(&endpoint, result->ai_addr, result->ai_addrlen);
		freeaddrinfo(result);
	}
	return endpoint;
}

TEST(AddressText, NumericEndpointsAreReadAsTheResolverReadsThem)
{
	// Only plain numeric forms are taken. Leading zeros are fine in a port but not in an IPv4
	// part, and a sign, a blank, a scope or a shortened address such as "10.1" is refused.
	const struct {
		const char *host, *port;
		bool numeric;
	} cases[] = {
		{ "10.0.0.1", "51820", true },	 { "255.255.255.255", "0", true }, { "2001:db8::1", "443", true },
		{ "::ffff:10.0.0.1", "65535", true }, { "::", "00080", true },	 { "10.0.0.1", "+80", false },
		{ "10.0.0.1", " 80", false },	 { "10.1", "80", false },	 { "010.0.0.1", "80", false },
		{ "fe80::1%1", "80", false },	 { "10.0.0.1", "65536", false }, { "10.0.0.1", "", false },
		{ "localhost", "80", false },
	};
	for (const auto &c : cases) {
		union tunnel_endpoint endpoint;
		std::memset(&endpoint, 0, sizeof(endpoint));
		ASSERT_EQ(endpoint_from_numeric_text(&endpoint, c.host, c.port), c.numeric) << c.host << " " << c.port;
		if (!c.numeric)
			continue;
		union tunnel_endpoint expected = resolved(c.host, c.port);
		// Compares all bytes of the union, so both sides must have been zeroed before they were
		// filled.
		EXPECT_EQ(std::memcmp(&endpoint, &expected, sizeof(endpoint)), 0) << c.host;
		char text[TUNNEL_ENDPOINT_TEXT_LEN], host[1025], service[32];
		ASSERT_EQ(tunnel_endpoint_to_text(&endpoint, text, sizeof(text)), 0);
		// The length has to match the address family, as the union itself is larger than an IPv4
		// address.
		ASSERT_EQ(getnameinfo(&endpoint.addr, endpoint.addr.sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6),
				      host, sizeof(host), service, sizeof(service), NI_DGRAM | NI_NUMERICSERV | NI_NUMERICHOST),
			  0);
		const bool bracket = endpoint.addr.sa_family == AF_INET6;
		// IPv6 addresses need the brackets, or their last group would run into the port.
		EXPECT_EQ(std::string(text), (bracket ? "[" + std::string(host) + "]" : std::string(host)) + ":" + service);
	}
}

} // namespace

namespace {

TEST(AddressText, DottedQuadsAreReadAsThePlatformReadsThem)
{
	std::vector<std::string> texts = { "0.0.0.0", "255.255.255.255", "1.2.3.4", "01.2.3.4", "1.2.3.04", "256.1.1.1",
					   "1.2.3", "1.2.3.4.", "1.2.3.4.5", ".1.2.3", "1..2.3", "1.2.3.4 ", " 1.2.3.4",
					   "1.2.3.-4", "1.2.3.4x", "", "0", "00.0.0.0", "1000.1.1.1", "10.0.0.1/24" };
	// Digits and the dot appear twice and the x once, so the random texts come near to addresses
	// while a few hold a foreign character.
	const char alphabet[] = "0123456789.0123456789.x";
	uint32_t state = 7;
	for (int n = 0; n < 200000; ++n) {
		std::string text;
		state = state * 1103515245 + 12345;
		int length = static_cast<int>(state >> 16) % 16;
		for (int i = 0; i < length; ++i) {
			state = state * 1103515245 + 12345;
			text += alphabet[(state >> 16) % (sizeof(alphabet) - 1)];
		}
		texts.push_back(text);
		// And quads of numbers around the limits, some with a leading zero.
		std::string quad;
		for (int part = 0; part < 4; ++part) {
			state = state * 1103515245 + 12345;
			// Values reach 299, so those from 256 up test the limit of a part.
			unsigned int number = (state >> 16) % 300;
			// Multiples of 17 get an extra zero in front: 17 becomes "017" and 0 becomes "00",
			// both of which must be refused.
			quad += (part ? "." : "") + std::string(number % 17 == 0 ? "0" : "") + std::to_string(number);
		}
		texts.push_back(quad);
	}
	int accepted = 0;
	for (const std::string &text : texts) {
		uint8_t expected[4] = {}, got[4] = {};
		const bool platform = inet_pton(AF_INET, text.c_str(), expected) == 1;
		ASSERT_EQ(ipv4_from_text(text.c_str(), got), platform) << text;
		if (platform) {
			EXPECT_EQ(std::memcmp(got, expected, 4), 0) << text;
			++accepted;
		}
	}
	// Guards against a run in which nearly all texts are refused. About 240 of the 300 values make
	// a valid part, so some 41 percent of the 200000 quads, roughly 82000, should pass.
	EXPECT_GT(accepted, 50000);
}

} // namespace
