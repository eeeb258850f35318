#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "curve25519.h"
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

void terminal_printf(const char *format, ...)
{
	va_list args;
	char *text;
	int len;

	if (terminal_color_enabled()) {
		va_start(args, format);
		vprintf(format, args);
		va_end(args);
		return;
	}
	va_start(args, format);
	len = vasprintf(&text, format, args);
	va_end(args);
	if (len < 0)
		return;
	terminal_strip_escapes(text);
	fputs(text, stdout);
	/* The text may hold a key shown on request; stripping only moved bytes. */
	memzero_explicit(text, (size_t)len);
	free(text);
}

void terminal_print_text(const char *text)
{
	if (!terminal_color_enabled()) {
		terminal_printf("%s", text);
		return;
	}
	for (; *text; ++text) {
		unsigned char c = (unsigned char)*text;

		if (c >= 0x20 && c != 0x7f)
			putchar(c);
	}
}
