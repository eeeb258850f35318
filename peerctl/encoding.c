#include "encoding.h"

#include <endian.h>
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

/* Eight characters a word, one a byte lane, as in the encoder: a lane's
 * high bit after (c | 0x80) - n says whether c >= n, and no lane borrows
 * from its neighbour. */
#define LANES_ONES 0x0101010101010101ULL
#define LANES_HIGH (LANES_ONES << 7)

static uint64_t lanes_load(const char *text)
{
	uint64_t lanes;

	memcpy(&lanes, text, 8);
	return le64toh(lanes);
}

/* 1 in each lane whose (7-bit) value is at least n. */
static uint64_t lanes_at_least(uint64_t lanes, unsigned int n)
{
	return (((lanes | LANES_HIGH) - n * LANES_ONES) & LANES_HIGH) >> 7;
}

/* 1 in each lane whose value lies in [low, high). */
static uint64_t lanes_within(uint64_t lanes, unsigned int low, unsigned int high)
{
	return lanes_at_least(lanes, low) & ~lanes_at_least(lanes, high) & LANES_ONES;
}

/* 0 where a lane held a byte of 0x80 or more, else 1. */
static uint64_t lanes_ascii(uint64_t lanes)
{
	return ~(lanes >> 7) & LANES_ONES;
}

/* The digit values of eight base64 characters; *valid keeps a 1 only in
 * lanes that were in the alphabet. */
static uint64_t decode_base64_lanes(uint64_t chars, uint64_t *valid)
{
	const uint64_t c = chars & ~LANES_HIGH, wide = c | LANES_HIGH;
	const uint64_t upper = lanes_within(c, 'A', 'Z' + 1) * 0xff, lower = lanes_within(c, 'a', 'z' + 1) * 0xff;
	const uint64_t digit = lanes_within(c, '0', '9' + 1) * 0xff, plus = lanes_within(c, '+', '+' + 1) * 0xff;
	const uint64_t slash = lanes_within(c, '/', '/' + 1) * 0xff;

	*valid &= (upper | lower | digit | plus | slash) & lanes_ascii(chars);
	return (((wide - 65 * LANES_ONES) & upper) | ((wide - 71 * LANES_ONES) & lower) |
		((wide - 0x7c * LANES_ONES) & digit) | (62 * LANES_ONES & plus) | (63 * LANES_ONES & slash)) &
	       (0x3f * LANES_ONES);
}

bool key_from_base64(uint8_t key[KEY_LEN], const char *base64)
{
	uint8_t values[48];
	char text[48];
	uint64_t all = 0;
	uint32_t group;
	unsigned int i;

	if (strlen(base64) != KEY_BASE64_LEN - 1 || base64[KEY_BASE64_LEN - 2] != '=')
		return false;
	memcpy(text, base64, KEY_BASE64_LEN - 2);
	memset(text + KEY_BASE64_LEN - 2, 'A', sizeof(text) - (KEY_BASE64_LEN - 2));
	for (i = 0; i < sizeof(text); i += 8) {
		uint64_t valid = LANES_ONES;
		uint64_t lanes = decode_base64_lanes(lanes_load(text + i), &valid);

		all |= valid ^ LANES_ONES;
		lanes = htole64(lanes);
		memcpy(values + i, &lanes, 8);
	}
	for (i = 0; i < KEY_LEN / 3; ++i) {
		group = (uint32_t)values[i * 4] << 18 | (uint32_t)values[i * 4 + 1] << 12 | (uint32_t)values[i * 4 + 2] << 6 |
			values[i * 4 + 3];
		key[i * 3 + 0] = (uint8_t)(group >> 16);
		key[i * 3 + 1] = (uint8_t)(group >> 8);
		key[i * 3 + 2] = (uint8_t)group;
	}
	group = (uint32_t)values[i * 4] << 12 | (uint32_t)values[i * 4 + 1] << 6 | values[i * 4 + 2];
	key[i * 3 + 0] = (uint8_t)(group >> 10);
	key[i * 3 + 1] = (uint8_t)(group >> 2);
	/* The last digit's two low bits carry nothing and must be clear. */
	all |= group & 3;
	memzero_explicit(values, sizeof(values));
	memzero_explicit(text, sizeof(text));
	return all == 0;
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

/* The values of eight hex digits; *valid keeps a 1 only in lanes that
 * were digits. */
static uint64_t decode_hex_lanes(uint64_t chars, uint64_t *valid)
{
	const uint64_t c = chars & ~LANES_HIGH, folded = c | 0x20 * LANES_ONES;
	const uint64_t digit = lanes_within(c, '0', '9' + 1) * 0xff, letter = lanes_within(folded, 'a', 'f' + 1) * 0xff;

	*valid &= (digit | letter) & lanes_ascii(chars);
	return ((((c | LANES_HIGH) - '0' * LANES_ONES) & digit) | (((folded | LANES_HIGH) - 0x57 * LANES_ONES) & letter)) &
	       (0x0f * LANES_ONES);
}

bool key_from_hex(uint8_t key[KEY_LEN], const char *hex)
{
	uint64_t all = 0;

	if (strnlen(hex, KEY_HEX_LEN) != KEY_HEX_LEN - 1)
		return false;
	for (unsigned int i = 0; i < KEY_HEX_LEN - 1; i += 8) {
		uint64_t valid = LANES_ONES;
		uint64_t lanes = decode_hex_lanes(lanes_load(hex + i), &valid);

		uint64_t bytes;
		uint32_t packed;

		all |= valid ^ LANES_ONES;
		/* Each even lane takes its odd neighbour as low nibble; then the
		 * four even lanes close up. */
		bytes = ((lanes << 4) | (lanes >> 8)) & 0x00ff00ff00ff00ffULL;
		bytes = (bytes | bytes >> 8) & 0x0000ffff0000ffffULL;
		packed = htole32((uint32_t)(bytes | bytes >> 16));
		memcpy(key + i / 2, &packed, 4);
	}
	return all == 0;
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
