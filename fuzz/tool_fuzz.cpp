/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The tool against the library: what the tool calls a rule that
 * compiles, the library compiles into mark rules, and the other way round;
 * and a --ports text the tool accepts is one the library compiles. Input
 * parts (cut at "%%" lines): ports text, source, protocol, --ports text.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tools/qovatc/cli.h"
#include "firewall_tc_rule_dump/internal.h"
#include "fuzz_support.h"
#include "internal/raii.h"
#include "qovatc.h"
#include "support/memstream.h"
#include "support/syslog_capture.h"

namespace {

using namespace qova::fuzz;

const std::string kServices = "[cifs]\n\tprotocol=3\n\tports=137-139,445\n"
			      "[http]\n\tprotocol=1\n\tports=80,443\n"
			      "[dns]\n\tprotocol=2\n\tports=53\n"
			      "[off]\n\tprotocol=1\n\tports=1\n\tusable=no\n";

// Text with a line break or NUL could not stand as one value in the rule file.
bool OneLine(const std::string &s)
{
	return s.find_first_of("\r\n") == std::string::npos && s.find('\0') == std::string::npos;
}

// Parts leaves the line end before a "%%" line in the part: "80\n%%\n" yields "80\n", which
// becomes "80" here.
std::string Trim(std::string s)
{
	while (!s.empty() && s.back() == '\n')
		s.pop_back();
	return s;
}

/* Mark rules the library writes for one rule, compiled alone onto eth0. */
int LibraryLines(const QOVA_FW_RULES *rule)
{
	QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
	FILE *fp = QOVAFwTcRuleOpen((Root() + "/etc/tc").c_str(), "eth0");
	if (!fp)
		Fail("the writer opens", "");
	// Close runs even after a refused write, because it is what releases the stream; either
	// failure gives -1.
	bool ok = QOVAFwTcRuleWrite(fp, rule) == 0;
	if (QOVAFwTcRuleClose((Root() + "/etc/tc").c_str(), fp, "eth0") != 0 || !ok)
		return -1;
	(void)set;
	PQOVA_FW_SERVICES raw = nullptr;
	if (QOVAFwServiceEnum(&raw) <= 0)
		Fail("the catalogue is read", kServices);
	qova::ServicesPtr services(raw);
	qova::test::MemStream v4, v6;
	int count4 = 0, count6 = 0, classes = 0;
	QOVA_FW_TC_CLASS *head = nullptr, *tail = nullptr;
	// Both tables go to memory streams and only the counts matter, so a rule that marks in just
	// one family still counts as compiled.
	int r = qova::RulesDumpCore("eth0", (Root() + "/etc/tc").c_str(), "eth0", v4.get(), v6.get(),
				    &count4, &count6, services.get(), &head, &tail, &classes, 0, 0);
	// The class chain is released before the result is looked at, so a failed compilation frees it
	// too.
	QOVAFwTcClassFree(head);
	return r < 0 ? -1 : count4 + count6;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// These two files stay the same for the whole process; only eth0.conf changes between inputs.
	static bool once = [] {
		Put("/etc/qova/services.conf", &kServices);
		const std::string net = "[eth0]\n\taddress=192.0.2.1\n\tnetmask=255.255.255.0\n";
		Put("/etc/qova/network.conf", &net);
		return true;
	}();
	(void)once;
	qova::test::ClearLog();
	std::vector<std::string> p = Parts(data, size, 4);
	const std::string ports = Trim(p[0]), source = Trim(p[1]), protocol = Trim(p[2]),
			  given = Trim(p[3]);
	cli::Catalogue cat;

	/* a rule as a file holds it, read back through the library */
	if (OneLine(ports) && OneLine(source) && OneLine(protocol) && source.size() < 128) {
		// The check above keeps source below 128 bytes because the record's field is 128 with its
		// NUL. enabled is 1 since compilation takes exactly that value.
		std::string file = "[RULE_00001]\n\tports=" + ports + "\n\tenabled=1\n\tprotocol=" +
				   protocol + "\n\tminrate=1\n\tmaxrate=10\n\tsource=" + source +
				   "\n\tip_direction=0\n";
		Put("/etc/tc/eth0.conf", &file);
		QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
		if (QOVAFwTcRuleGetByAdapter((Root() + "/etc/tc").c_str(), "eth0", &set) < 0)
			Fail("a rule file of one section can be read", file);
		qova::RuleSetPtr owned(set);
		// The reader may drop a section, which leaves nothing to compare. Both sides judge the
		// rule as read, for example with unknown service names already gone from ports.
		if (const QOVA_FW_RULES *r = set->rules) {
			cli::Rule rule;
			rule.id = r->id;
			rule.enabled = r->enabled;
			rule.source = r->source;
			rule.ports = r->ports;
			rule.protocol = r->protocol;
			rule.minrate = r->minrate;
			rule.maxrate = r->maxrate;
			rule.ip_direction = r->ip_direction;
			std::string problem = cli::ReasonText(cli::RuleLines(rule, cat));
			// This overwrites the eth0.conf the rule came from; r stays valid because owned holds
			// the set in memory.
			int lines = LibraryLines(r);
			if (problem.empty() != (lines > 0))
				Fail("the tool and the library agree whether a rule compiles",
				     "ports=[" + rule.ports + "] source=[" + rule.source +
					     "] protocol=" + std::to_string(rule.protocol) +
					     "\ntool: " + (problem.empty() ? "compiles" : problem) +
					     "\nlibrary: " + std::to_string(lines) + " mark rule(s)");
		}
	}

	/* a --ports text the tool accepts compiles */
	std::string text;
	// A refused text is a valid outcome, since the property only speaks of accepted ones.
	try {
		text = cli::PortSpecToText(given);
	} catch (const cli::UsageError &) {
		return 0;
	}
	QOVA_FW_RULES *raw = nullptr;
	if (QOVAFwTcBufRuleInit(&raw) != 0)
		Fail("a record can be made", "");
	qova::RulesPtr rule(raw);
	// The record owns ports, so its first buffer is freed and replaced by a heap copy that can be
	// longer than 1024 bytes.
	free(rule->ports);
	rule->ports = strdup(text.c_str());
	// The other fields are set to values that compile, protocol 3 being TCP (1) plus UDP (2), so
	// that a failure points to the ports text.
	rule->enabled = 1;
	rule->protocol = 3;
	rule->maxrate = 10;
	snprintf(rule->source, sizeof rule->source, "all");
	if (LibraryLines(rule.get()) <= 0)
		Fail("a --ports text the tool accepts compiles", "[" + given + "] became [" + text + "]");
	return 0;
}
