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

/* The length of the control character at text, or 0 when it is none;
 * *length is that of the character either way. */
static size_t control_at(const unsigned char *text, size_t *length)
{
	size_t sequence = utf8_sequence_length(text);

	*length = sequence ? sequence : 1;
	return is_control(text, sequence) ? *length : 0;
}

void terminal_strip_controls(char *text)
{
	unsigned char *in = (unsigned char *)text, *out = in;

	while (*in) {
		size_t length;

		if (!control_at(in, &length)) {
			memmove(out, in, length);
			out += length;
		}
		in += length;
	}
	*out = '\0';
}

void terminal_print_text(struct text_out *out, const char *text)
{
	const unsigned char *run = (const unsigned char *)text, *in = run;

	while (*in) {
		size_t length;

		if (control_at(in, &length)) {
			text_out_write(out, (const char *)run, (size_t)(in - run));
			run = in + length;
		}
		in += length;
	}
	text_out_write(out, (const char *)run, (size_t)(in - run));
}
