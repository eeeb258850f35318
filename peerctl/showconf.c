/*
 * Prints one device as configuration text: an interface section, then a section for each peer.
 * showconf_main fetches the device and has unprintable_field check its values before anything is
 * written, so a refused device leaves no partial text on stdout. The print helpers append to the
 * text_out they are given, and showconf_main flushes it at the end. The awg values are walked
 * twice, once to check them and once to print them, and both walks skip a value whose flag bit is
 * clear.
 */
#include <stdio.h>
#include <stdlib.h>

#include "config.h"
#include "encoding.h"
#include "ipc.h"
#include "subcommands.h"
#include "textout.h"

static const char *on_off(bool value)
{
	return value ? "on" : "off";
}

/* A "Key = value" line. */
static void put_setting(struct text_out *out, const char *key, const char *value)
{
	text_out_put(out, key);
	text_out_put(out, " = ");
	text_out_put(out, value);
	text_out_char(out, '\n');
}

static void put_key_setting(struct text_out *out, const char *key, const uint8_t value[KEY_LEN], bool secret)
{
	text_out_put(out, key);
	text_out_put(out, " = ");
	text_out_base64_key(out, value, secret);
	text_out_char(out, '\n');
}

static void print_interface_section(struct text_out *out, const struct tunnel_device *dev)
{
	const struct awg_value *value;

	text_out_put(out, "[Interface]\n");
	/* Zero stands for unset in both the port and the mark, so no line is written for it. */
	if (dev->listen_port) {
		text_out_put(out, "ListenPort = ");
		text_out_unsigned(out, dev->listen_port);
		text_out_char(out, '\n');
	}
	if (dev->fwmark) {
		text_out_put(out, "FwMark = 0x");
		text_out_hex(out, dev->fwmark);
		text_out_char(out, '\n');
	}
	if (dev->flags & DEVICE_HAS_PRIVATE_KEY)
		put_key_setting(out, "PrivateKey", dev->private_key, true);
	for_each_awg_value(value) {
		/* A text whose copy failed stays absent. */
		if (!(dev->flags & value->bit) || (value->kind == AWG_TEXT && !*(char **)awg_value_slot(dev, value)))
			continue;
		if (value->kind == AWG_KEY)
			put_key_setting(out, value->file_key, awg_value_slot(dev, value), true);
		else
			put_setting(out, value->file_key, awg_value_text(dev, value));
	}
	/* The blank line parts this section from the first peer; it is written even when there are no
	   peers. */
	text_out_char(out, '\n');
}

static void print_allowedips(struct text_out *out, const struct tunnel_peer *peer)
{
	const struct tunnel_allowedip *allowedip;

	text_out_put(out, "AllowedIPs = ");
	for_each_tunnel_allowedip(peer, allowedip) {
		if (allowedip->family != AF_INET && allowedip->family != AF_INET6)
			continue;
		text_out_address(out, allowedip);
		text_out_char(out, '/');
		text_out_unsigned(out, allowedip->cidr);
		if (allowedip->next_allowedip)
			text_out_put(out, ", ");
	}
	text_out_char(out, '\n');
}

static void print_peer_section(struct text_out *out, const struct tunnel_peer *peer)
{
	char endpoint[TUNNEL_ENDPOINT_TEXT_LEN];

	text_out_put(out, "[Peer]\n");
	put_key_setting(out, "PublicKey", peer->public_key, false);
	if (peer->flags & PEER_HAS_PRESHARED_KEY)
		put_key_setting(out, "PresharedKey", peer->preshared_key, true);
	/* The flag says whether the setting is known and the field says which way it is set, so a
	   known "off" is written out. */
	if (peer->flags & PEER_HAS_ADVANCED_SECURITY)
		put_setting(out, "AdvancedSecurity", on_off(peer->advanced_security));
	/* print_allowedips writes the key before it looks at an entry, so an empty list has to be
	   ruled out here. */
	if (peer->first_allowedip)
		print_allowedips(out, peer);
	/* Nonzero means no address text was made. The line is then left out, unlike endpoint() in
	   show.c, which returns the error message as its text. */
	if (!tunnel_endpoint_to_text(&peer->endpoint, endpoint, sizeof(endpoint)))
		put_setting(out, "Endpoint", endpoint);
	if (peer->persistent_keepalive)
		put_setting(out, "PersistentKeepalive", u16_range_to_string(peer->persistent_keepalive));
}

static bool u32_range_is_ordered(u32_range range)
{
	return u32_range_min(range) <= u32_range_max(range);
}

static bool u16_range_is_ordered(u16_range range)
{
	return u16_range_min(range) <= u16_range_max(range);
}

/* Whether a present value prints as text that reads back the same. */
static bool awg_value_reads_back(const struct tunnel_device *dev, const struct awg_value *value)
{
	const void *slot = awg_value_slot(dev, value);

	switch (value->kind) {
	case AWG_TEXT:
		/* A NULL text passes, because print_interface_section leaves it out and nothing has to be
		   read back. */
		return !*(char *const *)slot || config_text_reads_back(*(char *const *)slot);
	case AWG_HEADER:
		/* A range with minimum 20 and maximum 10 is refused; one from 10 to 10 passes. */
		return u32_range_is_ordered(*(const u32_range *)slot);
	case AWG_RANGE:
		return u16_range_is_ordered(*(const u16_range *)slot);
	case AWG_COUNT:
	case AWG_KEY:
	case AWG_SWITCH:
		break;
	}
	return true;
}

/* The key of the first value that would not read back as itself (the text
 * is meant for setconf), or NULL. */
static const char *unprintable_field(const struct tunnel_device *dev)
{
	const struct awg_value *value;
	const struct tunnel_peer *peer;

	for_each_awg_value(value) {
		if ((dev->flags & value->bit) && !awg_value_reads_back(dev, value))
			return value->file_key;
	}
	for_each_tunnel_peer(dev, peer) {
		/* Peers carry this one range outside the value table, so it needs its own check. */
		if (!u16_range_is_ordered(peer->persistent_keepalive))
			return "PersistentKeepalive";
	}
	return NULL;
}

int showconf_main(int argc, const char *argv[])
{
	static struct text_out out;
	struct tunnel_device *dev;
	const struct tunnel_peer *peer;
	const char *field;

	if (argc != 2) {
		fprintf(stderr, "Usage: %s %s <interface>\n", PROG_NAME, argv[0]);
		return 1;
	}
	if (ipc_get_device(&dev, argv[1])) {
		perror("Unable to access interface");
		return 1;
	}
	field = unprintable_field(dev);
	if (field) {
		fprintf(stderr, "Unable to show %s: its value does not read back as configuration text\n", field);
		free_tunnel_device(dev);
		return 1;
	}
	text_out_init(&out, stdout);
	print_interface_section(&out, dev);
	for_each_tunnel_peer(dev, peer) {
		print_peer_section(&out, peer);
		/* The blank line goes between peers only, with none after the last. */
		if (peer->next_peer)
			text_out_char(&out, '\n');
	}
	text_out_flush(&out);
	free_tunnel_device(dev);
	return 0;
}
