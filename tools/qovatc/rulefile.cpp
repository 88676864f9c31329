/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Rule files, read and written through the library, and what its reader
 * makes of each section: the platform's section reader gives the sections
 * as the library sees them and the rule model says what becomes of them.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <map>
#include <unordered_map>

#include "cli.h"
#include "line_index.h"
#include "internal/adapter_section.h"
#include "internal/raii.h"
#include "internal/rule_section.h"
#include "internal/rule_store.h"
#include "qovatc.h"

namespace cli {

namespace {

// Loads an adapter's rule file through the library into plain Rule values, saves such values
// again, and reports what a reading or a rewrite of the file loses or changes. Loading copies the
// library's linked list, then goes over the sections of an existing file a second time to make
// findings with line numbers. Saving puts the new file in place only after every record was
// written. The service catalogue, loaded once per object, tells which service names count. The
// directory lock is separate: loading and saving here do not take it, so callers hold it around
// them.
struct SetOwner {
	QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
	~SetOwner() { QOVAFwTcRulesFreeByAdapter(set); }
};

/* The values the reader turns into numbers, and the range a rule means by them. */
struct NumberField {
	const char *key;
	// Both ends are allowed values.
	int32_t lo, hi;
	// A printf format with exactly one %s, which Reading fills.
	const char *meaning; /* of the reading, for the message */
};
constexpr NumberField kNumberFields[] = {
	{"enabled", 0, 1, "enabled is %s"},
	{"protocol", 1, 3, "protocol %s"},
	{"minrate", 0, static_cast<int32_t>(qova::kTcValueMax), "%s kB/s"},
	{"maxrate", 0, static_cast<int32_t>(qova::kTcValueMax), "%s kB/s"},
	{"ip_direction", 0, 1, "direction %s"},
};

/* The value as the reader stores it, in words. */
std::string Reading(const NumberField &f, const char *value)
{
	// Shows the effect of the stored number and not the text: any enabled value but 0 is "on", a
	// protocol of 0 or less is shown as 1, and a rate is shown unsigned, so -1 becomes 4294967295.
	int32_t n = qova::ValueNumber(value);
	std::string shown;
	if (strcmp(f.key, "enabled") == 0)
		shown = n != 0 ? "on" : "off";
	else if (strcmp(f.key, "protocol") == 0)
		shown = std::to_string(n > 0 ? n : 1);
	else if (strcmp(f.key, "ip_direction") == 0)
		shown = n != 0 ? "1 (source)" : "0 (destination)";
	else
		shown = std::to_string(static_cast<uint32_t>(n));
	char buf[128];
	snprintf(buf, sizeof buf, f.meaning, shown.c_str());
	return buf;
}

/* What the reader does with each section of path that is not a plain rule. */
std::vector<Finding> Findings(const std::string &path, const std::string &text, const Catalogue &cat)
{
	std::vector<Finding> out;
	std::string where = path + ":";
	qova::SzListPtr names(MOKUCSzListAlloc(64));
	qova::SzHashPtr pairs(MOKUCSzHashAlloc(16));
	if (!names || !pairs)
		return out;
	PMOKUC_SZLIST rawNames = names.release();
	int count = MOKUCFileEnumSection(path.c_str(), &rawNames);
	names.reset(rawNames);
	if (count <= 0)
		return out;
	const LineIndex lines(text);
	const std::vector<qova::NulSection> nul = qova::NulSections(text);
	size_t nextNul = 0;
	/* names and ids by hash: a file's findings cost one pass, however many sections */
	std::unordered_map<std::string_view, int> seen; /* name -> occurrences so far */
	std::unordered_map<int32_t, int> ids;           /* id -> index of its first section */
	seen.reserve(static_cast<size_t>(count));
	ids.reserve(static_cast<size_t>(count));
	for (int i = 0; i < count; i++) {
		const char *raw = MOKUCSzListGet(names.get(), i);
		if (!raw)
			continue;
		std::string name = raw;
		int nth = seen[raw]++;
		long header = lines.Find(static_cast<size_t>(i), name, nth);
		int at = lines.Header(header);
		/* drops: the section gives no rule, or its content is lost */
		auto add = [&](int line, const std::string &text, bool drops) {
			out.push_back(Finding{name, line, where + std::to_string(line) + ": " + text, true, drops});
		};
		qova::SectionKind kind = qova::SectionKindOf(name);
		if (nth > 0) {
			if (kind != qova::SectionKind::kAdapter)
				add(at, "[" + name + "] appears again: the reader reads the first [" + name +
						"] for both, so this one's content is lost",
				    true);
			continue;
		}
		/* the adapter's own sections: every rewrite keeps them as they stand */
		if (kind == qova::SectionKind::kAdapter)
			continue;
		if (kind == qova::SectionKind::kUnknown) {
			add(at, "unknown section [" + name + "]; a rewrite drops it", true);
			continue;
		}
		while (nextNul < nul.size() && nul[nextNul].section < static_cast<size_t>(i))
			nextNul++;
		if (nextNul < nul.size() && nul[nextNul].section == static_cast<size_t>(i)) {
			add(nul[nextNul].line, "[" + name + "] holds a NUL byte, which the reader cannot read "
					       "as a part of a value, and gives no rule", true);
			continue;
		}
		MOKUCHashRemoveAll(pairs.get());
		PMOKUC_SZHASH rawPairs = pairs.release();
		int fields = MOKUCFileGetSection(path.c_str(), name.c_str(), &rawPairs);
		pairs.reset(rawPairs);
		if (fields <= 0) {
			add(at, "[" + name + "] holds no keys and gives no rule", true);
			continue;
		}
		std::string missing;
		for (const char *key : qova::kRequiredKeys)
			if (!MOKUCSzHashGetValue(pairs.get(), key)) {
				missing = key;
				break;
			}
		if (!missing.empty()) {
			add(at, "[" + name + "] lacks the key " + missing + " and gives no rule", true);
			continue;
		}
		int32_t id = 0;
		if (qova::RuleIdScan(name, &id) != 1) {
			add(at, "[" + name + "] has no rule number and gives no rule", true);
			continue;
		}
		const char *ports = MOKUCSzHashGetValue(pairs.get(), "ports");
		qova::ServiceFilter filter = qova::ServicesFilter(
			ports, [&](const char *n) { return cat.Known(n); });
		int ports_line = lines.Key(header, "ports");
		if (filter.outcome == qova::ServiceFilterOutcome::kDropped) {
			add(ports_line, "[" + name + "] names no service the catalogue knows (" +
						std::string(ports) + ") and gives no rule",
			    true);
			continue;
		}
		if (filter.outcome != qova::ServiceFilterOutcome::kUnchanged && filter.text != ports)
			add(ports_line, "[" + name + "] ports=" + ports + " is read as " + filter.text +
						" (names the catalogue does not know are left out)",
			    false);
		if (auto first = ids.find(id); first != ids.end())
			add(at, "[" + name + "] has the id " + std::to_string(id) + " of [" +
					MOKUCSzListGet(names.get(), first->second) +
					"]: a rewrite writes both as one section name, and the next read loses one",
			    true);
		else
			ids.emplace(id, i);
		for (const NumberField &f : kNumberFields) {
			const char *value = MOKUCSzHashGetValue(pairs.get(), f.key);
			if (!value)
				continue;
			bool exact = false;
			int32_t n = qova::ValueNumber(value, &exact);
			if (exact && n >= f.lo && n <= f.hi)
				continue;
			add(lines.Key(header, f.key),
			    "[" + name + "] " + f.key + "=" + value + " is read as " + Reading(f, value), false);
		}
		const char *source = MOKUCSzHashGetValue(pairs.get(), "source");
		if (source && strlen(source) > sizeof(QOVA_FW_RULES::source) - 1)
			add(lines.Key(header, "source"),
			    "[" + name + "] source is cut to its first " +
				    std::to_string(sizeof(QOVA_FW_RULES::source) - 1) + " characters",
			    false);
	}
	return out;
}

/* The record the library's writer takes for r; its ports point into r. */
QOVA_FW_RULES Record(const Rule &r)
{
	QOVA_FW_RULES rec{};
	rec.id = r.id;
	rec.enabled = r.enabled;
	/* as "%s" would: up to a NUL, cut to the field */
	size_t n = strnlen(r.source.c_str(), sizeof rec.source - 1);
	memcpy(rec.source, r.source.c_str(), n);
	rec.source[n] = '\0';
	rec.ports = const_cast<char *>(r.ports.c_str());
	rec.protocol = r.protocol;
	rec.minrate = r.minrate;
	rec.maxrate = r.maxrate;
	rec.ip_direction = r.ip_direction;
	rec.next = nullptr;
	return rec;
}

/*
 * Whether a rewrite with rules writes the file's text again as it stands:
 * the adapter's own sections at the top (which every rewrite keeps), then
 * exactly what the library's writer makes of the rules, every number in the
 * range a rule means, ids all different. Then the reader dropped, merged
 * and misread nothing, and Findings has nothing to say: this answers an
 * edit's question at the cost of one write into memory.
 */
bool RecordsAreTheFile(const std::string &text, const std::vector<QOVA_FW_RULES> &rules)
{
	std::vector<int32_t> ids;
	ids.reserve(rules.size());
	for (const QOVA_FW_RULES &r : rules) {
		const int32_t values[] = {r.enabled, r.protocol, r.minrate, r.maxrate, r.ip_direction};
		for (size_t k = 0; k < std::size(kNumberFields); k++)
			if (values[k] < kNumberFields[k].lo || values[k] > kNumberFields[k].hi)
				return false;
		ids.push_back(r.id);
	}
	std::sort(ids.begin(), ids.end());
	if (std::adjacent_find(ids.begin(), ids.end()) != ids.end())
		return false;

	/* the library writer's sections, in memory */
	std::string written;
	written.reserve(text.size());
	for (const QOVA_FW_RULES &rec : rules) {
		if (!qova::RuleSectionAppend(&rec, &written))
			return false;
		if (written.size() > text.size())
			return false;
	}
	const size_t size = written.size();
	if (text.compare(text.size() - size, size, written) != 0)
		return false;
	/* what stands before them: nothing, or whole lines of the adapter's sections alone */
	std::string_view top(text.data(), text.size() - size);
	if (!top.empty() && top.back() != '\n')
		return false;
	bool first = true;
	while (!top.empty()) {
		size_t nl = top.find('\n');
		std::string_view line = top.substr(0, nl);
		top.remove_prefix(nl + 1);
		size_t b = line.find_first_not_of(" \t");
		bool header = b != std::string_view::npos && line[b] == '[' &&
			      line.find(']', b) != std::string_view::npos;
		if (first && !header)
			return false;
		first = false;
		if (header && qova::SectionKindOf(line.substr(b + 1)) != qova::SectionKind::kAdapter)
			return false;
	}
	return true;
}

bool RewriteIsTheFile(const std::string &text, const std::vector<Rule> &rules)
{
	std::vector<QOVA_FW_RULES> records;
	records.reserve(rules.size());
	for (const Rule &r : rules)
		records.push_back(Record(r));
	return RecordsAreTheFile(text, records);
}

} // namespace

// False too when there are no findings, as after a failed load or for a file that does not exist.
bool AdapterRules::Lossy() const
{
	for (const Finding &f : findings)
		if (f.lost)
			return true;
	return false;
}

Catalogue::Catalogue()
{
	PQOVA_FW_SERVICES raw = nullptr;
	// An empty or failed listing is freed at once and not kept; every name is then unknown.
	if (QOVAFwServiceEnum(&raw) > 0)
		services_ = raw;
	else
		QOVAFwServiceFree(raw);
}

Catalogue::~Catalogue()
{
	QOVAFwServiceFree(services_);
}

bool Catalogue::Known(const std::string &name) const
{
	return services_ && QOVAFWServiceFind(services_, name.c_str());
}

qova::ServiceView Catalogue::Find(const std::string &name) const
{
	qova::ServiceView view;
	const QOVA_FW_SERVICE *svc = services_ ? QOVAFWServiceFind(services_, name.c_str()) : nullptr;
	if (!svc)
		return view;
	view.known = true;
	view.usable = svc->usable != 0;
	view.protocol = svc->protocol;
	// A null port list ends the loop at once, and items that PortItemCheck refuses are left out of
	// the view.
	for (int i = 0; svc->ports && i < svc->ports->nItem; i++)
		if (const char *item = MOKUCSzListGet(svc->ports, i); item && qova::PortItemCheck(item))
			view.ports.push_back(item);
	return view;
}

qova::ServiceLookup Catalogue::Lookup() const
{
	// The function holds this, so the Catalogue must outlive every use of it.
	return [this](const std::string &name) { return Find(name); };
}

AdapterRules LoadRules(const std::string &dir, const std::string &adapter, const Catalogue &cat,
		       Look look)
{
	AdapterRules out;
	std::string path = dir + "/" + adapter + ".conf";
	out.exists = Exists(path);
	SetOwner owner;
	if (QOVAFwTcRuleGetByAdapter(dir.c_str(), adapter.c_str(), &owner.set) < 0 || !owner.set)
		return out;
	out.ok = true;
	for (const QOVA_FW_RULES *r = owner.set->rules; r; r = r->next) {
		Rule rule;
		rule.id = r->id;
		rule.enabled = r->enabled;
		rule.source = r->source;
		rule.ports = r->ports ? r->ports : "";
		rule.protocol = r->protocol;
		rule.minrate = r->minrate;
		rule.maxrate = r->maxrate;
		rule.ip_direction = r->ip_direction;
		out.rules.push_back(rule);
	}
	if (!out.exists || look == Look::kNone)
		return out;
	const std::string text = ReadWhole(path).value_or("");
	/* the question of an edit has a short answer for a file that loses nothing */
	if (look == Look::kAll || !RewriteIsTheFile(text, out.rules))
		out.findings = Findings(path, text, cat);
	return out;
}

bool RuleFileHasFindings(const std::string &dir, const std::string &adapter,
			 const std::vector<QOVA_FW_RULES> &records)
{
	std::string path = dir + "/" + adapter + ".conf";
	/* a file its rewrite writes again as it stands has nothing lost, merged or misread */
	return Exists(path) && !RecordsAreTheFile(ReadWhole(path).value_or(""), records);
}

std::vector<Finding> RuleFileFindings(const std::string &dir, const std::string &adapter,
				      const std::vector<Rule> &rules, const Catalogue &cat)
{
	std::string path = dir + "/" + adapter + ".conf";
	if (!Exists(path))
		return {};
	const std::string text = ReadWhole(path).value_or("");
	if (RewriteIsTheFile(text, rules))
		return {};
	return Findings(path, text, cat);
}

bool SaveRules(const std::string &dir, const std::string &adapter, const std::vector<Rule> &rules,
	       const std::string *section)
{
	FILE *fp = QOVAFwTcRuleOpen(dir.c_str(), adapter.c_str());
	if (!fp)
		return false;
	/* the writer copied the adapter's sections; a new one takes their place */
	bool ok = !section || qova::AdapterSectionsReplace(fp, *section);
	for (const Rule &r : rules) {
		QOVA_FW_RULES rec = Record(r);
		if (QOVAFwTcRuleWrite(fp, &rec) != 0)
			ok = false;
	}
	if (!ok) {
		/* a failed write must not replace the file: close onto nothing */
		qova::SequenceAbandon(fp);
		return false;
	}
	return QOVAFwTcRuleClose(dir.c_str(), fp, adapter.c_str()) == 0;
}

RuleDirLock::RuleDirLock(const std::string &dir, bool shared)
{
	if (!shared && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
		return;
	ok_ = lock_.Acquire(shared ? qova::LockMode::kShared : qova::LockMode::kExclusive);
}

} // namespace cli
