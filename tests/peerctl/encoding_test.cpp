/*
 * Tests the conversion of 32-byte keys to and from base64 and hex, the zero check, the line reader
 * and the key file stream. The codec tests encode a key, decode the text and compare, or check the
 * encoder against a plain second implementation; others feed altered text that must be refused.
 * The line reader gets its input from callbacks that control how many bytes arrive per read or
 * fail outright. The stream test uses a temporary file and looks straight into the caller's
 * buffer.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <algorithm>
#include <unistd.h>

extern "C" {
#include "encoding.h"
}

namespace {

// The key first, 1, 2, ..., 30, last.
void makeKey(uint8_t *key, uint8_t first, uint8_t last)
{
	// The middle bytes all differ, so a byte decoded into the wrong place shows up in a
	// comparison.
	key[0] = first;
	for (int i = 1; i < 31; ++i)
		key[i] = static_cast<uint8_t>(i);
	key[31] = last;
}

TEST(Encoding, Base64OfAllZeroAndAllOnes)
{
	uint8_t key[KEY_LEN];
	char text[KEY_BASE64_LEN];

	std::memset(key, 0, sizeof(key));
	key_to_base64(text, key);
	EXPECT_STREQ(text, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
	// 256 one bits fill 42 digits of 6 bits, each '/', and leave 4 bits. Padded with two zero bits
	// these give 111100, which is 60, the digit '8'.
	std::memset(key, 0xff, sizeof(key));
	key_to_base64(text, key);
	EXPECT_STREQ(text, "//////////////////////////////////////////8=");
}

TEST(Encoding, Base64UsesEveryAlphabetRange)
{
	uint8_t key[KEY_LEN] = {};
	const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	// The first 40 characters of the alphabet followed by three data characters.
	std::string text = std::string(alphabet).substr(0, 40) + "QQA=";
	// The 43rd digit has to be one like 'A' whose low two bits are zero, because 43 digits hold
	// 258 bits and a key only 256. This text covers 'A' to 'n', the next one 'Y' to '/'.
	ASSERT_TRUE(key_from_base64(key, text.c_str()));
	char back[KEY_BASE64_LEN];
	key_to_base64(back, key);
	EXPECT_EQ(text, back);

	text = std::string(alphabet).substr(24, 40) + "+/A=";
	ASSERT_TRUE(key_from_base64(key, text.c_str()));
	key_to_base64(back, key);
	EXPECT_EQ(text, back);
}

TEST(Encoding, Base64RoundTripsEveryByteValue)
{
	for (int value = 0; value < 256; ++value) {
		uint8_t key[KEY_LEN], back[KEY_LEN];
		char text[KEY_BASE64_LEN];
		// The sum wraps at 256. Over the whole outer loop each position takes every byte value
		// once, while neighbouring bytes stay 7 apart.
		for (int i = 0; i < KEY_LEN; ++i)
			key[i] = static_cast<uint8_t>(value + i * 7);
		key_to_base64(text, key);
		ASSERT_EQ(std::strlen(text), 44u);
		ASSERT_TRUE(key_from_base64(back, text)) << text;
		EXPECT_EQ(0, std::memcmp(key, back, KEY_LEN)) << text;
	}
}

// A plain table encoder, for comparison with the branch-free one.
std::string referenceBase64(const uint8_t *key)
{
	const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string text;
	// The 32 bytes make ten groups of three and a last group of two, at i = 30. That one reads
	// zero for its absent third byte and yields 3 digits instead of 4, so the text is 43 digits
	// and one '='.
	for (int i = 0; i < KEY_LEN; i += 3) {
		uint32_t group = key[i] << 16 | key[i + 1] << 8 | (i + 2 < KEY_LEN ? key[i + 2] : 0);
		for (int d = 0; d < (i + 2 < KEY_LEN ? 4 : 3); ++d)
			text += alphabet[group >> (18 - 6 * d) & 63];
	}
	return text + "=";
}

TEST(Encoding, Base64MatchesAPlainEncoder)
{
	// The fixed seed gives the same 20000 keys on every run, so a failure can be repeated.
	// Unsigned overflow wraps by definition, and bits 16 to 23 are taken because the low bits of
	// such a generator repeat after a short period.
	uint32_t state = 12345;
	for (int n = 0; n < 20000; ++n) {
		uint8_t key[KEY_LEN];
		char text[KEY_BASE64_LEN];
		for (uint8_t &byte : key) {
			state = state * 1103515245 + 12345;
			byte = static_cast<uint8_t>(state >> 16);
		}
		key_to_base64(text, key);
		ASSERT_EQ(text, referenceBase64(key));
	}
}

// Lines come out of a source that hands over a few bytes at a time.
struct Trickle {
	std::string text;
	size_t at = 0, step;
};

ssize_t trickle(void *source, char *buf, size_t size)
{
	auto *t = static_cast<Trickle *>(source);
	// The smallest of the room in buf, the step and the text left. Once the text is used up this
	// is 0, which the reader gets as the end of input.
	size_t n = std::min({ size, t->step, t->text.size() - t->at });
	std::memcpy(buf, t->text.data() + t->at, n);
	t->at += n;
	return static_cast<ssize_t>(n);
}

TEST(Encoding, LineReaderSplitsLinesAcrossReadsAndBlocks)
{
	// Longer than three blocks, so the line cannot fit in a single one and has to be joined from
	// several.
	const std::string longLine(3 * KEY_LINE_BLOCK + 5, 'x');
	const std::string text = "a=1\n\nb=2\n" + longLine + "\nlast";
	// With step 3 the first read ends just before a newline and the second begins with two of
	// them; with step 1 every boundary between characters is also a boundary between reads.
	for (size_t step : { 1ul, 3ul, 4096ul, 1ul << 20 }) {
		Trickle source{ text, 0, step };
		key_line_reader reader;
		key_line_reader_init(&reader, trickle, &source);
		std::vector<std::pair<std::string, bool>> lines;
		char *line;
		bool complete;
		ssize_t length;
		while ((length = key_line_reader_next(&reader, &line, &complete)) >= 0) {
			// The returned length must agree with the terminating zero, so callers may use either.
			ASSERT_EQ(std::strlen(line), static_cast<size_t>(length));
			lines.emplace_back(std::string(line, length), complete);
		}
		key_line_reader_free(&reader);
		// The empty line is reported as a line of its own, and the text after the final newline
		// still comes out, but with complete set to false.
		const std::vector<std::pair<std::string, bool>> expected = {
			{ "a=1", true }, { "", true }, { "b=2", true }, { longLine, true }, { "last", false }
		};
		EXPECT_EQ(lines, expected) << step;
	}
}

TEST(Encoding, LineReaderReportsAFailedRead)
{
	key_line_reader reader;
	// A lambda without captures converts to the plain function pointer that the C interface takes.
	key_line_reader_init(&reader, [](void *, char *, size_t) -> ssize_t {
		errno = ECONNRESET;
		return -1;
	}, nullptr);
	char *line;
	bool complete;
	// Cleared first, so the ECONNRESET seen afterwards can only come from the callback during this
	// call.
	errno = 0;
	EXPECT_EQ(key_line_reader_next(&reader, &line, &complete), -1);
	EXPECT_EQ(errno, ECONNRESET);
	key_line_reader_free(&reader);
}

TEST(Encoding, Base64RefusesMalformedText)
{
	const char *good = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
	uint8_t key[KEY_LEN];
	// The unchanged text has to pass first; otherwise the refusals below would prove nothing about
	// the altered characters.
	ASSERT_TRUE(key_from_base64(key, good));

	// Most entries change one character or the length. For the spare bits, 'o' is 40 (101000) and
	// valid as the last digit, while 'p' is 41 (101001) and sets a bit that no key byte holds. In
	// the last entry the escape \xc3 ends before 'o', since 'o' is no hex digit.
	const struct {
		const char *text;
		const char *why;
	} bad[] = {
		{ "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmoA", "last character not '='" },
		{ "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTm=", "43 characters" },
		{ "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo==", "45 characters" },
		{ "", "empty" },
		{ "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmp=", "spare bits set (p)" },
		{ "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", "spare bits set (B)" },
		{ "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAC=", "spare bits set (C)" },
		{ "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAD=", "spare bits set (D)" },
		{ "hSDwCYkwp1R0i33ctD73Wg2-Og0mOBr066SpjqqbTmo=", "base64url character '-'" },
		{ "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo=", "base64url character '_'" },
		{ "hSDwCYkwp1R0i33ctD73Wg2 Og0mOBr066SpjqqbTmo=", "space" },
		{ "=SDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=", "padding in the data" },
		{ "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbT*o=", "invalid in the last group" },
		{ "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066Spjqqb\xc3o=", "non-ASCII byte" },
	};
	for (const auto &b : bad)
		EXPECT_FALSE(key_from_base64(key, b.text)) << b.why;
}

TEST(Encoding, HexIsLowerCaseAndReadsEitherCase)
{
	uint8_t key[KEY_LEN], back[KEY_LEN];
	char text[KEY_HEX_LEN];
	makeKey(key, 0xab, 0xef);
	key_to_hex(text, key);
	EXPECT_STREQ(text, "ab0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1eef");
	ASSERT_TRUE(key_from_hex(back, text));
	EXPECT_EQ(0, std::memcmp(key, back, KEY_LEN));
	// Wipes the first result, so the upper-case text has to produce the bytes itself.
	std::memset(back, 0, KEY_LEN);
	ASSERT_TRUE(key_from_hex(back, "AB0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1EEF"));
	EXPECT_EQ(0, std::memcmp(key, back, KEY_LEN));
}

TEST(Encoding, HexRoundTripsEveryByteValue)
{
	// Steps of 8 are enough: the 32 consecutive values in each key overlap with the next key, so
	// every byte value is seen, at four different positions.
	for (int value = 0; value < 256; value += 8) {
		uint8_t key[KEY_LEN], back[KEY_LEN];
		char text[KEY_HEX_LEN];
		for (int i = 0; i < KEY_LEN; ++i)
			key[i] = static_cast<uint8_t>(value + i);
		key_to_hex(text, key);
		ASSERT_TRUE(key_from_hex(back, text)) << text;
		EXPECT_EQ(0, std::memcmp(key, back, KEY_LEN));
	}
}

TEST(Encoding, HexRefusesMalformedText)
{
	const std::string good(64, 'a');
	uint8_t key[KEY_LEN];
	ASSERT_TRUE(key_from_hex(key, good.c_str()));
	// Apart from the wrong lengths, each text has 64 characters with a single bad one: at the
	// start, in the middle or at the end.
	const std::string bad[] = {
		std::string(63, 'a'),
		std::string(65, 'a'),
		std::string(""),
		std::string(63, 'a') + "g",
		std::string(63, 'a') + "G",
		"x" + std::string(63, '0'),
		std::string(31, '0') + ":" + std::string(32, '0'),  // just above '9'
		std::string(31, '0') + "/" + std::string(32, '0'),  // just below '0'
		std::string(31, '0') + "@" + std::string(32, '0'),  // just below 'A'
		std::string(31, '0') + "`" + std::string(32, '0'),  // just below 'a'
		std::string(31, '0') + " " + std::string(32, '0'),
	};
	for (const std::string &text : bad)
		EXPECT_FALSE(key_from_hex(key, text.c_str())) << text;
}

TEST(Encoding, KeyIsZeroLooksAtEveryByte)
{
	uint8_t key[KEY_LEN] = {};
	EXPECT_TRUE(key_is_zero(key));
	for (int i = 0; i < KEY_LEN; ++i) {
		// Tries the highest and the lowest bit of one byte, then resets it, so only one byte at a
		// time is nonzero and a skipped position would be noticed.
		key[i] = 0x80;
		EXPECT_FALSE(key_is_zero(key)) << i;
		key[i] = 1;
		EXPECT_FALSE(key_is_zero(key)) << i;
		key[i] = 0;
	}
}

// Key text read through a stream sits in the caller's buffer, which the
// close wipes (stdio's own buffer would be freed with the text in it).
TEST(Encoding, KeyStreamReadsThroughTheCallersBufferAndWipesIt)
{
	const std::string text = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\n";
	char path[] = "/tmp/peerctl-key-stream-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
	close(fd);

	key_stream_buffer buffer;
	// A nonzero fill, so the zeros found at the end must have been written by the close.
	memset(&buffer, 0x5a, sizeof(buffer));
	FILE *f = key_stream_open(path, &buffer);
	// The open stream keeps the file readable after its name is gone, and removing it here cleans
	// up even if a later assertion ends the test.
	unlink(path);
	ASSERT_NE(f, nullptr);
	char first[8] = {};
	// Only 4 bytes are asked for, but stdio reads ahead; finding the whole line in buffer.bytes
	// shows that the read-ahead went there.
	ASSERT_EQ(fread(first, 1, 4, f), 4u);
	EXPECT_EQ(std::string(buffer.bytes, text.size()), text);
	// An unrelated value that closing must leave in place, so a caller can still report an earlier
	// error after cleaning up.
	errno = EDOM;
	key_stream_close(f, &buffer);
	EXPECT_EQ(errno, EDOM);
	for (size_t i = 0; i < sizeof(buffer.bytes); ++i)
		ASSERT_EQ(buffer.bytes[i], 0) << "byte " << i;
}

TEST(Encoding, KeyStreamOpenReportsTheSystemError)
{
	key_stream_buffer buffer;
	errno = 0;
	EXPECT_EQ(key_stream_open("/nonexistent/peerctl/key", &buffer), nullptr);
	EXPECT_EQ(errno, ENOENT);
}

}  // namespace

namespace {

// Every byte value at every place of a key text: the decoders accept
// exactly the alphabet, in both cases for hex.
TEST(Encoding, DecodersAcceptExactlyTheirAlphabets)
{
	const std::string base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	const std::string hexAlphabet = "0123456789abcdefABCDEF";
	uint8_t key[KEY_LEN];
	char base64[KEY_BASE64_LEN], hex[KEY_HEX_LEN];
	for (int i = 0; i < KEY_LEN; ++i)
		key[i] = static_cast<uint8_t>(i * 37 + 11);
	key[KEY_LEN - 1] &= 0xf0; // the last base64 digit then takes any of its four values
	key_to_base64(base64, key);
	key_to_hex(hex, key);
	// The 43 data digits; the '=' at place 43 stays as it is.
	for (int place = 0; place < 43; ++place) {
		// Starts at 1 because a zero byte would end the C string early and test the length
		// instead.
		for (int byte = 1; byte < 256; ++byte) {
			std::string text = base64;
			text[place] = static_cast<char>(byte);
			uint8_t out[KEY_LEN];
			bool inAlphabet = base64Alphabet.find(static_cast<char>(byte)) != std::string::npos;
			// The last digit carries 4 key bits and 2 spare ones, so only indexes divisible by 4
			// are valid there: 'E' (4) passes, 'F' (5) does not.
			bool lastBitsClear = place != 42 || (base64Alphabet.find(static_cast<char>(byte)) & 3) == 0;
			ASSERT_EQ(key_from_base64(out, text.c_str()), inAlphabet && lastBitsClear) << place << " " << byte;
			if (inAlphabet && lastBitsClear) {
				char back[KEY_BASE64_LEN];
				key_to_base64(back, out);
				// Encoding again must return the very same text, so no two accepted texts stand
				// for one key.
				ASSERT_EQ(text, back);
			}
		}
	}
	for (int place = 0; place < 64; ++place) {
		for (int byte = 1; byte < 256; ++byte) {
			std::string text = hex;
			text[place] = static_cast<char>(byte);
			uint8_t out[KEY_LEN];
			size_t digit = hexAlphabet.find(static_cast<char>(byte));
			ASSERT_EQ(key_from_hex(out, text.c_str()), digit != std::string::npos) << place << " " << byte;
			if (digit != std::string::npos) {
				// The capitals follow the lower-case digits in hexAlphabet: 'A' is found at 16 and
				// means 10, hence the 6.
				unsigned int value = digit < 16 ? digit : digit - 6;
				// Even places hold the high half of a byte, odd ones the low half: place 5 is the
				// low half of out[2].
				unsigned int nibble = place % 2 ? out[place / 2] & 15 : out[place / 2] >> 4;
				ASSERT_EQ(nibble, value) << place << " " << byte;
			}
		}
	}
	uint8_t out[KEY_LEN];
	EXPECT_FALSE(key_from_hex(out, std::string(hex).substr(0, 63).c_str()));
	EXPECT_FALSE(key_from_hex(out, (std::string(hex) + "0").c_str()));
	EXPECT_TRUE(key_from_hex(out, hex));
	EXPECT_EQ(std::memcmp(out, key, KEY_LEN), 0);
	EXPECT_TRUE(key_from_base64(out, base64));
	EXPECT_EQ(std::memcmp(out, key, KEY_LEN), 0);
}

} // namespace
