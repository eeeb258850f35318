/* Reads configuration files and "set" arguments into a change record. */
#include "config.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>

#include "curve25519.h"
#include "encoding.h"
#include "nameindex.h"

/* 32 bytes in base64: 43 characters and one "=". */
#define KEY_TEXT_LENGTH 44
#define DEFAULT_RESOLUTION_RETRIES 15
/* Below every count that read_resolution_retries can parse, so it cannot be mistaken for one. */
#define UNLIMITED_RETRIES (-1)
#define FIRST_RETRY_DELAY_US 1000000ULL
#define MAX_RETRY_DELAY_US 20000000ULL

static const char *const awg_special_handshake_keys[] = { "I1", "I2", "I3", "I4", "I5", NULL };

/* Selects the parser in parse_setting_value, and with it the type the field at the setting's
   offset must have. */
enum value_kind {
	VALUE_UINT16,
	VALUE_BOOL,
	VALUE_U32_RANGE,
	VALUE_U16_RANGE,
	VALUE_TEXT,
	VALUE_SECRET_KEY,
	VALUE_PUBLIC_KEY,
	VALUE_LISTEN_PORT,
	VALUE_FWMARK,
	VALUE_ENDPOINT,
	VALUE_ALLOWED_IPS,
};

enum value_scope { SCOPE_DEVICE, SCOPE_PEER };

/* Whether a value came from a configuration file line or a "set" argument. */
enum value_origin { FROM_FILE, FROM_COMMAND };

/* One row ties a key to a parser and a field. apply_setting writes through the offset without a
   type check, so scope, kind and offset have to agree. */
struct setting {
	const char *file_key;	/* key of a file line, without its "=" */
	const char *keyword;	/* "set" keyword; NULL when "set" has none */
	enum value_scope scope;
	enum value_kind kind;
	size_t offset;		/* of the value in the device or peer */
	uint32_t bit;		/* presence bit to set; 0 for none */
	const char *command_name; /* name in "set" messages when not the keyword */
};

/* Scope and struct are fixed together in each of the two macros, so a row cannot pair a peer
   offset with the device. */
#define DEVICE_VALUE(key, word, kind, field, bit) \
	{ key, word, SCOPE_DEVICE, kind, offsetof(struct tunnel_device, field), bit, NULL }
#define PEER_VALUE(key, word, kind, field, bit, name) \
	{ key, word, SCOPE_PEER, kind, offsetof(struct tunnel_peer, field), bit, name }

/* With the obfuscation and timing values of awg_values, every key of a file
 * and every keyword of "set". */
static const struct setting settings[] = {
	DEVICE_VALUE("ListenPort", "listen-port", VALUE_LISTEN_PORT, listen_port, DEVICE_HAS_LISTEN_PORT),
	DEVICE_VALUE("FwMark", "fwmark", VALUE_FWMARK, fwmark, DEVICE_HAS_FWMARK),
	DEVICE_VALUE("PrivateKey", "private-key", VALUE_SECRET_KEY, private_key, DEVICE_HAS_PRIVATE_KEY),
	PEER_VALUE("Endpoint", "endpoint", VALUE_ENDPOINT, endpoint, 0, NULL),
	PEER_VALUE("PublicKey", NULL, VALUE_PUBLIC_KEY, public_key, PEER_HAS_PUBLIC_KEY, NULL),
	PEER_VALUE("AllowedIPs", "allowed-ips", VALUE_ALLOWED_IPS, first_allowedip, PEER_REPLACE_ALLOWEDIPS,
		   NULL),
	PEER_VALUE("PersistentKeepalive", "persistent-keepalive", VALUE_U16_RANGE, persistent_keepalive,
		   PEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL, NULL),
	PEER_VALUE("PresharedKey", "preshared-key", VALUE_SECRET_KEY, preshared_key, PEER_HAS_PRESHARED_KEY,
		   NULL),
	PEER_VALUE("AdvancedSecurity", "advanced-security", VALUE_BOOL, advanced_security,
		   PEER_HAS_ADVANCED_SECURITY, "AdvancedSecurity"),
};

#define SETTING_COUNT (sizeof(settings) / sizeof(settings[0]))

static enum value_kind kind_of_awg_value(enum awg_value_kind kind)
{
	switch (kind) {
	case AWG_COUNT:
		return VALUE_UINT16;
	case AWG_HEADER:
		return VALUE_U32_RANGE;
	case AWG_TEXT:
		return VALUE_TEXT;
	case AWG_KEY:
		return VALUE_SECRET_KEY;
	case AWG_RANGE:
		return VALUE_U16_RANGE;
	/* Leaves the switch for the return below. Without a default label a compiler can warn about a
	   new kind that has no case. */
	case AWG_SWITCH:
		break;
	}
	return VALUE_BOOL;
}

/* The i-th setting, counting settings[] and then awg_values; false past the last. */
static bool setting_at(size_t i, struct setting *out)
{
	const struct awg_value *value;

	if (i < SETTING_COUNT) {
		*out = settings[i];
		return true;
	}
	/* i is at least SETTING_COUNT here, so the subtraction cannot wrap. With the 9 rows above,
	   index 9 is awg_values[0]. */
	if (i - SETTING_COUNT >= awg_value_count)
		return false;
	value = &awg_values[i - SETTING_COUNT];
	*out = (struct setting){ value->file_key, value->keyword, SCOPE_DEVICE, kind_of_awg_value(value->kind),
				 value->offset, value->bit, NULL };
	return true;
}

/* Tab, newline, vertical tab, form feed, carriage return and space. */
static bool is_blank(int c)
{
	/* One unsigned comparison covers 9 to 13: newline gives 1, which is at most 4, while a smaller
	   c such as 8 wraps round to a huge number and fails. */
	return c == ' ' || (unsigned int)(c - '\t') <= '\r' - '\t';
}

static bool is_digit(int c)
{
	return c >= '0' && c <= '9';
}

/* Returns the text after key, ignoring case. A line that is no longer than the key gives NULL, so
   the value returned is never empty. */
const char *get_value(const char *line, const char *key)
{
	size_t line_length = strlen(line), key_length = strlen(key);

	if (line_length <= key_length || strncasecmp(line, key, key_length))
		return NULL;
	return line + key_length;
}

static bool is_empty_value(const char *text)
{
	if (*text)
		return false;
	fputs("Unable to parse empty string\n", stderr);
	return true;
}

/* A handler other than exit may return, so the code after each call still has to give a failure
   result. */
static void (*exit_handler)(int status) = exit;

/* NULL brings back exit. */
void config_set_exit_handler(void (*handler)(int status))
{
	exit_handler = handler ? handler : exit;
}

/* A number with characters after it, or out of range, ends the process. */
static bool exit_unparsable(const char *name, const char *text)
{
	fprintf(stderr, "Unable to parse %s: `%s'\n", name, text);
	exit_handler(1);
	return false;
}

bool parse_uint16(uint16_t *out, const char *name, const char *text)
{
	char *end;
	unsigned long number;

	/* strtoul would take empty text for 0 with nothing left over, so it is refused first. */
	if (is_empty_value(text))
		return false;
	/* strtoul reports overflow through errno but does not clear it on success, so an old value
	   must not remain. */
	errno = 0;
	number = strtoul(text, &end, 10);
	if (*end || number > UINT16_MAX || errno == ERANGE)
		return exit_unparsable(name, text);
	*out = (uint16_t)number;
	return true;
}

/* Any nonzero number is true, so "2" gives true. Text that begins with no digit merely returns
   false, whereas "1x" goes to exit_unparsable and ends the process under the default handler. */
bool parse_bool(bool *out, const char *name, const char *text)
{
	char *end;
	unsigned long number;

	if (is_empty_value(text))
		return false;
	if (!strcasecmp(text, "off")) {
		*out = false;
		return true;
	}
	if (!strcasecmp(text, "on")) {
		*out = true;
		return true;
	}
	/* Also keeps out the signs and leading blanks that strtoul would accept. */
	if (!is_digit((unsigned char)text[0])) {
		fprintf(stderr, "Boolean value is neither on/off nor 0/1: `%s'\n", text);
		return false;
	}
	number = strtoul(text, &end, 10);
	if (*end)
		return exit_unparsable(name, text);
	*out = number != 0;
	return true;
}

/* Secret keys are never echoed: the message names the fault only. */
static void report_bad_key(const char *text, bool secret)
{
	if (secret)
		fputs("Key is not the correct length or format\n", stderr);
	else
		fprintf(stderr, "Key is not the correct length or format: `%s'\n", text);
}

static bool parse_key(uint8_t key[32], const char *text, bool secret)
{
	if (key_from_base64(key, text))
		return true;
	/* Whatever the failed decoding left behind is wiped, so no part of a key remains in the
	   record. */
	memzero_explicit(key, 32);
	report_bad_key(text, secret);
	return false;
}

/* Takes 44 characters and then allows nothing but blanks, such as a final newline. An empty file
   is a success reported through *empty, for which parse_keyfile stores 32 zero bytes. The text is
   not terminated here; the caller's zeroed array does that. */
static bool read_key_file_text(FILE *file, char text[KEY_TEXT_LENGTH + 1], bool *empty)
{
	size_t length = fread(text, 1, KEY_TEXT_LENGTH, file);
	int c;

	*empty = false;
	if (length < KEY_TEXT_LENGTH) {
		/* A read error can also give length 0, and ferror keeps it from counting as an empty file. */
		if (length == 0 && !ferror(file)) {
			*empty = true;
			return true;
		}
		fputs("Invalid length key in key file\n", stderr);
		return false;
	}
	errno = 0;
	while ((c = getc(file)) != EOF) {
		if (!is_blank(c)) {
			fprintf(stderr, "Found trailing character in key file: `%c'\n", c);
			return false;
		}
	}
	/* getc returns EOF both at the end and on an error, and this tells them apart. */
	if (ferror(file) && errno) {
		perror("getc");
		return false;
	}
	return true;
}

bool parse_keyfile(uint8_t key[32], const char *path)
{
	char text[KEY_TEXT_LENGTH + 1] = { 0 };
	struct key_stream_buffer buffer;
	bool empty, ok;
	FILE *file = key_stream_open(path, &buffer);

	if (!file) {
		perror("fopen");
		return false;
	}
	ok = read_key_file_text(file, text, &empty);
	if (ok && empty)
		memset(key, 0, 32);
	else if (ok)
		ok = parse_key(key, text, true);
	/* Reached whether or not the key was good, so the text does not stay on the stack. */
	memzero_explicit(text, sizeof(text));
	key_stream_close(file, &buffer);
	return ok;
}

/* EAI_SYSTEM says that the cause is in errno, so callers pass errno as it stands right after
   getaddrinfo. */
static const char *resolver_error_text(int error, int system_error)
{
	return error == EAI_SYSTEM ? strerror(system_error) : gai_strerror(error);
}

static bool is_ip_result(const struct addrinfo *result, const char *value)
{
	if (addrinfo_is_ip(result))
		return true;
	fprintf(stderr, "Neither IPv4 nor IPv6 address found: `%s'\n", value);
	return false;
}

static bool copy_port_of(uint16_t *port, const struct addrinfo *result, const char *value)
{
	if (!is_ip_result(result, value))
		return false;
	if (result->ai_family == AF_INET)
		*port = ntohs(((const struct sockaddr_in *)result->ai_addr)->sin_port);
	else
		*port = ntohs(((const struct sockaddr_in6 *)result->ai_addr)->sin6_port);
	return true;
}

/* Stricter than strtoull alone: signs, blanks and a "0x" prefix are refused, and a caller reading
   base 16 skips the prefix itself. */
static bool parse_number_in_base(uint64_t *out, const char *digits, int base)
{
	char *end;

	for (const char *c = digits; *c; ++c) {
		if (base == 16 ? !isxdigit((unsigned char)*c) : !is_digit((unsigned char)*c))
			return false;
	}
	/* Empty text has no wrong digit and passes the loop, so it needs its own test. */
	if (!*digits)
		return false;
	errno = 0;
	*out = strtoull(digits, &end, base);
	return errno != ERANGE && !*end;
}

static bool parse_port(uint16_t *port, const char *value)
{
	const struct addrinfo hints = {
		.ai_family = AF_UNSPEC,
		.ai_socktype = SOCK_DGRAM,
		.ai_protocol = IPPROTO_UDP,
		.ai_flags = AI_PASSIVE,
	};
	struct addrinfo *result;
	bool ok;
	int error;

	if (!*value) {
		fputs("Unable to parse empty port\n", stderr);
		return false;
	}
	/* getaddrinfo does the reading, so a service name is accepted as well as a number. result is
	   set only on success, hence nothing is freed on the error path. */
	error = port_text_exceeds_range(value) ? EAI_SERVICE : getaddrinfo(NULL, value, &hints, &result);
	if (error) {
		fprintf(stderr, "%s: `%s'\n", resolver_error_text(error, errno), value);
		return false;
	}
	ok = copy_port_of(port, result, value);
	freeaddrinfo(result);
	return ok;
}

static bool parse_fwmark(uint32_t *mark, const char *value)
{
	/* The prefix needs a digit after it and a small x: "0xff" is 255, while "0x" and "0Xff" are
	   read as decimal and refused at the x. */
	bool hexadecimal = strlen(value) > 2 && !strncmp(value, "0x", 2);
	uint64_t number;

	if (!strcasecmp(value, "off")) {
		*mark = 0;
		return true;
	}
	if (!parse_number_in_base(&number, hexadecimal ? value + 2 : value, hexadecimal ? 16 : 10) ||
	    number > UINT32_MAX) {
		fprintf(stderr, "Fwmark is neither 0/off nor 0-0xffffffff: `%s'\n", value);
		return false;
	}
	*mark = (uint32_t)number;
	return true;
}

/* The count of further attempts after the first (UNLIMITED_RETRIES for
 * "infinity"); false, with 0, for a value that does not parse. */
static bool read_resolution_retries(long *retries)
{
	const char *text = getenv("WG_ENDPOINT_RESOLUTION_RETRIES");
	uint64_t number;

	*retries = DEFAULT_RESOLUTION_RETRIES;
	if (!text)
		return true;
	*retries = UNLIMITED_RETRIES;
	if (!strcmp(text, "infinity"))
		return true;
	/* The limit makes the number fit a long of 32 bits as well. */
	if (!parse_number_in_base(&number, text, 10) || number > INT32_MAX) {
		fprintf(stderr, "Unable to parse WG_ENDPOINT_RESOLUTION_RETRIES: `%s'\n", text);
		/* If the handler returns, a count of 0 makes resolve_endpoint give up at the first
		   failure. */
		exit_handler(1);
		*retries = 0;
		return false;
	}
	*retries = (long)number;
	return true;
}

/* Read once per file or command line: a file of many endpoints would search
 * the environment for each. A value that does not parse is read, and
 * reported, again at every endpoint, before the endpoint itself is looked at. */
static long resolution_retries(struct config_parse_state *state)
{
	if (!state->retries_known)
		state->retries_known = read_resolution_retries(&state->retries);
	return state->retries;
}

/* Cuts host and port out of `copy`; `value` is the text for messages. */
static bool split_endpoint(char *copy, char **host, char **port, const char *value)
{
	switch (split_endpoint_text(copy, host, port)) {
	case ENDPOINT_SPLIT:
		return true;
	case ENDPOINT_NO_BRACE:
		fprintf(stderr, "Unable to find matching brace of endpoint: `%s'\n", value);
		return false;
	case ENDPOINT_NO_PORT:
		break;
	}
	fprintf(stderr, "Unable to find port of endpoint: `%s'\n", value);
	return false;
}

static void sleep_microseconds(uint64_t microseconds)
{
	/* 1200000 microseconds become 1 second and 200000000 nanoseconds. */
	struct timespec rest = { .tv_sec = (time_t)(microseconds / 1000000), .tv_nsec = (long)(microseconds % 1000000) * 1000 };

	/* After a signal nanosleep has written the time left into rest, so the loop sleeps only the
	   remainder. */
	while (nanosleep(&rest, &rest) && errno == EINTR)
		;
}

static bool copy_endpoint_of(union tunnel_endpoint *endpoint, const struct addrinfo *result, const char *value)
{
	/* Comes before the copy because it limits the size: only an IPv4 or IPv6 address gets as far
	   as memcpy. */
	if (!is_ip_result(result, value))
		return false;
	memcpy(endpoint, result->ai_addr, result->ai_addrlen);
	return true;
}

static bool resolve_endpoint(union tunnel_endpoint *endpoint, const char *host, const char *port, const char *value,
			     long retries)
{
	const struct addrinfo hints = {
		.ai_family = AF_UNSPEC,
		.ai_socktype = SOCK_DGRAM,
		.ai_protocol = IPPROTO_UDP,
	};
	uint64_t delay = FIRST_RETRY_DELAY_US;
	struct addrinfo *result;

	/* A numeric host and port need no resolver, so neither a lookup nor a wait follows. */
	if (endpoint_from_numeric_text(endpoint, host, port))
		return true;
	if (port_text_exceeds_range(port)) {
		fprintf(stderr, "%s: `%s'\n", gai_strerror(EAI_SERVICE), value);
		return false;
	}
	for (;;) {
		int error = getaddrinfo(host, port, &hints, &result);
		/* Taken at once, before another call can change errno. */
		const char *text = resolver_error_text(error, errno);
		bool ok;

		if (!error) {
			ok = copy_endpoint_of(endpoint, result, value);
			freeaddrinfo(result);
			return ok;
		}
		/* Waiting does not help with the three named errors; others, such as EAI_AGAIN, are tried
		   again until the count is used up. A count of 2 allows three lookups. */
		if (error == EAI_NONAME || error == EAI_FAIL || error == EAI_NODATA || retries == 0) {
			fprintf(stderr, "%s: `%s'\n", text, value);
			return false;
		}
		/* The unlimited count stays at -1 and so never reaches 0. */
		if (retries != UNLIMITED_RETRIES)
			--retries;
		fprintf(stderr, "%s: `%s'. Trying again in %.2f seconds...\n", text, value, (double)delay / 1000000.0);
		sleep_microseconds(delay);
		/* Waits grow by a fifth: 1, 1.2, 1.44 seconds and so on. The 15th is about 12.8 seconds,
		   so the default count ends before the cap, which the 18th wait would reach. */
		delay = delay * 6 / 5;
		if (delay > MAX_RETRY_DELAY_US)
			delay = MAX_RETRY_DELAY_US;
	}
}

static bool parse_endpoint(struct config_parse_state *state, union tunnel_endpoint *endpoint, const char *value)
{
	long retries = resolution_retries(state);
	char local[128], *copy = local, *host, *port;
	size_t size = strlen(value) + 1;
	bool ok;

	if (!*value) {
		fputs("Unable to parse empty endpoint\n", stderr);
		return false;
	}
	/* Up to 127 characters fit the local array. Comparing copy with local afterwards tells whether
	   there is something to free. */
	if (size > sizeof(local))
		copy = malloc(size);
	if (!copy) {
		perror("strdup");
		return false;
	}
	memcpy(copy, value, size);
	ok = split_endpoint(copy, &host, &port, value) &&
	     resolve_endpoint(endpoint, host, port, value, retries);
	if (copy != local)
		free(copy);
	return ok;
}

static bool has_host_bits(const uint8_t *address, size_t length, unsigned int cidr)
{
	for (size_t i = cidr / 8; i < length; ++i) {
		uint8_t host_mask = i == cidr / 8 ? (uint8_t)(0xff >> (cidr % 8)) : 0xff;

		if (address[i] & host_mask)
			return true;
	}
	return false;
}

static bool parse_mask(uint8_t *cidr, const char *mask, unsigned int max)
{
	uint64_t number;

	if (!parse_number_in_base(&number, mask, 10) || number > max)
		return false;
	*cidr = (uint8_t)number;
	return true;
}

/* `entry` is one "address[/mask]" item; it is cut in place. */
static bool parse_allowedip_entry(struct tunnel_allowedip *allowedip, char *entry)
{
	char *address = entry, *mask = strchr(entry, '/');
	unsigned int max;

	/* The slash becomes the end of the address. Without one, mask stays NULL and the full length
	   set below holds. */
	if (mask)
		*mask++ = '\0';
	if (!allowedip_address_from_text(allowedip, address)) {
		fprintf(stderr, "Unable to parse IP address: `%s'\n", address);
		return false;
	}
	max = allowedip->family == AF_INET6 ? 128 : 32;
	allowedip->cidr = (uint8_t)max;
	if (mask && !parse_mask(&allowedip->cidr, mask, max)) {
		fprintf(stderr, "AllowedIP is not in the correct format: `%s/%s'\n", address, mask);
		return false;
	}
	/* Only a warning: the entry is kept. mask cannot be NULL in the message, since without one
	   cidr is the full length and no host bits are found. */
	if (has_host_bits((const uint8_t *)&allowedip->ip6, max / 8, allowedip->cidr))
		fprintf(stderr, "Warning: AllowedIP has nonzero host part: %s/%s\n", address, mask);
	return true;
}

/* The list is cut in place. An entry that fails leaves an unlinked slot in
 * the device's block; the whole record is then dropped. */
static bool parse_allowedips(struct config_parse_state *state, char *list)
{
	/* strsep would return one empty entry for an empty string. NULL makes it return none, so an
	   empty list leaves the peer with the replace flag and no addresses. */
	char *rest = *list ? list : NULL, *entry;

	state->last_peer->flags |= PEER_REPLACE_ALLOWEDIPS;
	while ((entry = strsep(&rest, ","))) {
		struct tunnel_allowedip *allowedip = tunnel_device_new_allowedip(state->device);

		if (!allowedip) {
			perror("calloc");
			return false;
		}
		if (!parse_allowedip_entry(allowedip, entry))
			return false;
		tunnel_peer_append_allowedip(state->last_peer, allowedip);
	}
	return true;
}

/* out needs length + 1 bytes. For "a b" the blank is written at index 1 and then overwritten by
   the b, which gives "ab" and 2. */
static size_t remove_blanks(const char *text, size_t length, char *out)
{
	size_t written = 0;

	/* Every byte is written; only the kept ones move the end on. */
	for (size_t i = 0; i < length; ++i) {
		out[written] = text[i];
		written += !is_blank((unsigned char)text[i]);
	}
	out[written] = '\0';
	return written;
}

static char *copy_without_blanks(const char *text)
{
	char *copy = malloc(strlen(text) + 1);

	if (!copy) {
		perror("malloc");
		return NULL;
	}
	remove_blanks(text, strlen(text), copy);
	return copy;
}

/* Copies before it frees, so a failed copy leaves the old text in place and a repeated key
   releases the earlier one. */
static bool replace_text(char **slot, const char *value)
{
	char *copy = strdup(value);

	if (!copy)
		return false;
	free(*slot);
	*slot = copy;
	return true;
}

static const char *message_name(const struct setting *setting, enum value_origin origin)
{
	if (origin == FROM_FILE)
		return setting->file_key;
	return setting->command_name ? setting->command_name : setting->keyword;
}

static uint32_t *flags_of(struct config_parse_state *state, enum value_scope scope)
{
	return scope == SCOPE_DEVICE ? &state->device->flags : &state->last_peer->flags;
}

static bool parse_setting_value(struct config_parse_state *state, const struct setting *setting, void *field,
				const char *value, enum value_origin origin)
{
	const char *name = message_name(setting, origin);
	char *cleaned;
	bool ok;

	switch (setting->kind) {
	case VALUE_UINT16:
		return parse_uint16(field, name, value);
	case VALUE_BOOL:
		return parse_bool(field, name, value);
	case VALUE_U32_RANGE:
		return u32_range_from_string(field, value);
	case VALUE_U16_RANGE:
		return u16_range_from_string(field, value);
	case VALUE_SECRET_KEY:
		/* A file holds the key itself, but "set" takes the path of a file with the key, which
		   keeps the key out of the argument list. */
		return origin == FROM_FILE ? parse_key(field, value, true) : parse_keyfile(field, value);
	case VALUE_PUBLIC_KEY:
		return parse_key(field, value, false);
	case VALUE_LISTEN_PORT:
		return parse_port(field, value);
	case VALUE_FWMARK:
		return parse_fwmark(field, value);
	case VALUE_ENDPOINT:
		return parse_endpoint(state, field, value);
	case VALUE_ALLOWED_IPS:
		/* A file's value lies in the cleaned copy of its line, ours to cut. */
		if (origin == FROM_FILE)
			return parse_allowedips(state, (char *)value);
		/* The argument still has its blanks and is not ours to cut, so a cleaned copy is cut
		   instead. */
		cleaned = copy_without_blanks(value);
		ok = cleaned && parse_allowedips(state, cleaned);
		free(cleaned);
		return ok;
	case VALUE_TEXT:
		break; /* copied by apply_setting, which never fails on it */
	}
	return false;
}

static bool apply_setting(struct config_parse_state *state, const struct setting *setting, const char *value,
			  enum value_origin origin)
{
	/* Peer settings need last_peer. find_file_setting lets them through only in a [Peer] section,
	   and read_command_keyword only after "peer". */
	void *target = setting->scope == SCOPE_DEVICE ? (void *)state->device : (void *)state->last_peer;
	void *field = (char *)target + setting->offset;

	if (setting->kind == VALUE_TEXT) {
		/* A text that could not be copied stays absent, yet the line is accepted. */
		if (replace_text(field, value))
			*flags_of(state, setting->scope) |= setting->bit;
		return true;
	}
	/* The presence bit is set only once the value has parsed. Endpoint has the bit 0, which
	   changes nothing. */
	if (!parse_setting_value(state, setting, field, value, origin))
		return false;
	*flags_of(state, setting->scope) |= setting->bit;
	return true;
}

static struct tunnel_peer *start_peer(struct config_parse_state *state)
{
	struct tunnel_peer *peer = tunnel_device_new_peer(state->device);

	if (!peer) {
		perror("calloc");
		return NULL;
	}
	/* Linked before any of its values are read; the lines or arguments that follow fill it in
	   through last_peer. */
	tunnel_device_append_peer(state->device, peer);
	state->last_peer = peer;
	return peer;
}

/* The pointers are cleared too. After a failed config_read_line the state has no device, so
   neither another line nor config_read_finish may follow. */
static void release_state_device(struct config_parse_state *state)
{
	free_tunnel_device(state->device);
	state->device = NULL;
	state->last_peer = NULL;
}

bool config_read_init(struct config_parse_state *state, bool append)
{
	memset(state, 0, sizeof(*state));
	state->device = calloc(1, sizeof(*state->device));
	if (!state->device) {
		perror("calloc");
		return false;
	}
	/* These mark values as present while calloc has left them zero, so a file that leaves out
	   FwMark sets it to 0 instead of keeping the current one. */
	if (!append)
		state->device->flags |= DEVICE_REPLACE_PEERS | DEVICE_HAS_PRIVATE_KEY |
					DEVICE_HAS_FWMARK;
	return true;
}

static bool is_special_handshake_line(const char *line)
{
	if (line[0] != 'I' && line[0] != 'i')
		return false;
	/* Only the start is compared, so "I10=" matches too. That affects just the cleaning:
	   find_file_setting looks up the whole key later. */
	for (const char *const *key = awg_special_handshake_keys; *key; ++key) {
		if (!strncasecmp(line, *key, strlen(*key)))
			return true;
	}
	return false;
}

/* Blanks go from the key and from both ends of the value but stay inside it: "I1 = a b " becomes
   "I1=a b". out needs length + 1 bytes. */
size_t clean_special_handshake_line(const char *line, size_t length, char *out)
{
	size_t i = 0, written = 0;

	while (length > 0 && is_blank((unsigned char)line[length - 1]))
		--length;
	for (; i < length && line[i] != '='; ++i) {
		if (!is_blank((unsigned char)line[i]))
			out[written++] = line[i];
	}
	if (i < length) {
		out[written++] = '=';
		for (++i; i < length && is_blank((unsigned char)line[i]); ++i)
			;
		memcpy(out + written, line + i, length - i);
		written += length - i;
	}
	out[written] = '\0';
	return written;
}

/* Tells whether a text would survive being written to a file: a newline ends the line, '#' starts
   a comment, blanks at the ends are cut, and a key without a value is refused. Thus "a b" passes
   and " a" does not. */
bool config_text_reads_back(const char *text)
{
	size_t length = strlen(text);

	return length && !strpbrk(text, "\n#") && !is_blank((unsigned char)text[0]) &&
	       !is_blank((unsigned char)text[length - 1]);
}

static size_t clean_line(const char *line, size_t length, char *out)
{
	if (is_special_handshake_line(line))
		return clean_special_handshake_line(line, length, out);
	return remove_blanks(line, length, out);
}

/* The place of a file key (any case) in setting_at, or -1. */
static int file_setting_index(const char *name, size_t length)
{
	static struct name_index index = { .fold_case = true };
	static bool built;
	struct setting setting;

	/* Names are added with their place in setting_at, so the number found later can be passed
	   straight back to it. */
	if (!built) {
		for (size_t i = 0; setting_at(i, &setting); ++i)
			name_index_add(&index, setting.file_key, (int)i);
		built = true;
	}
	return name_index_find(&index, name, length);
}

/* Finds the setting whose "Key=" starts `line`, with a value after it, in
 * the current section. */
static bool find_file_setting(const struct config_parse_state *state, const char *line, struct setting *found,
			      const char **value)
{
	/* Cleaning has removed the blanks around it, so the key is exactly the text before the first
	   "=". The "=" at the end of a base64 key comes later and stays in the value. */
	const char *equals = strchr(line, '=');
	int i;

	if (!equals || !equals[1])
		return false;
	i = file_setting_index(line, (size_t)(equals - line));
	if (i < 0 || !setting_at((size_t)i, found))
		return false;
	/* Both flags are false before the first section, so a key there is refused, as is PrivateKey
	   under [Peer]. */
	if (!(found->scope == SCOPE_DEVICE ? state->is_device_section : state->is_peer_section))
		return false;
	*value = equals + 1;
	return true;
}

/* name_resembles_secret_key copies each name into 32 bytes, so a longer one would need a larger
   buffer. */
static const char *const secret_key_names[] = { "PrivateKey", "PresharedKey", "HeaderProtectionKey" };

static bool is_base64_character(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit((unsigned char)c) || c == '+' || c == '/';
}

/* Where the text of a key (43 base64 characters, perhaps with "=" after
 * them) begins within the line, or NULL: the end of any run of at least
 * 43 base64 characters is taken for one. */
static const char *find_key_text(const char *line)
{
	size_t run = 0;

	for (const char *c = line;; ++c) {
		if (*c && is_base64_character(*c)) {
			++run;
			continue;
		}
		/* A longer run is cut from its end. When the "=" after PrivateKey is missing, name and key
		   form one run of 53 characters, and the last 43 are taken. */
		if (run >= KEY_TEXT_LENGTH - 1)
			return c - (KEY_TEXT_LENGTH - 1);
		if (!*c)
			return NULL;
		run = 0;
	}
}

/* Counts the single-letter changes, insertions and removals that turn a into b, keeping one row of
   the table. "privatkey" and "privatekey" are 1 apart. When the lengths differ by more than the
   limit, or b does not fit the row, limit + 1 is returned without counting. */
static size_t edit_distance_within(const char *a, const char *b, size_t limit)
{
	size_t la = strlen(a), lb = strlen(b), row[64];

	if (lb >= sizeof(row) / sizeof(row[0]) || (la > lb ? la - lb : lb - la) > limit)
		return limit + 1;
	for (size_t j = 0; j <= lb; ++j)
		row[j] = j;
	for (size_t i = 1; i <= la; ++i) {
		/* Holds the value up and to the left, which the inner loop has already overwritten in row. */
		size_t diagonal = row[0];

		row[0] = i;
		for (size_t j = 1; j <= lb; ++j) {
			size_t above = row[j];
			size_t best = diagonal + (a[i - 1] != b[j - 1]);

			if (above + 1 < best)
				best = above + 1;
			if (row[j - 1] + 1 < best)
				best = row[j - 1] + 1;
			row[j] = best;
			diagonal = above;
		}
	}
	return row[lb];
}

/* A name like a secret key's: one of them misspelt by up to two letters,
 * or with blanks, dashes or other case ("Preshared-Key", "PrivatKey"). */
static bool name_resembles_secret_key(const char *name, size_t length)
{
	char letters[64];
	size_t count = 0;

	for (size_t i = 0; i < length; ++i) {
		if (!isalnum((unsigned char)name[i]))
			continue;
		/* A name with this many letters cannot be within two changes of a secret name, the longest
		   of which has 19. */
		if (count + 1 >= sizeof(letters))
			return false;
		letters[count++] = (char)tolower((unsigned char)name[i]);
	}
	letters[count] = '\0';
	for (size_t i = 0; i < sizeof(secret_key_names) / sizeof(secret_key_names[0]); ++i) {
		char secret[32];
		size_t j = 0;

		for (const char *c = secret_key_names[i]; *c; ++c)
			secret[j++] = (char)tolower((unsigned char)*c);
		secret[j] = '\0';
		if (edit_distance_within(letters, secret, 2) <= 2)
			return true;
	}
	return false;
}

/* How much of an unrecognised line may be shown: all of it, unless it holds
 * key text or its name looks like a secret key's, whose value is hidden. */
static size_t shown_length(const char *line)
{
	const char *equals = strchr(line, '=');
	const char *key_text = find_key_text(line);
	size_t shown = strlen(line);

	/* Each rule from here on can only shorten what is shown. "PrivateKey=abc" is cut after the
	   "=", at 11 characters, and "PrivateKeyabc" after the name, at 10. */
	for (size_t i = 0; i < sizeof(secret_key_names) / sizeof(secret_key_names[0]); ++i) {
		size_t name = strlen(secret_key_names[i]);

		if (!strncasecmp(line, secret_key_names[i], name) && line[name] && shown > name)
			shown = name + (line[name] == '=');
	}
	if (equals && equals[1] && name_resembles_secret_key(line, (size_t)(equals - line)) &&
	    shown > (size_t)(equals - line) + 1)
		shown = (size_t)(equals - line) + 1;
	/* Covers a key under any other name, or with no name at all. */
	if (key_text && shown > (size_t)(key_text - line))
		shown = (size_t)(key_text - line);
	return shown;
}

static void report_unrecognized_line(const char *line)
{
	size_t shown = shown_length(line);

	/* When nothing is hidden shown is the full length, and line[shown] is the terminator. */
	if (line[shown])
		fprintf(stderr, "Line unrecognized: `%.*s(hidden)'\n", (int)shown, line);
	else
		fprintf(stderr, "Line unrecognized: `%s'\n", line);
}

static bool process_line(struct config_parse_state *state, const char *line)
{
	struct setting setting;
	const char *value;

	/* Blanks are already gone, so "[ Interface ]" matches as well. */
	if (line[0] == '[' && !strcasecmp(line, "[Interface]")) {
		state->is_device_section = true;
		state->is_peer_section = false;
		return true;
	}
	if (line[0] == '[' && !strcasecmp(line, "[Peer]")) {
		if (!start_peer(state))
			return false;
		/* Set even if no AllowedIPs line follows, so a section without one empties the peer's
		   list. */
		state->last_peer->flags |= PEER_REPLACE_ALLOWEDIPS;
		state->is_device_section = false;
		state->is_peer_section = true;
		return true;
	}
	if (find_file_setting(state, line, &setting, &value))
		return apply_setting(state, &setting, value, FROM_FILE);
	report_unrecognized_line(line);
	return false;
}

bool config_read_line(struct config_parse_state *state, const char *line)
{
	/* A '#' starts a comment wherever it stands, also within a value. Without one, strchrnul gives
	   the end of the string. */
	size_t length = (size_t)(strchrnul(line, '#') - line), written;
	/* Cleaning never lengthens a line, so this leaves room for the terminator. Lines of up to 510
	   characters need no allocation. */
	char local[512], *cleaned = length + 2 <= sizeof(local) ? local : malloc(length + 2);
	bool ok;

	if (!cleaned) {
		perror("malloc");
		release_state_device(state);
		return false;
	}
	written = clean_line(line, length, cleaned);
	/* A blank or comment line leaves nothing and is accepted. */
	ok = !written || process_line(state, cleaned);
	/* The cleaned line may hold a key; nothing past its end was written. */
	memzero_explicit(cleaned, written + 1);
	if (cleaned != local)
		free(cleaned);
	if (!ok)
		release_state_device(state);
	return ok;
}

struct tunnel_device *config_read_finish(struct config_parse_state *state)
{
	struct tunnel_device *device = state->device;

	/* Checked only at the end, because PublicKey may be the last line of its section. */
	for (struct tunnel_peer *peer = device->first_peer; peer; peer = peer->next_peer) {
		if (!(peer->flags & PEER_HAS_PUBLIC_KEY)) {
			fputs("A peer is missing a public key\n", stderr);
			release_state_device(state);
			return NULL;
		}
	}
	/* The device now belongs to the caller, and the state keeps no pointer to it. */
	memset(state, 0, sizeof(*state));
	return device;
}

/* Case matters here, unlike in file keys. Rows without a keyword are passed over: a public key
   comes with "peer" instead. */
static bool find_command_setting(const char *keyword, enum value_scope scope, struct setting *found)
{
	for (size_t i = 0; setting_at(i, found); ++i) {
		if (found->keyword && found->scope == scope && !strcmp(found->keyword, keyword))
			return true;
	}
	return false;
}

static bool start_command_peer(struct config_parse_state *state, const char *public_key)
{
	/* Unlike a [Peer] section this does not ask for the addresses to be replaced; that happens
	   only when "allowed-ips" follows. */
	if (!start_peer(state) || !parse_key(state->last_peer->public_key, public_key, false))
		return false;
	state->last_peer->flags |= PEER_HAS_PUBLIC_KEY;
	return true;
}

/* Reads the keyword at argv[0]; returns the arguments used, 0 on failure. */
static int read_command_keyword(struct config_parse_state *state, const char *argv[], int argc)
{
	/* The first "peer" ends the device settings: "listen-port" after it is an invalid argument. */
	enum value_scope scope = state->last_peer ? SCOPE_PEER : SCOPE_DEVICE;
	struct setting setting;

	if (!strcmp(argv[0], "peer") && argc >= 2)
		return start_command_peer(state, argv[1]) ? 2 : 0;
	if (!strcmp(argv[0], "remove") && scope == SCOPE_PEER) {
		state->last_peer->flags |= PEER_REMOVE_ME;
		return 1;
	}
	/* A known keyword at the very end has no value and falls through to the message below. */
	if (find_command_setting(argv[0], scope, &setting) && argc >= 2)
		return apply_setting(state, &setting, argv[1], FROM_COMMAND) ? 2 : 0;
	fprintf(stderr, "Invalid argument: %s\n", argv[0]);
	return 0;
}

struct tunnel_device *config_read_cmd(const char *argv[], int argc)
{
	struct config_parse_state state = { 0 };

	state.device = calloc(1, sizeof(*state.device));
	if (!state.device) {
		perror("calloc");
		return NULL;
	}
	/* The count used never exceeds argc, so it ends at exactly 0: "peer", a key and "remove" take
	   2 and then 1 of 3. */
	while (argc > 0) {
		int used = read_command_keyword(&state, argv, argc);

		if (!used) {
			release_state_device(&state);
			return NULL;
		}
		argv += used;
		argc -= used;
	}
	return state.device;
}
