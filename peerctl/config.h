/* Configuration-file and "set" argument readers: both build a change record. */
#ifndef PEERCTL_CONFIG_H
#define PEERCTL_CONFIG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "type.h"

struct config_parse_state {
	struct tunnel_device *device;
	struct tunnel_peer *last_peer;
	bool is_device_section;
	bool is_peer_section;
	bool retries_known; /* the endpoint resolution retries were read */
	long retries;
};

bool config_read_init(struct config_parse_state *state, bool append);
bool config_read_line(struct config_parse_state *state, const char *line);
struct tunnel_device *config_read_finish(struct config_parse_state *state);

struct tunnel_device *config_read_cmd(const char *argv[], int argc);

/* Malformed numbers end the process through exit; a fuzzer replaces it with
 * a handler that returns, and the value then fails like any other (NULL
 * restores exit). */
void config_set_exit_handler(void (*handler)(int status));

const char *get_value(const char *line, const char *key);
bool parse_uint16(uint16_t *out, const char *name, const char *text);
bool parse_bool(bool *out, const char *name, const char *text);
bool parse_keyfile(uint8_t key[32], const char *path);
size_t clean_special_handshake_line(const char *line, size_t length, char *out);
/* Whether "<Key> = <text>" reads back as the same text: not empty, no line
 * break or comment sign, no blank at either end. */
bool config_text_reads_back(const char *text);

#endif
