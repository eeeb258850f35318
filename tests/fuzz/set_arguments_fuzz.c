/* The "set" argument reader. Arguments are the input's NUL-separated parts;
 * a key file argument becomes a file holding that text, so the key file
 * reader is fuzzed too and no other file is ever opened. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config.h"
#include "fuzz_support.h"

enum { MAX_ARGS = 64, MAX_KEY_FILES = 4 };

static bool names_key_file(const char *keyword)
{
	return !strcmp(keyword, "private-key") || !strcmp(keyword, "preshared-key") ||
	       !strcmp(keyword, "header-protection-key");
}

static char paths[MAX_KEY_FILES][64];

static void remove_key_files(void)
{
	for (int i = 0; i < MAX_KEY_FILES; ++i)
		if (paths[i][0])
			unlink(paths[i]);
}

static const char *key_file_of(const char *text, int index)
{
	FILE *f;

	if (index >= MAX_KEY_FILES)
		return "/dev/null";
	if (!paths[index][0]) {
		snprintf(paths[index], sizeof(paths[index]), "/tmp/peerctl-fuzz-key-%d-%d", (int)getpid(), index);
		if (index == 0)
			atexit(remove_key_files);
	}
	f = fopen(paths[index], "w");
	if (!f)
		return "/dev/null";
	fputs(text, f);
	fclose(f);
	return paths[index];
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *argv[MAX_ARGS];
	char *text = malloc(size + 1), *part = text;
	int argc = 0, key_files = 0;

	fuzz_init();
	if (!text)
		return 0;
	memcpy(text, data, size);
	text[size] = '\0';
	while (argc < MAX_ARGS && part <= text + size) {
		bool is_key = argc > 0 && names_key_file(argv[argc - 1]);

		argv[argc++] = is_key ? key_file_of(part, key_files++) : part;
		part += strlen(part) + 1;
	}
	free_tunnel_device(config_read_cmd(argv, argc));
	free(text);
	return 0;
}
