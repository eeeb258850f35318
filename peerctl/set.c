/* "set": change selected values of one interface from the command line. */
#include "set.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "config.h"
#include "ipc.h"
#include "subcommands.h"

/* Takes two strings, the program name and then the command name. A literal percent sign added to
   this text would have to be doubled. */
#define SET_USAGE                                                                                                    \
	"Usage: %s %s <interface> [listen-port <port>] [fwmark <mark>] [private-key <file path>] [jc <junk_count>] "  \
	"[jmin <min_value>] [jmax <max_value>] [s1 <init_junk>] [s2 <resp_junk>] [s3 <cookie_junk>] "                 \
	"[s4 <trans_junk>] [h1 <init_header>] [h2 <resp_header>] [h3 <cookie_header>] [h4 <transp_header>] "        \
	"[i1 \"<taged_junk>\"] [i2 \"<taged_junk>\"] [i3 \"<taged_junk>\"] [i4 \"<taged_junk>\"] "                  \
	"[i5 \"<taged_junk>\"] [header-protection-key \"<key>\"] [content-padding-addition \"<range>\"] "            \
	"[rekey-after-time \"<range>\"] [rekey-timeout \"<range>\"] [reject-after-time \"<range>\"] "                \
	"[keepalive-timeout \"<range>\"] [max-handshake-attempts \"<range>\"] [random-trailers <on|off>] "           \
	"[disable-cookies <on|off>] [peer <base64 public key> [remove] [preshared-key <file path>] "                  \
	"[endpoint <ip>:<port>] [persistent-keepalive <interval seconds>] [allowed-ips <ip1>/<cidr1>[,<ip2>/<cidr2>] " \
	"[advanced-security <on|off>]...] ]...\n"

bool set_device_name(struct tunnel_device *device, const char *name)
{
	/* A cut name would address another interface. */
	if (strlen(name) >= sizeof(device->name)) {
		/* strlen sets no errno, so it is set here for perror to report. The comparison uses >= to
		   leave room for the terminating NUL that strcpy writes. */
		errno = ENAMETOOLONG;
		perror("Unable to modify interface");
		return false;
	}
	strcpy(device->name, name);
	return true;
}

/* Any nonzero result from ipc_set_device becomes exit status 1, with the reason taken from errno. */
int apply_change(struct tunnel_device *device)
{
	if (ipc_set_device(device)) {
		perror("Unable to modify interface");
		return 1;
	}
	return 0;
}

int set_main(int argc, const char *argv[])
{
	struct tunnel_device *device;
	int status = 1;

	/* At least one word must follow the interface name. For "set wg0 fwmark 5", argc is 4 and
	   config_read_cmd gets the last two words. */
	if (argc < 3) {
		fprintf(stderr, SET_USAGE, PROG_NAME, argv[0]);
		return 1;
	}
	device = config_read_cmd(argv + 2, argc - 2);
	if (!device)
		return 1;
	/* status starts at 1, so a refused name sends nothing and still reaches the release of the
	   record. */
	if (set_device_name(device, argv[1]))
		status = apply_change(device);
	free_tunnel_device(device);
	return status;
}
