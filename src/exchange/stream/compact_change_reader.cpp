/*
 * Reads one line by recursive descent: message() reads the outer object, market_change() each
 * market in it, runner_change() each runner, and ladder() the price lists. They share one cursor
 * that only moves forward, and the first false travels up through all of them and refuses the
 * whole line, so nothing is undone on the way. Fields are reset before an object is read, while
 * vectors are overwritten in place and trimmed afterwards, which keeps their storage for the next
 * line.
 */
#include "exchange/stream/compact_change_reader.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::exchange {

namespace {

// The line's text, read from its start; every read stays within it. The line must end with the
// '}' of its object, so a run of digits always ends before the line does: numbers are read
// without looking for the end.
class CompactText {
 public:
  // The last-byte check must come first, since number() and integer() rely on it. The cursor must
  // also finish exactly at the end: {"op":"mcm"}} ends in a brace, but message() stops after the
  // first one, so the line is refused.
  bool read(std::string_view line, MarketChangeMessage& msg) {
    if (line.empty() || line.back() != '}') return false;
    p_ = line.data();
    end_ = line.data() + line.size();
    return message(msg) && p_ == end_;
  }

 private:
  bool at(char c) const { return p_ < end_ && *p_ == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }

  // A key and its colon; the key's text between its quotes.
  bool key(std::string_view& out) { return string(out) && take(':'); }

  // The view points into the line and copies nothing; callers that keep the text assign it to a
  // string of their own.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    for (; p_ < end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    return false;
  }

  // One comparison covers both sides: a character below '0' wraps round to a large value, as '.'
  // gives -2, which becomes 254.
  static bool is_digit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

  // Digits with an optional fraction, at most 15 digits in all, no leading zero: exact as an
  // integer in a double, then scaled by one correctly rounded division (the value a full parse
  // gives it). Called where a value starts, so before the line's last byte.
  bool number(double& out) {
    static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* start = p_;
    uint64_t digits = 0;
    // A leading zero is taken alone, so for 01 the cursor stops at the 1 and the digit check below
    // refuses it.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (is_digit(*p_)) digits = digits * 10 + static_cast<unsigned>(*p_++ - '0');
    }
    size_t count = static_cast<size_t>(p_ - start);
    if (count == 0 || is_digit(*p_)) return false;
    size_t decimals = 0;
    if (*p_ == '.') {
      const char* fraction = ++p_;
      while (is_digit(*p_)) digits = digits * 10 + static_cast<unsigned>(*p_++ - '0');
      decimals = static_cast<size_t>(p_ - fraction);
      if (decimals == 0) return false;
      count += decimals;
    }
    // The count is checked after the loops: a very long run may wrap `digits`, but is refused
    // here. Fifteen digits stay below 2^53, so the conversion to double is exact. For 1234.56,
    // digits is 123456 and decimals is 2, giving 123456 / 100. What follows the number is left to
    // the caller, which expects a comma or a closing bracket.
    if (count > 15 || *p_ == 'e' || *p_ == 'E') return false;
    out = decimals ? static_cast<double>(digits) / kPowersOfTen[decimals]
                   : static_cast<double>(digits);
    return true;
  }

  // Digits alone, at most 18 of them, no leading zero; as number().
  bool integer(int64_t& out) {
    const char* start = p_;
    uint64_t value = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (is_digit(*p_)) value = value * 10 + static_cast<unsigned>(*p_++ - '0');
    }
    const auto count = p_ - start;
    // Eighteen digits always fit in int64_t, so the cast below cannot overflow; a longer run may
    // have wrapped `value` and is refused by its count.
    if (count == 0 || count > 18 || *p_ == '.' || *p_ == 'e' || *p_ == 'E' || is_digit(*p_)) {
      return false;
    }
    out = static_cast<int64_t>(value);
    return true;
  }

  bool boolean(bool& out) {
    // Unlike the digit loops, this compares several bytes at once, so the length left is checked
    // before each view is made.
    const auto left = static_cast<size_t>(end_ - p_);
    if (left >= 4 && std::string_view(p_, 4) == "true") {
      p_ += 4;
      out = true;
      return true;
    }
    if (left >= 5 && std::string_view(p_, 5) == "false") {
      p_ += 5;
      out = false;
      return true;
    }
    return false;
  }

  // `out` is set only when the value was read in full.
  template <typename T>
  bool optional(std::optional<T>& out) {
    T value{};
    if (!read_value(value)) return false;
    out = value;
    return true;
  }
  bool read_value(double& out) { return number(out); }
  bool read_value(int64_t& out) { return integer(out); }

  // Calls each() for every element of an array; false when each() or the array's text fails.
  template <typename Each>
  bool elements(Each&& each) {
    if (!take('[')) return false;
    if (take(']')) return true;
    // A comma commits to another element, so a trailing comma fails: each() then meets the ']' and
    // returns false.
    do {
      if (!each()) return false;
    } while (take(','));
    return take(']');
  }

  // Calls on_field(key) for every field of an object, each key once; false when on_field() (an
  // unknown key, a value of another shape) or the object's text fails. `known` lists the keys
  // in the order of the bits of the mask that catches a repeated one.
  template <size_t N, typename OnField>
  bool fields(const std::string_view (&known)[N], OnField&& on_field) {
    // One bit of `seen` per key, so a list of more than 32 keys would not fit the mask.
    static_assert(N <= 32);
    if (!take('{')) return false;
    if (take('}')) return true;
    uint32_t seen = 0;
    do {
      std::string_view name;
      if (!key(name)) return false;
      size_t index = 0;
      while (index < N && known[index] != name) ++index;
      // Keys may come in any order. The third key of the list has index 2 and sets bit value 4;
      // meeting it again finds that bit set and refuses the line.
      if (index == N || (seen & (1u << index))) return false;
      seen |= 1u << index;
      if (!on_field(index)) return false;
    } while (take(','));
    return take('}');
  }

  bool entry(LevelPriceSize& out) {
    int64_t level = 0;
    // The range is checked before the narrowing cast: 2147483647 passes and 2147483648 does not.
    // integer() takes no sign, so there is no lower bound to check.
    if (!take('[') || !integer(level) || level > std::numeric_limits<int>::max()) return false;
    out.level = static_cast<int>(level);
    return take(',') && number(out.price) && take(',') && number(out.size) && take(']');
  }

  bool entry(PriceSizeUpdate& out) {
    return take('[') && number(out.price) && take(',') && number(out.size) && take(']');
  }

  // Refills the ladder an earlier message left in `ladder`.
  template <typename Entry>
  bool ladder(std::optional<std::vector<Entry>>& ladder, bool& seen) {
    // clear() keeps the vector's capacity. `seen` tells runner_change() that this ladder belongs
    // to the current line.
    std::vector<Entry>& entries = ladder ? *ladder : ladder.emplace();
    entries.clear();
    seen = true;
    return elements([&] { return entry(entries.emplace_back()); });
  }

  // The case numbers below are positions in kKeys, so a key added or moved there must be matched
  // in the switch; the default case is the last key, "hc".
  bool runner_change(RunnerChange& rc) {
    static constexpr std::string_view kKeys[] = {"id",  "batb", "batl", "atb",   "atl",
                                                 "trd", "ltp",  "tv",   "bdatb", "bdatl",
                                                 "spb", "spl",  "spn",  "spf",   "hc"};
    rc.id = 0;
    rc.handicap = 0;
    rc.ltp.reset();
    rc.tv.reset();
    rc.spn.reset();
    rc.spf.reset();
    // The ladders are not reset up front with the other fields, because that would free the
    // vectors ladder() wants to refill. These flags record which ones the line sent.
    bool batb = false, batl = false, bdatb = false, bdatl = false;
    bool atb = false, atl = false, trd = false, spb = false, spl = false;
    bool has_id = false;
    const bool read = fields(kKeys, [&](size_t index) {
      switch (index) {
        case 0:
          return has_id = integer(rc.id);
        case 1:
          return ladder(rc.batb, batb);
        case 2:
          return ladder(rc.batl, batl);
        case 3:
          return ladder(rc.atb, atb);
        case 4:
          return ladder(rc.atl, atl);
        case 5:
          return ladder(rc.trd, trd);
        case 6:
          return optional(rc.ltp);
        case 7:
          return optional(rc.tv);
        case 8:
          return ladder(rc.bdatb, bdatb);
        case 9:
          return ladder(rc.bdatl, bdatl);
        case 10:
          return ladder(rc.spb, spb);
        case 11:
          return ladder(rc.spl, spl);
        case 12:
          return optional(rc.spn);
        case 13:
          return optional(rc.spf);
        default:
          return number(rc.handicap);
      }
    });
    if (!read || !has_id) return false;
    // A ladder the line did not send still holds an earlier message's entries and is dropped here.
    // One sent as [] stays, present but empty, so the two cases remain distinct.
    if (!batb) rc.batb.reset();
    if (!batl) rc.batl.reset();
    if (!bdatb) rc.bdatb.reset();
    if (!bdatl) rc.bdatl.reset();
    if (!atb) rc.atb.reset();
    if (!atl) rc.atl.reset();
    if (!trd) rc.trd.reset();
    if (!spb) rc.spb.reset();
    if (!spl) rc.spl.reset();
    return true;
  }

  // The element of `items` at `index`, reused when an earlier message left one there.
  template <typename T>
  static T& slot(std::vector<T>& items, size_t index) {
    // Callers count up from 0, so `index` is at most the current size and emplace_back() creates
    // exactly that element.
    if (index < items.size()) return items[index];
    return items.emplace_back();
  }

  bool market_change(MarketChange& mc) {
    static constexpr std::string_view kKeys[] = {"id", "img", "con", "tv", "rc"};
    mc.img = false;
    mc.con = false;
    mc.tv.reset();
    // No key listed above fills this field; the reset removes a definition left by an earlier use
    // of the message.
    mc.market_definition.reset();
    size_t runners = 0;
    bool has_id = false;
    const bool read = fields(kKeys, [&](size_t index) {
      std::string_view text;
      switch (index) {
        case 0:
          if (!string(text)) return false;
          mc.id.assign(text);
          // mc.id is not cleared beforehand: without a non-empty id the line is refused, so an old
          // id cannot pass as this line's.
          has_id = !text.empty();
          return true;
        case 1:
          return boolean(mc.img);
        case 2:
          return boolean(mc.con);
        case 3:
          return optional(mc.tv);
        default:
          return elements([&] { return runner_change(slot(mc.rc, runners++)); });
      }
    });
    // Cuts off elements left over from a longer list: after a market with three runners, one with
    // a single runner is resized to 1, and one without "rc" to 0. `runners` counts slots already
    // made, so this never adds any.
    mc.rc.resize(runners);
    return read && has_id;
  }

  bool message(MarketChangeMessage& msg) {
    static constexpr std::string_view kKeys[] = {
        "op", "id",         "ct",         "segmentType", "clk",   "pt",
        "mc", "initialClk", "conflateMs", "heartbeatMs", "status"};
    msg.id.reset();
    // The value when "ct" is absent. The text "DELTA" is not among those accepted below, so a line
    // that spells it out is refused.
    msg.ct = ChangeType::kDelta;
    msg.segment_type = SegmentType::kNone;
    msg.clk.clear();
    msg.initial_clk.clear();
    msg.pt.reset();
    msg.conflate_ms.reset();
    msg.heartbeat_ms.reset();
    msg.status.reset();
    size_t changes = 0;
    bool mcm = false;
    const bool read = fields(kKeys, [&](size_t index) {
      std::string_view text;
      switch (index) {
        case 0:
          // Another operation refuses the line at once. Since "op" may come last, or not at all,
          // `mcm` is checked again after the whole object is read.
          return mcm = string(text) && text == "mcm";
        case 1:
          return optional(msg.id);
        case 2:
          if (!string(text)) return false;
          if (text == "SUB_IMAGE") {
            msg.ct = ChangeType::kSubImage;
          } else if (text == "RESUB_DELTA") {
            msg.ct = ChangeType::kResubDelta;
          } else if (text == "HEARTBEAT") {
            msg.ct = ChangeType::kHeartbeat;
          } else {
            return false;
          }
          return true;
        case 3:
          if (!string(text)) return false;
          if (text == "SEG_START") {
            msg.segment_type = SegmentType::kSegStart;
          } else if (text == "SEG") {
            msg.segment_type = SegmentType::kSeg;
          } else if (text == "SEG_END") {
            msg.segment_type = SegmentType::kSegEnd;
          } else {
            return false;
          }
          return true;
        case 4:
          if (!string(text)) return false;
          // Copies out of the line, so the message does not depend on the line's storage
          // afterwards.
          msg.clk.assign(text);
          return true;
        case 5:
          return optional(msg.pt);
        case 6:
          return elements([&] { return market_change(slot(msg.mc, changes++)); });
        case 7:
          if (!string(text)) return false;
          msg.initial_clk.assign(text);
          return true;
        case 8:
          return optional(msg.conflate_ms);
        case 9:
          return optional(msg.heartbeat_ms);
        default:
          return optional(msg.status);
      }
    });
    // Trims markets as market_change() trims runners; a heartbeat without "mc" ends with none.
    msg.mc.resize(changes);
    return read && mcm;
  }

  // The next byte to read; end_ is one past the line's last byte.
  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

}  // namespace

bool read_compact_change(std::string_view line, MarketChangeMessage& msg) {
  // The reader starts afresh for each line; only `msg` carries storage from one to the next.
  return CompactText().read(line, msg);
}

}  // namespace orvanta::exchange
