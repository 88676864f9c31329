/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A small recursive-descent JSON reader (depth bounded, so no input can exhaust the stack) and the writer. */
#include "json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cli::json {

namespace {

// Reads JSON text into a tree of Value, builds and writes such trees, and gives commands a Printer
// for their output. The parser moves one index, i_, through the text; its readers return false at
// the first mismatch, and Parse then drops the partial tree, so a caller gets a whole document or
// nothing. Printer writes plain lines at once, but in JSON mode it holds them until Done prints a
// single object, so a command has to end through Done for that output to appear.
constexpr int kMaxDepth = 64;

// Keeps a reference to the text, which must outlive the parser. One parser reads one document,
// since i_ is not reset.
class Parser {
public:
	explicit Parser(const std::string &t) : t_(t) {}

	bool Document(Value *out)
	{
		Blank();
		if (!Any(out, 0))
			return false;
		Blank();
		// Anything but blanks after the value fails the document, so "1 2" is refused.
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

	// Moves i_ only on a match, so Any can try one word after another from the same place. It
	// compares a prefix: "truex" passes here and the x is left for the caller to refuse.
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
		// The outermost value has depth 0, so a value at depth 64 is still read and one at 65
		// fails the document.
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
		// For false and null the remaining fields stay as they were built, so v has to be a fresh
		// Value.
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
		// Checked first because strtod by itself would also skip leading blanks and take a plus
		// sign or a bare inf or nan.
		if (*start != '-' && (*start < '0' || *start > '9'))
			return false;
		char *end = nullptr;
		v->number = strtod(start, &end);
		// A lone "-" passes the first test but gives strtod nothing to convert.
		if (end == start)
			return false;
		v->type = Value::kNumber;
		i_ += static_cast<size_t>(end - start);
		return true;
	}

	// cp comes from four hex digits and is at most 0xFFFF, so three bytes are enough. For example,
	// 0xE9 becomes C3 A9.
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
				// All four digits must be present before the loop, which reads them without a
				// further bounds check.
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
		// The text ended before the closing quote.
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
		// The empty case is handled only here, so after a comma another item is required and
		// "[1,]" fails in item().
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
		// Members keep the order of the text, and a repeated key is stored again instead of
		// replacing the first.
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

// The search starts at from, so with the same key at 0 and 2, Get(key, 1) finds the second. The
// pointer leads into members and is no longer good once that vector grows.
const Value *Value::Get(const std::string &key, size_t from) const
{
	for (size_t i = from; i < members.size(); i++)
		if (members[i].first == key)
			return &members[i].second;
	return nullptr;
}

// A missing key gives members.size(), which is no valid index. Passing IndexOf(key) + 1 to Get
// looks for a repeat and yields nullptr when there is none.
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

Value Value::Raw(std::string json)
{
	Value v;
	v.type = kRaw;
	v.text = std::move(json);
	return v;
}

// An absent number becomes a default Value, which is written as null, so the key can still appear
// in the output.
Value Value::Maybe(const std::optional<double> &number)
{
	return number ? Num(*number) : Value{};
}

// An existing key keeps its position and gets the new value; a new key goes to the end. Returning
// *this lets calls be chained.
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

void Quote(std::string_view text, std::string *out)
{
	*out += '"';
	size_t plain = 0; /* characters since the last escape, copied at once */
	for (size_t i = 0; i < text.size(); i++) {
		unsigned char c = static_cast<unsigned char>(text[i]);
		if (c >= 0x20 && c != '"' && c != '\\')
			continue;
		out->append(text.data() + plain, i - plain);
		plain = i + 1;
		if (c == '"' || c == '\\') {
			*out += '\\';
			*out += static_cast<char>(c);
		} else if (c == '\n') {
			*out += "\\n";
		} else if (c == '\t') {
			*out += "\\t";
		} else {
			char buf[8];
			snprintf(buf, sizeof buf, "\\u%04x", c);
			*out += buf;
		}
	}
	out->append(text.data() + plain, text.size() - plain);
	*out += '"';
}

void Number(double number, std::string *out)
{
	/* JSON has no NaN or infinity; whole numbers print without a fraction */
	if (!std::isfinite(number)) {
		*out += "null";
		return;
	}
	char buf[40];
	/* whole numbers of up to 15 digits, as %.15g gives them, without its cost */
	if (number == std::trunc(number) && std::fabs(number) < 1e15 && !(number == 0 && std::signbit(number))) {
		auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(number));
		out->append(buf, static_cast<size_t>(r.ptr - buf));
		return;
	}
	int n = snprintf(buf, sizeof buf, "%.15g", number);
	out->append(buf, static_cast<size_t>(n));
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
	case Value::kNumber:
		Number(v.number, out);
		break;
	case Value::kString:
		Quote(v.text, out);
		break;
	case Value::kRaw:
		*out += v.text;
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

void WriteLine(const Value &v, FILE *out)
{
	if (v.type != Value::kObject) {
		std::string text = Write(v) + "\n";
		fwrite(text.data(), 1, text.size(), out);
		return;
	}
	/* member by member: a long array kept as text goes out as it stands, not copied into the whole */
	std::string text = "{";
	for (size_t i = 0; i < v.members.size(); i++) {
		const auto &[key, value] = v.members[i];
		if (i)
			text += ", ";
		Quote(key, &text);
		text += ": ";
		if (value.type == Value::kRaw) {
			fwrite(text.data(), 1, text.size(), out);
			fwrite(value.text.data(), 1, value.text.size(), out);
			text.clear();
		} else {
			WriteTo(value, &text);
		}
	}
	text += "}\n";
	fwrite(text.data(), 1, text.size(), out);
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
