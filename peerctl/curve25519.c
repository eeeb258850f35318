/*
 * Multiplies a point on Curve25519, given by its u-coordinate, by a clamped secret scalar, and
 * derives public keys the same way from base point 9. Field elements modulo 2^255 - 19 are five
 * 64-bit limbs of 51 bits, so there is headroom for a few additions before carrying. Bytes are
 * unpacked into limbs, a Montgomery ladder runs over the scalar bits with projective x/z pairs,
 * and one inversion at the end yields the result to pack. No branch or array index depends on a
 * secret bit, and temporaries holding secret-derived values are wiped.
 */
#include "curve25519.h"

#include <string.h>

typedef uint64_t fe[5];
typedef unsigned __int128 u128;

#define MASK51 ((UINT64_C(1) << 51) - 1)

void memzero_explicit(void *buffer, size_t length)
{
	memset(buffer, 0, length);
	/* The barrier makes the stores observable, so they are not dropped. */
	__asm__ __volatile__("" : : "r"(buffer) : "memory");
}

void curve25519_clamp_secret(uint8_t secret[CURVE25519_KEY_SIZE])
{
	/* Clearing the low three bits makes the scalar a multiple of the cofactor 8, so 0xff becomes
	   0xf8. In the last byte bit 255 is cleared and bit 254 set, so 0xff becomes 0x7f and the
	   ladder can start at bit 254. */
	secret[0] &= 248;
	secret[31] = (uint8_t)((secret[31] & 63) | 64);
}

static uint64_t load64_le(const uint8_t *src)
{
	uint64_t value = 0;

	for (int i = 7; i >= 0; --i)
		value = (value << 8) | src[i];
	return value;
}

static void store64_le(uint8_t *dst, uint64_t value)
{
	for (int i = 0; i < 8; ++i, value >>= 8)
		dst[i] = (uint8_t)value;
}

/* Reads a little-endian u-coordinate; the top bit is ignored. */
static void fe_frombytes(fe h, const uint8_t s[32])
{
	/* Limb i starts at bit 51 * i. For limb 1 the load begins at bit 48 and shifts by 3; the last
	   load begins at byte 24 so that it ends exactly at byte 32. */
	h[0] = load64_le(s) & MASK51;
	h[1] = (load64_le(s + 6) >> 3) & MASK51;
	h[2] = (load64_le(s + 12) >> 6) & MASK51;
	h[3] = (load64_le(s + 19) >> 1) & MASK51;
	h[4] = (load64_le(s + 24) >> 12) & MASK51;
}

static void fe_carry(fe h)
{
	uint64_t c;

	c = h[0] >> 51; h[0] &= MASK51; h[1] += c;
	c = h[1] >> 51; h[1] &= MASK51; h[2] += c;
	c = h[2] >> 51; h[2] &= MASK51; h[3] += c;
	c = h[3] >> 51; h[3] &= MASK51; h[4] += c;
	/* 2^255 is congruent to 19, so the carry out of the top limb returns to limb 0 times 19. That
	   can leave limb 0 slightly above 51 bits. */
	c = h[4] >> 51; h[4] &= MASK51; h[0] += c * 19;
}

/* Fully reduces modulo 2^255 - 19 and writes 32 little-endian bytes. */
static void fe_tobytes(uint8_t s[32], const fe f)
{
	fe h;
	uint64_t q;

	memcpy(h, f, sizeof(h));
	fe_carry(h);
	fe_carry(h);
	/* q is 1 exactly when h >= p: add 19 and see whether bit 255 is reached. */
	q = (h[0] + 19) >> 51;
	q = (h[1] + q) >> 51;
	q = (h[2] + q) >> 51;
	q = (h[3] + q) >> 51;
	q = (h[4] + q) >> 51;
	/* Adding 19 and dropping bit 255 subtracts p. */
	h[0] += 19 * q;
	h[1] += h[0] >> 51; h[0] &= MASK51;
	h[2] += h[1] >> 51; h[1] &= MASK51;
	h[3] += h[2] >> 51; h[2] &= MASK51;
	h[4] += h[3] >> 51; h[3] &= MASK51;
	h[4] &= MASK51;
	store64_le(s + 0, h[0] | (h[1] << 51));
	store64_le(s + 8, (h[1] >> 13) | (h[2] << 38));
	store64_le(s + 16, (h[2] >> 26) | (h[3] << 25));
	store64_le(s + 24, (h[3] >> 39) | (h[4] << 12));
	memzero_explicit(h, sizeof(h));
}

/* Does not carry: sums of two reduced elements reach about 52 bits, which fe_mul accepts. Such a
   sum must not be the subtrahend of fe_sub, whose 2p offset might not cover it. */
static void fe_add(fe h, const fe f, const fe g)
{
	for (int i = 0; i < 5; ++i)
		h[i] = f[i] + g[i];
}

/* f - g with 2p added so that no limb goes below zero. */
static void fe_sub(fe h, const fe f, const fe g)
{
	h[0] = f[0] + 0xfffffffffffdaULL - g[0];
	for (int i = 1; i < 5; ++i)
		h[i] = f[i] + 0xffffffffffffeULL - g[i];
	fe_carry(h);
}

static void fe_reduce_wide(fe h, u128 r[5])
{
	uint64_t c;

	r[1] += (uint64_t)(r[0] >> 51); h[0] = (uint64_t)r[0] & MASK51;
	r[2] += (uint64_t)(r[1] >> 51); h[1] = (uint64_t)r[1] & MASK51;
	r[3] += (uint64_t)(r[2] >> 51); h[2] = (uint64_t)r[2] & MASK51;
	r[4] += (uint64_t)(r[3] >> 51); h[3] = (uint64_t)r[3] & MASK51;
	c = (uint64_t)(r[4] >> 51); h[4] = (uint64_t)r[4] & MASK51;
	h[0] += c * 19;
	h[1] += h[0] >> 51;
	h[0] &= MASK51;
}

static void fe_mul(fe h, const fe f, const fe g)
{
	const uint64_t g1_19 = g[1] * 19, g2_19 = g[2] * 19, g3_19 = g[3] * 19, g4_19 = g[4] * 19;
	u128 r[5];

	/* Products of weight 2^255 or more wrap round with a factor 19, such as f[1] * g[4]. All of r
	   is computed before h is written, so h may be f or g. */
	r[0] = (u128)f[0] * g[0] + (u128)f[1] * g4_19 + (u128)f[2] * g3_19 + (u128)f[3] * g2_19 + (u128)f[4] * g1_19;
	r[1] = (u128)f[0] * g[1] + (u128)f[1] * g[0] + (u128)f[2] * g4_19 + (u128)f[3] * g3_19 + (u128)f[4] * g2_19;
	r[2] = (u128)f[0] * g[2] + (u128)f[1] * g[1] + (u128)f[2] * g[0] + (u128)f[3] * g4_19 + (u128)f[4] * g3_19;
	r[3] = (u128)f[0] * g[3] + (u128)f[1] * g[2] + (u128)f[2] * g[1] + (u128)f[3] * g[0] + (u128)f[4] * g4_19;
	r[4] = (u128)f[0] * g[4] + (u128)f[1] * g[3] + (u128)f[2] * g[2] + (u128)f[3] * g[1] + (u128)f[4] * g[0];
	fe_reduce_wide(h, r);
	memzero_explicit(r, sizeof(r));
}

static void fe_sq(fe h, const fe f)
{
	fe_mul(h, f, f);
}

static void fe_mul_small(fe h, const fe f, uint32_t n)
{
	u128 r[5];

	for (int i = 0; i < 5; ++i)
		r[i] = (u128)f[i] * n;
	fe_reduce_wide(h, r);
	memzero_explicit(r, sizeof(r));
}

/* Swaps f and g when swap is 1, without a branch. */
static void fe_cswap(fe f, fe g, uint64_t swap)
{
	const uint64_t mask = 0 - swap;

	for (int i = 0; i < 5; ++i) {
		uint64_t x = mask & (f[i] ^ g[i]);

		f[i] ^= x;
		g[i] ^= x;
	}
}

/* z^(p-2); the exponent is public, so branching on its bits is harmless. */
static void fe_invert(fe out, const fe z)
{
	/* p - 2 = 2^255 - 21, little-endian. */
	static const uint8_t exponent_low = 0xeb;
	fe r = { 1, 0, 0, 0, 0 };

	for (int bit = 254; bit >= 0; --bit) {
		fe_sq(r, r);
		/* Bits 8 to 254 of the exponent are all ones; in the low byte only bits 2 and 4 are zero.
		   An input of 0 gives 0. */
		if (bit >= 8 || ((exponent_low >> bit) & 1))
			fe_mul(r, r, z);
	}
	memcpy(out, r, sizeof(r));
	memzero_explicit(r, sizeof(r));
}

/* Keeps the scalar copy and every field temporary of the ladder together, so that a single wipe
   clears them. */
struct ladder_state {
	uint8_t e[32];
	fe x1, x2, z2, x3, z3, a, aa, b, bb, e_, c, d, da, cb, t;
};

void curve25519(uint8_t out[CURVE25519_KEY_SIZE], const uint8_t secret[CURVE25519_KEY_SIZE],
		const uint8_t point[CURVE25519_KEY_SIZE])
{
	struct ladder_state s;
	uint64_t swap = 0;

	memset(&s, 0, sizeof(s));
	memcpy(s.e, secret, sizeof(s.e));
	curve25519_clamp_secret(s.e);
	fe_frombytes(s.x1, point);
	s.x2[0] = 1;
	memcpy(s.x3, s.x1, sizeof(fe));
	s.z3[0] = 1;

	for (int pos = 254; pos >= 0; --pos) {
		uint64_t bit = (s.e[pos / 8] >> (pos & 7)) & 1;

		/* Swapping is deferred: the pairs are exchanged only when this bit differs from the
		   previous one. Bits 1, 1, 0 give swap, no swap, swap. */
		swap ^= bit;
		fe_cswap(s.x2, s.x3, swap);
		fe_cswap(s.z2, s.z3, swap);
		swap = bit;

		fe_add(s.a, s.x2, s.z2);
		fe_sq(s.aa, s.a);
		fe_sub(s.b, s.x2, s.z2);
		fe_sq(s.bb, s.b);
		fe_sub(s.e_, s.aa, s.bb);
		fe_add(s.c, s.x3, s.z3);
		fe_sub(s.d, s.x3, s.z3);
		fe_mul(s.da, s.d, s.a);
		fe_mul(s.cb, s.c, s.b);
		fe_add(s.t, s.da, s.cb);
		fe_sq(s.x3, s.t);
		fe_sub(s.t, s.da, s.cb);
		fe_sq(s.t, s.t);
		fe_mul(s.z3, s.x1, s.t);
		fe_mul(s.x2, s.aa, s.bb);
		/* 121665 is (486662 - 2) / 4, from the curve coefficient 486662; it belongs with aa in the
		   next sum. */
		fe_mul_small(s.t, s.e_, 121665);
		fe_add(s.t, s.aa, s.t);
		fe_mul(s.z2, s.e_, s.t);
	}
	fe_cswap(s.x2, s.x3, swap);
	fe_cswap(s.z2, s.z3, swap);

	/* Converts x2/z2 to the affine coordinate. If z2 is 0 its inverse is 0 too, and the output is
	   all zeros. */
	fe_invert(s.z2, s.z2);
	fe_mul(s.x2, s.x2, s.z2);
	fe_tobytes(out, s.x2);
	memzero_explicit(&s, sizeof(s));
	swap = 0;
	memzero_explicit(&swap, sizeof(swap));
}

void curve25519_generate_public(uint8_t pub[CURVE25519_KEY_SIZE], const uint8_t secret[CURVE25519_KEY_SIZE])
{
	static const uint8_t basepoint[CURVE25519_KEY_SIZE] = { 9 };

	curve25519(pub, secret, basepoint);
}
