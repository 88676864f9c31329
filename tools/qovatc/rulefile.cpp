/* Rule files, read and written through the library. */
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "cli.h"
#include "qovatc.h"

namespace cli {

namespace {

struct SetOwner {
	QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
	~SetOwner() { QOVAFwTcRulesFreeByAdapter(set); }
};

/* The service filter of the reader: known names kept; nullopt drops the rule. */
std::optional<std::string> FilteredServices(const std::string &ports, const Catalogue &cat)
{
	std::string prefix;
	if (ports.rfind("SYS:", 0) == 0)
		prefix = "SYS:";
	else if (ports.rfind("RESERVED:", 0) == 0)
		prefix = "RESERVED:";
	else
		return ports;
	std::string body = ports.substr(prefix.size()), dir;
	size_t colon = body.find(':');
	if (colon != std::string::npos) {
		std::string word = body.substr(colon + 1);
		if (strcasecmp(word.c_str(), "src") == 0 || strcasecmp(word.c_str(), "dest") == 0) {
			dir = word;
			body.resize(colon);
		}
	}
	std::string out = prefix;
	bool any_item = false, any_known = false;
	size_t start = 0;
	while (start <= body.size()) {
		size_t comma = body.find(',', start);
		std::string item = body.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
		if (!item.empty()) {
			any_item = true;
			if (cat.count(item)) {
				out += (any_known ? "," : "") + item;
				any_known = true;
			}
		}
		if (comma == std::string::npos)
			break;
		start = comma + 1;
	}
	if (!any_item)
		return prefix;
	if (!any_known)
		return std::nullopt;
	if (!dir.empty())
		out += ":" + dir;
	return out;
}

} // namespace

std::string SectionProblem(const Section &s, const Catalogue &cat)
{
	if (s.name.rfind("RULE", 0) != 0)
		return s.name.rfind("ADAPTER", 0) == 0 ? "section [" + s.name + "] is not a rule"
						       : "unknown section [" + s.name + "]";
	if (s.pairs.empty())
		return "section [" + s.name + "] is empty";
	for (const char *key : {"ports", "enabled", "protocol", "minrate", "maxrate"})
		if (!s.pairs.count(key))
			return "section [" + s.name + "] lacks the key " + key;
	int id;
	if (sscanf(s.name.c_str(), "RULE_%d", &id) != 1)
		return "section [" + s.name + "] has no rule number";
	if (!FilteredServices(s.pairs.at("ports"), cat))
		return "section [" + s.name + "] names no service the catalogue knows (" +
		       s.pairs.at("ports") + ")";
	return "";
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
	std::multiset<int> read_ids;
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
		read_ids.insert(rule.id);
	}
	/* what a rewrite through the writer would drop or change */
	if (out.exists) {
		if (auto sections = ReadSections(path)) {
			for (const Section &s : *sections) {
				std::string why = SectionProblem(s, cat);
				if (!why.empty()) {
					out.lost.push_back(why);
					continue;
				}
				auto kept = FilteredServices(s.pairs.at("ports"), cat);
				if (kept && *kept != s.pairs.at("ports"))
					out.lost.push_back("section [" + s.name + "] names services the catalogue does not know: " +
							   s.pairs.at("ports") + " would become " + *kept);
			}
		}
	}
	return out;
}

bool SaveRules(const std::string &dir, const std::string &adapter, const std::vector<Rule> &rules)
{
	FILE *fp = QOVAFwTcRuleOpen(dir.c_str(), adapter.c_str());
	if (!fp)
		return false;
	bool ok = true;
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
		fclose(fp);
		std::string tmp = dir + "/" + adapter + ".conf.tmp";
		remove(tmp.c_str());
		return false;
	}
	return QOVAFwTcRuleClose(dir.c_str(), fp, adapter.c_str()) == 0;
}

std::string RuleProblem(const Rule &r, const Catalogue &cat)
{
	if (r.enabled != 1)
		return "disabled";
	std::string why = CheckSource(r.source);
	if (!why.empty())
		return "source " + why;
	PortText p = ParsePortText(r.ports);
	if (p.kind == PortKind::kBad)
		return p.error;
	if (p.kind == PortKind::kSelf) {
		if (p.items.empty())
			return "no port listed";
		for (const std::string &item : p.items) {
			std::string bad = CheckPortItem(item);
			if (!bad.empty())
				return "port " + bad;
		}
		if ((r.protocol & 3) == 0)
			return "protocol " + std::to_string(r.protocol) + " selects neither tcp nor udp";
	}
	if (p.kind == PortKind::kSys) {
		bool any = false;
		for (const std::string &name : p.items) {
			auto it = cat.find(name);
			if (it != cat.end() && it->second.usable)
				any = true;
		}
		if (!any)
			return "no usable service among " + r.ports;
	}
	return "";
}

} // namespace cli
