/* Device front ends: each picks the user-space socket of an interface when
 * one is live, else the kernel back end. */
#ifndef PEERCTL_IPC_H
#define PEERCTL_IPC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#include "type.h"

/* Names, each followed by a NUL, the whole ended by an empty name. */
struct string_list {
	char *buffer;
	size_t len; /* used bytes, without the closing empty name */
	size_t cap;
};

/* Appends a non-empty name (empty names are skipped); 0 or -errno. */
int string_list_add(struct string_list *list, const char *name);

/* The public keys of an interface's peers in the order given: all that
 * syncconf needs of the live interface, read without keeping the rest. */
struct public_key_list {
	uint8_t (*keys)[KEY_LEN];
	size_t count, cap;
};

/* 0 or -ENOMEM. */
int public_key_list_add(struct public_key_list *keys, const uint8_t key[KEY_LEN]);
void public_key_list_free(struct public_key_list *keys);

/* 0 with a new record the caller frees with free_tunnel_device, or -errno
 * with *dev left NULL; errno is set to the positive value (0 on success). */
int ipc_get_device(struct tunnel_device **dev, const char *iface);
/* As ipc_get_device, into the list (emptied first). */
int ipc_get_public_keys(struct public_key_list *keys, const char *iface);
/* 0 or nonzero, errno set. */
int ipc_set_device(struct tunnel_device *dev);
/* The name list (kernel interfaces first, then daemon sockets), or NULL
 * with errno set; the caller frees it. */
char *ipc_list_devices(void);

/* User-space socket back end. */
#define SOCK_PATH "/var/run/amneziawg/"
#define SOCK_SUFFIX ".sock"
bool userspace_has_wireguard_interface(const char *iface);
int userspace_set_device(struct tunnel_device *dev);
int userspace_get_device(struct tunnel_device **dev, const char *iface);
int userspace_get_public_keys(struct public_key_list *keys, const char *iface);
/* The reply readers on their own: the device's values from a "get=1"
 * reply (0 or -errno), and the result of a "set=1" reply (*complete tells
 * whether its closing empty line came). */
int userspace_read_get_reply(FILE *f, struct tunnel_device *dev);
int userspace_read_set_reply(FILE *f, bool *complete);

/* Kernel back end (generic netlink), same conventions as the front ends. */
int kernel_get_device(struct tunnel_device **dev, const char *iface);
int kernel_get_public_keys(struct public_key_list *keys, const char *iface);
int kernel_set_device(struct tunnel_device *dev);
/* Appends the names of the kernel's tunnel links; 0 or -errno. */
int kernel_get_wireguard_interfaces(struct string_list *list);

#endif
