/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* list, add, set, remove, enable, disable. */
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "json.h"
#include "root.h"

namespace cli {

namespace {

// Lists the rules of adapters and changes them in their rule files. A changing command checks its
// words, builds an Edit, which locks the rule directory and loads the adapter's rules, alters that
// vector in memory and passes the whole of it to Save. Refused input leaves as a thrown
// UsageError, while a failed lock, read or write is told on stderr and becomes kFail. Nothing is
// written before Save, so a refusal at any earlier step leaves the file as it was.
const std::vector<std::string> kRuleOptions = {"--ports", "--max", "--min", "--protocol",
					       "--source", "--match", "--rules-dir"};

std::string RulesDir(const Args &a)
{
	return a.Value("--rules-dir").value_or(DefaultRulesDir());
}

/*
 * An adapter a command edits. New rules go only to adapters whose rules the
 * dump can shape, and, without --force, to interfaces of this system.
 */
std::string Adapter(const std::string &name, bool for_new_rules, bool force = false)
{
	// AdapterRefusal fills this in; it is used below only for new rules.
	bool known = false;
	std::string why = AdapterRefusal(name, &known);
	// For an existing rule only a name that cannot name a rule file stops the command; the other
	// reasons count just for new rules. The test searches the message itself, so this phrase and
	// the wording AdapterRefusal returns have to change together.
	if (!why.empty() && (for_new_rules || why.find("cannot name a rule file") != std::string::npos))
		throw UsageError{"adapter: " + why};
	// --force lifts this check alone; a refusal from the test above stands even with it.
	if (for_new_rules && !known && !force)
		throw UsageError{"adapter: '" + name + "' is not an interface of this system "
				 "(--force adds rules for it anyway)"};
	return name;
}

/* A rule as compilation takes it, or the refusal in the field it concerns. */
void RefuseWhatWritesNoLine(const Rule &r, const Catalogue &cat, const std::string &adapter)
{
	// The rule is put through RuleLines only for its verdict. ReasonField supplies the word before
	// the colon, so the message names the field in the same style as the option checks in
	// ApplyOptions.
	qova::Verdict v = RuleLines(r, cat, adapter);
	if (!v.ok())
		throw UsageError{ReasonField(v.reason) + ": " + ReasonText(v)};
}

int32_t RuleId(const std::string &text)
{
	char *end = nullptr;
	// strtol sets errno on overflow but does not clear it on success, so an old value would make a
	// good number look bad.
	errno = 0;
	long v = strtol(text.c_str(), &end, 10);
	// An empty text needs its own test, because strtol leaves end at the terminator there, just as
	// after a full parse. *end catches "12x", and the range test catches 2147483648 where long has
	// 64 bits.
	if (text.empty() || *end || errno || v < INT32_MIN || v > INT32_MAX)
		throw UsageError{"id: '" + text + "' is not a rule number"};
	return static_cast<int32_t>(v);
}

/* ADAPTER and ID of a command on one rule; UsageError{usage} unless exactly two words. */
std::pair<std::string, int32_t> AdapterAndId(const Args &a, const std::string &usage)
{
	if (a.Positional().size() != 2)
		throw UsageError{usage};
	// Passing false skips the interface check, so rules of an interface that is no longer present
	// can still be changed or removed.
	std::string adapter = Adapter(a.Positional()[0], false);
	return {adapter, RuleId(a.Positional()[1])};
}

// Only builds the error; the caller throws it. Thrown while an Edit is alive, it unwinds through
// that Edit and so ends the lock without a save.
UsageError NoRule(const std::string &adapter, int32_t id)
{
	return UsageError{"id: " + adapter + " has no rule " + std::to_string(id)};
}

/* Applies the options given to r; throws UsageError on refused input. */
void ApplyOptions(const Args &a, Rule &r)
{
	// An option that is absent leaves its field alone, which lets the same code fill a fresh Rule
	// for CmdAdd and patch a stored one for CmdSet.
	if (auto v = a.Value("--ports"))
		r.ports = PortSpecToText(*v);
	// The last argument admits 0, which as a maximum means no fixed ceiling and is shown as
	// "shared".
	if (auto v = a.Value("--max"))
		r.maxrate = ParseRate("max", *v, true);
	if (auto v = a.Value("--min"))
		r.minrate = ParseRate("min", *v, true);
	if (auto v = a.Value("--protocol")) {
		// The protocol is stored as bits, 1 for tcp and 2 for udp, so both is 1 | 2 = 3.
		// ProtocolName reads them back the same way.
		std::string p = *v;
		if (strcasecmp(p.c_str(), "tcp") == 0)
			r.protocol = 1;
		else if (strcasecmp(p.c_str(), "udp") == 0)
			r.protocol = 2;
		else if (strcasecmp(p.c_str(), "both") == 0)
			r.protocol = 3;
		else
			throw UsageError{"protocol: '" + p + "' is not tcp, udp or both"};
	}
	if (auto v = a.Value("--source")) {
		qova::AddrFamily family;
		if (!qova::SourceCheck(v->c_str(), &family))
			throw UsageError{"source: " + ReasonText({qova::SourceRefusal(v->c_str()), *v})};
		// Any casing of "all" is stored in lower case; other sources are kept as typed.
		r.source = strcasecmp(v->c_str(), "all") == 0 ? "all" : *v;
	}
	if (auto v = a.Value("--match")) {
		if (strcasecmp(v->c_str(), "source") == 0)
			r.ip_direction = 1;
		else if (strcasecmp(v->c_str(), "destination") == 0)
			r.ip_direction = 0;
		else
			throw UsageError{"match: '" + *v + "' is not source or destination"};
	}
	// If both flags got here, --enabled would win because it is applied second; CmdSet refuses the
	// pair before calling.
	if (a.Flag("--disabled"))
		r.enabled = 0;
	if (a.Flag("--enabled"))
		r.enabled = 1;
	// Compared last and on the resulting rule, so a new value is also held against the stored
	// other one: with a stored minimum of 500, --max 400 alone is refused. A maximum of 0 sets no
	// ceiling and is exempt.
	if (r.maxrate != 0 && r.minrate > r.maxrate)
		throw UsageError{"min: the guaranteed rate " + std::to_string(r.minrate) +
				 " kB/s is above the maximum " + std::to_string(r.maxrate) + " kB/s"};
}

// Zero reads differently by column: "shared" as a maximum, plain "0 kB/s" as a minimum.
std::string RateText(int32_t kb, bool is_max)
{
	if (is_max && kb == 0)
		return "shared";
	return std::to_string(kb) + " kB/s";
}

std::string Describe(const Rule &r)
{
	return "ports " + PortTextToSpec(r.ports) + ", " + ProtocolName(r.protocol) + ", source " + r.source +
	       (r.ip_direction ? " (as source)" : " (as destination)") + ", min " +
	       RateText(r.minrate, false) + ", max " + RateText(r.maxrate, true) +
	       (r.enabled == 1 ? "" : ", disabled");
}

/* "permission denied": errno as a part of a sentence. */
std::string ErrorText(int err)
{
	std::string t = strerror(err);
	if (!t.empty())
		t[0] = static_cast<char>(tolower(static_cast<unsigned char>(t[0])));
	return t;
}

/* A rule file the library could not read; a permission problem is named as such. */
void CannotRead(const std::string &dir, const std::string &adapter)
{
	std::string path = dir + "/" + adapter + ".conf";
	if (access(path.c_str(), R_OK) != 0 && (errno == EACCES || errno == EPERM))
		Fail("cannot read the rules of %s in %s: %s", adapter.c_str(), dir.c_str(),
		     ErrorText(errno).c_str());
	else
		Fail("cannot read the rules of %s in %s (--verbose shows why)", adapter.c_str(), dir.c_str());
}

/* Reads an adapter for an edit; nullopt after printing why it cannot be edited. */
std::optional<AdapterRules> ReadForEdit(const Args &a, const std::string &dir,
					const std::string &adapter, const Catalogue &cat)
{
	AdapterRules rules = LoadRules(dir, adapter, cat, Look::kLost);
	if (!rules.ok) {
		CannotRead(dir, adapter);
		return std::nullopt;
	}
	if (rules.Lossy() && !a.Flag("--force")) {
		Fail("%s/%s.conf has content that a rewrite would drop or change:\n",
			dir.c_str(), adapter.c_str());
		for (const Finding &f : rules.findings)
			if (f.lost)
				Detail("  %s", f.text.c_str());
		Fail("nothing changed; fix the file or repeat with --force\n");
		return std::nullopt;
	}
	return rules;
}

/*
 * One edit of a rule file: the rules read under the rule directory's
 * exclusive lock, which is held until the edit is gone, so no other edit
 * reads the file before this one has replaced it. rules is empty after a
 * message saying why the file cannot be edited.
 */
struct Edit {
	Edit(const Args &a, const std::string &dir, const std::string &adapter) : lock(dir)
	{
		if (!lock.ok())
			LockRefused(dir);
		else
			rules = ReadForEdit(a, dir, adapter, cat);
	}
	Catalogue cat;
	RuleDirLock lock;
	std::optional<AdapterRules> rules;
};

int Save(const std::string &dir, const std::string &adapter, const std::vector<Rule> &rules)
{
	errno = 0;
	if (!SaveRules(dir, adapter, rules)) {
		/* the library keeps the failed call's errno */
		int err = errno;
		if (err)
			Fail("writing %s/%s.conf failed: %s; the file is unchanged", dir.c_str(), adapter.c_str(),
			     ErrorText(err).c_str());
		else
			Fail("writing %s/%s.conf failed; the file is unchanged (--verbose shows why)",
			     dir.c_str(), adapter.c_str());
		return kFail;
	}
	return kOk;
}

} // namespace

void LockRefused(const std::string &dir)
{
	std::string lock = qova::RootPath(qova::kStoreLockPath);
	if (errno == ETIMEDOUT)
		Fail("the rules of %s stay locked: %s holds %s; nothing changed", dir.c_str(),
		     qova::StoreLockHolders().c_str(), lock.c_str());
	else if (errno == EACCES || errno == EPERM)
		Fail("cannot lock the rules of %s: permission denied (only root may take %s); "
		     "nothing changed", dir.c_str(), lock.c_str());
	else
		Fail("cannot lock the rules of %s (%s: %s); nothing changed", dir.c_str(),
		     lock.c_str(), strerror(errno));
}

int CmdList(const Options &o, const std::vector<std::string> &words)
{
	Args a(words, {"--rules-dir"}, {});
	std::string dir = RulesDir(a);
	std::vector<std::string> adapters = a.Positional();
	for (const std::string &name : adapters)
		Adapter(name, false);
	if (adapters.empty())
		adapters = AdaptersIn(dir);

	/* the rules as one table: its columns give both the text and the JSON; rows kept as they come */
	Table table(o.json, {{"adapter", "ADAPTER"},
			     {"id", "ID", true},
			     {"enabled", "STATE"},
			     {"ports", nullptr},
			     {"spec", "PORTS"},
			     {"protocol", "PROTO"},
			     {"protocol_bits", nullptr},
			     {"source", "SOURCE"},
			     {"match", "MATCH"},
			     {"min_kBps", "MIN", true},
			     {"max_kBps", "MAX", true}});
	Catalogue cat;
	int rc = kOk;
	for (const std::string &adapter : adapters) {
		AdapterRules rules = LoadRules(dir, adapter, cat, Look::kNone);
		if (!rules.ok) {
			CannotRead(dir, adapter);
			rc = kFail;
			continue;
		}
		for (const Rule &r : rules.rules)
			table.Add(Record()
					  .Str("adapter", adapter)
					  .Num("id", r.id)
					  .Bool("enabled", r.enabled == 1, r.enabled == 1 ? "on" : "off")
					  .Str("ports", r.ports)
					  .Str("spec", PortTextToSpec(r.ports))
					  .Str("protocol", ProtocolName(r.protocol))
					  .Num("protocol_bits", r.protocol)
					  .Str("source", r.source)
					  .Str("match", r.ip_direction ? "source" : "destination")
					  .Num("min_kBps", r.minrate, RateText(r.minrate, false))
					  .Num("max_kBps", r.maxrate, RateText(r.maxrate, true)));
	}

	if (o.json) {
		if (rc != kOk) {
			/* a failure is one object, as for every command; the rules read so far in it */
			Printer pr(o, "list");
			std::string rows = "[";
			table.JsonTo(&rows, ", ");
			pr.data().Set("rules", json::Value::Raw(rows + "]"));
			return pr.Done(rc);
		}
		/* an array, one rule a line */
		fputs(table.Empty() ? "[" : "[\n  ", stdout);
		table.PrintJson(stdout, ",\n  ");
		fputs(table.Empty() ? "]\n" : "\n]\n", stdout);
		return rc;
	}

	if (table.Empty()) {
		if (rc == kOk && a.Positional().empty())
			printf("no rules in %s\n", dir.c_str());
		else if (rc == kOk)
			printf("no rules for %s in %s\n", a.Positional().size() == 1 ? a.Positional()[0].c_str()
										: "these adapters", dir.c_str());
		return rc;
	}
	table.Print(stdout);
	return rc;
}

int CmdAdd(const Options &o, const std::vector<std::string> &words)
{
	Args a(words, kRuleOptions, {"--disabled", "--force"});
	if (a.Positional().size() != 1)
		throw UsageError{"add needs exactly one ADAPTER (see qovatc help add)"};
	std::string adapter = Adapter(a.Positional()[0], true, a.Flag("--force"));
	Printer pr(o, "add");
	pr.data().Set("adapter", json::Value::Str(adapter));
	if (!a.Value("--ports"))
		throw UsageError{"ports: missing (--ports all, --ports 80,443 or --ports svc:NAME)"};
	if (!a.Value("--max"))
		throw UsageError{"max: missing (--max RATE, 0 for a share of what is left)"};
	Rule r;
	ApplyOptions(a, r);
	RefuseWhatWritesNoLine(r, Catalogue(), adapter);
	std::string dir = RulesDir(a);
	Edit edit(a, dir, adapter);
	auto &rules = edit.rules;
	if (!rules)
		return pr.Done(kFail);
	int32_t top = 0;
	for (const Rule &x : rules->rules)
		top = std::max(top, x.id);
	if (top == INT32_MAX) {
		Fail("%s already has a rule with the highest possible id\n", adapter.c_str());
		return pr.Done(kFail);
	}
	r.id = top + 1;
	pr.data().Set("id", json::Value::Num(r.id));
	rules->rules.push_back(r);
	if (int rc = Save(dir, adapter, rules->rules))
		return pr.Done(rc);
	pr.Printf("%s: added rule %d: %s\n", adapter.c_str(), r.id, Describe(r).c_str());
	if (std::string bridge = BridgeOf(adapter); !bridge.empty())
		fprintf(stderr, "qovatc: warning: %s is a port of the bridge %s: its -o %s mark rules do "
				"not see the traffic bridged through it; rules for it belong to %s\n",
			adapter.c_str(), bridge.c_str(), adapter.c_str(), bridge.c_str());
	return pr.Done(kOk);
}

int CmdSet(const Options &o, const std::vector<std::string> &words)
{
	Args a(words, kRuleOptions, {"--disabled", "--enabled", "--force"});
	auto [adapter, id] = AdapterAndId(a, "set needs ADAPTER and ID (see qovatc help set)");
	Printer pr(o, "set");
	pr.data().Set("adapter", json::Value::Str(adapter)).Set("id", json::Value::Num(id));
	// Counts only options that alter the rule; --rules-dir and --force on their own still lead to
	// the "nothing to change" refusal.
	bool any = a.Flag("--disabled") || a.Flag("--enabled");
	for (const char *opt : {"--ports", "--max", "--min", "--protocol", "--source", "--match"})
		any = any || a.Value(opt).has_value();
	if (!any)
		throw UsageError{"set: nothing to change (give at least one of --ports, --max, --min, "
				 "--protocol, --source, --match, --enabled, --disabled)"};
	if (a.Flag("--disabled") && a.Flag("--enabled"))
		throw UsageError{"enabled: --enabled and --disabled contradict each other"};
	std::string dir = RulesDir(a);
	Edit edit(a, dir, adapter);
	const Catalogue &cat = edit.cat;
	auto &rules = edit.rules;
	if (!rules)
		return pr.Done(kFail);
	// If the id occurs more than once, the first rule is changed, while CmdRemove and CmdEnable
	// act on each rule with the id.
	Rule *found = nullptr;
	for (Rule &x : rules->rules)
		if (x.id == id && !found)
			found = &x;
	if (!found)
		throw NoRule(adapter, id);
	ApplyOptions(a, *found);
	// Checked after the options are merged, since a new value may be refused only together with a
	// stored one. A throw drops the altered copy in memory and the file keeps the old rule.
	RefuseWhatWritesNoLine(*found, cat, adapter);
	Rule changed = *found;
	if (int rc = Save(dir, adapter, rules->rules))
		return pr.Done(rc);
	pr.Printf("%s: rule %d is now: %s\n", adapter.c_str(), id, Describe(changed).c_str());
	return pr.Done(kOk);
}

int CmdRemove(const Options &o, const std::vector<std::string> &words)
{
	Args a(words, {"--rules-dir"}, {"--force"});
	auto [adapter, id] = AdapterAndId(a, "remove needs ADAPTER and ID");
	Printer pr(o, "remove");
	pr.data().Set("adapter", json::Value::Str(adapter)).Set("id", json::Value::Num(id));
	std::string dir = RulesDir(a);
	Edit edit(a, dir, adapter);
	auto &rules = edit.rules;
	if (!rules)
		return pr.Done(kFail);
	auto &v = rules->rules;
	size_t before = v.size();
	// The rule is not compiled first, so one that RuleLines would refuse can still be removed.
	v.erase(std::remove_if(v.begin(), v.end(), [&](const Rule &r) { return r.id == id; }), v.end());
	if (v.size() == before)
		throw NoRule(adapter, id);
	if (int rc = Save(dir, adapter, v))
		return pr.Done(rc);
	pr.Printf("%s: removed rule %d (%zu left)\n", adapter.c_str(), id, v.size());
	return pr.Done(kOk);
}

int CmdEnable(const Options &o, const std::vector<std::string> &words, bool on)
{
	Args a(words, {"--rules-dir"}, {"--force"});
	const char *verb = on ? "enable" : "disable";
	auto [adapter, id] = AdapterAndId(a, std::string(verb) + " needs ADAPTER and ID");
	Printer pr(o, verb);
	pr.data().Set("adapter", json::Value::Str(adapter)).Set("id", json::Value::Num(id));
	std::string dir = RulesDir(a);
	Edit edit(a, dir, adapter);
	const Catalogue &cat = edit.cat;
	auto &rules = edit.rules;
	if (!rules)
		return pr.Done(kFail);
	bool found = false, changed = false;
	for (Rule &r : rules->rules) {
		if (r.id != id)
			continue;
		found = true;
		// Exactly 1 counts as enabled and any other stored number as disabled, as in Describe and
		// the list.
		if ((r.enabled == 1) != on) {
			r.enabled = on ? 1 : 0;
			changed = true;
		}
	}
	if (!found)
		throw NoRule(adapter, id);
	// Only enabling needs a rule that compiles, so a refused rule can still be switched off. This
	// runs before the unchanged case below, so a rule that is already enabled but refused is
	// reported too.
	if (on)
		for (const Rule &r : rules->rules)
			if (r.id == id)
				RefuseWhatWritesNoLine(r, cat, adapter);
	// Returns without a save, so the file is not rewritten when the state already matches.
	if (!changed) {
		pr.Printf("%s: rule %d is already %s\n", adapter.c_str(), id, on ? "enabled" : "disabled");
		return pr.Done(kOk);
	}
	if (int rc = Save(dir, adapter, rules->rules))
		return pr.Done(rc);
	pr.Printf("%s: rule %d %s\n", adapter.c_str(), id, on ? "enabled" : "disabled");
	return pr.Done(kOk);
}

} // namespace cli
