/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The control script's decisions over the dump's files (see apply_plan.h). */
#include "apply_plan.h"

#include "apply_inplace.h"
#include "internal/control.h"
#include "mark_chains.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace cli::apply {
namespace {

const std::string kChain = "QOVATC";

/* ":NAME POLICY" of a table header, in upper case letters. */
bool ChainHeader(const std::string &l)
{
	size_t sp = l.find(' ');
	if (l.size() < 4 || l[0] != ':' || sp == std::string::npos || sp < 2 || sp + 1 >= l.size())
		return false;
	for (size_t i = 1; i < l.size(); i++)
		if (i != sp && (l[i] < 'A' || l[i] > 'Z'))
			return false;
	return true;
}

/* The states of a state file by device (the library's reading of it); "" for one it does not name. */
std::map<std::string, std::string> States(const std::string &file, bool cut)
{
	std::map<std::string, std::string> st;
	std::ifstream in(file, std::ios::binary);
	std::ostringstream text;
	if (in)
		text << in.rdbuf();
	for (const qova::DeviceState &d : qova::DeviceStatesParse(text.str())) {
		/* cut as the mark lines cut names; one longer than they hold is no device of theirs */
		if (cut && d.dev.size() > 12)
			continue;
		st[d.dev] = d.state;
	}
	return st;
}

std::string Join(const std::vector<std::string> &lines)
{
	std::string s;
	for (const std::string &l : lines)
		s += l + "\n";
	return s;
}

bool Copy(const std::string &from, const std::string &to)
{
	std::ifstream in(from, std::ios::binary);
	if (!in)
		return false;
	std::ostringstream buf;
	buf << in.rdbuf();
	return WriteText(to, buf.str());
}

bool IsFile(const std::string &p)
{
	struct stat st;
	return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/* Absent (nothing at all by that name), as opposed to there but unreadable. */
bool Absent(const std::string &p)
{
	struct stat st;
	return lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

} // namespace

std::optional<std::vector<std::string>> ReadLines(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return std::nullopt;
	std::vector<std::string> lines;
	std::string l;
	while (std::getline(in, l))
		lines.push_back(l);
	if (in.bad())
		return std::nullopt;
	return lines;
}

bool WriteText(const std::string &path, const std::string &text)
{
	FILE *f = fopen(path.c_str(), "w");
	if (!f)
		return false;
	bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
	ok = fclose(f) == 0 && ok;
	return ok;
}

bool ReadTcScript(const std::string &path, TcScript *s)
{
	*s = TcScript{};
	if (Absent(path))
		return true;
	auto lines = ReadLines(path);
	if (!lines)
		return false;
	for (const std::string &l : *lines) {
		TcLine t;
		bool comment;
		if (!ParseTcScriptLine(l, &t, &comment))
			return false;
		if (comment)
			continue;
		if (!s->lines.count(t.dev)) {
			s->devices.push_back(t.dev);
			s->lines[t.dev];
			s->parsed[t.dev];
		}
		if (t.kind == TcKind::kRootDel)
			continue;
		s->lines[t.dev].push_back(l.substr(3));
		s->parsed[t.dev].push_back(t);
	}
	return true;
}

bool MangleFileOk(const std::string &path, int family, bool *exists)
{
	*exists = false;
	if (Absent(path))
		return true;
	*exists = true;
	auto lines = ReadLines(path);
	if (!lines)
		return false;
	if (lines->empty() || (*lines)[0] != "*mangle")
		return false;
	bool done = false;
	for (size_t i = 1; i < lines->size(); i++) {
		const std::string &l = (*lines)[i];
		if (ChainHeader(l) || (!l.empty() && l[0] == '#') || l.empty())
			continue;
		if (l == "COMMIT") {
			done = true;
			continue;
		}
		if (done || !ParseMarkLine(l, family, nullptr))
			return false;
	}
	return done;
}

std::string LinkState(const std::string &links, const std::string &dev)
{
	if (links == "*" || links.find(" " + dev + ":up ") != std::string::npos)
		return "up";
	if (links.find(" " + dev + ":down ") != std::string::npos)
		return "down";
	return "missing";
}

namespace {

bool WriteSplit(const TcScript &s, const std::string &dir, bool adds)
{
	mkdir(dir.c_str(), 0755);
	std::string devices;
	for (const std::string &d : s.devices) {
		devices += d + "\n";
		if (!WriteText(dir + "/t." + d + ".del", "qdisc del dev " + d + " root\n"))
			return false;
		if (adds && !s.lines.at(d).empty() && !WriteText(dir + "/t." + d + ".add", Join(s.lines.at(d))))
			return false;
	}
	return WriteText(dir + "/devices", devices);
}

} // namespace

int SplitTc(const std::string &file, const std::string &dir)
{
	TcScript s;
	if (!ReadTcScript(file, &s))
		return 1;
	return WriteSplit(s, dir, true) ? 0 : 1;
}

int PlanReload(const ReloadInput &in, std::ostream &out, const std::set<int> &marksLater)
{
	TcScript n, o, r1, r2;
	if (!ReadTcScript(in.newTc, &n)) {
		out << "bad tc " << in.newTc << "\n";
		return 1;
	}
	if (!ReadTcScript(in.oldTc, &o)) {
		out << "bad tc " << in.oldTc << "\n";
		return 1;
	}
	for (const auto &[file, s] : {std::pair{in.oldReset, &r1}, std::pair{in.etcReset, &r2}})
		if (!ReadTcScript(file, s)) {
			out << "bad tc " << file << "\n";
			return 1;
		}
	bool exists;
	if (!marksLater.count(4) && !MangleFileOk(in.mangle4, 4, &exists)) {
		out << "bad mangle " << in.mangle4 << "\n";
		return 1;
	}
	if (!marksLater.count(6) && !MangleFileOk(in.mangle6, 6, &exists)) {
		out << "bad mangle " << in.mangle6 << "\n";
		return 1;
	}
	if (!WriteSplit(n, in.work + "/n", false) || !WriteSplit(o, in.work + "/o", true))
		return 1;
	std::string batch, plan, rebuilt;
	std::set<std::string> inplace;
	if (!in.kernel.empty()) {
		auto asked = ReadLines(in.kernel);
		auto printed = ReadLines(in.kernel + ".out");
		KernelShow shown;
		if (asked && printed)
			shown = ReadKernelShow(*asked, *printed);
		std::map<std::string, std::string> st = States(in.oldState, false);
		mkdir((in.work + "/p").c_str(), 0755);
		for (const std::string &d : n.devices) {
			auto tree = shown.trees.find(d);
			std::string why;
			if (tree == shown.trees.end() || !o.parsed.count(d) || (st[d] != "applied" && st[d] != "kept") ||
			    LinkState(in.links, d) != "up" || !SameShape(o.parsed.at(d), n.parsed.at(d), &why))
				continue;
			std::vector<std::string> pre, post;
			KernelTree k = ReadKernelTree(d, shown.qdiscs, tree->second, tree->second);
			if (!InplaceChange(o.parsed.at(d), n.parsed.at(d), k, &pre, &post, &why)) {
				rebuilt += d + " " + why + "\n";
				continue;
			}
			if (!WriteText(in.work + "/p/" + d + ".pre", Join(pre)) ||
			    !WriteText(in.work + "/p/" + d + ".post", Join(post)) ||
			    !WriteText(in.work + "/n/t." + d + ".add", Join(n.lines.at(d))))
				return 1;
			inplace.insert(d);
		}
		if (!WriteText(in.work + "/p/rebuilt", rebuilt))
			return 1;
	}
	/* the roots of both configurations go, but those changed in place; a rollback deletes them all */
	std::string del, delRb;
	std::set<std::string> gone;
	auto deleteRoot = [&](const std::string &dev, bool isNew) {
		if (!gone.insert(dev).second)
			return;
		bool there = LinkState(in.links, dev) != "missing" &&
			     in.noroot.find(" " + dev + " ") == std::string::npos;
		if (there && !inplace.count(dev))
			del += "qdisc del dev " + dev + " root\n";
		if (there || isNew)
			delRb += "qdisc del dev " + dev + " root\n";
	};
	for (const TcScript *s : {&r1, &r2, &o})
		for (const std::string &d : s->devices)
			deleteRoot(d, false);
	for (const std::string &d : n.devices)
		deleteRoot(d, true);
	long at = 0;
	for (const std::string &d : n.devices) {
		std::string st = inplace.count(d) ? "inplace" : LinkState(in.links, d);
		long first = at + 1;
		if (st == "up")
			for (const std::string &l : n.lines.at(d)) {
				batch += l + "\n";
				at++;
			}
		plan += "dev " + d + " " + st + " " + std::to_string(first) + " " + std::to_string(at) + "\n";
	}
	/* where each batch of whole devices ends, so the script needs no step of ours between batches */
	std::vector<std::string> planLines;
	std::string chunks;
	for (size_t b = 0, e; b < plan.size(); b = e + 1) {
		e = plan.find('\n', b);
		planLines.push_back(plan.substr(b, e - b));
	}
	std::set<long> starts{1};
	for (const std::string &l : planLines) {
		std::vector<std::string> w = Fields(l);
		if (w.size() >= 5 && w[2] == "up")
			starts.insert(std::stol(w[3]));
	}
	for (long s : starts)
		chunks += std::to_string(s) + " " + std::to_string(ChunkEnd(planLines, s)) + "\n";
	if (!WriteText(in.work + "/del", del) || !WriteText(in.work + "/del.rb", delRb) ||
	    !WriteText(in.work + "/batch", batch) || !WriteText(in.work + "/chunks", chunks))
		return 1;
	out << plan;
	return 0;
}

int PlannedMarks(const std::string &plan, const std::string &conf, const std::string &work,
		 const std::vector<int> &fams, std::ostream &err, std::string *bad)
{
	std::string state;
	for (size_t b = 0, e; b < plan.size(); b = e + 1) {
		e = plan.find('\n', b);
		std::vector<std::string> w = Fields(plan.substr(b, e - b));
		if (w.size() < 3 || w[0] != "dev")
			continue;
		state += w[1] + (w[2] == "missing" ? " skipped not present" : w[2] == "down" ? " skipped down" : " applied") + "\n";
	}
	if (!WriteText(conf + "/state", state))
		return 1;
	if (fams.empty())
		return 0;
	std::ostringstream lm, why;
	const int rc = MarksPrepare(conf, work, fams, lm, why);
	if (rc == 2) {
		/* judged here instead of by the plan: as the plan would have said it */
		for (int fam : fams) {
			const std::string file = conf + (fam == 6 ? "/tc_6_rules.dump" : "/tc_rules.dump");
			bool exists;
			if (!MangleFileOk(file, fam, &exists)) {
				*bad = file;
				return 1;
			}
		}
	}
	err << why.str();
	/* another failure is the marks' (the script then loads none and rolls back), not the plan's */
	return WriteText(work + "/lm_plan", rc == 0 ? lm.str() : "fail\n") ? 0 : 1;
}

KernelShow ReadKernelShow(const std::vector<std::string> &batch, const std::vector<std::string> &printed)
{
	KernelShow k;
	std::vector<std::string> devs;
	for (const std::string &l : batch) {
		std::vector<std::string> w = Fields(l);
		if (w.size() == 4 && w[0] == "qdisc" && w[1] == "show" && w[2] == "dev")
			devs.push_back(w[3]);
	}
	auto isQdisc = [](const std::string &l) { return l.rfind("qdisc ", 0) == 0; };
	size_t i = 0;
	/* each device's qdiscs as its own "qdisc show dev" prints them: without "dev D" */
	std::map<std::string, std::vector<std::string>> qdiscsOf;
	for (; i < printed.size() && isQdisc(printed[i]); i++) {
		std::vector<std::string> w = Fields(printed[i]);
		if (w.size() < 5 || w[3] != "dev")
			break;
		k.qdiscs.push_back(printed[i]);
		std::string own;
		for (size_t j = 0; j < w.size(); j++)
			if (j != 3 && j != 4)
				own += (own.empty() ? "" : " ") + w[j];
		qdiscsOf[w[4]].push_back(own);
	}
	size_t next = 0;
	while (i < printed.size()) {
		std::vector<std::string> qs, rest;
		for (; i < printed.size() && isQdisc(printed[i]); i++) {
			std::string own;
			for (const std::string &w : Fields(printed[i]))
				own += (own.empty() ? "" : " ") + w;
			qs.push_back(own);
		}
		for (; i < printed.size() && !isQdisc(printed[i]); i++)
			rest.push_back(printed[i]);
		/* the first device from here on that it belongs to; a part of none is left out */
		size_t at = next;
		while (at < devs.size() && (qs.empty() || qdiscsOf[devs[at]] != qs))
			at++;
		if (at == devs.size())
			continue;
		k.trees[devs[at]] = rest;
		next = at + 1;
	}
	/* asked, but nothing of theirs printed: no tree in the kernel */
	for (const std::string &d : devs)
		k.trees.emplace(d, std::vector<std::string>{});
	return k;
}

long ChunkEnd(const std::vector<std::string> &plan, long start)
{
	long ce = start - 1;
	for (const std::string &l : plan) {
		std::vector<std::string> w = Fields(l);
		if (w.size() < 5 || w[2] != "up")
			continue;
		long last = std::stol(w[4]);
		if (last < start)
			continue;
		if (ce >= start && last - start + 1 > kTcChunk)
			break;
		ce = last;
	}
	return ce;
}

std::string OursOf(const std::vector<std::string> &save)
{
	SaveView s = ReadSave(save);
	std::string out = s.top ? "chain\n" : "";
	for (const std::string &j : s.jumps)
		out += "jump " + j + "\n";
	for (const std::string &c : s.ours)
		out += "sub " + c + "\n";
	for (const std::string &d : s.gotos)
		out += "goto " + d + "\n";
	return out;
}

namespace {

/* The chains of a SaveView that are not among keep: emptied first, then removed (they may reach each other). */
std::string Stale(const SaveView &s, const std::set<std::string> &keep)
{
	std::string flush, remove;
	for (const std::string &c : s.ours)
		if (!keep.count(c)) {
			flush += "-F " + c + "\n";
			remove += "-X " + c + "\n";
		}
	return flush + remove;
}

} // namespace

int MarksPrepare(const std::string &conf, const std::string &work, const std::vector<int> &fams,
		 std::ostream &out, std::ostream &err)
{
	std::set<std::string> skip;
	for (const auto &[dev, st] : States(conf + "/state", true))
		if (st != "applied" && st != "kept")
			skip.insert(dev);
	for (int fam : fams) {
		const std::string file = conf + (fam == 6 ? "/tc_6_rules.dump" : "/tc_rules.dump");
		const std::string in = work + "/mangle" + std::to_string(fam) + ".in";
		auto bad = [&] {
			err << "qovatc_common: " << file << " is not a mangle table file\n";
			return 2;
		};
		SaveView sv = ReadSave(ReadLines(work + "/ours" + std::to_string(fam) + ".save").value_or(std::vector<std::string>{}));
		std::string jumps;
		for (const std::string &j : sv.jumps)
			jumps += "-D POSTROUTING " + j + "\n";
		auto lines = Absent(file) ? std::nullopt : ReadLines(file);
		if (!lines) {
			if (!Absent(file))
				return bad();
			if (!sv.top) {
				out << fam << " none\n";
				continue;
			}
			std::string text = "*mangle\n" + jumps + "-F " + kChain + "\n" + Stale(sv, {}) + "-X " + kChain + "\n";
			if (!WriteText(in, text + "COMMIT\n"))
				return 1;
			out << fam << " remove\n";
			continue;
		}
		if (lines->empty() || (*lines)[0] != "*mangle")
			return bad();
		bool done = false;
		std::vector<std::string> order;
		std::map<std::string, std::vector<std::string>> of;
		std::map<std::string, std::vector<MarkRule>> parsed;
		for (size_t i = 1; i < lines->size(); i++) {
			std::string &l = (*lines)[i];
			if (ChainHeader(l) || (!l.empty() && l[0] == '#') || l.empty())
				continue;
			if (l == "COMMIT") {
				done = true;
				continue;
			}
			MarkRule r;
			if (done || !ParseMarkRule(l, fam, &r))
				return bad();
			if (skip.count(r.dev))
				continue;
			if (!of.count(r.dev))
				order.push_back(r.dev);
			/* moved, not copied: the file's lines are not read again, and S2's are 20 MB */
			of[r.dev].push_back(std::move(l));
			parsed[r.dev].push_back(std::move(r));
		}
		if (!done)
			return bad();
		/* QOVATC made anew; of the devices, only those whose chains are not as wanted */
		std::string decl = ":" + kChain + " - [0:0]\n-F " + kChain + "\n", fill, gotos;
		if (jumps.empty())
			decl += "-I POSTROUTING 1 -j " + kChain + "\n";
		/* what QOVATC must hold; a family whose chains all stand as wanted is not loaded at all */
		std::vector<std::vector<std::string>> top;
		bool same = sv.top && !jumps.empty();
		std::set<std::string> keep, marks;
		for (const std::string &d : order) {
			DeviceLayout l;
			if (!LayOut(d, of[d], parsed[d], &l))
				return bad();
			for (const auto &c : l.chains)
				keep.insert(c.first);
			keep.insert("QOVATC-S_" + d);
			for (const std::string &m : l.marks)
				if (marks.insert(m).second && !MarkInPlace(sv, m)) {
					decl += MarkChainText(m);
					same = false;
				}
			if (!InPlace(sv, l)) {
				decl += Declare(l);
				fill += Fill(l);
				same = false;
			}
			gotos += "-A " + kChain + " -o " + d + " -g " + DeviceChain(d) + "\n";
			top.push_back({"-o", d, "-g", DeviceChain(d)});
		}
		for (const std::string &m : marks)
			keep.insert(MarkChain(m));
		const std::string stale = Stale(sv, keep);
		auto held = sv.rules.find(kChain);
		if (same && stale.empty() && (held == sv.rules.end() ? top.empty() : held->second == top)) {
			out << fam << " none\n";
			continue;
		}
		if (!WriteText(in, "*mangle\n" + decl + fill + gotos + stale + "COMMIT\n"))
			return 1;
		out << fam << " load\n";
	}
	return 0;
}

int DeviceMarks(const std::string &file, const std::string &devName, const std::string &save,
		const std::string &out)
{
	const std::string dev = devName.substr(0, 12), sub = DeviceChain(dev);
	auto lines = ReadLines(file);
	if (!lines)
		return 1;
	std::map<std::string, int> pos;
	std::vector<std::string> mine;
	const std::string six = "tc_6_rules.dump";
	const int fam = file.size() >= six.size() && file.compare(file.size() - six.size(), six.size(), six) == 0 ? 6 : 4;
	for (const std::string &l : *lines) {
		if (l.rfind("-A POSTROUTING -o ", 0) != 0)
			continue;
		std::string d;
		if (!ParseMarkLine(l, fam, &d))
			return 1;
		pos.emplace(d, static_cast<int>(pos.size()) + 1);
		if (d == dev)
			mine.push_back(l);
	}
	if (mine.empty())
		return 2;
	DeviceLayout layout;
	if (!LayOut(dev, mine, fam, &layout))
		return 1;
	SaveView sv = ReadSave(ReadLines(save).value_or(std::vector<std::string>{}));
	int at = 1, k = 0;
	bool has = false;
	auto top = sv.rules.find(kChain);
	if (top != sv.rules.end())
		for (const std::vector<std::string> &w : top->second) {
			k++;
			const size_t n = w.size();
			if (n < 4 || w[0] != "-o" || w[n - 2] != "-g" || w[n - 1] != DeviceChain(w[1]))
				continue;
			if (w[1] == dev)
				has = true;
			else if (pos.count(w[1]) && pos[w[1]] < pos[dev])
				at = k + 1;
		}
	std::string all = "*mangle\n";
	for (const std::string &m : layout.marks)
		if (!MarkInPlace(sv, m))
			all += MarkChainText(m);
	all += Declare(layout) + Fill(layout);
	if (!has)
		all += "-I " + kChain + " " + std::to_string(at) + " -o " + dev + " -g " + sub + "\n";
	/* a protocol chain of the device that its lines no longer want */
	std::set<std::string> keep;
	for (const std::string &c : sv.ours)
		if (c != "QOVATC-T_" + dev && c != "QOVATC-U_" + dev)
			keep.insert(c);
	for (const auto &c : layout.chains)
		keep.insert(c.first);
	return WriteText(out, all + Stale(sv, keep) + "COMMIT\n") ? 0 : 1;
}

int Compose(const std::string &newDir, const std::string &oldDir, const std::string &outDir,
	    const std::string &state)
{
	std::map<std::string, std::string> st = States(state, false);
	bool partial = false;
	for (const auto &[d, s] : st)
		partial = partial || s == "kept" || s == "failed";
	if (!partial) {
		for (const char *n : {"tc_cmd.sh", "tc_cmd.sh.reset", "tc_6_rules.dump", "tc_rules.dump"})
			if (IsFile(newDir + "/" + n) && !Copy(newDir + "/" + n, outDir + "/" + n))
				return 1;
		return 0;
	}
	/* the tc script: one block per device, from "Begin of" to "End of" */
	auto blocks = [](const std::string &file, std::vector<std::pair<std::string, std::string>> *into) {
		std::string dev, text;
		if (auto lines = ReadLines(file))
			for (const std::string &l : *lines) {
				if (l.rfind("######## Begin of ", 0) == 0) {
					dev = Fields(l)[3];
					text.clear();
				}
				if (!dev.empty())
					text += "\n" + l;
				if (l.rfind("######## End of ", 0) == 0 && !dev.empty()) {
					into->emplace_back(dev, text);
					dev.clear();
				}
			}
	};
	std::vector<std::pair<std::string, std::string>> nb, ob;
	blocks(newDir + "/tc_cmd.sh", &nb);
	blocks(oldDir + "/tc_cmd.sh", &ob);
	std::map<std::string, std::string> old(ob.begin(), ob.end());
	std::string script, reset;
	for (const auto &[d, text] : nb) {
		const std::string s = st.count(d) ? st[d] : "";
		const std::string *b = nullptr;
		if (s == "kept" && old.count(d))
			b = &old[d];
		else if (s != "kept" && s != "failed")
			b = &text;
		if (!b)
			continue;
		script += *b + "\n";
		reset += "\n######## Begin of " + d + " #######\n#reset " + d + "\ntc qdisc del dev " + d +
			 " root\n######## End of " + d + " #######\n";
	}
	if (!script.empty()) {
		if (!WriteText(outDir + "/tc_cmd.sh", script) || !WriteText(outDir + "/tc_cmd.sh.reset", reset))
			return 1;
	}
	/* the mangle files: one block per "#adapter" comment, its device the "-o" of its lines */
	std::map<std::string, std::string> cut = States(state, true);
	for (const char *name : {"tc_rules.dump", "tc_6_rules.dump"}) {
		const std::string nf = newDir + "/" + name, of = oldDir + "/" + name;
		if (!IsFile(nf) && !IsFile(of))
			continue;
		struct Block {
			std::string text, dev;
			bool old;
		};
		std::vector<Block> all;
		std::string header;
		for (int isOld = 0; isOld < 2; isOld++) {
			std::string head;
			Block *cur = nullptr;
			if (auto lines = ReadLines(isOld ? of : nf))
				for (const std::string &l : *lines) {
					if (!l.empty() && l[0] == '#') {
						all.push_back({l + "\n", "", isOld != 0});
						cur = &all.back();
						continue;
					}
					if (l == "COMMIT") {
						cur = nullptr;
						continue;
					}
					if (!cur) {
						if (!isOld || header.empty())
							head += l + "\n";
						continue;
					}
					cur->text += l + "\n";
					std::vector<std::string> w = Fields(l);
					if (cur->dev.empty() && w.size() > 3 && w[2] == "-o")
						cur->dev = w[3];
				}
			if (header.empty())
				header = head;
		}
		std::string text = header;
		bool any = false;
		for (const Block &b : all) {
			const std::string s = cut.count(b.dev) ? cut[b.dev] : "";
			if (b.old ? (!b.dev.empty() && s == "kept") : (s != "kept" && s != "failed")) {
				text += b.text;
				any = any || b.text.find("\n-A ") != std::string::npos;
			}
		}
		const std::string to = outDir + "/" + name;
		if (!any) {
			remove(to.c_str());
			continue;
		}
		if (!WriteText(to, text + "COMMIT\n"))
			return 1;
	}
	return 0;
}

std::string Refusal(const std::string &dev, long n, const std::string &batch, const std::string &rules,
		    const std::string &errFile, const std::string &kept)
{
	std::string line;
	if (auto lines = ReadLines(batch))
		if (n >= 1 && static_cast<size_t>(n) <= lines->size())
			line = (*lines)[n - 1];
	std::vector<std::string> w = Fields(line);
	std::string err;
	if (auto lines = ReadLines(errFile))
		for (const std::string &l : *lines)
			if (l.rfind("Command failed ", 0) != 0 && err.empty())
				err = l;
	std::string kind, cls;
	for (size_t i = 0; i + 1 < w.size(); i++) {
		if (w[0] == "qdisc" && w[i] == "handle" && i + 2 < w.size())
			kind = "qdisc " + w[i + 2] + " (module sch_" + w[i + 2] + ")";
		if (w[0] == "class" && w[i] == "classid" && i + 2 < w.size())
			kind = "qdisc " + w[i + 2] + " (module sch_" + w[i + 2] + ")";
		if (w[0] == "filter" && w[i] == "handle" && i + 2 < w.size())
			kind = "filter " + w[i + 2] + " (module cls_" + w[i + 2] + ")";
		if (w[i] == "classid" || (w[0] == "qdisc" && w[i] == "parent"))
			cls = w[i + 1];
	}
	std::string what = "tc refused line " + std::to_string(n) + " of " + kept + " (" + dev + ")";
	size_t colon = cls.find(':');
	std::string minor = colon == std::string::npos ? cls : cls.substr(colon + 1);
	unsigned long m = 0;
	bool num = !minor.empty() && minor.find_first_not_of("0123456789") == std::string::npos &&
		   minor.size() < 10;
	if (num)
		m = std::stoul(minor);
	if (num && m > 100) {
		/* the k-th enabled rule of a rule file, counting on through upload.conf */
		long k = static_cast<long>(m) - 100;
		auto ruleOf = [&](const std::string &f) -> std::string {
			auto lines = ReadLines(f);
			if (!lines)
				return "";
			std::string sec;
			bool on = false;
			for (const std::string &l : *lines) {
				if (l.size() >= 2 && l.front() == '[' && l.back() == ']') {
					if (!sec.empty() && on && --k == 0)
						return sec;
					sec = l.substr(1, l.size() - 2);
					on = false;
				} else {
					size_t a = l.find_first_not_of(" \t");
					size_t b = l.find_last_not_of(" \t");
					if (a != std::string::npos && l.substr(a, b - a + 1) == "enabled=1")
						on = true;
				}
			}
			if (!sec.empty() && on && --k == 0)
				return sec;
			return "";
		};
		std::string adapter = dev;
		if (dev.rfind("ppp", 0) == 0 && !IsFile(rules + "/" + dev + ".conf"))
			adapter = "pppoe";
		std::string id = ruleOf(rules + "/" + adapter + ".conf");
		if (id.empty()) {
			adapter = "upload";
			id = ruleOf(rules + "/upload.conf");
		}
		what += ", class " + cls + (id.empty() ? "" : " of rule " + id + " of " + adapter + ".conf");
	}
	what += ": " + line;
	if (!err.empty())
		what += ": " + err;
	bool unknown = err.find("kind is unknown") != std::string::npos ||
		       err.find("nknown qdisc") != std::string::npos || err.find("nknown filter") != std::string::npos ||
		       err.find("nknown class") != std::string::npos;
	if (unknown && !kind.empty())
		what += "; the kernel lacks the " + kind;
	return "qovatc_common: " + what + "\n";
}

} // namespace cli::apply
