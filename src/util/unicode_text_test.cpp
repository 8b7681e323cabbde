#include "util/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanta::unicode_text {
namespace {

std::string trimmed_lower(std::string_view text) { return trimmed_utf8(lower(text)); }

TEST(UnicodeText, LowerCaseIsTheSameForEveryScript) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const std::vector<Case> cases = {
      {"SWIFT Lad", "swift lad"},
      {"\xC3\x89LAN", "\xC3\xA9lan"},  // Latin-1: ÉLAN
      {"\xC5\x81\xC3\x93"
       "D\xC5\xB9",
       "\xC5\x82\xC3\xB3"
       "d\xC5\xBA"},  // Latin Extended-A: ŁÓDŹ
      {"\xC8\x98"
       "OIM",
       "\xC8\x99"
       "oim"},                       // Latin Extended-B: ȘOIM
      {"\xE1\xBA\x9E", "\xC3\x9F"},  // capital sharp s
      {"\xCE\x9D\xCE\x99\xCE\x9A\xCE\x97", "\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xB7"},  // Greek: ΝΙΚΗ
      {"\xD0\x97\xD0\x86\xD0\xA0\xD0\x9A\xD0\x90",
       "\xD0\xB7\xD1\x96\xD1\x80\xD0\xBA\xD0\xB0"},              // Cyrillic: ЗІРКА
      {"\xD4\xB1\xD5\x90", "\xD5\xA1\xD6\x80"},                  // Armenian: ԱՐ
      {"\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x82"},  // full-width ＡＢ
      {"\xE7\x8E\x8B\xE8\x80\x85", "\xE7\x8E\x8B\xE8\x80\x85"},  // no case: 王者 unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(trimmed_lower(c.text), c.lower) << c.text;
}

TEST(UnicodeText, TrimsEveryKindOfWhiteSpaceButNotInvisibleLetters) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  const std::vector<Case> cases = {
      {" \t\n\v\f\rlad\r\n", "lad"},
      {"\xC2\xA0lad\xC2\xA0", "lad"},          // no-break space
      {"\xE3\x80\x80lad\xE3\x80\x80", "lad"},  // ideographic space
      {"\xE2\x80\x87lad\xE2\x80\xAF", "lad"},  // figure space, narrow no-break space
      {"\xC2\x85lad\xE2\x80\xA8", "lad"},      // next line, line separator
      {"\xE2\x80\x8Blad", "\xE2\x80\x8Blad"},  // zero-width space is not white space
      {"swift  lad", "swift  lad"},            // inner spaces stay
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trimmed_lower(c.text), c.trimmed) << c.text;
}

TEST(UnicodeText, StrayBytesStandForThemselves) {
  // A Latin-1 "É" byte on its own becomes the letter é; a cut sequence keeps its bytes' letters.
  EXPECT_EQ(trimmed_lower("\xC9LAN"), "\xC3\xA9lan");
  EXPECT_EQ(decode_utf8("a\xE2\x82"), (std::u32string{U'a', 0xE2, 0x82}));
  EXPECT_EQ(encode_utf8(decode_utf8("\xF0\x9F\x90\x8E horse")), "\xF0\x9F\x90\x8E horse");
}

}  // namespace
}  // namespace orvanta::unicode_text
