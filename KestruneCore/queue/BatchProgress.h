// Where a run of the queue stands, for the bottom bar.
#pragma once

#include <optional>

namespace kestrune {

struct BatchProgress {
  double fraction = 0;                     // share of the run's frames done
  int currentIndex = 0;                    // 1-based number of the item being worked on
  int totalCount = 0;                      // finished in this run plus still to do
  std::optional<double> remainingSeconds;  // none while no speed is known

  friend bool operator==(const BatchProgress&, const BatchProgress&) = default;
};

}  // namespace kestrune
