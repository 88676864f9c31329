/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* link: the settings of an adapter's link ([ADAPTER] section), shown and set. */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "cli.h"
#include "firewall_tc_rule_dump/internal.h"
#include "json.h"

namespace cli {
namespace {

/* The options of link that change a setting, with the key each sets. */
struct SettingOption {
	const char *option;
	const char *key;
};
constexpr SettingOption kSettingOptions[] = {
	{"--rate", qova::kLinkRateKey},
	{"--overhead", qova::kOverheadKey},
	{"--linklayer", qova::kLinklayerKey},
	{"--leaf", qova::kLeafKey},
};

std::string Dash(bool given, const std::string &text)
{
	return given ? text : "-";
}

/* An adapter's settings as one record: its JSON object and its row of the table. */
Record Settings(const std::string &adapter, const qova::LinkRead &r)
{
	const qova::LinkSettings &s = r.settings;
	Record rec;
	rec.Str("adapter", adapter);
	if (s.rate)
		rec.Num("link_rate_kBps", s.rate, std::to_string(s.rate) + " kB/s");
	else
		rec.Null("link_rate_kBps");
	rec.Str("leaf", qova::LeafName(s.leaf));
	if (s.overhead >= 0)
		rec.Num("overhead", s.overhead);
	else
		rec.Null("overhead");
	if (s.linklayer != qova::Linklayer::kNone)
		rec.Str("linklayer", qova::LinklayerName(s.linklayer));
	else
		rec.Null("linklayer");
	rec.Bool("valid", r.verdict.ok());
	if (r.verdict.ok())
		rec.Null("problem");
	else
		rec.Str("problem", ReasonText(r.verdict));
	return rec;
}

json::Value Object(const Record &r)
{
	return json::Value::Raw(r.Json());
}

int Show(const Options &o, const Args &a, const std::string &dir)
{
	std::vector<std::string> adapters = a.Positional();
	for (const std::string &name : adapters) {
		bool known = false;
		std::string why = AdapterRefusal(name, &known);
		if (why.find("cannot name a rule file") != std::string::npos)
			throw UsageError{"adapter: " + why};
	}
	if (adapters.empty())
		adapters = AdaptersIn(dir);
	Printer pr(o, "link");
	Items list;
	/* the lines are the report's messages in both forms */
	Table table(false, {{"adapter", "ADAPTER"},
			    {"link_rate_kBps", "LINK RATE"},
			    {"leaf", "LEAF"},
			    {"overhead", "OVERHEAD"},
			    {"linklayer", "LINKLAYER"},
			    {"valid", nullptr},
			    {"problem", nullptr}});
	int rc = kOk;
	for (const std::string &adapter : adapters) {
		qova::LinkRead r = qova::LinkSettingsRead(dir.c_str(), adapter.c_str());
		if (r.failed) {
			Fail("cannot read %s/%s.conf (--verbose shows why)", dir.c_str(), adapter.c_str());
			rc = kFail;
			continue;
		}
		Record rec = Settings(adapter, r);
		list.Add(rec);
		if (!r.verdict.ok()) {
			table.AddText({adapter, "not valid: " + ReasonText(r.verdict)});
			rc = rc == kOk ? kRefused : rc;
		} else if (adapter == qova::kUploadAdapter && r.settings.any()) {
			table.AddText({adapter, "not used: " + ReasonText({qova::Reason::kLinkUpload, ""})});
			rc = rc == kOk ? kRefused : rc;
		} else {
			table.Add(rec);
		}
	}
	pr.data().Set("adapters", list.Array());
	if (table.Empty()) {
		pr.Say("no rule files in " + dir);
		return pr.Done(rc);
	}
	std::string text = table.Text();
	for (size_t at = 0; at < text.size();) {
		size_t end = text.find('\n', at);
		pr.Say(text.substr(at, end - at));
		at = end + 1;
	}
	return pr.Done(rc);
}

/* The settings the options give, over what the file held; refused input names the option. */
qova::LinkSettings Wanted(const Args &a, qova::LinkSettings s)
{
	for (const SettingOption &opt : kSettingOptions) {
		std::optional<std::string> v = a.Value(opt.option);
		if (!v)
			continue;
		std::string value = *v;
		if (std::string_view(opt.key) == qova::kLinkRateKey)
			value = std::to_string(ParseRate("rate", *v, false));
		qova::Verdict verdict = qova::LinkSettingSet(&s, opt.key, value);
		if (!verdict.ok()) {
			/* "key: 'value' is not ...", named by the option */
			std::string why = ReasonText({qova::Reason::kLinkValue, std::string(opt.key) + "=" + *v});
			throw UsageError{std::string(opt.option + 2) + why.substr(why.find(':'))};
		}
	}
	return s;
}

} // namespace

std::string LinkWords(const qova::LinkSettings &s)
{
	if (!s.any())
		return "no settings";
	return "link rate " + Dash(s.rate > 0, std::to_string(s.rate) + " kB/s") + ", leaf " +
	       qova::LeafName(s.leaf) + ", overhead " + Dash(s.overhead >= 0, std::to_string(s.overhead)) +
	       ", linklayer " +
	       Dash(s.linklayer != qova::Linklayer::kNone, qova::LinklayerName(s.linklayer));
}

int CmdLink(const Options &o, const std::vector<std::string> &words)
{
	Args a(words, {"--rules-dir", "--rate", "--overhead", "--linklayer", "--leaf"},
	       {"--clear", "--force"});
	std::string dir = a.Value("--rules-dir").value_or(DefaultRulesDir());
	bool setting = a.Flag("--clear");
	for (const SettingOption &opt : kSettingOptions)
		setting = setting || a.Value(opt.option).has_value();
	if (!setting)
		return Show(o, a, dir);

	if (a.Positional().size() != 1)
		throw UsageError{"link sets the settings of exactly one ADAPTER (see qovatc help link)"};
	if (a.Flag("--clear") && setting && (a.Value("--rate") || a.Value("--overhead") ||
					     a.Value("--linklayer") || a.Value("--leaf")))
		throw UsageError{"clear: --clear removes every setting; give it alone"};
	const std::string adapter = a.Positional()[0];
	if (adapter == qova::kUploadAdapter)
		throw UsageError{"adapter: " + ReasonText({qova::Reason::kLinkUpload, ""})};
	bool known = false;
	if (std::string why = AdapterRefusal(adapter, &known); !why.empty())
		throw UsageError{"adapter: " + why};
	if (!known && !a.Flag("--force"))
		throw UsageError{"adapter: '" + adapter + "' is not an interface of this system "
				 "(--force sets its link anyway)"};

	Printer pr(o, "link");
	pr.data().Set("adapter", json::Value::Str(adapter));
	RuleDirLock lock(dir);
	if (!lock.ok()) {
		Fail("cannot lock the rule directory %s: %s", dir.c_str(), strerror(errno));
		return pr.Done(kFail);
	}
	Catalogue cat;
	AdapterRules rules = LoadRules(dir, adapter, cat, Look::kLost);
	qova::LinkRead before = qova::LinkSettingsRead(dir.c_str(), adapter.c_str());
	if (!rules.ok || before.failed) {
		Fail("cannot read the rules of %s in %s (--verbose shows why)", adapter.c_str(), dir.c_str());
		return pr.Done(kFail);
	}
	if (rules.Lossy() && !a.Flag("--force")) {
		Fail("%s/%s.conf has content that a rewrite would drop or change:", dir.c_str(),
		     adapter.c_str());
		for (const Finding &f : rules.findings)
			if (f.lost)
				Detail("  %s", f.text.c_str());
		Fail("nothing changed; fix the file or repeat with --force");
		return pr.Done(kFail);
	}
	if (!before.verdict.ok())
		fprintf(stderr, "qovatc: the [ADAPTER] section held a value that is not valid (%s); "
				"it is replaced\n",
			ReasonText(before.verdict).c_str());
	qova::LinkSettings now =
		a.Flag("--clear") ? qova::LinkSettings{} : Wanted(a, before.settings);
	std::string section = now.any() ? qova::LinkSectionText(now) : "";
	if (!rules.exists && section.empty()) {
		pr.Say(adapter + " has no settings");
		pr.data().Set("settings", Object(Settings(adapter, qova::LinkRead{})));
		return pr.Done(kOk);
	}
	if (!SaveRules(dir, adapter, rules.rules, &section)) {
		Fail("writing %s/%s.conf failed; the file is unchanged (--verbose shows why)", dir.c_str(),
		     adapter.c_str());
		return pr.Done(kFail);
	}
	qova::LinkRead after;
	after.settings = now;
	pr.data().Set("settings", Object(Settings(adapter, after)));
	pr.Say(adapter + ": " + (now.any() ? LinkWords(now) : "settings removed"));
	return pr.Done(kOk);
}

} // namespace cli
