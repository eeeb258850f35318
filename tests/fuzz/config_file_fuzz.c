/* The configuration-file reader, line by line as setconf feeds it. */
#include <stdlib.h>
#include <string.h>

#include "config.h"
#include "fuzz_support.h"

/* Cuts a NUL-terminated copy of the input at newlines and stops at the first rejected line, so
   config_read_finish runs only after every line was accepted. */
int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct config_parse_state state;
	char *text = malloc(size + 1), *line, *rest;
	bool ok;

	fuzz_init();
	if (!text)
		return 0;
	memcpy(text, data, size);
	text[size] = '\0';
	/* Empty input gives false without reading data[0]. */
	ok = config_read_init(&state, size && data[0] & 1);
	for (rest = text; ok && (line = strsep(&rest, "\n"));)
		ok = config_read_line(&state, line);
	if (ok)
		free_tunnel_device(config_read_finish(&state));
	free(text);
	return 0;
}
