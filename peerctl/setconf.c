/* "setconf", "addconf" and "syncconf": apply a configuration file to an interface. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "config.h"
#include "curve25519.h"
#include "encoding.h"
#include "ipc.h"
#include "set.h"
#include "subcommands.h"

/* One public key of the syncconf merge, from the file or from the live
 * interface; its first eight bytes as a number decide most comparisons. */
struct pubkey_origin {
	uint64_t prefix;
	const uint8_t *public_key;
	bool from_file;
};

static struct pubkey_origin pubkey_origin_of(const uint8_t *public_key, bool from_file)
{
	uint64_t prefix = 0;

	for (unsigned int i = 0; i < 8; ++i)
		prefix = prefix << 8 | public_key[i];
	return (struct pubkey_origin){ prefix, public_key, from_file };
}

static int pubkey_cmp(const void *first, const void *second)
{
	const struct pubkey_origin *a = first, *b = second;
	int order;

	if (a->prefix != b->prefix)
		return a->prefix < b->prefix ? -1 : 1;
	order = memcmp(a->public_key + 8, b->public_key + 8, 32 - 8);
	if (order)
		return order;
	return (int)a->from_file - (int)b->from_file;
}

static size_t count_peers(const struct tunnel_device *device)
{
	size_t count = 0;

	for (const struct tunnel_peer *peer = device->first_peer; peer; peer = peer->next_peer)
		++count;
	return count;
}

static size_t add_pubkey_origins(struct pubkey_origin *origins, const struct tunnel_device *device)
{
	size_t count = 0;

	for (const struct tunnel_peer *peer = device->first_peer; peer; peer = peer->next_peer)
		origins[count++] = pubkey_origin_of(peer->public_key, true);
	return count;
}

/* A live key that no file entry of the same key follows is gone from the file. */
static bool names_removed_peer(const struct pubkey_origin *origins, size_t count, size_t i)
{
	if (origins[i].from_file)
		return false;
	return i + 1 == count || !origins[i + 1].from_file || origins[i + 1].prefix != origins[i].prefix ||
	       memcmp(origins[i + 1].public_key, origins[i].public_key, 32);
}

/* The keys of the live peers the file no longer names, in key order; the
 * change sends them from the last to the first, before the file's peers. */
static bool add_removals(struct tunnel_device *file, const struct public_key_list *live,
			 struct public_key_list *removals)
{
	size_t count = count_peers(file) + live->count, used;
	struct pubkey_origin *origins = calloc(count, sizeof(*origins));
	bool ok = true;

	if (!origins) {
		perror("Public key allocation");
		return false;
	}
	used = add_pubkey_origins(origins, file);
	for (size_t i = 0; i < live->count; ++i)
		origins[used + i] = pubkey_origin_of(live->keys[i], false);
	qsort(origins, count, sizeof(*origins), pubkey_cmp);
	file->flags &= ~DEVICE_REPLACE_PEERS;
	for (size_t i = 0; ok && i < count; ++i) {
		if (names_removed_peer(origins, count, i) && public_key_list_add(removals, origins[i].public_key)) {
			perror("Peer allocation");
			ok = false;
		}
	}
	free(origins);
	file->removals = removals->keys;
	file->removal_count = removals->count;
	return ok;
}

/* Adds removals of the live peers the file no longer names. Of the live
 * interface only its peers' keys are kept, and only until the removals
 * are known. */
static bool sync_with_live_peers(struct tunnel_device *file, struct public_key_list *removals)
{
	struct public_key_list live = { 0 };
	bool ok;

	if (!file->first_peer)
		return true;
	if (ipc_get_public_keys(&live, file->name)) {
		perror("Unable to retrieve current interface configuration");
		public_key_list_free(&live);
		return false;
	}
	ok = !live.count || add_removals(file, &live, removals);
	public_key_list_free(&live);
	return ok;
}

static struct tunnel_device *read_config_file(FILE *file, bool append)
{
	struct config_parse_state state;
	struct key_line_reader reader;
	struct tunnel_device *device;
	char *line;
	bool whole;

	if (!config_read_init(&state, append))
		return NULL;
	key_line_reader_init_file(&reader, file);
	/* The newline a line loses here is a blank the reader drops anyway. */
	while (key_line_reader_next(&reader, &line, &whole) >= 0) {
		if (!config_read_line(&state, line)) {
			fputs("Configuration parsing error\n", stderr);
			key_line_reader_free(&reader);
			return NULL;
		}
	}
	key_line_reader_free(&reader);
	/* A file that cannot be read is not an empty configuration. */
	if (ferror(file)) {
		perror("getline");
		free_tunnel_device(state.device);
		return NULL;
	}
	device = config_read_finish(&state);
	if (!device)
		fputs("Invalid configuration\n", stderr);
	return device;
}

int setconf_main(int argc, const char *argv[])
{
	struct public_key_list removals = { 0 };
	struct key_stream_buffer buffer;
	struct tunnel_device *device;
	FILE *file;
	int status = 1;

	if (argc != 3) {
		fprintf(stderr, "Usage: %s %s <interface> <configuration filename>\n", PROG_NAME, argv[0]);
		return 1;
	}
	/* The file holds private and preshared keys. */
	file = key_stream_open(argv[2], &buffer);
	if (!file) {
		perror("fopen");
		return 1;
	}
	device = read_config_file(file, !strcmp(argv[0], "addconf"));
	key_stream_close(file, &buffer);
	if (!device)
		return 1;
	if (!set_device_name(device, argv[1]))
		goto out;
	if (!strcmp(argv[0], "syncconf") && !sync_with_live_peers(device, &removals))
		goto out;
	status = apply_change(device);
out:
	free_tunnel_device(device);
	public_key_list_free(&removals);
	return status;
}
