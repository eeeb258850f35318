#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "curve25519.h"

#include "subcommands.h"

#define PEERCTL_VERSION "3.1.20260812"
#define PEERCTL_HOMEPAGE "https://dwexvpn.com/peerctl/"

static const struct {
	const char *name;
	int (*handler)(int argc, const char *argv[]);
	const char *description;
} subcommands[] = {
	{ "show", show_main, "Shows the current configuration and device information" },
	{ "showconf", showconf_main, "Shows the current configuration of a given WireGuard interface, for use with `setconf'" },
	{ "set", set_main, "Change the current configuration, add peers, remove peers, or change peers" },
	{ "setconf", setconf_main, "Applies a configuration file to a WireGuard interface" },
	{ "addconf", setconf_main, "Appends a configuration file to a WireGuard interface" },
	{ "syncconf", setconf_main, "Synchronizes a configuration file to a WireGuard interface" },
	{ "genkey", genkey_main, "Generates a new private key and writes it to stdout" },
	{ "genpsk", genkey_main, "Generates a new preshared key and writes it to stdout" },
	{ "pubkey", pubkey_main, "Reads a private key from stdin and writes a public key to stdout" }
};

void show_usage(FILE *stream)
{
	fprintf(stream, "Usage: %s <cmd> [<args>]\n\n", PROG_NAME);
	fprintf(stream, "Available subcommands:\n");
	for (size_t i = 0; i < sizeof(subcommands) / sizeof(subcommands[0]); ++i)
		fprintf(stream, "  %s: %s\n", subcommands[i].name, subcommands[i].description);
	fprintf(stream, "You may pass `--help' to any of these subcommands to view usage.\n");
}

static bool is_one_of(const char *arg, const char *a, const char *b, const char *c)
{
	return !strcmp(arg, a) || !strcmp(arg, b) || !strcmp(arg, c);
}

static int run(int argc, const char *args[])
{
	if (argc == 2 && is_one_of(args[1], "-v", "--version", "version")) {
		printf("peerctl v%s - %s\n", PEERCTL_VERSION, PEERCTL_HOMEPAGE);
		return 0;
	}
	if (argc == 2 && is_one_of(args[1], "-h", "--help", "help")) {
		show_usage(stdout);
		return 0;
	}
	if (argc == 1) {
		static const char *show_all[] = { "show", NULL };

		return show_main(1, show_all);
	}
	for (size_t i = 0; i < sizeof(subcommands) / sizeof(subcommands[0]); ++i) {
		if (!strcmp(args[1], subcommands[i].name))
			return subcommands[i].handler(argc - 1, args + 1);
	}
	fprintf(stderr, "Invalid subcommand: `%s'\n", args[1]);
	show_usage(stderr);
	return 1;
}

/* Listings of large devices are written in few large pieces when they go
 * to a file or pipe; a terminal keeps its line buffering. The buffer holds
 * key text and is wiped at the end. */
static char output_buffer[65536];

static void use_output_buffer(void)
{
	if (!isatty(STDOUT_FILENO))
		setvbuf(stdout, output_buffer, _IOFBF, sizeof(output_buffer));
}

/* Output lost on a full disk is a failure: a key file left empty would
 * later read as the all-zero key. */
static int check_output(int status)
{
	bool failed = fflush(stdout) == EOF || ferror(stdout);

	memzero_explicit(output_buffer, sizeof(output_buffer));
	if (failed) {
		perror("Unable to write to standard output");
		return 1;
	}
	return status;
}

int main(int argc, char *argv[])
{
	const char **args = (const char **)argv;

	use_output_buffer();
	/* An empty argument vector keeps the default name and means "show". */
	if (argc < 1)
		argc = 1;
	else
		PROG_NAME = args[0];
	return check_output(run(argc, args));
}
