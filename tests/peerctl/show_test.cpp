/*
 * Checks the text pieces from which the status output is made: handshake ages, byte counts,
 * endpoints, the order of peers and the cleaning of outside text. Expected texts are written in
 * their coloured form, and withoutEscapes derives the plain form from them, so one table covers
 * both modes. Byte counts are also compared with printf over a large range of values.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "show.h"
#include "terminal.h"
}

namespace {

// The escape sequences for cyan, which marks unit names, and for the reset after them.
const std::string C = "\33[36m", R = "\33[0m";

// The colour-free form of a coloured text: every "ESC [" sequence removed.
std::string withoutEscapes(const std::string &text)
{
	std::string out;
	for (size_t i = 0; i < text.size(); ++i) {
		if (text[i] == '\33' && i + 1 < text.size() && text[i + 1] == '[') {
			// Stops on the letter that ends the sequence, and the outer loop's increment then
			// steps over it. In "\33[36mB" the inner loop halts at m and copying resumes at B.
			for (i += 2; i < text.size() && !isalpha(static_cast<unsigned char>(text[i])); ++i)
				;
			continue;
		}
		out += text[i];
	}
	return out;
}

// The plural s lies inside the coloured part, and only 1 goes without it: 2 gives "2 days", with
// "days" coloured.
std::string unit(unsigned long long n, const char *name)
{
	return std::to_string(n) + " " + C + name + (n == 1 ? "" : "s") + R;
}

TEST(Show, HandshakeAge)
{
	const int64_t now = 1700000000;
	// Units whose count is zero are left out: two years, two days and two minutes name no hours or
	// seconds. A year counts as 365 days. The age -1 puts the handshake one second in the future,
	// which yields the warning in place of an age.
	const struct {
		int64_t secondsAgo;
		std::string text;
	} cases[] = {
		{ 0, "Now" },
		{ 1, unit(1, "second") + " ago" },
		{ 59, unit(59, "second") + " ago" },
		{ 3600, unit(1, "hour") + " ago" },
		{ 86400 + 3600 + 60 + 1, unit(1, "day") + ", " + unit(1, "hour") + ", " + unit(1, "minute") + ", " + unit(1, "second") + " ago" },
		{ 365LL * 86400, unit(1, "year") + " ago" },
		{ 2 * 365LL * 86400 + 2 * 86400 + 2 * 60, unit(2, "year") + ", " + unit(2, "day") + ", " + unit(2, "minute") + " ago" },
		{ -1, "(\33[31mSystem clock wound backward; connection problems may ensue.\33[0m)" },
	};
	for (const auto &c : cases) {
		timespec64 t = { now - c.secondsAgo, 0 };
		EXPECT_EQ(ago(&t, now, true), c.text) << c.secondsAgo;
		EXPECT_EQ(ago(&t, now, false), withoutEscapes(c.text)) << c.secondsAgo;
	}
}

TEST(Show, ByteCounts)
{
	// The unit is chosen before rounding: 1048575 bytes are 1023.999 KiB, shown as 1024.00 KiB and
	// not as 1.00 MiB. TiB is the largest unit, so bigger counts just get a bigger number.
	const struct {
		uint64_t count;
		std::string text;
	} cases[] = {
		{ 0, "0 " + C + "B" + R },
		{ 1023, "1023 " + C + "B" + R },
		{ 1024, "1.00 " + C + "KiB" + R },
		{ 1536, "1.50 " + C + "KiB" + R },
		{ 1048575, "1024.00 " + C + "KiB" + R },
		{ 1048576, "1.00 " + C + "MiB" + R },
		{ 1073741824, "1.00 " + C + "GiB" + R },
		{ 1099511627776ULL, "1.00 " + C + "TiB" + R },
		{ 1099511627776ULL * 1536, "1536.00 " + C + "TiB" + R },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(bytes(c.count, true), c.text) << c.count;
		EXPECT_EQ(bytes(c.count, false), withoutEscapes(c.text)) << c.count;
	}
}

// The two decimals are rounded as printf rounds them, ties to even included.
TEST(Show, ByteCountsRoundAsPrintf)
{
	const char *units[] = { "KiB", "MiB", "GiB" };
	std::vector<uint64_t> counts;
	// Covers each count shown in KiB, exact ties among them: 1152 bytes are 1.125 KiB and round to
	// the even 1.12, while 1408 are 1.375 and round to 1.38.
	for (uint64_t n = 1024; n < 1024 * 1024; ++n)
		counts.push_back(n);
	for (uint64_t n = 1; n < 1024 * 1024; n += 7) {
		// The multiplication scatters the low bits, so the fractions vary while the counts stay
		// the same from run to run.
		counts.push_back(n << 10 | (n * 2654435761u & 1023));
		counts.push_back(n << 20 | (n * 2654435761u & 0xfffff));
		// Lands on whole or half MiB, or one byte past them: n = 1 gives 1572864 and n = 15 gives
		// 16252929.
		counts.push_back((n << 20) + 0x80000 * (n & 1) + (n & 2 ? 1 : 0));
	}
	char expected[64];
	for (uint64_t count : counts) {
		// Three units are enough, as the largest count built above stays below 1 << 40, where TiB
		// would begin.
		int unit = count < (1ULL << 20) ? 0 : count < (1ULL << 30) ? 1 : 2;
		snprintf(expected, sizeof(expected), "%.2f %s", (double)count / (double)(1ULL << (10 * (unit + 1))),
			 units[unit]);
		ASSERT_STREQ(bytes(count, false), expected) << count;
	}
}

tunnel_peer peerAt(int64_t sec, int64_t nsec)
{
	tunnel_peer p;
	// Zeroes the rest of the peer, so the compared peers differ in nothing but the handshake time.
	std::memset(&p, 0, sizeof(p));
	p.last_handshake_time.tv_sec = sec;
	p.last_handshake_time.tv_nsec = nsec;
	return p;
}

TEST(Show, PeerOrder)
{
	// The comparison sorts the latest handshake first and a peer without one last. Seconds decide,
	// and nanoseconds break a tie.
	const tunnel_peer never = peerAt(0, 0), old = peerAt(100, 0), newer = peerAt(200, 0), newerNs = peerAt(200, 5),
			  onlyNs = peerAt(0, 7);
	EXPECT_LT(peer_cmp(&newer, &old), 0);
	EXPECT_GT(peer_cmp(&old, &newer), 0);
	EXPECT_LT(peer_cmp(&newerNs, &newer), 0);
	EXPECT_LT(peer_cmp(&old, &never), 0);
	EXPECT_GT(peer_cmp(&never, &old), 0);
	EXPECT_EQ(peer_cmp(&never, &never), 0);
	EXPECT_EQ(peer_cmp(&old, &old), 0);
	// Nanoseconds alone still count as a handshake.
	EXPECT_LT(peer_cmp(&onlyNs, &never), 0);
}

TEST(Show, EndpointText)
{
	union tunnel_endpoint ep;
	std::memset(&ep, 0, sizeof(ep));
	ep.addr4.sin_family = AF_INET;
	ep.addr4.sin_port = htons(51820);
	inet_pton(AF_INET, "192.0.2.1", &ep.addr4.sin_addr);
	EXPECT_STREQ(endpoint(&ep), "192.0.2.1:51820");
	// The two address forms share storage, so the IPv4 bytes must be cleared before the IPv6
	// fields are set.
	std::memset(&ep, 0, sizeof(ep));
	ep.addr6.sin6_family = AF_INET6;
	ep.addr6.sin6_port = htons(443);
	inet_pton(AF_INET6, "2001:db8::1", &ep.addr6.sin6_addr);
	EXPECT_STREQ(endpoint(&ep), "[2001:db8::1]:443");
	// Only the address changes; family and port stay. A mapped IPv4 address must still be
	// bracketed like other IPv6 ones.
	inet_pton(AF_INET6, "::ffff:10.0.0.1", &ep.addr6.sin6_addr);
	EXPECT_STREQ(endpoint(&ep), "[::ffff:10.0.0.1]:443");
}

TEST(Show, PlainUnitsAreTheColouredOnesWithoutEscapes)
{
	EXPECT_EQ(withoutEscapes("\33[0m\33[32m\33[1minterface\33[0m: wg0"), "interface: wg0");
	const int64_t now = 1700000000;
	for (int64_t secondsAgo : { -5LL, 0LL, 1LL, 61LL, 3599LL, 90061LL, 31536000LL * 3 + 7 }) {
		timespec64 t = { now - secondsAgo, 0 };
		// Copied into a string before the plain call, so it does not matter whether both calls
		// write to the same buffer.
		const std::string coloured = ago(&t, now, true);
		EXPECT_EQ(ago(&t, now, false), withoutEscapes(coloured)) << secondsAgo;
	}
	for (uint64_t count : { 0ULL, 1ULL, 1023ULL, 5000ULL, 1ULL << 33, ~0ULL }) {
		const std::string coloured = bytes(count, true);
		// Without this check a coloured form that lost its colours would equal the plain one and
		// pass unnoticed.
		EXPECT_NE(coloured.find("\33[36m"), std::string::npos) << count;
		EXPECT_EQ(bytes(count, false), withoutEscapes(coloured)) << count;
	}
}

TEST(Terminal, StripsControlCharactersOfOutsideText)
{
	// Only the control characters themselves go: of an escape sequence the printable rest, such as
	// "[2J", remains as harmless text. The bytes c2 80 to c2 9f encode the C1 controls and are
	// removed as a pair, while c2 a0 is the first character beyond them and stays.
	const struct {
		const char *in, *out;
	} cases[] = {
		{ "plain text", "plain text" },
		{ "tab\tkept", "tab\tkept" },
		{ "x\33]0;owned\a\33[2Jy\rz\n", "x]0;owned[2Jyz" },
		{ "del\x7f", "del" },
		{ "c1 raw \x9b" "31m\x85", "c1 raw 31m" },
		{ "c1 utf8 \xc2\x9b" "31m\xc2\x80", "c1 utf8 31m" },
		{ "kept \xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "kept \xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" },
		// Broken sequences: their stray C1 bytes go, other bytes stay.
		{ "\xc2", "\xc2" },
		{ "\xe0\x80\x9b", "\xe0" },
		{ "\xc0\x9b", "\xc0" },
		{ "\xe2\x82", "\xe2" },
		{ "", "" },
	};
	for (const auto &c : cases) {
		// The function edits the text in place, so each case needs a writable copy.
		std::string buffer = c.in;
		terminal_strip_controls(buffer.data());
		EXPECT_STREQ(buffer.c_str(), c.out) << c.in;
	}
}

}  // namespace
