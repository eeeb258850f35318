/* Output that carries colour only when colour is wanted. */
#ifndef PEERCTL_TERMINAL_H
#define PEERCTL_TERMINAL_H

#include <stdbool.h>

#include "textout.h"

#define TERMINAL_RESET "\33[0m"
#define TERMINAL_BOLD "\33[1m"
#define TERMINAL_FG_RED "\33[31m"
#define TERMINAL_FG_GREEN "\33[32m"
#define TERMINAL_FG_YELLOW "\33[33m"
#define TERMINAL_FG_CYAN "\33[36m"

/* Colour is decided once per process: WG_COLOR_MODE "always" or "never",
 * else whether standard output is a terminal. */
bool terminal_color_enabled(void);
/* Writes an escape sequence when colour is on: the listing's own texts
 * carry none, so nothing is stripped afterwards. */
static inline void terminal_color(struct text_out *out, const char *escape)
{
	if (terminal_color_enabled())
		text_out_put(out, escape);
}
/* Prints text that came from outside (a daemon, the kernel, a file name)
 * without its control characters, in both colour modes, so it can never
 * steer the terminal. */
void terminal_print_text(struct text_out *out, const char *text);
/* Removes, in place, C0 controls but tab, DEL and C1 controls, the latter
 * both as single bytes and in their UTF-8 form. */
void terminal_strip_controls(char *text);

#endif
