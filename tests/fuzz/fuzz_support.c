/*
 * Lets the fuzz targets run the real parsing and netlink code without a name server or a kernel. A
 * target calls fuzz_kernel_answer to arm one fuzzed reply and install the transport. Each send
 * then replaces the reply queue in the shared state k, and each receive takes one entry from it
 * until the queue is empty.
 */
#include "fuzz_support.h"

#include <dlfcn.h>
#include <errno.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

#include "config.h"
#include "netlink.h"

/* Name resolution stays on this machine: only numeric hosts are looked up,
 * so no input can make the fuzzer ask a name server. */
int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res)
{
	static int (*real)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
	struct addrinfo numeric = { 0 };

	/* RTLD_NEXT finds the definition after this one; a direct call by name would recurse into this
	   wrapper. */
	if (!real)
		real = (int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **))dlsym(
			RTLD_NEXT, "getaddrinfo");
	/* The caller's hints are const, so the extra flag goes into a copy; null hints leave it
	   zeroed. */
	if (hints)
		numeric = *hints;
	numeric.ai_flags |= AI_NUMERICHOST;
	return real(node, service, &numeric, res);
}

static void keep_running(int status)
{
	(void)status;
}

void fuzz_init(void)
{
	setenv("WG_ENDPOINT_RESOLUTION_RETRIES", "0", 1);
	config_set_exit_handler(keep_running);
}

enum { FAMILY_ID = 0x2a, QUEUE = 8, REPLY = 256 };

/* One static instance, so a single fuzzed conversation can be active at a time. The queue holds
   pointers, not copies: the fuzz input and the three buffers must stay unchanged until received. */
static struct {
	enum fuzz_request kind;
	const uint8_t *data;
	size_t size;
	uint8_t version;
	bool served;
	uint32_t seq;
	/* Replies waiting: the fuzz data (NULL entry) or a built reply. */
	const uint8_t *queue[QUEUE];
	size_t lengths[QUEUE];
	size_t queued, next;
	uint8_t family[REPLY], ack[REPLY], done[REPLY];
	size_t family_len, ack_len, done_len;
} k;

/* The length is read after fill because the mnl put helpers grow nlmsg_len as they append. */
static size_t build(uint8_t *buf, uint16_t type, uint32_t seq, void (*fill)(struct nlmsghdr *))
{
	struct nlmsghdr *nlh;

	memset(buf, 0, REPLY);
	nlh = mnl_nlmsg_put_header(buf);
	nlh->nlmsg_type = type;
	nlh->nlmsg_seq = seq;
	fill(nlh);
	return nlh->nlmsg_len;
}

static void fill_family(struct nlmsghdr *nlh)
{
	struct genlmsghdr *genl = mnl_nlmsg_put_extra_header(nlh, sizeof(*genl));

	genl->cmd = CTRL_CMD_NEWFAMILY;
	mnl_attr_put_u16(nlh, CTRL_ATTR_FAMILY_ID, FAMILY_ID);
	mnl_attr_put_u32(nlh, CTRL_ATTR_VERSION, k.version);
}

static void fill_ack(struct nlmsghdr *nlh)
{
	struct nlmsgerr *err = mnl_nlmsg_put_extra_header(nlh, sizeof(*err));

	/* The error field keeps the zero from build's memset, and zero in an NLMSG_ERROR message means
	   acknowledgement. */
	err->msg.nlmsg_len = sizeof(struct nlmsghdr);
}

static void fill_done(struct nlmsghdr *nlh)
{
	nlh->nlmsg_flags = NLM_F_MULTI;
	mnl_nlmsg_put_extra_header(nlh, sizeof(int32_t));
}

static void queue_reply(const uint8_t *data, size_t size)
{
	if (k.queued < QUEUE) {
		k.queue[k.queued] = data;
		k.lengths[k.queued++] = size;
	}
}

static void *kernel_open(int bus, uint32_t *portid)
{
	(void)bus;
	*portid = 1;
	k.queued = k.next = 0;
	return &k;
}

static enum fuzz_request kind_of(const struct nlmsghdr *request)
{
	const struct genlmsghdr *genl = mnl_nlmsg_get_payload(request);

	if (request->nlmsg_type == GENL_ID_CTRL)
		return FUZZ_LOOKUP;
	if (request->nlmsg_type == RTM_GETLINK)
		return FUZZ_LINKS;
	/* The generic netlink command is read only here, once both other message types are ruled out. */
	return genl->cmd == 0 ? FUZZ_GET_DEVICE : FUZZ_SET_DEVICE;
}

static ssize_t kernel_send(void *socket, const void *buf, size_t len)
{
	const struct nlmsghdr *request = buf;
	enum fuzz_request kind = kind_of(request);

	(void)socket;
	/* Replies left unread from the previous request are dropped, so they cannot be taken for
	   answers to this one. */
	k.queued = k.next = 0;
	/* The fuzz data goes out once, unaltered, with no sequence number patched in. A second request
	   of the same kind falls through to the well-formed replies below, which echo the request's
	   sequence. */
	if (kind == k.kind && !k.served) {
		k.served = true;
		queue_reply(k.data, k.size);
		return (ssize_t)len;
	}
	k.ack_len = build(k.ack, NLMSG_ERROR, request->nlmsg_seq, fill_ack);
	k.done_len = build(k.done, NLMSG_DONE, request->nlmsg_seq, fill_done);
	if (kind == FUZZ_LOOKUP) {
		k.family_len = build(k.family, GENL_ID_CTRL, request->nlmsg_seq, fill_family);
		queue_reply(k.family, k.family_len);
		queue_reply(k.ack, k.ack_len);
	} else if (kind == FUZZ_SET_DEVICE) {
		queue_reply(k.ack, k.ack_len);
	} else {
		queue_reply(k.done, k.done_len);
	}
	return (ssize_t)len;
}

static ssize_t kernel_recv(void *socket, void *buf, size_t len, bool *truncated)
{
	size_t size;

	(void)socket;
	/* An empty queue fails at once instead of blocking, as no one else would ever fill it. */
	if (k.next == k.queued) {
		errno = EAGAIN;
		return -1;
	}
	size = k.lengths[k.next];
	*truncated = size > len;
	/* As with a datagram, the excess is lost: a 300-byte entry read into 256 bytes yields 256, and
	   the next call moves on. */
	if (size > len)
		size = len;
	memcpy(buf, k.queue[k.next++], size);
	return (ssize_t)size;
}

static void kernel_close(void *socket)
{
	(void)socket;
}

static const struct netlink_transport fuzz_transport = { kernel_open, kernel_send, kernel_recv, kernel_close };

void fuzz_kernel_answer(enum fuzz_request kind, const uint8_t *data, size_t size, uint8_t version)
{
	k.kind = kind;
	k.data = data;
	k.size = size;
	k.version = version;
	/* Rearms the fuzzed reply, so this must be called before every exchange that should see the
	   data. */
	k.served = false;
	netlink_set_transport(&fuzz_transport);
}
