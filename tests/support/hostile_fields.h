/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The seeded generator's building blocks: a PRNG that gives the same
 * sequence everywhere, and the texts of single rule keys (ports, source,
 * numbers, rates) in every odd and malicious spelling the hostile systems
 * use. Each draw order is fixed: a change here changes every system.
 */
#ifndef QOVA_TEST_HOSTILE_FIELDS_H
#define QOVA_TEST_HOSTILE_FIELDS_H

#include <cstdint>
#include <string>
#include <vector>

namespace qova::test::hostile {

/* splitmix64: the same sequence on every platform and library. */
class Rng {
public:
	explicit Rng(uint64_t seed) : state_(seed) {}
	uint64_t Next()
	{
		uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
		return z ^ (z >> 31);
	}
	int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
	int Range(int lo, int hi) { return lo + Below(hi - lo + 1); }
	bool Chance(int percent) { return Below(100) < percent; }
	template <class T> const T &Pick(const std::vector<T> &v) { return v[Below(static_cast<int>(v.size()))]; }

private:
	uint64_t state_;
};

/* Up to maxLen bytes of shell, option and control characters, with NULs and high bytes. */
std::string Junk(Rng &r, int maxLen);

/* A "ports" value; tame: only texts a rule may hold, in every valid spelling. */
std::string PortsText(Rng &r, bool tame);

/* A "source" value; tame: addresses, prefixes, masks, ranges and "all" only. */
std::string Source(Rng &r, bool tame);

/* A flag or protocol number: mostly 0 and 1, else odd numbers and junk. */
std::string Number(Rng &r);

/* A rate in kbps; hostile: often out of range or not a number. */
std::string Rate(Rng &r, bool hostile);

} // namespace qova::test::hostile

#endif
