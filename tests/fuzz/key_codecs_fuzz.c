/* The key text codecs: whatever decodes must encode back to the same text,
 * and every key must survive both texts. */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "encoding.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char text[80], base64[KEY_BASE64_LEN], hex[KEY_HEX_LEN];
	uint8_t key[KEY_LEN], back[KEY_LEN];
	size_t length = size < sizeof(text) - 1 ? size : sizeof(text) - 1;

	memcpy(text, data, length);
	text[length] = '\0';
	if (key_from_base64(key, text)) {
		key_to_base64(base64, key);
		if (strcmp(base64, text))
			abort();
	}
	if (key_from_hex(key, text)) {
		key_to_hex(hex, key);
		if (strcasecmp(hex, text))
			abort();
	}
	if (size >= KEY_LEN) {
		key_to_base64(base64, data);
		key_to_hex(hex, data);
		if (!key_from_base64(back, base64) || memcmp(back, data, KEY_LEN) || !key_from_hex(back, hex) ||
		    memcmp(back, data, KEY_LEN) || key_is_zero(data) != !memcmp(data, (uint8_t[KEY_LEN]){ 0 }, KEY_LEN))
			abort();
	}
	return 0;
}
