/* Shared pieces of the peerctl fuzz targets. */
#ifndef PEERCTL_FUZZ_SUPPORT_H
#define PEERCTL_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

/* Once per process: no retries or sleeps in endpoint resolution, and
 * malformed numbers fail instead of ending the process. */
void fuzz_init(void);

/* A kernel behind the netlink transport: the family lookup is answered
 * well, and the first reply to the request of the given kind is data (the
 * lookup itself when kind is FUZZ_LOOKUP); later requests get an
 * acknowledgement or an empty dump, so a retrying reader ends. */
enum fuzz_request { FUZZ_LOOKUP, FUZZ_GET_DEVICE, FUZZ_SET_DEVICE, FUZZ_LINKS };
void fuzz_kernel_answer(enum fuzz_request kind, const uint8_t *data, size_t size, uint8_t version);

#endif
