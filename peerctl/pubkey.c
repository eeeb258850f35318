/*
 * Reads one base64 private key from standard input and prints its public key. Both buffers are
 * wiped on every path once reading has begun.
 */
#include <errno.h>
#include <stdio.h>

#include "curve25519.h"
#include "encoding.h"
#include "subcommands.h"

static bool is_key_filler(int ch)
{
	return ch == '\0' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r' || ch == ' ';
}

/* The message serves as the format string and must hold exactly one %s, for the program name. */
static int fail(const char *message)
{
	fprintf(stderr, message, PROG_NAME);
	return 1;
}

int pubkey_main(int argc, const char *argv[])
{
	uint8_t key[KEY_LEN];
	char base64[KEY_BASE64_LEN];
	int ch, ret = 1;

	if (argc != 1) {
		fprintf(stderr, "Usage: %s %s\n", PROG_NAME, argv[0]);
		return 1;
	}
	if (fread(base64, 1, KEY_BASE64_LEN - 1, stdin) != KEY_BASE64_LEN - 1) {
		errno = EINVAL;
		ret = fail("%s: Key is not the correct length or format\n");
		goto out;
	}
	base64[KEY_BASE64_LEN - 1] = '\0';

	/* Blanks and NUL bytes may follow the key, so a final newline is accepted; anything else is
	   refused. */
	do
		ch = getc(stdin);
	while (ch != EOF && is_key_filler(ch));
	if (ch != EOF) {
		ret = fail("%s: Trailing characters found after key\n");
		goto out;
	}

	if (!key_from_base64(key, base64)) {
		ret = fail("%s: Key is not the correct length or format\n");
		goto out;
	}
	/* The public key replaces the private one in place, and base64 is likewise reused for the
	   output. */
	curve25519_generate_public(key, key);
	key_to_base64(base64, key);
	puts(base64);
	ret = 0;
out:
	memzero_explicit(key, sizeof(key));
	memzero_explicit(base64, sizeof(base64));
	return ret;
}
