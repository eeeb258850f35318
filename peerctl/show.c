/*
 * Answers the "show" subcommand, printing tunnel devices as a labelled listing for people or as
 * bare tab-separated fields for scripts. show_main picks the interfaces, ipc_get_device fills a
 * device, and control goes to pretty_print without a keyword or to print_one_field with one.
 * Listing text passes through one shared text_out: start_output must run before the first put, and
 * a flush must come before other code writes to stdout. Some helpers return static buffers, so a
 * text must be written before the same helper is called again.
 */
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
#include "textout.h"

/* Set by show_main from argv[0]. While it is NULL the usage text says "show", which covers a call
   of ugly_print made without show_main. */
static const char *COMMAND_NAME;

static void show_usage_of_show(void)
{
	fprintf(stderr,
		"Usage: %s %s { <interface> | all | interfaces } [public-key | private-key | listen-port | fwmark | peers | preshared-keys | endpoints | allowed-ips | latest-handshakes | transfer | persistent-keepalive | dump | jc | jmin | jmax | s1 | s2 | s3 | s4 | h1 | h2 | h3 | h4 | i1 | i2 | i3 | i4 | i5 | header-protection-key | content-padding-addition | rekey-after-time | rekey-timeout | reject-after-time | keepalive-timeout | max-handshake-attemps | random-trailers | disable-cookies]\n",
		PROG_NAME, COMMAND_NAME ? COMMAND_NAME : "show");
}

/* Everything "show" prints goes through here. */
static struct text_out out = { .stream = NULL };

static void start_output(void)
{
	/* A set stream marks the output as ready, so the repeated calls that show_all causes, one per
	   device, do not set it up again. */
	if (!out.stream)
		text_out_init(&out, stdout);
}

static void put(const char *text)
{
	text_out_put(&out, text);
}

static void put_unsigned(uint64_t value)
{
	text_out_unsigned(&out, value);
}

static void put_key(const uint8_t key[KEY_LEN], bool secret)
{
	text_out_base64_key(&out, key, secret);
}

/* The flag passed in decides whether there is a key, not the key bytes. A key that is present is
   printed in full; hiding is left to put_masked_key, which the labelled listing uses. */
static void put_maybe_key(const uint8_t key[KEY_LEN], bool have_it, bool secret)
{
	if (have_it)
		put_key(key, secret);
	else
		put("(none)");
}

static void put_masked_key(const uint8_t key[KEY_LEN])
{
	static int shown = -1;

	/* The environment is read on the first call and the answer kept, so one run treats these keys
	   alike. Just the exact word "never" reveals them; an unset variable or any other value gives
	   "(hidden)". */
	if (shown < 0) {
		const char *var = getenv("WG_HIDE_KEYS");

		shown = var && !strcmp(var, "never");
	}
	if (shown)
		put_key(key, true);
	else
		put("(hidden)");
}

const char *endpoint(const union tunnel_endpoint *addr)
{
	static char buf[4614];
	int ret = tunnel_endpoint_to_text(addr, buf, sizeof(buf));

	/* A failed conversion still yields printable text: the message for the error code takes the
	   place of the address. */
	if (ret)
		snprintf(buf, sizeof(buf), "%s", gai_strerror(ret));
	return buf;
}

static bool has_endpoint(const struct tunnel_peer *peer)
{
	return peer->endpoint.addr.sa_family == AF_INET || peer->endpoint.addr.sa_family == AF_INET6;
}

/* Appends a unit name, in cyan when colour is on. */
static size_t append_unit(char *buf, size_t offset, const char *unit, bool color)
{
	/* With colour off the outer parts are empty strings, so the same loop copies the bare unit.
	   The caller's buffer must have room for the unit, both colour codes and the terminator. */
	const char *parts[] = { color ? TERMINAL_FG_CYAN : "", unit, color ? TERMINAL_RESET : "" };

	for (size_t i = 0; i < 3; ++i) {
		size_t length = strlen(parts[i]);

		memcpy(buf + offset, parts[i], length);
		offset += length;
	}
	buf[offset] = '\0';
	return offset;
}

/* count / 2^shift with two decimals, rounded as printf rounds the exact
 * quotient: to nearest, a tie to even. */
static size_t two_decimals(char *buf, uint64_t count, unsigned int shift)
{
	/* The caller keeps count below 2^40, so count * 100 stays below 2^47 and cannot overflow;
	   shift must be at least 1 for half to exist. For 1536 and shift 10, scaled is 153600 and
	   hundredths is 150 with no rest, which gives "1.50". */
	uint64_t scaled = count * 100, hundredths = scaled >> shift;
	uint64_t rest = scaled & ((1ULL << shift) - 1), half = 1ULL << (shift - 1);
	size_t length;

	/* Ties: 1152 / 1024 is 112.5 hundredths and stays at the even 112, "1.12"; 1408 / 1024 is
	   137.5 and goes up to 138, "1.38". */
	if (rest > half || (rest == half && (hundredths & 1)))
		++hundredths;
	/* No terminator is written here; append_unit adds it after the unit. */
	length = u64_to_text(buf, hundredths / 100);
	buf[length++] = '.';
	buf[length++] = (char)('0' + hundredths / 10 % 10);
	buf[length++] = (char)('0' + hundredths % 10);
	return length;
}

const char *bytes(uint64_t count, bool color)
{
	static const char *const units[] = { "B", "KiB", "MiB", "GiB" };
	static char buf[64];
	size_t length;

	/* Taking these counts out first is what keeps the product in two_decimals within 64 bits. */
	if (count >= 1024ULL * 1024 * 1024 * 1024) {
		/* Past 2^53 the count itself is rounded to a double first. */
		length = (size_t)snprintf(buf, sizeof(buf), "%.2f", (double)count / (1024.0 * 1024 * 1024 * 1024));
		buf[length++] = ' ';
		append_unit(buf, length, "TiB", color);
		return buf;
	}
	for (unsigned int i = 0; i < 4; ++i) {
		/* Moves on while the count reaches the next unit; GiB, the last one, takes what remains.
		   The unit is chosen before rounding, so 1048575 is still KiB and prints as "1024.00 KiB". */
		if (i < 3 && count >= 1ULL << (10 * (i + 1)))
			continue;
		length = i ? two_decimals(buf, count, 10 * i) : u64_to_text(buf, count);
		buf[length++] = ' ';
		append_unit(buf, length, units[i], color);
		break;
	}
	return buf;
}

/* Appends ", N unit(s)" (or "N unit(s)" first) for a nonzero part. */
static size_t append_time_part(char *buf, size_t offset, unsigned long long count, const char *unit, bool color)
{
	/* Holds the longest unit used, "minute" or "second", with its plural s and the terminator: 8
	   bytes. */
	char word[16];
	size_t length;

	if (!count)
		return offset;
	/* A nonzero offset means an earlier part was written, so commas fall only between parts: 3601
	   seconds gives "1 hour, 1 second". */
	if (offset) {
		memcpy(buf + offset, ", ", 2);
		offset += 2;
	}
	offset += u64_to_text(buf + offset, count);
	buf[offset++] = ' ';
	length = strlen(unit);
	memcpy(word, unit, length);
	if (count != 1)
		word[length++] = 's';
	word[length] = '\0';
	return append_unit(buf, offset, word, color);
}

const char *ago(const struct timespec64 *t, int64_t now, bool color)
{
	static char buf[256];
	unsigned long long left, years, days, hours, minutes;
	size_t offset = 0;

	if (now == t->tv_sec) {
		strcpy(buf, "Now");
		return buf;
	}
	/* A handshake later than now has no age, and the unsigned subtraction below would turn it into
	   a huge one. */
	if (now < t->tv_sec) {
		strcpy(buf, color ? "(" TERMINAL_FG_RED "System clock wound backward; connection problems may ensue." TERMINAL_RESET ")"
				  : "(System clock wound backward; connection problems may ensue.)");
		return buf;
	}
	/* The difference is at least 1 here, so some part below is printed. Years count as 365 days,
	   with no leap days. For 90061 seconds, one day leaves 3661, one hour leaves 61, and the text
	   is "1 day, 1 hour, 1 minute, 1 second ago". */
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
	offset = append_time_part(buf, offset, years, "year", color);
	offset = append_time_part(buf, offset, days, "day", color);
	offset = append_time_part(buf, offset, hours, "hour", color);
	offset = append_time_part(buf, offset, minutes, "minute", color);
	offset = append_time_part(buf, offset, left, "second", color);
	strcpy(buf + offset, " ago");
	return buf;
}

/* Puts the latest handshake first and peers without one last; "without" means seconds and
   nanoseconds are both zero. If one peer has none, the difference of the two flags is 1 or -1; if
   both have none it is 0, the same as for equal times. */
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

/* What peer_cmp reads, copied out of the peer so the sort stays in one array. */
struct sort_entry {
	int64_t sec, nsec;
	uint64_t order; /* the top bit for "never", then the place in the list */
	struct tunnel_peer *peer;
};

/* The bit lies above any list position, so a peer without a handshake compares greater than every
   peer that has one. */
#define NEVER_BIT (1ULL << 63)

/* As peer_cmp; equal peers keep their order, so the listing does not
 * depend on qsort. */
static int sort_entry_cmp(const void *a, const void *b)
{
	const struct sort_entry *x = a, *y = b;

	/* Times count only when both peers have one. Otherwise order decides: the bit sends the peer
	   without a handshake to the end, and two such peers keep their list positions. */
	if (!((x->order | y->order) & NEVER_BIT)) {
		if (x->sec != y->sec)
			return x->sec > y->sec ? -1 : 1;
		if (x->nsec != y->nsec)
			return x->nsec > y->nsec ? -1 : 1;
	}
	/* Positions differ between entries, so two different peers never compare equal. */
	return x->order < y->order ? -1 : x->order > y->order;
}

/* The peers in listing order, or NULL (fewer than two peers, or no memory):
 * then the list's own order stands. The list itself is left as it is, so
 * that it is still walked in the order its records lie in memory. */
static struct sort_entry *sorted_peers(const struct tunnel_device *dev, size_t *count)
{
	struct sort_entry *entries = NULL, *grown;
	struct tunnel_peer *peer;
	size_t size = 0;

	/* One walk: with many peers each record is a trip to memory. */
	*count = 0;
	for_each_tunnel_peer(dev, peer) {
		const struct timespec64 *t = &peer->last_handshake_time;

		/* The array doubles from 64 entries, so 200 peers take three allocations: 64, 128 and 256. */
		if (*count == size) {
			size = size ? size * 2 : 64;
			grown = realloc(entries, size * sizeof(*entries));
			/* A failed realloc leaves the old block allocated, so it is freed here. *count then
			   covers just part of the list, and the caller must go by the NULL and not by the
			   count. */
			if (!grown) {
				free(entries);
				return NULL;
			}
			entries = grown;
		}
		entries[*count] = (struct sort_entry){ t->tv_sec, t->tv_nsec,
						       *count | (!t->tv_sec && !t->tv_nsec ? NEVER_BIT : 0), peer };
		++*count;
	}
	/* With no peers entries is still NULL, which free accepts. */
	if (*count < 2) {
		free(entries);
		return NULL;
	}
	qsort(entries, *count, sizeof(*entries), sort_entry_cmp);
	/* The caller frees this array alone. The peers it points to still belong to the device, which
	   must stay alive while the array is used. */
	return entries;
}

/* Ends the line itself in both cases, so callers add no newline, and in a dump line it has to be
   the last column. */
static void put_fwmark(uint32_t fwmark)
{
	if (fwmark) {
		put("0x");
		text_out_hex(&out, fwmark);
	} else {
		put("off");
	}
	put("\n");
}

static void print_label(const char *label)
{
	put("  ");
	terminal_color(&out, TERMINAL_BOLD);
	put(label);
	terminal_color(&out, TERMINAL_RESET);
	put(": ");
}

static void print_field(const char *label, const char *value)
{
	print_label(label);
	put(value);
	put("\n");
}

static void print_outside_field(const char *label, const char *value)
{
	print_label(label);
	terminal_print_text(&out, value);
	put("\n");
}

static void print_unsigned_field(const char *label, unsigned int value)
{
	print_label(label);
	put_unsigned(value);
	put("\n");
}

/* Whether the coloured listing shows an obfuscation or timing value. */
static bool awg_value_is_listed(const struct tunnel_device *dev, const struct awg_value *value)
{
	/* Each kind has its own sign of being set. The slot of a text holds a pointer, NULL when
	   absent; a key or switch goes by its flag bit. A header is stored as a range, so the plain
	   number is made into a range with equal ends before comparing. Counts and ranges are compared
	   with the plain number directly. */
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

	terminal_color(&out, TERMINAL_RESET);
	terminal_color(&out, TERMINAL_FG_GREEN TERMINAL_BOLD);
	put("interface");
	terminal_color(&out, TERMINAL_RESET);
	put(": ");
	terminal_color(&out, TERMINAL_FG_GREEN);
	terminal_print_text(&out, dev->name);
	terminal_color(&out, TERMINAL_RESET);
	put("\n");
	if (dev->flags & DEVICE_HAS_PUBLIC_KEY) {
		print_label("public key");
		put_key(dev->public_key, false);
		put("\n");
	}
	if (dev->flags & DEVICE_HAS_PRIVATE_KEY) {
		print_label("private key");
		put_masked_key(dev->private_key);
		put("\n");
	}
	/* A zero port or mark is left out of this listing, while the dump prints "0" and "off" to keep
	   its columns. */
	if (dev->listen_port)
		print_unsigned_field("listening port", dev->listen_port);
	if (dev->fwmark) {
		print_label("fwmark");
		put_fwmark(dev->fwmark);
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

static void pretty_print_allowedips(const struct tunnel_peer *peer)
{
	const struct tunnel_allowedip *allowedip;

	print_label("allowed ips");
	/* The newline comes from the last entry in the loop, so an empty list has to end the line
	   here. */
	if (!peer->first_allowedip) {
		put("(none)\n");
		return;
	}
	for_each_tunnel_allowedip(peer, allowedip) {
		text_out_address(&out, allowedip);
		terminal_color(&out, TERMINAL_FG_CYAN);
		put("/");
		terminal_color(&out, TERMINAL_RESET);
		put_unsigned(allowedip->cidr);
		put(allowedip->next_allowedip ? ", " : "\n");
	}
}

static void pretty_print_peer(const struct tunnel_peer *peer, int64_t now)
{
	const bool color = terminal_color_enabled();

	put("\n");
	terminal_color(&out, TERMINAL_FG_YELLOW TERMINAL_BOLD);
	put("peer");
	terminal_color(&out, TERMINAL_RESET);
	put(": ");
	terminal_color(&out, TERMINAL_FG_YELLOW);
	put_key(peer->public_key, false);
	terminal_color(&out, TERMINAL_RESET);
	put("\n");
	if (peer->flags & PEER_HAS_PRESHARED_KEY) {
		print_label("preshared key");
		put_masked_key(peer->preshared_key);
		put("\n");
	}
	if (has_endpoint(peer))
		print_outside_field("endpoint", endpoint(&peer->endpoint));
	pretty_print_allowedips(peer);
	/* Zero seconds stands for no handshake; without the test ago would report the time since the
	   epoch. */
	if (peer->last_handshake_time.tv_sec)
		print_field("latest handshake", ago(&peer->last_handshake_time, now, color));
	if (peer->rx_bytes || peer->tx_bytes) {
		print_label("transfer");
		/* Both amounts come from the one static buffer in bytes, so the first must be handed to
		   put before the second call replaces it. */
		put(bytes(peer->rx_bytes, color));
		put(" received, ");
		put(bytes(peer->tx_bytes, color));
		put(" sent\n");
	}
	if (peer->persistent_keepalive)
		print_field("persistent keepalive", u16_range_to_string(peer->persistent_keepalive));
}

void pretty_print(struct tunnel_device *dev)
{
	const struct tunnel_peer *peer;
	/* One reading of the clock serves all peers, so their ages are measured from the same moment. */
	const int64_t now = (int64_t)time(NULL);

	size_t count;
	struct sort_entry *sorted;

	start_output();
	pretty_print_device(dev);
	sorted = sorted_peers(dev, &count);
	if (sorted) {
		/* Records are requested 16 peers ahead but their first allowed IP only 8 ahead, because
		   finding its address means reading the record, whose own fetch has had eight rounds by
		   then. */
		for (size_t i = 0; i < count; ++i) {
			/* Sorted peers lie all over memory: their records are fetched
			 * ahead. (In a function of its own the compiler would find it
			 * free of effects and drop the call.) */
			if (i + 16 < count) {
				__builtin_prefetch(sorted[i + 16].peer);
				__builtin_prefetch((const char *)sorted[i + 16].peer + 64);
				__builtin_prefetch((const char *)sorted[i + 16].peer + 128);
			}
			if (i + 8 < count)
				__builtin_prefetch(sorted[i + 8].peer->first_allowedip);
			pretty_print_peer(sorted[i].peer, now);
		}
		free(sorted);
	} else {
		/* Also taken when the array could not be allocated: lack of memory costs the sorting, not
		   the output. */
		for_each_tunnel_peer(dev, peer)
			pretty_print_peer(peer, now);
	}
	/* show_all writes a blank line straight to stdout after this call, so the listing has to be
	   flushed first to stay ahead of it. */
	text_out_flush(&out);
}

/* The last argument is what must follow the whole list: a tab inside a dump line, a newline for a
   field of its own. It is written after "(none)" too, so callers add nothing. */
static void print_allowedips_joined(const struct tunnel_peer *peer, const char *separator, const char *last)
{
	const struct tunnel_allowedip *allowedip;

	if (!peer->first_allowedip) {
		put("(none)");
		put(last);
		return;
	}
	for_each_tunnel_allowedip(peer, allowedip) {
		text_out_address(&out, allowedip);
		put("/");
		put_unsigned(allowedip->cidr);
		put(allowedip->next_allowedip ? separator : last);
	}
}

static void print_endpoint_or_none(const struct tunnel_peer *peer)
{
	put(has_endpoint(peer) ? endpoint(&peer->endpoint) : "(none)");
}

static void print_keepalive_or_off(const struct tunnel_peer *peer, bool present)
{
	put(present ? u16_range_to_string(peer->persistent_keepalive) : "off");
	put("\n");
}

static void dump_device_line(const struct tunnel_device *dev)
{
	const struct awg_value *value;

	put_maybe_key(dev->private_key, dev->flags & DEVICE_HAS_PRIVATE_KEY, true);
	put("\t");
	put_maybe_key(dev->public_key, dev->flags & DEVICE_HAS_PUBLIC_KEY, false);
	put("\t");
	put_unsigned(dev->listen_port);
	put("\t");
	/* A tab follows each value, and a missing key is written as "(none)", so later columns keep
	   their positions. */
	for_each_awg_value(value) {
		bool absent_key = value->kind == AWG_KEY && !(dev->flags & value->bit);

		if (absent_key)
			put("(none)");
		else if (value->kind == AWG_KEY)
			put_key(awg_value_slot(dev, value), true);
		else
			put(awg_value_text(dev, value));
		put("\t");
	}
	put_fwmark(dev->fwmark);
}

static void dump_peer_line(const struct tunnel_peer *peer)
{
	put_key(peer->public_key, false);
	put("\t");
	put_maybe_key(peer->preshared_key, peer->flags & PEER_HAS_PRESHARED_KEY, true);
	put("\t");
	print_endpoint_or_none(peer);
	put("\t");
	print_allowedips_joined(peer, ",", "\t");
	put_unsigned((unsigned long long)peer->last_handshake_time.tv_sec);
	put("\t");
	put_unsigned(peer->rx_bytes);
	put("\t");
	put_unsigned(peer->tx_bytes);
	put("\t");
	print_keepalive_or_off(peer, peer->persistent_keepalive);
}

/* Device fields printed as one value and a newline. */
static bool print_device_field(const struct tunnel_device *dev, const char *param)
{
	const struct awg_value *value = awg_value_by_field(param);

	if (value && value->kind == AWG_KEY) {
		put_key(awg_value_slot(dev, value), true);
		put("\n");
	} else if (value) {
		put(awg_value_text(dev, value));
		put("\n");
	} else if (!strcmp(param, "private-key")) {
		put_maybe_key(dev->private_key, dev->flags & DEVICE_HAS_PRIVATE_KEY, true);
		put("\n");
	} else if (!strcmp(param, "listen-port")) {
		put_unsigned(dev->listen_port);
		put("\n");
	} else if (!strcmp(param, "fwmark")) {
		put_fwmark(dev->fwmark);
	} else {
		return false;
	}
	return true;
}

/* The per-peer fields, "peers" (the keys alone) first. */
enum peer_field { PEER_KEYS, PEER_ENDPOINTS, PEER_ALLOWED_IPS, PEER_HANDSHAKES, PEER_TRANSFER, PEER_KEEPALIVES,
		  PEER_PRESHARED_KEYS };

static int peer_field_of(const char *param)
{
	/* The index of a name is its enum value, which print_keyword casts back. A new field needs a
	   name here as well: a gap in the middle of the table would hand strcmp a NULL. */
	static const char *const names[] = {
		[PEER_KEYS] = "peers",
		[PEER_ENDPOINTS] = "endpoints",
		[PEER_ALLOWED_IPS] = "allowed-ips",
		[PEER_HANDSHAKES] = "latest-handshakes",
		[PEER_TRANSFER] = "transfer",
		[PEER_KEEPALIVES] = "persistent-keepalive",
		[PEER_PRESHARED_KEYS] = "preshared-keys",
	};

	for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
		if (!strcmp(param, names[i]))
			return (int)i;
	}
	return -1;
}

/* Per-peer fields: one line (or more) after the peer's public key and a tab. */
static void print_peer_field(const struct tunnel_peer *peer, enum peer_field field)
{
	switch (field) {
	/* Nothing is left to print: print_keyword has already written the key and, for this field, a
	   newline in place of the tab. */
	case PEER_KEYS:
		break;
	case PEER_ENDPOINTS:
		print_endpoint_or_none(peer);
		put("\n");
		break;
	case PEER_ALLOWED_IPS:
		print_allowedips_joined(peer, " ", "\n");
		break;
	case PEER_HANDSHAKES:
		put_unsigned((unsigned long long)peer->last_handshake_time.tv_sec);
		put("\n");
		break;
	case PEER_TRANSFER:
		put_unsigned(peer->rx_bytes);
		put("\t");
		put_unsigned(peer->tx_bytes);
		put("\n");
		break;
	case PEER_KEEPALIVES:
		print_keepalive_or_off(peer, peer->flags & PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL);
		break;
	case PEER_PRESHARED_KEYS:
		put_maybe_key(peer->preshared_key, peer->flags & PEER_HAS_PRESHARED_KEY, true);
		put("\n");
		break;
	}
}

/* Has to accept the same names that print_device_field handles. print_keyword asks here before it
   writes the interface prefix, so a name accepted only here would leave a prefix with no value
   behind it. */
static bool is_device_field(const char *param)
{
	return awg_value_by_field(param) || !strcmp(param, "private-key") || !strcmp(param, "listen-port") ||
	       !strcmp(param, "fwmark");
}

static void print_interface_prefix(const struct tunnel_device *dev, bool with_interface)
{
	if (with_interface) {
		put(dev->name);
		put("\t");
	}
}

/* Prints the keyword's lines; false for one that names no field. */
static bool print_keyword(struct tunnel_device *dev, const char *param, bool with_interface)
{
	const struct tunnel_peer *peer;
	int field;

	if (!strcmp(param, "dump")) {
		print_interface_prefix(dev, with_interface);
		dump_device_line(dev);
		/* The prefix is repeated on each peer line, so lines from several interfaces can be told
		   apart. */
		for_each_tunnel_peer(dev, peer) {
			print_interface_prefix(dev, with_interface);
			dump_peer_line(peer);
		}
		return true;
	}
	field = peer_field_of(param);
	/* A device without peers prints no line and still counts as success, since the keyword itself
	   was valid. */
	if (field >= 0) {
		for_each_tunnel_peer(dev, peer) {
			print_interface_prefix(dev, with_interface);
			put_key(peer->public_key, false);
			put(field == PEER_KEYS ? "\n" : "\t");
			print_peer_field(peer, (enum peer_field)field);
		}
		return true;
	}
	if (!is_device_field(param))
		return false;
	print_interface_prefix(dev, with_interface);
	return print_device_field(dev, param);
}

bool ugly_print(struct tunnel_device *dev, const char *param, bool with_interface)
{
	bool printed;

	start_output();
	printed = print_keyword(dev, param, with_interface);
	text_out_flush(&out);
	if (!printed) {
		fprintf(stderr, "Invalid parameter: `%s'\n", param);
		show_usage_of_show();
	}
	return printed;
}

static bool is_help(const char *arg)
{
	return !strcmp(arg, "-h") || !strcmp(arg, "--help") || !strcmp(arg, "help");
}

static void print_public_key_field(const struct tunnel_device *dev, bool with_interface)
{
	start_output();
	print_interface_prefix(dev, with_interface);
	put_maybe_key(dev->public_key, dev->flags & DEVICE_HAS_PUBLIC_KEY, false);
	put("\n");
	text_out_flush(&out);
}

static bool print_one_field(struct tunnel_device *dev, const char *param, bool with_interface)
{
	/* print_device_field has no branch for this name, so it is handled before ugly_print gets to
	   see the keyword. */
	if (!strcmp(param, "public-key")) {
		print_public_key_field(dev, with_interface);
		return true;
	}
	return ugly_print(dev, param, with_interface);
}

/* The name is a socket file's: its control characters are dropped. */
static void report_inaccessible(const char *name)
{
	/* Stripping works on a copy because show_all still needs the length of the original name to
	   step to the next one. If there is no memory for the copy, the name is printed empty. */
	char *shown = strdup(name);
	int error = errno;

	if (shown)
		terminal_strip_controls(shown);
	fprintf(stderr, "Unable to access interface %s: %s\n", shown ? shown : "", strerror(error));
	free(shown);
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
	/* The names lie end to end, each with its terminator, and an empty name closes the list.
	   Adding the length plus one therefore lands on the next name or on the end. */
	for (name = names; *name; name += strlen(name) + 1) {
		if (ipc_get_device(&dev, name) < 0) {
			report_inaccessible(name);
			continue;
		}
		if (param) {
			/* A wrong keyword would fail the same way for each further interface, so the walk
			   stops after one error and usage text. */
			if (!print_one_field(dev, param, true)) {
				free_tunnel_device(dev);
				free(names);
				return 1;
			}
		} else {
			pretty_print(dev);
			if (name[strlen(name) + 1])
				putchar('\n');
		}
		printed = true;
		free_tunnel_device(dev);
	}
	/* An interface that cannot be read does not fail the run as long as another one was printed.
	   An empty list is a success. */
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
	start_output();
	for (name = names; *name; name += strlen(name) + 1) {
		terminal_print_text(&out, name);
		/* The character after a terminator is the first of the next name, or zero at the end of
		   the list. With no interfaces nothing is printed, not even a newline. */
		put(name[strlen(name) + 1] ? " " : "\n");
	}
	text_out_flush(&out);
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
	/* argc is tested first because argv[1] is no argument to compare when none was given. "all"
	   and "interfaces" are matched ahead of interface names, so a device called either is not
	   reached by show_one. */
	if (argc == 1 || !strcmp(argv[1], "all"))
		return show_all(argc == 3 ? argv[2] : NULL);
	if (!strcmp(argv[1], "interfaces")) {
		if (argc == 3) {
			show_usage_of_show();
			return 1;
		}
		return show_interfaces();
	}
	/* Help words count only when they stand alone; followed by a field, the word is taken as an
	   interface name. */
	if (argc == 2 && is_help(argv[1])) {
		show_usage_of_show();
		return 0;
	}
	return show_one(argv[1], argc == 3 ? argv[2] : NULL);
}
