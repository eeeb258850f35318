// The user-space socket back end against the Python fake daemon, on a real
// unix socket in a private mount namespace with its own /run.
#include "daemon_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

extern "C" {
#include "curve25519.h"
#include "encoding.h"
#include "ipc.h"
}

namespace {

// The hex text of a key made of 32 copies of one byte.
std::string repeatedHex(const char *byteHex)
{
	// byteHex has to be exactly two digits: 32 copies of "ab" give the 64 digits of one key line,
	// so the result can be compared with what the back end prints for a key filled by fillKey(key,
	// 0xab).
	std::string s;
	for (int i = 0; i < 32; ++i)
		s += byteHex;
	return s;
}

// The buffer must hold KEY_LEN bytes. Keys of one repeated byte make a key that lands in the wrong
// field easy to spot in a failed comparison.
void fillKey(uint8_t *key, uint8_t value)
{
	std::memset(key, value, KEY_LEN);
}

// key_to_hex writes into a local array of KEY_HEX_LEN characters, and the return builds a
// std::string from it up to the terminator, so the caller holds a copy that outlives the array.
std::string hexKey(const uint8_t *key)
{
	char hex[KEY_HEX_LEN];
	key_to_hex(hex, key);
	return hex;
}

// calloc leaves the flags at 0, the peer list empty and the text pointers null, so a test states
// just what it sets. snprintf cuts a name that is too long and still terminates it. The caller
// frees the record with free_tunnel_device.
tunnel_device *newDevice(const char *name)
{
	auto *dev = static_cast<tunnel_device *>(calloc(1, sizeof(tunnel_device)));
	snprintf(dev->name, sizeof(dev->name), "%s", name);
	return dev;
}

// The peer starts with the public key bit alone, so callers add further bits with |= to keep that
// one. It is linked at the end of the device's list, and the tests afterwards free the device, not
// the peer.
tunnel_peer *addPeer(tunnel_device *dev, uint8_t keyByte)
{
	auto *peer = static_cast<tunnel_peer *>(calloc(1, sizeof(tunnel_peer)));
	fillKey(peer->public_key, keyByte);
	peer->flags = PEER_HAS_PUBLIC_KEY;
	tunnel_device_append_peer(dev, peer);
	return peer;
}

// An IPv4 address fills just the first four bytes of ip6; the rest stay zero from calloc.
// ASSERT_EQ returns from this helper alone, so after a text that does not parse nothing is
// appended and the calling test goes on.
void addAllowedIp(tunnel_peer *peer, int family, const char *address, uint8_t cidr)
{
	auto *ip = static_cast<tunnel_allowedip *>(calloc(1, sizeof(tunnel_allowedip)));
	ip->family = static_cast<uint16_t>(family);
	ASSERT_EQ(1, inet_pton(family, address, &ip->ip6));
	ip->cidr = cidr;
	tunnel_peer_append_allowedip(peer, ip);
}

// SetUp runs before each test of the fixture, and a skip there keeps the test body from running.
// The tests create, replace and delete socket files by fixed names, which is why they want a /run
// that no other process uses.
class SocketBackEnd : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!privateRun())
			GTEST_SKIP() << "needs root and unshare for a private /run";
	}
};

// Fills a record with device values and three peers of different kinds, then compares the whole
// request text, so a missing line, an extra line or a changed order all fail.
TEST_F(SocketBackEnd, SetWritesEveryPresentValueInOrder)
{
	Daemon daemon("wg0", "errno=0\n\n");
	ASSERT_TRUE(daemon.started);

	tunnel_device *dev = newDevice("wg0");
	// The I2 bit is left out although i2 gets a text below: presence is decided by the bit and not
	// by the pointer. I4 and I5 have neither a bit nor a text.
	dev->flags = DEVICE_HAS_PRIVATE_KEY | DEVICE_HAS_LISTEN_PORT | DEVICE_HAS_FWMARK | DEVICE_REPLACE_PEERS | DEVICE_HAS_JC |
		     DEVICE_HAS_JMIN | DEVICE_HAS_JMAX | DEVICE_HAS_S1 | DEVICE_HAS_S2 | DEVICE_HAS_S3 | DEVICE_HAS_S4 |
		     DEVICE_HAS_H1 | DEVICE_HAS_H2 | DEVICE_HAS_H3 | DEVICE_HAS_H4 | DEVICE_HAS_I1 | DEVICE_HAS_I3 |
		     DEVICE_HAS_HEADER_PROTECTION_KEY | DEVICE_HAS_CONTENT_PADDING_ADDITION | DEVICE_HAS_REKEY_AFTER_TIME |
		     DEVICE_HAS_REKEY_TIMEOUT | DEVICE_HAS_REJECT_AFTER_TIME | DEVICE_HAS_KEEPALIVE_TIMEOUT |
		     DEVICE_HAS_MAX_HANDSHAKE_ATTEMPTS | DEVICE_HAS_RANDOM_TRAILERS | DEVICE_HAS_DISABLE_COOKIES;
	fillKey(dev->private_key, 0xab);
	dev->listen_port = 51820;
	dev->fwmark = 3;
	dev->jc = 4, dev->jmin = 40, dev->jmax = 70, dev->s1 = 15, dev->s2 = 16, dev->s3 = 17, dev->s4 = 18;
	// Ranges whose two ends are equal are written as one number and the others as "min-max": (1,
	// 1) becomes "h1=1" and (100, 200) becomes "h3=100-200". The 16-bit ranges below follow the
	// same form, as in "0-16" and "120".
	dev->h1 = u32_range_make(1, 1), dev->h2 = u32_range_make(2, 2), dev->h3 = u32_range_make(100, 200),
	dev->h4 = u32_range_make(4, 4);
	dev->i1 = strdup("<b 0x01>");
	dev->i2 = strdup("not sent: no bit");
	dev->i3 = strdup("<r 16> <t>");
	fillKey(dev->header_protection_key, 0x0f);
	dev->content_padding_addition = u16_range_make(0, 16);
	dev->rekey_after_time = u16_range_make(120, 120);
	dev->rekey_timeout = u16_range_make(5, 5);
	dev->reject_after_time = u16_range_make(180, 180);
	dev->keepalive_timeout = u16_range_make(10, 10);
	dev->max_handshake_attempts = u16_range_make(3, 5);
	dev->random_trailers = true;
	// The bit is set while the value is false, so the line "disable_cookies=0" must still be sent.
	// Being present and being true are separate things.
	dev->disable_cookies = false;
	dev->jc = 4;

	// This peer uses every optional line of a peer that stays. Its endpoint has no bit: filling in
	// the address family is what makes the endpoint line appear.
	tunnel_peer *first = addPeer(dev, 0x11);
	first->flags |= PEER_HAS_PRESHARED_KEY | PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL | PEER_REPLACE_ALLOWEDIPS;
	fillKey(first->preshared_key, 0x22);
	first->endpoint.addr4.sin_family = AF_INET;
	first->endpoint.addr4.sin_port = htons(51820);
	inet_pton(AF_INET, "192.0.2.1", &first->endpoint.addr4.sin_addr);
	first->persistent_keepalive = u16_range_make(25, 25);
	addAllowedIp(first, AF_INET, "10.0.0.1", 32);
	addAllowedIp(first, AF_INET6, "fd00::1", 128);
	// A peer to be removed is written as its key and "remove=true" alone. The preshared key bit
	// and the allowed IP are set here to show that they are then left out.
	tunnel_peer *second = addPeer(dev, 0x33);
	second->flags |= PEER_REMOVE_ME | PEER_HAS_PRESHARED_KEY;
	addAllowedIp(second, AF_INET, "10.9.0.0", 16);
	// Carries no bit beyond its public key, yet its endpoint is sent because the family is not
	// zero. IPv6 addresses are put in brackets so that the port's colon stands apart:
	// "[fd00::9]:443".
	tunnel_peer *third = addPeer(dev, 0x44);
	third->endpoint.addr6.sin6_family = AF_INET6;
	third->endpoint.addr6.sin6_port = htons(443);
	inet_pton(AF_INET6, "fd00::9", &third->endpoint.addr6.sin6_addr);

	// A value that no step would leave behind by chance: finding 0 afterwards proves that success
	// sets errno too, rather than leaving it alone.
	errno = 1234;
	EXPECT_EQ(0, ipc_set_device(dev));
	EXPECT_EQ(0, errno);
	free_tunnel_device(dev);

	// Order matters in this text: a public_key line starts a peer and the lines after it belong to
	// that peer, so all device lines come before the first one. The empty line at the end closes
	// the request.
	const std::string expected = "set=1\n"
				     "private_key=" + repeatedHex("ab") + "\n"
				     "listen_port=51820\n"
				     "fwmark=3\n"
				     "replace_peers=true\n"
				     "jc=4\njmin=40\njmax=70\ns1=15\ns2=16\ns3=17\ns4=18\n"
				     "h1=1\nh2=2\nh3=100-200\nh4=4\n"
				     "i1=<b 0x01>\n"
				     "i3=<r 16> <t>\n"
				     "header_protection_key=0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f\n"
				     "content_padding_addition=0-16\n"
				     "rekey_after_time=120\n"
				     "rekey_timeout=5\n"
				     "reject_after_time=180\n"
				     "keepalive_timeout=10\n"
				     "max_handshake_attempts=3-5\n"
				     "random_trailers=1\n"
				     "disable_cookies=0\n"
				     "public_key=1111111111111111111111111111111111111111111111111111111111111111\n"
				     "preshared_key=2222222222222222222222222222222222222222222222222222222222222222\n"
				     "endpoint=192.0.2.1:51820\n"
				     "persistent_keepalive_interval=25\n"
				     "replace_allowed_ips=true\n"
				     "allowed_ip=10.0.0.1/32\n"
				     "allowed_ip=fd00::1/128\n"
				     "public_key=3333333333333333333333333333333333333333333333333333333333333333\n"
				     "remove=true\n"
				     "public_key=4444444444444444444444444444444444444444444444444444444444444444\n"
				     "endpoint=[fd00::9]:443\n"
				     "\n";
	// The size is asserted before requests[0] is read, and it also shows that the change went out
	// as one request.
	auto requests = daemon.requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0], expected);
}

// A port of 9 and a keepalive of 25 are stored without their bits. The request shrinks to "set=1",
// the peer's key line and the closing empty line.
TEST_F(SocketBackEnd, SetWithoutPresenceBitsSendsOnlyPeerKeys)
{
	Daemon daemon("wg0", "errno=0\n\n");
	ASSERT_TRUE(daemon.started);
	tunnel_device *dev = newDevice("wg0");
	dev->listen_port = 9;  // no bit: not sent
	tunnel_peer *peer = addPeer(dev, 0x5a);
	peer->persistent_keepalive = u16_range_make(25, 25);  // no bit either
	EXPECT_EQ(0, ipc_set_device(dev));
	free_tunnel_device(dev);
	auto requests = daemon.requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0], "set=1\npublic_key=" + repeatedHex("5a") + "\n\n");
}

// This value has no line in the text protocol, so the call fails with -EINVAL instead of leaving
// it out silently. The same record is used again after the failure, so a refusal must leave it
// intact.
TEST_F(SocketBackEnd, AdvancedSecurityCannotBeSaid)
{
	Daemon daemon("wg0", "errno=0\n\n");
	ASSERT_TRUE(daemon.started);
	tunnel_device *dev = newDevice("wg0");
	dev->flags = DEVICE_HAS_LISTEN_PORT;
	dev->listen_port = 7;
	tunnel_peer *peer = addPeer(dev, 0x01);
	peer->flags |= PEER_HAS_ADVANCED_SECURITY;
	EXPECT_EQ(-EINVAL, ipc_set_device(dev));
	EXPECT_EQ(EINVAL, errno);
	// Refused before the first line: a request cut short would leave the
	// device half changed. The daemon serves in order, so the same change
	// without the peer value is the only request it logs.
	peer->flags &= ~PEER_HAS_ADVANCED_SECURITY;
	// With the bit cleared the record goes through as usual, port first and then the peer's key.
	EXPECT_EQ(0, ipc_set_device(dev));
	free_tunnel_device(dev);
	auto requests = daemon.waitForRequests(1);
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0], "set=1\nlisten_port=7\npublic_key=" + repeatedHex("01") + "\n\n");
}

// A newline ends a line of the request, so this one text would reach the daemon as an i2 line
// followed by a private_key line. The call returns -EINVAL instead.
TEST_F(SocketBackEnd, TextWithANewlineIsRefusedBeforeAnythingIsSent)
{
	Daemon daemon("wg0", "errno=0\n\n");
	ASSERT_TRUE(daemon.started);
	tunnel_device *dev = newDevice("wg0");
	dev->flags = DEVICE_HAS_I2;
	dev->i2 = strdup("<b 0x01>\nprivate_key=00");
	EXPECT_EQ(-EINVAL, ipc_set_device(dev));
	free_tunnel_device(dev);
	// The return value alone would not show whether part of the request had already gone out; the
	// empty log does.
	EXPECT_TRUE(daemon.requests().empty());
}

// One complete answer of the daemon and the value that ipc_set_device must return for it.
struct ReplyCase {
	const char *reply;
	int result;
};

TEST_F(SocketBackEnd, SetReplies)
{
	// The number after "errno=" is returned with its sign unchanged: -22 gives -22 and 5 gives 5.
	// It must be plain decimal within int, so 2147483647 passes and 2147483648 is a protocol
	// error. Lines with other keys are skipped, but each line needs an equals sign and the reply
	// must end with an empty line.
	const ReplyCase cases[] = {
		{ "errno=0\n\n", 0 },
		{ "errno=-22\n\n", -22 },
		{ "errno=5\n\n", 5 },  // taken as it stands
		{ "other=1\nerrno=0\nmore=x\n\n", 0 },
		{ "errno=-2147483648\n\n", INT_MIN },
		{ "errno=2147483647\n\n", INT_MAX },
		{ "errno=2147483648\n\n", -EPROTO },
		{ "errno=1x\n\n", -EPROTO },
		{ "errno=\n\n", -EPROTO },
		{ "errno=+1\n\n", -EPROTO },
		{ "\n", -EPROTO },  // no errno line
		{ "", -EPROTO },
		{ "errno=0\n", -EPROTO },  // stream ends before the empty line
		{ "errno=0", -EPROTO },
		{ "noequals\nerrno=0\n\n", -EPROTO },
	};
	for (const ReplyCase &c : cases) {
		// Each pass has its own daemon under the same name; its destructor runs at the end of the
		// pass, before the next one is started.
		Daemon daemon("wg0", c.reply);
		ASSERT_TRUE(daemon.started);
		tunnel_device *dev = newDevice("wg0");
		// Cleared so that a value left over from the previous case cannot satisfy the check below.
		errno = 0;
		EXPECT_EQ(c.result, ipc_set_device(dev)) << '"' << c.reply << '"';
		// errno holds minus the result; INT_MIN has no negation and stays.
		EXPECT_EQ(c.result == INT_MIN ? INT_MIN : -c.result, errno) << c.reply;
		free_tunnel_device(dev);
	}
}

// Feeds one long reply and checks which lines fill the record, which are skipped without failing
// the call, and which bits are set.
TEST_F(SocketBackEnd, GetFillsRecordAndPresenceBits)
{
	// The reply gives no public key for the device itself, since a public_key line starts a peer.
	// The expected one is therefore computed here from the private key, as the reader has to do.
	uint8_t priv[KEY_LEN], pub[KEY_LEN];
	fillKey(priv, 0x41);
	curve25519_generate_public(pub, priv);
	// A range that does not parse, such as "h1=bad" or "rekey_timeout=nope", is skipped and leaves
	// its bit clear, unlike a bad plain number, which fails the call. Unknown keys are skipped as
	// well. The two peers use upper-case and lower-case hex digits, and both are accepted.
	const std::string reply = "private_key=" + hexKey(priv) +
				  "\nlisten_port=51820\nh1=bad\nh2=7-9\n"
				  "header_protection_key=" + std::string(64, '0') +
				  "\nrekey_timeout=nope\nunknown=whatever\ni4=<c>\n"
				  "public_key=" + std::string(64, 'A') +
				  "\npreshared_key=" + std::string(64, '0') +
				  "\nlisten_port=1\nendpoint=10.1.2.3:99\nallowed_ip=10.0.0.0/8\nallowed_ip=::/0\n"
				  "last_handshake_time_sec=9223372036854775807\nlast_handshake_time_nsec=12\n"
				  "rx_bytes=18446744073709551615\ntx_bytes=0\npersistent_keepalive_interval=10-20\n"
				  "public_key=" + std::string(64, 'b') +
				  "\npreshared_key=" + std::string(64, 'c') + "\nerrno=0\n\n";
	Daemon daemon("wg0", "errno=0\n\n", reply);
	ASSERT_TRUE(daemon.started);

	tunnel_device *dev = nullptr;
	ASSERT_EQ(0, ipc_get_device(&dev, "wg0"));
	ASSERT_NE(dev, nullptr);
	EXPECT_STREQ(dev->name, "wg0");
	// Compared for equality, so a bit set for one of the skipped lines would fail here too.
	EXPECT_EQ(dev->flags, DEVICE_HAS_PRIVATE_KEY | DEVICE_HAS_PUBLIC_KEY | DEVICE_HAS_LISTEN_PORT | DEVICE_HAS_H2 |
				      DEVICE_HAS_I4);
	EXPECT_EQ(0, memcmp(dev->public_key, pub, KEY_LEN));
	EXPECT_EQ(dev->listen_port, 51820);  // the peer's listen_port line is ignored
	EXPECT_EQ(dev->h2, u32_range_make(7, 9));
	EXPECT_STREQ(dev->i4, "<c>");

	tunnel_peer *peer = dev->first_peer;
	ASSERT_NE(peer, nullptr);
	// The endpoint, the allowed IPs, the handshake time and the counters fill fields without
	// setting a bit.
	EXPECT_EQ(peer->flags, PEER_HAS_PUBLIC_KEY | PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL);
	EXPECT_EQ(peer->public_key[0], 0xaa);
	EXPECT_EQ(peer->endpoint.addr4.sin_family, AF_INET);
	EXPECT_EQ(ntohs(peer->endpoint.addr4.sin_port), 99);
	// The handshake seconds and the byte counter sit at the top of their types. One more than
	// either is refused in GetRefusals, so the two tests fix the limit from both sides.
	EXPECT_EQ(peer->last_handshake_time.tv_sec, INT64_MAX);
	EXPECT_EQ(peer->last_handshake_time.tv_nsec, 12);
	EXPECT_EQ(peer->rx_bytes, UINT64_MAX);
	EXPECT_EQ(peer->persistent_keepalive, u16_range_make(10, 20));
	ASSERT_NE(peer->first_allowedip, nullptr);
	EXPECT_EQ(peer->first_allowedip->family, AF_INET);
	EXPECT_EQ(peer->first_allowedip->cidr, 8);
	// First and last differ in family, so both lines were kept, and in the order of the reply. A
	// prefix length of 0 is valid.
	EXPECT_EQ(peer->last_allowedip->family, AF_INET6);
	EXPECT_EQ(peer->last_allowedip->cidr, 0);

	// The second public_key line ends the first peer, so the preshared key after it belongs to
	// this one.
	tunnel_peer *second = peer->next_peer;
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(second, dev->last_peer);
	EXPECT_EQ(second->flags, PEER_HAS_PUBLIC_KEY | PEER_HAS_PRESHARED_KEY);
	EXPECT_EQ(second->preshared_key[31], 0xcc);
	free_tunnel_device(dev);
}

// Each reply is judged as a whole: one bad line makes the call fail and return no record, even
// when other lines were good.
TEST_F(SocketBackEnd, GetRefusals)
{
	const std::string peer = "public_key=" + std::string(64, '1') + "\n";
	// A positive errno from the daemon comes back negated, 19 as -19, and a negative one is a
	// protocol error; a set reply is handled differently. The cases then go to the edge of each
	// number: port 65535 and 65536, prefix 32 and 33, 128 and 129. Peer lines are put behind a
	// valid public_key line so that they are read as part of a peer.
	const struct {
		std::string reply;
		int result;
	} cases[] = {
		{ "listen_port=1\n\n", -EPROTO },		  // no errno line
		{ "errno=0\n\n", 0 },
		{ "errno=19\n\n", -19 },
		{ "errno=13\nlisten_port=1\n\n", -13 },
		{ "errno=-1\n\n", -EPROTO },
		{ "errno=2147483648\n\n", -EPROTO },
		{ "errno=0\n", -EPROTO },				  // no empty line
		{ "", -EPROTO },
		{ "errno=0\nx", -EPROTO },
		{ "listen_port\nerrno=0\n\n", -EPROTO },
		{ "listen_port=65536\nerrno=0\n\n", -EPROTO },
		{ "listen_port=+1\nerrno=0\n\n", -EPROTO },
		{ "listen_port=\nerrno=0\n\n", -EPROTO },
		{ "fwmark=4294967296\nerrno=0\n\n", -EPROTO },
		{ "fwmark=4294967295\nerrno=0\n\n", 0 },
		{ "jc=65536\nerrno=0\n\n", -EPROTO },
		{ "private_key=zz\nerrno=0\n\n", -EPROTO },
		{ "random_trailers=2\nerrno=0\n\n", -EPROTO },
		{ "disable_cookies=1\nerrno=0\n\n", 0 },
		{ "public_key=" + std::string(63, '1') + "\nerrno=0\n\n", -EPROTO },
		{ peer + "allowed_ip=10.0.0.0\nerrno=0\n\n", -EPROTO },
		{ peer + "allowed_ip=10.0.0.0/\nerrno=0\n\n", -EPROTO },
		{ peer + "allowed_ip=10.0.0.0/33\nerrno=0\n\n", -EPROTO },
		{ peer + "allowed_ip=10.0.0.0/3x\nerrno=0\n\n", -EPROTO },
		{ peer + "allowed_ip=fd00::/129\nerrno=0\n\n", -EPROTO },
		{ peer + "allowed_ip=fd00::/128\nerrno=0\n\n", 0 },
		{ peer + "allowed_ip=10.0.0.300/8\nerrno=0\n\n", -EPROTO },
		{ peer + "endpoint=10.0.0.1\nerrno=0\n\n", -EPROTO },
		{ peer + "endpoint=[fd00::1]51820\nerrno=0\n\n", -EPROTO },
		{ peer + "endpoint=[fd00::1:51820\nerrno=0\n\n", -EPROTO },
		{ peer + "endpoint=10.0.0.1:\nerrno=0\n\n", -EPROTO },
		{ peer + "endpoint=10.0.0.1:+70000\nerrno=0\n\n", -EPROTO },  // would wrap to 4464
		{ peer + "endpoint=10.0.0.1: 65535\nerrno=0\n\n", 0 },
		{ peer + "endpoint=10.0.0.1:no-such-service-name\nerrno=0\n\n", -ENETUNREACH },
		{ peer + "rx_bytes=18446744073709551616\nerrno=0\n\n", -EPROTO },
		{ peer + "last_handshake_time_sec=9223372036854775808\nerrno=0\n\n", -EPROTO },
		{ peer + "preshared_key=xyz\nerrno=0\n\n", -EPROTO },
		{ peer + "persistent_keepalive_interval=off\nerrno=0\n\n", 0 },  // ignored
	};
	for (const auto &c : cases) {
		Daemon daemon("wg0", "errno=0\n\n", c.reply);
		ASSERT_TRUE(daemon.started);
		// A pointer that is neither null nor usable: the call must overwrite it in each case, or
		// the null check and the free below would work on this value.
		tunnel_device *dev = reinterpret_cast<tunnel_device *>(0x1);
		errno = 0;
		EXPECT_EQ(c.result, ipc_get_device(&dev, "wg0")) << c.reply;
		EXPECT_EQ(-c.result, errno) << c.reply;
		if (c.result) {
			EXPECT_EQ(dev, nullptr) << c.reply;
		}
		free_tunnel_device(dev);
	}
}

// Closing a bound unix socket leaves its file behind, which is how a daemon that died looks.
// Asking for the interface must then report false and also remove the file.
TEST_F(SocketBackEnd, StaleSocketIsDeletedAndTheKernelAsked)
{
	const std::string path = std::string(socketDir) + "/stale0.sock";
	int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
	sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	strcpy(addr.sun_path, path.c_str());
	// bind creates the file. There is no listen, so a connection attempt is refused.
	ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
	close(fd);
	ASSERT_EQ(0, access(path.c_str(), F_OK));

	EXPECT_FALSE(userspace_has_wireguard_interface("stale0"));
	EXPECT_NE(0, access(path.c_str(), F_OK));
}

// Only a socket that answers counts as an interface. A plain file with the right name does not,
// and it stays in place, whereas the dead socket in the test above is deleted.
TEST_F(SocketBackEnd, OnlyLiveSocketsCount)
{
	Daemon daemon("live0", "errno=0\n\n");
	ASSERT_TRUE(daemon.started);
	EXPECT_TRUE(userspace_has_wireguard_interface("live0"));
	writeFile(std::string(socketDir) + "/file0.sock", "not a socket");
	EXPECT_FALSE(userspace_has_wireguard_interface("file0"));
	EXPECT_EQ(0, access((std::string(socketDir) + "/file0.sock").c_str(), F_OK));  // left alone
	EXPECT_FALSE(userspace_has_wireguard_interface("missing0"));
	// The slash would lead the path out of the socket directory, so the name is turned down even
	// though "live0" itself is alive.
	EXPECT_FALSE(userspace_has_wireguard_interface("../live0"));
	EXPECT_FALSE(userspace_has_wireguard_interface(std::string(120, 'x').c_str()));
}

TEST_F(SocketBackEnd, LongNamesAreRefusedNotCut)
{
	// A daemon for the first 15 characters must not be reached by a longer name.
	Daemon daemon("abcdefghijklmno", "errno=0\n\n");
	ASSERT_TRUE(daemon.started);
	// Sixteen characters plus the terminator do not fit a 16-byte interface name. The pointer must
	// still be null after the refusal, and the log must be empty, before the 15-character name is
	// used.
	tunnel_device *dev = nullptr;
	EXPECT_EQ(-ENAMETOOLONG, ipc_get_device(&dev, "abcdefghijklmnop"));
	EXPECT_EQ(ENAMETOOLONG, errno);
	EXPECT_EQ(dev, nullptr);
	EXPECT_TRUE(daemon.requests().empty());
	ASSERT_EQ(0, ipc_get_device(&dev, "abcdefghijklmno"));
	EXPECT_STREQ(dev->name, "abcdefghijklmno");
	free_tunnel_device(dev);
}

TEST_F(SocketBackEnd, ASocketPathThatDoesNotFitIsRefusedNotCut)
{
	// "/var/run/amneziawg/" + 83 characters + ".sock" fills the socket
	// address's 107 characters. Cut to that size, the path of the longer name
	// below would end exactly at this daemon's socket.
	const std::string name(83, 'w');
	Daemon daemon(name, "errno=0\n\n");
	ASSERT_TRUE(daemon.started);
	EXPECT_TRUE(userspace_has_wireguard_interface(name.c_str()));
	// The full path would have 19 + 83 + 8 + 5 = 115 characters. Its first 107 are exactly the
	// path of the running daemon, so a cut would wrongly find it alive.
	EXPECT_FALSE(userspace_has_wireguard_interface((name + ".sockabc").c_str()));
}

// The list is one buffer of names, each with its terminator, closed by an empty name. len counts
// the names with their terminators but not the closing one, so "wg0" makes it 4 while 5 bytes are
// in use.
TEST(StringList, GrowsAndEndsWithAnEmptyName)
{
	string_list list = {};
	ASSERT_EQ(0, string_list_add(&list, "wg0"));
	EXPECT_EQ(list.len, 4u);
	EXPECT_GE(list.cap, 5u);
	ASSERT_EQ(0, string_list_add(&list, ""));  // skipped
	EXPECT_EQ(list.len, 4u);
	std::string names[40];
	for (int i = 0; i < 40; ++i) {
		names[i] = "tunnel" + std::to_string(i);
		ASSERT_EQ(0, string_list_add(&list, names[i].c_str()));
	}
	// Taken after the last add, because growing may move the buffer and leave an earlier pointer
	// dangling.
	const char *p = list.buffer;
	EXPECT_STREQ(p, "wg0");
	p += 4;
	for (int i = 0; i < 40; ++i) {
		EXPECT_STREQ(p, names[i].c_str());
		p += strlen(p) + 1;
	}
	// After the 41 names the pointer must stand on the closing empty name, at a distance of
	// exactly len from the start.
	EXPECT_EQ(*p, '\0');
	EXPECT_EQ(static_cast<size_t>(p - list.buffer), list.len);
	free(list.buffer);
}

// A name of n characters is added without growing when n + 1 is less than cap - len. Otherwise the
// capacity becomes the larger of twice the old one and len + n + 2, where the 2 covers the name's
// terminator and the closing empty name.
TEST(StringList, GrowthRule)
{
	string_list list = {};
	ASSERT_EQ(0, string_list_add(&list, "abc"));
	EXPECT_EQ(list.cap, 5u);  // max(2 * 0, 0 + 3 + 2)
	ASSERT_EQ(0, string_list_add(&list, "d"));  // 1 + 1 >= 5 - 4: grows to max(10, 4 + 1 + 2)
	EXPECT_EQ(list.cap, 10u);
	ASSERT_EQ(0, string_list_add(&list, "ef"));  // 2 + 1 < 10 - 6: fits
	EXPECT_EQ(list.cap, 10u);
	ASSERT_EQ(0, string_list_add(&list, "g"));  // 1 + 1 >= 10 - 9: grows to max(20, 9 + 1 + 2)
	EXPECT_EQ(list.cap, 20u);
	// Here doubling is not enough: 40 is less than the 53 bytes needed, so the second term
	// decides.
	ASSERT_EQ(0, string_list_add(&list, std::string(40, 'h').c_str()));  // grows to max(40, 11 + 40 + 2)
	EXPECT_EQ(list.cap, 53u);
	free(list.buffer);
}

}  // namespace
