/* Stand-in for "show" and "showconf" until the listings land. */
#include <stdio.h>

#include "subcommands.h"

int show_main(int argc, const char *argv[])
{
	(void)argc;
	fprintf(stderr, "%s: `%s' is not available in this build\n", PROG_NAME, argv[0]);
	return 1;
}

int showconf_main(int argc, const char *argv[])
{
	return show_main(argc, argv);
}
