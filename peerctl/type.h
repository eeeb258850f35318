/* In-memory picture of one tunnel interface: device, peers, allowed IPs,
 * the presence bits that say which values a change applies, and the two
 * range types of the obfuscation and timing values. */
#ifndef PEERCTL_TYPE_H
#define PEERCTL_TYPE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <netinet/in.h>
#include <sys/socket.h>

#define IFNAME_SIZE 16 /* 15 characters and the NUL */
#define KEY_LEN 32

/* Low 32 bits: minimum, high 32 bits: maximum. */
typedef uint64_t u32_range;
/* Low 16 bits: minimum, high 16 bits: maximum; 0 means unset. */
typedef uint32_t u16_range;

enum {
	DEVICE_REPLACE_PEERS = 1U << 0,
	DEVICE_HAS_PRIVATE_KEY = 1U << 1,
	DEVICE_HAS_PUBLIC_KEY = 1U << 2,
	DEVICE_HAS_LISTEN_PORT = 1U << 3,
	DEVICE_HAS_FWMARK = 1U << 4,
	DEVICE_HAS_JC = 1U << 5,
	DEVICE_HAS_JMIN = 1U << 6,
	DEVICE_HAS_JMAX = 1U << 7,
	DEVICE_HAS_S1 = 1U << 8,
	DEVICE_HAS_S2 = 1U << 9,
	DEVICE_HAS_H1 = 1U << 10,
	DEVICE_HAS_H2 = 1U << 11,
	DEVICE_HAS_H3 = 1U << 12,
	DEVICE_HAS_H4 = 1U << 13,
	/* s3 and s4 follow the headers here, unlike their place in the record. */
	DEVICE_HAS_S3 = 1U << 14,
	DEVICE_HAS_S4 = 1U << 15,
	DEVICE_HAS_I1 = 1U << 16,
	DEVICE_HAS_I2 = 1U << 17,
	DEVICE_HAS_I3 = 1U << 18,
	DEVICE_HAS_I4 = 1U << 19,
	DEVICE_HAS_I5 = 1U << 20,
	DEVICE_HAS_HEADER_PROTECTION_KEY = 1U << 21,
	DEVICE_HAS_CONTENT_PADDING_ADDITION = 1U << 22,
	DEVICE_HAS_REKEY_AFTER_TIME = 1U << 23,
	DEVICE_HAS_REKEY_TIMEOUT = 1U << 24,
	DEVICE_HAS_REJECT_AFTER_TIME = 1U << 25,
	DEVICE_HAS_KEEPALIVE_TIMEOUT = 1U << 26,
	DEVICE_HAS_MAX_HANDSHAKE_ATTEMPTS = 1U << 27,
	DEVICE_HAS_RANDOM_TRAILERS = 1U << 28,
	DEVICE_HAS_DISABLE_COOKIES = 1U << 29
};

enum {
	PEER_REMOVE_ME = 1U << 0,
	PEER_REPLACE_ALLOWEDIPS = 1U << 1,
	PEER_HAS_PUBLIC_KEY = 1U << 2,
	PEER_HAS_PRESHARED_KEY = 1U << 3,
	PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL = 1U << 4,
	PEER_HAS_ADVANCED_SECURITY = 1U << 5
};

struct tunnel_allowedip {
	uint16_t family; /* AF_INET, AF_INET6, or 0 until known */
	union {
		struct in_addr ip4;
		struct in6_addr ip6;
	};
	uint8_t cidr;
	bool in_block; /* owned by the device's blocks, not freed on its own */
	struct tunnel_allowedip *next_allowedip;
};

struct timespec64 {
	int64_t tv_sec;
	int64_t tv_nsec;
};

union tunnel_endpoint {
	struct sockaddr addr; /* sa_family 0: no endpoint */
	struct sockaddr_in addr4;
	struct sockaddr_in6 addr6;
};

struct tunnel_peer {
	uint32_t flags;
	uint8_t public_key[KEY_LEN];
	uint8_t preshared_key[KEY_LEN];
	union tunnel_endpoint endpoint;
	struct timespec64 last_handshake_time;
	uint64_t rx_bytes, tx_bytes;
	u16_range persistent_keepalive;
	bool advanced_security;
	bool in_block; /* owned by the device's blocks, not freed on its own */
	struct tunnel_allowedip *first_allowedip, *last_allowedip;
	struct tunnel_peer *next_peer;
};

struct tunnel_device {
	char name[IFNAME_SIZE];
	uint32_t ifindex;
	uint32_t flags;
	uint8_t public_key[KEY_LEN];
	uint8_t private_key[KEY_LEN];
	uint32_t fwmark;
	uint16_t listen_port;
	struct tunnel_peer *first_peer, *last_peer;
	uint16_t jc, jmin, jmax, s1, s2, s3, s4;
	u32_range h1, h2, h3, h4;
	u16_range content_padding_addition, rekey_after_time, rekey_timeout,
		reject_after_time, keepalive_timeout, max_handshake_attempts;
	uint8_t header_protection_key[KEY_LEN];
	char *i1, *i2, *i3, *i4, *i5;
	bool random_trailers;
	bool disable_cookies;
	struct tunnel_block *blocks; /* of peers and allowed IPs */
	/* Peers to remove, by public key, sent before the peers above and from
	 * the last to the first; the caller owns them (syncconf). */
	const uint8_t (*removals)[KEY_LEN];
	size_t removal_count;
};

#define for_each_tunnel_peer(__dev, __peer) \
	for ((__peer) = (__dev)->first_peer; (__peer); (__peer) = (__peer)->next_peer)
#define for_each_tunnel_allowedip(__peer, __allowedip) \
	for ((__allowedip) = (__peer)->first_allowedip; (__allowedip); (__allowedip) = (__allowedip)->next_allowedip)

/* "host:port", or "[host]:port" for an IPv6 host text with ":", in numeric
 * form. 0, or the resolver's error code (EAI_FAMILY without an IPv4 or IPv6
 * endpoint); the buffer is then empty. */
#define TUNNEL_ENDPOINT_TEXT_LEN (1025 + 32 + 4)
int tunnel_endpoint_to_text(const union tunnel_endpoint *endpoint, char *buf, size_t size);
/* The address in the platform's text form; false (and an empty text) for
 * another family. */
bool tunnel_allowedip_address_text(const struct tunnel_allowedip *allowedip, char *buf, size_t size);

struct addrinfo;

enum endpoint_split { ENDPOINT_SPLIT, ENDPOINT_NO_BRACE, ENDPOINT_NO_PORT };
/* Cuts an endpoint text in place into host and port: "[host]:port", or
 * "host:port" split at the last ":"; the port is never empty. */
enum endpoint_split split_endpoint_text(char *text, char **host, char **port);
/* Whether the resolver would read a port text as a number above 65535: it
 * takes whatever strtoul reads whole (blanks, a sign, digits) and wraps it
 * to 16 bits silently, so such a port must be refused before it asks. */
bool port_text_exceeds_range(const char *port);
/* Whether a resolver result is an IPv4 or IPv6 address of its full size. */
bool addrinfo_is_ip(const struct addrinfo *result);

/* A zeroed allowed IP that the device owns and frees with itself; NULL when
 * out of memory. */
struct tunnel_allowedip *tunnel_device_new_allowedip(struct tunnel_device *dev);
/* The same for a peer; it is not yet in the device's list. */
struct tunnel_peer *tunnel_device_new_peer(struct tunnel_device *dev);

/* Decimal digits and a NUL (at most 21 bytes); the number of digits. */
size_t u64_to_text(char *buf, uint64_t value);
/* An AF_INET or AF_INET6 address in the platform's text form; its length. */
size_t ip_address_to_text(char buf[INET6_ADDRSTRLEN], int family, const void *address);
/* Dotted-quad text read as inet_pton reads it for AF_INET, into 4 bytes. */
bool ipv4_from_text(const char *text, void *address);
/* An allowed IP's family (IPv6 when the text has a ':') and address, read
 * as inet_pton reads them. */
bool allowedip_address_from_text(struct tunnel_allowedip *allowedip, const char *text);
/* A numeric IPv4 or IPv6 host and a port of digits alone, filled in as the
 * resolver would; false for anything else, which is the resolver's. */
bool endpoint_from_numeric_text(union tunnel_endpoint *endpoint, const char *host, const char *port);

/* Appends in O(1) through the last links. */
void tunnel_device_append_peer(struct tunnel_device *dev, struct tunnel_peer *peer);
void tunnel_peer_append_allowedip(struct tunnel_peer *peer, struct tunnel_allowedip *allowedip);

/* Frees every peer (after its allowed IPs), the five texts, then the device;
 * key material is wiped first. Accepts NULL. */
void free_tunnel_device(struct tunnel_device *dev);
/* The same for a record that is not on the heap itself; it is left zeroed. */
void tunnel_device_release(struct tunnel_device *dev);

static inline uint32_t u32_range_min(u32_range r) { return (uint32_t)r; }
static inline uint32_t u32_range_max(u32_range r) { return (uint32_t)(r >> 32); }
static inline u32_range u32_range_make(uint32_t min, uint32_t max) { return (u32_range)min | (u32_range)max << 32; }
static inline uint16_t u16_range_min(u16_range r) { return (uint16_t)r; }
static inline uint16_t u16_range_max(u16_range r) { return (uint16_t)(r >> 16); }
static inline u16_range u16_range_make(uint16_t min, uint16_t max) { return (u16_range)min | (u16_range)max << 16; }

/* The obfuscation and timing values of a device. Every place that names
 * them (socket request and reply, listings, configuration text) walks this
 * one table, in its order. */
enum awg_value_kind {
	AWG_COUNT,  /* uint16_t */
	AWG_HEADER, /* u32_range */
	AWG_TEXT,   /* char *, may be absent */
	AWG_KEY,    /* 32-byte key */
	AWG_RANGE,  /* u16_range */
	AWG_SWITCH  /* bool */
};

struct awg_value {
	enum awg_value_kind kind;
	size_t offset;	      /* in struct tunnel_device */
	uint32_t bit;
	uint32_t plain;	      /* the number (a header: the single value) the coloured listing leaves out */
	const char *wire;     /* key of the socket protocol */
	const char *keyword;  /* keyword of "set" */
	const char *field;    /* field keyword of "show" */
	const char *label;    /* label of the coloured listing */
	const char *file_key; /* key of the configuration text */
};

extern const struct awg_value awg_values[];
extern const size_t awg_value_count;

#define for_each_awg_value(__value) \
	for ((__value) = awg_values; (__value) < awg_values + awg_value_count; ++(__value))

/* The value by its socket key or "show" field keyword; NULL when none. */
const struct awg_value *awg_value_by_wire(const char *wire);
const struct awg_value *awg_value_by_field(const char *field);
/* Where the value lives in the device (writable when the device is). */
void *awg_value_slot(const struct tunnel_device *dev, const struct awg_value *value);
/* A number, header, range or switch as one number; 0 for a text or key. */
uint64_t awg_value_number(const struct tunnel_device *dev, const struct awg_value *value);
/* The value's text for people: "%u", range text, the text or "(null)", the
 * base64 key, "on" or "off"; in a static buffer the next call may overwrite. */
const char *awg_value_text(const struct tunnel_device *dev, const struct awg_value *value);

/* "a" or "a-b" with a <= b; false leaves *out untouched and prints nothing. */
bool u32_range_from_string(u32_range *out, const char *text);
bool u16_range_from_string(u16_range *out, const char *text);
/* "%u" or "%u-%u" in a static buffer that the next call overwrites. */
const char *u32_range_to_string(u32_range range);
const char *u16_range_to_string(u16_range range);

#endif
