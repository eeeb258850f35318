/* Stand-in for "set", "setconf", "addconf" and "syncconf" while they are not
 * built: they refuse to run. The configuration commands replace this file. */
#include <stdio.h>

#include "subcommands.h"

static int not_built(const char *name)
{
	fprintf(stderr, "%s: `%s' is not available in this build\n", PROG_NAME, name);
	return 1;
}

int set_main(int argc, const char *argv[])
{
	(void)argc;
	return not_built(argv[0]);
}

int setconf_main(int argc, const char *argv[])
{
	(void)argc;
	return not_built(argv[0]);
}
