/* X25519 over five 51-bit limbs; constant time. */
#ifndef PEERCTL_CURVE25519_H
#define PEERCTL_CURVE25519_H

#include <stddef.h>
#include <stdint.h>

#define CURVE25519_KEY_SIZE 32

/* out may alias secret; the caller's secret is never modified. */
void curve25519(uint8_t out[CURVE25519_KEY_SIZE], const uint8_t secret[CURVE25519_KEY_SIZE],
		const uint8_t point[CURVE25519_KEY_SIZE]);
void curve25519_generate_public(uint8_t pub[CURVE25519_KEY_SIZE], const uint8_t secret[CURVE25519_KEY_SIZE]);
void curve25519_clamp_secret(uint8_t secret[CURVE25519_KEY_SIZE]);

/* Zeroes a buffer in a way the optimiser keeps even when it is never read again. */
void memzero_explicit(void *buffer, size_t length);

#endif
