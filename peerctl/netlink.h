/* Generic-netlink connection layer of the kernel back end, on libmnl. */
#ifndef PEERCTL_NETLINK_H
#define PEERCTL_NETLINK_H

#include <libmnl/libmnl.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define TUNNEL_GENL_NAME "amneziawg"

/* Socket send and receive go through this table so tests can answer as the
 * kernel. Failures return NULL or -1 with errno set. recv sets *truncated
 * when the datagram did not fit the buffer. */
struct netlink_transport {
	void *(*open)(int bus, uint32_t *portid);
	ssize_t (*send)(void *socket, const void *buf, size_t len);
	ssize_t (*recv)(void *socket, void *buf, size_t len, bool *truncated);
	void (*close)(void *socket);
};

/* NULL restores the real netlink sockets. */
void netlink_set_transport(const struct netlink_transport *transport);
const struct netlink_transport *netlink_get_transport(void);

/* The smaller of the page size and 8192 bytes; a nonzero override (tests,
 * benchmarks) replaces it until reset with 0. */
size_t netlink_message_size(void);
void netlink_set_message_size(size_t size);

/* Receives datagrams into buf and runs libmnl's callbacks over them until
 * a callback stops (0) or fails (-1, errno set). A truncated datagram fails
 * with ENOSPC, a datagram whose message lengths do not fit the bytes received
 * with EPROTO. ctl may be NULL for the default control handlers (no-op and
 * overrun continue, done stops, an error message sets errno). */
int netlink_receive_run(void *socket, char *buf, size_t size, uint32_t seq, uint32_t portid, mnl_cb_t data_cb,
			void *data, mnl_cb_t *ctl, unsigned int ctl_len);

struct mnlg_socket {
	void *socket;
	uint32_t portid;
	uint32_t seq;
	uint16_t id;
	uint8_t version;
	size_t size;
	char *buf;
};

/* Opens a connection and looks up the tunnel family; NULL with errno set
 * (EPROTONOSUPPORT when the kernel does not know the family). */
struct mnlg_socket *mnlg_socket_open(void);
void mnlg_socket_close(struct mnlg_socket *nlg);

/* Starts a request of the family in the connection's buffer. */
struct nlmsghdr *mnlg_msg_prepare(struct mnlg_socket *nlg, uint8_t cmd, uint16_t flags);
/* 0, or -1 with errno set. */
int mnlg_socket_send(struct mnlg_socket *nlg, const struct nlmsghdr *nlh);
/* Runs data messages through data_cb (may be NULL) until stop (0) or
 * failure (-1, errno set). */
int mnlg_socket_recv_run(struct mnlg_socket *nlg, mnl_cb_t data_cb, void *data);

int mnlg_cb_error(const struct nlmsghdr *nlh, void *data);
int mnlg_cb_stop(const struct nlmsghdr *nlh, void *data);
int get_family_id_cb(const struct nlmsghdr *nlh, void *data);

#endif
