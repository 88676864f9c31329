/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A small recursive-descent JSON reader; depth is bounded so no input can exhaust the stack. */
#include "json.h"

#include "cli.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cli::json {

namespace {

constexpr int kMaxDepth = 64;

class Parser {
public:
	explicit Parser(const std::string &t) : t_(t) {}

	bool Document(Value *out)
	{
		Blank();
		if (!Any(out, 0))
			return false;
		Blank();
		return i_ == t_.size();
	}

private:
	const std::string &t_;
	size_t i_ = 0;

	void Blank()
	{
		while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t'))
			i_++;
	}

	bool Word(const char *w)
	{
		size_t n = std::char_traits<char>::length(w);
		if (t_.compare(i_, n, w) != 0)
			return false;
		i_ += n;
		return true;
	}

	bool Any(Value *v, int depth)
	{
		if (depth > kMaxDepth || i_ >= t_.size())
			return false;
		char c = t_[i_];
		if (c == '{')
			return Object(v, depth);
		if (c == '[')
			return Array(v, depth);
		if (c == '"') {
			v->type = Value::kString;
			return String(&v->text);
		}
		if (Word("true")) {
			v->type = Value::kBool;
			v->boolean = true;
			return true;
		}
		if (Word("false")) {
			v->type = Value::kBool;
			return true;
		}
		if (Word("null"))
			return true;
		return Number(v);
	}

	bool Number(Value *v)
	{
		const char *start = t_.c_str() + i_;
		if (*start != '-' && (*start < '0' || *start > '9'))
			return false;
		char *end = nullptr;
		v->number = strtod(start, &end);
		if (end == start)
			return false;
		v->type = Value::kNumber;
		i_ += static_cast<size_t>(end - start);
		return true;
	}

	static void Utf8(unsigned cp, std::string *out)
	{
		if (cp < 0x80) {
			*out += static_cast<char>(cp);
		} else if (cp < 0x800) {
			*out += static_cast<char>(0xC0 | (cp >> 6));
			*out += static_cast<char>(0x80 | (cp & 0x3F));
		} else {
			*out += static_cast<char>(0xE0 | (cp >> 12));
			*out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
			*out += static_cast<char>(0x80 | (cp & 0x3F));
		}
	}

	bool String(std::string *out)
	{
		i_++; /* the opening quote */
		while (i_ < t_.size()) {
			char c = t_[i_++];
			if (c == '"')
				return true;
			if (c != '\\') {
				*out += c;
				continue;
			}
			if (i_ >= t_.size())
				return false;
			char e = t_[i_++];
			switch (e) {
			case '"': case '\\': case '/':
				*out += e;
				break;
			case 'n':
				*out += '\n';
				break;
			case 't':
				*out += '\t';
				break;
			case 'r':
				*out += '\r';
				break;
			case 'b':
				*out += '\b';
				break;
			case 'f':
				*out += '\f';
				break;
			case 'u': {
				if (i_ + 4 > t_.size())
					return false;
				unsigned cp = 0;
				for (int k = 0; k < 4; k++) {
					char h = t_[i_++];
					cp <<= 4;
					if (h >= '0' && h <= '9')
						cp |= static_cast<unsigned>(h - '0');
					else if (h >= 'a' && h <= 'f')
						cp |= static_cast<unsigned>(h - 'a' + 10);
					else if (h >= 'A' && h <= 'F')
						cp |= static_cast<unsigned>(h - 'A' + 10);
					else
						return false;
				}
				Utf8(cp, out);
				break;
			}
			default:
				return false;
			}
		}
		return false;
	}

	/*
	 * The items of an array or the members of an object, read by item()
	 * and separated by commas, up to close; i_ is at the opening bracket.
	 */
	template <class Item> bool Items(char close, Item item)
	{
		i_++;
		Blank();
		if (i_ < t_.size() && t_[i_] == close) {
			i_++;
			return true;
		}
		for (;;) {
			Blank();
			if (!item())
				return false;
			Blank();
			if (i_ >= t_.size())
				return false;
			if (t_[i_] == ',') {
				i_++;
				continue;
			}
			if (t_[i_] == close) {
				i_++;
				return true;
			}
			return false;
		}
	}

	bool Array(Value *v, int depth)
	{
		v->type = Value::kArray;
		return Items(']', [&] {
			Value item;
			if (!Any(&item, depth + 1))
				return false;
			v->items.push_back(std::move(item));
			return true;
		});
	}

	bool Object(Value *v, int depth)
	{
		v->type = Value::kObject;
		return Items('}', [&] {
			std::string key;
			if (i_ >= t_.size() || t_[i_] != '"' || !String(&key))
				return false;
			Blank();
			if (i_ >= t_.size() || t_[i_] != ':')
				return false;
			i_++;
			Blank();
			Value item;
			if (!Any(&item, depth + 1))
				return false;
			v->members.emplace_back(std::move(key), std::move(item));
			return true;
		});
	}
};

} // namespace

const Value *Value::Get(const std::string &key, size_t from) const
{
	for (size_t i = from; i < members.size(); i++)
		if (members[i].first == key)
			return &members[i].second;
	return nullptr;
}

size_t Value::IndexOf(const std::string &key) const
{
	for (size_t i = 0; i < members.size(); i++)
		if (members[i].first == key)
			return i;
	return members.size();
}

Value Value::Object()
{
	Value v;
	v.type = kObject;
	return v;
}

Value Value::Array()
{
	Value v;
	v.type = kArray;
	return v;
}

Value Value::Str(std::string text)
{
	Value v;
	v.type = kString;
	v.text = std::move(text);
	return v;
}

Value Value::Num(double number)
{
	Value v;
	v.type = kNumber;
	v.number = number;
	return v;
}

Value Value::Bool(bool b)
{
	Value v;
	v.type = kBool;
	v.boolean = b;
	return v;
}

Value Value::Maybe(const std::optional<double> &number)
{
	return number ? Num(*number) : Value{};
}

Value &Value::Set(const std::string &key, Value v)
{
	for (auto &m : members)
		if (m.first == key) {
			m.second = std::move(v);
			return *this;
		}
	members.emplace_back(key, std::move(v));
	return *this;
}

Value &Value::Push(Value v)
{
	items.push_back(std::move(v));
	return *this;
}

namespace {

void Quote(const std::string &text, std::string *out)
{
	*out += '"';
	for (unsigned char c : text) {
		if (c == '"' || c == '\\') {
			*out += '\\';
			*out += static_cast<char>(c);
		} else if (c == '\n') {
			*out += "\\n";
		} else if (c == '\t') {
			*out += "\\t";
		} else if (c < 0x20) {
			char buf[8];
			snprintf(buf, sizeof buf, "\\u%04x", c);
			*out += buf;
		} else {
			*out += static_cast<char>(c);
		}
	}
	*out += '"';
}

void WriteTo(const Value &v, std::string *out)
{
	switch (v.type) {
	case Value::kNull:
		*out += "null";
		break;
	case Value::kBool:
		*out += v.boolean ? "true" : "false";
		break;
	case Value::kNumber: {
		/* JSON has no NaN or infinity; whole numbers print without a fraction */
		if (!std::isfinite(v.number)) {
			*out += "null";
			break;
		}
		char buf[40];
		snprintf(buf, sizeof buf, "%.15g", v.number);
		*out += buf;
		break;
	}
	case Value::kString:
		Quote(v.text, out);
		break;
	case Value::kArray:
		*out += '[';
		for (size_t i = 0; i < v.items.size(); i++) {
			if (i)
				*out += ", ";
			WriteTo(v.items[i], out);
		}
		*out += ']';
		break;
	case Value::kObject:
		*out += '{';
		for (size_t i = 0; i < v.members.size(); i++) {
			if (i)
				*out += ", ";
			Quote(v.members[i].first, out);
			*out += ": ";
			WriteTo(v.members[i].second, out);
		}
		*out += '}';
		break;
	}
}

} // namespace

std::string IsoTime(time_t t)
{
	struct tm tm;
	char buf[40];
	if (!localtime_r(&t, &tm) || strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm) == 0)
		return "";
	/* %z gives +0100; ISO 8601's extended form wants +01:00 */
	size_t n = strlen(buf);
	if (n <= 2)
		return buf;
	return std::string(buf, n - 2) + ":" + (buf + n - 2);
}

std::string Write(const Value &v)
{
	std::string out;
	WriteTo(v, &out);
	return out;
}

std::optional<Value> Parse(const std::string &text)
{
	Value v;
	Parser p(text);
	if (!p.Document(&v))
		return std::nullopt;
	return v;
}

} // namespace cli::json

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

json::Value FailureFields(json::Value data, bool ok, int rc, json::Value messages,
			  const std::string &because = "")
{
	data.Set("ok", json::Value::Bool(ok));
	data.Set("exit", json::Value::Num(rc));
	data.Set("messages", std::move(messages));
	std::string why = Reason();
	if (!ok && why.empty())
		why = because.empty() ? "exit status " + std::to_string(rc) : because;
	data.Set("reason", ok ? json::Value{} : json::Value::Str(why));
	return data;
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
	printf("%s\n", json::Write(FailureFields(data, false, rc, json::Value::Array())).c_str());
	fflush(stdout);
}

std::string LayOut(const std::vector<std::vector<std::string>> &rows, const std::vector<bool> &right)
{
	std::vector<size_t> width;
	for (const auto &r : rows)
		for (size_t c = 0; c < r.size(); c++) {
			if (width.size() <= c)
				width.push_back(0);
			width[c] = std::max(width[c], r[c].size());
		}
	std::string out;
	for (const auto &r : rows) {
		std::string line;
		for (size_t c = 0; c < r.size(); c++) {
			std::string pad(width[c] - r[c].size(), ' ');
			line += c && c < right.size() && right[c] ? pad + r[c] : r[c] + pad;
			line += "  ";
		}
		while (!line.empty() && line.back() == ' ')
			line.pop_back();
		out += line + "\n";
	}
	return out;
}

namespace {

std::string CellText(const Cell &c)
{
	if (!c.text.empty())
		return c.text;
	switch (c.value.type) {
	case json::Value::kString:
		return c.value.text;
	case json::Value::kNull:
		return "-";
	default:
		return json::Write(c.value);
	}
}

} // namespace

std::string Table::Text() const
{
	std::vector<std::vector<std::string>> rows(1);
	std::vector<bool> right;
	for (const Column &c : columns_)
		if (c.heading) {
			rows[0].push_back(c.heading);
			right.push_back(c.right);
		}
	for (const auto &cells : rows_) {
		rows.emplace_back();
		for (size_t c = 0; c < columns_.size() && c < cells.size(); c++)
			if (columns_[c].heading)
				rows.back().push_back(CellText(cells[c]));
	}
	return LayOut(rows, right);
}

json::Value Table::Json() const
{
	json::Value out = json::Value::Array();
	for (const auto &cells : rows_) {
		json::Value row = json::Value::Object();
		for (size_t c = 0; c < columns_.size() && c < cells.size(); c++)
			row.Set(columns_[c].key, cells[c].value);
		out.Push(std::move(row));
	}
	return out;
}

Printer::Printer(const Options &o, const std::string &command)
	: json_(o.json), data_(json::Value::Object()), messages_(json::Value::Array())
{
	data_.Set("command", json::Value::Str(command));
}

void Printer::Say(const std::string &line)
{
	if (json_)
		messages_.Push(json::Value::Str(line));
	else
		printf("%s\n", line.c_str());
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
		messages_.Push(json::Value::Str(partial_.substr(0, nl)));
		partial_.erase(0, nl + 1);
	}
}

int Printer::Done(int rc, bool ok)
{
	if (json_) {
		if (!partial_.empty())
			messages_.Push(json::Value::Str(partial_));
		printf("%s\n", json::Write(FailureFields(data_, ok, rc, messages_, because_)).c_str());
	}
	fflush(stdout);
	return rc;
}

} // namespace cli
