// libFuzzer target: arbitrary bytes as config/settings.json, loaded (with its repair) as at start,
// then read back and written once more.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/bookmaker_selections.h"
#include "core/settings.h"
#include "util/clock.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path file = [] {
    spdlog::set_level(spdlog::level::off);
    fs::path dir = fs::temp_directory_path() / ("settings_file_fuzz." + std::to_string(getpid()));
    fs::create_directories(dir / "config");
    return dir / "config" / "settings.json";
  }();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  orvanta::FakeClock clock;
  orvanta::core::BookmakerSelections selections;
  orvanta::core::Settings settings(file, selections, clock);
  try {
    settings.load_settings();
  } catch (const orvanta::core::SettingsError&) {
    return 0;  // not even a repair could make it loadable (the disk refused): reported at start
  }
  (void)settings.snapshot();
  (void)settings.extra_diagnostic_data_prompt_due();
  settings.write_betting_bookmakers();
  return 0;
}
