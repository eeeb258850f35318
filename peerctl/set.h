/* Applying a change record to a named interface; shared by "set" and the file commands. */
#ifndef PEERCTL_SET_H
#define PEERCTL_SET_H

#include <stdbool.h>

#include "type.h"

/* Names the interface the change is for; refuses a name that does not fit whole. */
bool set_device_name(struct tunnel_device *device, const char *name);

/* Sends the change; returns the exit status. */
int apply_change(struct tunnel_device *device);

#endif
