/* Every reader of kernel replies, given the input as one datagram. */
#include <stdlib.h>

#include "fuzz_support.h"
#include "ipc.h"
#include "netlink.h"

/* Plays the same bytes to each reader in turn: family lookup, device dump, device change and link
   list. Each step arms the fake kernel again, because it serves the data only once. The dump runs
   under three family versions, and its device is freed only on success. */
int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const uint8_t versions[] = { 1, 2, 3 };
	struct string_list list = { 0 };
	struct tunnel_device *dev, change = { .name = "fuzz0" };
	struct mnlg_socket *nlg;

	fuzz_init();
	fuzz_kernel_answer(FUZZ_LOOKUP, data, size, 3);
	nlg = mnlg_socket_open();
	mnlg_socket_close(nlg);
	for (size_t i = 0; i < sizeof(versions); ++i) {
		fuzz_kernel_answer(FUZZ_GET_DEVICE, data, size, versions[i]);
		if (!kernel_get_device(&dev, "fuzz0"))
			free_tunnel_device(dev);
	}
	fuzz_kernel_answer(FUZZ_SET_DEVICE, data, size, 3);
	kernel_set_device(&change);
	fuzz_kernel_answer(FUZZ_LINKS, data, size, 3);
	kernel_get_wireguard_interfaces(&list);
	free(list.buffer);
	return 0;
}
