/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * A small JSON value, read from tc -j; the one writer of the tool's JSON
 * (escaper and numbers); and the one printer of its reports (text and JSON
 * from the same records, print.cpp).
 */
#ifndef QOVATC_JSON_H
#define QOVATC_JSON_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli::json {

struct Value {
	/* kRaw: text is JSON written already (a long array kept as text, not as a tree) */
	enum Type { kNull, kBool, kNumber, kString, kArray, kObject, kRaw } type = kNull;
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
	static Value Raw(std::string json);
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
void WriteTo(const Value &v, std::string *out);
/* The same and a line break, onto out. */
void WriteLine(const Value &v, FILE *out);
/* text as a JSON string, quoted: the one escaper of the tool */
void Quote(std::string_view text, std::string *out);
/* a number as Write gives it: whole numbers without a fraction, null for NaN and infinity */
void Number(double number, std::string *out);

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
 * One record said once for both forms, as iproute2's print_string(PRINT_ANY)
 * does: each field has its JSON key and value and the text people read
 * (the value as it is unless given). The fields are kept as their texts and
 * written as JSON only when asked, so a record costs its text, not a tree of
 * values. Keys are not copied and must outlive the record.
 */
class Record {
public:
	Record &Str(const char *key, std::string_view value);
	Record &Str(const char *key, std::string_view value, std::string text);
	Record &Num(const char *key, double value, std::string text = "");
	Record &Bool(const char *key, bool value, std::string text = "");
	/* JSON null; people read text */
	Record &Null(const char *key, std::string text = "-");
	/* a number, or null when there is none */
	Record &Maybe(const char *key, const std::optional<double> &value, std::string text = "");
	/* any value, nested objects and arrays included */
	Record &Value(const char *key, const json::Value &value, std::string text = "");
	/* a text for people only: a cell that JSON says with other fields */
	Record &Text(const char *key, std::string text);
	/* the text of key for people; "" when it has none */
	const std::string &Get(const char *key) const;
	bool Has(const char *key) const;
	/* the JSON object, appended to out */
	void JsonTo(std::string *out) const;
	std::string Json() const;

private:
	struct Field {
		const char *key;
		bool json;   /* a member of the object (else a text for people only) */
		bool quoted; /* value is a string to quote (else JSON as it stands) */
		bool shown;  /* text is given (else people read value) */
		std::string value, text;
	};
	Record &Add(const char *key, bool json, bool quoted, std::string value, std::string text);
	std::vector<Field> fields_;
};

/* A JSON array kept as its text while its items come, not as a tree. */
class Items {
public:
	void Add(const Record &r);
	void Add(const json::Value &v);
	size_t size() const { return n_; }
	/* the items joined by sep, as one array when sep is ", " */
	const std::string &Text() const { return text_; }
	json::Value Array() const { return json::Value::Raw("[" + text_ + "]"); }
	/* ... taking the text, which a long array has only once then */
	json::Value Take();

private:
	std::string text_;
	size_t n_ = 0;
};

/*
 * A table said once for both forms: each column has its JSON key, its
 * heading for people (null: JSON only) and its alignment. Rows are records;
 * a table keeps, for the form asked for, only their JSON or only the texts
 * of the columns people see, each row as it comes. As text each column is
 * padded to its widest cell (flush right where asked, never the first),
 * two blanks between columns, none at the end of a line.
 */
struct Column {
	Column(const char *k, const char *h, bool r = false) : key(k), heading(h), right(r) {}
	const char *key;
	const char *heading;
	bool right;
};
class Table {
public:
	Table(bool json, std::vector<Column> columns);
	void Add(const Record &r);
	/* a row of texts for people only, one per shown column (JSON says it elsewhere) */
	void AddText(std::vector<std::string> cells);
	bool Empty() const { return rows_ == 0; }
	size_t Rows() const { return rows_; }
	/* The rows' JSON objects joined by sep. */
	void JsonTo(std::string *out, std::string_view sep) const;
	void PrintJson(FILE *out, std::string_view sep) const;
	/* The headings and the rows, laid out; suffix[r] (when given) after row r's line. */
	std::string Text(const std::vector<std::string> &suffix = {}) const;
	void Print(FILE *out) const;
	/* The longest line of Text, without suffixes. */
	size_t Widest() const;
	/* Fitting the text in fewer columns: a column left out, a column's texts cut to width. */
	void Drop(const char *heading);
	void Cut(const char *heading, size_t width);

private:
	std::string_view CellOf(size_t row, size_t col) const;
	std::string Line(size_t row) const; /* row 0: the headings */
	void Recount();
	bool json_;
	std::vector<Column> columns_; /* shown columns, in order */
	std::vector<Column> all_;     /* every column */
	std::string cells_;           /* text: the rows' cells one after another */
	std::vector<uint32_t> ends_;  /* ... where each cell ends */
	std::vector<size_t> width_;
	std::vector<bool> right_;
	std::string json_rows_;       /* JSON: each row's object, then a line break */
	size_t rows_ = 0;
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
	bool json() const { return json_; }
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
	Items messages_;
	std::string partial_;
	std::string because_;
};

} // namespace cli

#endif
