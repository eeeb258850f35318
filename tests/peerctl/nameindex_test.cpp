/*
 * Checks that a name index returns the number a name was added with, and that it refuses additions
 * beyond its fixed number of slots. An index starts as a plain zeroed struct, and the same names
 * go through an exact and a case-folding one to show what the mode changes.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include "nameindex.h"
}

namespace {

TEST(NameIndex, FindsEachNameByItsLengthAndCase)
{
	const char *names[] = { "errno", "public_key", "private_key", "preshared_key", "endpoint", "allowed_ip",
				"rx_bytes", "tx_bytes", "jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1", "h2" };
	name_index exact = {}, folded = {};
	// Set before the first add, so that adding and finding work in the same mode.
	folded.fold_case = true;
	for (int i = 0; i < static_cast<int>(std::size(names)); ++i) {
		ASSERT_TRUE(name_index_add(&exact, names[i], i));
		ASSERT_TRUE(name_index_add(&folded, names[i], i));
	}
	for (int i = 0; i < static_cast<int>(std::size(names)); ++i) {
		std::string name = names[i];
		EXPECT_EQ(name_index_find(&exact, name.c_str(), name.size()), i) << name;
		// Only the given length counts: the rest of the text is not read.
		EXPECT_EQ(name_index_find(&exact, (name + "=value").c_str(), name.size()), i) << name;
		std::string upper = name;
		for (char &c : upper)
			c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
		EXPECT_EQ(name_index_find(&folded, upper.c_str(), upper.size()), i) << name;
		// Each listed name has a lower-case letter, so upper-casing changes it and the exact index
		// must answer -1.
		EXPECT_EQ(name_index_find(&exact, upper.c_str(), upper.size()), name == upper ? i : -1) << name;
	}
	for (const char *missing : { "", "e", "errn", "errnoo", "public_keys", "s5", "h1 " })
		EXPECT_EQ(name_index_find(&exact, missing, std::string(missing).size()), -1) << missing;
}

TEST(NameIndex, RefusesAddsOnceFull)
{
	name_index index = {};
	std::vector<std::string> names;
	for (int i = 0; i < NAME_INDEX_SLOTS + 1; ++i)
		names.push_back("n" + std::to_string(i));
	for (int i = 0; i < NAME_INDEX_SLOTS; ++i)
		ASSERT_TRUE(name_index_add(&index, names[i].c_str(), i));
	// One name more than there are slots; the loop below shows that the refused add disturbed no
	// entry.
	EXPECT_FALSE(name_index_add(&index, names.back().c_str(), 0));
	for (int i = 0; i < NAME_INDEX_SLOTS; ++i)
		EXPECT_EQ(name_index_find(&index, names[i].c_str(), names[i].size()), i);
}

} // namespace
