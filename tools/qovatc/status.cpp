/* status: whether traffic control runs, and what each rule's class and marks see. */
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "cli.h"
#include "json.h"
#include "outputs.h"
#include "qovatc.h"

namespace cli {

namespace {

struct ClassStats {
	uint64_t bytes = 0, packets = 0, drops = 0;
	std::string rate; /* current rate as tc gives it, or empty */
};

struct MarkStats {
	uint64_t packets = 0, bytes = 0;
};

uint64_t Number(const json::Value *v)
{
	return v && v->type == json::Value::kNumber && v->number > 0 ? static_cast<uint64_t>(v->number) : 0;
}

std::string HumanRate(double bytes_per_s)
{
	char buf[64];
	double bits = bytes_per_s * 8;
	if (bits >= 1e9)
		snprintf(buf, sizeof buf, "%.1fGbit", bits / 1e9);
	else if (bits >= 1e6)
		snprintf(buf, sizeof buf, "%.1fMbit", bits / 1e6);
	else if (bits >= 1e3)
		snprintf(buf, sizeof buf, "%.1fKbit", bits / 1e3);
	else
		snprintf(buf, sizeof buf, "%.0fbit", bits);
	return buf;
}

/* tc -s -j class show: an array of classes; older tc prints text instead. */
bool ParseClasses(const std::string &out, std::map<std::string, ClassStats> *classes)
{
	if (auto doc = json::Parse(out)) {
		if (doc->type != json::Value::kArray)
			return false;
		for (const json::Value &c : doc->items) {
			const json::Value *handle = c.Get("handle");
			if (c.type != json::Value::kObject || !handle || handle->type != json::Value::kString)
				continue;
			ClassStats s;
			/* statistics are members of the class or of a "stats" object */
			const json::Value *stats = c.Get("stats");
			const json::Value &src = stats && stats->type == json::Value::kObject ? *stats : c;
			size_t after = src.IndexOf("bytes");
			s.bytes = Number(src.Get("bytes"));
			s.packets = Number(src.Get("packets"));
			s.drops = Number(src.Get("drops"));
			/* the estimator's "rate" follows the counters; the one before is the configured rate */
			if (const json::Value *rate = src.Get("rate", after); rate && after < src.members.size())
				s.rate = HumanRate(rate->number);
			(*classes)[handle->text] = s;
		}
		return true;
	}
	std::istringstream in(out);
	std::string line, current;
	bool any = false;
	while (std::getline(in, line)) {
		std::vector<std::string> t = Tokens(line);
		if (t.empty())
			continue;
		if (t[0] == "class" && t.size() >= 3) {
			current = t[2];
			(*classes)[current] = ClassStats{};
			any = true;
		} else if (!current.empty() && t[0] == "Sent" && t.size() >= 6) {
			ClassStats &s = (*classes)[current];
			s.bytes = strtoull(t[1].c_str(), nullptr, 10);
			s.packets = strtoull(t[3].c_str(), nullptr, 10);
			for (size_t i = 0; i + 1 < t.size(); i++)
				if (t[i] == "(dropped")
					s.drops = strtoull(t[i + 1].c_str(), nullptr, 10);
		} else if (!current.empty() && t[0] == "rate" && t.size() >= 2) {
			(*classes)[current].rate = t[1];
		}
	}
	return any || out.find_first_not_of(" \n") == std::string::npos;
}

/* iptables -t mangle -L POSTROUTING -v -x -n: counters of the MARK lines per device and mark. */
std::map<std::pair<std::string, int>, MarkStats> ParseMarks(const std::string &out)
{
	std::map<std::pair<std::string, int>, MarkStats> marks;
	std::istringstream in(out);
	std::string line;
	while (std::getline(in, line)) {
		std::vector<std::string> t = Tokens(line);
		if (t.size() < 8 || t[2] != "MARK" || t[0].find_first_not_of("0123456789") != std::string::npos)
			continue;
		size_t at = line.find("MARK set ");
		size_t skip = 9;
		if (at == std::string::npos) {
			at = line.find("MARK xset ");
			skip = 10;
		}
		if (at == std::string::npos)
			continue;
		int mark = static_cast<int>(strtol(line.c_str() + at + skip, nullptr, 0));
		/* pkts bytes target prot [opt] in out source destination */
		size_t in_col = t[4] == "--" || (t[4].size() == 2 && (t[4][0] == '-' || t[4][0] == '!')) ? 5 : 4;
		if (in_col + 1 >= t.size())
			continue;
		MarkStats &m = marks[{t[in_col + 1], mark}];
		m.packets += strtoull(t[0].c_str(), nullptr, 10);
		m.bytes += strtoull(t[1].c_str(), nullptr, 10);
	}
	return marks;
}

struct Row {
	std::string adapter, dev, rule, classid;
	int mark = 0;
	bool have_class = false, have_marks = false;
	ClassStats cls;
	MarkStats matched;
};

} // namespace

int CmdStatus(const Options &o, const std::vector<std::string> &words)
{
	Args a(words, {"--rules-dir"}, {});
	if (!a.Positional().empty())
		throw UsageError{"status takes no arguments besides --rules-dir"};
	/* running: the control script applied a configuration and keeps its copy */
	bool applied = Exists(Root("/etc/tc_applied"));
	if (!QOVAFwTcIsRun() || !applied) {
		if (o.json)
			printf("{\"running\": false}\n");
		else
			printf("traffic control is not running\n");
		if (!o.json && QOVAFwTcIsRun())
			fprintf(stderr, "qovatc: output files exist in %s, but the control script has applied "
					"nothing (qovatc reload applies the rules)\n", Root("/etc").c_str());
		return kOk;
	}
	std::string dir = a.Value("--rules-dir").value_or(DefaultRulesDir());
	DumpFiles f = AppliedFiles();
	/* per device: applied, kept (its previous tree), skipped or failed, and why */
	std::map<std::string, std::string> state, why;
	if (auto t = ReadWhole(Root("/etc/tc_applied/state"))) {
		std::istringstream in(*t);
		std::string line;
		while (std::getline(in, line)) {
			std::vector<std::string> w = Tokens(line);
			if (w.size() < 2)
				continue;
			state[w[0]] = w[1];
			std::string reason;
			for (size_t i = 2; i < w.size(); i++)
				reason += (i > 2 ? " " : "") + w[i];
			why[w[0]] = reason;
		}
	}
	auto in_kernel = [&](const std::string &dev) {
		return !state.count(dev) || state[dev] == "applied" || state[dev] == "kept";
	};
	std::vector<MangleBlock> blocks;
	std::vector<TcBlock> tc;
	if (auto t = ReadWhole(f.rules))
		blocks = ParseMangle(*t);
	if (auto t = ReadWhole(f.cmd))
		tc = ParseTcScript(*t);
	int rc = kOk;
	std::vector<std::string> notes;

	/* which rule owns which mark: the order in which the dump numbered them */
	Catalogue cat = LoadCatalogue();
	bool router = RouterTopology();
	std::vector<Rule> upload;
	if (router)
		for (const Rule &r : LoadRules(dir, "upload", cat).rules)
			if (r.enabled == 1)
				upload.push_back(r);
	std::map<std::string, std::pair<std::string, std::map<int, std::string>>> owners; /* dev -> adapter, mark -> rule */
	for (const MangleBlock &b : blocks) {
		std::string dev = b.device.empty() ? b.adapter : b.device;
		auto &entry = owners[dev];
		entry.first = b.adapter;
		int mark = 101;
		for (const Rule &r : LoadRules(dir, b.adapter, cat).rules)
			if (r.enabled == 1)
				entry.second[mark++] = std::to_string(r.id);
		const TcBlock *tb = FindDevice(tc, dev);
		if (tb && tb->classes.size() > entry.second.size())
			for (const Rule &r : upload)
				entry.second[mark++] = "upload " + std::to_string(r.id);
	}

	std::map<std::pair<std::string, int>, MarkStats> marks;
	bool have_marks = false;
	RunResult ipt = Run({"iptables", "-t", "mangle", "-L", "QOVATC", "-v", "-x", "-n"});
	if (!ipt.found) {
		notes.push_back("iptables is not on PATH: no match counts");
		rc = kFail;
	} else if (ipt.status != 0) {
		notes.push_back("iptables failed (" + std::to_string(ipt.status) + "): " + ipt.err);
		rc = kFail;
	} else {
		marks = ParseMarks(ipt.out);
		have_marks = true;
	}

	std::vector<Row> rows;
	bool tc_found = OnPath("tc");
	if (!tc_found) {
		notes.push_back("tc is not on PATH: no class statistics");
		rc = kFail;
	}
	bool partly = false;
	for (const auto &[dev, st] : state)
		if (st != "applied") {
			notes.push_back("partly applied: " + dev + " " + st +
					(why[dev].empty() ? "" : " (" + why[dev] + ")"));
			partly = true;
		}
	for (const TcBlock &b : tc) {
		std::map<std::string, ClassStats> classes;
		bool have_classes = false;
		if (tc_found && in_kernel(b.dev)) {
			RunResult r = Run({"tc", "-s", "-j", "class", "show", "dev", b.dev});
			if (r.status != 0) {
				notes.push_back("tc cannot show the classes of " + b.dev + ": " +
						(r.err.empty() ? "exit " + std::to_string(r.status) : r.err));
				rc = kFail;
			} else if (!ParseClasses(r.out, &classes)) {
				notes.push_back("tc gave output for " + b.dev + " that cannot be read");
				rc = kFail;
			} else {
				have_classes = true;
			}
		}
		for (const TcClass &c : b.classes) {
			Row row;
			row.dev = b.dev;
			row.adapter = owners.count(b.dev) ? owners[b.dev].first : b.dev;
			row.mark = c.mark;
			row.classid = c.classid;
			if (owners.count(b.dev) && owners[b.dev].second.count(c.mark))
				row.rule = owners[b.dev].second[c.mark];
			else
				row.rule = "?";
			if (have_classes && classes.count(c.classid)) {
				row.have_class = true;
				row.cls = classes[c.classid];
			} else if (have_classes) {
				notes.push_back("class " + c.classid + " of " + b.dev + " is not in the kernel");
				rc = kFail;
			}
			row.have_marks = have_marks;
			if (have_marks && marks.count({b.dev, c.mark}))
				row.matched = marks[{b.dev, c.mark}];
			rows.push_back(row);
		}
	}

	if (partly && rc == kOk)
		rc = kPartly;
	if (o.json) {
		printf("{\"running\": true, \"rules\": [");
		for (size_t i = 0; i < rows.size(); i++) {
			const Row &r = rows[i];
			printf("%s\n  {\"adapter\": %s, \"device\": %s, \"rule\": %s, \"class\": %s, \"mark\": %d",
			       i ? "," : "", JsonString(r.adapter).c_str(), JsonString(r.dev).c_str(),
			       JsonString(r.rule).c_str(), JsonString(r.classid).c_str(), r.mark);
			if (r.have_class)
				printf(", \"bytes\": %" PRIu64 ", \"packets\": %" PRIu64 ", \"drops\": %" PRIu64
				       ", \"rate\": %s",
				       r.cls.bytes, r.cls.packets, r.cls.drops,
				       r.cls.rate.empty() ? "null" : JsonString(r.cls.rate).c_str());
			if (r.have_marks)
				printf(", \"matched_packets\": %" PRIu64 ", \"matched_bytes\": %" PRIu64,
				       r.matched.packets, r.matched.bytes);
			printf("}");
		}
		printf("%s], \"notes\": [", rows.empty() ? "" : "\n");
		for (size_t i = 0; i < notes.size(); i++)
			printf("%s%s", i ? ", " : "", JsonString(notes[i]).c_str());
		printf("]}\n");
		return rc;
	}

	printf("traffic control is running\n");
	if (rows.empty())
		printf("no classes in %s\n", f.cmd.c_str());
	else
		printf("%-10s %-8s %-10s %-9s %5s %14s %10s %7s %10s %10s\n", "ADAPTER", "DEVICE", "RULE",
		       "CLASS", "MARK", "SENT(bytes)", "PACKETS", "DROPS", "RATE", "MATCHED");
	for (const Row &r : rows) {
		char sent[32] = "-", pkts[32] = "-", drops[32] = "-", matched[32] = "-";
		if (r.have_class) {
			snprintf(sent, sizeof sent, "%" PRIu64, r.cls.bytes);
			snprintf(pkts, sizeof pkts, "%" PRIu64, r.cls.packets);
			snprintf(drops, sizeof drops, "%" PRIu64, r.cls.drops);
		}
		if (r.have_marks)
			snprintf(matched, sizeof matched, "%" PRIu64, r.matched.packets);
		bool idle = r.have_marks && r.matched.packets == 0;
		printf("%-10s %-8s %-10s %-9s %5d %14s %10s %7s %10s %10s%s\n", r.adapter.c_str(),
		       r.dev.c_str(), r.rule.c_str(), r.classid.c_str(), r.mark, sent, pkts, drops,
		       r.have_class && !r.cls.rate.empty() ? r.cls.rate.c_str() : "-", matched,
		       idle ? "  <- no match" : "");
	}
	for (const std::string &n : notes)
		fprintf(stderr, "qovatc: %s\n", n.c_str());
	return rc;
}

} // namespace cli
