#include "type.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>

#include "curve25519.h"
#include "encoding.h"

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

enum endpoint_split split_endpoint_text(char *text, char **host, char **port)
{
	char *end;

	if (text[0] == '[') {
		end = strchr(text, ']');
		if (!end)
			return ENDPOINT_NO_BRACE;
		if (end[1] != ':' || !end[2])
			return ENDPOINT_NO_PORT;
		*end = '\0';
		*host = text + 1;
		*port = end + 2;
		return ENDPOINT_SPLIT;
	}
	end = strrchr(text, ':');
	if (!end || !end[1])
		return ENDPOINT_NO_PORT;
	*end = '\0';
	*host = text;
	*port = end + 1;
	return ENDPOINT_SPLIT;
}

bool port_text_exceeds_range(const char *port)
{
	unsigned long number;
	char *end;

	errno = 0;
	number = strtoul(port, &end, 10);
	return !*end && (number > UINT16_MAX || errno == ERANGE);
}

bool addrinfo_is_ip(const struct addrinfo *result)
{
	return (result->ai_family == AF_INET && result->ai_addrlen == sizeof(struct sockaddr_in)) ||
	       (result->ai_family == AF_INET6 && result->ai_addrlen == sizeof(struct sockaddr_in6));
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

/* The "set" keyword is the field keyword, but for the one that "show" spells differently. */
#define AWG_NAMED(kind, field_name, bit, plain, wire, keyword, field, label, file_key) \
	{ kind, offsetof(struct tunnel_device, field_name), bit, plain, wire, keyword, field, label, file_key }
#define AWG(kind, field_name, bit, plain, wire, field, label, file_key) \
	AWG_NAMED(kind, field_name, bit, plain, wire, field, field, label, file_key)

const struct awg_value awg_values[] = {
	AWG(AWG_COUNT, jc, DEVICE_HAS_JC, 0, "jc", "jc", "jc", "Jc"),
	AWG(AWG_COUNT, jmin, DEVICE_HAS_JMIN, 0, "jmin", "jmin", "jmin", "Jmin"),
	AWG(AWG_COUNT, jmax, DEVICE_HAS_JMAX, 0, "jmax", "jmax", "jmax", "Jmax"),
	AWG(AWG_COUNT, s1, DEVICE_HAS_S1, 0, "s1", "s1", "s1", "S1"),
	AWG(AWG_COUNT, s2, DEVICE_HAS_S2, 0, "s2", "s2", "s2", "S2"),
	AWG(AWG_COUNT, s3, DEVICE_HAS_S3, 0, "s3", "s3", "s3", "S3"),
	AWG(AWG_COUNT, s4, DEVICE_HAS_S4, 0, "s4", "s4", "s4", "S4"),
	/* The default header of message type n is the single value n. */
	AWG(AWG_HEADER, h1, DEVICE_HAS_H1, 1, "h1", "h1", "h1", "H1"),
	AWG(AWG_HEADER, h2, DEVICE_HAS_H2, 2, "h2", "h2", "h2", "H2"),
	AWG(AWG_HEADER, h3, DEVICE_HAS_H3, 3, "h3", "h3", "h3", "H3"),
	AWG(AWG_HEADER, h4, DEVICE_HAS_H4, 4, "h4", "h4", "h4", "H4"),
	AWG(AWG_TEXT, i1, DEVICE_HAS_I1, 0, "i1", "i1", "i1", "I1"),
	AWG(AWG_TEXT, i2, DEVICE_HAS_I2, 0, "i2", "i2", "i2", "I2"),
	AWG(AWG_TEXT, i3, DEVICE_HAS_I3, 0, "i3", "i3", "i3", "I3"),
	AWG(AWG_TEXT, i4, DEVICE_HAS_I4, 0, "i4", "i4", "i4", "I4"),
	AWG(AWG_TEXT, i5, DEVICE_HAS_I5, 0, "i5", "i5", "i5", "I5"),
	AWG(AWG_KEY, header_protection_key, DEVICE_HAS_HEADER_PROTECTION_KEY, 0, "header_protection_key",
	    "header-protection-key", "header protection key", "HeaderProtectionKey"),
	AWG(AWG_RANGE, content_padding_addition, DEVICE_HAS_CONTENT_PADDING_ADDITION, 0, "content_padding_addition",
	    "content-padding-addition", "content padding addition", "ContentPaddingAddition"),
	AWG(AWG_RANGE, rekey_after_time, DEVICE_HAS_REKEY_AFTER_TIME, 0, "rekey_after_time", "rekey-after-time",
	    "rekey after time", "RekeyAfterTime"),
	AWG(AWG_RANGE, rekey_timeout, DEVICE_HAS_REKEY_TIMEOUT, 0, "rekey_timeout", "rekey-timeout", "rekey timeout",
	    "RekeyTimeout"),
	AWG(AWG_RANGE, reject_after_time, DEVICE_HAS_REJECT_AFTER_TIME, 0, "reject_after_time", "reject-after-time",
	    "reject after time", "RejectAfterTime"),
	AWG(AWG_RANGE, keepalive_timeout, DEVICE_HAS_KEEPALIVE_TIMEOUT, 0, "keepalive_timeout", "keepalive-timeout",
	    "keepalive timeout", "KeepaliveTimeout"),
	/* The field keyword is spelt this way. */
	AWG_NAMED(AWG_RANGE, max_handshake_attempts, DEVICE_HAS_MAX_HANDSHAKE_ATTEMPTS, 0, "max_handshake_attempts",
		  "max-handshake-attempts", "max-handshake-attemps", "max handshake attempts", "MaxHandshakeAttempts"),
	AWG(AWG_SWITCH, random_trailers, DEVICE_HAS_RANDOM_TRAILERS, 0, "random_trailers", "random-trailers",
	    "random trailers", "RandomTrailers"),
	AWG(AWG_SWITCH, disable_cookies, DEVICE_HAS_DISABLE_COOKIES, 0, "disable_cookies", "disable-cookies",
	    "disable cookies", "DisableCookies"),
};

const size_t awg_value_count = sizeof(awg_values) / sizeof(awg_values[0]);

/* The value whose name at `member` (wire, keyword, field ...) is `name`. */
static const struct awg_value *awg_value_named(const char *name, size_t member)
{
	const struct awg_value *value;

	for_each_awg_value(value) {
		if (!strcmp(*(const char *const *)((const char *)value + member), name))
			return value;
	}
	return NULL;
}

const struct awg_value *awg_value_by_wire(const char *wire)
{
	return awg_value_named(wire, offsetof(struct awg_value, wire));
}

const struct awg_value *awg_value_by_field(const char *field)
{
	return awg_value_named(field, offsetof(struct awg_value, field));
}

void *awg_value_slot(const struct tunnel_device *dev, const struct awg_value *value)
{
	return (char *)dev + value->offset;
}

uint64_t awg_value_number(const struct tunnel_device *dev, const struct awg_value *value)
{
	const void *slot = awg_value_slot(dev, value);

	switch (value->kind) {
	case AWG_COUNT:
		return *(const uint16_t *)slot;
	case AWG_HEADER:
		return *(const u32_range *)slot;
	case AWG_RANGE:
		return *(const u16_range *)slot;
	case AWG_SWITCH:
		return *(const bool *)slot;
	case AWG_TEXT:
	case AWG_KEY:
		break;
	}
	return 0;
}

const char *awg_value_text(const struct tunnel_device *dev, const struct awg_value *value)
{
	static char buf[KEY_BASE64_LEN];
	const void *slot = awg_value_slot(dev, value);
	const char *text;

	switch (value->kind) {
	case AWG_COUNT:
		snprintf(buf, sizeof(buf), "%u", *(const uint16_t *)slot);
		return buf;
	case AWG_HEADER:
		return u32_range_to_string(*(const u32_range *)slot);
	case AWG_TEXT:
		text = *(char *const *)slot;
		return text ? text : "(null)";
	case AWG_KEY:
		key_to_base64(buf, slot);
		return buf;
	case AWG_RANGE:
		return u16_range_to_string(*(const u16_range *)slot);
	case AWG_SWITCH:
		return *(const bool *)slot ? "on" : "off";
	}
	return "";
}
