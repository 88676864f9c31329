/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "internal/api.h"
#include "internal/control.h"
#include "internal/guard.h"
#include "internal/log.h"
#include "internal/paths.h"
#include "internal/raii.h"
#include "internal/rule_store.h"
#include "model/model.h"

QOVA_SOURCE("firewall_tc_reset");

namespace {

/*
 * The names are taken before any file is rewritten: the walk replaces files
 * in the directory it lists, and on some file systems a replaced entry is
 * listed again after the rename, so a live walk need not end.
 */
bool ListNames(const char *dir, std::vector<std::string> &names)
{
	qova::DirPtr d(opendir(dir));
	if (!d)
		return false;
	while (dirent *e = readdir(d.get())) {
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
			names.emplace_back(e->d_name);
	}
	return true;
}

/*
 * Two rules of one id (RULE_1 and RULE_00001) are written under one header
 * and read back as two copies of the first: such a file is left alone. The
 * reason, or empty.
 */
std::string RoundTripProblem(const QOVA_FW_RULES *rules)
{
	std::set<int> ids;
	for (const QOVA_FW_RULES *r = rules; r; r = r->next)
		if (!ids.insert(r->id).second)
			return "rule " + std::to_string(r->id) + " appears twice";
	return std::string();
}

/*
 * What a rewrite of path with rules would lose besides the enabled flags,
 * or empty: sections that give no rule (unknown names, missing keys),
 * service names the catalogue does not know, a source cut to its field.
 * The reset leaves such a file as it is, as an edit of the tool refuses it.
 */
std::string RewriteLoss(const char *path, const QOVA_FW_RULES *rules, int n)
{
	qova::SzListPtr names(MOKUCSzListAlloc(64));
	qova::SzHashPtr pairs(MOKUCSzHashAlloc(16));
	if (!names || !pairs)
		throw std::bad_alloc();
	int count = MOKUCFileEnumSection(path, qova::InOut(names));
	if (count < 0)
		return "its sections cannot be listed";
	std::vector<std::string> sections;
	for (int i = 0; i < count; i++) {
		const char *name = MOKUCSzListGet(names.get(), i);
		if (name && qova::SectionKindOf(name) != qova::SectionKind::kAdapter)
			sections.emplace_back(name);
	}
	if (static_cast<int>(sections.size()) != n)
		return std::to_string(static_cast<int>(sections.size()) - n) +
		       " of its sections give no rule, and a rewrite would drop them";
	const QOVA_FW_RULES *r = rules;
	for (const std::string &name : sections) {
		MOKUCHashRemoveAll(pairs.get());
		if (MOKUCFileGetSection(path, name.c_str(), qova::InOut(pairs)) <= 0 || !r)
			return "[" + name + "] cannot be read again";
		const char *ports = MOKUCSzHashGetValue(pairs.get(), "ports");
		if (!ports || !r->ports || strcmp(ports, r->ports) != 0)
			return "[" + name + "] ports=" + (ports ? ports : "") + " would be written as " +
			       (r->ports ? r->ports : "");
		const char *source = MOKUCSzHashGetValue(pairs.get(), "source");
		if (source && strcmp(source, r->source) != 0)
			return "[" + name + "] source would be cut to " + r->source;
		r = r->next;
	}
	return std::string();
}

void DisableAdapter(const char *dir, const std::string &adapter)
{
	QOVA_FW_TC_ADAPTER_RULES *raw = nullptr;
	int n = QOVAFwTcRuleGetByAdapter(dir, adapter.c_str(), &raw);
	if (n < 0) {
		QLOG("failed to get rules from %s/%s", "/etc/tc", adapter.c_str());
		return;
	}
	qova::RuleSetPtr set(raw);
	if (n == 0)
		return;
	std::string problem = RoundTripProblem(set->rules);
	char path[qova::kPathMax];
	if (problem.empty() &&
	    qova::ComposePath(path, sizeof path, "%s/%s.conf", dir, adapter.c_str()))
		problem = RewriteLoss(path, set->rules, n);
	if (!problem.empty()) {
		QLOG("Left %s/%s.conf as it is: %s", "/etc/tc", adapter.c_str(), problem.c_str());
		return;
	}
	FILE *fp = QOVAFwTcRuleOpen(dir, adapter.c_str());
	if (!fp) {
		QLOG("failed to open rule file of %s", adapter.c_str());
		return;
	}
	for (QOVA_FW_RULES *r = set->rules; r; r = r->next) {
		r->enabled = 0;
		if (QOVAFwTcRuleWrite(fp, r) != 0) {
			/* never install a file that lost a rule it read */
			QLOG("Left %s/%s.conf as it is: rule %d cannot be written back", "/etc/tc",
			     adapter.c_str(), r->id);
			qova::SequenceAbandon(fp);
			return;
		}
	}
	/* close logs its own failure and then leaves the rule file alone */
	QOVAFwTcRuleClose(dir, fp, adapter.c_str());
}

} // namespace

/*
 * Rewrites every rule file under /etc/tc with all its rules disabled, then
 * stops traffic control. The adapter of an entry is its name up to the last
 * dot, so a leftover such as eth1.conf.Xy12Ab names the adapter "eth1.conf",
 * which has no rule file, and stays untouched. No failure ends the walk,
 * and the stop command runs whatever the walk met.
 */
extern "C" void QOVAFwTcReset(void)
{
	QOVA_GUARD_VOID([] {
		char dir[qova::kPathMax];
		std::vector<std::string> names;
		bool listed = false;
		if (qova::SystemPath(dir, sizeof dir, "/etc/tc"))
			listed = ListNames(dir, names);
		else
			errno = ENAMETOOLONG;
		if (!listed) {
			QLOG("failed to open rule file of /etc/tc errno=%m");
			return;
		}
		/* one walk, no other writer in between; the stop below runs unlocked */
		qova::StoreLock lock;
		if (!lock.Acquire(qova::LockMode::kExclusive)) {
			QLOG("Left the rules of /etc/tc as they are: they cannot be locked");
			return;
		}
		for (const std::string &name : names) {
			size_t dot = name.rfind('.');
			if (dot != std::string::npos)
				DisableAdapter(dir, name.substr(0, dot));
		}
	});
	QOVA_GUARD_VOID([] {
		/* a stop that exits non-zero did not complete either */
		if (qova::ControlScriptRun("stop", nullptr).outcome != qova::ControlOutcome::kDone)
			QLOG("Failed to do command '/usr/qova/bin/qovatc_common' stop ");
	});
}
