/*
 * Checks X25519 scalar multiplication, secret clamping and explicit wiping against fixed values.
 * Inputs and expected results are kept as 64-digit hex text: fromHex turns them into 32 raw bytes
 * for the C calls, and toHex turns the output back so that a mismatch prints readably. The tests
 * share only the constant vectors table, so they can run in any order. Several of them pick
 * entries from it by index, so reordering the table changes what they check.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

extern "C" {
#include "curve25519.h"
}

namespace {

std::string toHex(const uint8_t *bytes)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (int i = 0; i < 32; ++i) {
		out += digits[bytes[i] >> 4];
		out += digits[bytes[i] & 15];
	}
	return out;
}

void fromHex(uint8_t *out, const std::string &hex)
{
	// A wrong length makes ASSERT_EQ leave this helper only, not the test that called it. The
	// macro also needs a function returning void, hence the out parameter.
	ASSERT_EQ(hex.size(), 64u);
	for (int i = 0; i < 32; ++i)
		out[i] = static_cast<uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
}

struct Vector {
	const char *scalar;
	const char *point;
	const char *result;
};

// RFC 7748 section 5.2 and the key pairs and shared secret of section 6.1.
const Vector vectors[] = {
	{ "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
	  "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
	  "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552" },
	{ "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
	  "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
	  "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957" },
	{ "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
	  "0900000000000000000000000000000000000000000000000000000000000000",
	  "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a" },
	{ "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
	  "0900000000000000000000000000000000000000000000000000000000000000",
	  "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f" },
	{ "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
	  "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
	  "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742" },
};

TEST(Curve25519, MatchesKnownVectors)
{
	for (const Vector &v : vectors) {
		uint8_t scalar[32], point[32], out[32];
		fromHex(scalar, v.scalar);
		fromHex(point, v.point);
		curve25519(out, scalar, point);
		EXPECT_EQ(toHex(out), v.result) << v.scalar;
	}
}

// k = u = 9; each round: k' = X25519(k, u), u' = k.
std::string iterate(int rounds)
{
	// The initialisers set byte 0 to 9 and the rest to zero: the number 9 in little-endian order.
	uint8_t k[32] = { 9 }, u[32] = { 9 }, r[32];
	for (int i = 0; i < rounds; ++i) {
		curve25519(r, k, u);
		// u must take the old k before k is overwritten; r keeps the product until then.
		std::memcpy(u, k, 32);
		std::memcpy(k, r, 32);
	}
	return toHex(k);
}

TEST(Curve25519, IteratedOnce)
{
	EXPECT_EQ(iterate(1), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
}

TEST(Curve25519, IteratedAThousandTimes)
{
	EXPECT_EQ(iterate(1000), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(Curve25519, GeneratePublicUsesBasePointNine)
{
	uint8_t secret[32], pub[32];
	// Entry 3 has 9 as its point, so its result must equal the public key of its scalar.
	fromHex(secret, vectors[3].scalar);
	curve25519_generate_public(pub, secret);
	EXPECT_EQ(toHex(pub), vectors[3].result);
}

TEST(Curve25519, LeavesTheCallersSecretAlone)
{
	uint8_t secret[32], copy[32], pub[32];
	fromHex(secret, vectors[0].scalar);  // unclamped: first byte a5, last c4
	std::memcpy(copy, secret, 32);
	curve25519_generate_public(pub, secret);
	EXPECT_EQ(0, std::memcmp(secret, copy, 32));
}

TEST(Curve25519, OutputMayAliasTheSecret)
{
	uint8_t key[32];
	fromHex(key, vectors[2].scalar);
	// One array is both input and output, so the result is right only if the secret is read before
	// the first output byte overwrites it.
	curve25519_generate_public(key, key);
	EXPECT_EQ(toHex(key), vectors[2].result);
}

TEST(Curve25519, ClampedAndUnclampedSecretsGiveTheSamePublicKey)
{
	uint8_t secret[32], clamped[32], a[32], b[32];
	fromHex(secret, vectors[0].scalar);
	std::memcpy(clamped, secret, 32);
	curve25519_clamp_secret(clamped);
	// Makes sure the comparison below means something: clamping turns the first byte a5 into a0
	// and the last byte c4 into 44, so the two inputs really differ.
	EXPECT_NE(0, std::memcmp(secret, clamped, 32));
	curve25519_generate_public(a, secret);
	curve25519_generate_public(b, clamped);
	EXPECT_EQ(toHex(a), toHex(b));
}

TEST(Curve25519, ClampClearsAndSetsTheRightBits)
{
	uint8_t key[32];
	// All ones reveal which bits are cleared, all zeros further down which bits are set.
	std::memset(key, 0xff, 32);
	curve25519_clamp_secret(key);
	EXPECT_EQ(key[0], 0xf8);
	EXPECT_EQ(key[31], 0x7f);
	std::memset(key, 0, 32);
	curve25519_clamp_secret(key);
	EXPECT_EQ(key[0], 0);
	EXPECT_EQ(key[31], 0x40);
}

TEST(Curve25519, MemzeroExplicitClears)
{
	// 37 is not a multiple of 4 or 8, so a wipe working in whole words would have to handle a
	// tail.
	uint8_t buffer[37];
	std::memset(buffer, 0xa5, sizeof(buffer));
	memzero_explicit(buffer, sizeof(buffer));
	for (uint8_t b : buffer)
		EXPECT_EQ(b, 0);
}

}  // namespace
