/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The tool's printer alone: numbers and texts as JSON, records, and a table fitted to a width. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "json.h"

namespace cli {
namespace {

TEST(PrinterNumbers, AsPrintfWouldGiveThem)
{
	const double cases[] = {0, 1, -1, 42, 4294967, -4294967, 123456789012345, -123456789012345, 999999999999999,
				1e15, -1e15, 1e16, 9007199254740993.0, 0.5, -0.25, 1.0 / 3, 105.2, 1e300, -0.0, 2e-7};
	for (double n : cases) {
		char want[64];
		snprintf(want, sizeof want, "%.15g", n);
		std::string got;
		json::Number(n, &got);
		EXPECT_EQ(got, want) << n;
	}
	for (double n : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
		std::string got;
		json::Number(n, &got);
		EXPECT_EQ(got, "null");
	}
}

TEST(PrinterTexts, EscapedOnceAndReadBackAsGiven)
{
	const std::string texts[] = {"", "plain", "quote \" and backslash \\", "tab\tnew\nline", std::string("nul\0x", 5),
				     "\x01\x1f\x7f", "caf\xc3\xa9", "\\\"\\"};
	for (const std::string &t : texts) {
		std::string out;
		json::Quote(t, &out);
		for (unsigned char c : out)
			EXPECT_GE(c, 0x20) << out;
		std::optional<json::Value> back = json::Parse(out);
		ASSERT_TRUE(back) << out;
		EXPECT_EQ(back->text, t) << out;
	}
}

TEST(PrinterRecords, OneRecordGivesTheObjectAndTheTexts)
{
	Record r;
	r.Str("name", "eth\"0").Num("id", 7).Bool("on", true, "on").Null("max").Maybe("rate", 1.5, "1.5 kB/s");
	r.Maybe("share", std::nullopt).Text("bar", "[#.]").Value("nested", json::Value::Object().Set("a", json::Value::Num(1)));
	EXPECT_EQ(r.Json(), "{\"name\": \"eth\\\"0\", \"id\": 7, \"on\": true, \"max\": null, \"rate\": 1.5, "
			    "\"share\": null, \"nested\": {\"a\": 1}}");
	EXPECT_EQ(r.Get("name"), "eth\"0");
	EXPECT_EQ(r.Get("id"), "7");
	EXPECT_EQ(r.Get("on"), "on");
	EXPECT_EQ(r.Get("max"), "-");
	EXPECT_EQ(r.Get("rate"), "1.5 kB/s");
	EXPECT_EQ(r.Get("share"), "-");
	EXPECT_EQ(r.Get("bar"), "[#.]");
	EXPECT_EQ(r.Get("missing"), "");
	EXPECT_FALSE(r.Has("missing"));
}

Table Sample(bool json)
{
	Table t(json, {{"dev", "DEVICE"}, {"hidden", nullptr}, {"what", "MATCHES"}, {"n", "COUNT", true}});
	t.Add(Record().Str("dev", "eth0").Num("hidden", 1).Str("what", "all traffic to 192.168.10.50").Num("n", 12345));
	t.Add(Record().Str("dev", "ppp0").Num("hidden", 2).Str("what", "udp").Num("n", 7));
	t.AddText({"eth1", "traffic no rule caught (unshaped)"});
	return t;
}

TEST(PrinterTables, TextAndJsonOfTheSameRows)
{
	Table text = Sample(false);
	EXPECT_EQ(text.Text(), "DEVICE  MATCHES                            COUNT\n"
			       "eth0    all traffic to 192.168.10.50       12345\n"
			       "ppp0    udp                                    7\n"
			       "eth1    traffic no rule caught (unshaped)\n");
	EXPECT_EQ(text.Widest(), 48u);
	EXPECT_EQ(text.Text({"", "  <- flag"}), "DEVICE  MATCHES                            COUNT\n"
						 "eth0    all traffic to 192.168.10.50       12345  <- flag\n"
						 "ppp0    udp                                    7\n"
						 "eth1    traffic no rule caught (unshaped)\n");
	std::string rows;
	Sample(true).JsonTo(&rows, ", ");
	EXPECT_EQ(rows, "{\"dev\": \"eth0\", \"hidden\": 1, \"what\": \"all traffic to 192.168.10.50\", \"n\": 12345}, "
			"{\"dev\": \"ppp0\", \"hidden\": 2, \"what\": \"udp\", \"n\": 7}");
}

TEST(PrinterTables, FittedByCuttingAndLeavingOutColumns)
{
	Table t = Sample(false);
	t.Cut("MATCHES", 16);
	EXPECT_EQ(t.Text(), "DEVICE  MATCHES           COUNT\n"
			    "eth0    all traffic t...  12345\n"
			    "ppp0    udp                   7\n"
			    "eth1    traffic no ru...\n");
	t.Drop("COUNT");
	t.Drop("no such heading");
	EXPECT_EQ(t.Text(), "DEVICE  MATCHES\neth0    all traffic t...\nppp0    udp\neth1    traffic no ru...\n");
	EXPECT_EQ(t.Widest(), 24u);
	t.Cut("MATCHES", 2); /* narrower than the ellipsis: cut without it */
	EXPECT_EQ(t.Text(), "DEVICE  MATCHES\neth0    al\nppp0    ud\neth1    tr\n");
}

} // namespace
} // namespace cli
