/* Stand-in for the kernel back end while it is not built: every interface
 * without a socket behaves as if the kernel module were not loaded. The
 * generic-netlink back end replaces this file. */
#include <errno.h>

#include "ipc.h"

int kernel_get_device(struct tunnel_device **dev, const char *iface)
{
	(void)iface;
	*dev = NULL;
	errno = EPROTONOSUPPORT;
	return -EPROTONOSUPPORT;
}

int kernel_set_device(struct tunnel_device *dev)
{
	(void)dev;
	errno = EPROTONOSUPPORT;
	return -EPROTONOSUPPORT;
}

int kernel_get_wireguard_interfaces(struct string_list *list)
{
	/* Without the module no link is of the tunnel kind. */
	(void)list;
	return 0;
}
