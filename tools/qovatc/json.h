/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A small JSON value: read from tc -j, built and written by the tool's --json output. */
#ifndef QOVATC_JSON_H
#define QOVATC_JSON_H

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cli::json {

struct Value {
	enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
	bool boolean = false;
	double number = 0;
	std::string text;
	std::vector<Value> items;                            /* array */
	std::vector<std::pair<std::string, Value>> members;  /* object, in order */

	/* The member named key (the first after index from), or null. */
	const Value *Get(const std::string &key, size_t from = 0) const;
	size_t IndexOf(const std::string &key) const;

	static Value Object();
	static Value Array();
	static Value Str(std::string text);
	static Value Num(double number);
	static Value Bool(bool b);
	/* A number, or null when there is none. */
	static Value Maybe(const std::optional<double> &number);
	/* Sets member key (replacing one of that name) and returns *this. */
	Value &Set(const std::string &key, Value v);
	Value &Push(Value v);
};

/* t in ISO 8601 with the local zone: "2026-12-24T15:47:14+01:00". */
std::string IsoTime(time_t t);

/* One line of JSON: ", " and ": " between items, no line breaks. */
std::string Write(const Value &v);

/* nullopt when text is not one JSON value (white space around it allowed). */
std::optional<Value> Parse(const std::string &text);

} // namespace cli::json

namespace cli {

struct Options;

/*
 * Why the command fails, for people and scripts: "qovatc: TEXT" on stderr
 * (Detail: the line as given), and the same lines as the "reason" of its
 * JSON report.
 */
void Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Detail(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The lines said so far, joined by line breaks; "" when none. */
std::string Reason();
/*
 * The one report of a command that ends before it made its own: for
 * refused input and usage errors (exit 2) and failures nobody caught.
 */
void ReportEarlyEnd(const Options &o, const std::string &command, int rc, const std::string &why);

/*
 * Rows of cells as text, each column padded to its widest cell (right[c]:
 * flush right), two blanks between columns, none at the end of a line.
 */
std::string LayOut(const std::vector<std::vector<std::string>> &rows, const std::vector<bool> &right);

/*
 * A table said once for both forms: each column has its JSON key, its
 * heading for people (null: JSON only) and its alignment; each cell its
 * value and, where people read it otherwise, its text.
 */
struct Column {
	Column(const char *k, const char *h, bool r = false) : key(k), heading(h), right(r) {}
	const char *key;
	const char *heading;
	bool right;
};
struct Cell {
	Cell(json::Value v, std::string t = "") : value(std::move(v)), text(std::move(t)) {}
	json::Value value;
	std::string text; /* "" : the value as it is */
};
class Table {
public:
	explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}
	void Add(std::vector<Cell> cells) { rows_.push_back(std::move(cells)); }
	bool Empty() const { return rows_.empty(); }
	/* The headings and the rows, laid out. */
	std::string Text() const;
	/* An array of objects, one per row. */
	json::Value Json() const;

private:
	std::vector<Column> columns_;
	std::vector<std::vector<Cell>> rows_;
};

/*
 * What a command tells its user, said once: as lines of text on stdout, or
 * with --json as one object on stdout holding the command's fields and the
 * same lines under "messages". Failures and warnings for people go to
 * stderr in both forms.
 */
class Printer {
public:
	Printer(const Options &o, const std::string &command);
	/* The object printed with --json; the command sets its fields. */
	json::Value &data() { return data_; }
	/* One line for people (printed now as text; kept for JSON). */
	void Say(const std::string &line);
	/* The same as printf: text as it comes, lines for JSON at each line break. */
	void Printf(const char *format, ...) __attribute__((format(printf, 2, 3)));
	/* Why it fails, when no failure was said with Fail: a verdict of its own. */
	void Because(std::string why) { because_ = std::move(why); }
	/* Prints the object (JSON) with "ok", "exit" and "reason" from rc; returns rc. */
	int Done(int rc) { return Done(rc, rc == 0); }
	/* ... for a status that is no failure although not 0 (diff --exit-code). */
	int Done(int rc, bool ok);

private:
	bool json_;
	json::Value data_;
	json::Value messages_;
	std::string partial_;
	std::string because_;
};

} // namespace cli

#endif
