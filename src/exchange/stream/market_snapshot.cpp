/*
 * Finds runners in a snapshot and writes a snapshot as one compact JSON object. append_json()
 * emits keys and punctuation as fixed text in a set order and leaves values to small helpers, all
 * appending to the same string, so no JSON tree is built on the way.
 */
#include "exchange/stream/market_snapshot.h"

#include <charconv>

#include "util/json_text.h"

namespace orvanta::exchange {

namespace {

void append_int(int64_t value, std::string& out) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars() always has room;
  // it writes no terminator, and its ptr marks the end of the digits.
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// Keeps the null rule in one place; the caller passes the function that writes the value when
// there is one.
template <typename T, typename Append>
void append_or_null(const std::optional<T>& value, std::string& out, Append append) {
  if (value) {
    append(*value, out);
  } else {
    out += "null";
  }
}

void append_bool(bool value, std::string& out) { out += value ? "true" : "false"; }

void append_ladder(const std::vector<PriceSize>& ladder, std::string& out) {
  out += '[';
  for (size_t i = 0; i < ladder.size(); ++i) {
    if (i) out += ',';
    out += R"({"price":)";
    json_text::append_float(ladder[i].price, out);
    out += R"(,"size":)";
    json_text::append_float(ladder[i].size, out);
    out += '}';
  }
  out += ']';
}

}  // namespace

// The pointer refers into runners, so it holds only while that vector is neither resized nor
// destroyed.
const RunnerSnapshot* MarketSnapshot::runner(int64_t selection_id, double handicap) const {
  for (const RunnerSnapshot& r : runners) {
    if (r.selection_id == selection_id && r.handicap == handicap) return &r;
  }
  return nullptr;
}

void append_json(const MarketSnapshot& snapshot, std::string& out) {
  out += R"({"marketId":)";
  json_text::append_string(snapshot.market_id, out);
  out += R"(,"pt":)";
  append_or_null(snapshot.pt, out, append_int);
  out += R"(,"status":)";
  append_or_null(snapshot.status, out, json_text::append_string);
  out += R"(,"inplay":)";
  append_or_null(snapshot.inplay, out, append_bool);
  out += R"(,"numberOfActiveRunners":)";
  append_or_null(snapshot.number_of_active_runners, out, append_int);
  out += R"(,"totalMatched":)";
  append_or_null(snapshot.total_matched, out, json_text::append_float);
  out += R"(,"runners":[)";
  for (size_t i = 0; i < snapshot.runners.size(); ++i) {
    const RunnerSnapshot& r = snapshot.runners[i];
    if (i) out += ',';
    out += R"({"selectionId":)";
    append_int(r.selection_id, out);
    out += R"(,"status":)";
    append_or_null(r.status, out, json_text::append_string);
    out += R"(,"ex":{"availableToBack":)";
    append_ladder(r.available_to_back, out);
    out += R"(,"availableToLay":)";
    append_ladder(r.available_to_lay, out);
    // Closes the ex object and then the runner.
    out += "}}";
  }
  out += "]}";
}

}  // namespace orvanta::exchange
