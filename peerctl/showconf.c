#include <stdio.h>
#include <stdlib.h>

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
	const struct {
		uint32_t bit;
		const char *name;
		uint16_t value;
	} counts[] = { { DEVICE_HAS_JC, "Jc", dev->jc }, { DEVICE_HAS_JMIN, "Jmin", dev->jmin },
		       { DEVICE_HAS_JMAX, "Jmax", dev->jmax }, { DEVICE_HAS_S1, "S1", dev->s1 },
		       { DEVICE_HAS_S2, "S2", dev->s2 }, { DEVICE_HAS_S3, "S3", dev->s3 },
		       { DEVICE_HAS_S4, "S4", dev->s4 } };
	const struct {
		uint32_t bit;
		const char *name;
		u32_range value;
	} headers[] = { { DEVICE_HAS_H1, "H1", dev->h1 }, { DEVICE_HAS_H2, "H2", dev->h2 },
			{ DEVICE_HAS_H3, "H3", dev->h3 }, { DEVICE_HAS_H4, "H4", dev->h4 } };
	const struct {
		uint32_t bit;
		const char *name;
		const char *value;
	} texts[] = { { DEVICE_HAS_I1, "I1", dev->i1 }, { DEVICE_HAS_I2, "I2", dev->i2 }, { DEVICE_HAS_I3, "I3", dev->i3 },
		      { DEVICE_HAS_I4, "I4", dev->i4 }, { DEVICE_HAS_I5, "I5", dev->i5 } };
	const struct {
		uint32_t bit;
		const char *name;
		u16_range value;
	} ranges[] = {
		{ DEVICE_HAS_CONTENT_PADDING_ADDITION, "ContentPaddingAddition", dev->content_padding_addition },
		{ DEVICE_HAS_REKEY_AFTER_TIME, "RekeyAfterTime", dev->rekey_after_time },
		{ DEVICE_HAS_REKEY_TIMEOUT, "RekeyTimeout", dev->rekey_timeout },
		{ DEVICE_HAS_REJECT_AFTER_TIME, "RejectAfterTime", dev->reject_after_time },
		{ DEVICE_HAS_KEEPALIVE_TIMEOUT, "KeepaliveTimeout", dev->keepalive_timeout },
		{ DEVICE_HAS_MAX_HANDSHAKE_ATTEMPTS, "MaxHandshakeAttempts", dev->max_handshake_attempts },
	};
	size_t i;

	printf("[Interface]\n");
	if (dev->listen_port)
		printf("ListenPort = %u\n", dev->listen_port);
	if (dev->fwmark)
		printf("FwMark = 0x%x\n", dev->fwmark);
	if (dev->flags & DEVICE_HAS_PRIVATE_KEY)
		printf("PrivateKey = %s\n", base64(dev->private_key));
	for (i = 0; i < sizeof(counts) / sizeof(counts[0]); ++i) {
		if (dev->flags & counts[i].bit)
			printf("%s = %u\n", counts[i].name, counts[i].value);
	}
	for (i = 0; i < sizeof(headers) / sizeof(headers[0]); ++i) {
		if (dev->flags & headers[i].bit)
			printf("%s = %s\n", headers[i].name, u32_range_to_string(headers[i].value));
	}
	for (i = 0; i < sizeof(texts) / sizeof(texts[0]); ++i) {
		if ((dev->flags & texts[i].bit) && texts[i].value)
			printf("%s = %s\n", texts[i].name, texts[i].value);
	}
	if (dev->flags & DEVICE_HAS_HEADER_PROTECTION_KEY)
		printf("HeaderProtectionKey = %s\n", base64(dev->header_protection_key));
	for (i = 0; i < sizeof(ranges) / sizeof(ranges[0]); ++i) {
		if (dev->flags & ranges[i].bit)
			printf("%s = %s\n", ranges[i].name, u16_range_to_string(ranges[i].value));
	}
	if (dev->flags & DEVICE_HAS_RANDOM_TRAILERS)
		printf("RandomTrailers = %s\n", on_off(dev->random_trailers));
	if (dev->flags & DEVICE_HAS_DISABLE_COOKIES)
		printf("DisableCookies = %s\n", on_off(dev->disable_cookies));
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

int showconf_main(int argc, const char *argv[])
{
	struct tunnel_device *dev;
	const struct tunnel_peer *peer;

	if (argc != 2) {
		fprintf(stderr, "Usage: %s %s <interface>\n", PROG_NAME, argv[0]);
		return 1;
	}
	if (ipc_get_device(&dev, argv[1])) {
		perror("Unable to access interface");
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
