/* Listing and request text gathered in a buffer of our own and handed to
 * its stream in large pieces: with many peers, the stream's own calls and
 * the general printf machinery cost more than the bytes. Bytes that held a
 * secret key are wiped as soon as they are handed on. */
#ifndef PEERCTL_TEXTOUT_H
#define PEERCTL_TEXTOUT_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "type.h"

struct text_out {
	FILE *stream;
	size_t length;
	size_t secret_from, secret_to; /* the span that held secret key text */
	char bytes[16384];
};

void text_out_init(struct text_out *out, FILE *stream);
/* Hands the text to the stream (it may still buffer it) and wipes the
 * secret span. */
void text_out_flush(struct text_out *out);
/* Past the room left, or long: flushes first or writes through. */
void text_out_write_slowly(struct text_out *out, const char *text, size_t length);

/* Listing pieces are mostly a few bytes: they are copied here byte by byte
 * rather than through a call. */
static inline void text_out_write(struct text_out *out, const char *text, size_t length)
{
	if (length <= 16 && length <= sizeof(out->bytes) - out->length) {
		char *to = out->bytes + out->length;

		out->length += length;
		while (length--)
			*to++ = *text++;
		return;
	}
	text_out_write_slowly(out, text, length);
}

static inline void text_out_put(struct text_out *out, const char *text)
{
	text_out_write(out, text, strlen(text));
}

static inline void text_out_char(struct text_out *out, char c)
{
	if (out->length == sizeof(out->bytes))
		text_out_flush(out);
	out->bytes[out->length++] = c;
}

void text_out_unsigned(struct text_out *out, uint64_t value);
/* As "%x". */
void text_out_hex(struct text_out *out, uint32_t value);
/* A key as base64 or hex text; a secret one's text is wiped once written. */
void text_out_base64_key(struct text_out *out, const uint8_t key[KEY_LEN], bool secret);
void text_out_hex_key(struct text_out *out, const uint8_t key[KEY_LEN], bool secret);
/* The address alone; nothing for an address of another family. */
void text_out_address(struct text_out *out, const struct tunnel_allowedip *allowedip);

#endif
