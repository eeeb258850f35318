/*
 * Collects output in a fixed buffer and passes it to a stdio stream in large pieces. The number
 * and address writers format into small local arrays and go through the inline write, while key
 * text gets a reserved stretch, so that flushing can wipe the span it occupied. Callers finish
 * with a flush, or the tail stays in the buffer.
 */
#include "textout.h"

#include "curve25519.h"
#include "encoding.h"

void text_out_init(struct text_out *out, FILE *stream)
{
	out->stream = stream;
	out->length = 0;
	out->secret_from = out->secret_to = 0;
}

void text_out_flush(struct text_out *out)
{
	fwrite_unlocked(out->bytes, 1, out->length, out->stream);
	if (out->secret_to)
		memzero_explicit(out->bytes + out->secret_from, out->secret_to - out->secret_from);
	out->length = 0;
	out->secret_from = out->secret_to = 0;
}

void text_out_write_slowly(struct text_out *out, const char *text, size_t length)
{
	/* Pieces over 16 bytes come here even when they fit. Flushing first keeps the output in order. */
	if (length > sizeof(out->bytes) - out->length) {
		text_out_flush(out);
		if (length > sizeof(out->bytes)) {
			fwrite_unlocked(text, 1, length, out->stream);
			return;
		}
	}
	memcpy(out->bytes + out->length, text, length);
	out->length += length;
}

void text_out_unsigned(struct text_out *out, uint64_t value)
{
	char digits[21];

	text_out_write(out, digits, u64_to_text(digits, value));
}

void text_out_hex(struct text_out *out, uint32_t value)
{
	static const char digits[] = "0123456789abcdef";
	char text[8];
	size_t length = 0;

	/* Skips leading zero digits but keeps the last, so 0x1a0 gives "1a0" and 0 gives "0". */
	for (int shift = 28; shift >= 0; shift -= 4) {
		if (length || (value >> shift) & 0xf || !shift)
			text[length++] = digits[(value >> shift) & 0xf];
	}
	text_out_write(out, text, length);
}

/* Key text goes straight into the buffer, so that no other copy is left. */
static char *reserve_key_text(struct text_out *out, size_t length, bool secret)
{
	char *at;

	if (length > sizeof(out->bytes) - out->length)
		text_out_flush(out);
	at = out->bytes + out->length;
	/* One span covers every secret since the last flush, including plain text between two keys.
	   The caller must fill the room before anything else is written. */
	if (secret) {
		if (!out->secret_to)
			out->secret_from = out->length;
		out->secret_to = out->length + length;
	}
	out->length += length;
	return at;
}

void text_out_base64_key(struct text_out *out, const uint8_t key[KEY_LEN], bool secret)
{
	char text[KEY_BASE64_LEN];

	key_to_base64(text, key);
	memcpy(reserve_key_text(out, KEY_BASE64_LEN - 1, secret), text, KEY_BASE64_LEN - 1);
	memzero_explicit(text, sizeof(text));
}

void text_out_hex_key(struct text_out *out, const uint8_t key[KEY_LEN], bool secret)
{
	char text[KEY_HEX_LEN];

	key_to_hex(text, key);
	memcpy(reserve_key_text(out, KEY_HEX_LEN - 1, secret), text, KEY_HEX_LEN - 1);
	memzero_explicit(text, sizeof(text));
}

void text_out_address(struct text_out *out, const struct tunnel_allowedip *allowedip)
{
	char text[INET6_ADDRSTRLEN];

	if (allowedip->family == AF_INET || allowedip->family == AF_INET6)
		text_out_write(out, text, ip_address_to_text(text, allowedip->family, &allowedip->ip6));
}
