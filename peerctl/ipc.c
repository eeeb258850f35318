/*
 * Reads, changes and lists tunnel interfaces, either through a daemon's Unix socket or through the
 * kernel_* functions when no daemon holds the interface. The ipc_* functions make that choice by
 * probing the socket. The userspace_* functions then open a link, write a request of name=value
 * lines closed by an empty line, and parse the reply line by line. Order carries meaning in that
 * text: a public_key line starts a peer, and the peer lines after it belong to that peer. Errors
 * travel as negative errno values, and the ipc_* functions leave the positive code in errno.
 */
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
#include "nameindex.h"
#include "textout.h"

/* Names lie back to back, each with its NUL, and one more NUL closes the list: "wg0" and "wg1"
   give len 8 and nine bytes in use. The closing NUL is not counted in len, so the next name
   overwrites it. An empty name is skipped because it would read as the end of the list. */
int string_list_add(struct string_list *list, const char *name)
{
	size_t len = strlen(name);

	if (!len)
		return 0;
	/* The name needs len + 2 bytes, its own NUL and the closing one. A 3-letter name in an empty
	   list makes cap 5; doubling takes over as the list grows. len stays below cap after the first
	   add, so the subtraction cannot wrap. */
	if (len + 1 >= list->cap - list->len) {
		size_t cap = list->cap * 2;
		char *grown;

		if (cap < list->len + len + 2)
			cap = list->len + len + 2;
		grown = realloc(list->buffer, cap);
		/* On failure the old buffer is untouched and still in the list, so the caller can free it. */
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
	/* snprintf returns the length it needed without the NUL, so a length equal to the size has
	   already lost a character. */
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
	/* Looking at the file first lets a missing socket fail with *at_connect still false, which
	   callers take as "no daemon here". */
	if (stat(addr.sun_path, &st) < 0)
		return -errno;
	if (!S_ISSOCK(st.st_mode))
		return -EBADF;
	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -errno;
	*at_connect = true;
	if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
		/* Copied before unlink and close, either of which may change errno. */
		ret = -errno;
		if (ret == -ECONNREFUSED)
			unlink(addr.sun_path);
		close(fd);
		return ret;
	}
	return fd;
}

/* Probes with a real connect and closes it at once, so a request that follows connects again. As a
   side effect the probe deletes a stale socket file. */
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

/* The daemon's socket: requests go through a stream whose buffer is wiped,
 * replies are read in blocks, as key lines pass through both. Sends never
 * raise SIGPIPE: a daemon that hangs up midway must not end the process,
 * and its answer stays readable after a failed send. */
struct daemon_link {
	/* The reader's source points at this field and the stream's cookie at the whole struct, so an
	   open link must not be copied or moved. */
	int fd;
	int send_error; /* of the last send that failed */
	FILE *out;
	struct key_stream_buffer out_buffer;
	struct key_line_reader in;
};

static ssize_t daemon_link_write(void *cookie, const char *buf, size_t size)
{
	struct daemon_link *link = cookie;
	ssize_t sent;

	do
		sent = send(link->fd, buf, size, MSG_NOSIGNAL);
	while (sent < 0 && errno == EINTR);
	if (sent < 0)
		link->send_error = errno;
	/* A stdio cookie writer must report failure as 0, never as a negative number; the reason is
	   kept in send_error for finish_request. */
	return sent < 0 ? 0 : sent;
}

/* What the daemon has sent so far: it keeps the connection open. */
static ssize_t daemon_link_read(void *cookie, char *buf, size_t size)
{
	ssize_t got;

	/* A short read is a normal result here. Waiting for a full block, as read_file does with
	   fread, would hang once the daemon has answered and waits for more. */
	do
		got = read(*(int *)cookie, buf, size);
	while (got < 0 && errno == EINTR);
	return got;
}

static void close_daemon_link(struct daemon_link *link)
{
	int saved = errno;

	/* The stream goes first because closing it flushes what is left through link->fd, which must
	   still be open. It is NULL when open_daemon_link failed to create it. */
	if (link->out)
		key_stream_close(link->out, &link->out_buffer);
	key_line_reader_free(&link->in);
	close(link->fd);
	errno = saved;
}

/* 0, or -errno with nothing left open. */
static int open_daemon_link(struct daemon_link *link, const char *iface)
{
	const cookie_io_functions_t writer = { .write = daemon_link_write };
	bool at_connect;

	link->fd = connect_interface_socket(iface, &at_connect);
	if (link->fd < 0)
		return link->fd;
	/* Set up before the stream, so that close_daemon_link finds a valid, empty reader when
	   fopencookie fails. */
	key_line_reader_init(&link->in, daemon_link_read, &link->fd);
	link->send_error = 0;
	link->out = fopencookie(link, "w", writer);
	if (!link->out) {
		close_daemon_link(link);
		return -ENOMEM;
	}
	key_stream_use_buffer(link->out, &link->out_buffer);
	return 0;
}

/* 0 when every byte of the request went out, else -errno. */
static int finish_request(struct daemon_link *link)
{
	/* Cleared so that a failure which sets no errno becomes EIO and not some older error. ferror
	   also catches a flush that failed earlier, while a request larger than the buffer was still
	   being written. */
	errno = 0;
	if (fflush(link->out) == 0 && !ferror(link->out))
		return 0;
	if (link->send_error)
		return -link->send_error;
	return errno ? -errno : -EIO;
}

/* -value, wrapping for the one value a daemon may send that has no negation. */
static int negated(int value)
{
	/* -22 gives 22. INT_MIN gives INT_MIN again, where a plain -value would overflow. */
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
	/* The two arrays pair up by index, and the loop bound must match their length. A text whose
	   flag is clear is not checked, as write_device_lines does not send it. */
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
		/* write_peer_lines has no line for this flag, so going on would drop the setting without a
		   word. */
		if (peer->flags & PEER_HAS_ADVANCED_SECURITY)
			return false;
	}
	return true;
}

static void write_text_line(struct text_out *out, const char *name, const char *value)
{
	text_out_put(out, name);
	text_out_char(out, '=');
	text_out_put(out, value);
	text_out_char(out, '\n');
}

static void write_number_line(struct text_out *out, const char *name, uint64_t value)
{
	text_out_put(out, name);
	text_out_char(out, '=');
	text_out_unsigned(out, value);
	text_out_char(out, '\n');
}

/* Public keys are wiped too: one rule for every key line is simpler. */
static void write_key_line(struct text_out *out, const char *name, const uint8_t key[KEY_LEN])
{
	text_out_put(out, name);
	text_out_char(out, '=');
	text_out_hex_key(out, key, true);
	text_out_char(out, '\n');
}

/* One obfuscation or timing value as a request line. */
static void write_awg_line(struct text_out *out, const struct tunnel_device *dev, const struct awg_value *value)
{
	const char *text;

	switch (value->kind) {
	case AWG_KEY:
		write_key_line(out, value->wire, awg_value_slot(dev, value));
		return;
	case AWG_SWITCH:
		write_number_line(out, value->wire, awg_value_number(dev, value));
		return;
	case AWG_TEXT:
		/* The slot holds a pointer to the text, hence the extra dereference; a null pointer goes
		   out as an empty value. */
		text = *(char **)awg_value_slot(dev, value);
		write_text_line(out, value->wire, text ? text : "");
		return;
	case AWG_COUNT:
	case AWG_HEADER:
	case AWG_RANGE:
		write_text_line(out, value->wire, awg_value_text(dev, value));
		return;
	}
}

/* Each value goes out only when its flag is set, so zero can be sent on purpose: the flag with
   port 0 gives "listen_port=0", no flag gives no line. These lines must come before the first
   public_key line, after which a line concerns a peer. */
static void write_device_lines(struct text_out *out, const struct tunnel_device *dev)
{
	const struct awg_value *value;

	if (dev->flags & DEVICE_HAS_PRIVATE_KEY)
		write_key_line(out, "private_key", dev->private_key);
	if (dev->flags & DEVICE_HAS_LISTEN_PORT)
		write_number_line(out, "listen_port", dev->listen_port);
	if (dev->flags & DEVICE_HAS_FWMARK)
		write_number_line(out, "fwmark", dev->fwmark);
	if (dev->flags & DEVICE_REPLACE_PEERS)
		text_out_put(out, "replace_peers=true\n");
	for_each_awg_value(value) {
		if (dev->flags & value->bit)
			write_awg_line(out, dev, value);
	}
}

static void write_peer_lines(struct text_out *out, const struct tunnel_peer *peer)
{
	const struct tunnel_allowedip *allowedip;
	char endpoint[TUNNEL_ENDPOINT_TEXT_LEN];

	write_key_line(out, "public_key", peer->public_key);
	/* A removal needs only the key, so the peer's other values are not sent. */
	if (peer->flags & PEER_REMOVE_ME) {
		text_out_put(out, "remove=true\n");
		return;
	}
	if (peer->flags & PEER_HAS_PRESHARED_KEY)
		write_key_line(out, "preshared_key", peer->preshared_key);
	/* The endpoint has no flag of its own: the line is sent when the conversion to text returns 0. */
	if (!tunnel_endpoint_to_text(&peer->endpoint, endpoint, sizeof(endpoint)))
		write_text_line(out, "endpoint", endpoint);
	if (peer->flags & PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL)
		write_text_line(out, "persistent_keepalive_interval", u16_range_to_string(peer->persistent_keepalive));
	/* Stands before the addresses, so that the ones added below are not cleared again. */
	if (peer->flags & PEER_REPLACE_ALLOWEDIPS)
		text_out_put(out, "replace_allowed_ips=true\n");
	for_each_tunnel_allowedip(peer, allowedip) {
		if (allowedip->family != AF_INET && allowedip->family != AF_INET6)
			continue;
		text_out_put(out, "allowed_ip=");
		text_out_address(out, allowedip);
		text_out_char(out, '/');
		text_out_unsigned(out, allowedip->cidr);
		text_out_char(out, '\n');
	}
}

/* The whole "set=1" request; the text goes out through the link's stream. */
static void write_set_request(FILE *stream, const struct tunnel_device *dev)
{
	struct text_out out;
	const struct tunnel_peer *peer;

	text_out_init(&out, stream);
	text_out_put(&out, "set=1\n");
	write_device_lines(&out, dev);
	/* Testing i before the decrement makes a count of 0 run no pass; a count of 2 visits 1, then
	   0. Removals precede the peers, so a key found in both is removed first and then added anew. */
	for (size_t i = dev->removal_count; i-- > 0;) {
		write_key_line(&out, "public_key", dev->removals[i]);
		text_out_put(&out, "remove=true\n");
	}
	for_each_tunnel_peer(dev, peer)
		write_peer_lines(&out, peer);
	text_out_char(&out, '\n');
	/* This only hands the text to the stream; finish_request flushes the stream and checks for
	   errors. */
	text_out_flush(&out);
}

/* Parses a decimal value made of digits alone, at most max. */
static bool parse_decimal(const char *text, unsigned long long max, unsigned long long *out)
{
	/* value * 10 + digit > max, without a division per digit. */
	const unsigned long long limit = max / 10, last = max % 10;
	unsigned long long value = 0;

	/* Refuses an empty text, which the loop below would accept as 0. */
	if (*text < '0' || *text > '9')
		return false;
	for (; *text; ++text) {
		unsigned int digit;

		if (*text < '0' || *text > '9')
			return false;
		digit = (unsigned int)(*text - '0');
		/* With max 65535, limit is 6553 and last is 5: after 6553 a digit 5 passes and a 6 fails.
		   Testing before the multiplication keeps value from overflowing even when max is the
		   largest 64-bit number. */
		if (value > limit || (value == limit && digit > last))
			return false;
		value = value * 10 + digit;
	}
	*out = value;
	return true;
}

/* The reply of a "set=1": the errno line, then an empty line. */
static int read_set_reply(struct key_line_reader *reader, bool *complete)
{
	char *line;
	ssize_t len;
	bool whole;
	/* Stands when the reply closes without an errno line. */
	long long result = -EPROTO;

	for (;;) {
		char *value;

		/* The reader returns -1 both at the end and on failure, and only errno tells them apart. A
		   plain end, or a last line without its newline, is a cut reply and becomes EPROTO. */
		errno = 0;
		len = key_line_reader_next(reader, &line, &whole);
		if (len < 0 || !whole)
			return errno ? -errno : -EPROTO;
		if (!len) {
			*complete = true;
			break;
		}
		value = strchr(line, '=');
		if (!value)
			return errno ? -errno : -EPROTO;
		*value++ = '\0';
		if (!strcmp(line, "errno")) {
			unsigned long long magnitude;
			bool negative = *value == '-';

			/* Adding negative skips the minus sign. The two limits are the magnitudes of INT_MIN
			   and INT_MAX, so the result fits an int: "-2147483648" passes, "2147483648" does not. */
			if (!parse_decimal(value + negative, negative ? 2147483648ULL : 2147483647ULL, &magnitude))
				return errno ? -errno : -EPROTO;
			result = negative ? -(long long)magnitude : (long long)magnitude;
		}
	}
	errno = negated((int)result);
	return (int)result;
}

int userspace_read_set_reply(FILE *f, bool *complete)
{
	struct key_line_reader reader;
	int ret;

	/* This reader fills whole blocks and waits for the stream to end, so f must be a stream that
	   ends. */
	key_line_reader_init_file(&reader, f);
	ret = read_set_reply(&reader, complete);
	key_line_reader_free(&reader);
	/* Set again from the result, as freeing the reader may have changed errno. */
	errno = negated(ret);
	return ret;
}

int userspace_set_device(struct tunnel_device *dev)
{
	struct daemon_link link;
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
	write_set_request(link.out, dev);
	/* The reply is read even when this fails, because the daemon may have sent its reason before
	   it hung up. */
	sent = finish_request(&link);
	ret = read_set_reply(&link.in, &complete);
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

	if (split_endpoint_text(value, &host, &port) != ENDPOINT_SPLIT)
		return -EPROTO;
	/* The resolver is asked only about text that the numeric reader refuses. */
	if (endpoint_from_numeric_text(endpoint, host, port))
		return 0;
	/* A port out of range makes the reply malformed (EPROTO), which is kept apart from a failed
	   lookup (ENETUNREACH). */
	if (port_text_exceeds_range(port))
		return -EPROTO;
	if (getaddrinfo(host, port, &hints, &resolved))
		return -ENETUNREACH;
	/* The length copied comes from the resolver, so the kind of address is checked first. Only the
	   first result is used. */
	if (addrinfo_is_ip(resolved))
		memcpy(endpoint, resolved->ai_addr, resolved->ai_addrlen);
	else
		ret = -EPROTO;
	freeaddrinfo(resolved);
	return ret;
}

static int read_allowedip(struct tunnel_allowedip *allowedip, char *value)
{
	unsigned long long cidr;
	char *mask = strchr(value, '/');

	if (!mask || mask[1] < '0' || mask[1] > '9')
		return -EPROTO;
	*mask++ = '\0';
	if (!allowedip_address_from_text(allowedip, value) ||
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

	/* There are three ways out. A break with ret 0 sets the value's flag at the end, a return of 0
	   leaves the flag as it was and lets the reply go on, and a nonzero ret ends the whole reply. */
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
		/* Copied before the old text is freed, so a repeated key replaces its earlier value
		   without a leak, and a failed copy keeps it. */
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

/* The keys of a "get=1" reply; the obfuscation and timing values follow
 * as REPLY_AWG plus their place in awg_values. */
enum reply_key {
	REPLY_ERRNO,
	REPLY_PUBLIC_KEY,
	REPLY_PRIVATE_KEY,
	REPLY_LISTEN_PORT,
	REPLY_FWMARK,
	REPLY_PRESHARED_KEY,
	REPLY_ENDPOINT,
	REPLY_PERSISTENT_KEEPALIVE,
	REPLY_ALLOWED_IP,
	REPLY_HANDSHAKE_SEC,
	REPLY_HANDSHAKE_NSEC,
	REPLY_RX_BYTES,
	REPLY_TX_BYTES,
	/* Must stay last. reply_key_of walks its names up to here, so each constant above needs an
	   entry there, and parse_device_key subtracts this value to get back to the place in
	   awg_values. */
	REPLY_AWG
};

static int reply_key_of(const char *name, size_t length)
{
	static const char *const names[] = {
		[REPLY_ERRNO] = "errno",
		[REPLY_PUBLIC_KEY] = "public_key",
		[REPLY_PRIVATE_KEY] = "private_key",
		[REPLY_LISTEN_PORT] = "listen_port",
		[REPLY_FWMARK] = "fwmark",
		[REPLY_PRESHARED_KEY] = "preshared_key",
		[REPLY_ENDPOINT] = "endpoint",
		[REPLY_PERSISTENT_KEEPALIVE] = "persistent_keepalive_interval",
		[REPLY_ALLOWED_IP] = "allowed_ip",
		[REPLY_HANDSHAKE_SEC] = "last_handshake_time_sec",
		[REPLY_HANDSHAKE_NSEC] = "last_handshake_time_nsec",
		[REPLY_RX_BYTES] = "rx_bytes",
		[REPLY_TX_BYTES] = "tx_bytes",
	};
	/* Filled on the first call and kept for the life of the process. No lock guards it, so threads
	   that call this at the same time need one outside. */
	static struct name_index index;
	static bool built;

	if (!built) {
		for (int i = 0; i < REPLY_AWG; ++i)
			name_index_add(&index, names[i], i);
		for (size_t i = 0; i < awg_value_count; ++i)
			name_index_add(&index, awg_values[i].wire, REPLY_AWG + (int)i);
		built = true;
	}
	return name_index_find(&index, name, length);
}

static int parse_device_key(struct tunnel_device *dev, int key, const char *value)
{
	unsigned long long number;
	int ret;

	if (key >= REPLY_AWG)
		return parse_awg_value(dev, &awg_values[key - REPLY_AWG], value);
	/* There is no default: a peer's key that turns up before the first public_key line, such as
	   rx_bytes, is skipped without an error. */
	switch (key) {
	case REPLY_PRIVATE_KEY:
		ret = parse_key_value(dev->private_key, value);
		if (ret)
			return ret;
		/* A public_key line in a reply names a peer, so the device's own public key is computed
		   here instead. */
		curve25519_generate_public(dev->public_key, dev->private_key);
		dev->flags |= DEVICE_HAS_PRIVATE_KEY | DEVICE_HAS_PUBLIC_KEY;
		break;
	case REPLY_LISTEN_PORT:
		ret = parse_bounded(value, UINT16_MAX, &number);
		if (ret)
			return ret;
		dev->listen_port = (uint16_t)number;
		dev->flags |= DEVICE_HAS_LISTEN_PORT;
		break;
	case REPLY_FWMARK:
		ret = parse_bounded(value, UINT32_MAX, &number);
		if (ret)
			return ret;
		dev->fwmark = (uint32_t)number;
		dev->flags |= DEVICE_HAS_FWMARK;
		break;
	}
	return 0;
}

/* A "get=1" reply being read: into the device, or, when only the peers'
 * public keys are wanted, each peer into one scratch record. */
struct get_reply {
	struct tunnel_device *dev;
	/* Not null selects the mode that collects only public keys; peers then go to scratch and are
	   not added to dev. */
	struct public_key_list *keys;
	struct tunnel_peer scratch;
	/* Set by the first public_key line and never cleared, so device values are accepted only
	   before it. */
	bool in_peer;
	int result;
};

static struct tunnel_peer *current_peer(struct get_reply *reply)
{
	/* Meaningful only after add_peer has run, which in_peer guarantees for parse_peer_key. */
	return reply->keys ? &reply->scratch : reply->dev->last_peer;
}

static int parse_allowedip(struct get_reply *reply, char *value)
{
	/* When only keys are wanted the address is still parsed, into a throwaway record, so a
	   malformed one fails the reply in both modes. */
	struct tunnel_allowedip scratch, *allowedip = &scratch;

	if (!reply->keys) {
		allowedip = tunnel_device_new_allowedip(reply->dev);
		if (!allowedip)
			return -ENOMEM;
		/* Attached before it is parsed, so a parse error leaves nothing to clean up here. */
		tunnel_peer_append_allowedip(reply->dev->last_peer, allowedip);
	}
	return read_allowedip(allowedip, value);
}

static int parse_peer_key(struct get_reply *reply, int key, char *value)
{
	struct tunnel_peer *peer = current_peer(reply);
	unsigned long long number;
	int ret;

	/* Keys without a case, such as a listen_port after the first peer, are skipped without an
	   error. */
	switch (key) {
	case REPLY_PRESHARED_KEY:
		ret = parse_key_value(peer->preshared_key, value);
		if (ret)
			return ret;
		if (!key_is_zero(peer->preshared_key))
			peer->flags |= PEER_HAS_PRESHARED_KEY;
		break;
	case REPLY_ENDPOINT:
		return parse_endpoint(&peer->endpoint, value);
	case REPLY_PERSISTENT_KEEPALIVE:
		/* An interval that does not read just leaves the flag alone, while a malformed key, time
		   or counter ends the reply. */
		if (u16_range_from_string(&peer->persistent_keepalive, value))
			peer->flags |= PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL;
		break;
	case REPLY_ALLOWED_IP:
		return parse_allowedip(reply, value);
	case REPLY_HANDSHAKE_SEC:
	case REPLY_HANDSHAKE_NSEC:
		/* The limit keeps the number within the signed 64-bit type it is cast to below. */
		ret = parse_bounded(value, INT64_MAX, &number);
		if (ret)
			return ret;
		if (key == REPLY_HANDSHAKE_SEC)
			peer->last_handshake_time.tv_sec = (int64_t)number;
		else
			peer->last_handshake_time.tv_nsec = (int64_t)number;
		break;
	case REPLY_RX_BYTES:
	case REPLY_TX_BYTES:
		ret = parse_bounded(value, UINT64_MAX, &number);
		if (ret)
			return ret;
		*(key == REPLY_RX_BYTES ? &peer->rx_bytes : &peer->tx_bytes) = number;
		break;
	}
	return 0;
}

static int add_peer(struct get_reply *reply, const char *value)
{
	struct tunnel_peer *peer = &reply->scratch;

	reply->in_peer = true;
	if (reply->keys) {
		/* The one record serves each peer in turn, so the previous peer's values, its preshared
		   key among them, are cleared first. */
		memzero_explicit(peer, sizeof(*peer));
		if (!key_from_hex(peer->public_key, value))
			return -EPROTO;
		return public_key_list_add(reply->keys, peer->public_key);
	}
	peer = tunnel_device_new_peer(reply->dev);
	if (!peer)
		return -ENOMEM;
	/* Appended before the key is parsed, so a malformed key leaves the peer with the device and
	   not lost. */
	tunnel_device_append_peer(reply->dev, peer);
	if (!key_from_hex(peer->public_key, value))
		return -EPROTO;
	peer->flags |= PEER_HAS_PUBLIC_KEY;
	return 0;
}

/* One reply line without its newline; updates the result for "errno". */
static int parse_get_line(struct get_reply *reply, char *line, size_t length)
{
	unsigned long long number;
	/* The search is bounded by length because a line may hold a NUL byte, at which strchr would
	   stop. */
	char *value = memchr(line, '=', length);
	int key;

	if (!value)
		return -EPROTO;
	key = reply_key_of(line, (size_t)(value - line));
	/* No known name holds a NUL: the line ends before its "=". */
	if (key < 0 && memchr(line, '\0', (size_t)(value - line)))
		return -EPROTO;
	*value++ = '\0';
	if (key == REPLY_ERRNO) {
		/* The number is read without a sign and negated, so "errno=2" gives -2 and "errno=0" gives
		   success. The result is only kept here; read_get_reply returns it at the closing empty
		   line. */
		if (!parse_decimal(value, INT32_MAX, &number))
			return -EPROTO;
		reply->result = -(int)number;
		return 0;
	}
	if (key == REPLY_PUBLIC_KEY)
		return add_peer(reply, value);
	/* Unknown names are skipped, so a daemon may report more than this code understands. */
	if (key < 0)
		return 0;
	if (!reply->in_peer)
		return parse_device_key(reply->dev, key, value);
	return parse_peer_key(reply, key, value);
}

static int read_get_reply(struct key_line_reader *reader, struct get_reply *reply)
{
	char *line;
	ssize_t len;
	bool whole;
	int ret;

	/* A reply that reaches its empty line without an errno line is thus a protocol error, even if
	   its other lines were good. */
	reply->result = -EPROTO;
	for (;;) {
		len = key_line_reader_next(reader, &line, &whole);
		/* The end of the stream before the empty line means the reply was cut, so what was read
		   does not count as success. */
		if (len < 0 || !whole)
			return -EPROTO;
		if (!len)
			return reply->result;
		ret = parse_get_line(reply, line, (size_t)len);
		if (ret)
			return ret;
	}
}

int userspace_read_get_reply(FILE *f, struct tunnel_device *dev)
{
	struct key_line_reader reader;
	struct get_reply reply = { .dev = dev };
	int ret;

	key_line_reader_init_file(&reader, f);
	/* keys is null here, so peers go into dev. On failure dev keeps whatever was read until then,
	   and releasing it is up to the caller. */
	ret = read_get_reply(&reader, &reply);
	key_line_reader_free(&reader);
	return ret;
}

/* Sends "get=1" and reads the reply; 0 or -errno. */
static int get_from_daemon(const char *iface, struct get_reply *reply)
{
	struct daemon_link link;
	int ret = open_daemon_link(&link, iface);

	if (ret)
		return ret;
	fprintf(link.out, "get=1\n\n");
	/* The result is not used: the reply alone decides the outcome, and a missing or cut one gives
	   EPROTO. */
	finish_request(&link);
	ret = read_get_reply(&link.in, reply);
	close_daemon_link(&link);
	/* It may still hold the last peer's preshared key. */
	memzero_explicit(&reply->scratch, sizeof(reply->scratch));
	return ret;
}

int userspace_get_device(struct tunnel_device **out, const char *iface)
{
	struct get_reply reply = { 0 };
	int ret;

	*out = NULL;
	reply.dev = calloc(1, sizeof(*reply.dev));
	if (!reply.dev)
		return -errno;
	/* This would cut a long name without an error; ipc_get_device refuses such names before it
	   calls here. */
	snprintf(reply.dev->name, sizeof(reply.dev->name), "%s", iface);
	ret = get_from_daemon(iface, &reply);
	if (ret) {
		free_tunnel_device(reply.dev);
		errno = -ret;
		return ret;
	}
	*out = reply.dev;
	errno = 0;
	return 0;
}

int userspace_get_public_keys(struct public_key_list *keys, const char *iface)
{
	/* The reply's device lines are still parsed and need a place to go. The struct is on the
	   stack, so its contents are released but the struct itself is not freed. */
	struct tunnel_device dev = { 0 };
	struct get_reply reply = { .dev = &dev, .keys = keys };
	int ret = get_from_daemon(iface, &reply);

	tunnel_device_release(&dev);
	errno = -ret;
	return ret;
}

/* Cutting a longer name short would address another interface. */
static bool interface_name_fits(const char *iface)
{
	/* Strictly less, as the NUL needs a place too. */
	return strlen(iface) < IFNAME_SIZE;
}

int ipc_get_device(struct tunnel_device **dev, const char *iface)
{
	int ret;

	*dev = NULL;
	/* The choice is made once: an error from the daemon is returned and not retried against the
	   kernel. */
	if (!interface_name_fits(iface))
		ret = -ENAMETOOLONG;
	else if (userspace_has_wireguard_interface(iface))
		ret = userspace_get_device(dev, iface);
	else
		ret = kernel_get_device(dev, iface);
	errno = -ret;
	return ret;
}

int public_key_list_add(struct public_key_list *keys, const uint8_t key[KEY_LEN])
{
	if (keys->count == keys->cap) {
		/* Capacity runs 256, 512, 1024 and so on. If growing fails, the old array and its count
		   stay valid. */
		size_t cap = keys->cap ? keys->cap * 2 : 256;
		uint8_t(*grown)[KEY_LEN] = realloc(keys->keys, cap * sizeof(*grown));

		if (!grown)
			return -ENOMEM;
		keys->keys = grown;
		keys->cap = cap;
	}
	memcpy(keys->keys[keys->count++], key, KEY_LEN);
	return 0;
}

void public_key_list_free(struct public_key_list *keys)
{
	free(keys->keys);
	memset(keys, 0, sizeof(*keys));
}

int ipc_get_public_keys(struct public_key_list *keys, const char *iface)
{
	int ret;

	/* Only the count is reset; the array and its capacity stay, so one list can serve several
	   calls. After a failure it may hold some of the keys. */
	keys->count = 0;
	if (!interface_name_fits(iface))
		ret = -ENAMETOOLONG;
	else if (userspace_has_wireguard_interface(iface))
		ret = userspace_get_public_keys(keys, iface);
	else
		ret = kernel_get_public_keys(keys, iface);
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
	/* negated rather than a minus sign, because a daemon may send INT_MIN as its result. */
	errno = negated(ret);
	return ret;
}

static int add_socket_interfaces(struct string_list *list)
{
	struct dirent *entry;
	DIR *dir = opendir(SOCK_PATH);
	int ret = 0;

	/* A missing directory means there are no sockets to list, which is not an error. */
	if (!dir)
		return errno == ENOENT ? 0 : -errno;
	while ((entry = readdir(dir))) {
		size_t len = strlen(entry->d_name);

		/* The <= also drops a file named exactly like the suffix, which would leave an empty
		   interface name. */
		if (len <= strlen(SOCK_SUFFIX) || strcmp(entry->d_name + len - strlen(SOCK_SUFFIX), SOCK_SUFFIX))
			continue;
		entry->d_name[len - strlen(SOCK_SUFFIX)] = '\0';
		/* Only names with a live socket are listed; the probe deletes stale files as the scan goes
		   along. */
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
	/* With no interface found nothing was allocated. A single NUL byte is the empty list, which
	   lets callers tell it from the NULL of a failure. The caller frees the result. */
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
