#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "curve25519.h"
#include "encoding.h"
#include "subcommands.h"
#include "terminal.h"

const char *PROG_NAME = "peerctl";

static bool decide_color(void)
{
	const char *mode = getenv("WG_COLOR_MODE");

	if (mode && !strcmp(mode, "always"))
		return true;
	if (mode && !strcmp(mode, "never"))
		return false;
	return isatty(STDOUT_FILENO);
}

bool terminal_color_enabled(void)
{
	static int color = -1;

	if (color < 0)
		color = decide_color();
	return color;
}

static bool is_letter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void terminal_strip_escapes(char *text)
{
	char *in = text, *out = text;

	while (*in) {
		if (*in == '\33' && in[1] == '[') {
			/* The escape, "[", any non-letters and the first letter. */
			for (in += 2; *in && !is_letter(*in); ++in)
				;
			if (*in)
				++in;
			continue;
		}
		*out++ = *in++;
	}
	*out = '\0';
}

/* Formats into memory this file owns (vasprintf frees copies of its own),
 * as the text may hold a key shown on request. */
static void print_without_escapes(const char *format, va_list args)
{
	char local[1024], *text = local;
	size_t size = sizeof(local);
	va_list again;
	int len;

	va_copy(again, args);
	len = vsnprintf(local, sizeof(local), format, args);
	if (len >= 0 && (size_t)len >= sizeof(local)) {
		size = (size_t)len + 1;
		text = malloc(size);
		if (text)
			len = vsnprintf(text, size, format, again);
	}
	va_end(again);
	if (text && len >= 0) {
		terminal_strip_escapes(text);
		fputs(text, stdout);
	}
	memzero_explicit(local, sizeof(local));
	if (text != local)
		key_buffer_free(text, size);
}

void terminal_printf(const char *format, ...)
{
	va_list args;

	va_start(args, format);
	if (terminal_color_enabled())
		vprintf(format, args);
	else
		print_without_escapes(format, args);
	va_end(args);
}

/* The length of the UTF-8 sequence at text, or 0 when it is not one
 * (overlong forms and surrogates included). */
static size_t utf8_sequence_length(const unsigned char *text)
{
	unsigned char lead = text[0], low = 0x80, high = 0xbf;
	size_t length;

	if (lead >= 0xc2 && lead <= 0xdf)
		length = 2;
	else if (lead >= 0xe0 && lead <= 0xef)
		length = 3;
	else if (lead >= 0xf0 && lead <= 0xf4)
		length = 4;
	else
		return 0;
	if (lead == 0xe0)
		low = 0xa0;
	else if (lead == 0xed)
		high = 0x9f;
	else if (lead == 0xf0)
		low = 0x90;
	else if (lead == 0xf4)
		high = 0x8f;
	if (text[1] < low || text[1] > high)
		return 0;
	for (size_t i = 2; i < length; ++i) {
		if (text[i] < 0x80 || text[i] > 0xbf)
			return 0;
	}
	return length;
}

/* C0 but tab, DEL, and C1 both as raw bytes and as UTF-8 (U+0080-U+009F). */
static bool is_control(const unsigned char *text, size_t sequence)
{
	if (sequence == 2)
		return text[0] == 0xc2 && text[1] <= 0x9f;
	return (text[0] < 0x20 && text[0] != '\t') || text[0] == 0x7f || (text[0] >= 0x80 && text[0] <= 0x9f);
}

void terminal_strip_controls(char *text)
{
	unsigned char *in = (unsigned char *)text, *out = in;

	while (*in) {
		size_t sequence = utf8_sequence_length(in);
		size_t length = sequence ? sequence : 1;

		if (!is_control(in, sequence)) {
			memmove(out, in, length);
			out += length;
		}
		in += length;
	}
	*out = '\0';
}

void terminal_print_text(const char *text)
{
	char *safe = strdup(text);

	if (!safe)
		return;
	terminal_strip_controls(safe);
	fputs(safe, stdout);
	free(safe);
}
