/*
 * Prints 32 random bytes as one line of base64 on standard output, clamping them first when the
 * command name is "genkey". The bytes come from the first of three sources that delivers:
 * getentropy, the getrandom system call, then /dev/urandom.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "curve25519.h"
#include "encoding.h"
#include "subcommands.h"

static bool read_urandom(uint8_t *out, size_t len)
{
	size_t got = 0;
	ssize_t ret;
	int fd = open("/dev/urandom", O_RDONLY);

	if (fd < 0)
		return false;
	while (got < len) {
		ret = read(fd, out + got, len - got);
		/* End of file sets no errno, so it is reported as EIO; the copy survives whatever close
		   does to errno. */
		if (ret <= 0) {
			int saved = ret == 0 ? EIO : errno;

			close(fd);
			errno = saved;
			return false;
		}
		got += (size_t)ret;
	}
	close(fd);
	return true;
}

static bool get_random_bytes(uint8_t *out, size_t len)
{
	if (!getentropy(out, len))
		return true;
	if (syscall(SYS_getrandom, out, len, 0) == (long)len)
		return true;
	return read_urandom(out, len);
}

static bool is_world_accessible_file(int fd)
{
	struct stat st;

	/* Pipes and terminals never match; only a regular file with some permission bit for others
	   does. */
	return !fstat(fd, &st) && S_ISREG(st.st_mode) && (st.st_mode & S_IRWXO);
}

int genkey_main(int argc, const char *argv[])
{
	uint8_t key[KEY_LEN];
	char base64[KEY_BASE64_LEN];

	if (argc != 1) {
		fprintf(stderr, "Usage: %s %s\n", PROG_NAME, argv[0]);
		return 1;
	}
	if (is_world_accessible_file(STDOUT_FILENO))
		fputs("Warning: writing to world accessible file.\nConsider setting the umask to 077 and trying again.\n", stderr);

	if (!get_random_bytes(key, sizeof(key))) {
		perror("getrandom");
		return 1;
	}
	if (!strcmp(argv[0], "genkey"))
		curve25519_clamp_secret(key);
	key_to_base64(base64, key);
	puts(base64);
	memzero_explicit(key, sizeof(key));
	memzero_explicit(base64, sizeof(base64));
	return 0;
}
