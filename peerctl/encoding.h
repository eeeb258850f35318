/* Key text codecs. None of them branches on or indexes by key data. */
#ifndef PEERCTL_ENCODING_H
#define PEERCTL_ENCODING_H

#include <stdbool.h>
#include <stdint.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include "type.h"

#define KEY_BASE64_LEN 45 /* 44 characters and the NUL */
#define KEY_HEX_LEN 65    /* 64 digits and the NUL */

void key_to_base64(char base64[KEY_BASE64_LEN], const uint8_t key[KEY_LEN]);
/* On false the key holds garbage: callers that keep it zero it. */
bool key_from_base64(uint8_t key[KEY_LEN], const char *base64);

void key_to_hex(char hex[KEY_HEX_LEN], const uint8_t key[KEY_LEN]);
bool key_from_hex(uint8_t key[KEY_LEN], const char *hex);

bool key_is_zero(const uint8_t key[KEY_LEN]);

/* A stdio buffer the caller owns: key text that passes through a stream
 * (a key file, a configuration file, a daemon socket) is wiped after fclose
 * instead of being left in freed memory. */
struct key_stream_buffer {
	char bytes[BUFSIZ];
};

/* Makes the stream read and write through the caller's buffer; call it
 * before the first read or write. */
void key_stream_use_buffer(FILE *f, struct key_stream_buffer *buffer);
/* fopen for reading through the caller's buffer; NULL with errno set. */
FILE *key_stream_open(const char *path, struct key_stream_buffer *buffer);
/* fclose, then the buffer is wiped; errno is kept. */
void key_stream_close(FILE *f, struct key_stream_buffer *buffer);

/* The one rule for memory that held key text: it is wiped before it is
 * freed or moved. Both accept NULL. */
void key_buffer_free(void *buffer, size_t size);
/* Lines read in large blocks from a source: whatever bytes it has now, 0 at
 * its end, -1 with errno set. The block holds key text, so it is wiped
 * before it is moved or freed. */
typedef ssize_t (*key_line_source)(void *source, char *buf, size_t size);
#define KEY_LINE_BLOCK 65536

struct key_line_reader {
	key_line_source read;
	void *source;
	char *block;
	size_t size, start, end;
	size_t touched; /* bytes of the block ever written */
	bool ended;
};

void key_line_reader_init(struct key_line_reader *reader, key_line_source read, void *source);
/* A stream read to its end. */
void key_line_reader_init_file(struct key_line_reader *reader, FILE *f);
/* The next line, its newline (when *complete says it had one) replaced by
 * a NUL; valid until the next call and free to change in place. Its length,
 * or -1 past the last line or on failure (errno set then, 0 at the end). */
ssize_t key_line_reader_next(struct key_line_reader *reader, char **line, bool *complete);
/* Wipes and frees the block. */
void key_line_reader_free(struct key_line_reader *reader);

#endif
