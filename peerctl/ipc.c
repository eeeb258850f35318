#include "ipc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "curve25519.h"
#include "encoding.h"

int string_list_add(struct string_list *list, const char *name)
{
	size_t len = strlen(name);

	if (!len)
		return 0;
	if (len + 1 >= list->cap - list->len) {
		size_t cap = list->cap * 2;
		char *grown;

		if (cap < list->len + len + 2)
			cap = list->len + len + 2;
		grown = realloc(list->buffer, cap);
		if (!grown)
			return -errno;
		list->buffer = grown;
		list->cap = cap;
	}
	memcpy(list->buffer + list->len, name, len + 1);
	list->len += len + 1;
	/* The closing empty name. */
	list->buffer[list->len] = '\0';
	return 0;
}

/* Formats the socket address of an interface; EINVAL for a name with "/",
 * ENAMETOOLONG when the path does not fit (never cut short). */
static int socket_address(struct sockaddr_un *addr, const char *iface)
{
	int len;

	if (strchr(iface, '/'))
		return -EINVAL;
	memset(addr, 0, sizeof(*addr));
	addr->sun_family = AF_UNIX;
	len = snprintf(addr->sun_path, sizeof(addr->sun_path), SOCK_PATH "%s" SOCK_SUFFIX, iface);
	if (len < 0)
		return -errno;
	if ((size_t)len >= sizeof(addr->sun_path))
		return -ENAMETOOLONG;
	return 0;
}

/* Connects to the socket file of an interface: a connected descriptor, or
 * -errno. *at_connect tells whether the failure came from the connect
 * itself. A refused connection means a stale file, which is deleted. */
static int connect_interface_socket(const char *iface, bool *at_connect)
{
	struct sockaddr_un addr;
	struct stat st;
	int fd, ret;

	*at_connect = false;
	ret = socket_address(&addr, iface);
	if (ret < 0)
		return ret;
	if (stat(addr.sun_path, &st) < 0)
		return -errno;
	if (!S_ISSOCK(st.st_mode))
		return -EBADF;
	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -errno;
	*at_connect = true;
	if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
		ret = -errno;
		if (ret == -ECONNREFUSED)
			unlink(addr.sun_path);
		close(fd);
		return ret;
	}
	return fd;
}

bool userspace_has_wireguard_interface(const char *iface)
{
	bool at_connect;
	int fd = connect_interface_socket(iface, &at_connect);

	if (fd >= 0) {
		close(fd);
		return true;
	}
	/* A live socket that refuses us otherwise (say EACCES) is still the
	 * daemon's: the socket back end then reports the error. */
	return at_connect && fd != -ECONNREFUSED;
}

/* The daemon's socket as two streams through buffers that are wiped, as
 * key lines pass through them. Sends never raise SIGPIPE: a daemon that
 * hangs up midway must not end the process, and its answer stays readable
 * after a failed send. */
struct daemon_link {
	int fd;
	FILE *out, *in;
	struct key_stream_buffer out_buffer, in_buffer;
};

static ssize_t daemon_link_write(void *cookie, const char *buf, size_t size)
{
	ssize_t sent;

	do
		sent = send(*(int *)cookie, buf, size, MSG_NOSIGNAL);
	while (sent < 0 && errno == EINTR);
	return sent < 0 ? 0 : sent;
}

static ssize_t daemon_link_read(void *cookie, char *buf, size_t size)
{
	ssize_t got;

	do
		got = read(*(int *)cookie, buf, size);
	while (got < 0 && errno == EINTR);
	return got;
}

static void close_daemon_link(struct daemon_link *link)
{
	int saved = errno;

	if (link->out)
		key_stream_close(link->out, &link->out_buffer);
	if (link->in)
		key_stream_close(link->in, &link->in_buffer);
	close(link->fd);
	errno = saved;
}

/* 0, or -errno with nothing left open. */
static int open_daemon_link(struct daemon_link *link, const char *iface)
{
	const cookie_io_functions_t writer = { .write = daemon_link_write };
	const cookie_io_functions_t reader = { .read = daemon_link_read };
	bool at_connect;

	link->fd = connect_interface_socket(iface, &at_connect);
	if (link->fd < 0)
		return link->fd;
	link->out = fopencookie(&link->fd, "w", writer);
	link->in = fopencookie(&link->fd, "r", reader);
	if (!link->out || !link->in) {
		close_daemon_link(link);
		return -ENOMEM;
	}
	key_stream_use_buffer(link->out, &link->out_buffer);
	key_stream_use_buffer(link->in, &link->in_buffer);
	return 0;
}

/* 0 when every byte of the request went out, else -errno. */
static int finish_request(FILE *out)
{
	errno = 0;
	if (fflush(out) == 0 && !ferror(out))
		return 0;
	return errno ? -errno : -EIO;
}

/* -value, wrapping for the one value a daemon may send that has no negation. */
static int negated(int value)
{
	return (int)(0U - (unsigned int)value);
}

static bool has_newline(const char *text)
{
	return text && strchr(text, '\n');
}

/* A text that holds a newline would end its line early and smuggle further
 * keys into the request. */
static bool device_texts_fit_protocol(const struct tunnel_device *dev)
{
	const char *texts[] = { dev->i1, dev->i2, dev->i3, dev->i4, dev->i5 };
	const uint32_t bits[] = { DEVICE_HAS_I1, DEVICE_HAS_I2, DEVICE_HAS_I3, DEVICE_HAS_I4, DEVICE_HAS_I5 };

	for (size_t i = 0; i < 5; ++i) {
		if ((dev->flags & bits[i]) && has_newline(texts[i]))
			return false;
	}
	return true;
}

/* A peer value the protocol cannot say must refuse the change before the
 * first line is sent: a request cut short midway would leave replace_peers
 * applied and the later peers missing. */
static bool peers_fit_protocol(const struct tunnel_device *dev)
{
	const struct tunnel_peer *peer;

	for_each_tunnel_peer(dev, peer) {
		if (peer->flags & PEER_HAS_ADVANCED_SECURITY)
			return false;
	}
	return true;
}

static void write_key_line(FILE *f, const char *name, const uint8_t key[KEY_LEN])
{
	char hex[KEY_HEX_LEN];

	key_to_hex(hex, key);
	fprintf(f, "%s=%s\n", name, hex);
	memzero_explicit(hex, sizeof(hex));
}

/* One obfuscation or timing value as a request line. */
static void write_awg_line(FILE *f, const struct tunnel_device *dev, const struct awg_value *value)
{
	const char *text;

	switch (value->kind) {
	case AWG_KEY:
		write_key_line(f, value->wire, awg_value_slot(dev, value));
		return;
	case AWG_SWITCH:
		fprintf(f, "%s=%u\n", value->wire, (unsigned int)awg_value_number(dev, value));
		return;
	case AWG_TEXT:
		text = *(char **)awg_value_slot(dev, value);
		fprintf(f, "%s=%s\n", value->wire, text ? text : "");
		return;
	case AWG_COUNT:
	case AWG_HEADER:
	case AWG_RANGE:
		fprintf(f, "%s=%s\n", value->wire, awg_value_text(dev, value));
		return;
	}
}

static void write_device_lines(FILE *f, const struct tunnel_device *dev)
{
	const struct awg_value *value;

	if (dev->flags & DEVICE_HAS_PRIVATE_KEY)
		write_key_line(f, "private_key", dev->private_key);
	if (dev->flags & DEVICE_HAS_LISTEN_PORT)
		fprintf(f, "listen_port=%u\n", dev->listen_port);
	if (dev->flags & DEVICE_HAS_FWMARK)
		fprintf(f, "fwmark=%u\n", dev->fwmark);
	if (dev->flags & DEVICE_REPLACE_PEERS)
		fprintf(f, "replace_peers=true\n");
	for_each_awg_value(value) {
		if (dev->flags & value->bit)
			write_awg_line(f, dev, value);
	}
}

static void write_peer_lines(FILE *f, const struct tunnel_peer *peer)
{
	const struct tunnel_allowedip *allowedip;
	char endpoint[TUNNEL_ENDPOINT_TEXT_LEN];

	if (peer->flags & PEER_REMOVE_ME) {
		fprintf(f, "remove=true\n");
		return;
	}
	if (peer->flags & PEER_HAS_PRESHARED_KEY)
		write_key_line(f, "preshared_key", peer->preshared_key);
	if (!tunnel_endpoint_to_text(&peer->endpoint, endpoint, sizeof(endpoint)))
		fprintf(f, "endpoint=%s\n", endpoint);
	if (peer->flags & PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL)
		fprintf(f, "persistent_keepalive_interval=%s\n", u16_range_to_string(peer->persistent_keepalive));
	if (peer->flags & PEER_REPLACE_ALLOWEDIPS)
		fprintf(f, "replace_allowed_ips=true\n");
	for_each_tunnel_allowedip(peer, allowedip) {
		char ip[INET6_ADDRSTRLEN];

		if (tunnel_allowedip_address_text(allowedip, ip, sizeof(ip)))
			fprintf(f, "allowed_ip=%s/%d\n", ip, allowedip->cidr);
	}
}

/* Parses a decimal value made of digits alone, at most max. */
static bool parse_decimal(const char *text, unsigned long long max, unsigned long long *out)
{
	unsigned long long value = 0;

	if (*text < '0' || *text > '9')
		return false;
	for (; *text; ++text) {
		unsigned int digit;

		if (*text < '0' || *text > '9')
			return false;
		digit = (unsigned int)(*text - '0');
		if (value > (max - digit) / 10)
			return false;
		value = value * 10 + digit;
	}
	*out = value;
	return true;
}

/* The reply of a "set=1": the errno line, then an empty line. */
int userspace_read_set_reply(FILE *f, bool *complete)
{
	char *line = NULL;
	size_t size = 0;
	ssize_t len;
	int ret;
	long long result = -EPROTO;

	for (;;) {
		char *value;

		errno = 0;
		len = key_stream_getline(&line, &size, f);
		if (len <= 0 || line[len - 1] != '\n')
			goto broken;
		if (len == 1) {
			*complete = true;
			break;
		}
		line[--len] = '\0';
		value = strchr(line, '=');
		if (!value)
			goto broken;
		*value++ = '\0';
		if (!strcmp(line, "errno")) {
			unsigned long long magnitude;
			bool negative = *value == '-';

			if (!parse_decimal(value + negative, negative ? 2147483648ULL : 2147483647ULL, &magnitude))
				goto broken;
			result = negative ? -(long long)magnitude : (long long)magnitude;
		}
	}
	key_buffer_free(line, size);
	errno = negated((int)result);
	return (int)result;

broken:
	ret = errno ? -errno : -EPROTO;
	key_buffer_free(line, size);
	return ret;
}

int userspace_set_device(struct tunnel_device *dev)
{
	struct daemon_link link;
	struct tunnel_peer *peer;
	bool complete = false;
	int ret, sent;

	if (!device_texts_fit_protocol(dev) || !peers_fit_protocol(dev)) {
		errno = EINVAL;
		return -EINVAL;
	}
	ret = open_daemon_link(&link, dev->name);
	if (ret) {
		errno = -ret;
		return ret;
	}
	fprintf(link.out, "set=1\n");
	write_device_lines(link.out, dev);
	for_each_tunnel_peer(dev, peer) {
		write_key_line(link.out, "public_key", peer->public_key);
		write_peer_lines(link.out, peer);
	}
	fprintf(link.out, "\n");
	sent = finish_request(link.out);
	ret = userspace_read_set_reply(link.in, &complete);
	/* A cut request is no success, whatever came back; the daemon's own
	 * error is kept when it gave one. */
	if (sent && (!complete || !ret))
		ret = sent;
	close_daemon_link(&link);
	errno = negated(ret);
	return ret;
}

static int parse_endpoint(union tunnel_endpoint *endpoint, char *value)
{
	const struct addrinfo hints = { .ai_family = AF_UNSPEC, .ai_socktype = SOCK_DGRAM, .ai_protocol = IPPROTO_UDP };
	struct addrinfo *resolved;
	char *host, *port;
	int ret = 0;

	if (split_endpoint_text(value, &host, &port) != ENDPOINT_SPLIT || port_text_exceeds_range(port))
		return -EPROTO;
	if (getaddrinfo(host, port, &hints, &resolved))
		return -ENETUNREACH;
	if (addrinfo_is_ip(resolved))
		memcpy(endpoint, resolved->ai_addr, resolved->ai_addrlen);
	else
		ret = -EPROTO;
	freeaddrinfo(resolved);
	return ret;
}

static int parse_allowedip(struct tunnel_peer *peer, char *value)
{
	struct tunnel_allowedip *allowedip;
	unsigned long long cidr;
	char *mask = strchr(value, '/');

	if (!mask || mask[1] < '0' || mask[1] > '9')
		return -EPROTO;
	*mask++ = '\0';
	allowedip = calloc(1, sizeof(*allowedip));
	if (!allowedip)
		return -ENOMEM;
	tunnel_peer_append_allowedip(peer, allowedip);
	allowedip->family = strchr(value, ':') ? AF_INET6 : AF_INET;
	if (inet_pton(allowedip->family, value, &allowedip->ip6) != 1 ||
	    !parse_decimal(mask, allowedip->family == AF_INET6 ? 128 : 32, &cidr))
		return -EPROTO;
	allowedip->cidr = (uint8_t)cidr;
	return 0;
}

static int parse_key_value(uint8_t key[KEY_LEN], const char *value)
{
	return key_from_hex(key, value) ? 0 : -EPROTO;
}

static int parse_bounded(const char *value, unsigned long long max, unsigned long long *out)
{
	return parse_decimal(value, max, out) ? 0 : -EPROTO;
}

static int parse_flag(const char *value, bool *out)
{
	if (strcmp(value, "0") && strcmp(value, "1"))
		return -EPROTO;
	*out = value[0] == '1';
	return 0;
}

/* One obfuscation or timing value of a reply; a range or header that does
 * not read is ignored. */
static int parse_awg_value(struct tunnel_device *dev, const struct awg_value *value, const char *text)
{
	void *slot = awg_value_slot(dev, value);
	unsigned long long number;
	char *copy;
	int ret = 0;

	switch (value->kind) {
	case AWG_COUNT:
		ret = parse_bounded(text, UINT16_MAX, &number);
		if (!ret)
			*(uint16_t *)slot = (uint16_t)number;
		break;
	case AWG_HEADER:
		if (!u32_range_from_string(slot, text))
			return 0;
		break;
	case AWG_TEXT:
		copy = strdup(text);
		if (!copy)
			return 0;
		free(*(char **)slot);
		*(char **)slot = copy;
		break;
	case AWG_KEY:
		ret = parse_key_value(slot, text);
		if (!ret && key_is_zero(slot))
			return 0;
		break;
	case AWG_RANGE:
		if (!u16_range_from_string(slot, text))
			return 0;
		break;
	case AWG_SWITCH:
		ret = parse_flag(text, slot);
		break;
	}
	if (!ret)
		dev->flags |= value->bit;
	return ret;
}

static int parse_device_key(struct tunnel_device *dev, const char *key, const char *value)
{
	const struct awg_value *awg = awg_value_by_wire(key);
	unsigned long long number;
	int ret;

	if (awg)
		return parse_awg_value(dev, awg, value);
	if (!strcmp(key, "private_key")) {
		ret = parse_key_value(dev->private_key, value);
		if (ret)
			return ret;
		curve25519_generate_public(dev->public_key, dev->private_key);
		dev->flags |= DEVICE_HAS_PRIVATE_KEY | DEVICE_HAS_PUBLIC_KEY;
	} else if (!strcmp(key, "listen_port")) {
		ret = parse_bounded(value, UINT16_MAX, &number);
		if (ret)
			return ret;
		dev->listen_port = (uint16_t)number;
		dev->flags |= DEVICE_HAS_LISTEN_PORT;
	} else if (!strcmp(key, "fwmark")) {
		ret = parse_bounded(value, UINT32_MAX, &number);
		if (ret)
			return ret;
		dev->fwmark = (uint32_t)number;
		dev->flags |= DEVICE_HAS_FWMARK;
	}
	return 0;
}

static int parse_peer_key(struct tunnel_peer *peer, const char *key, char *value)
{
	unsigned long long number;
	int ret;

	if (!strcmp(key, "preshared_key")) {
		ret = parse_key_value(peer->preshared_key, value);
		if (ret)
			return ret;
		if (!key_is_zero(peer->preshared_key))
			peer->flags |= PEER_HAS_PRESHARED_KEY;
	} else if (!strcmp(key, "endpoint")) {
		return parse_endpoint(&peer->endpoint, value);
	} else if (!strcmp(key, "persistent_keepalive_interval")) {
		if (u16_range_from_string(&peer->persistent_keepalive, value))
			peer->flags |= PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL;
	} else if (!strcmp(key, "allowed_ip")) {
		return parse_allowedip(peer, value);
	} else if (!strcmp(key, "last_handshake_time_sec")) {
		ret = parse_bounded(value, INT64_MAX, &number);
		if (ret)
			return ret;
		peer->last_handshake_time.tv_sec = (int64_t)number;
	} else if (!strcmp(key, "last_handshake_time_nsec")) {
		ret = parse_bounded(value, INT64_MAX, &number);
		if (ret)
			return ret;
		peer->last_handshake_time.tv_nsec = (int64_t)number;
	} else if (!strcmp(key, "rx_bytes")) {
		ret = parse_bounded(value, UINT64_MAX, &number);
		if (ret)
			return ret;
		peer->rx_bytes = number;
	} else if (!strcmp(key, "tx_bytes")) {
		ret = parse_bounded(value, UINT64_MAX, &number);
		if (ret)
			return ret;
		peer->tx_bytes = number;
	}
	return 0;
}

static int add_peer(struct tunnel_device *dev, const char *value)
{
	struct tunnel_peer *peer = calloc(1, sizeof(*peer));

	if (!peer)
		return -ENOMEM;
	tunnel_device_append_peer(dev, peer);
	if (!key_from_hex(peer->public_key, value))
		return -EPROTO;
	peer->flags |= PEER_HAS_PUBLIC_KEY;
	return 0;
}

/* One reply line without its newline; updates *result for "errno". */
static int parse_get_line(struct tunnel_device *dev, char *line, int *result)
{
	unsigned long long number;
	char *value = strchr(line, '=');

	if (!value)
		return -EPROTO;
	*value++ = '\0';
	if (!strcmp(line, "errno")) {
		if (!parse_decimal(value, INT32_MAX, &number))
			return -EPROTO;
		*result = -(int)number;
		return 0;
	}
	if (!strcmp(line, "public_key"))
		return add_peer(dev, value);
	if (!dev->first_peer)
		return parse_device_key(dev, line, value);
	return parse_peer_key(dev->last_peer, line, value);
}

int userspace_read_get_reply(FILE *f, struct tunnel_device *dev)
{
	char *line = NULL;
	size_t size = 0;
	ssize_t len;
	int ret, result = -EPROTO;

	for (;;) {
		len = key_stream_getline(&line, &size, f);
		if (len <= 0) {
			ret = -EPROTO;
			break;
		}
		if (len == 1) {
			ret = line[0] == '\n' ? result : -EPROTO;
			break;
		}
		if (line[len - 1] != '\n') {
			ret = -EPROTO;
			break;
		}
		line[len - 1] = '\0';
		ret = parse_get_line(dev, line, &result);
		if (ret)
			break;
	}
	key_buffer_free(line, size);
	return ret;
}

int userspace_get_device(struct tunnel_device **out, const char *iface)
{
	struct daemon_link link;
	struct tunnel_device *dev;
	int ret;

	*out = NULL;
	dev = calloc(1, sizeof(*dev));
	if (!dev)
		return -errno;
	ret = open_daemon_link(&link, iface);
	if (ret) {
		free_tunnel_device(dev);
		errno = -ret;
		return ret;
	}
	fprintf(link.out, "get=1\n\n");
	finish_request(link.out);
	snprintf(dev->name, sizeof(dev->name), "%s", iface);
	ret = userspace_read_get_reply(link.in, dev);
	close_daemon_link(&link);
	if (ret) {
		free_tunnel_device(dev);
		errno = -ret;
		return ret;
	}
	*out = dev;
	errno = 0;
	return 0;
}

int ipc_get_device(struct tunnel_device **dev, const char *iface)
{
	int ret;

	*dev = NULL;
	/* Cutting a longer name short would address another interface. */
	if (strlen(iface) >= IFNAME_SIZE)
		ret = -ENAMETOOLONG;
	else if (userspace_has_wireguard_interface(iface))
		ret = userspace_get_device(dev, iface);
	else
		ret = kernel_get_device(dev, iface);
	errno = -ret;
	return ret;
}

int ipc_set_device(struct tunnel_device *dev)
{
	int ret;

	if (userspace_has_wireguard_interface(dev->name))
		ret = userspace_set_device(dev);
	else
		ret = kernel_set_device(dev);
	errno = negated(ret);
	return ret;
}

static int add_socket_interfaces(struct string_list *list)
{
	struct dirent *entry;
	DIR *dir = opendir(SOCK_PATH);
	int ret = 0;

	if (!dir)
		return errno == ENOENT ? 0 : -errno;
	while ((entry = readdir(dir))) {
		size_t len = strlen(entry->d_name);

		if (len <= strlen(SOCK_SUFFIX) || strcmp(entry->d_name + len - strlen(SOCK_SUFFIX), SOCK_SUFFIX))
			continue;
		entry->d_name[len - strlen(SOCK_SUFFIX)] = '\0';
		if (!userspace_has_wireguard_interface(entry->d_name))
			continue;
		ret = string_list_add(list, entry->d_name);
		if (ret < 0)
			break;
	}
	closedir(dir);
	return ret;
}

char *ipc_list_devices(void)
{
	struct string_list list = { 0 };
	int ret;

	ret = kernel_get_wireguard_interfaces(&list);
	if (ret >= 0)
		ret = add_socket_interfaces(&list);
	if (ret >= 0 && !list.buffer) {
		list.buffer = calloc(1, 1);
		if (!list.buffer)
			ret = -errno;
	}
	if (ret < 0) {
		free(list.buffer);
		errno = -ret;
		return NULL;
	}
	errno = 0;
	return list.buffer;
}
