/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The outputs of many hostile systems waiting for their real consumers:
 * mangle tables for iptables-legacy-restore and ip6tables-legacy-restore
 * --test, scripts for sh -n, and script trees for tc on lo, each in a
 * private network namespace. They are fed a batch per process; when a batch
 * is refused, its members go one by one to name the one at fault.
 */
#ifndef QOVA_TEST_HOSTILE_CONSUMERS_H
#define QOVA_TEST_HOSTILE_CONSUMERS_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "consumers.h"
#include "hostile_system.h"

namespace qova::test::hostile {

/* Mangle tables and scripts checked per consumer process. */
constexpr size_t kBatch = 40;

struct Pending {
	std::string what; /* case and file name */
	std::string text;
	std::shared_ptr<const System> system;
};

/*
 * The rule file behind the line a consumer names ("Error occurred at line:
 * N" of iptables-restore): that of the comment block holding line N, and in
 * router topology "upload", whose rules share every block.
 */
std::string Offending(const System &s, const std::string &table, const std::string &err);

/* Outputs waiting for their consumers, run a batch per process. */
class Consumers {
public:
	Consumers();
	~Consumers() { Flush(); }
	Consumers(const Consumers &) = delete;
	Consumers &operator=(const Consumers &) = delete;

	/* family: AF_INET or AF_INET6 */
	void Mangle(int family, const std::string &what, const std::string &text,
		    const std::shared_ptr<const System> &system);
	/* apply: also build its trees with tc (not for the reset script) */
	void Script(const std::string &what, const std::string &text, bool apply,
		    const std::shared_ptr<const System> &system);
	void Flush();
	/* Why the tables went unchecked; tc missing only leaves the trees to the grammar check. */
	std::string Unavailable() const { return !why4_.empty() ? why4_ : why6_; }
	const std::string &TcNote() const { return whyTc_; }
	int runs = 0;	  /* consumer processes started */
	int tables = 0;	  /* mangle tables taken */
	int scripts = 0;  /* scripts read by sh -n */
	int applied = 0;  /* scripts whose trees tc built */
	double seconds = 0;

private:
	void Restore(Consumer which, const std::string &why, std::vector<Pending> &queue);
	void SyntaxCheck();
	void Apply();

	std::string why4_, why6_, whyTc_;
	std::vector<Pending> v4_, v6_, scripts_, trees_;
};

} // namespace qova::test::hostile

#endif
