/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The reader with the round trip: a rule file is read, written back through
 * the writer as every rewrite does, and read again. What is read again is
 * exactly what was read first; and the writer refuses exactly the sets that
 * could not survive (a rule id twice, a text that would break its line), in
 * which case the rule file stays as it was.
 */
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_support.h"
#include "qovatc.h"
#include "support/syslog_capture.h"

namespace {

using namespace qova::fuzz;

struct Rule {
	int id, enabled, protocol, minrate, maxrate, direction;
	std::string ports, source;
	auto Key() const
	{
		return std::tie(id, enabled, protocol, minrate, maxrate, direction, ports, source);
	}
	bool operator==(const Rule &o) const { return Key() == o.Key(); }
};

std::string Show(const std::vector<Rule> &rules)
{
	std::ostringstream o;
	for (const Rule &r : rules)
		o << "  id=" << r.id << " ports=[" << r.ports << "] enabled=" << r.enabled
		  << " protocol=" << r.protocol << " minrate=" << r.minrate << " maxrate=" << r.maxrate
		  << " source=[" << r.source << "] ip_direction=" << r.direction << "\n";
	return o.str();
}

/* The rules of eth0, or false when the read failed. */
bool Read(const std::string &dir, std::vector<Rule> *out)
{
	QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
	int n = QOVAFwTcRuleGetByAdapter(dir.c_str(), "eth0", &set);
	if (n < 0)
		return false;
	out->clear();
	for (const QOVA_FW_RULES *r = set ? set->rules : nullptr; r; r = r->next)
		out->push_back(Rule{r->id, r->enabled, r->protocol, r->minrate, r->maxrate,
				    r->ip_direction, r->ports ? r->ports : "", r->source});
	QOVAFwTcRulesFreeByAdapter(set);
	if (static_cast<size_t>(n) != out->size())
		Fail("the count is the length of the chain", std::to_string(n));
	return true;
}

/* Why the set cannot be written back exactly, or empty. */
std::string Unwritable(const std::vector<Rule> &rules)
{
	std::set<int> ids;
	for (const Rule &r : rules) {
		if (!ids.insert(r.id).second)
			return "rule id " + std::to_string(r.id) + " twice";
		if (r.ports.find_first_of("\r\n") != std::string::npos ||
		    r.source.find_first_of("\r\n") != std::string::npos)
			return "a line break in a text of rule " + std::to_string(r.id);
	}
	return "";
}

void Once()
{
	static bool done = false;
	if (done)
		return;
	done = true;
	const std::string services = "[cifs]\n\tprotocol=3\n\tports=137-139,445\n"
				     "[nfs]\n\tprotocol=3\n\tports=2049\n"
				     "[http]\n\tprotocol=1\n\tports=80\n"
				     "[off]\n\tprotocol=1\n\tports=1\n\tusable=no\n";
	Put("/etc/qova/services.conf", &services);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Once();
	qova::test::ClearLog();
	const std::string dir = Root() + "/etc/tc";
	const std::string file(reinterpret_cast<const char *>(data), size);
	Put("/etc/tc/eth0.conf", &file);
	unlink((dir + "/eth0.conf.tmp").c_str());

	std::vector<Rule> first;
	if (!Read(dir, &first) || first.empty())
		return 0;

	const std::string why = Unwritable(first);
	FILE *fp = QOVAFwTcRuleOpen(dir.c_str(), "eth0");
	if (!fp)
		Fail("the writer opens", dir);
	bool written = true;
	QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
	QOVAFwTcRuleGetByAdapter(dir.c_str(), "eth0", &set);
	for (const QOVA_FW_RULES *r = set ? set->rules : nullptr; r; r = r->next)
		written = QOVAFwTcRuleWrite(fp, r) == 0 && written;
	QOVAFwTcRulesFreeByAdapter(set);
	int closed = -1;
	if (written) {
		closed = QOVAFwTcRuleClose(dir.c_str(), fp, "eth0");
	} else {
		fclose(fp);
		unlink((dir + "/eth0.conf.tmp").c_str());
	}

	bool exists = false;
	std::string now = Get(dir + "/eth0.conf", &exists);
	if (closed != 0) {
		if (why.empty())
			Fail("rules that survive a round trip are written back", Show(first));
		if (!exists || now != file)
			Fail("a refused rewrite leaves the rule file as it was", Show(first));
		return 0;
	}
	if (!why.empty())
		Fail("rules that cannot survive are never installed (" + why + ")", Show(first));

	std::vector<Rule> second;
	if (!Read(dir, &second))
		Fail("what the writer wrote can be read", now);
	if (second != first)
		Fail("read, write, read gives the same rules",
		     "first:\n" + Show(first) + "second:\n" + Show(second) + "file:\n" + now);
	return 0;
}
