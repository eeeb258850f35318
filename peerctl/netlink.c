/*
 * Runs generic-netlink requests over a replaceable transport. Opening a connection allocates one
 * buffer, opens the socket and asks the kernel's control family for the tunnel family's id and
 * version, which later requests carry. A request is built in that buffer, sent, and then
 * overwritten by its replies, so it must be sent before receiving starts. Each datagram is checked
 * for truncation and sound lengths before libmnl dispatches its messages to the callbacks.
 */
#include "netlink.h"

#include <errno.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "encoding.h"

static void *real_open(int bus, uint32_t *portid)
{
	struct mnl_socket *nl = mnl_socket_open(bus);
	if (!nl)
		return NULL;
	if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
		/* Closing the socket may change errno, so the bind error is kept across it. */
		int saved = errno;
		mnl_socket_close(nl);
		errno = saved;
		return NULL;
	}
	*portid = mnl_socket_get_portid(nl);
	return nl;
}

static ssize_t real_send(void *socket, const void *buf, size_t len)
{
	return mnl_socket_sendto(socket, buf, len);
}

/* Calls recvmsg directly to see MSG_TRUNC: the returned length counts just the bytes copied and
   would not reveal a cut datagram. On failure *truncated is left untouched, so the caller sets it
   beforehand. */
static ssize_t real_recv(void *socket, void *buf, size_t len, bool *truncated)
{
	struct sockaddr_nl addr;
	struct iovec iov = { .iov_base = buf, .iov_len = len };
	struct msghdr msg = {
		.msg_name = &addr,
		.msg_namelen = sizeof(addr),
		.msg_iov = &iov,
		.msg_iovlen = 1,
	};
	ssize_t ret = recvmsg(mnl_socket_get_fd(socket), &msg, 0);
	if (ret < 0)
		return ret;
	*truncated = msg.msg_flags & MSG_TRUNC;
	return ret;
}

static void real_close(void *socket)
{
	mnl_socket_close(socket);
}

static const struct netlink_transport real_transport = {
	.open = real_open,
	.send = real_send,
	.recv = real_recv,
	.close = real_close,
};

/* Shared by all connections. Swap it while none is open, since a socket must be closed by the
   table that opened it. */
static const struct netlink_transport *transport = &real_transport;
static size_t message_size_override;

void netlink_set_transport(const struct netlink_transport *replacement)
{
	transport = replacement ? replacement : &real_transport;
}

const struct netlink_transport *netlink_get_transport(void)
{
	return transport;
}

size_t netlink_message_size(void)
{
	static size_t size;

	if (message_size_override)
		return message_size_override;
	if (!size) {
		long page = sysconf(_SC_PAGESIZE);
		/* A 4096-byte page gives 4096, a 16384-byte page gives 8192, and so does a failed sysconf,
		   which returns -1. */
		size = page > 0 && page < 8192 ? (size_t)page : 8192;
	}
	return size;
}

void netlink_set_message_size(size_t size)
{
	message_size_override = size;
}

/* Error codes arrive negative. One that is no error number at all (INT32_MIN
 * has no positive twin) makes the reply malformed. */
enum { LARGEST_ERROR_NUMBER = 4095 };

static int error_number(int32_t code)
{
	/* Widening to 64 bits before negating keeps INT32_MIN defined: it becomes 2147483648, above
	   the limit, and yields EPROTO, while -2 yields 2. */
	int64_t magnitude = code < 0 ? -(int64_t)code : code;

	return magnitude > LARGEST_ERROR_NUMBER ? EPROTO : (int)magnitude;
}

int mnlg_cb_error(const struct nlmsghdr *nlh, void *data)
{
	const struct nlmsgerr *err = mnl_nlmsg_get_payload(nlh);
	(void)data;

	/* The length is checked before err->error is read, as a short message would not contain the
	   whole field. */
	if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(*err))) {
		errno = EBADMSG;
		return MNL_CB_ERROR;
	}
	errno = error_number(err->error);
	/* An error code of 0 is the kernel's acknowledgement and ends the receive loop successfully. */
	return err->error == 0 ? MNL_CB_STOP : MNL_CB_ERROR;
}

int mnlg_cb_stop(const struct nlmsghdr *nlh, void *data)
{
	(void)data;

	/* A multipart done message carrying one int reports a dump error. */
	if ((nlh->nlmsg_flags & NLM_F_MULTI) && nlh->nlmsg_len == mnl_nlmsg_size(sizeof(int32_t))) {
		int32_t error;
		memcpy(&error, mnl_nlmsg_get_payload(nlh), sizeof(error));
		if (error) {
			errno = error_number(error);
			return MNL_CB_ERROR;
		}
	}
	return MNL_CB_STOP;
}

static int cb_noop(const struct nlmsghdr *nlh, void *data)
{
	(void)nlh;
	(void)data;
	return MNL_CB_OK;
}

/* Used for family connections. It differs from the default table in its done handler, which also
   looks for a dump error. */
static mnl_cb_t control_handlers[NLMSG_MIN_TYPE] = {
	[NLMSG_NOOP] = cb_noop,
	[NLMSG_ERROR] = mnlg_cb_error,
	[NLMSG_DONE] = mnlg_cb_stop,
	[NLMSG_OVERRUN] = cb_noop,
};

static int cb_plain_stop(const struct nlmsghdr *nlh, void *data)
{
	(void)nlh;
	(void)data;
	return MNL_CB_STOP;
}

/* libmnl's defaults, but with the error code checked before it is negated. */
static mnl_cb_t default_control_handlers[NLMSG_MIN_TYPE] = {
	[NLMSG_NOOP] = cb_noop,
	[NLMSG_ERROR] = mnlg_cb_error,
	[NLMSG_DONE] = cb_plain_stop,
	[NLMSG_OVERRUN] = cb_noop,
};

/* libmnl trusts each message's length field too far: it compares it with
 * the bytes left as a signed int (a length above 2 GiB passes) and steps by
 * its aligned value (a length near 4 GiB steps by 0, forever). Every header
 * must therefore lie whole within the bytes received before libmnl sees it. */
static bool datagram_is_well_formed(const char *buf, size_t len)
{
	size_t offset = 0;

	if (!len)
		return false;
	while (offset < len) {
		const struct nlmsghdr *nlh = (const struct nlmsghdr *)(buf + offset);
		size_t left = len - offset;

		/* Checking the bytes left first makes reading nlmsg_len valid. With 20 bytes left, a
		   claimed length of 24 or of 8 is refused. */
		if (left < sizeof(*nlh) || nlh->nlmsg_len < sizeof(*nlh) || nlh->nlmsg_len > left)
			return false;
		/* The last message may lack its padding: at length 18 the offset moves to 20, past an
		   18-byte datagram, and the loop simply ends. */
		offset += NLMSG_ALIGN(nlh->nlmsg_len);
	}
	return true;
}

int netlink_receive_run(void *socket, char *buf, size_t size, uint32_t seq, uint32_t portid, mnl_cb_t data_cb,
			void *data, mnl_cb_t *ctl, unsigned int ctl_len)
{
	int ret;

	if (!ctl) {
		ctl = default_control_handlers;
		ctl_len = NLMSG_MIN_TYPE;
	}
	do {
		bool truncated = false;
		ssize_t len = transport->recv(socket, buf, size, &truncated);
		if (len < 0)
			return -1;
		if (truncated) {
			errno = ENOSPC;
			return -1;
		}
		if (!datagram_is_well_formed(buf, (size_t)len)) {
			errno = EPROTO;
			return -1;
		}
		/* MNL_CB_OK (1) asks for another datagram, MNL_CB_STOP (0) ends with success and
		   MNL_CB_ERROR (-1) with failure. seq and portid let libmnl reject replies to other
		   requests. */
		ret = mnl_cb_run2(buf, (size_t)len, seq, portid, data_cb, data, ctl, ctl_len);
	} while (ret > MNL_CB_STOP);
	return ret < 0 ? -1 : 0;
}


static struct nlmsghdr *put_request_header(struct mnlg_socket *nlg, uint16_t type, uint8_t cmd, uint8_t version,
					   uint16_t flags)
{
	struct nlmsghdr *nlh;
	struct genlmsghdr *genl;

	/* Attribute padding is not always cleared by libmnl: start from zeros so
	 * no byte of an earlier message or reply goes out again. */
	memset(nlg->buf, 0, nlg->size);
	nlh = mnl_nlmsg_put_header(nlg->buf);

	nlh->nlmsg_type = type;
	nlh->nlmsg_flags = flags;
	/* Kept in the connection because mnlg_socket_recv_run matches replies against it. */
	nlg->seq = (uint32_t)time(NULL);
	nlh->nlmsg_seq = nlg->seq;
	genl = mnl_nlmsg_put_extra_header(nlh, sizeof(*genl));
	genl->cmd = cmd;
	genl->version = version;
	return nlh;
}

struct nlmsghdr *mnlg_msg_prepare(struct mnlg_socket *nlg, uint8_t cmd, uint16_t flags)
{
	return put_request_header(nlg, nlg->id, cmd, nlg->version, flags);
}

int mnlg_socket_send(struct mnlg_socket *nlg, const struct nlmsghdr *nlh)
{
	/* nlmsg_len grows as libmnl appends attributes, so it covers the finished message rather than
	   the whole buffer. */
	return transport->send(nlg->socket, nlh, nlh->nlmsg_len) < 0 ? -1 : 0;
}

int mnlg_socket_recv_run(struct mnlg_socket *nlg, mnl_cb_t data_cb, void *data)
{
	return netlink_receive_run(nlg->socket, nlg->buf, nlg->size, nlg->seq, nlg->portid, data_cb, data,
				   control_handlers, NLMSG_MIN_TYPE);
}

/* Lookup replies are read up to this attribute type; fixed here rather than
 * taken from the build machine's header, which grows with the kernel. */
enum { LAST_FAMILY_ATTR = 10 };

struct family_lookup {
	struct mnlg_socket *nlg;
	bool has_id;
	bool has_version;
};

/* Stopping here ends the walk over the attributes, not the receive loop. A badly sized id leaves
   has_id false, which get_family_id_cb then turns into a failure. */
static int family_attr_cb(const struct nlattr *attr, void *data)
{
	struct family_lookup *lookup = data;
	uint16_t type = mnl_attr_get_type(attr);

	if (type > LAST_FAMILY_ATTR)
		return MNL_CB_STOP;
	if (type == CTRL_ATTR_FAMILY_ID) {
		if (mnl_attr_validate(attr, MNL_TYPE_U16) < 0)
			return MNL_CB_STOP;
		lookup->nlg->id = mnl_attr_get_u16(attr);
		lookup->has_id = true;
	} else if (type == CTRL_ATTR_VERSION && mnl_attr_get_payload_len(attr) == sizeof(uint32_t)) {
		lookup->nlg->version = (uint8_t)(mnl_attr_get_u32(attr) & 0xff);
		lookup->has_version = true;
	}
	return MNL_CB_OK;
}

int get_family_id_cb(const struct nlmsghdr *nlh, void *data)
{
	struct family_lookup lookup = { .nlg = data };

	mnl_attr_parse(nlh, sizeof(struct genlmsghdr), family_attr_cb, &lookup);
	if (!lookup.has_id || !lookup.has_version) {
		/* Zero marks a reply without a usable id or version; lookup_errno later maps it to ENOSYS. */
		errno = 0;
		return MNL_CB_ERROR;
	}
	return MNL_CB_OK;
}

/* Because the request asks for an acknowledgement, the family reply returns MNL_CB_OK and the loop
   reads on until the acknowledgement stops it. That leaves no stray message for the next request
   on this socket. */
static int lookup_family(struct mnlg_socket *nlg)
{
	struct nlmsghdr *nlh =
		put_request_header(nlg, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 1, NLM_F_REQUEST | NLM_F_ACK);

	if (!mnl_attr_put_strz_check(nlh, nlg->size, CTRL_ATTR_FAMILY_NAME, TUNNEL_GENL_NAME)) {
		errno = EMSGSIZE;
		return -1;
	}
	if (mnlg_socket_send(nlg, nlh) < 0)
		return -1;
	/* Clears any stale value, since lookup_errno will interpret whatever errno holds after a
	   failure. */
	errno = 0;
	if (mnlg_socket_recv_run(nlg, get_family_id_cb, nlg) < 0)
		return -1;
	/* The connection was zeroed by calloc, so an id still 0 means no reply filled it in. */
	if (!nlg->id) {
		/* Acknowledged without ever naming the family. */
		errno = 0;
		return -1;
	}
	return 0;
}

/* ENOENT is the kernel's answer for an unknown family name and becomes EPROTONOSUPPORT. Other
   errors pass through. */
static int lookup_errno(int error)
{
	if (error == ENOENT)
		return EPROTONOSUPPORT;
	return error ? error : ENOSYS;
}

struct mnlg_socket *mnlg_socket_open(void)
{
	struct mnlg_socket *nlg = calloc(1, sizeof(*nlg));

	if (!nlg) {
		errno = ENOMEM;
		return NULL;
	}
	nlg->size = netlink_message_size();
	nlg->buf = malloc(nlg->size);
	if (!nlg->buf) {
		free(nlg);
		errno = ENOMEM;
		return NULL;
	}
	nlg->socket = transport->open(NETLINK_GENERIC, &nlg->portid);
	if (!nlg->socket) {
		/* Freed by hand because mnlg_socket_close would pass the missing socket to the transport. */
		int saved = errno;
		free(nlg->buf);
		free(nlg);
		errno = saved;
		return NULL;
	}
	if (lookup_family(nlg) < 0) {
		/* Translated before closing, which may overwrite errno. */
		int saved = lookup_errno(errno);
		mnlg_socket_close(nlg);
		errno = saved;
		return NULL;
	}
	return nlg;
}

void mnlg_socket_close(struct mnlg_socket *nlg)
{
	if (!nlg)
		return;
	transport->close(nlg->socket);
	/* Requests and replies carry keys. */
	key_buffer_free(nlg->buf, nlg->size);
	free(nlg);
}
