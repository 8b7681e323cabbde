// RaceManager: the automation thread that looks after the race catalogue while the automation
// runs. Once a second it rebuilds the catalogue when the UTC date has changed since the last build
// (and then asks the links worker for links), removes completed races some minutes after they went
// off (telling the GUI with "race_off"), and starts an analysis thread for every inactive race
// whose first bookmaker price has arrived.
//
// The object lives for the whole process and keeps `race_threads`, every analysis thread started
// since launch; race_manager_thread() runs once per automation start on the calling thread. On
// start it sets every kept analysis thread "active", on stop "paused"; the threads themselves
// are never stopped and never started twice for a race.
//
// Thread-safe: race_manager_thread() runs on one thread at a time; race_threads() may be read
// from any thread. Races are looked up afresh by name for every change, as other threads add to
// and change the catalogue meanwhile; this is the only remover of races.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/shared_state.h"
#include "core/worker_thread.h"
#include "exchange/catalogue/analysis_thread.h"
#include "exchange/catalogue/race_catalogue.h"
#include "util/guarded.h"

namespace orvanta::exchange {

class RaceManager {
 public:
  RaceManager(core::SharedState& state, RaceCatalogue& catalogue,
              AnalysisThreadFactory make_analysis_thread);

  // The race manager loop until `stop` is true (checked once a second, after the date check).
  void race_manager_thread(const core::StopPredicate& stop);

  // One date check: when the current UTC date is later than the build date, or no build has
  // succeeded yet, rebuilds the catalogue (the build date is set first, so a failed rebuild is
  // not retried before the next date) and after a successful rebuild puts {"method":"get_links"}
  // on links_queue. True when it rebuilt.
  bool rebuild_after_midnight();

  // One pass over the catalogue: removes completed races (more than 10 minutes past their
  // race_off_time in local time, or more than 50 minutes past their start in UTC) and starts
  // analysis for inactive races with odds.
  void manage_races();

  std::vector<std::shared_ptr<AnalysisThread>> race_threads() const;

 private:
  void set_all_threads(AnalysisStatus status);
  void start_analysis(const std::string& race_name);

  core::SharedState& state_;
  RaceCatalogue& catalogue_;
  AnalysisThreadFactory make_analysis_thread_;
  Guarded<std::vector<std::shared_ptr<AnalysisThread>>> race_threads_;
};

}  // namespace orvanta::exchange
