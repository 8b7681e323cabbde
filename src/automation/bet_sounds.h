// Bet sounds: two short chimes synthesised in memory when the program loads, a soft one as a bet
// is about to be placed (ATTEMPT_SOUND, event "bet_placed") and a brighter two-note one when the
// bookmaker has accepted it (SUCCESS_SOUND, event "bet_submitted"). The user's `sound` setting
// ("off", "both", "bet_placed", "bet_submitted") chooses which play.
//
// A chime is a mono 16-bit 22050 Hz WAV file; each note rises over 10 ms, falls over its last
// 20 ms and decays exponentially. The chimes are immutable after load and may be played from any
// thread; playing returns when the chime has finished.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/sound.h"

namespace orvanta::automation {

struct Note {
  double frequency;  // Hz
  double duration;   // seconds
};

constexpr int kSampleRate = 22050;

// The samples of the notes one after the other, at `volume` (0..1) of full scale.
std::vector<int16_t> synthesize_chime(const std::vector<Note>& notes, double volume);
// The samples wrapped in a mono 16-bit WAV file at kSampleRate.
std::string wav_file(const std::vector<int16_t>& samples);

const std::string& attempt_sound();  // ATTEMPT_SOUND: 523.25 Hz for 0.12 s, volume 0.1
const std::string& success_sound();  // SUCCESS_SOUND: 659.25 Hz 0.16 s, then 880 Hz 0.24 s, 0.28

// Whether `sound_setting` lets `event` sound: "both", the event itself, or true (older settings)
// for "bet_placed".
bool bet_sound_enabled(const nlohmann::json& sound_setting, const std::string& event);

// Plays the event's chime when the setting lets it; an error is logged at debug level as
// "Unable to play bet sound" and ignored.
void play_bet_sound(const nlohmann::json& sound_setting, const std::string& event,
                    platform::SoundOutput& output);

}  // namespace orvanta::automation
