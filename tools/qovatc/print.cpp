/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The one printer of the tool: failures, records, tables and the report of
 * a command, each said once for people and for --json.
 */
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "json.h"

namespace cli {

namespace {

std::vector<std::string> g_reason;

void SayFailure(const char *prefix, const char *format, va_list ap)
{
	char *text = nullptr;
	if (vasprintf(&text, format, ap) < 0)
		return;
	std::string line = text;
	free(text);
	while (!line.empty() && line.back() == '\n')
		line.pop_back();
	fprintf(stderr, "%s%s\n", prefix, line.c_str());
	g_reason.push_back(line);
}

void FailureFields(json::Value &data, bool ok, int rc, json::Value messages, const std::string &because = "")
{
	data.Set("ok", json::Value::Bool(ok));
	data.Set("exit", json::Value::Num(rc));
	data.Set("messages", std::move(messages));
	std::string why = Reason();
	if (!ok && why.empty())
		why = because.empty() ? "exit status " + std::to_string(rc) : because;
	data.Set("reason", ok ? json::Value{} : json::Value::Str(why));
}

} // namespace

void Fail(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	SayFailure("qovatc: ", format, ap);
	va_end(ap);
}

void Detail(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	SayFailure("", format, ap);
	va_end(ap);
}

std::string Reason()
{
	std::string out;
	for (const std::string &l : g_reason)
		out += (out.empty() ? "" : "\n") + l;
	return out;
}

void ReportEarlyEnd(const Options &o, const std::string &command, int rc, const std::string &why)
{
	fprintf(stderr, "qovatc: %s\n", why.c_str());
	g_reason.push_back(why);
	if (!o.json)
		return;
	json::Value data = json::Value::Object();
	data.Set("command", command.empty() ? json::Value{} : json::Value::Str(command));
	FailureFields(data, false, rc, json::Value::Array());
	printf("%s\n", json::Write(data).c_str());
	fflush(stdout);
}

namespace {

/* One line of a layout: cells padded to their column's width, two blanks between, none at the end. */
template <class CellAt>
std::string LayLine(size_t cells, const std::vector<size_t> &width, const std::vector<bool> &right, CellAt cell)
{
	std::string line;
	for (size_t c = 0; c < cells; c++) {
		std::string_view text = cell(c);
		size_t pad = width[c] - text.size();
		bool flush_right = c && c < right.size() && right[c];
		if (flush_right)
			line.append(pad, ' ');
		line += text;
		if (!flush_right)
			line.append(pad, ' ');
		line += "  ";
	}
	while (!line.empty() && line.back() == ' ')
		line.pop_back();
	return line;
}

} // namespace

/* --- records ----------------------------------------------------------- */

Record &Record::Add(const char *key, bool json, bool quoted, std::string value, std::string text)
{
	bool shown = !text.empty();
	fields_.push_back({key, json, quoted, shown, std::move(value), std::move(text)});
	return *this;
}

Record &Record::Str(const char *key, std::string_view value)
{
	return Add(key, true, true, std::string(value), "");
}

Record &Record::Str(const char *key, std::string_view value, std::string text)
{
	return Add(key, true, true, std::string(value), std::move(text));
}

Record &Record::Num(const char *key, double value, std::string text)
{
	std::string number;
	json::Number(value, &number);
	return Add(key, true, false, std::move(number), std::move(text));
}

Record &Record::Bool(const char *key, bool value, std::string text)
{
	return Add(key, true, false, value ? "true" : "false", std::move(text));
}

Record &Record::Null(const char *key, std::string text)
{
	Add(key, true, false, "null", std::move(text));
	fields_.back().shown = true;
	return *this;
}

Record &Record::Maybe(const char *key, const std::optional<double> &value, std::string text)
{
	return value ? Num(key, *value, std::move(text)) : Null(key, text.empty() ? "-" : std::move(text));
}

Record &Record::Value(const char *key, const json::Value &value, std::string text)
{
	if (value.type == json::Value::kString)
		return text.empty() ? Str(key, value.text) : Str(key, value.text, std::move(text));
	if (value.type == json::Value::kNull)
		return Null(key, text.empty() ? "-" : std::move(text));
	return Add(key, true, false, json::Write(value), std::move(text));
}

Record &Record::Text(const char *key, std::string text)
{
	Add(key, false, false, "", std::move(text));
	fields_.back().shown = true;
	return *this;
}

const std::string &Record::Get(const char *key) const
{
	static const std::string none;
	for (const Field &f : fields_)
		if (strcmp(f.key, key) == 0)
			return f.shown ? f.text : f.value;
	return none;
}

bool Record::Has(const char *key) const
{
	for (const Field &f : fields_)
		if (strcmp(f.key, key) == 0)
			return true;
	return false;
}

void Record::JsonTo(std::string *out) const
{
	*out += '{';
	bool first = true;
	for (const Field &f : fields_) {
		if (!f.json)
			continue;
		if (!first)
			*out += ", ";
		first = false;
		json::Quote(f.key, out);
		*out += ": ";
		if (f.quoted)
			json::Quote(f.value, out);
		else
			*out += f.value;
	}
	*out += '}';
}

std::string Record::Json() const
{
	std::string out;
	JsonTo(&out);
	return out;
}

void Items::Add(const Record &r)
{
	if (n_++)
		text_ += ", ";
	r.JsonTo(&text_);
}

void Items::Add(const json::Value &v)
{
	if (n_++)
		text_ += ", ";
	json::WriteTo(v, &text_);
}

json::Value Items::Take()
{
	text_.insert(text_.begin(), '[');
	text_ += ']';
	json::Value v = json::Value::Raw(std::move(text_));
	text_.clear();
	n_ = 0;
	return v;
}

/* --- tables ------------------------------------------------------------- */

Table::Table(bool json, std::vector<Column> columns) : json_(json), all_(std::move(columns))
{
	for (const Column &c : all_)
		if (c.heading)
			columns_.push_back(c);
	for (const Column &c : columns_) {
		width_.push_back(strlen(c.heading));
		right_.push_back(c.right);
	}
}

void Table::Add(const Record &r)
{
	rows_++;
	if (json_) {
		r.JsonTo(&json_rows_);
		json_rows_ += '\n';
		return;
	}
	for (size_t c = 0; c < columns_.size(); c++) {
		const std::string &text = r.Get(columns_[c].key);
		cells_ += text;
		ends_.push_back(static_cast<uint32_t>(cells_.size()));
		width_[c] = std::max(width_[c], text.size());
	}
}

void Table::AddText(std::vector<std::string> cells)
{
	rows_++;
	if (json_)
		return;
	cells.resize(columns_.size());
	for (size_t c = 0; c < columns_.size(); c++) {
		cells_ += cells[c];
		ends_.push_back(static_cast<uint32_t>(cells_.size()));
		width_[c] = std::max(width_[c], cells[c].size());
	}
}

void Table::JsonTo(std::string *out, std::string_view sep) const
{
	for (size_t at = 0, i = 0; at < json_rows_.size(); i++) {
		size_t end = json_rows_.find('\n', at);
		if (i)
			*out += sep;
		out->append(json_rows_, at, end - at);
		at = end + 1;
	}
}

void Table::PrintJson(FILE *out, std::string_view sep) const
{
	for (size_t at = 0, i = 0; at < json_rows_.size(); i++) {
		size_t end = json_rows_.find('\n', at);
		if (i)
			fwrite(sep.data(), 1, sep.size(), out);
		fwrite(json_rows_.data() + at, 1, end - at, out);
		at = end + 1;
	}
}

std::string_view Table::CellOf(size_t row, size_t col) const
{
	size_t i = row * columns_.size() + col;
	size_t start = i ? ends_[i - 1] : 0;
	return std::string_view(cells_).substr(start, ends_[i] - start);
}

std::string Table::Line(size_t row) const
{
	if (row == 0)
		return LayLine(columns_.size(), width_, right_,
			       [&](size_t c) { return std::string_view(columns_[c].heading); });
	return LayLine(columns_.size(), width_, right_, [&](size_t c) { return CellOf(row - 1, c); });
}

std::string Table::Text(const std::vector<std::string> &suffix) const
{
	std::string out;
	for (size_t r = 0; r <= rows_; r++) {
		out += Line(r);
		if (r < suffix.size())
			out += suffix[r];
		out += '\n';
	}
	return out;
}

void Table::Print(FILE *out) const
{
	for (size_t r = 0; r <= rows_; r++) {
		std::string line = Line(r);
		line += '\n';
		fwrite(line.data(), 1, line.size(), out);
	}
}

size_t Table::Widest() const
{
	size_t widest = 0;
	for (size_t r = 0; r <= rows_; r++)
		widest = std::max(widest, Line(r).size());
	return widest;
}

void Table::Drop(const char *heading)
{
	size_t at = 0;
	while (at < columns_.size() && strcmp(columns_[at].heading, heading) != 0)
		at++;
	if (at == columns_.size())
		return;
	std::string cells;
	std::vector<uint32_t> ends;
	for (size_t r = 0; r < rows_ && !json_; r++)
		for (size_t c = 0; c < columns_.size(); c++)
			if (c != at) {
				cells += CellOf(r, c);
				ends.push_back(static_cast<uint32_t>(cells.size()));
			}
	cells_ = std::move(cells);
	ends_ = std::move(ends);
	columns_.erase(columns_.begin() + static_cast<long>(at));
	width_.erase(width_.begin() + static_cast<long>(at));
	right_.erase(right_.begin() + static_cast<long>(at));
}

void Table::Cut(const char *heading, size_t width)
{
	size_t at = 0;
	while (at < columns_.size() && strcmp(columns_[at].heading, heading) != 0)
		at++;
	if (at == columns_.size() || json_)
		return;
	std::string cells;
	std::vector<uint32_t> ends;
	for (size_t r = 0; r < rows_; r++)
		for (size_t c = 0; c < columns_.size(); c++) {
			std::string_view text = CellOf(r, c);
			if (c == at && text.size() > width) {
				cells += text.substr(0, width > 3 ? width - 3 : width);
				cells += width > 3 ? "..." : "";
			} else {
				cells += text;
			}
			ends.push_back(static_cast<uint32_t>(cells.size()));
		}
	cells_ = std::move(cells);
	ends_ = std::move(ends);
	Recount();
}

void Table::Recount()
{
	for (size_t c = 0; c < columns_.size(); c++) {
		width_[c] = strlen(columns_[c].heading);
		for (size_t r = 0; r < rows_; r++)
			width_[c] = std::max(width_[c], CellOf(r, c).size());
	}
}

/* --- the report ---------------------------------------------------------- */

Printer::Printer(const Options &o, const std::string &command) : json_(o.json), data_(json::Value::Object())
{
	data_.Set("command", json::Value::Str(command));
}

void Printer::Say(const std::string &line)
{
	if (json_)
		messages_.Add(json::Value::Str(line));
	else {
		fwrite(line.data(), 1, line.size(), stdout);
		putchar('\n');
	}
}

void Printer::Printf(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	char *text = nullptr;
	int n = vasprintf(&text, format, ap);
	va_end(ap);
	if (n < 0)
		return;
	std::string chunk(text, static_cast<size_t>(n));
	free(text);
	if (!json_) {
		fputs(chunk.c_str(), stdout);
		return;
	}
	partial_ += chunk;
	size_t nl;
	while ((nl = partial_.find('\n')) != std::string::npos) {
		messages_.Add(json::Value::Str(partial_.substr(0, nl)));
		partial_.erase(0, nl + 1);
	}
}

int Printer::Done(int rc, bool ok)
{
	if (json_) {
		if (!partial_.empty())
			messages_.Add(json::Value::Str(partial_));
		FailureFields(data_, ok, rc, messages_.Take(), because_);
		json::WriteLine(data_, stdout);
	}
	fflush(stdout);
	return rc;
}

} // namespace cli
