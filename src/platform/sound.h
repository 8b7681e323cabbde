// SoundOutput: plays a short in-memory WAV sound on the machine's default sound device.
//
// play_wav() returns when the sound has finished playing; it throws std::runtime_error when there
// is no device or the sound cannot be played. The ALSA implementation opens the device for each
// sound. Thread-safe: each call is independent.
#pragma once

#include <memory>
#include <string>

namespace orvanta::platform {

class SoundOutput {
 public:
  virtual ~SoundOutput() = default;
  // `wav`: a RIFF file with one PCM "fmt " and one "data" chunk, 16-bit little-endian samples.
  virtual void play_wav(const std::string& wav) = 0;
};

// The default ALSA playback device.
std::unique_ptr<SoundOutput> make_alsa_sound_output();

}  // namespace orvanta::platform
