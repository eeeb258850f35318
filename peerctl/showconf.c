#include <stdio.h>
#include <stdlib.h>

#include "config.h"
#include "encoding.h"
#include "ipc.h"
#include "subcommands.h"

static const char *base64(const uint8_t key[KEY_LEN])
{
	static char text[KEY_BASE64_LEN];

	key_to_base64(text, key);
	return text;
}

static const char *on_off(bool value)
{
	return value ? "on" : "off";
}

static void print_interface_section(const struct tunnel_device *dev)
{
	const struct awg_value *value;

	printf("[Interface]\n");
	if (dev->listen_port)
		printf("ListenPort = %u\n", dev->listen_port);
	if (dev->fwmark)
		printf("FwMark = 0x%x\n", dev->fwmark);
	if (dev->flags & DEVICE_HAS_PRIVATE_KEY)
		printf("PrivateKey = %s\n", base64(dev->private_key));
	for_each_awg_value(value) {
		/* A text whose copy failed stays absent. */
		if ((dev->flags & value->bit) && (value->kind != AWG_TEXT || *(char **)awg_value_slot(dev, value)))
			printf("%s = %s\n", value->file_key, awg_value_text(dev, value));
	}
	printf("\n");
}

static void print_peer_section(const struct tunnel_peer *peer)
{
	const struct tunnel_allowedip *allowedip;
	char endpoint[TUNNEL_ENDPOINT_TEXT_LEN];

	printf("[Peer]\nPublicKey = %s\n", base64(peer->public_key));
	if (peer->flags & PEER_HAS_PRESHARED_KEY)
		printf("PresharedKey = %s\n", base64(peer->preshared_key));
	if (peer->flags & PEER_HAS_ADVANCED_SECURITY)
		printf("AdvancedSecurity = %s\n", on_off(peer->advanced_security));
	if (peer->first_allowedip) {
		printf("AllowedIPs = ");
		for_each_tunnel_allowedip(peer, allowedip) {
			char ip[INET6_ADDRSTRLEN + 1];

			if (!tunnel_allowedip_address_text(allowedip, ip, sizeof(ip)))
				continue;
			printf("%s/%d%s", ip, allowedip->cidr, allowedip->next_allowedip ? ", " : "");
		}
		printf("\n");
	}
	if (!tunnel_endpoint_to_text(&peer->endpoint, endpoint, sizeof(endpoint)))
		printf("Endpoint = %s\n", endpoint);
	if (peer->persistent_keepalive)
		printf("PersistentKeepalive = %s\n", u16_range_to_string(peer->persistent_keepalive));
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
		return !*(char *const *)slot || config_text_reads_back(*(char *const *)slot);
	case AWG_HEADER:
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
		if (!u16_range_is_ordered(peer->persistent_keepalive))
			return "PersistentKeepalive";
	}
	return NULL;
}

int showconf_main(int argc, const char *argv[])
{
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
	print_interface_section(dev);
	for_each_tunnel_peer(dev, peer) {
		print_peer_section(peer);
		if (peer->next_peer)
			printf("\n");
	}
	free_tunnel_device(dev);
	return 0;
}
