#include "show.h"

#include <arpa/inet.h>
#include <errno.h>
#include <inttypes.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "encoding.h"
#include "ipc.h"
#include "subcommands.h"
#include "terminal.h"

static const char *COMMAND_NAME;

static void show_usage_of_show(void)
{
	fprintf(stderr,
		"Usage: %s %s { <interface> | all | interfaces } [public-key | private-key | listen-port | fwmark | peers | preshared-keys | endpoints | allowed-ips | latest-handshakes | transfer | persistent-keepalive | dump | jc | jmin | jmax | s1 | s2 | s3 | s4 | h1 | h2 | h3 | h4 | i1 | i2 | i3 | i4 | i5 | header-protection-key | content-padding-addition | rekey-after-time | rekey-timeout | reject-after-time | keepalive-timeout | max-handshake-attemps | random-trailers | disable-cookies]\n",
		PROG_NAME, COMMAND_NAME ? COMMAND_NAME : "show");
}

static const char *key(const uint8_t key[KEY_LEN])
{
	static char base64[KEY_BASE64_LEN];

	key_to_base64(base64, key);
	return base64;
}

static const char *maybe_key(const uint8_t k[KEY_LEN], bool have_it)
{
	return have_it ? key(k) : "(none)";
}

static const char *masked_key(const uint8_t k[KEY_LEN])
{
	const char *var = getenv("WG_HIDE_KEYS");

	if (var && !strcmp(var, "never"))
		return key(k);
	return "(hidden)";
}

static const char *ip(const struct tunnel_allowedip *allowedip)
{
	static char buf[INET6_ADDRSTRLEN + 1];

	tunnel_allowedip_address_text(allowedip, buf, sizeof(buf));
	return buf;
}

const char *endpoint(const union tunnel_endpoint *addr)
{
	static char buf[4614];
	int ret = tunnel_endpoint_to_text(addr, buf, sizeof(buf));

	if (ret)
		snprintf(buf, sizeof(buf), "%s", gai_strerror(ret));
	return buf;
}

static bool has_endpoint(const struct tunnel_peer *peer)
{
	return peer->endpoint.addr.sa_family == AF_INET || peer->endpoint.addr.sa_family == AF_INET6;
}

const char *bytes(uint64_t count)
{
	static char buf[1024];

	if (count < 1024)
		snprintf(buf, sizeof(buf), "%u " TERMINAL_FG_CYAN "B" TERMINAL_RESET, (unsigned int)count);
	else if (count < 1024ULL * 1024)
		snprintf(buf, sizeof(buf), "%.2f " TERMINAL_FG_CYAN "KiB" TERMINAL_RESET, (double)count / 1024);
	else if (count < 1024ULL * 1024 * 1024)
		snprintf(buf, sizeof(buf), "%.2f " TERMINAL_FG_CYAN "MiB" TERMINAL_RESET, (double)count / (1024 * 1024));
	else if (count < 1024ULL * 1024 * 1024 * 1024)
		snprintf(buf, sizeof(buf), "%.2f " TERMINAL_FG_CYAN "GiB" TERMINAL_RESET,
			 (double)count / (1024 * 1024 * 1024));
	else
		snprintf(buf, sizeof(buf), "%.2f " TERMINAL_FG_CYAN "TiB" TERMINAL_RESET,
			 (double)count / (1024.0 * 1024 * 1024 * 1024));
	return buf;
}

/* Appends ", N unit(s)" (or "N unit(s)" first) for a nonzero part. */
static size_t append_time_part(char *buf, size_t size, size_t offset, unsigned long long count, const char *unit)
{
	int len;

	if (!count || offset >= size)
		return offset;
	len = snprintf(buf + offset, size - offset, "%s%llu " TERMINAL_FG_CYAN "%s%s" TERMINAL_RESET,
		       offset ? ", " : "", count, unit, count == 1 ? "" : "s");
	return len < 0 ? offset : offset + (size_t)len;
}

const char *ago(const struct timespec64 *t, int64_t now)
{
	static char buf[1024];
	unsigned long long left, years, days, hours, minutes;
	size_t offset = 0;

	if (now == t->tv_sec) {
		strcpy(buf, "Now");
		return buf;
	}
	if (now < t->tv_sec) {
		strcpy(buf, "(" TERMINAL_FG_RED "System clock wound backward; connection problems may ensue." TERMINAL_RESET ")");
		return buf;
	}
	left = (unsigned long long)now - (unsigned long long)t->tv_sec;
	years = left / (365 * 24 * 60 * 60);
	left %= 365 * 24 * 60 * 60;
	days = left / (24 * 60 * 60);
	left %= 24 * 60 * 60;
	hours = left / (60 * 60);
	left %= 60 * 60;
	minutes = left / 60;
	left %= 60;

	buf[0] = '\0';
	offset = append_time_part(buf, sizeof(buf), offset, years, "year");
	offset = append_time_part(buf, sizeof(buf), offset, days, "day");
	offset = append_time_part(buf, sizeof(buf), offset, hours, "hour");
	offset = append_time_part(buf, sizeof(buf), offset, minutes, "minute");
	offset = append_time_part(buf, sizeof(buf), offset, left, "second");
	if (offset < sizeof(buf))
		snprintf(buf + offset, sizeof(buf) - offset, " ago");
	return buf;
}

int peer_cmp(const struct tunnel_peer *a, const struct tunnel_peer *b)
{
	const bool a_never = !a->last_handshake_time.tv_sec && !a->last_handshake_time.tv_nsec;
	const bool b_never = !b->last_handshake_time.tv_sec && !b->last_handshake_time.tv_nsec;

	if (a_never || b_never)
		return a_never - b_never;
	if (a->last_handshake_time.tv_sec != b->last_handshake_time.tv_sec)
		return a->last_handshake_time.tv_sec > b->last_handshake_time.tv_sec ? -1 : 1;
	if (a->last_handshake_time.tv_nsec != b->last_handshake_time.tv_nsec)
		return a->last_handshake_time.tv_nsec > b->last_handshake_time.tv_nsec ? -1 : 1;
	return 0;
}

struct sort_entry {
	struct tunnel_peer *peer;
	size_t position;
};

/* Equal peers keep their order, so the listing does not depend on qsort. */
static int sort_entry_cmp(const void *a, const void *b)
{
	const struct sort_entry *x = a, *y = b;
	int ret = peer_cmp(x->peer, y->peer);

	if (ret)
		return ret;
	return x->position < y->position ? -1 : x->position > y->position;
}

static void sort_peers(struct tunnel_device *dev)
{
	struct tunnel_peer *peer;
	struct sort_entry *entries;
	size_t count = 0, i = 0;

	for_each_tunnel_peer(dev, peer)
		++count;
	if (count < 2)
		return;
	entries = calloc(count, sizeof(*entries));
	if (!entries)
		return;
	for_each_tunnel_peer(dev, peer) {
		entries[i].peer = peer;
		entries[i].position = i;
		++i;
	}
	qsort(entries, count, sizeof(*entries), sort_entry_cmp);
	dev->first_peer = NULL;
	dev->last_peer = NULL;
	for (i = 0; i < count; ++i)
		tunnel_device_append_peer(dev, entries[i].peer);
	free(entries);
}

static void print_label(const char *label)
{
	terminal_printf("  " TERMINAL_BOLD "%s" TERMINAL_RESET ": ", label);
}

static void print_field(const char *label, const char *value)
{
	print_label(label);
	terminal_printf("%s\n", value);
}

static void print_outside_field(const char *label, const char *value)
{
	print_label(label);
	terminal_print_text(value);
	terminal_printf("\n");
}

static void print_unsigned_field(const char *label, unsigned int value)
{
	print_label(label);
	terminal_printf("%u\n", value);
}

/* Whether the coloured listing shows an obfuscation or timing value. */
static bool awg_value_is_listed(const struct tunnel_device *dev, const struct awg_value *value)
{
	switch (value->kind) {
	case AWG_TEXT:
		return *(char **)awg_value_slot(dev, value) != NULL;
	case AWG_KEY:
	case AWG_SWITCH:
		return dev->flags & value->bit;
	case AWG_HEADER:
		return awg_value_number(dev, value) != u32_range_make(value->plain, value->plain);
	case AWG_COUNT:
	case AWG_RANGE:
		break;
	}
	return awg_value_number(dev, value) != value->plain;
}

static void pretty_print_device(const struct tunnel_device *dev)
{
	const struct awg_value *value;

	terminal_printf(TERMINAL_RESET);
	terminal_printf(TERMINAL_FG_GREEN TERMINAL_BOLD "interface" TERMINAL_RESET ": " TERMINAL_FG_GREEN);
	terminal_print_text(dev->name);
	terminal_printf(TERMINAL_RESET "\n");
	if (dev->flags & DEVICE_HAS_PUBLIC_KEY)
		print_field("public key", key(dev->public_key));
	if (dev->flags & DEVICE_HAS_PRIVATE_KEY)
		print_field("private key", masked_key(dev->private_key));
	if (dev->listen_port)
		print_unsigned_field("listening port", dev->listen_port);
	if (dev->fwmark) {
		print_label("fwmark");
		terminal_printf("0x%x\n", dev->fwmark);
	}
	for_each_awg_value(value) {
		if (!awg_value_is_listed(dev, value))
			continue;
		/* Texts come from outside: with colour they cannot steer the terminal. */
		if (value->kind == AWG_TEXT)
			print_outside_field(value->label, awg_value_text(dev, value));
		else
			print_field(value->label, awg_value_text(dev, value));
	}
}

static void pretty_print_peer(const struct tunnel_peer *peer, int64_t now)
{
	const struct tunnel_allowedip *allowedip;

	terminal_printf("\n" TERMINAL_FG_YELLOW TERMINAL_BOLD "peer" TERMINAL_RESET ": " TERMINAL_FG_YELLOW "%s" TERMINAL_RESET "\n",
			key(peer->public_key));
	if (peer->flags & PEER_HAS_PRESHARED_KEY)
		print_field("preshared key", masked_key(peer->preshared_key));
	if (has_endpoint(peer))
		print_outside_field("endpoint", endpoint(&peer->endpoint));
	print_label("allowed ips");
	if (peer->first_allowedip) {
		for_each_tunnel_allowedip(peer, allowedip)
			terminal_printf("%s" TERMINAL_FG_CYAN "/" TERMINAL_RESET "%u%s", ip(allowedip), allowedip->cidr,
					allowedip->next_allowedip ? ", " : "\n");
	} else {
		terminal_printf("(none)\n");
	}
	if (peer->last_handshake_time.tv_sec)
		print_field("latest handshake", ago(&peer->last_handshake_time, now));
	if (peer->rx_bytes || peer->tx_bytes) {
		print_label("transfer");
		terminal_printf("%s received, ", bytes(peer->rx_bytes));
		terminal_printf("%s sent\n", bytes(peer->tx_bytes));
	}
	if (peer->persistent_keepalive)
		print_field("persistent keepalive", u16_range_to_string(peer->persistent_keepalive));
}

void pretty_print(struct tunnel_device *dev)
{
	const struct tunnel_peer *peer;
	const int64_t now = (int64_t)time(NULL);

	pretty_print_device(dev);
	sort_peers(dev);
	for_each_tunnel_peer(dev, peer)
		pretty_print_peer(peer, now);
}

static void print_allowedips_joined(const struct tunnel_peer *peer, const char *separator, const char *last)
{
	const struct tunnel_allowedip *allowedip;

	if (!peer->first_allowedip) {
		printf("(none)%s", last);
		return;
	}
	for_each_tunnel_allowedip(peer, allowedip)
		printf("%s/%u%s", ip(allowedip), allowedip->cidr, allowedip->next_allowedip ? separator : last);
}

static void dump_device_line(const struct tunnel_device *dev)
{
	const struct awg_value *value;

	printf("%s\t", maybe_key(dev->private_key, dev->flags & DEVICE_HAS_PRIVATE_KEY));
	printf("%s\t", maybe_key(dev->public_key, dev->flags & DEVICE_HAS_PUBLIC_KEY));
	printf("%u\t", dev->listen_port);
	for_each_awg_value(value) {
		bool absent_key = value->kind == AWG_KEY && !(dev->flags & value->bit);

		printf("%s\t", absent_key ? "(none)" : awg_value_text(dev, value));
	}
	if (dev->fwmark)
		printf("0x%x\n", dev->fwmark);
	else
		printf("off\n");
}

static void dump_peer_line(const struct tunnel_peer *peer)
{
	printf("%s\t", key(peer->public_key));
	printf("%s\t", maybe_key(peer->preshared_key, peer->flags & PEER_HAS_PRESHARED_KEY));
	printf("%s\t", has_endpoint(peer) ? endpoint(&peer->endpoint) : "(none)");
	print_allowedips_joined(peer, ",", "\t");
	printf("%llu\t%" PRIu64 "\t%" PRIu64 "\t", (unsigned long long)peer->last_handshake_time.tv_sec, peer->rx_bytes,
	       peer->tx_bytes);
	if (peer->persistent_keepalive)
		printf("%s\n", u16_range_to_string(peer->persistent_keepalive));
	else
		printf("off\n");
}

/* Device fields printed as one value and a newline. */
static bool print_device_field(const struct tunnel_device *dev, const char *param)
{
	const struct awg_value *value = awg_value_by_field(param);

	if (value)
		printf("%s\n", awg_value_text(dev, value));
	else if (!strcmp(param, "private-key"))
		printf("%s\n", maybe_key(dev->private_key, dev->flags & DEVICE_HAS_PRIVATE_KEY));
	else if (!strcmp(param, "listen-port"))
		printf("%u\n", dev->listen_port);
	else if (!strcmp(param, "fwmark") && dev->fwmark)
		printf("0x%x\n", dev->fwmark);
	else if (!strcmp(param, "fwmark"))
		printf("off\n");
	else
		return false;
	return true;
}

/* Per-peer fields: one line (or more) after the peer's public key and a tab. */
static bool print_peer_field(const struct tunnel_peer *peer, const char *param)
{
	if (!strcmp(param, "endpoints")) {
		printf("%s\n", has_endpoint(peer) ? endpoint(&peer->endpoint) : "(none)");
	} else if (!strcmp(param, "allowed-ips")) {
		print_allowedips_joined(peer, " ", "\n");
	} else if (!strcmp(param, "latest-handshakes")) {
		printf("%llu\n", (unsigned long long)peer->last_handshake_time.tv_sec);
	} else if (!strcmp(param, "transfer")) {
		printf("%" PRIu64 "\t%" PRIu64 "\n", peer->rx_bytes, peer->tx_bytes);
	} else if (!strcmp(param, "persistent-keepalive")) {
		if (peer->flags & PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL)
			printf("%s\n", u16_range_to_string(peer->persistent_keepalive));
		else
			printf("off\n");
	} else if (!strcmp(param, "preshared-keys")) {
		printf("%s\n", maybe_key(peer->preshared_key, peer->flags & PEER_HAS_PRESHARED_KEY));
	} else {
		return false;
	}
	return true;
}

static bool is_peer_field(const char *param)
{
	static const char *const names[] = { "endpoints", "allowed-ips", "latest-handshakes", "transfer",
					     "persistent-keepalive", "preshared-keys", "peers" };

	for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
		if (!strcmp(param, names[i]))
			return true;
	}
	return false;
}

static bool is_device_field(const char *param)
{
	return awg_value_by_field(param) || !strcmp(param, "private-key") || !strcmp(param, "listen-port") ||
	       !strcmp(param, "fwmark");
}

static void print_interface_prefix(const struct tunnel_device *dev, bool with_interface)
{
	if (with_interface)
		printf("%s\t", dev->name);
}

bool ugly_print(struct tunnel_device *dev, const char *param, bool with_interface)
{
	const struct tunnel_peer *peer;

	if (!strcmp(param, "dump")) {
		print_interface_prefix(dev, with_interface);
		dump_device_line(dev);
		for_each_tunnel_peer(dev, peer) {
			print_interface_prefix(dev, with_interface);
			dump_peer_line(peer);
		}
		return true;
	}
	if (is_peer_field(param)) {
		for_each_tunnel_peer(dev, peer) {
			print_interface_prefix(dev, with_interface);
			if (!strcmp(param, "peers"))
				printf("%s\n", key(peer->public_key));
			else {
				printf("%s\t", key(peer->public_key));
				print_peer_field(peer, param);
			}
		}
		return true;
	}
	if (!is_device_field(param)) {
		fprintf(stderr, "Invalid parameter: `%s'\n", param);
		show_usage_of_show();
		return false;
	}
	print_interface_prefix(dev, with_interface);
	return print_device_field(dev, param);
}

static bool is_help(const char *arg)
{
	return !strcmp(arg, "-h") || !strcmp(arg, "--help") || !strcmp(arg, "help");
}

static void print_public_key_field(const struct tunnel_device *dev, bool with_interface)
{
	print_interface_prefix(dev, with_interface);
	printf("%s\n", maybe_key(dev->public_key, dev->flags & DEVICE_HAS_PUBLIC_KEY));
}

static bool print_one_field(struct tunnel_device *dev, const char *param, bool with_interface)
{
	if (!strcmp(param, "public-key")) {
		print_public_key_field(dev, with_interface);
		return true;
	}
	return ugly_print(dev, param, with_interface);
}

static int show_all(const char *param)
{
	struct tunnel_device *dev;
	char *names = ipc_list_devices(), *name;
	bool printed = false;
	int ret = 0;

	if (!names) {
		perror("Unable to list interfaces");
		return 1;
	}
	for (name = names; *name; name += strlen(name) + 1) {
		if (ipc_get_device(&dev, name) < 0) {
			fprintf(stderr, "Unable to access interface %s: %s\n", name, strerror(errno));
			continue;
		}
		if (param) {
			if (!print_one_field(dev, param, true)) {
				free_tunnel_device(dev);
				free(names);
				return 1;
			}
		} else {
			pretty_print(dev);
			if (name[strlen(name) + 1])
				printf("\n");
		}
		printed = true;
		free_tunnel_device(dev);
	}
	if (*names && !printed)
		ret = 1;
	free(names);
	return ret;
}

static int show_interfaces(void)
{
	char *names = ipc_list_devices(), *name;

	if (!names) {
		perror("Unable to list interfaces");
		return 1;
	}
	for (name = names; *name; name += strlen(name) + 1)
		printf("%s%s", name, name[strlen(name) + 1] ? " " : "\n");
	free(names);
	return 0;
}

static int show_one(const char *iface, const char *param)
{
	struct tunnel_device *dev;
	int ret = 0;

	if (ipc_get_device(&dev, iface) < 0) {
		perror("Unable to access interface");
		return 1;
	}
	if (param)
		ret = print_one_field(dev, param, false) ? 0 : 1;
	else
		pretty_print(dev);
	free_tunnel_device(dev);
	return ret;
}

int show_main(int argc, const char *argv[])
{
	COMMAND_NAME = argv[0];

	if (argc > 3) {
		show_usage_of_show();
		return 1;
	}
	if (argc == 1 || !strcmp(argv[1], "all"))
		return show_all(argc == 3 ? argv[2] : NULL);
	if (!strcmp(argv[1], "interfaces")) {
		if (argc == 3) {
			show_usage_of_show();
			return 1;
		}
		return show_interfaces();
	}
	if (argc == 2 && is_help(argv[1])) {
		show_usage_of_show();
		return 0;
	}
	return show_one(argv[1], argc == 3 ? argv[2] : NULL);
}
