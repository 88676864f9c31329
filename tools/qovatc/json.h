/* A small JSON reader for the output of tc -j. */
#ifndef QOVATC_JSON_H
#define QOVATC_JSON_H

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
};

/* nullopt when text is not one JSON value (white space around it allowed). */
std::optional<Value> Parse(const std::string &text);

} // namespace cli::json

#endif
