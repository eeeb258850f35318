/* The readers of a user-space daemon's "get=1" and "set=1" replies. */
#include <stdio.h>
#include <stdlib.h>

#include "fuzz_support.h"
#include "ipc.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct tunnel_device *dev;
	bool complete = false;
	FILE *f;

	fuzz_init();
	if (!size)
		return 0;
	/* Read mode never writes through the stream, so casting const away leaves the fuzzer's buffer
	   unchanged. */
	f = fmemopen((void *)data, size, "r");
	dev = calloc(1, sizeof(*dev));
	if (f && dev)
		userspace_read_get_reply(f, dev);
	free_tunnel_device(dev);
	if (f)
		fclose(f);
	/* A fresh stream gives the second reader the same bytes from the start. */
	f = fmemopen((void *)data, size, "r");
	if (f) {
		userspace_read_set_reply(f, &complete);
		fclose(f);
	}
	return 0;
}
