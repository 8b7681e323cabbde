// Unicode text helpers for names read from web pages and the exchange: UTF-8 decoding that keeps
// stray bytes, lower case and white space the same way for every script. The character tables
// are utf8proc's (the Unicode character database). Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvanta::unicode_text {

// Code points of UTF-8 text; a byte that does not start a valid sequence stands for itself
// (so Latin-1 text keeps its letters).
std::u32string decode_utf8(std::string_view text);

// UTF-8 of code points.
std::string encode_utf8(std::u32string_view text);

// The simple lower-case mapping of one code point (one code point in, one out).
char32_t to_lower(char32_t c);

// White space: the space separators and every character whose bidirectional class is white
// space, paragraph or segment separator (tab, line breaks, no-break space, ideographic space...).
bool is_space(char32_t c);

// decode_utf8 of the text, lower-cased.
std::u32string lower(std::string_view text);

// The text without white space at either end, as UTF-8.
std::string trimmed_utf8(std::u32string_view text);

}  // namespace orvanta::unicode_text
