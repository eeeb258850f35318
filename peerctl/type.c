/*
 * Holds the device model's helpers: linked lists of peers and allowed IPs, the blocks their
 * records come from, conversions between text and addresses, ports or ranges, and the table of awg
 * values. Formatting builds on u64_to_text, with the system resolver as the fallback for endpoints
 * that the direct path declines. Parsers report failure by their return value and print nothing.
 * Table rows give a kind and an offset into the device, and the awg_value functions use the kind
 * to choose the type read at that offset. Records taken from blocks live until the device is
 * released.
 */
#include "type.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>

#include "curve25519.h"
#include "encoding.h"

/* A null last_peer means an empty list, so both ends must change together. The peer must not
   already be in a list, because its next link is cleared. */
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

/* Digits come out lowest first and are then reversed: 305 is gathered as 5, 0, 3. The do loop runs
   once even for 0, which gives "0". Twenty digits are enough for the largest 64-bit value, and the
   caller's buffer needs one more byte for the NUL. */
size_t u64_to_text(char *buf, uint64_t value)
{
	char digits[20];
	size_t count = 0, i = 0;

	do {
		digits[count++] = (char)('0' + value % 10);
		value /= 10;
	} while (value);
	while (count)
		buf[i++] = digits[--count];
	buf[i] = '\0';
	return i;
}

static size_t ipv4_to_text(char *buf, const uint8_t address[4])
{
	size_t length = 0;

	for (int i = 0; i < 4; ++i) {
		if (i)
			buf[length++] = '.';
		/* Each call also writes a NUL, which the next dot overwrites; the last one ends the text. */
		length += u64_to_text(buf + length, address[i]);
	}
	return length;
}

/* Writes one to four digits without leading zeros, so 0x0db8 gives "db8". It adds no NUL;
   ipv6_to_text does that at the end. */
static size_t hex_word_to_text(char *buf, unsigned int word)
{
	static const char digits[] = "0123456789abcdef";
	size_t length = 0;

	for (int shift = 12; shift >= 0; shift -= 4) {
		if (length || (word >> shift) & 0xf || !shift)
			buf[length++] = digits[(word >> shift) & 0xf];
	}
	return length;
}

/* The longest run of two or more zero words (the first of equal ones), as
 * the platform's text form shortens it; *count is 0 when there is none. */
static void longest_zero_run(const unsigned int words[8], int *first, int *count)
{
	*first = -1;
	*count = 0;
	for (int i = 0; i < 8;) {
		int run = 0;

		while (i + run < 8 && !words[i + run])
			++run;
		/* The strict comparison keeps the earlier of two equal runs. */
		if (run > *count) {
			*first = i;
			*count = run;
		}
		/* Jumps past the whole run, so that its tail is not measured again as a shorter run. */
		i += run ? run : 1;
	}
	/* A single zero word is written as "0", not shortened. *first may still point at it, so
	   callers must test *count before relying on *first. */
	if (*count < 2)
		*count = 0;
}

/* The same text as inet_ntop, without its formatted printing. */
static size_t ipv6_to_text(char *buf, const uint8_t address[16])
{
	unsigned int words[8];
	int first, count;
	size_t length = 0;

	/* Address bytes are in network order; joining them by shifts gives the same words on any host
	   byte order. */
	for (int i = 0; i < 8; ++i)
		words[i] = (unsigned int)address[2 * i] << 8 | address[2 * i + 1];
	longest_zero_run(words, &first, &count);
	for (int i = 0; i < 8; ++i) {
		/* The run writes one colon, and the word after it adds its own separator, which makes
		   "::". With words 2001 db8 0 0 1 0 0 1, first is 2 and count is 2, giving
		   "2001:db8::1:0:0:1". */
		if (count && i >= first && i < first + count) {
			if (i == first)
				buf[length++] = ':';
			continue;
		}
		if (i)
			buf[length++] = ':';
		/* An IPv4-compatible or IPv4-mapped address ends in dotted form. */
		if (i == 6 && first == 0 && (count == 6 || (count == 5 && words[5] == 0xffff))) {
			length += ipv4_to_text(buf + length, address + 12);
			buf[length] = '\0';
			return length;
		}
		length += hex_word_to_text(buf + length, words[i]);
	}
	/* No word follows a run that reaches the end, so its second colon is added here. The all-zero
	   address gets one colon at word 0 and one here: "::". */
	if (count && first + count == 8)
		buf[length++] = ':';
	buf[length] = '\0';
	return length;
}

/* Any family other than AF_INET is read as 16 bytes of IPv6, so callers must check the family
   first. */
size_t ip_address_to_text(char buf[INET6_ADDRSTRLEN], int family, const void *address)
{
	if (family == AF_INET) {
		size_t length = ipv4_to_text(buf, address);

		buf[length] = '\0';
		return length;
	}
	return ipv6_to_text(buf, address);
}

/* Numeric forms without scope come out as the resolver writes them. */
static bool endpoint_to_plain_text(const union tunnel_endpoint *endpoint, char *buf, size_t size)
{
	/* Room for the longest address, two brackets, a colon, five port digits and a NUL. */
	char text[INET6_ADDRSTRLEN + 2 + 1 + 5 + 1];
	size_t length = 0;

	if (endpoint->addr.sa_family == AF_INET) {
		length = ipv4_to_text(text, (const uint8_t *)&endpoint->addr4.sin_addr);
	} else {
		/* A scoped address is left to getnameinfo, which adds the scope to the host text. */
		if (endpoint->addr6.sin6_scope_id)
			return false;
		text[length++] = '[';
		length += ipv6_to_text(text + length, endpoint->addr6.sin6_addr.s6_addr);
		text[length++] = ']';
	}
	text[length++] = ':';
	length += u64_to_text(text + length,
			      ntohs(endpoint->addr.sa_family == AF_INET ? endpoint->addr4.sin_port : endpoint->addr6.sin6_port));
	/* Declines without touching buf when the text and its NUL do not fit; the caller then takes
	   the resolver path. */
	if (length >= size)
		return false;
	memcpy(buf, text, length + 1);
	return true;
}

/* Tries the direct formatter first and asks getnameinfo when that declines. The size must be at
   least 1, since buf is emptied before anything else. Unknown families are turned away early
   because endpoint_to_plain_text treats everything but AF_INET as IPv6. */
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
	if (endpoint_to_plain_text(endpoint, buf, size))
		return 0;
	ret = getnameinfo(&endpoint->addr, len, host, sizeof(host), service, sizeof(service),
			  NI_DGRAM | NI_NUMERICSERV | NI_NUMERICHOST);
	if (ret)
		return ret;
	/* Brackets keep the colons of an IPv6 host apart from the one before the port. */
	if (endpoint->addr.sa_family == AF_INET6 && strchr(host, ':'))
		snprintf(buf, size, "[%s]:%s", host, service);
	else
		snprintf(buf, size, "%s:%s", host, service);
	return 0;
}

/* A port of digits alone; what the resolver reads otherwise is its business. */
static bool read_plain_port(const char *text, uint16_t *port)
{
	unsigned int value = 0;
	size_t length = 0;

	/* The sixth character is refused before it is added, so value stays at or below 99999 and
	   cannot overflow. "65535" passes, while "65536" is caught by the range check below. Leading
	   zeros are allowed within the five digits. */
	for (; text[length]; ++length) {
		if (text[length] < '0' || text[length] > '9' || length == 5)
			return false;
		value = value * 10 + (unsigned int)(text[length] - '0');
	}
	if (!length || value > UINT16_MAX)
		return false;
	*port = (uint16_t)value;
	return true;
}

bool ipv4_from_text(const char *text, void *address)
{
	uint8_t octets[4];

	for (unsigned int i = 0; i < 4; ++i) {
		unsigned int value = 0, digits = 0;

		for (; *text >= '0' && *text <= '9'; ++text) {
			/* At most three digits, and no leading zero. */
			if ((digits && !value) || ++digits > 3)
				return false;
			value = value * 10 + (unsigned int)(*text - '0');
		}
		if (!digits || value > 255 || *text != (i < 3 ? '.' : '\0'))
			return false;
		octets[i] = (uint8_t)value;
		/* After the last octet this steps past the NUL, but the loop ends before text is read
		   again. */
		++text;
	}
	memcpy(address, octets, 4);
	return true;
}

/* The family is set even when the address then fails to parse, so a false result leaves the record
   partly changed. The cidr is not touched. */
bool allowedip_address_from_text(struct tunnel_allowedip *allowedip, const char *text)
{
	allowedip->family = strchr(text, ':') ? AF_INET6 : AF_INET;
	if (allowedip->family == AF_INET)
		return ipv4_from_text(text, &allowedip->ip4);
	return inet_pton(AF_INET6, text, &allowedip->ip6) == 1;
}

/* Each candidate is built in a zeroed local structure and copied out only on success, so a failed
   attempt leaves the endpoint as it was. The port is checked first, because a service name has to
   go to the resolver whatever the host is. */
bool endpoint_from_numeric_text(union tunnel_endpoint *endpoint, const char *host, const char *port)
{
	struct sockaddr_in addr4 = { .sin_family = AF_INET };
	struct sockaddr_in6 addr6 = { .sin6_family = AF_INET6 };
	uint16_t number;

	if (!read_plain_port(port, &number))
		return false;
	if (ipv4_from_text(host, &addr4.sin_addr)) {
		addr4.sin_port = htons(number);
		memcpy(endpoint, &addr4, sizeof(addr4));
		return true;
	}
	if (inet_pton(AF_INET6, host, &addr6.sin6_addr) == 1) {
		addr6.sin6_port = htons(number);
		memcpy(endpoint, &addr6, sizeof(addr6));
		return true;
	}
	return false;
}

/* The results point into text, which must outlive them. Failures return before any NUL is written,
   so the caller can still show the whole text. "[::1]:51820" gives "::1" and "51820". */
enum endpoint_split split_endpoint_text(char *text, char **host, char **port)
{
	char *end;

	if (text[0] == '[') {
		end = strchr(text, ']');
		if (!end)
			return ENDPOINT_NO_BRACE;
		/* The order matters: end[2] is read only after end[1] proved to be a colon and so not the
		   end of the text. */
		if (end[1] != ':' || !end[2])
			return ENDPOINT_NO_PORT;
		*end = '\0';
		*host = text + 1;
		*port = end + 2;
		return ENDPOINT_SPLIT;
	}
	/* Splitting at the last colon lets an unbracketed "::1:51820" still give host "::1" and port
	   "51820". */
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

	/* strtoul leaves errno alone on success, so an old ERANGE would make a valid port look too
	   large. */
	errno = 0;
	number = strtoul(port, &end, 10);
	/* Text that is not read to its end, such as a service name, gives false and is left to the
	   resolver. "70000" gives true, and so does "-1", which strtoul wraps to its largest value. */
	return !*end && (number > UINT16_MAX || errno == ERANGE);
}

bool addrinfo_is_ip(const struct addrinfo *result)
{
	return (result->ai_family == AF_INET && result->ai_addrlen == sizeof(struct sockaddr_in)) ||
	       (result->ai_family == AF_INET6 && result->ai_addrlen == sizeof(struct sockaddr_in6));
}

/* Also returns false, with an empty text, when the address does not fit in size; a shortened
   address is never handed out. The size must be at least 1. */
bool tunnel_allowedip_address_text(const struct tunnel_allowedip *allowedip, char *buf, size_t size)
{
	char text[INET6_ADDRSTRLEN];
	size_t length;

	buf[0] = '\0';
	if (allowedip->family != AF_INET && allowedip->family != AF_INET6)
		return false;
	/* Both union members start at the same place, so the pointer to ip6 serves for an IPv4 address
	   too. */
	length = ip_address_to_text(text, allowedip->family, &allowedip->ip6);
	if (length >= size)
		return false;
	memcpy(buf, text, length + 1);
	return true;
}

/* Peers and allowed IPs come in blocks: a large device would otherwise
 * cost one allocation (and one free) per record. */
struct tunnel_block {
	struct tunnel_block *next;
	/* Both are counted in items of max_align_t, not in bytes or records. Handing out whole items
	   keeps each record aligned for any type it holds. */
	size_t used, count;
	max_align_t items[];
};

/* Zeroed room for one record of the size, or NULL. */
static void *take_from_blocks(struct tunnel_block **blocks, size_t size)
{
	struct tunnel_block *block = *blocks;
	/* Rounds the size up to whole items. */
	size_t slots = (size + sizeof(max_align_t) - 1) / sizeof(max_align_t);
	void *record;

	/* Only the newest block is tried; room left at the end of older ones stays unused. Blocks are
	   never moved or resized, so record pointers stay valid while more are taken. */
	if (!block || block->count - block->used < slots) {
		/* The first block holds 16 records of the asked size, and each later one doubles up to a
		   cap of 4096 records. Peers and allowed IPs share the blocks, so the doubled count must
		   also have room for the larger of the two. */
		size_t count = block ? block->count * 2 : 16 * slots;

		if (count > 4096 * slots)
			count = 4096 * slots;
		block = malloc(sizeof(*block) + count * sizeof(max_align_t));
		if (!block)
			return NULL;
		block->next = *blocks;
		block->used = 0;
		block->count = count;
		*blocks = block;
	}
	record = &block->items[block->used];
	block->used += slots;
	/* malloc leaves the memory undefined, and new records rely on null links and cleared flags. */
	memset(record, 0, size);
	return record;
}

static void free_blocks(struct tunnel_block **blocks)
{
	while (*blocks) {
		struct tunnel_block *block = *blocks;

		*blocks = block->next;
		free(block);
	}
}

struct tunnel_allowedip *tunnel_device_new_allowedip(struct tunnel_device *dev)
{
	struct tunnel_allowedip *allowedip = take_from_blocks(&dev->blocks, sizeof(*allowedip));

	/* The mark keeps the freeing code from calling free on an address inside a block. Records
	   allocated singly must leave it false. */
	if (allowedip)
		allowedip->in_block = true;
	return allowedip;
}

struct tunnel_peer *tunnel_device_new_peer(struct tunnel_device *dev)
{
	struct tunnel_peer *peer = take_from_blocks(&dev->blocks, sizeof(*peer));

	if (peer)
		peer->in_block = true;
	return peer;
}

/* Does not unlink the peer, so this suits only the freeing of a whole list. A peer in a block has
   its key wiped here, while its memory stays until the blocks go. */
static void free_tunnel_peer(struct tunnel_peer *peer)
{
	struct tunnel_allowedip *allowedip = peer->first_allowedip, *next;

	while (allowedip) {
		next = allowedip->next_allowedip;
		if (!allowedip->in_block)
			free(allowedip);
		allowedip = next;
	}
	memzero_explicit(peer->preshared_key, sizeof(peer->preshared_key));
	if (!peer->in_block)
		free(peer);
}

/* Works in a fixed order: the peers are walked while their memory exists, then blocks and texts
   are freed, and the record is wiped last because it holds the list heads and its own keys. The
   zeroed pointers make a second release harmless. The removals array belongs to the caller and is
   not freed. */
void tunnel_device_release(struct tunnel_device *dev)
{
	struct tunnel_peer *peer, *next;

	for (peer = dev->first_peer; peer; peer = next) {
		/* Read before the peer is freed, since a peer outside the blocks is gone after the call. */
		next = peer->next_peer;
		free_tunnel_peer(peer);
	}
	free_blocks(&dev->blocks);
	free(dev->i1);
	free(dev->i2);
	free(dev->i3);
	free(dev->i4);
	free(dev->i5);
	memzero_explicit(dev, sizeof(*dev));
}

void free_tunnel_device(struct tunnel_device *dev)
{
	if (!dev)
		return;
	tunnel_device_release(dev);
	free(dev);
}

/* The same set as isspace in the C locale, whatever locale is active. */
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
		/* Checking after every digit keeps value at or below max before the next multiplication,
		   so with the 16-bit and 32-bit limits used here it cannot overflow. On failure neither
		   *text nor *out has changed. */
		if (value > max)
			return false;
	}
	*text = p;
	*out = value;
	return true;
}

/* "5" gives 5 to 5 and "5-9" gives 5 to 9. Blanks are accepted before either number, but not
   before the dash or at the end. */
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
	/* This also settles an empty second number: "5-" fails because 0 is below 5, while "0-" passes
	   as 0 to 0. */
	if (b < a)
		return false;
	*min_out = a;
	*max_out = b;
	return true;
}

/* The limit passed down makes both casts lossless; the 16-bit variant works the same way. */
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

static void range_to_string(char *buf, unsigned int min, unsigned int max)
{
	size_t length = u64_to_text(buf, min);

	/* Equal ends are written as one number, which the parser reads back as the same range. The
	   dash replaces the NUL of the first number. */
	if (min != max) {
		buf[length++] = '-';
		u64_to_text(buf + length, max);
	}
}

const char *u32_range_to_string(u32_range range)
{
	/* Two numbers of ten digits, the dash and the NUL. */
	static char buf[22];

	range_to_string(buf, u32_range_min(range), u32_range_max(range));
	return buf;
}

const char *u16_range_to_string(u16_range range)
{
	/* Two numbers of five digits, the dash and the NUL. */
	static char buf[12];

	range_to_string(buf, u16_range_min(range), u16_range_max(range));
	return buf;
}

/* The "set" keyword is the field keyword, but for the one that "show" spells differently. */
#define AWG_NAMED(kind, field_name, bit, plain, wire, keyword, field, label, file_key) \
	{ kind, offsetof(struct tunnel_device, field_name), bit, plain, wire, keyword, field, label, file_key }
#define AWG(kind, field_name, bit, plain, wire, field, label, file_key) \
	AWG_NAMED(kind, field_name, bit, plain, wire, field, field, label, file_key)

/* The kind of each row must match the type of its device field: values are reached through an
   untyped pointer, so the compiler cannot notice a mismatch. Rows may be added without other
   bookkeeping for the count, which is taken from the array's size. */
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

/* Drops the const of dev, so a caller holding a read-only device must not write through the
   result. */
void *awg_value_slot(const struct tunnel_device *dev, const struct awg_value *value)
{
	return (char *)dev + value->offset;
}

/* Headers and ranges come back packed, not as their minimum. A header with the single value 1
   gives 1 in both halves, 4294967297, so it must be unpacked or compared with a packed range, not
   with plain. */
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

/* Counts and keys share the buffer here, while ranges use those of their own functions. A text
   value is the device's own string, so it lasts no longer than the device does. */
const char *awg_value_text(const struct tunnel_device *dev, const struct awg_value *value)
{
	static char buf[KEY_BASE64_LEN];
	const void *slot = awg_value_slot(dev, value);
	const char *text;

	switch (value->kind) {
	case AWG_COUNT:
		u64_to_text(buf, *(const uint16_t *)slot);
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
