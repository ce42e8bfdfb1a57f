#pragma once

#include <boost/asio/awaitable.hpp>

#include "telemetry_ws/telemetry_snapshot.h"

namespace kovra::telemetry {

// The seam between the telemetry server and the node's shared state. The
// node implements read(): lock the connected-peer map, count its entries and
// the verified ones, load the capacity and load cells, read the clock
// (now_ms), unlock. It must not block the event loop.
class TelemetrySource {
 public:
  virtual ~TelemetrySource() = default;
  virtual boost::asio::awaitable<TelemetryReading> read() = 0;
};

// One snapshot of `source`, with the compute estimate filled in.
boost::asio::awaitable<TelemetrySnapshot> sample_telemetry_snapshot(TelemetrySource& source);

}  // namespace kovra::telemetry
