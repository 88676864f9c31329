/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The dump on fuzzed systems: rule files of eth0, pppoe and upload, the
 * platform's interfaces (network.conf), the service catalogue and the
 * topology keys, as parts of one input cut at "%%" lines. A dump that fails
 * leaves every output as it was; one that succeeds leaves no temporary and
 * writes outputs within the line grammar, one tree per device, every mark
 * of the tables a class of the script. The replay (thorough) also hands
 * every output to its real consumer.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "qovatc.h"
#include "support/consumers.h"
#include "support/hostile_system.h"
#include "support/output_grammar.h"
#include "support/syslog_capture.h"

namespace {

using namespace qova::fuzz;
namespace h = qova::test::hostile;

// Put into every output before the dump, so an output that still holds this text counts as not
// written.
constexpr const char kOld[] = "previous output\n";
const char *const kFiles[] = {"/etc/tc/eth0.conf",      "/etc/tc/pppoe.conf",
			      "/etc/qova/network.conf", "/etc/qova/services.conf",
			      "/etc/qovainfo.conf",     "/etc/tc/upload.conf"};

// A directory that cannot be opened gives an empty set, which the caller's comparison with the
// four output names then rejects.
std::set<std::string> Listing(const std::string &dir)
{
	std::set<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				names.insert(e->d_name);
		closedir(d);
	}
	return names;
}

std::string Describe(const std::vector<std::string> &parts)
{
	std::string out;
	for (size_t i = 0; i < parts.size(); i++)
		out += std::string(kFiles[i]) + ":\n" + h::Visible(parts[i]) + "\n";
	return out;
}

// Adds the device and mark pairs of one table to devMarks, which collects both families before
// they are compared with the script.
void CheckTable(const std::string &name, const std::string &text, int family,
		std::set<std::pair<std::string, std::string>> *devMarks, const std::string &system)
{
	h::System s;
	s.label = "fuzz input";
	h::MangleFile f = h::CheckMangle(s, name, text, family);
	// No TEST runs here, so gtest keeps failed expectations in its ad hoc result; reading it turns
	// one into an abort that libFuzzer sees.
	if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed())
		Fail(name + " keeps to the line grammar", system);
	devMarks->insert(f.devMarks.begin(), f.devMarks.end());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Parts pads the result to six entries, so the fixed indices below exist even for an empty
	// input.
	std::vector<std::string> parts = Parts(data, size, std::size(kFiles));
	/* an empty part: no rule file, or a small system around the rules */
	if (parts[2].empty())
		parts[2] = "[eth0]\n\taddress=192.0.2.1\n\tnetmask=255.255.255.0\n"
			   "[eth1]\n\tpppoe=yes\n";
	if (parts[3].empty())
		parts[3] = "[cifs]\n\tprotocol=3\n\tports=137-139,445\n"
			   "[http]\n\tprotocol=1\n\tports=80,443\n"
			   "[dns]\n\tprotocol=2\n\tports=53\n";
	// The root outlives one input, so an empty part has to remove the file that an earlier input
	// left there.
	for (size_t i = 0; i < parts.size(); i++)
		Put(kFiles[i], parts[i].empty() ? nullptr : &parts[i]);
	const std::string out = Root() + "/out";
	const std::string names[] = {"tc_rules.dump", "tc_6_rules.dump", "tc_cmd.sh",
				     "tc_cmd.sh.reset"};
	// Reset for each input; otherwise the outputs of an earlier successful dump would pass for
	// results of this one.
	for (const std::string &n : names) {
		std::string old = kOld;
		Put("/out/" + n, &old);
	}
	qova::test::ClearLog();

	// The struct has no field for the reset script: the library derives it from cmd_path by adding
	// ".reset".
	QOVA_FW_TC_DUMP_PATHS paths{};
	snprintf(paths.rules_path, sizeof paths.rules_path, "%s/tc_rules.dump", out.c_str());
	snprintf(paths.rules6_path, sizeof paths.rules6_path, "%s/tc_6_rules.dump", out.c_str());
	snprintf(paths.cmd_path, sizeof paths.cmd_path, "%s/tc_cmd.sh", out.c_str());
	int r = QOVAFwTcRulesDump((Root() + "/etc/tc").c_str(), &paths);

	const std::string system = Describe(parts);
	// Compared as whole sets, so an extra name and a missing output both break the property.
	std::set<std::string> left = Listing(out);
	if (left != std::set<std::string>(std::begin(names), std::end(names)))
		Fail("a dump leaves no temporary behind", system);
	std::map<std::string, std::string> now;
	for (const std::string &n : names)
		now[n] = Get(out + "/" + n);
	// Covers -1, -2 and -3 alike: all four outputs must still hold the old text, and nothing is
	// left to check.
	if (r < 0) {
		for (const std::string &n : names)
			if (now[n] != kOld)
				Fail("a failed dump leaves " + n + " as it was", system);
		return 0;
	}

	std::set<std::pair<std::string, std::string>> devMarks;
	// A kind of output that received nothing keeps the old text, which is no table and must not
	// reach the grammar check.
	if (now["tc_rules.dump"] != kOld)
		CheckTable("tc_rules.dump", now["tc_rules.dump"], AF_INET, &devMarks, system);
	if (now["tc_6_rules.dump"] != kOld)
		CheckTable("tc_6_rules.dump", now["tc_6_rules.dump"], AF_INET6, &devMarks, system);
	bool script = now["tc_cmd.sh"] != kOld;
	if (script != (now["tc_cmd.sh.reset"] != kOld))
		Fail("the script and its reset script are installed together", system);
	std::map<std::string, std::set<std::string>> classMarks;
	if (script) {
		std::string fault;
		std::vector<h::ScriptBlock> blocks = h::CheckScript(now["tc_cmd.sh"], false, true, &fault);
		if (!fault.empty())
			Fail("the tc script keeps to its grammar: " + fault, system);
		// fault can be reused, since a non-empty one from the first script has already aborted.
		h::CheckScript(now["tc_cmd.sh.reset"], true, true, &fault);
		if (!fault.empty())
			Fail("the reset script keeps to its grammar: " + fault, system);
		for (const h::ScriptBlock &b : blocks) {
			if (classMarks.count(b.dev))
				Fail("one tree per device (" + b.dev + " twice)", system);
			classMarks[b.dev] = b.marks;
		}
	}
	// operator[] gives an empty set for a device the script lacks, so a mark fails here also when
	// no script was written at all.
	for (const auto &[dev, mark] : devMarks)
		if (!classMarks[dev].count(mark))
			Fail("mark " + mark + " on " + dev + " is a class of the script", system);

	if (!Thorough())
		return 0;
	using qova::test::Consumer;
	const std::pair<Consumer, const char *> tables[] = {{Consumer::kIptables, "tc_rules.dump"},
							    {Consumer::kIp6tables, "tc_6_rules.dump"}};
	for (const auto &[which, name] : tables) {
		// ConsumerUnavailable returns a text when the consumer cannot be used; that table is then
		// skipped, not failed.
		if (now[name] == kOld || !qova::test::ConsumerUnavailable(which).empty())
			continue;
		qova::test::ConsumerResult c = qova::test::RunConsumer(which, now[name]);
		if (c.status != 0)
			Fail(std::string(name) + " is taken by its consumer: " + c.err, system);
	}
	if (script && qova::test::TcUnavailable().empty()) {
		std::string err = qova::test::TcApply(qova::test::TcBatch(now["tc_cmd.sh"]));
		if (!err.empty())
			Fail("tc takes the whole script: " + err, system);
	}
	return 0;
}
