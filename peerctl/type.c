#include "type.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>

#include "curve25519.h"

void tunnel_device_append_peer(struct tunnel_device *dev, struct tunnel_peer *peer)
{
	peer->next_peer = NULL;
	if (dev->last_peer)
		dev->last_peer->next_peer = peer;
	else
		dev->first_peer = peer;
	dev->last_peer = peer;
}

void tunnel_peer_append_allowedip(struct tunnel_peer *peer, struct tunnel_allowedip *allowedip)
{
	allowedip->next_allowedip = NULL;
	if (peer->last_allowedip)
		peer->last_allowedip->next_allowedip = allowedip;
	else
		peer->first_allowedip = allowedip;
	peer->last_allowedip = allowedip;
}

int tunnel_endpoint_to_text(const union tunnel_endpoint *endpoint, char *buf, size_t size)
{
	char host[1025], service[32];
	socklen_t len;
	int ret;

	buf[0] = '\0';
	if (endpoint->addr.sa_family == AF_INET)
		len = sizeof(struct sockaddr_in);
	else if (endpoint->addr.sa_family == AF_INET6)
		len = sizeof(struct sockaddr_in6);
	else
		return EAI_FAMILY;
	ret = getnameinfo(&endpoint->addr, len, host, sizeof(host), service, sizeof(service),
			  NI_DGRAM | NI_NUMERICSERV | NI_NUMERICHOST);
	if (ret)
		return ret;
	if (endpoint->addr.sa_family == AF_INET6 && strchr(host, ':'))
		snprintf(buf, size, "[%s]:%s", host, service);
	else
		snprintf(buf, size, "%s:%s", host, service);
	return 0;
}

bool tunnel_allowedip_address_text(const struct tunnel_allowedip *allowedip, char *buf, size_t size)
{
	memset(buf, 0, size);
	if (allowedip->family == AF_INET)
		return inet_ntop(AF_INET, &allowedip->ip4, buf, (socklen_t)size) != NULL;
	if (allowedip->family == AF_INET6)
		return inet_ntop(AF_INET6, &allowedip->ip6, buf, (socklen_t)size) != NULL;
	return false;
}

static void free_tunnel_peer(struct tunnel_peer *peer)
{
	struct tunnel_allowedip *allowedip = peer->first_allowedip, *next;

	while (allowedip) {
		next = allowedip->next_allowedip;
		free(allowedip);
		allowedip = next;
	}
	memzero_explicit(peer->preshared_key, sizeof(peer->preshared_key));
	free(peer);
}

void free_tunnel_device(struct tunnel_device *dev)
{
	struct tunnel_peer *peer, *next;

	if (!dev)
		return;
	for (peer = dev->first_peer; peer; peer = next) {
		next = peer->next_peer;
		free_tunnel_peer(peer);
	}
	free(dev->i1);
	free(dev->i2);
	free(dev->i3);
	free(dev->i4);
	free(dev->i5);
	memzero_explicit(dev->private_key, sizeof(dev->private_key));
	memzero_explicit(dev->header_protection_key, sizeof(dev->header_protection_key));
	free(dev);
}

static bool is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* Unsigned decimal with optional leading blanks and "+"; at least one digit. */
static bool read_number(const char **text, uint64_t max, uint64_t *out)
{
	const char *p = *text;
	uint64_t value = 0;

	while (is_blank(*p))
		++p;
	if (*p == '+')
		++p;
	if (*p < '0' || *p > '9')
		return false;
	for (; *p >= '0' && *p <= '9'; ++p) {
		value = value * 10 + (uint64_t)(*p - '0');
		if (value > max)
			return false;
	}
	*text = p;
	*out = value;
	return true;
}

static bool range_from_string(const char *text, uint64_t max, uint64_t *min_out, uint64_t *max_out)
{
	uint64_t a, b = 0;

	if (!read_number(&text, max, &a))
		return false;
	if (*text == '\0') {
		*min_out = *max_out = a;
		return true;
	}
	if (*text != '-')
		return false;
	++text;
	/* An empty second number reads as 0. */
	if (*text != '\0' && (!read_number(&text, max, &b) || *text != '\0'))
		return false;
	if (b < a)
		return false;
	*min_out = a;
	*max_out = b;
	return true;
}

bool u32_range_from_string(u32_range *out, const char *text)
{
	uint64_t min, max;

	if (!range_from_string(text, UINT32_MAX, &min, &max))
		return false;
	*out = u32_range_make((uint32_t)min, (uint32_t)max);
	return true;
}

bool u16_range_from_string(u16_range *out, const char *text)
{
	uint64_t min, max;

	if (!range_from_string(text, UINT16_MAX, &min, &max))
		return false;
	*out = u16_range_make((uint16_t)min, (uint16_t)max);
	return true;
}

static void range_to_string(char *buf, size_t size, unsigned int min, unsigned int max)
{
	if (min == max)
		snprintf(buf, size, "%u", min);
	else
		snprintf(buf, size, "%u-%u", min, max);
}

const char *u32_range_to_string(u32_range range)
{
	static char buf[22];

	range_to_string(buf, sizeof(buf), u32_range_min(range), u32_range_max(range));
	return buf;
}

const char *u16_range_to_string(u16_range range)
{
	static char buf[12];

	range_to_string(buf, sizeof(buf), u16_range_min(range), u16_range_max(range));
	return buf;
}
