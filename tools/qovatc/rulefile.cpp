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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <unordered_map>

#include "cli.h"
#include "internal/adapter_section.h"
#include "internal/raii.h"
#include "internal/rule_store.h"
#include "qovatc.h"

namespace cli {

namespace {

struct SetOwner {
	QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
	~SetOwner() { QOVAFwTcRulesFreeByAdapter(set); }
};

/*
 * Lines of the section headers and of the keys of each header, to point a
 * person at a line. It locates, it decides nothing: what a section holds
 * is what the platform's section reader gives.
 */
class LineIndex {
public:
	explicit LineIndex(const std::string &text)
	{
		std::istringstream in(text);
		std::string line;
		for (int n = 1; std::getline(in, line); n++) {
			size_t b = line.find_first_not_of(" \t");
			if (b == std::string::npos)
				continue;
			if (line[b] == '[') {
				size_t close = line.find(']', b);
				if (close != std::string::npos) {
					std::string name = line.substr(b + 1, close - b - 1);
					byName_[name].push_back(headers_.size());
					headers_.push_back({n, {}});
				}
				continue;
			}
			size_t eq = line.find('=', b);
			if (!headers_.empty() && eq != std::string::npos && eq > b)
				headers_.back().keys.emplace(line.substr(b, eq - b), n);
		}
	}
	/* The line of the nth header named name (from 0), or 0. */
	int Header(const std::string &name, int nth) const
	{
		const Header_ *h = Find(name, nth);
		return h ? h->line : 0;
	}
	int Key(const std::string &name, int nth, const std::string &key) const
	{
		const Header_ *h = Find(name, nth);
		if (!h)
			return 0;
		auto it = h->keys.find(key);
		return it == h->keys.end() ? h->line : it->second;
	}

private:
	struct Header_ {
		int line;
		std::map<std::string, int> keys; /* first line of each key */
	};
	/* by name, so that a file's findings cost no search of every header per section */
	const Header_ *Find(const std::string &name, int nth) const
	{
		auto it = byName_.find(name);
		if (it == byName_.end() || nth < 0 || static_cast<size_t>(nth) >= it->second.size())
			return nullptr;
		return &headers_[it->second[static_cast<size_t>(nth)]];
	}
	std::vector<Header_> headers_;
	std::unordered_map<std::string, std::vector<size_t>> byName_; /* indexes into headers_ */
};

/* The values the reader turns into numbers, and the range a rule means by them. */
struct NumberField {
	const char *key;
	int32_t lo, hi;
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
std::vector<Finding> Findings(const std::string &path, const Catalogue &cat)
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
	LineIndex lines(ReadWhole(path).value_or(""));
	std::map<std::string, int> seen;      /* name -> occurrences so far */
	std::map<int32_t, std::string> ids;   /* id -> first section */
	for (int i = 0; i < count; i++) {
		const char *raw = MOKUCSzListGet(names.get(), i);
		if (!raw)
			continue;
		std::string name = raw;
		int nth = seen[name]++;
		int at = lines.Header(name, nth);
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
		int ports_line = lines.Key(name, nth, "ports");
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
			add(at, "[" + name + "] has the id " + std::to_string(id) + " of [" + first->second +
					"]: a rewrite writes both as one section name, and the next read loses one",
			    true);
		else
			ids.emplace(id, name);
		for (const NumberField &f : kNumberFields) {
			const char *value = MOKUCSzHashGetValue(pairs.get(), f.key);
			if (!value)
				continue;
			bool exact = false;
			int32_t n = qova::ValueNumber(value, &exact);
			if (exact && n >= f.lo && n <= f.hi)
				continue;
			add(lines.Key(name, nth, f.key),
			    "[" + name + "] " + f.key + "=" + value + " is read as " + Reading(f, value), false);
		}
		const char *source = MOKUCSzHashGetValue(pairs.get(), "source");
		if (source && strlen(source) > sizeof(QOVA_FW_RULES::source) - 1)
			add(lines.Key(name, nth, "source"),
			    "[" + name + "] source is cut to its first " +
				    std::to_string(sizeof(QOVA_FW_RULES::source) - 1) + " characters",
			    false);
	}
	return out;
}

} // namespace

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
	for (int i = 0; svc->ports && i < svc->ports->nItem; i++)
		if (const char *item = MOKUCSzListGet(svc->ports, i); item && qova::PortItemCheck(item))
			view.ports.push_back(item);
	return view;
}

qova::ServiceLookup Catalogue::Lookup() const
{
	return [this](const std::string &name) { return Find(name); };
}

AdapterRules LoadRules(const std::string &dir, const std::string &adapter, const Catalogue &cat)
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
	if (out.exists)
		out.findings = Findings(path, cat);
	return out;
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
		QOVA_FW_RULES rec{};
		rec.id = r.id;
		rec.enabled = r.enabled;
		snprintf(rec.source, sizeof rec.source, "%s", r.source.c_str());
		rec.ports = const_cast<char *>(r.ports.c_str());
		rec.protocol = r.protocol;
		rec.minrate = r.minrate;
		rec.maxrate = r.maxrate;
		rec.ip_direction = r.ip_direction;
		rec.next = nullptr;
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
