#pragma once

// The fill bench's rows that fill a store, buffer or budget through its
// routes on a running kovra-daemon, so that their figure is what the node
// shows a user: the request path (heads, bodies, their decoded form, the
// threads that parse them) and the node's own heap trims included.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kovra::bench {

// The node a row fills.
struct RouteTarget {
  unsigned short control = 0;
  unsigned short telemetry = 0;
  pid_t pid = -1;
};

struct RouteFill {
  // What went in (and how many answers were not 200).
  std::string note;
  // Connections the fill keeps open: what they make the node hold is
  // measured while they are held, and they close after.
  std::shared_ptr<void> held;
};

struct RouteRow {
  const char* name;
  const char* cap;
  // The README's figure in MiB; 0 when it states none.
  double readme_mib;
  // Sends one round of requests to the node's control port.
  std::function<RouteFill(const RouteTarget&)> fill;
  // Rounds to send; each is measured (a second round shows what stays).
  int rounds = 1;
  // Measures the node's peak RSS (VmHWM) growth instead: for floods whose
  // memory is held only while their requests are served.
  bool peak = false;
  // Run before the baseline is read: what the row needs in place, not what
  // it measures.
  std::function<void(const RouteTarget&)> prepare = {};
};

const std::vector<RouteRow>& route_rows();

// The node's RSS growth after each round, in bytes; empty when the node
// did not start. `note` receives the fill's note.
std::vector<long> measure_through_routes(const RouteRow& row, std::string& note);

}  // namespace kovra::bench
