/* Kernel back end: reads and changes tunnel interfaces through the
 * generic-netlink family and lists them through the route link dump. */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/genetlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "curve25519.h"
#include "encoding.h"
#include "ipc.h"
#include "netlink.h"
#include "type.h"

/* Setting turns a device record into one or more netlink messages: the first carries the device
   values, then key removals and peers are packed in until the buffer is full, and a set_place
   remembers where the next message resumes. Reading runs a dump whose attribute callbacks fill
   either a device record or a list of public keys, and starts over when the dump was interrupted.
   Field tables tie attribute number, flag bit and record offset together for both directions. The
   family version, known once the socket is open, picks how header ranges and keepalives are
   encoded. Listing is separate and uses a route socket. */
enum { WG_CMD_GET_DEVICE = 0, WG_CMD_SET_DEVICE = 1 };

/* These numbers go over the wire and must agree with the kernel's, so entries cannot be renumbered
   to close a gap: H4 is 17 and S3 is 19, with 18 left out. */
enum {
	WGDEVICE_A_IFINDEX = 1,
	WGDEVICE_A_IFNAME = 2,
	WGDEVICE_A_PRIVATE_KEY = 3,
	WGDEVICE_A_PUBLIC_KEY = 4,
	WGDEVICE_A_FLAGS = 5,
	WGDEVICE_A_LISTEN_PORT = 6,
	WGDEVICE_A_FWMARK = 7,
	WGDEVICE_A_PEERS = 8,
	WGDEVICE_A_JC = 9,
	WGDEVICE_A_JMIN = 10,
	WGDEVICE_A_JMAX = 11,
	WGDEVICE_A_S1 = 12,
	WGDEVICE_A_S2 = 13,
	WGDEVICE_A_H1 = 14,
	WGDEVICE_A_H2 = 15,
	WGDEVICE_A_H3 = 16,
	WGDEVICE_A_H4 = 17,
	WGDEVICE_A_S3 = 19,
	WGDEVICE_A_S4 = 20,
	WGDEVICE_A_I1 = 21,
	WGDEVICE_A_I2 = 22,
	WGDEVICE_A_I3 = 23,
	WGDEVICE_A_I4 = 24,
	WGDEVICE_A_I5 = 25,
	WGDEVICE_A_HEADER_PROTECTION_KEY = 26,
	WGDEVICE_A_CONTENT_PADDING_ADDITION = 27,
	WGDEVICE_A_REKEY_AFTER_TIME = 28,
	WGDEVICE_A_REKEY_TIMEOUT = 29,
	WGDEVICE_A_REJECT_AFTER_TIME = 30,
	WGDEVICE_A_KEEPALIVE_TIMEOUT = 31,
	WGDEVICE_A_MAX_HANDSHAKE_ATTEMPTS = 32,
	WGDEVICE_A_RANDOM_TRAILERS = 33,
	WGDEVICE_A_DISABLE_COOKIES = 34,
};

/* Sent in WGDEVICE_A_FLAGS of the first message only. Repeated in a later message, it would drop
   the peers that the earlier ones had just added. */
enum { WGDEVICE_F_REPLACE_PEERS = 1 };

enum {
	WGPEER_A_PUBLIC_KEY = 1,
	WGPEER_A_PRESHARED_KEY = 2,
	WGPEER_A_FLAGS = 3,
	WGPEER_A_ENDPOINT = 4,
	WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL = 5,
	WGPEER_A_LAST_HANDSHAKE_TIME = 6,
	WGPEER_A_RX_BYTES = 7,
	WGPEER_A_TX_BYTES = 8,
	WGPEER_A_ALLOWEDIPS = 9,
	WGPEER_A_ADVANCED_SECURITY = 11,
};

/* Bits combined into the single 32-bit WGPEER_A_FLAGS value, so a new one must be a free power of
   two. */
enum {
	WGPEER_F_REMOVE_ME = 1,
	WGPEER_F_REPLACE_ALLOWEDIPS = 2,
	WGPEER_F_HAS_ADVANCED_SECURITY = 8,
};

enum { WGALLOWEDIP_A_FAMILY = 1, WGALLOWEDIP_A_IPADDR = 2, WGALLOWEDIP_A_CIDR_MASK = 3 };

/* Family versions that changed an encoding. */
enum { VERSION_H_AS_TEXT = 2, VERSION_WHOLE_RANGES = 3 };

/* The longest name in bytes without its closing NUL. It bounds both the name asked for and the
   name copied out of a reply. */
#define IFNAME_MAX (IFNAME_SIZE - 1)
#define TUNNEL_LINK_KIND "amneziawg"

/* Device values that share one encoding, in the order they are sent. */
struct device_field {
	/* Attribute number, used for sending and as the search key in find_field. */
	uint16_t type;
	/* Bit of the device's flags: tested before the value is sent, set once a well-formed value has
	   been read. */
	uint32_t bit;
	/* Byte position of the member in struct tunnel_device. The member's C type is not recorded, so
	   every member in one table must have the type that the table's users pass to FIELD. */
	size_t offset;
};

/* Members here are uint16_t, sent as two bytes and read back only from a payload of exactly two
   bytes. */
static const struct device_field u16_fields[] = {
	{ WGDEVICE_A_JC, DEVICE_HAS_JC, offsetof(struct tunnel_device, jc) },
	{ WGDEVICE_A_JMIN, DEVICE_HAS_JMIN, offsetof(struct tunnel_device, jmin) },
	{ WGDEVICE_A_JMAX, DEVICE_HAS_JMAX, offsetof(struct tunnel_device, jmax) },
	{ WGDEVICE_A_S1, DEVICE_HAS_S1, offsetof(struct tunnel_device, s1) },
	{ WGDEVICE_A_S2, DEVICE_HAS_S2, offsetof(struct tunnel_device, s2) },
	{ WGDEVICE_A_S3, DEVICE_HAS_S3, offsetof(struct tunnel_device, s3) },
	{ WGDEVICE_A_S4, DEVICE_HAS_S4, offsetof(struct tunnel_device, s4) },
};

/* Members are u32_range. Their encoding depends on the family version, see put_header_range and
   read_header_range. */
static const struct device_field header_fields[] = {
	{ WGDEVICE_A_H1, DEVICE_HAS_H1, offsetof(struct tunnel_device, h1) },
	{ WGDEVICE_A_H2, DEVICE_HAS_H2, offsetof(struct tunnel_device, h2) },
	{ WGDEVICE_A_H3, DEVICE_HAS_H3, offsetof(struct tunnel_device, h3) },
	{ WGDEVICE_A_H4, DEVICE_HAS_H4, offsetof(struct tunnel_device, h4) },
};

/* Members are char pointers owned by the device record: read_text frees the old string before it
   stores a new one. */
static const struct device_field text_fields[] = {
	{ WGDEVICE_A_I1, DEVICE_HAS_I1, offsetof(struct tunnel_device, i1) },
	{ WGDEVICE_A_I2, DEVICE_HAS_I2, offsetof(struct tunnel_device, i2) },
	{ WGDEVICE_A_I3, DEVICE_HAS_I3, offsetof(struct tunnel_device, i3) },
	{ WGDEVICE_A_I4, DEVICE_HAS_I4, offsetof(struct tunnel_device, i4) },
	{ WGDEVICE_A_I5, DEVICE_HAS_I5, offsetof(struct tunnel_device, i5) },
};

/* Members are u16_range, whose packed 32-bit value goes out and comes in unchanged, whatever the
   family version. */
static const struct device_field range_fields[] = {
	{ WGDEVICE_A_CONTENT_PADDING_ADDITION, DEVICE_HAS_CONTENT_PADDING_ADDITION,
	  offsetof(struct tunnel_device, content_padding_addition) },
	{ WGDEVICE_A_REKEY_AFTER_TIME, DEVICE_HAS_REKEY_AFTER_TIME, offsetof(struct tunnel_device, rekey_after_time) },
	{ WGDEVICE_A_REKEY_TIMEOUT, DEVICE_HAS_REKEY_TIMEOUT, offsetof(struct tunnel_device, rekey_timeout) },
	{ WGDEVICE_A_REJECT_AFTER_TIME, DEVICE_HAS_REJECT_AFTER_TIME, offsetof(struct tunnel_device, reject_after_time) },
	{ WGDEVICE_A_KEEPALIVE_TIMEOUT, DEVICE_HAS_KEEPALIVE_TIMEOUT, offsetof(struct tunnel_device, keepalive_timeout) },
	{ WGDEVICE_A_MAX_HANDSHAKE_ATTEMPTS, DEVICE_HAS_MAX_HANDSHAKE_ATTEMPTS,
	  offsetof(struct tunnel_device, max_handshake_attempts) },
};

/* Keys as read; the public key is never sent. */
static const struct device_field key_fields[] = {
	{ WGDEVICE_A_PRIVATE_KEY, DEVICE_HAS_PRIVATE_KEY, offsetof(struct tunnel_device, private_key) },
	{ WGDEVICE_A_PUBLIC_KEY, DEVICE_HAS_PUBLIC_KEY, offsetof(struct tunnel_device, public_key) },
	{ WGDEVICE_A_HEADER_PROTECTION_KEY, DEVICE_HAS_HEADER_PROTECTION_KEY,
	  offsetof(struct tunnel_device, header_protection_key) },
};

/* Members are bool, carried as one byte: 1 or 0 when sent, and any nonzero byte counts as on when
   read. */
static const struct device_field switch_fields[] = {
	{ WGDEVICE_A_RANDOM_TRAILERS, DEVICE_HAS_RANDOM_TRAILERS, offsetof(struct tunnel_device, random_trailers) },
	{ WGDEVICE_A_DISABLE_COOKIES, DEVICE_HAS_DISABLE_COOKIES, offsetof(struct tunnel_device, disable_cookies) },
};

/* Gives a typed pointer to the member a table row describes. The cast discards const, so callers
   holding a const device should pass a const type, as put_device_values does. */
#define FIELD(dev, field, type) ((type *)((char *)(dev) + (field)->offset))
/* Works on true arrays only. A table passed to a function has become a pointer, which is why
   find_field takes the count as an argument. */
#define COUNT(array) (sizeof(array) / sizeof((array)[0]))

/* ---- Setting a device ---- */

struct message {
	/* The message being built; its nlmsg_len grows with every attribute put. */
	struct nlmsghdr *nlh;
	/* Capacity of the whole buffer, not the room left. The checked put calls compare the grown
	   message with it and return false instead of writing past the end. */
	size_t size;
	uint8_t version;
};

/* Older families cannot take a whole range as a number. For the range 5 to 9, version 3 and later
   get both ends in 64 bits, version 2 gets the range as text, and any other version gets just 5,
   the lower end. */
static bool put_header_range(const struct message *m, uint16_t type, u32_range value)
{
	if (m->version >= VERSION_WHOLE_RANGES)
		return mnl_attr_put_u64_check(m->nlh, m->size, type, value);
	if (m->version == VERSION_H_AS_TEXT)
		return mnl_attr_put_strz_check(m->nlh, m->size, type, u32_range_to_string(value));
	return mnl_attr_put_u32_check(m->nlh, m->size, type, u32_range_min(value));
}

/* Before version 3 the interval is a single 16-bit number, so a range is reduced to its lower end:
   20 to 30 is sent as 20. From version 3 the packed range is sent whole. */
static bool put_keepalive(const struct message *m, u16_range value)
{
	if (m->version >= VERSION_WHOLE_RANGES)
		return mnl_attr_put_u32_check(m->nlh, m->size, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, value);
	return mnl_attr_put_u16_check(m->nlh, m->size, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
				      u16_range_min(value));
}

/* The key must point to at least KEY_LEN readable bytes, since the length is fixed here and not
   checked. */
static bool put_key(const struct message *m, uint16_t type, const uint8_t *key)
{
	return mnl_attr_put_check(m->nlh, m->size, type, KEY_LEN, key);
}

/* Every device value of the change, in the order of the first message;
 * false when they do not all fit. */
static bool put_device_values(const struct message *m, const struct tunnel_device *dev)
{
	size_t i;

	if ((dev->flags & DEVICE_HAS_PRIVATE_KEY) && !put_key(m, WGDEVICE_A_PRIVATE_KEY, dev->private_key))
		return false;
	if ((dev->flags & DEVICE_HAS_LISTEN_PORT) &&
	    !mnl_attr_put_u16_check(m->nlh, m->size, WGDEVICE_A_LISTEN_PORT, dev->listen_port))
		return false;
	for (i = 0; i < COUNT(u16_fields); ++i)
		if ((dev->flags & u16_fields[i].bit) &&
		    !mnl_attr_put_u16_check(m->nlh, m->size, u16_fields[i].type,
					    *FIELD(dev, &u16_fields[i], const uint16_t)))
			return false;
	for (i = 0; i < COUNT(header_fields); ++i)
		if ((dev->flags & header_fields[i].bit) &&
		    !put_header_range(m, header_fields[i].type, *FIELD(dev, &header_fields[i], const u32_range)))
			return false;
	for (i = 0; i < COUNT(text_fields); ++i) {
		/* The member itself is a pointer, so FIELD yields a pointer to that pointer. A set bit
		   with a NULL text sends nothing and is not a failure, while an empty text is sent as a
		   lone NUL. */
		const char *text = *FIELD(dev, &text_fields[i], char *const);
		if ((dev->flags & text_fields[i].bit) && text &&
		    !mnl_attr_put_strz_check(m->nlh, m->size, text_fields[i].type, text))
			return false;
	}
	if ((dev->flags & DEVICE_HAS_HEADER_PROTECTION_KEY) &&
	    !put_key(m, WGDEVICE_A_HEADER_PROTECTION_KEY, dev->header_protection_key))
		return false;
	for (i = 0; i < COUNT(range_fields); ++i)
		if ((dev->flags & range_fields[i].bit) &&
		    !mnl_attr_put_u32_check(m->nlh, m->size, range_fields[i].type,
					    *FIELD(dev, &range_fields[i], const u16_range)))
			return false;
	for (i = 0; i < COUNT(switch_fields); ++i)
		if ((dev->flags & switch_fields[i].bit) &&
		    !mnl_attr_put_u8_check(m->nlh, m->size, switch_fields[i].type,
					   *FIELD(dev, &switch_fields[i], const bool) ? 1 : 0))
			return false;
	if ((dev->flags & DEVICE_HAS_FWMARK) &&
	    !mnl_attr_put_u32_check(m->nlh, m->size, WGDEVICE_A_FWMARK, dev->fwmark))
		return false;
	/* Placed with the device values so that it travels in the first message, ahead of all peers.
	   Without the bit, the peers sent are added to or change those the interface already has. */
	if ((dev->flags & DEVICE_REPLACE_PEERS) &&
	    !mnl_attr_put_u32_check(m->nlh, m->size, WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS))
		return false;
	return true;
}

/* The payload is the raw socket address, with its length telling the two families apart. A peer
   with no endpoint has another family value, and then nothing is added and true is returned, as
   there was nothing that could fail to fit. */
static bool put_endpoint(const struct message *m, const union tunnel_endpoint *endpoint)
{
	if (endpoint->addr.sa_family == AF_INET)
		return mnl_attr_put_check(m->nlh, m->size, WGPEER_A_ENDPOINT, sizeof(endpoint->addr4),
					  &endpoint->addr4);
	if (endpoint->addr.sa_family == AF_INET6)
		return mnl_attr_put_check(m->nlh, m->size, WGPEER_A_ENDPOINT, sizeof(endpoint->addr6),
					  &endpoint->addr6);
	return true;
}

/* Everything of a peer before its allowed IPs. A continued peer repeats only
 * its key, the removal and the advanced-security setting. */
static bool put_peer_values(const struct message *m, const struct tunnel_peer *peer, bool continued)
{
	/* Taken from the peer on continuations too, so that each message that names a peer to be
	   removed says so. */
	uint32_t flags = (peer->flags & PEER_REMOVE_ME) ? WGPEER_F_REMOVE_ME : 0;

	if (!put_key(m, WGPEER_A_PUBLIC_KEY, peer->public_key))
		return false;
	/* These values took effect with the peer's first element. The replace flag in particular must
	   not be repeated: it would clear the allowed IPs that the previous message delivered. */
	if (!continued) {
		if ((peer->flags & PEER_HAS_PRESHARED_KEY) &&
		    !put_key(m, WGPEER_A_PRESHARED_KEY, peer->preshared_key))
			return false;
		if (!put_endpoint(m, &peer->endpoint))
			return false;
		if ((peer->flags & PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL) &&
		    !put_keepalive(m, peer->persistent_keepalive))
			return false;
		if (peer->flags & PEER_REPLACE_ALLOWEDIPS)
			flags |= WGPEER_F_REPLACE_ALLOWEDIPS;
	}
	/* The setting has three states on the wire: the flag with an empty attribute means on, the
	   flag alone means off, and neither leaves it as it is. The attribute is put before the flags,
	   the order that parse_peer also relies on. */
	if (peer->flags & PEER_HAS_ADVANCED_SECURITY) {
		flags |= WGPEER_F_HAS_ADVANCED_SECURITY;
		if (peer->advanced_security &&
		    !mnl_attr_put_check(m->nlh, m->size, WGPEER_A_ADVANCED_SECURITY, 0, ""))
			return false;
	}
	/* With no bits set the attribute is left out, which counts as success. */
	return !flags || mnl_attr_put_u32_check(m->nlh, m->size, WGPEER_A_FLAGS, flags);
}

/* Adds one entry or nothing. When a part does not fit, the nest is cancelled, so the message
   returns to its earlier length and the caller can close it and send it as it stands. */
static bool put_allowedip(const struct message *m, const struct tunnel_allowedip *allowedip)
{
	struct nlattr *entry = mnl_attr_nest_start_check(m->nlh, m->size, 0);
	size_t len = allowedip->family == AF_INET ? sizeof(allowedip->ip4) : sizeof(allowedip->ip6);

	if (!entry)
		return false;
	/* The address is copied from ip6 for both families, which needs ip4 and ip6 to start at the
	   same byte of the record. Only len differs: 4 bytes for IPv4, 16 for IPv6. */
	if (!mnl_attr_put_u16_check(m->nlh, m->size, WGALLOWEDIP_A_FAMILY, allowedip->family) ||
	    !mnl_attr_put_check(m->nlh, m->size, WGALLOWEDIP_A_IPADDR, len, &allowedip->ip6) ||
	    !mnl_attr_put_u8_check(m->nlh, m->size, WGALLOWEDIP_A_CIDR_MASK, allowedip->cidr)) {
		mnl_attr_nest_cancel(m->nlh, entry);
		return false;
	}
	mnl_attr_nest_end(m->nlh, entry);
	return true;
}

/* Where the next message carries on: the peer, the allowed IP of that peer
 * (NULL: from its first) and whether the peer was already begun. */
struct set_place {
	/* Serves as a count and, less one, as the index of the next key: with 3 left, keys 2, 1 and 0
	   are sent in turn. It drops only after a removal has gone in whole, so one that did not fit
	   is tried again. */
	size_t removals_left; /* sent first, from the last one */
	const struct tunnel_peer *peer;
	/* Set together with continued when a peer is split, and cleared when the next peer starts. */
	const struct tunnel_allowedip *allowedip;
	bool continued;
};

/* PEER_SPLIT means that the element stays in the message and its remaining allowed IPs must
   follow. PEER_NO_ROOM means that nothing of it stays and place is unchanged, so the next message
   tries the same element again. */
enum peer_outcome { PEER_WHOLE, PEER_SPLIT, PEER_NO_ROOM };

/* Adds one peer element at place; on a split, place moves to the first
 * allowed IP left over. *progress tells whether anything new went in. */
static enum peer_outcome put_peer(const struct message *m, struct set_place *place, bool *progress)
{
	const struct tunnel_peer *peer = place->peer;
	const struct tunnel_allowedip *allowedip = place->allowedip ? place->allowedip : peer->first_allowedip;
	struct nlattr *element = mnl_attr_nest_start_check(m->nlh, m->size, 0);
	struct nlattr *list;

	if (!element)
		return PEER_NO_ROOM;
	if (!put_peer_values(m, peer, place->continued)) {
		/* A peer must not be left with half its values, so the whole element is taken back out. */
		mnl_attr_nest_cancel(m->nlh, element);
		return PEER_NO_ROOM;
	}
	/* A begun peer's values are progress; a continued one needs an entry. */
	*progress = *progress || !place->continued;
	if (allowedip) {
		list = mnl_attr_nest_start_check(m->nlh, m->size, WGPEER_A_ALLOWEDIPS);
		/* The values fitted but the list header did not. The element is closed without a list and
		   kept, and the next message goes on from the same allowed IP without repeating the
		   values. */
		if (!list) {
			mnl_attr_nest_end(m->nlh, element);
			place->allowedip = allowedip;
			place->continued = true;
			return PEER_SPLIT;
		}
		for (; allowedip; allowedip = allowedip->next_allowedip) {
			/* With 500 allowed IPs of which 300 fit, place now points to the 301st. Both nests
			   have to be closed, inner one first, because each end call writes the final length
			   into its header. */
			if (!put_allowedip(m, allowedip)) {
				mnl_attr_nest_end(m->nlh, list);
				mnl_attr_nest_end(m->nlh, element);
				place->allowedip = allowedip;
				place->continued = true;
				return PEER_SPLIT;
			}
			*progress = true;
		}
		mnl_attr_nest_end(m->nlh, list);
	}
	mnl_attr_nest_end(m->nlh, element);
	return PEER_WHOLE;
}

/* Adds peers from place until one does not fit; true when peers remain
 * for another message. */
static bool put_peers(const struct message *m, const struct tunnel_device *dev, struct set_place *place,
		      bool *progress)
{
	struct nlattr *peers = mnl_attr_nest_start_check(m->nlh, m->size, WGDEVICE_A_PEERS);

	/* Not even the list header fits beside the device values. Place is unchanged and true asks for
	   another message, which has more room because it carries no device values. */
	if (!peers)
		return true;
	while (place->removals_left) {
		struct tunnel_peer removal = { .flags = PEER_REMOVE_ME };
		/* A removal gets a place of its own, so that the position kept for the real peers is not
		   disturbed. It has no allowed IPs and therefore either fits whole or not at all. */
		struct set_place at = { .peer = &removal };

		memcpy(removal.public_key, dev->removals[place->removals_left - 1], KEY_LEN);
		if (put_peer(m, &at, progress) != PEER_WHOLE) {
			mnl_attr_nest_end(m->nlh, peers);
			return true;
		}
		--place->removals_left;
	}
	while (place->peer) {
		enum peer_outcome outcome = put_peer(m, place, progress);
		if (outcome != PEER_WHOLE) {
			mnl_attr_nest_end(m->nlh, peers);
			return true;
		}
		/* Advancing must also reset the other two members. Otherwise the next peer would be sent
		   as a continuation, without its values and with the allowed IPs of the one before. */
		place->peer = place->peer->next_peer;
		place->allowedip = NULL;
		place->continued = false;
	}
	mnl_attr_nest_end(m->nlh, peers);
	return false;
}

/* The request asks for an acknowledgement, and the receive loop picks up the kernel's verdict.
   Errno is cleared first so that a failure that sets none becomes -EINVAL instead of a stale error
   or a false success. */
static int send_and_wait(struct mnlg_socket *nlg, const struct nlmsghdr *nlh)
{
	if (mnlg_socket_send(nlg, nlh) < 0)
		return -errno;
	errno = 0;
	if (mnlg_socket_recv_run(nlg, NULL, NULL) < 0)
		return errno ? -errno : -EINVAL;
	return 0;
}

/* Builds and sends one message of the change; *more tells whether another
 * must follow. */
static int set_one_message(struct mnlg_socket *nlg, const struct tunnel_device *dev, struct set_place *place,
			   bool first, bool *more)
{
	struct message m = {
		.nlh = mnlg_msg_prepare(nlg, WG_CMD_SET_DEVICE, NLM_F_REQUEST | NLM_F_ACK),
		.size = nlg->size,
		.version = nlg->version,
	};
	bool progress = false;
	uint32_t named_len;

	if (!mnl_attr_put_strz_check(m.nlh, m.size, WGDEVICE_A_IFNAME, dev->name))
		return -EMSGSIZE;
	/* Length with the name alone. Anything longer after put_device_values means that device values
	   went in, and that counts as progress even when no peer fits beside them. */
	named_len = m.nlh->nlmsg_len;
	if (first) {
		/* The device values belong in the first message, whole. */
		if (!put_device_values(&m, dev))
			return -EMSGSIZE;
		progress = m.nlh->nlmsg_len > named_len;
	}
	*more = (place->removals_left || place->peer) && put_peers(&m, dev, place, &progress);
	/* A message that moved nothing forward would repeat forever. */
	if (*more && !progress)
		return -EMSGSIZE;
	return send_and_wait(nlg, m.nlh);
}

/* Each message is acknowledged before the next is built, so the change is not applied as one step:
   when a later message fails, what the earlier ones did stays. A record with no removals and no
   peers still sends one message. */
int kernel_set_device(struct tunnel_device *dev)
{
	struct set_place place = { .removals_left = dev->removal_count, .peer = dev->first_peer };
	struct mnlg_socket *nlg = mnlg_socket_open();
	bool first = true, more;
	int ret;

	if (!nlg)
		return -errno;
	do {
		ret = set_one_message(nlg, dev, &place, first, &more);
		/* Tests ret first, because set_one_message can fail before it has written more. */
		first = false;
	} while (!ret && more);
	mnlg_socket_close(nlg);
	/* Set after the close, so that closing cannot disturb it; success leaves 0. */
	errno = -ret;
	return ret;
}

/* ---- Reading a device ---- */

struct read_state {
	struct tunnel_device *dev;
	/* NULL when a full record is wanted. Device values go to dev in both modes; this pointer only
	   changes what happens to peers. */
	struct public_key_list *keys; /* when only the peers' public keys are kept */
	uint8_t version;
};

/* The peer whose attributes are being read. */
struct peer_read {
	struct read_state *state;
	struct tunnel_peer *peer;
};

/* An exact length check, made before fixed-size reads. The parsers skip a value of another length
   instead of failing the dump. */
static bool payload_is(const struct nlattr *attr, size_t len)
{
	return mnl_attr_get_payload_len(attr) == len;
}

/* Non-empty and NUL-terminated. */
static bool payload_is_text(const struct nlattr *attr)
{
	/* The last byte must be NUL before the payload may be handed to string functions, which know
	   nothing of its length. An empty payload is refused first, as it has no last byte. */
	uint16_t len = mnl_attr_get_payload_len(attr);
	const char *text = mnl_attr_get_payload(attr);
	return len > 0 && text[len - 1] == '\0';
}

/* Callers must have checked that the payload is KEY_LEN bytes long. */
static void copy_key(uint8_t *key, const struct nlattr *attr)
{
	memcpy(key, mnl_attr_get_payload(attr), KEY_LEN);
}


/* A NUL before the last byte: not one text filling the payload. */
static bool has_inner_nul(const struct nlattr *attr)
{
	uint16_t len = mnl_attr_get_payload_len(attr);
	/* For 8 bytes, "1234567" and its NUL give 7, which is not below 7, so this is one text. A
	   first NUL at byte 3 gives 3, so the bytes cannot be one text. The search is bounded, so no
	   NUL is needed. */
	return len > 0 && strnlen(mnl_attr_get_payload(attr), len) < (size_t)len - 1;
}

/* The family version decides what four bytes mean: text from version 2,
 * a single value otherwise. Eight bytes are a whole range, also from
 * version 2 unless they are one text (a range's high byte is mostly zero,
 * so the last NUL alone tells nothing); other texts are accepted from any
 * version. */
static bool read_header_range(const struct nlattr *attr, uint8_t version, u32_range *out)
{
	/* Needed in version 2 only, where both forms can be 8 bytes long and end in NUL. From version
	   3 an 8-byte payload is taken as a range without this test. */
	bool whole_range = payload_is(attr, sizeof(uint64_t)) && has_inner_nul(attr);

	/* In version 2 the four bytes "123" and NUL are the number 123, not a 32-bit integer. A text
	   that does not parse is final: the result is false and no numeric reading is tried. */
	if (version == VERSION_H_AS_TEXT && payload_is_text(attr) && !whole_range)
		return u32_range_from_string(out, mnl_attr_get_payload(attr));
	if (payload_is(attr, sizeof(uint32_t))) {
		uint32_t value = mnl_attr_get_u32(attr);
		*out = u32_range_make(value, value);
		return true;
	}
	if (payload_is(attr, sizeof(uint64_t))) {
		*out = mnl_attr_get_u64(attr);
		return true;
	}
	return payload_is_text(attr) && u32_range_from_string(out, mnl_attr_get_payload(attr));
}

/* Collects the parts of one entry before any is used, because the family that decides the valid
   prefix and address length may come in any position. */
struct allowedip_fields {
	uint16_t family;
	uint8_t cidr;
	bool has_family, has_cidr;
	uint16_t addr_len;
	uint8_t addr[16];
};

static int parse_allowedip_attr(const struct nlattr *attr, void *data)
{
	struct allowedip_fields *fields = data;

	switch (mnl_attr_get_type(attr)) {
	case WGALLOWEDIP_A_FAMILY:
		if (payload_is(attr, sizeof(uint16_t))) {
			fields->family = mnl_attr_get_u16(attr);
			fields->has_family = true;
		}
		break;
	case WGALLOWEDIP_A_IPADDR:
		/* Either length is taken here, since the family may not be known yet. These two lengths
		   also keep the copy within the 16 bytes of addr. */
		if (payload_is(attr, 4) || payload_is(attr, 16)) {
			fields->addr_len = mnl_attr_get_payload_len(attr);
			memcpy(fields->addr, mnl_attr_get_payload(attr), fields->addr_len);
		}
		break;
	case WGALLOWEDIP_A_CIDR_MASK:
		if (payload_is(attr, sizeof(uint8_t))) {
			fields->cidr = mnl_attr_get_u8(attr);
			fields->has_cidr = true;
		}
		break;
	}
	return MNL_CB_OK;
}

/* An entry of an unknown family or an impossible prefix is refused and
 * not kept, so no record holds an address the listings cannot print. */
static int parse_allowedip(const struct nlattr *attr, void *data)
{
	struct peer_read *read = data;
	struct allowedip_fields fields = { 0 };
	struct tunnel_allowedip *allowedip;
	size_t addr_len;
	uint8_t max_cidr;

	mnl_attr_parse_nested(attr, parse_allowedip_attr, &fields);
	if (fields.has_family && fields.family == AF_INET) {
		addr_len = 4;
		max_cidr = 32;
	} else if (fields.has_family && fields.family == AF_INET6) {
		addr_len = 16;
		max_cidr = 128;
	} else {
		errno = EAFNOSUPPORT;
		return MNL_CB_ERROR;
	}
	if (fields.cidr > max_cidr) {
		errno = EINVAL;
		return MNL_CB_ERROR;
	}
	/* Comes after the checks, so a bad entry stops the peer in both modes. When only keys are
	   wanted the peer is the scratch record, and nothing may be allocated for it or linked to it. */
	if (read->state->keys)
		return MNL_CB_OK;
	allowedip = tunnel_device_new_allowedip(read->state->dev);
	if (!allowedip) {
		errno = ENOMEM;
		return MNL_CB_ERROR;
	}
	allowedip->family = fields.family;
	allowedip->cidr = fields.cidr;
	/* An address is copied only when its length fits the family, so a 16-byte address in an
	   AF_INET entry is not stored. */
	if (fields.addr_len == addr_len)
		memcpy(&allowedip->ip6, fields.addr, addr_len);
	tunnel_peer_append_allowedip(read->peer, allowedip);
	return MNL_CB_OK;
}

/* Length and family must agree before anything is copied. The length is tested first, so sa_family
   is read only from a payload large enough to hold it. Otherwise the endpoint keeps its earlier
   value. */
static void read_endpoint(struct tunnel_peer *peer, const struct nlattr *attr)
{
	const struct sockaddr *addr = mnl_attr_get_payload(attr);
	uint16_t len = mnl_attr_get_payload_len(attr);

	if (len == sizeof(struct sockaddr_in) && addr->sa_family == AF_INET)
		memcpy(&peer->endpoint.addr4, addr, len);
	else if (len == sizeof(struct sockaddr_in6) && addr->sa_family == AF_INET6)
		memcpy(&peer->endpoint.addr6, addr, len);
}

static int parse_peer(const struct nlattr *attr, void *data)
{
	struct tunnel_peer *peer = ((struct peer_read *)data)->peer;

	switch (mnl_attr_get_type(attr)) {
	case WGPEER_A_PUBLIC_KEY:
		if (payload_is(attr, KEY_LEN)) {
			copy_key(peer->public_key, attr);
			peer->flags |= PEER_HAS_PUBLIC_KEY;
		}
		break;
	case WGPEER_A_PRESHARED_KEY:
		if (payload_is(attr, KEY_LEN)) {
			copy_key(peer->preshared_key, attr);
			/* An all-zero preshared key stands for having none, so the bit stays clear. */
			if (!key_is_zero(peer->preshared_key))
				peer->flags |= PEER_HAS_PRESHARED_KEY;
		}
		break;
	case WGPEER_A_FLAGS:
		/* The advanced-security flag without the attribute before it
		 * reports the setting off. */
		if (payload_is(attr, sizeof(uint32_t)) && (mnl_attr_get_u32(attr) & WGPEER_F_HAS_ADVANCED_SECURITY) &&
		    !(peer->flags & PEER_HAS_ADVANCED_SECURITY)) {
			peer->advanced_security = false;
			peer->flags |= PEER_HAS_ADVANCED_SECURITY;
		}
		break;
	case WGPEER_A_ENDPOINT:
		read_endpoint(peer, attr);
		break;
	case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL:
		if (payload_is(attr, sizeof(uint16_t))) {
			/* A two-byte interval is a single value and becomes a range with equal ends: 25 is
			   kept as 25 to 25. Four bytes are already a packed range. */
			uint16_t value = mnl_attr_get_u16(attr);
			peer->persistent_keepalive = u16_range_make(value, value);
			peer->flags |= PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL;
		} else if (payload_is(attr, sizeof(uint32_t))) {
			peer->persistent_keepalive = mnl_attr_get_u32(attr);
			peer->flags |= PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL;
		}
		break;
	case WGPEER_A_LAST_HANDSHAKE_TIME:
		if (payload_is(attr, sizeof(peer->last_handshake_time)))
			memcpy(&peer->last_handshake_time, mnl_attr_get_payload(attr),
			       sizeof(peer->last_handshake_time));
		break;
	case WGPEER_A_RX_BYTES:
		if (payload_is(attr, sizeof(uint64_t)))
			peer->rx_bytes = mnl_attr_get_u64(attr);
		break;
	case WGPEER_A_TX_BYTES:
		if (payload_is(attr, sizeof(uint64_t)))
			peer->tx_bytes = mnl_attr_get_u64(attr);
		break;
	case WGPEER_A_ALLOWEDIPS:
		return mnl_attr_parse_nested(attr, parse_allowedip, data);
	case WGPEER_A_ADVANCED_SECURITY:
		if (payload_is(attr, 0)) {
			peer->advanced_security = true;
			peer->flags |= PEER_HAS_ADVANCED_SECURITY;
		}
		break;
	}
	return MNL_CB_OK;
}

/* A peer spread over several replies arrives as consecutive elements with
 * one key: only its first element adds the key. */
static int add_public_key_once(struct public_key_list *keys, const uint8_t key[KEY_LEN])
{
	/* Comparing with the last key is enough, because the pieces of one peer follow each other
	   directly. Equal keys further apart would both be listed. */
	if (keys->count && !memcmp(keys->keys[keys->count - 1], key, KEY_LEN))
		return 0;
	return public_key_list_add(keys, key);
}

/* One peer element; a peer must name its key. A bad allowed IP ends the
 * reading of the peer's remaining attributes, not of the device. */
static int parse_peers(const struct nlattr *attr, void *data)
{
	struct read_state *state = data;
	struct tunnel_peer scratch = { 0 };
	/* In key mode the peer lives on the stack and is reused for nothing else; otherwise it comes
	   from the device record. */
	struct peer_read read = { state, state->keys ? &scratch : tunnel_device_new_peer(state->dev) };
	int ret = MNL_CB_OK;

	if (!read.peer)
		return MNL_CB_ERROR;
	/* Linked before it is parsed, so the device record already owns it when an error ends the
	   dump. */
	if (!state->keys)
		tunnel_device_append_peer(state->dev, read.peer);
	/* Cleared so that the ENOMEM test sees only this parse. Running out of memory ends the dump,
	   while an unsupported family or a bad prefix passes, provided that the key was read before
	   it. */
	errno = 0;
	if (mnl_attr_parse_nested(attr, parse_peer, &read) < 0 && errno == ENOMEM)
		ret = MNL_CB_ERROR;
	else if (!(read.peer->flags & PEER_HAS_PUBLIC_KEY)) {
		errno = EINVAL;
		ret = MNL_CB_ERROR;
	} else if (state->keys && add_public_key_once(state->keys, scratch.public_key)) {
		errno = ENOMEM;
		ret = MNL_CB_ERROR;
	}
	/* The scratch peer may hold a preshared key, so it is wiped on success and failure alike. */
	memzero_explicit(&scratch, sizeof(scratch));
	return ret;
}

static void read_text(struct tunnel_device *dev, const struct device_field *field, const struct nlattr *attr)
{
	char **slot = FIELD(dev, field, char *);
	char *copy;

	if (!payload_is_text(attr))
		return;
	copy = strdup(mnl_attr_get_payload(attr));
	if (!copy)
		return;
	/* An attribute may come more than once, so an earlier string is released. The copy is made
	   first, which keeps the old value when there is no memory. */
	free(*slot);
	*slot = copy;
	dev->flags |= field->bit;
}

static const struct device_field *find_field(const struct device_field *fields, size_t count, uint16_t type)
{
	for (size_t i = 0; i < count; ++i)
		if (fields[i].type == type)
			return &fields[i];
	return NULL;
}

/* The values of the table-driven kinds; false for other types. */
static bool parse_table_value(const struct nlattr *attr, struct read_state *state)
{
	struct tunnel_device *dev = state->dev;
	uint16_t type = mnl_attr_get_type(attr);
	const struct device_field *field;
	u32_range header;

	if ((field = find_field(u16_fields, COUNT(u16_fields), type))) {
		if (payload_is(attr, sizeof(uint16_t))) {
			*FIELD(dev, field, uint16_t) = mnl_attr_get_u16(attr);
			dev->flags |= field->bit;
		}
	} else if ((field = find_field(header_fields, COUNT(header_fields), type))) {
		if (read_header_range(attr, state->version, &header)) {
			*FIELD(dev, field, u32_range) = header;
			dev->flags |= field->bit;
		}
	} else if ((field = find_field(text_fields, COUNT(text_fields), type))) {
		read_text(dev, field, attr);
	} else if ((field = find_field(range_fields, COUNT(range_fields), type))) {
		if (payload_is(attr, sizeof(uint32_t))) {
			*FIELD(dev, field, u16_range) = mnl_attr_get_u32(attr);
			dev->flags |= field->bit;
		}
	} else if ((field = find_field(key_fields, COUNT(key_fields), type))) {
		if (payload_is(attr, KEY_LEN)) {
			copy_key(FIELD(dev, field, uint8_t), attr);
			dev->flags |= field->bit;
		}
	} else if ((field = find_field(switch_fields, COUNT(switch_fields), type))) {
		if (payload_is(attr, sizeof(uint8_t))) {
			*FIELD(dev, field, bool) = mnl_attr_get_u8(attr) != 0;
			dev->flags |= field->bit;
		}
	} else {
		return false;
	}
	return true;
}

static int parse_device(const struct nlattr *attr, void *data)
{
	struct read_state *state = data;
	struct tunnel_device *dev = state->dev;

	if (parse_table_value(attr, state))
		return MNL_CB_OK;
	switch (mnl_attr_get_type(attr)) {
	case WGDEVICE_A_IFINDEX:
		if (payload_is(attr, sizeof(uint32_t)))
			dev->ifindex = mnl_attr_get_u32(attr);
		break;
	case WGDEVICE_A_IFNAME:
		if (mnl_attr_get_payload_len(attr) > 0) {
			const char *name = mnl_attr_get_payload(attr);
			/* The name need not end in NUL, so the search stops at the payload's end. A longer
			   name is cut to IFNAME_MAX, leaving room for the NUL. */
			size_t len = strnlen(name, mnl_attr_get_payload_len(attr));
			if (len > IFNAME_MAX)
				len = IFNAME_MAX;
			memcpy(dev->name, name, len);
			dev->name[len] = '\0';
		}
		break;
	case WGDEVICE_A_LISTEN_PORT:
		if (payload_is(attr, sizeof(uint16_t)))
			dev->listen_port = mnl_attr_get_u16(attr);
		break;
	case WGDEVICE_A_FWMARK:
		if (payload_is(attr, sizeof(uint32_t)))
			dev->fwmark = mnl_attr_get_u32(attr);
		break;
	case WGDEVICE_A_PEERS:
		return mnl_attr_parse_nested(attr, parse_peers, state);
	}
	return MNL_CB_OK;
}

/* Runs once per reply message with the same state, so the peers of a long dump gather in one
   record or list. The generic-netlink header is skipped to reach the attributes. */
static int read_device_cb(const struct nlmsghdr *nlh, void *data)
{
	return mnl_attr_parse(nlh, sizeof(struct genlmsghdr), parse_device, data);
}

static bool same_key(const struct tunnel_peer *a, const struct tunnel_peer *b)
{
	return !memcmp(a->public_key, b->public_key, KEY_LEN);
}

/* A peer spread over several replies arrives as consecutive elements with
 * one key: fold each into the first. */
static void merge_split_peers(struct tunnel_device *dev)
{
	/* After a fold, peer stays where it is, so a third or fourth piece joins the same one. Only
	   allowed IPs are carried over; the other values stay those of the first piece. */
	struct tunnel_peer *peer = dev->first_peer;

	while (peer && peer->next_peer) {
		struct tunnel_peer *next = peer->next_peer;
		bool in_block;

		if (!same_key(peer, next)) {
			peer = next;
			continue;
		}
		/* Read before the wipe below clears it. A peer marked in_block is only wiped, as it is not
		   an allocation of its own and must not be passed to free. */
		in_block = next->in_block;
		if (next->first_allowedip) {
			if (peer->last_allowedip)
				peer->last_allowedip->next_allowedip = next->first_allowedip;
			else
				peer->first_allowedip = next->first_allowedip;
			peer->last_allowedip = next->last_allowedip;
		}
		peer->next_peer = next->next_peer;
		/* Without this, last_peer would point to a record that has been wiped and perhaps freed. */
		if (dev->last_peer == next)
			dev->last_peer = peer;
		memzero_explicit(next, sizeof(*next));
		if (!in_block)
			free(next);
	}
}

/* One dump; 0 or -errno. */
static int fetch_device(struct tunnel_device *dev, struct public_key_list *keys, const char *iface)
{
	struct read_state state = { .dev = dev, .keys = keys };
	struct mnlg_socket *nlg = mnlg_socket_open();
	struct nlmsghdr *nlh;
	int ret = 0;

	if (!nlg)
		return -errno;
	/* Must be set before the replies are parsed, as read_header_range depends on it. */
	state.version = nlg->version;
	nlh = mnlg_msg_prepare(nlg, WG_CMD_GET_DEVICE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
	if (!mnl_attr_put_strz_check(nlh, nlg->size, WGDEVICE_A_IFNAME, iface))
		ret = -EMSGSIZE;
	else if (mnlg_socket_send(nlg, nlh) < 0)
		ret = -errno;
	else {
		errno = 0;
		if (mnlg_socket_recv_run(nlg, read_device_cb, &state) < 0)
			ret = errno ? -errno : -EINVAL;
	}
	mnlg_socket_close(nlg);
	return ret;
}

/* A longer name is refused rather than cut short. */
static bool interface_name_fits(const char *iface)
{
	if (strlen(iface) <= IFNAME_MAX)
		return true;
	errno = ENAMETOOLONG;
	return false;
}

int kernel_get_device(struct tunnel_device **device, const char *iface)
{
	struct tunnel_device *dev;
	int ret;

	*device = NULL;
	if (!interface_name_fits(iface))
		return -ENAMETOOLONG;
	/* An interrupted dump may mix old and new state, so the partial record is discarded and each
	   attempt starts from a zeroed one. */
	do {
		dev = calloc(1, sizeof(*dev));
		if (!dev)
			return -errno;
		ret = fetch_device(dev, NULL, iface);
		if (ret) {
			free_tunnel_device(dev);
			dev = NULL;
		}
	} while (ret == -EINTR);
	if (ret) {
		errno = -ret;
		return ret;
	}
	/* Done only after the dump is complete, since a peer's pieces can lie in different reply
	   messages. */
	merge_split_peers(dev);
	*device = dev;
	errno = 0;
	return 0;
}

int kernel_get_public_keys(struct public_key_list *keys, const char *iface)
{
	struct tunnel_device dev;
	int ret;

	if (!interface_name_fits(iface))
		return -ENAMETOOLONG;
	do {
		memset(&dev, 0, sizeof(dev));
		/* Drops the keys of an interrupted attempt but keeps the array for reuse. The device lives
		   on the stack, so what it holds is released and the record itself is not freed. */
		keys->count = 0;
		ret = fetch_device(&dev, keys, iface);
		tunnel_device_release(&dev);
	} while (ret == -EINTR);
	errno = -ret;
	return ret;
}

/* ---- Listing the kernel's tunnel links ---- */

struct link_info {
	/* Points into the receive buffer, so it is usable only while the current message is being
	   handled. */
	const char *name;
	bool tunnel;
};

static int parse_linkinfo(const struct nlattr *attr, void *data)
{
	struct link_info *link = data;

	/* The link kind is nested inside IFLA_LINKINFO and must match in full. Its text check is
	   needed because strcmp relies on the closing NUL. */
	if (mnl_attr_get_type(attr) == IFLA_INFO_KIND && payload_is_text(attr) &&
	    !strcmp(mnl_attr_get_str(attr), TUNNEL_LINK_KIND))
		link->tunnel = true;
	return MNL_CB_OK;
}

static int parse_link(const struct nlattr *attr, void *data)
{
	struct link_info *link = data;

	if (mnl_attr_get_type(attr) == IFLA_IFNAME && payload_is_text(attr))
		link->name = mnl_attr_get_str(attr);
	else if (mnl_attr_get_type(attr) == IFLA_LINKINFO)
		return mnl_attr_parse_nested(attr, parse_linkinfo, data);
	return MNL_CB_OK;
}

static int read_devices_cb(const struct nlmsghdr *nlh, void *data)
{
	struct string_list *list = data;
	struct link_info link = { 0 };
	int ret;

	if (nlh->nlmsg_type != RTM_NEWLINK)
		return MNL_CB_OK;
	ret = mnl_attr_parse(nlh, sizeof(struct ifinfomsg), parse_link, &link);
	if (ret != MNL_CB_OK)
		return ret;
	/* Decided after all attributes are read, because name and kind are separate ones. A link of
	   the right kind without a name is passed over. */
	if (link.tunnel && link.name && link.name[0]) {
		ret = string_list_add(list, link.name);
		if (ret < 0) {
			errno = -ret;
			return MNL_CB_ERROR;
		}
	}
	return MNL_CB_OK;
}

/* One buffer serves the request and then the replies, so the request must be sent before receiving
   starts. The sequence number and port id let the receiver match replies to this request. */
static int dump_links(void *socket, uint32_t portid, char *buf, size_t size, struct string_list *list)
{
	struct nlmsghdr *nlh;
	struct ifinfomsg *ifm;
	uint32_t seq = (uint32_t)time(NULL);

	memset(buf, 0, size);
	nlh = mnl_nlmsg_put_header(buf);
	nlh->nlmsg_type = RTM_GETLINK;
	nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP;
	nlh->nlmsg_seq = seq;
	ifm = mnl_nlmsg_put_extra_header(nlh, sizeof(*ifm));
	ifm->ifi_family = AF_UNSPEC;
	if (netlink_get_transport()->send(socket, nlh, nlh->nlmsg_len) < 0)
		return -errno;
	errno = 0;
	if (netlink_receive_run(socket, buf, size, seq, portid, read_devices_cb, list, NULL, 0) < 0) {
		/* An interrupted dump keeps what was collected. */
		if (errno == EINTR)
			return 0;
		return errno ? -errno : -EINVAL;
	}
	return 0;
}

int kernel_get_wireguard_interfaces(struct string_list *list)
{
	const struct netlink_transport *transport = netlink_get_transport();
	size_t size = netlink_message_size();
	uint32_t portid = 0;
	char *buf = malloc(size);
	void *socket;
	int ret;

	if (!buf)
		return -errno;
	socket = transport->open(NETLINK_ROUTE, &portid);
	if (!socket) {
		ret = -errno;
		free(buf);
		errno = -ret;
		return ret;
	}
	/* The result is kept in ret while socket and buffer are released, and errno is set last so
	   that the cleanup cannot change it. */
	ret = dump_links(socket, portid, buf, size, list);
	transport->close(socket);
	key_buffer_free(buf, size);
	errno = -ret;
	return ret;
}
