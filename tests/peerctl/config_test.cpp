/*
 * Drives the configuration parser from both of its entries and checks the device it builds and the
 * exact text it writes to stderr. File text goes through config_read_init, config_read_line and
 * config_read_finish in that order, while argument words go to config_read_cmd in one call; a null
 * device means the input was refused. Many tests are tables whose rows run through one loop. The
 * stderr capture, the retry variable in the environment and the exit handler are process-wide, so
 * a test that changes them has to restore them.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include "config.h"
}

namespace {

// The expectKey checks show that KEY1 parses to 32 bytes of value 1 and KEY2 to 32 bytes of value
// 2, so one byte tells which key landed in a field.
const char *const KEY1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const char *const KEY2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";

// The device is built by C code, so it goes back through free_tunnel_device and not through
// delete. unique_ptr skips the deleter for null.
struct DeviceFree {
	void operator()(tunnel_device *device) const { free_tunnel_device(device); }
};
using Device = std::unique_ptr<tunnel_device, DeviceFree>;

struct Result {
	Device device;
	std::string error;
};

// Feeds `text` line by line, as setconf does.
Device readLines(const std::string &text, bool append = false)
{
	config_parse_state state;
	if (!config_read_init(&state, append))
		return nullptr;
	std::istringstream in(text);
	std::string line;
	// getline removes the newline, so it is put back to give the parser whole lines. The first
	// refused line ends the read.
	while (std::getline(in, line)) {
		if (!config_read_line(&state, (line + "\n").c_str()))
			return nullptr;
	}
	// This step can still refuse: that a peer has no public key is known only when no further line
	// can supply one.
	return Device(config_read_finish(&state));
}

// As readLines, keeping what went to stderr.
Result readFile(const std::string &text, bool append = false)
{
	// The capture has to be closed by GetCapturedStderr, since googletest allows one stderr
	// capture at a time. EXPECT_EXIT captures stderr itself, so the death tests call readLines and
	// readWords directly.
	testing::internal::CaptureStderr();
	Device device = readLines(text, append);
	return { std::move(device), testing::internal::GetCapturedStderr() };
}

Device readWords(const std::vector<std::string> &words)
{
	// The pointers borrow from words, which has to outlive the call. There is no null entry at the
	// end as in main's argv; the count alone bounds the array.
	std::vector<const char *> argv;
	for (const auto &word : words)
		argv.push_back(word.c_str());
	return Device(config_read_cmd(argv.data(), static_cast<int>(argv.size())));
}

Result readCommand(const std::vector<std::string> &words)
{
	testing::internal::CaptureStderr();
	Device device = readWords(words);
	return { std::move(device), testing::internal::GetCapturedStderr() };
}

// ASSERT_EQ needs a function returning void and leaves only this helper, so the calling test goes
// on after a mismatch.
void expectKey(const uint8_t *key, uint8_t byte)
{
	for (int i = 0; i < 32; ++i)
		ASSERT_EQ(key[i], byte) << "byte " << i;
}

std::string allowedIps(const tunnel_peer *peer)
{
	std::string out;
	for (const tunnel_allowedip *ip = peer->first_allowedip; ip; ip = ip->next_allowedip) {
		char text[INET6_ADDRSTRLEN];
		// The address of ip6 is passed for IPv4 entries too, which relies on both kinds of address
		// starting at the same place in the entry.
		inet_ntop(ip->family, &ip->ip6, text, sizeof(text));
		out += (out.empty() ? "" : ",") + std::string(text) + "/" + std::to_string(ip->cidr);
	}
	return out;
}

// Picks the address form by family and turns the port into host order. A space parts host and port
// because IPv6 text has colons: [2001:db8::1]:443 becomes "2001:db8::1 443".
std::string endpointText(const tunnel_peer *peer)
{
	char host[INET6_ADDRSTRLEN] = "";
	uint16_t port = 0;
	if (peer->endpoint.addr.sa_family == AF_INET) {
		inet_ntop(AF_INET, &peer->endpoint.addr4.sin_addr, host, sizeof(host));
		port = ntohs(peer->endpoint.addr4.sin_port);
	} else if (peer->endpoint.addr.sa_family == AF_INET6) {
		inet_ntop(AF_INET6, &peer->endpoint.addr6.sin6_addr, host, sizeof(host));
		port = ntohs(peer->endpoint.addr6.sin6_port);
	} else {
		return "(none)";
	}
	return std::string(host) + " " + std::to_string(port);
}

size_t peerCount(const tunnel_device *device)
{
	size_t count = 0;
	for (const tunnel_peer *peer = device->first_peer; peer; peer = peer->next_peer)
		++count;
	return count;
}

// The file is unlinked by the destructor, so the object must outlive each parse that opens its
// path.
class TempFile {
public:
	explicit TempFile(const std::string &content)
	{
		char name[] = "/tmp/peerctl-config-test-XXXXXX";
		int fd = mkstemp(name);
		// mkstemp writes the chosen name over the X characters in the array, so the copy has to
		// come after the call.
		path_ = name;
		if (fd >= 0) {
			if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
				path_.clear();
			close(fd);
		}
	}
	~TempFile() { unlink(path_.c_str()); }
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

TEST(ConfigFile, SetconfForcesReplacePeersPrivateKeyAndFwmarkButAddconfForcesNothing)
{
	// With append false, the port is the only setting named, yet the private key and the fwmark
	// are also marked as present, with value zero, and the replace-peers bit is set.
	Result set = readFile("[Interface]\nListenPort = 1\n");
	ASSERT_TRUE(set.device);
	EXPECT_EQ(set.device->flags, DEVICE_REPLACE_PEERS | DEVICE_HAS_PRIVATE_KEY | DEVICE_HAS_FWMARK |
					     DEVICE_HAS_LISTEN_PORT);
	expectKey(set.device->private_key, 0);
	EXPECT_EQ(set.device->fwmark, 0u);

	Result add = readFile("[Interface]\nListenPort = 1\n", true);
	ASSERT_TRUE(add.device);
	EXPECT_EQ(add.device->flags, static_cast<uint32_t>(DEVICE_HAS_LISTEN_PORT));
}

// lines may hold several lines to test repetition. bit is compared with the whole of flags, so a
// stray extra bit fails the row too.
struct DeviceCase {
	const char *lines;
	uint32_t bit;
	std::function<void(const tunnel_device &)> check;
};

TEST(ConfigFile, InterfaceKeysSetTheirValueAndBit)
{
	const DeviceCase cases[] = {
		{ "listenport = 51820", DEVICE_HAS_LISTEN_PORT, [](auto &d) { EXPECT_EQ(d.listen_port, 51820); } },
		{ "ListenPort=0", DEVICE_HAS_LISTEN_PORT, [](auto &d) { EXPECT_EQ(d.listen_port, 0); } },
		{ "FwMark = 0x10", DEVICE_HAS_FWMARK, [](auto &d) { EXPECT_EQ(d.fwmark, 16u); } },
		{ "FwMark = 1234", DEVICE_HAS_FWMARK, [](auto &d) { EXPECT_EQ(d.fwmark, 1234u); } },
		{ "FwMark = 0xffffffff", DEVICE_HAS_FWMARK, [](auto &d) { EXPECT_EQ(d.fwmark, 0xffffffffu); } },
		{ "FwMark = 4294967295", DEVICE_HAS_FWMARK, [](auto &d) { EXPECT_EQ(d.fwmark, 0xffffffffu); } },
		{ "FwMark = 7\nFwMark = OFF", DEVICE_HAS_FWMARK, [](auto &d) { EXPECT_EQ(d.fwmark, 0u); } },
		{ "PrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=", DEVICE_HAS_PRIVATE_KEY,
		  [](auto &d) { expectKey(d.private_key, 1); } },
		{ "Jc = 4", DEVICE_HAS_JC, [](auto &d) { EXPECT_EQ(d.jc, 4); } },
		{ "jmin=10", DEVICE_HAS_JMIN, [](auto &d) { EXPECT_EQ(d.jmin, 10); } },
		{ "Jmax = 65535", DEVICE_HAS_JMAX, [](auto &d) { EXPECT_EQ(d.jmax, 65535); } },
		{ "S1 = 1", DEVICE_HAS_S1, [](auto &d) { EXPECT_EQ(d.s1, 1); } },
		{ "S2 = 2", DEVICE_HAS_S2, [](auto &d) { EXPECT_EQ(d.s2, 2); } },
		{ "S3 = 3", DEVICE_HAS_S3, [](auto &d) { EXPECT_EQ(d.s3, 3); } },
		{ "S4 = 4", DEVICE_HAS_S4, [](auto &d) { EXPECT_EQ(d.s4, 4); } },
		{ "H1 = 5-10", DEVICE_HAS_H1, [](auto &d) { EXPECT_EQ(d.h1, u32_range_make(5, 10)); } },
		{ "H2 = 4294967295", DEVICE_HAS_H2,
		  [](auto &d) { EXPECT_EQ(d.h2, u32_range_make(4294967295u, 4294967295u)); } },
		{ "H3 = 3", DEVICE_HAS_H3, [](auto &d) { EXPECT_EQ(d.h3, u32_range_make(3, 3)); } },
		{ "H4 = 1-2", DEVICE_HAS_H4, [](auto &d) { EXPECT_EQ(d.h4, u32_range_make(1, 2)); } },
		{ "I1 = <b 0x01> <r 10>  ", DEVICE_HAS_I1, [](auto &d) { EXPECT_STREQ(d.i1, "<b 0x01> <r 10>"); } },
		{ "i2\t=\t<c>\t<t>#<r 5>", DEVICE_HAS_I2, [](auto &d) { EXPECT_STREQ(d.i2, "<c>\t<t>"); } },
		{ "  I3 = <b 0x02> <c>", DEVICE_HAS_I3, [](auto &d) { EXPECT_STREQ(d.i3, "<b0x02><c>"); } },
		{ "I4 = first\nI4 = second", DEVICE_HAS_I4, [](auto &d) { EXPECT_STREQ(d.i4, "second"); } },
		{ "I5=a=b", DEVICE_HAS_I5, [](auto &d) { EXPECT_STREQ(d.i5, "a=b"); } },
		{ "HeaderProtectionKey = AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=", DEVICE_HAS_HEADER_PROTECTION_KEY,
		  [](auto &d) { expectKey(d.header_protection_key, 2); } },
		{ "ContentPaddingAddition = 1-2", DEVICE_HAS_CONTENT_PADDING_ADDITION,
		  [](auto &d) { EXPECT_EQ(d.content_padding_addition, u16_range_make(1, 2)); } },
		{ "RekeyAfterTime = 120", DEVICE_HAS_REKEY_AFTER_TIME,
		  [](auto &d) { EXPECT_EQ(d.rekey_after_time, u16_range_make(120, 120)); } },
		{ "RekeyTimeout = 5-10", DEVICE_HAS_REKEY_TIMEOUT,
		  [](auto &d) { EXPECT_EQ(d.rekey_timeout, u16_range_make(5, 10)); } },
		{ "RejectAfterTime = 180", DEVICE_HAS_REJECT_AFTER_TIME,
		  [](auto &d) { EXPECT_EQ(d.reject_after_time, u16_range_make(180, 180)); } },
		{ "KeepaliveTimeout = 10", DEVICE_HAS_KEEPALIVE_TIMEOUT,
		  [](auto &d) { EXPECT_EQ(d.keepalive_timeout, u16_range_make(10, 10)); } },
		{ "MaxHandshakeAttempts = 20-65535", DEVICE_HAS_MAX_HANDSHAKE_ATTEMPTS,
		  [](auto &d) { EXPECT_EQ(d.max_handshake_attempts, u16_range_make(20, 65535)); } },
		{ "RandomTrailers = On", DEVICE_HAS_RANDOM_TRAILERS, [](auto &d) { EXPECT_TRUE(d.random_trailers); } },
		{ "RandomTrailers = 7", DEVICE_HAS_RANDOM_TRAILERS, [](auto &d) { EXPECT_TRUE(d.random_trailers); } },
		{ "DisableCookies = 1\nDisableCookies = off", DEVICE_HAS_DISABLE_COOKIES,
		  [](auto &d) { EXPECT_FALSE(d.disable_cookies); } },
		{ "DisableCookies = 0", DEVICE_HAS_DISABLE_COOKIES, [](auto &d) { EXPECT_FALSE(d.disable_cookies); } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.lines);
		// With append false, the three extra bits seen in the setconf test would break the
		// equality check on flags.
		Result r = readFile(std::string("[Interface]\n") + c.lines + "\n", true);
		ASSERT_TRUE(r.device) << r.error;
		EXPECT_EQ(r.error, "");
		EXPECT_EQ(r.device->flags, c.bit);
		c.check(*r.device);
	}
}

TEST(ConfigFile, PeerKeysApplyToTheLastPeer)
{
	// The second Interface header comes after two peers and switches back to device keys, so
	// ListenPort 8 replaces 7. AllowedIPs is given twice for the first peer, and the entries add
	// up.
	Result r = readFile(std::string("[Interface]\nListenPort = 7\n"
					"[Peer]\nPublicKey = ") + KEY1 + "\n"
			    "Endpoint = 192.0.2.1:51820\n"
			    "AllowedIPs = 10.0.0.0/8, fd00::/8\n"
			    "AllowedIPs = 192.168.1.1\n"
			    "PersistentKeepalive = 25\n"
			    "PresharedKey = " + KEY2 + "\n"
			    "AdvancedSecurity = on\n"
			    "[Peer] # second\n"
			    "publickey=" + KEY2 + "\n"
			    "endpoint = [2001:db8::1]:443\n"
			    "[Interface]\n"
			    "ListenPort = 8\n");
	ASSERT_TRUE(r.device) << r.error;
	EXPECT_EQ(r.error, "");
	EXPECT_EQ(r.device->listen_port, 8);
	ASSERT_EQ(peerCount(r.device.get()), 2u);
	const tunnel_peer *first = r.device->first_peer, *second = first->next_peer;
	// An endpoint sets no bit of its own, so endpointText is the only check on it. The second peer
	// has the replace bit without any AllowedIPs line: in this file it comes with the peer, not
	// with the key.
	EXPECT_EQ(first->flags, PEER_REPLACE_ALLOWEDIPS | PEER_HAS_PUBLIC_KEY | PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL |
					PEER_HAS_PRESHARED_KEY | PEER_HAS_ADVANCED_SECURITY);
	expectKey(first->public_key, 1);
	expectKey(first->preshared_key, 2);
	EXPECT_EQ(endpointText(first), "192.0.2.1 51820");
	EXPECT_EQ(allowedIps(first), "10.0.0.0/8,fd00::/8,192.168.1.1/32");
	EXPECT_EQ(first->persistent_keepalive, u16_range_make(25, 25));
	EXPECT_TRUE(first->advanced_security);
	EXPECT_EQ(second->flags, PEER_REPLACE_ALLOWEDIPS | PEER_HAS_PUBLIC_KEY);
	expectKey(second->public_key, 2);
	EXPECT_EQ(endpointText(second), "2001:db8::1 443");
	EXPECT_EQ(allowedIps(second), "");
	EXPECT_EQ(r.device->last_peer, second);
}

TEST(ConfigFile, BlankAndCommentLinesAreAccepted)
{
	// A comment line or a line of blanks shrinks to nothing and is accepted even before the first
	// section header, where a key would be refused.
	Result r = readFile("# only a comment\n\n   \t\n[Interface] # section\nListenPort = 5 # port\n#\n");
	ASSERT_TRUE(r.device) << r.error;
	EXPECT_EQ(r.device->listen_port, 5);
	EXPECT_EQ(r.device->first_peer, nullptr);
}

struct WarningCase {
	const char *value;
	const char *entries;
	const char *warning;
};

TEST(ConfigFile, AllowedIpWithHostBitsWarnsAndIsKept)
{
	const WarningCase cases[] = {
		{ "10.0.0.1/24", "10.0.0.1/24", "Warning: AllowedIP has nonzero host part: 10.0.0.1/24\n" },
		{ "10.255.0.0/9", "10.255.0.0/9", "Warning: AllowedIP has nonzero host part: 10.255.0.0/9\n" },
		{ "fd00::1/64", "fd00::1/64", "Warning: AllowedIP has nonzero host part: fd00::1/64\n" },
		{ "10.128.0.0/9", "10.128.0.0/9", "" },
		{ "0.0.0.0/0", "0.0.0.0/0", "" },
		{ "::/0, 0.0.0.0/0", "::/0,0.0.0.0/0", "" },
		{ "10.0.0.1/32", "10.0.0.1/32", "" },
		{ "10.0.0.1/032", "10.0.0.1/32", "" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		Result r = readFile(std::string("[Peer]\nPublicKey = ") + KEY1 + "\nAllowedIPs = " + c.value + "\n");
		ASSERT_TRUE(r.device) << r.error;
		EXPECT_EQ(allowedIps(r.device->first_peer), c.entries);
		EXPECT_EQ(r.error, c.warning);
	}
}

// lines has no newline at its end, as the loops add it. message is the complete stderr text, empty
// where the parser refuses without printing.
struct ErrorCase {
	std::string lines;
	std::string message;
};

// Every malformed file is refused whole with its exact message.
TEST(ConfigFile, MalformedLinesFailWithTheirMessage)
{
	const std::string peer = std::string("[Peer]\nPublicKey = ") + KEY1 + "\n";
	// An unrecognized line is shown with its blanks removed, a bad value alone. A key before the
	// first header, under the wrong header or with no value counts as unrecognized. Range fields
	// are refused without a message, be it for reversed ends such as 9-3 or for overflow such as
	// 65536 in a 16-bit field. A comma at the end of AllowedIPs leaves an empty last entry, hence
	// the empty quotes.
	const ErrorCase cases[] = {
		{ "ListenPort = 51820", "Line unrecognized: `ListenPort=51820'\n" },
		{ "[Interface]\nListenPort =", "Line unrecognized: `ListenPort='\n" },
		{ "[Interface]\nListenPort = 70000", "Servname not supported for ai_socktype: `70000'\n" },
		{ "[Interface]\nListenPort = 99999999999999999999999",
		  "Servname not supported for ai_socktype: `99999999999999999999999'\n" },
		{ "[Interface]\nUnknown = 1", "Line unrecognized: `Unknown=1'\n" },
		{ "[Interface]\n[Interfaces]", "Line unrecognized: `[Interfaces]'\n" },
		{ "[Interface]\nI1", "Line unrecognized: `I1'\n" },
		{ "[Interface]\nI6 = x", "Line unrecognized: `I6=x'\n" },
		{ peer + "ListenPort = 1", "Line unrecognized: `ListenPort=1'\n" },
		{ "[Interface]\nEndpoint = 192.0.2.1:1", "Line unrecognized: `Endpoint=192.0.2.1:1'\n" },
		{ "[Interface]\nFwMark = 0X10", "Fwmark is neither 0/off nor 0-0xffffffff: `0X10'\n" },
		{ "[Interface]\nFwMark = 4294967296", "Fwmark is neither 0/off nor 0-0xffffffff: `4294967296'\n" },
		{ "[Interface]\nFwMark = 0x100000000", "Fwmark is neither 0/off nor 0-0xffffffff: `0x100000000'\n" },
		{ "[Interface]\nFwMark = 0x", "Fwmark is neither 0/off nor 0-0xffffffff: `0x'\n" },
		{ "[Interface]\nFwMark = -1", "Fwmark is neither 0/off nor 0-0xffffffff: `-1'\n" },
		{ "[Interface]\nFwMark = 12ab", "Fwmark is neither 0/off nor 0-0xffffffff: `12ab'\n" },
		{ "[Interface]\nFwMark = 0x-1", "Fwmark is neither 0/off nor 0-0xffffffff: `0x-1'\n" },
		{ "[Interface]\nH1 = 9-3", "" },
		{ "[Interface]\nH4 = 4294967296", "" },
		{ "[Interface]\nRekeyTimeout = 65536", "" },
		{ "[Interface]\nMaxHandshakeAttempts = 5x", "" },
		{ peer + "PersistentKeepalive = off", "" },
		{ "[Interface]\nRandomTrailers = yes", "Boolean value is neither on/off nor 0/1: `yes'\n" },
		{ peer + "AdvancedSecurity = -1", "Boolean value is neither on/off nor 0/1: `-1'\n" },
		{ peer + "PublicKey = AQEBAQ", "Key is not the correct length or format: `AQEBAQ'\n" },
		{ peer + "AllowedIPs = 10.0.0.0/33", "AllowedIP is not in the correct format: `10.0.0.0/33'\n" },
		{ peer + "AllowedIPs = 10.0.0.0/", "AllowedIP is not in the correct format: `10.0.0.0/'\n" },
		{ peer + "AllowedIPs = 10.0.0.0/+8", "AllowedIP is not in the correct format: `10.0.0.0/+8'\n" },
		{ peer + "AllowedIPs = 10.0.0.0/8/8", "AllowedIP is not in the correct format: `10.0.0.0/8/8'\n" },
		{ peer + "AllowedIPs = fd00::/129", "AllowedIP is not in the correct format: `fd00::/129'\n" },
		{ peer + "AllowedIPs = 10.0.0.256/32", "Unable to parse IP address: `10.0.0.256'\n" },
		{ peer + "AllowedIPs = fd00:::1", "Unable to parse IP address: `fd00:::1'\n" },
		{ peer + "AllowedIPs = 10.0.0.0/8,", "Unable to parse IP address: `'\n" },
		{ peer + "Endpoint = [::1]:", "Unable to find port of endpoint: `[::1]:'\n" },
		{ peer + "Endpoint = [::1]x51820", "Unable to find port of endpoint: `[::1]x51820'\n" },
		{ peer + "Endpoint = [::1", "Unable to find matching brace of endpoint: `[::1'\n" },
		{ peer + "Endpoint = 192.0.2.1", "Unable to find port of endpoint: `192.0.2.1'\n" },
		{ peer + "Endpoint = 192.0.2.1:", "Unable to find port of endpoint: `192.0.2.1:'\n" },
		{ peer + "Endpoint = 192.0.2.1:70000", "Servname not supported for ai_socktype: `192.0.2.1:70000'\n" },
		// The resolver would wrap these around to port 4464 or 65535.
		{ "[Interface]\nListenPort = +70000", "Servname not supported for ai_socktype: `+70000'\n" },
		{ "[Interface]\nListenPort = -1", "Servname not supported for ai_socktype: `-1'\n" },
		{ peer + "Endpoint = 127.0.0.1:+70000", "Servname not supported for ai_socktype: `127.0.0.1:+70000'\n" },
		{ peer + "Endpoint = [::1]:-65536", "Servname not supported for ai_socktype: `[::1]:-65536'\n" },
		{ "[Peer]\nEndpoint = 192.0.2.1:1", "A peer is missing a public key\n" },
		{ peer + "[Peer]", "A peer is missing a public key\n" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.lines);
		Result r = readFile(c.lines + "\n");
		EXPECT_FALSE(r.device);
		EXPECT_EQ(r.error, c.message);
	}
}

// Secret keys never appear in a message, wherever the line stands.
TEST(ConfigFile, SecretKeysAreNotEchoed)
{
	const std::string peer = std::string("[Peer]\nPublicKey = ") + KEY1 + "\n";
	// Only the last character before the padding differs from KEY1. 43 base64 characters carry 258
	// bits for a 256-bit key, so that character has two spare bits which a strict reader checks.
	const std::string bad = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQF=";
	// A secret key's name in its own section with a bad value gives a message without the value.
	// Elsewhere the name is shown and the rest becomes (hidden), with the equals sign kept if
	// there was one. Unknown names are treated alike when they are close to a secret name or when
	// the value is like a key: Secret with a full 44-character key is hidden, I6 with 42
	// characters is shown.
	const ErrorCase cases[] = {
		{ "[Interface]\nPrivateKey = " + bad, "Key is not the correct length or format\n" },
		{ "[Interface]\nPrivateKey = secretvalue", "Key is not the correct length or format\n" },
		{ "[Interface]\nHeaderProtectionKey = " + bad, "Key is not the correct length or format\n" },
		{ peer + "PresharedKey = " + bad, "Key is not the correct length or format\n" },
		{ "[Interface]\nPresharedKey = " + std::string(KEY2), "Line unrecognized: `PresharedKey=(hidden)'\n" },
		{ peer + "privatekey = " + KEY2, "Line unrecognized: `privatekey=(hidden)'\n" },
		{ "HeaderProtectionKey = " + std::string(KEY2), "Line unrecognized: `HeaderProtectionKey=(hidden)'\n" },
		// A missing or mistyped "=" leaves the key glued to its name.
		{ "[Interface]\nPrivateKey " + std::string(KEY2), "Line unrecognized: `PrivateKey(hidden)'\n" },
		{ "[Interface]\nPrivateKey: " + std::string(KEY2), "Line unrecognized: `PrivateKey(hidden)'\n" },
		{ peer + "PresharedKey " + KEY2, "Line unrecognized: `PresharedKey(hidden)'\n" },
		{ "[Interface]\nheaderprotectionkey" + std::string(KEY2),
		  "Line unrecognized: `headerprotectionkey(hidden)'\n" },
		// A misspelt name, or a value that looks like a key, hides the value.
		{ "[Interface]\nPrivatKey = " + std::string(KEY2), "Line unrecognized: `PrivatKey=(hidden)'\n" },
		{ peer + "Preshared-Key = " + KEY2, "Line unrecognized: `Preshared-Key=(hidden)'\n" },
		{ peer + "Preshared-Key = notakeyyet", "Line unrecognized: `Preshared-Key=(hidden)'\n" },
		{ "[Interface]\nprivate_key = abc", "Line unrecognized: `private_key=(hidden)'\n" },
		{ "[Interface]\nHeaderProtectonKy = " + bad, "Line unrecognized: `HeaderProtectonKy=(hidden)'\n" },
		{ "[Interface]\nSecret = " + std::string(KEY2), "Line unrecognized: `Secret=(hidden)'\n" },
		{ "[Interface]\nPrivatKey" + std::string(KEY2), "Line unrecognized: `PrivatKey(hidden)'\n" },
		{ "[Interface]\nPrivatKey=" + std::string(KEY2).substr(0, 43), "Line unrecognized: `PrivatKey=(hidden)'\n" },
		// Nothing to hide: the line is shown as it is.
		{ "[Interface]\nPrivateKey =", "Line unrecognized: `PrivateKey='\n" },
		{ "[Interface]\nPrivateKey", "Line unrecognized: `PrivateKey'\n" },
		{ "[Interface]\nPrivatKey =", "Line unrecognized: `PrivatKey='\n" },
		{ "[Interface]\nPrivKey = abc", "Line unrecognized: `PrivKey=abc'\n" },
		{ "[Interface]\nListenPorts = 51820", "Line unrecognized: `ListenPorts=51820'\n" },
		{ peer + "PublicKeys = AQEBAQ", "Line unrecognized: `PublicKeys=AQEBAQ'\n" },
		{ "[Interface]\nI6 = " + std::string(42, 'A'), "Line unrecognized: `I6=" + std::string(42, 'A') + "'\n" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.lines);
		Result r = readFile(c.lines + "\n");
		EXPECT_FALSE(r.device);
		EXPECT_EQ(r.error, c.message);
	}
}

struct ExitCase {
	std::string lines;
	const char *message;
};

// Malformed numbers end the process at once.
TEST(ConfigFileDeathTest, MalformedNumbersEndTheProcess)
{
	const std::string peer = std::string("[Peer]\nPublicKey = ") + KEY1 + "\n";
	const ExitCase cases[] = {
		{ "[Interface]\nJc = 70000", "^Unable to parse Jc: `70000'\n$" },
		{ "[Interface]\nJc = 5x", "^Unable to parse Jc: `5x'\n$" },
		{ "[Interface]\nJmin = -1", "^Unable to parse Jmin: `-1'\n$" },
		{ "[Interface]\nS4 = abc", "^Unable to parse S4: `abc'\n$" },
		{ "[Interface]\nRandomTrailers = 1x", "^Unable to parse RandomTrailers: `1x'\n$" },
		{ peer + "AdvancedSecurity = 2y", "^Unable to parse AdvancedSecurity: `2y'\n$" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.lines);
		// EXPECT_EXIT searches for a pattern, so ^ and $ are needed to rule out other output. In
		// the peer section the extra ListenPort line would print a message of its own, so the
		// match also shows that the process stopped before it.
		EXPECT_EXIT(readLines(c.lines + "\nListenPort = 1\n"), testing::ExitedWithCode(1), c.message);
	}
}

TEST(ConfigFileDeathTest, MalformedRetryCountEndsTheProcess)
{
	const std::string lines = std::string("[Peer]\nPublicKey = ") + KEY1 + "\nEndpoint = 192.0.2.1:1\n";
	// 2147483648 is one above the largest 32-bit signed value. The values go into the pattern
	// unescaped, so a new one must not contain regular expression characters.
	for (const char *value : { "abc", "2147483648", "-1", "", " 5", "Infinity" }) {
		SCOPED_TRACE(value);
		// setenv stands inside the statement, so it runs only in the child process and leaves the
		// environment of the other tests alone.
		EXPECT_EXIT(
			{
				setenv("WG_ENDPOINT_RESOLUTION_RETRIES", value, 1);
				readLines(lines);
			},
			testing::ExitedWithCode(1),
			"^Unable to parse WG_ENDPOINT_RESOLUTION_RETRIES: `" + std::string(value) + "'\n$");
	}
}

struct EndpointRetryCase {
	bool fromFile;
	const char *endpoint;
};

// The retry count is read before the endpoint is split, so its fault is the
// one reported, also for an endpoint that would fail on its own.
TEST(ConfigDeathTest, MalformedRetryCountIsReportedBeforeTheEndpoint)
{
	// Each endpoint is faulty by itself: no port, no text or an unclosed bracket. The empty one
	// has no file row, because a file line with nothing after the equals sign is not taken as
	// having a value.
	const EndpointRetryCase cases[] = {
		{ false, "1.2.3.4" }, { false, "" }, { false, "[::1" },
		{ true, "1.2.3.4" },  { true, "[::1" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.fromFile ? "file: " : "set: ") + c.endpoint);
		EXPECT_EXIT(
			{
				setenv("WG_ENDPOINT_RESOLUTION_RETRIES", "x", 1);
				if (c.fromFile)
					readLines(std::string("[Peer]\nPublicKey = ") + KEY1 + "\nEndpoint = " + c.endpoint + "\n");
				else
					readWords({ "peer", KEY1, "endpoint", c.endpoint });
			},
			testing::ExitedWithCode(1), "^Unable to parse WG_ENDPOINT_RESOLUTION_RETRIES: `x'\n$");
	}
}

TEST(ConfigFile, RetryCountIsReadButUnusedForNumericEndpoints)
{
	const std::string lines = std::string("[Peer]\nPublicKey = ") + KEY1 + "\nEndpoint = 192.0.2.1:1\n";
	for (const char *value : { "0", "2147483647", "infinity" }) {
		SCOPED_TRACE(value);
		setenv("WG_ENDPOINT_RESOLUTION_RETRIES", value, 1);
		Result r = readFile(lines);
		// The parse runs in this process, so the variable is removed before ASSERT_TRUE, which
		// could leave the test early and pass the value on to later ones.
		unsetenv("WG_ENDPOINT_RESOLUTION_RETRIES");
		ASSERT_TRUE(r.device) << r.error;
		EXPECT_EQ(endpointText(r.device->first_peer), "192.0.2.1 1");
	}
}

struct CleanCase {
	const char *line;
	const char *cleaned;
};

TEST(ConfigFile, SpecialHandshakeLineKeepsInnerBlanks)
{
	// Blanks are dropped from the name, after the first equals sign and at the end, but kept
	// inside the value. For "I1 a = x = y" the name closes up to I1a, the blank before x goes, and
	// the second equals sign belongs to the value: "I1a=x = y".
	const CleanCase cases[] = {
		{ "I1 = a b  \n", "I1=a b" },
		{ "I1\t=\t a\t\tb\r\n", "I1=a\t\tb" },
		{ "I 1 = x", "I1=x" },
		{ "I1 a = x = y", "I1a=x = y" },
		{ "I1 = ", "I1=" },
		{ "I1", "I1" },
		{ "  \t\n", "" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		// The function is given no buffer size, so the buffer has to hold the longest row and its
		// terminator.
		char out[64];
		size_t written = clean_special_handshake_line(c.line, strlen(c.line), out);
		EXPECT_STREQ(out, c.cleaned);
		EXPECT_EQ(written, strlen(c.cleaned));
	}
}

TEST(ConfigFile, GetValueNeedsTheKeyAndAValue)
{
	// A match gives the text just past the key. An empty value, a line shorter than the key and
	// another key all give null, so a caller cannot tell a missing value from a wrong name.
	EXPECT_STREQ(get_value("ListenPort=5", "ListenPort="), "5");
	EXPECT_STREQ(get_value("LISTENPORT=5", "ListenPort="), "5");
	EXPECT_EQ(get_value("ListenPort=", "ListenPort="), nullptr);
	EXPECT_EQ(get_value("ListenPor", "ListenPort="), nullptr);
	EXPECT_EQ(get_value("FwMark=5", "ListenPort="), nullptr);
}

TEST(ConfigFile, EmptyNumbersAndBooleansAreRefused)
{
	// Both outputs start with a value that a reset would change, so the last checks show that a
	// refusal leaves them alone. Empty text only fails, whereas malformed digits end the process.
	uint16_t number = 3;
	bool flag = true;
	testing::internal::CaptureStderr();
	EXPECT_FALSE(parse_uint16(&number, "Jc", ""));
	EXPECT_FALSE(parse_bool(&flag, "RandomTrailers", ""));
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "Unable to parse empty string\nUnable to parse empty string\n");
	EXPECT_EQ(number, 3);
	EXPECT_TRUE(flag);
}

struct KeyFileCase {
	std::string content;
	bool ok;
	int byte;  // expected key byte on success
	const char *message;
};

TEST(ConfigFile, KeyFiles)
{
	const std::string key = KEY1;
	// A key file holds 44 characters followed by nothing but whitespace. 43 characters are a
	// length error, while an x after the full key, or a # after its newline, is named as trailing.
	// An empty file succeeds and gives 32 zero bytes.
	const KeyFileCase cases[] = {
		{ key, true, 1, "" },
		{ key + "\n", true, 1, "" },
		{ key + "\n\n \t\r\n", true, 1, "" },
		{ "", true, 0, "" },
		{ "A", false, 0, "Invalid length key in key file\n" },
		{ key.substr(0, 43), false, 0, "Invalid length key in key file\n" },
		{ key + "x", false, 0, "Found trailing character in key file: `x'\n" },
		{ key + "\n#", false, 0, "Found trailing character in key file: `#'\n" },
		{ "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQF=", false, 0, "Key is not the correct length or format\n" },
		{ "secretsecretsecretsecretsecretsecretsecret12", false, 0,
		  "Key is not the correct length or format\n" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.content);
		TempFile file(c.content);
		ASSERT_FALSE(file.path().empty());
		uint8_t out[32];
		// The fill byte is neither 0 nor 1, so the zero key from the empty file must have been
		// written by parse_keyfile and not left over.
		memset(out, 0xaa, sizeof(out));
		testing::internal::CaptureStderr();
		bool ok = parse_keyfile(out, file.path().c_str());
		EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
		EXPECT_EQ(ok, c.ok);
		if (c.ok)
			expectKey(out, static_cast<uint8_t>(c.byte));
	}
}

TEST(ConfigFile, KeyFileThatCannotBeRead)
{
	uint8_t out[32];
	testing::internal::CaptureStderr();
	EXPECT_FALSE(parse_keyfile(out, "/nonexistent/peerctl/key"));
	// On Linux a directory can be opened for reading but not read, so this gets past fopen and
	// ends as a length error.
	EXPECT_FALSE(parse_keyfile(out, "/"));
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "fopen: No such file or directory\nInvalid length key in key file\n");
}

TEST(SetArguments, StartWithoutPresenceBits)
{
	Result r = readCommand({ "jc", "1" });
	ASSERT_TRUE(r.device) << r.error;
	EXPECT_EQ(r.device->flags, static_cast<uint32_t>(DEVICE_HAS_JC));
	EXPECT_EQ(r.device->jc, 1);
}

TEST(SetArguments, DeviceKeywords)
{
	TempFile privateKey(std::string(KEY1) + "\n"), headerKey(KEY2);
	Result r = readCommand({ "listen-port", "51820", "fwmark", "0x20", "private-key", privateKey.path(), "jc", "3",
				 "jmin", "4", "jmax", "5", "s1", "6", "s2", "7", "s3", "8", "s4", "9", "h1", "1-2", "h2",
				 "3", "h3", "4", "h4", "5-6", "i1", " a b\nc ", "i2", "x", "i3", "y", "i4", "z", "i5",
				 "", "header-protection-key", headerKey.path(), "content-padding-addition", "3",
				 "rekey-after-time", "4", "rekey-timeout", "5", "reject-after-time", "6",
				 "keepalive-timeout", "7", "max-handshake-attempts", "8-9", "random-trailers", "ON",
				 "disable-cookies", "0" });
	ASSERT_TRUE(r.device) << r.error;
	EXPECT_EQ(r.error, "");
	const tunnel_device &d = *r.device;
	// 0x3fffffff has bits 0 to 29 set, 30 in all. Taking away the two that these keywords do not
	// set leaves 28, one for each keyword in the list. A new flag with a keyword needs a wider
	// mask.
	EXPECT_EQ(d.flags, 0x3fffffffu & ~(DEVICE_REPLACE_PEERS | DEVICE_HAS_PUBLIC_KEY));
	EXPECT_EQ(d.listen_port, 51820);
	EXPECT_EQ(d.fwmark, 0x20u);
	expectKey(d.private_key, 1);
	EXPECT_EQ(d.jc, 3);
	EXPECT_EQ(d.jmin, 4);
	EXPECT_EQ(d.jmax, 5);
	EXPECT_EQ(d.s1, 6);
	EXPECT_EQ(d.s2, 7);
	EXPECT_EQ(d.s3, 8);
	EXPECT_EQ(d.s4, 9);
	EXPECT_EQ(d.h1, u32_range_make(1, 2));
	EXPECT_EQ(d.h4, u32_range_make(5, 6));
	// Arguments are stored as given, so the outer blanks and the newline survive, unlike in a file
	// line. An empty i5 is accepted and still sets its bit.
	EXPECT_STREQ(d.i1, " a b\nc ");
	EXPECT_STREQ(d.i5, "");
	expectKey(d.header_protection_key, 2);
	EXPECT_EQ(d.max_handshake_attempts, u16_range_make(8, 9));
	EXPECT_TRUE(d.random_trailers);
	EXPECT_FALSE(d.disable_cookies);
}

TEST(SetArguments, PeerKeywords)
{
	TempFile presharedKey(KEY2), emptyKey("");
	// remove stands alone, while the other keywords take the next word. KEY2 is named twice and
	// gives two separate peers, not one merged entry.
	Result r = readCommand({ "peer", KEY1, "remove", "peer", KEY2, "preshared-key", presharedKey.path(), "endpoint",
				 "[::1]:51820", "persistent-keepalive", "25", "allowed-ips",
				 " 10.0.0.0/8 ,\tfd00::/8 ", "advanced-security", "off", "peer", KEY2,
				 "allowed-ips", "", "preshared-key", emptyKey.path() });
	ASSERT_TRUE(r.device) << r.error;
	EXPECT_EQ(r.error, "");
	ASSERT_EQ(peerCount(r.device.get()), 3u);
	const tunnel_peer *removed = r.device->first_peer, *changed = removed->next_peer, *cleared = changed->next_peer;
	// The replace bit is absent here: among arguments it comes from the allowed-ips keyword and
	// not from the peer itself.
	EXPECT_EQ(removed->flags, PEER_REMOVE_ME | PEER_HAS_PUBLIC_KEY);
	expectKey(removed->public_key, 1);
	EXPECT_EQ(changed->flags, PEER_HAS_PUBLIC_KEY | PEER_HAS_PRESHARED_KEY | PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL |
					  PEER_REPLACE_ALLOWEDIPS | PEER_HAS_ADVANCED_SECURITY);
	expectKey(changed->preshared_key, 2);
	EXPECT_EQ(endpointText(changed), "::1 51820");
	EXPECT_EQ(changed->persistent_keepalive, u16_range_make(25, 25));
	EXPECT_EQ(allowedIps(changed), "10.0.0.0/8,fd00::/8");
	EXPECT_FALSE(changed->advanced_security);
	// An empty allowed-ips word sets the replace bit with an empty list, and an empty key file
	// sets the key bit with a zero key, so both differ from a peer that does not mention them.
	EXPECT_EQ(cleared->flags, PEER_HAS_PUBLIC_KEY | PEER_REPLACE_ALLOWEDIPS | PEER_HAS_PRESHARED_KEY);
	expectKey(cleared->public_key, 2);
	expectKey(cleared->preshared_key, 0);
	EXPECT_EQ(cleared->first_allowedip, nullptr);
}

// The refusal test compares message as plain text, while the death test uses it as a pattern.
struct CommandErrorCase {
	std::vector<std::string> words;
	std::string message;
};

TEST(SetArguments, RefusedArgumentsPrintTheirMessage)
{
	TempFile shortKey("AQEB"), badKey("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQF=");
	// Keywords are matched by exact case, unlike names in a file. Device keywords are refused
	// after peer, peer keywords before it, and a keyword that lacks its value is reported like an
	// unknown one. Values keep their blanks, so the port " 70000" is quoted with its blank and
	// still caught as too large.
	const CommandErrorCase cases[] = {
		{ { "listen-port" }, "Invalid argument: listen-port\n" },
		{ { "peer", KEY1, "listen-port", "1" }, "Invalid argument: listen-port\n" },
		{ { "peer", KEY1, "jc", "1" }, "Invalid argument: jc\n" },
		{ { "remove" }, "Invalid argument: remove\n" },
		{ { "endpoint", "192.0.2.1:1" }, "Invalid argument: endpoint\n" },
		{ { "LISTEN-PORT", "1" }, "Invalid argument: LISTEN-PORT\n" },
		{ { "ListenPort", "1" }, "Invalid argument: ListenPort\n" },
		{ { "public-key", KEY1 }, "Invalid argument: public-key\n" },
		{ { "peer" }, "Invalid argument: peer\n" },
		{ { "peer", KEY1, "allowed-ips" }, "Invalid argument: allowed-ips\n" },
		{ { "peer", "AQEBAQ" }, "Key is not the correct length or format: `AQEBAQ'\n" },
		{ { "h1", "9-3" }, "" },
		{ { "rekey-timeout", "x" }, "" },
		{ { "peer", KEY1, "persistent-keepalive", "off" }, "" },
		{ { "fwmark", "+5" }, "Fwmark is neither 0/off nor 0-0xffffffff: `+5'\n" },
		{ { "fwmark", " 5" }, "Fwmark is neither 0/off nor 0-0xffffffff: ` 5'\n" },
		{ { "fwmark", "" }, "Fwmark is neither 0/off nor 0-0xffffffff: `'\n" },
		{ { "listen-port", "" }, "Unable to parse empty port\n" },
		{ { "listen-port", " 70000" }, "Servname not supported for ai_socktype: ` 70000'\n" },
		{ { "listen-port", "\t+65536" }, "Servname not supported for ai_socktype: `\t+65536'\n" },
		{ { "peer", KEY1, "endpoint", "127.0.0.1: 70000" }, "Servname not supported for ai_socktype: `127.0.0.1: 70000'\n" },
		{ { "jc", "" }, "Unable to parse empty string\n" },
		{ { "random-trailers", "" }, "Unable to parse empty string\n" },
		{ { "random-trailers", "maybe" }, "Boolean value is neither on/off nor 0/1: `maybe'\n" },
		{ { "peer", KEY1, "endpoint", "" }, "Unable to parse empty endpoint\n" },
		{ { "peer", KEY1, "allowed-ips", "10.0.0.0/8, ," }, "Unable to parse IP address: `'\n" },
		{ { "peer", KEY1, "preshared-key", "/nonexistent/psk" }, "fopen: No such file or directory\n" },
		{ { "private-key", shortKey.path() }, "Invalid length key in key file\n" },
		{ { "private-key", badKey.path() }, "Key is not the correct length or format\n" },
		{ { "header-protection-key", badKey.path() }, "Key is not the correct length or format\n" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
		Result r = readCommand(c.words);
		EXPECT_FALSE(r.device);
		EXPECT_EQ(r.error, c.message);
	}
}

TEST(SetArgumentsDeathTest, MalformedNumbersEndTheProcess)
{
	// 65536 is one above what 16 bits can hold. The last row reports AdvancedSecurity, the
	// spelling used in files, although the argument was advanced-security.
	const CommandErrorCase cases[] = {
		{ { "jc", "5x" }, "^Unable to parse jc: `5x'\n$" },
		{ { "s3", "65536" }, "^Unable to parse s3: `65536'\n$" },
		{ { "random-trailers", "1x" }, "^Unable to parse random-trailers: `1x'\n$" },
		{ { "peer", KEY1, "advanced-security", "1x" }, "^Unable to parse AdvancedSecurity: `1x'\n$" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.words[0]);
		EXPECT_EXIT(readWords(c.words), testing::ExitedWithCode(1), c.message);
	}
}

}  // namespace

namespace {

// Starts at -1 so that a handler that was not called shows up. It is at namespace scope because a
// lambda that becomes a C function pointer cannot capture a local.
int exitStatusSeen = -1;

// A fuzzer keeps running past a malformed number: the value then fails.
TEST(ConfigFile, ExitHandlerThatReturnsFailsTheLine)
{
	// This handler returns instead of exiting, so the parser goes on past the call and has to
	// refuse the line by its return value.
	config_set_exit_handler([](int status) { exitStatusSeen = status; });
	Result r = readFile("[Interface]\nJc = 5x\n");
	// Removed right after the parse, so that later tests do not run with it.
	config_set_exit_handler(nullptr);
	EXPECT_FALSE(r.device);
	EXPECT_EQ(exitStatusSeen, 1);
	EXPECT_EQ(r.error, "Unable to parse Jc: `5x'\n");
}

}  // namespace
