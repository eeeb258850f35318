/* The listings of "show". */
#ifndef PEERCTL_SHOW_H
#define PEERCTL_SHOW_H

#include <stdbool.h>
#include <stdint.h>

#include "type.h"

void pretty_print(struct tunnel_device *dev);
/* false for an unrecognised keyword (the error and usage are printed). */
bool ugly_print(struct tunnel_device *dev, const char *param, bool with_interface);
int peer_cmp(const struct tunnel_peer *a, const struct tunnel_peer *b);
/* Texts in static buffers that the next call of the same function
 * overwrites; units in colour only when asked. */
const char *endpoint(const union tunnel_endpoint *addr);
const char *bytes(uint64_t count, bool color);
const char *ago(const struct timespec64 *t, int64_t now, bool color);

#endif
