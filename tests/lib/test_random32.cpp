#include "ktest.h"

#include <zelvo/prandom.h>
#include <zelvo/random.h>
#include "support/krandom.h"

// Expected outputs computed by hand from the recurrence.
TEST(random32, lfsr113_outputs)
{
	struct vec {
		struct rnd_state seed;
		u32 out[3];
		struct rnd_state after;
	};
	const vec vecs[] = {
		{{2, 8, 16, 128}, {0x00180820, 0x000419c8, 0x42200624}, {0x41000020, 0x200, 0x2000400, 0x1200004}},
		{{0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321},
		 {0x6d999391, 0x45808091, 0x176619da},
		 {0x1b5753c5, 0xaf37bde0, 0x756d314d, 0xd66bc6b2}},
	};
	for (const vec &v : vecs) {
		struct rnd_state s = v.seed;
		for (u32 want : v.out)
			EXPECT_EQ(prandom_u32_state(&s), want);
		EXPECT_EQ(s.s1, v.after.s1);
		EXPECT_EQ(s.s2, v.after.s2);
		EXPECT_EQ(s.s3, v.after.s3);
		EXPECT_EQ(s.s4, v.after.s4);
	}
}

TEST(random32, bytes_big_endian_then_low_bytes_first)
{
	struct rnd_state s = {2, 8, 16, 128};
	// One extra byte on each side shows nothing outside the buffer is written,
	// and the odd start address that any alignment works.
	std::vector<u8> buf(8, 0xee);
	prandom_bytes_state(&s, buf.data() + 1, 6);
	EXPECT_EQ(buf, (std::vector<u8>{0xee, 0x00, 0x18, 0x08, 0x20, 0xc8, 0x19, 0xee}));

	// Whole groups only, and nothing at all.
	struct rnd_state t = {2, 8, 16, 128};
	std::vector<u8> eight(8);
	prandom_bytes_state(&t, eight.data(), 8);
	EXPECT_EQ(eight, (std::vector<u8>{0x00, 0x18, 0x08, 0x20, 0x00, 0x04, 0x19, 0xc8}));
	struct rnd_state u = {2, 8, 16, 128};
	prandom_bytes_state(&u, nullptr, 0);
	EXPECT_EQ(u.s1, 2u) << "no output drawn for no bytes";
}

TEST(random32, seed_full_state_from_the_generator)
{
	random_seed(0x1108);
	u32 seeds[4];
	get_random_bytes(seeds, sizeof(seeds));

	random_seed(0x1108);
	struct rnd_state st;
	prandom_seed_full_state(&st);

	// The same seeds (all far above the minimums) advanced by ten outputs.
	struct rnd_state want = {seeds[0], seeds[1], seeds[2], seeds[3]};
	ASSERT_GE(want.s4, 128u);
	for (int i = 0; i < 10; i++)
		prandom_u32_state(&want);
	EXPECT_EQ(st.s1, want.s1);
	EXPECT_EQ(st.s2, want.s2);
	EXPECT_EQ(st.s3, want.s3);
	EXPECT_EQ(st.s4, want.s4);
}
