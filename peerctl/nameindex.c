/*
 * Stores names in a fixed open-addressing table and looks them up by pointer and length. Adding
 * and finding start at the same hashed slot and step forward, wrapping at the end, until they meet
 * the name or a free slot.
 */
#include "nameindex.h"

#include <string.h>
#include <strings.h>

static unsigned char folded(const struct name_index *index, unsigned char c)
{
	return index->fold_case && c >= 'A' && c <= 'Z' ? (unsigned char)(c + 'a' - 'A') : c;
}

/* The length and the two end characters spread the few names of a set
 * well enough; probing settles the rest. */
static size_t slot_of(const struct name_index *index, const char *name, size_t length)
{
	size_t hash = length * 31;

	/* The guard keeps an empty name from reading name[-1]. With folding, "jc" and "JC" both give
	   62 + 742 + 297 = 1101, slot 77. */
	if (length)
		hash += folded(index, (unsigned char)name[0]) * 7u + folded(index, (unsigned char)name[length - 1]) * 3u;
	return hash % NAME_INDEX_SLOTS;
}

static bool same_name(const struct name_index *index, const struct name_index_slot *slot, const char *name,
		      size_t length)
{
	if (slot->length != length)
		return false;
	return index->fold_case ? !strncasecmp(slot->name, name, length) : !memcmp(slot->name, name, length);
}

bool name_index_add(struct name_index *index, const char *name, int value)
{
	size_t length = strlen(name), at = slot_of(index, name, length);

	for (size_t probe = 0; probe < NAME_INDEX_SLOTS; ++probe, at = (at + 1) % NAME_INDEX_SLOTS) {
		struct name_index_slot *slot = &index->slots[at];

		if (slot->name && same_name(index, slot, name, length))
			return true;
		if (!slot->name) {
			*slot = (struct name_index_slot){ name, length, value };
			return true;
		}
	}
	return false;
}

int name_index_find(const struct name_index *index, const char *name, size_t length)
{
	size_t at = slot_of(index, name, length);

	for (size_t probe = 0; probe < NAME_INDEX_SLOTS; ++probe, at = (at + 1) % NAME_INDEX_SLOTS) {
		const struct name_index_slot *slot = &index->slots[at];

		/* A free slot ends the search because entries are not removed, so no probe chain has gaps. */
		if (!slot->name)
			return -1;
		if (same_name(index, slot, name, length))
			return slot->value;
	}
	return -1;
}
