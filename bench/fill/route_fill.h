#pragma once

// The fill bench's rows that fill a store through its routes on a running
// kovra-daemon, so that their figure is what the node shows a user: the
// request path (heads, bodies, their decoded form, the threads that parse
// them) and the node's own heap trims included.

#include <functional>
#include <string>
#include <vector>

namespace kovra::bench {

struct RouteRow {
  const char* name;
  const char* cap;
  // The README's figure in MiB; 0 when it states none.
  double readme_mib;
  // Sends one round of requests to the node's control port; returns a note
  // on what went in (and how many answers were not 200).
  std::function<std::string(unsigned short port)> fill;
  // Rounds to send; each is measured (a second round shows what stays).
  int rounds = 1;
  // Measures the node's peak RSS (VmHWM) growth instead: for floods whose
  // memory is held only while their requests are served.
  bool peak = false;
};

const std::vector<RouteRow>& route_rows();

// The node's RSS growth after each round, in bytes; empty when the node
// did not start. `note` receives the fill's note.
std::vector<long> measure_through_routes(const RouteRow& row, std::string& note);

}  // namespace kovra::bench
