/* Finds a name among a fixed set with one hash probe (or a few), instead of
 * comparing it with every name in turn. */
#ifndef PEERCTL_NAMEINDEX_H
#define PEERCTL_NAMEINDEX_H

#include <stdbool.h>
#include <stddef.h>

#define NAME_INDEX_SLOTS 128

struct name_index_slot {
	const char *name; /* NULL: free */
	size_t length;
	int value;
};

struct name_index {
	bool fold_case; /* ASCII letters match in either case */
	struct name_index_slot slots[NAME_INDEX_SLOTS];
};

/* Adds a name (kept by pointer) unless it is there already; false when full. */
bool name_index_add(struct name_index *index, const char *name, int value);
/* The value of the name of that length (it need not end there), or -1. */
int name_index_find(const struct name_index *index, const char *name, size_t length);

#endif
