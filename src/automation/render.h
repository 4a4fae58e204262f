// How a value is written into a response body: the bytes a host's Write produces for a Variant.
//
// A String goes out as its UTF-8 (a lone surrogate, which UTF-8 cannot carry, as U+FFFD); numbers,
// Booleans, dates, Currency and Decimal as their textOf form; Null and Empty as nothing; a Byte
// array as base64; an object as its default value, written by the same rules. Any other array
// raises type mismatch (13). Both the page host and the test host write through this one function,
// so the two cannot disagree. Safe from any thread; it only reads `value`.
#pragma once

#include <string>

#include "src/automation/variant.h"

namespace asp {

// Appends the written form of `value` to `out`. On failure `out` keeps what it held before.
void appendWriteText(std::string& out, const Variant& value);

}  // namespace asp
