// Clock: the one source of time for the whole program.
//
// Every "now", every time-out and every pause goes through a Clock so that tests can replace it
// with FakeClock and move time by hand: a 60-second time-out is then tested in microseconds.
// RealClock reads the system clocks and the machine's local zone. Both are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "util/time.h"

namespace orvanta {

using MonotonicTime = std::chrono::steady_clock::time_point;

// An event one thread raises and another waits for through Clock::wait_for: a raise stays set
// until the wait that sees it.
class ClockSignal {
 public:
  void raise();
  // True when the signal was raised since the last take(); clears it.
  bool take();

 private:
  friend class RealClock;
  friend class FakeClock;
  std::mutex mutex_;
  std::condition_variable raised_;
  bool set_ = false;  // guarded by mutex_
};

class Clock {
 public:
  virtual ~Clock() = default;

  // The current instant (UTC, zone attached by type).
  virtual UtcTime utc_now() = 0;
  // Offset of the local zone from UTC at the given instant.
  virtual std::chrono::seconds local_offset_at(UtcTime t) = 0;
  // Offset of the local zone for a wall-clock reading (the zone's rule for that reading).
  virtual std::chrono::seconds local_offset_for(LocalTime t) = 0;
  virtual MonotonicTime monotonic() = 0;
  virtual void sleep_for(Microseconds d) = 0;
  // Waits until `signal` is raised or `d` has passed; true (and the signal cleared) when it was
  // raised. This base form sleeps the whole time and then looks.
  virtual bool wait_for(ClockSignal& signal, Microseconds d);

  // The local wall-clock reading without a zone.
  LocalTime local_now() { return to_local(utc_now()); }
  // The local wall-clock reading with its offset.
  ZonedTime zoned_now() { return to_zoned(utc_now()); }

  LocalTime to_local(UtcTime t) { return to_zoned(t).local; }
  ZonedTime to_zoned(UtcTime t) {
    auto offset = local_offset_at(t);
    return ZonedTime{LocalTime(t.time_since_epoch() + offset), offset};
  }
  // A reading without a zone, taken as local.
  ZonedTime assume_local(LocalTime t) { return ZonedTime{t, local_offset_for(t)}; }

  template <typename Rep, typename Period>
  void sleep(std::chrono::duration<Rep, Period> d) {
    sleep_for(std::chrono::duration_cast<Microseconds>(d));
  }
};

// The system clocks and the process's local zone (TZ).
class RealClock : public Clock {
 public:
  UtcTime utc_now() override;
  std::chrono::seconds local_offset_at(UtcTime t) override;
  std::chrono::seconds local_offset_for(LocalTime t) override;
  MonotonicTime monotonic() override;
  void sleep_for(Microseconds d) override;
  bool wait_for(ClockSignal& signal, Microseconds d) override;
};

// A clock that moves only when told to. By default sleep_for() advances it by the requested time
// at once, so a loop that sleeps runs at full speed with correct timestamps. With auto-advance
// off, sleep_for() instead blocks until other threads' advance() calls have moved the clock past
// its wake-up time: a test then decides exactly when timers fire. wait_for() returns at once
// for a raised signal; otherwise it is a sleep_for() that also ends when the signal is raised.
// The local zone is a fixed offset (UTC unless set).
class FakeClock : public Clock {
 public:
  explicit FakeClock(UtcTime start = UtcTime(std::chrono::hours(24 * 20000)),
                     std::chrono::seconds local_offset = std::chrono::seconds(0));

  UtcTime utc_now() override;
  std::chrono::seconds local_offset_at(UtcTime t) override;
  std::chrono::seconds local_offset_for(LocalTime t) override;
  MonotonicTime monotonic() override;
  void sleep_for(Microseconds d) override;
  bool wait_for(ClockSignal& signal, Microseconds d) override;

  void advance(Microseconds d);
  void set_utc(UtcTime t);
  void set_local_offset(std::chrono::seconds offset);
  // Number of sleep_for calls so far (lets tests see that a loop waited).
  int sleep_count();
  void set_auto_advance(bool on);
  // Waits (bounded by a few seconds of real time) until `n` threads are blocked in sleep_for;
  // false when they did not arrive. For tests with auto-advance off.
  bool wait_for_sleepers(int n);

 private:
  std::mutex mutex_;
  std::condition_variable moved_;  // signalled when the time or the sleepers change
  bool auto_advance_ = true;       // guarded by mutex_
  int sleepers_ = 0;               // guarded by mutex_
  UtcTime now_;                    // guarded by mutex_
  MonotonicTime mono_;             // guarded by mutex_
  std::chrono::seconds offset_;    // guarded by mutex_
  int sleeps_ = 0;                 // guarded by mutex_
};

// The process-wide clock: RealClock unless a test installed another. The reference from
// default_clock() stays valid while that clock is installed (the RealClock always); code that may
// outlive a swap keeps default_clock_ptr().
Clock& default_clock();
std::shared_ptr<Clock> default_clock_ptr();
void set_default_clock(std::shared_ptr<Clock> clock);

}  // namespace orvanta
