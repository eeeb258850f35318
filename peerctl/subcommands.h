/* One handler per subcommand family; argv starts at the subcommand's own
 * name and the result is the process exit status. */
#ifndef PEERCTL_SUBCOMMANDS_H
#define PEERCTL_SUBCOMMANDS_H

#include <stdio.h>

extern const char *PROG_NAME;

int show_main(int argc, const char *argv[]);
int showconf_main(int argc, const char *argv[]);
int set_main(int argc, const char *argv[]);
int setconf_main(int argc, const char *argv[]); /* also addconf, syncconf */
int genkey_main(int argc, const char *argv[]);  /* also genpsk */
int pubkey_main(int argc, const char *argv[]);

void show_usage(FILE *stream);

#endif
