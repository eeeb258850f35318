#include "encoding.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "curve25519.h"

/* The sign of a subtraction stands in for every comparison below, so the
 * work done never depends on the value of a key byte or character. */

/* Eight 6-bit values, one a byte, become their base64 characters at once:
 * each lane gets 'A' + v and the corrections for v past 25, 51, 61 and 62,
 * taken from the high bit of (v | 0x80) - limit. No lane leaves 0..255,
 * and the negative corrections never exceed the positive part, so nothing
 * carries from one lane into the next. */
static uint64_t encode_base64_lanes(uint64_t v)
{
	const uint64_t ones = 0x0101010101010101ULL, high = ones << 7;
	const uint64_t past25 = (((v | high) - 26 * ones) & high) >> 7;
	const uint64_t past51 = (((v | high) - 52 * ones) & high) >> 7;
	const uint64_t past61 = (((v | high) - 62 * ones) & high) >> 7;
	const uint64_t past62 = (((v | high) - 63 * ones) & high) >> 7;

	return (v + 'A' * ones + 6 * past25 + 3 * past62) - (75 * past51 + 15 * past61);
}

static void split_base64_group(uint8_t values[4], uint8_t a, uint8_t b, uint8_t c)
{
	values[0] = (uint8_t)(a >> 2);
	values[1] = (uint8_t)(((a << 4) | (b >> 4)) & 63);
	values[2] = (uint8_t)(((b << 2) | (c >> 6)) & 63);
	values[3] = (uint8_t)(c & 63);
}

void key_to_base64(char base64[KEY_BASE64_LEN], const uint8_t key[KEY_LEN])
{
	uint8_t values[48] = { 0 };
	char text[48];
	unsigned int i;

	for (i = 0; i < KEY_LEN / 3; ++i)
		split_base64_group(&values[i * 4], key[i * 3], key[i * 3 + 1], key[i * 3 + 2]);
	split_base64_group(&values[i * 4], key[i * 3], key[i * 3 + 1], 0);
	for (i = 0; i < sizeof(values); i += 8) {
		uint64_t lanes;

		memcpy(&lanes, values + i, 8);
		lanes = encode_base64_lanes(lanes);
		memcpy(text + i, &lanes, 8);
	}
	memcpy(base64, text, KEY_BASE64_LEN - 2);
	base64[KEY_BASE64_LEN - 2] = '=';
	base64[KEY_BASE64_LEN - 1] = '\0';
	memzero_explicit(values, sizeof(values));
	memzero_explicit(text, sizeof(text));
}

/* The value of one base64 character, or -1 outside the alphabet. */
static int decode_base64_digit(unsigned char c)
{
	int ch = c, ret = -1;

	ret += (((('A' - 1) - ch) & (ch - ('Z' + 1))) >> 8) & (ch - 64);
	ret += (((('a' - 1) - ch) & (ch - ('z' + 1))) >> 8) & (ch - 70);
	ret += (((('0' - 1) - ch) & (ch - ('9' + 1))) >> 8) & (ch + 5);
	ret += (((('+' - 1) - ch) & (ch - ('+' + 1))) >> 8) & 63;
	ret += (((('/' - 1) - ch) & (ch - ('/' + 1))) >> 8) & 64;
	return ret;
}

/* Packs the digits of one group; the sign bit of *invalid collects any -1. */
static uint32_t decode_base64_group(const char *src, unsigned int count, uint32_t *invalid)
{
	uint32_t value = 0;

	for (unsigned int i = 0; i < count; ++i) {
		int digit = decode_base64_digit((unsigned char)src[i]);

		*invalid |= (uint32_t)digit;
		value = (value << 6) | ((uint32_t)digit & 63);
	}
	return value;
}

bool key_from_base64(uint8_t key[KEY_LEN], const char *base64)
{
	uint32_t invalid = 0, value;
	unsigned int i;

	if (strlen(base64) != KEY_BASE64_LEN - 1 || base64[KEY_BASE64_LEN - 2] != '=')
		return false;

	for (i = 0; i < KEY_LEN / 3; ++i) {
		value = decode_base64_group(&base64[i * 4], 4, &invalid);
		key[i * 3 + 0] = (uint8_t)(value >> 16);
		key[i * 3 + 1] = (uint8_t)(value >> 8);
		key[i * 3 + 2] = (uint8_t)value;
	}
	value = decode_base64_group(&base64[i * 4], 3, &invalid);
	key[i * 3 + 0] = (uint8_t)(value >> 10);
	key[i * 3 + 1] = (uint8_t)(value >> 2);
	/* The last digit's two low bits carry nothing and must be clear. */
	invalid |= 0U - (value & 3);
	return (invalid >> 31) == 0;
}

void key_to_hex(char hex[KEY_HEX_LEN], const uint8_t key[KEY_LEN])
{
	for (unsigned int i = 0; i < KEY_LEN; ++i) {
		int high = key[i] >> 4, low = key[i] & 0xf;

		hex[i * 2] = (char)(87 + high + (((high - 10) >> 8) & ~38));
		hex[i * 2 + 1] = (char)(87 + low + (((low - 10) >> 8) & ~38));
	}
	hex[KEY_HEX_LEN - 1] = '\0';
}

/* The value of one hex digit; *valid loses its bits for a non-digit. */
static uint8_t decode_hex_digit(unsigned char c, unsigned int *valid)
{
	int ch = c;
	int num = ch ^ '0';
	int num_mask = (num - 10) >> 8;
	int alpha = (ch & ~32) - 55;
	int alpha_mask = ((alpha - 10) ^ (alpha - 16)) >> 8;

	*valid &= (unsigned int)(num_mask | alpha_mask);
	return (uint8_t)((num_mask & num) | (alpha_mask & alpha));
}

bool key_from_hex(uint8_t key[KEY_LEN], const char *hex)
{
	unsigned int valid = ~0U;

	if (strlen(hex) != KEY_HEX_LEN - 1)
		return false;
	for (unsigned int i = 0; i < KEY_LEN; ++i) {
		uint8_t high = decode_hex_digit((unsigned char)hex[i * 2], &valid);
		uint8_t low = decode_hex_digit((unsigned char)hex[i * 2 + 1], &valid);

		key[i] = (uint8_t)((high << 4) | low);
	}
	return valid == ~0U;
}

bool key_is_zero(const uint8_t key[KEY_LEN])
{
	unsigned int acc = 0;

	for (unsigned int i = 0; i < KEY_LEN; ++i)
		acc |= key[i];
	return 1 & ((acc - 1) >> 8);
}

void key_stream_use_buffer(FILE *f, struct key_stream_buffer *buffer)
{
	setvbuf(f, buffer->bytes, _IOFBF, sizeof(buffer->bytes));
}

FILE *key_stream_open(const char *path, struct key_stream_buffer *buffer)
{
	FILE *f = fopen(path, "r");

	if (f)
		key_stream_use_buffer(f, buffer);
	return f;
}

void key_stream_close(FILE *f, struct key_stream_buffer *buffer)
{
	int saved = errno;

	fclose(f);
	memzero_explicit(buffer, sizeof(*buffer));
	errno = saved;
}

void key_buffer_free(void *buffer, size_t size)
{
	if (buffer)
		memzero_explicit(buffer, size);
	free(buffer);
}

void key_line_reader_init(struct key_line_reader *reader, key_line_source read, void *source)
{
	memset(reader, 0, sizeof(*reader));
	reader->read = read;
	reader->source = source;
}

/* Reads to the end of the file or the request (a regular file, a pipe). */
static ssize_t read_file(void *source, char *buf, size_t size)
{
	size_t got = fread(buf, 1, size, source);

	return got || !ferror((FILE *)source) ? (ssize_t)got : -1;
}

void key_line_reader_init_file(struct key_line_reader *reader, FILE *f)
{
	key_line_reader_init(reader, read_file, f);
}

/* Room after the unread bytes: they move to the front, or to a block twice
 * the size when they fill it; the old block is wiped before it is freed. */
static bool make_room(struct key_line_reader *reader)
{
	size_t unread = reader->end - reader->start, size;
	char *grown;

	if (reader->start) {
		memmove(reader->block, reader->block + reader->start, unread);
		reader->start = 0;
		reader->end = unread;
		return true;
	}
	size = reader->size ? reader->size * 2 : KEY_LINE_BLOCK;
	grown = malloc(size);
	if (!grown)
		return false;
	if (reader->block)
		memcpy(grown, reader->block, unread);
	key_buffer_free(reader->block, reader->touched);
	reader->block = grown;
	reader->size = size;
	reader->touched = unread;
	return true;
}

/* More bytes after the unread ones; 0 at the end, -1 on a failed read or
 * allocation (errno set). One byte always stays free for a closing NUL. */
static ssize_t fill(struct key_line_reader *reader)
{
	ssize_t got;

	if (reader->end + 1 >= reader->size && !make_room(reader))
		return -1;
	got = reader->read(reader->source, reader->block + reader->end, reader->size - reader->end - 1);
	if (got > 0) {
		reader->end += (size_t)got;
		if (reader->end > reader->touched)
			reader->touched = reader->end;
	}
	return got;
}

ssize_t key_line_reader_next(struct key_line_reader *reader, char **line, bool *complete)
{
	size_t searched = reader->start;

	for (;;) {
		char *newline = searched < reader->end ? memchr(reader->block + searched, '\n', reader->end - searched) : NULL;
		size_t begin = reader->start, length;
		ssize_t got;

		if (newline) {
			length = (size_t)(newline - reader->block) - begin;
			reader->start = begin + length + 1;
		} else if (reader->ended && reader->end > begin) {
			length = reader->end - begin;
			reader->start = reader->end;
		} else if (reader->ended) {
			return -1;
		} else {
			searched = reader->end - reader->start;
			got = fill(reader);
			if (got < 0)
				return -1;
			if (!got)
				reader->ended = true;
			searched += reader->start;
			continue;
		}
		*line = reader->block + begin;
		(*line)[length] = '\0';
		*complete = newline != NULL;
		return (ssize_t)length;
	}
}

void key_line_reader_free(struct key_line_reader *reader)
{
	key_buffer_free(reader->block, reader->touched);
	memset(reader, 0, sizeof(*reader));
}
